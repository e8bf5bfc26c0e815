/*
 * Runs a real HTTP server behind a router whose first layer is the access log, then checks the
 * records logged for each request against what the handlers did. SetUp gets the layer from the
 * base fixture's logger, adds three handlers, listens on a free loopback port and serves on a
 * separate thread. TearDown stops the server before joining that thread, then tears down the base
 * fixture.
 */
#include "WServerHandler/AccessLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "WServerHandler/HttpServer.hpp"
#include "WServerHandler/TestServer.hpp"

namespace {

using HServerTools::IRequest;
using HServerTools::IResponseWriter;
using TestSupport::THttpClient;

// The layer in front of handlers that write nothing, write in pieces, or set the headers the
// record takes from the answer first.
class AccessLogTest : public TestSupport::TWebFixture {
  protected:
    void SetUp() override {
        TWebFixture::SetUp();
        // The layer comes back optional; if it is absent, the ASSERT ends SetUp before anything is
        // registered or started.
        auto layer = logger.GetMiddlewareLogInstance(true, true);
        ASSERT_TRUE(layer.has_value());
        router.Use(WServerHandler::AccessLogLayer(*layer));
        router.Get("/silent", [](IRequest&, IResponseWriter&) {});
        router.Get("/pieces", [](IRequest&, IResponseWriter& w) {
            w.WriteHeader(201);
            w.Write("abc");
            w.Write("defgh");
        });
        router.Get("/own-headers", [](IRequest&, IResponseWriter& w) {
            w.SetHeader("Referer", "http://answer/");
            w.SetHeader("User-Agent", "answer-agent");
            w.Write("x");
        });
        http = std::make_unique<WServerHandler::THttpServer>(
            [this](IRequest& r, IResponseWriter& w) { router.ServeHTTP(r, w); });
        // Port 0 lets the kernel pick a free port; Listen returns the one actually bound.
        auto p = http->Listen("127.0.0.1:0");
        ASSERT_TRUE(p.ok());
        port = p.value();
        // Serve blocks until Stop, so it runs on its own thread and its result is dropped.
        serving = std::thread([this] { (void)http->Serve(); });
    }
    void TearDown() override {
        // Stop must come first: Serve only returns after it, so joining earlier would hang.
        http->Stop();
        serving.join();
        TWebFixture::TearDown();
    }

    WServerHandler::TRouter router;
    std::unique_ptr<WServerHandler::THttpServer> http;
    std::thread serving;
};

TEST_F(AccessLogTest, RecordsWhatTheHandlerWrote) {
    THttpClient c("127.0.0.1", port);
    auto silent = c.Get("/silent");
    EXPECT_EQ(silent.status, 200);
    EXPECT_EQ(silent.body, "");
    EXPECT_EQ(c.Get("/pieces", {{"User-Agent", "req-agent"}}).status, 201);
    c.Get("/own-headers", {{"User-Agent", "req-agent"}, {"Referer", "http://request/"}});
    c.Request("HEAD", "/nowhere");

    // Four requests were sent, so four records are expected, in the order the requests were made.
    auto recs = ServedRecords(4);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]["path"], "/silent");
    // The client saw the server's default 200, but the record keeps what the handler set, which is
    // nothing: status 0 and size 0.
    EXPECT_EQ(recs[0]["status"], 0);
    EXPECT_EQ(recs[0]["size"], 0);
    EXPECT_FALSE(recs[0].contains("ref"));
    EXPECT_FALSE(recs[0].contains("ua"));

    EXPECT_EQ(recs[1]["status"], 201);
    // The size is the sum of both writes: 3 + 5 = 8 bytes.
    EXPECT_EQ(recs[1]["size"], 8);
    EXPECT_FALSE(recs[1].contains("ref"));
    EXPECT_EQ(recs[1]["ua"], "req-agent");

    // Headers the handler set on the answer take the place of the request's own Referer and
    // User-Agent in the record.
    EXPECT_EQ(recs[2]["ref"], "http://answer/");
    EXPECT_EQ(recs[2]["ua"], "answer-agent");

    EXPECT_EQ(recs[3]["path"], "/nowhere");
    // No route matches, so the router answers 404, and that request is logged as well.
    EXPECT_EQ(recs[3]["status"], 404);
    for (const auto& r : recs) {
        EXPECT_EQ(r["proto"], "HTTP/1.1");
        EXPECT_EQ(r["reqId"], "");
    }
}

}  // namespace
