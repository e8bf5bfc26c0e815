/*
 * Picks one handler per request from a list of path patterns and methods, and can wrap the whole
 * lookup in middleware layers. Routes are appended in registration order to the heap-held TState.
 * dispatch scans all of them and keeps the best-ranked pattern that matches the path and accepts
 * the method. It calls that route's handler through TRoutedRequest so the handler can read path
 * parameters. A path that matches only under other methods gets 405 with Allow, anything else 404.
 * Mount copies a sub-router's routes with their patterns prefixed and their handlers already
 * wrapped in the sub-router's layers.
 */
#include "WServerHandler/Router.hpp"

#include <array>
#include <utility>

#include "HServerTools/ServerTools.hpp"

namespace WServerHandler {

namespace {

struct TParam {
    std::string_view name;
    std::string_view value;
};
// More than any route of ours needs; a pattern with more parameters fails to match.
constexpr size_t kMaxParams = 4;
using TParams = std::array<TParam, kMaxParams>;

// Matches path against pattern and fills params; no allocation.
bool match(std::string_view pattern, std::string_view path, TParams& params, size_t& count) {
    // Walks pattern and path together with i and j, and literal characters must agree byte for
    // byte. Example: "/job/{jobID}/" against "/job/42/" records jobID = "42" and succeeds because
    // both strings end at the same time.
    count = 0;
    size_t i = 0, j = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == '*') {
            if (count == kMaxParams) return false;
            // The wildcard takes the rest of the path, possibly empty, and ends matching at once,
            // so anything after "*" in the pattern is ignored.
            params[count++] = {"*", path.substr(j)};
            return true;
        }
        if (c == '{') {
            size_t close = pattern.find('}', i);
            // A parameter spans up to the next '/' or the end of the path. An empty span fails, so
            // "/job//" never matches "/job/{jobID}/".
            size_t end = path.find('/', j);
            if (end == std::string_view::npos) end = path.size();
            if (end == j || count == kMaxParams) return false;
            // The views point into the route's pattern and the request's path, so they are valid
            // only while both exist.
            params[count++] = {pattern.substr(i + 1, close - i - 1), path.substr(j, end - j)};
            i = close + 1;
            j = end;
            continue;
        }
        if (j >= path.size() || path[j] != c) return false;
        ++i;
        ++j;
    }
    // A path longer than the pattern fails here, e.g. "/status/x" against "/status".
    return j == path.size();
}

// A route's ranking: fixed paths before parameters, parameters before a wildcard.
int rank(std::string_view pattern) {
    if (pattern.find('*') != std::string_view::npos) return 2;
    if (pattern.find('{') != std::string_view::npos) return 1;
    return 0;
}

// Trailing slashes of the prefix are dropped before joining, e.g. ("/", "/status") gives "/status"
// and ("/", "") gives "/".
std::string joinPattern(std::string_view prefix, std::string_view pattern) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    std::string out(prefix);
    out += pattern;
    return out.empty() ? "/" : out;
}

// The request as the handler sees it once a route has matched: the path parameters added.
class TRoutedRequest final : public HServerTools::IRequest {
  public:
    // Holds references only. dispatch builds it on its stack and calls the handler synchronously,
    // so the parameters outlive every use.
    TRoutedRequest(HServerTools::IRequest& inner, const TParams& params, size_t count)
        : inner_(inner), params_(params), count_(count) {}
    std::string_view Method() const override { return inner_.Method(); }
    std::string_view Proto() const override { return inner_.Proto(); }
    std::string_view Path() const override { return inner_.Path(); }
    std::string_view RawQuery() const override { return inner_.RawQuery(); }
    std::optional<std::string_view> Header(std::string_view name) const override {
        return inner_.Header(name);
    }
    std::string_view PathParam(std::string_view name) const override {
        for (size_t k = 0; k < count_; ++k)
            if (params_[k].name == name) return params_[k].value;
        // Names not bound by this route are asked of the wrapped request.
        return inner_.PathParam(name);
    }
    HError::TResult<std::size_t> ReadBody(char* buf, std::size_t n) override {
        return inner_.ReadBody(buf, n);
    }

  private:
    HServerTools::IRequest& inner_;
    const TParams& params_;
    size_t count_;
};

}  // namespace

struct TRouter::TState {
    struct TRoute {
        std::string pattern;
        std::string method;
        THandlerFunc handler;
    };
    std::vector<TRoute> routes;
    std::vector<TMiddleware> layers;
    THandlerFunc chain;  // the layers around dispatch; empty without layers

    // Applies layers from last to first, so the first layer passed to Use ends up outermost and
    // sees the request first.
    THandlerFunc wrap(THandlerFunc h) const {
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
        return h;
    }

    void dispatch(HServerTools::IRequest& r, HServerTools::IResponseWriter& w) const {
        std::string_view path = r.Path();
        std::string_view method = r.Method();
        TParams params;
        size_t count = 0;
        const TRoute* found = nullptr;
        // Starts above every rank so that the first matching route is always taken.
        int foundRank = 3;
        std::string allow;
        for (const auto& route : routes) {
            int rk = rank(route.pattern);
            // A route ranked no better than the one already found is skipped without matching, so
            // among equal ranks the earliest registered route wins.
            if (rk >= foundRank) continue;
            TParams p;
            size_t n = 0;
            if (!match(route.pattern, path, p, n)) continue;
            // A matching route for another method only records that method for a possible 405, and
            // the substring test keeps it from being listed twice.
            if (!route.method.empty() && route.method != method) {
                if (allow.find(route.method) == std::string::npos)
                    allow += allow.empty() ? route.method : ", " + route.method;
                continue;
            }
            found = &route;
            foundRank = rk;
            params = p;
            count = n;
        }
        if (found) {
            TRoutedRequest routed(r, params, count);
            found->handler(routed, w);
            return;
        }
        // Allow is sent only when no route accepted the method.
        if (!allow.empty()) {
            w.SetHeader("Allow", allow);
            w.WriteHeader(405);
            return;
        }
        HServerTools::WriteError(w, 404, "404 page not found");
    }
};

TRouter::TRouter() : s_(std::make_unique<TState>()) {}
TRouter::~TRouter() = default;
TRouter::TRouter(TRouter&&) noexcept = default;
TRouter& TRouter::operator=(TRouter&&) noexcept = default;

void TRouter::Use(TMiddleware layer) {
    s_->layers.push_back(std::move(layer));
    // The chain captures the raw state pointer, which stays valid across moves because the state
    // lives on the heap owned by s_.
    TState* s = s_.get();
    // Rebuilding on every call keeps the chain covering all layers added so far.
    s_->chain = s_->wrap(
        [s](HServerTools::IRequest& r, HServerTools::IResponseWriter& w) { s->dispatch(r, w); });
}

void TRouter::Method(std::string method, std::string pattern, THandlerFunc handler) {
    s_->routes.push_back({std::move(pattern), std::move(method), std::move(handler)});
}

void TRouter::Mount(std::string_view prefix, const TRouter& sub) {
    for (const auto& route : sub.s_->routes) {
        // Wrapping here makes a mounted sub-router's layers apply only to its own routes, inside
        // the mounting router's layers.
        THandlerFunc h = sub.s_->wrap(route.handler);
        // A sub-route "/" is registered twice, e.g. under "/job/{jobID}" as both "/job/{jobID}"
        // and "/job/{jobID}/". Under prefix "/" the join already gives "/", so no duplicate is
        // added.
        if (route.pattern == "/" && joinPattern(prefix, "") != "/") {
            Method(route.method, joinPattern(prefix, ""), h);
        }
        Method(route.method, joinPattern(prefix, route.pattern), std::move(h));
    }
}

void TRouter::Route(std::string_view prefix, const std::function<void(TRouter&)>& fn) {
    TRouter sub;
    fn(sub);
    Mount(prefix, sub);
}

void TRouter::ServeHTTP(HServerTools::IRequest& r, HServerTools::IResponseWriter& w) const {
    // Without layers the chain is empty, so dispatch is called directly.
    if (s_->chain)
        s_->chain(r, w);
    else
        s_->dispatch(r, w);
}

}  // namespace WServerHandler
