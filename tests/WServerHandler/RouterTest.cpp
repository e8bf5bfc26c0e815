/*
 * Checks TRouter dispatch using fake request and writer objects. buildRouter nests sub-routers
 * with Mount and Route, and each handler made by named writes its own name into the body. Each
 * case then compares the status and body the fake writer captured. Further tests check that layers
 * added with Use wrap every answer, found or not, in the order they were added, and keep working
 * after a move. A method mismatch must answer 405 with an Allow header listing the methods
 * registered for that path.
 */
#include "WServerHandler/Router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using HServerTools::IRequest;
using HServerTools::IResponseWriter;
using WServerHandler::TRouter;

// Request double that carries only a method and a path: headers are always absent, query and path
// parameters are empty, and the body reads zero bytes. Because its own PathParam answers empty for
// every name, cases expecting jobID=17 rely on the router supplying parameters to the handler.
class TFakeRequest final : public IRequest {
  public:
    TFakeRequest(std::string method, std::string path)
        : method_(std::move(method)), path_(std::move(path)) {}
    std::string_view Method() const override { return method_; }
    std::string_view Proto() const override { return "HTTP/1.1"; }
    std::string_view Path() const override { return path_; }
    std::string_view RawQuery() const override { return {}; }
    std::optional<std::string_view> Header(std::string_view) const override { return std::nullopt; }
    std::string_view PathParam(std::string_view) const override { return {}; }
    HError::TResult<std::size_t> ReadBody(char*, std::size_t) override { return std::size_t{0}; }

  private:
    std::string method_, path_;
};

// Writer double that records headers, status and body: the first WriteHeader wins, a Write with no
// status yet counts as 200, and HeadersSent turns true once any status is stored.
class TFakeWriter final : public IResponseWriter {
  public:
    void SetHeader(std::string_view name, std::string_view value) override {
        headers[std::string(name)] = std::string(value);
    }
    std::optional<std::string_view> GetHeader(std::string_view name) const override {
        auto it = headers.find(std::string(name));
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
    void WriteHeader(int s) override {
        if (!status) status = s;
    }
    bool Write(std::string_view data) override {
        if (!status) status = 200;
        body += data;
        return true;
    }
    bool HeadersSent() const override { return status != 0; }

    std::map<std::string, std::string> headers;
    int status = 0;
    std::string body;
};

// Each handler writes its name and the parameters it saw.
WServerHandler::THandlerFunc named(std::string name) {
    // The lambda holds its own copy of name. Only the "static" handler appends rest, and it does
    // so even when rest is empty, as in "static rest=" for /static/.
    return [name](IRequest& r, IResponseWriter& w) {
        std::string out = name;
        // jobID is appended only when non-empty, so handlers on routes without that parameter
        // write just their name.
        if (!r.PathParam("jobID").empty()) out += " jobID=" + std::string(r.PathParam("jobID"));
        if (name == "static") out += " rest=" + std::string(r.PathParam("*"));
        w.Write(out);
    };
}

// Handle registers a path for any method, which is why PUT /static/css/site.css and POST /metrics
// reach handlers, while Get and Post bind one method.
TRouter buildRouter() {
    TRouter main;
    main.Handle("/static/*", named("static"));
    TRouter pages;
    pages.Get("/", named("home"));
    pages.Get("/status", named("status"));
    main.Mount("/", pages);
    TRouter api;
    api.Get("/Home", named("apiHome"));
    api.Post("/Explorer", named("explorer"));
    api.Route("/compressionjobs", [](TRouter& jobs) {
        jobs.Post("/start", named("start"));
        jobs.Route("/job/{jobID}", [](TRouter& job) { job.Get("/", named("job")); });
    });
    main.Mount("/api/v1", api);
    main.Handle("/metrics", named("metrics"));
    return main;
}

TEST(RouterTest, RoutesByExactPathAndMethod) {
    TRouter router = buildRouter();
    struct TCase {
        std::string method, path;
        int status;
        std::string body;
    };
    const std::vector<TCase> cases = {
        {"GET", "/", 200, "home"},
        {"GET", "/status", 200, "status"},
        {"POST", "/status", 405, ""},
        {"GET", "/status/", 404, "404 page not found\n"},
        {"GET", "/api/v1/Home", 200, "apiHome"},
        {"GET", "/api/v1/home", 404, "404 page not found\n"},
        {"GET", "/api/v1", 404, "404 page not found\n"},
        {"GET", "/api/v1/Explorer", 405, ""},
        {"POST", "/api/v1/Explorer", 200, "explorer"},
        {"POST", "/api/v1/compressionjobs/start", 200, "start"},
        {"GET", "/api/v1/compressionjobs/job/17", 200, "job jobID=17"},
        {"GET", "/api/v1/compressionjobs/job/17/", 200, "job jobID=17"},
        {"GET", "/api/v1/compressionjobs/job/17/x", 404, "404 page not found\n"},
        {"GET", "/api/v1/compressionjobs/job/", 404, "404 page not found\n"},
        {"DELETE", "/api/v1/compressionjobs/job/17", 405, ""},
        {"GET", "/static", 404, "404 page not found\n"},
        {"GET", "/static/", 200, "static rest="},
        {"PUT", "/static/css/site.css", 200, "static rest=css/site.css"},
        {"GET", "/metrics", 200, "metrics"},
        {"POST", "/metrics", 200, "metrics"},
        {"GET", "/nothing", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        TFakeRequest req(c.method, c.path);
        TFakeWriter w;
        router.ServeHTTP(req, w);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.body);
        // Only 404 answers carry the plain-text error body, so only they are checked for the
        // content-type and nosniff headers.
        if (c.status == 404) {
            EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
            EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
        }
    }
}

// Each layer records entry and exit around next, so the layer added first must enter first and
// leave last.
TEST(RouterTest, LayersWrapEveryAnswerInOrder) {
    TRouter router;
    std::vector<std::string> seen;
    auto layer = [&seen](std::string name) -> WServerHandler::TMiddleware {
        return [&seen, name](WServerHandler::THandlerFunc next) -> WServerHandler::THandlerFunc {
            return [&seen, name, next](IRequest& r, IResponseWriter& w) {
                seen.push_back(name + ">");
                next(r, w);
                seen.push_back("<" + name);
            };
        };
    };
    router.Use(layer("outer"));
    router.Use(layer("inner"));
    router.Get("/a", named("a"));

    // /missing has no route yet still passes through both layers, so layers also wrap the
    // not-found answer.
    for (std::string path : {"/a", "/missing"}) {
        seen.clear();
        TFakeRequest req("GET", path);
        TFakeWriter w;
        router.ServeHTTP(req, w);
        EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"})) << path;
    }
    // The layer chain survives moving the router.
    TRouter moved = std::move(router);
    // After the move, the moved router must still run both layers and the handler: four entries
    // and body "a".
    seen.clear();
    TFakeRequest req("GET", "/a");
    TFakeWriter w;
    moved.ServeHTTP(req, w);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(w.body, "a");
}

TEST(RouterTest, MethodNotAllowedListsTheAllowedMethods) {
    TRouter router;
    router.Get("/x", named("get"));
    router.Post("/x", named("post"));
    TFakeRequest req("PUT", "/x");
    TFakeWriter w;
    router.ServeHTTP(req, w);
    EXPECT_EQ(w.status, 405);
    // Allow is expected to be exactly "GET, POST", the two methods registered for /x.
    EXPECT_EQ(w.headers["Allow"], "GET, POST");
    EXPECT_TRUE(w.body.empty());
}

}  // namespace
