/*
 * Drives THttpServer over real loopback sockets with a test client, checking how answers are
 * framed from what handlers wrote, how request parts reach handlers, how bad input is refused, and
 * how the server handles concurrent requests, departing clients, shutdown and listen addresses.
 * The fixture's Start builds the server, listens, and runs Serve on a thread, keeping the error
 * text Serve returns. TearDown stops the server and joins that thread, so no test leaves it
 * running. Most tests share protocolHandler, which picks its behaviour from the request path.
 */
#include "WServerHandler/HttpServer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/HttpClient.hpp"

namespace {

using HServerTools::IRequest;
using HServerTools::IResponseWriter;
using TestSupport::THttpClient;
using TestSupport::THttpResponse;
using WServerHandler::THttpServer;

// Reads the body in chunk-sized pieces until ReadBody returns 0. On a failed read it returns
// "ERROR " plus the message, which the echo handler then writes into its answer; the body-limit
// test looks for that text.
std::string readAll(IRequest& r, size_t chunk = 1000) {
    std::string out(chunk, '\0');
    std::string body;
    for (;;) {
        auto n = r.ReadBody(out.data(), out.size());
        if (!n) return "ERROR " + n.error().Error();
        if (n.value() == 0) return body;
        body.append(out.data(), n.value());
    }
}

// One handler for all the protocol cases, chosen by path.
void protocolHandler(IRequest& r, IResponseWriter& w) {
    std::string_view p = r.Path();
    if (p == "/html") {
        w.Write("<!DOCTYPE html><p>hello</p>");
    } else if (p == "/typed") {
        w.SetHeader("Content-Type", "application/x-custom");
        w.Write("<!DOCTYPE html>");
    } else if (p == "/stream") {
        // Ten 10000-byte writes with no Content-Length; the first byte of each piece is the digit
        // 0..9, so the client can check the order of the pieces.
        std::string piece(10000, 'a');
        for (int i = 0; i < 10; ++i) {
            piece[0] = static_cast<char>('0' + i);
            w.Write(piece);
        }
    } else if (p == "/exact") {
        // The length is announced before either write, so the two halves are sent unchunked as one
        // 100000-byte body.
        w.SetHeader("Content-Length", "100000");
        std::string piece(50000, 'x');
        w.Write(piece);
        w.Write(piece);
    } else if (p == "/short") {
        // Announces 100 bytes but writes fewer, so the only way to signal the shortfall is to
        // close the connection.
        w.SetHeader("Content-Length", "100");
        w.Write("only forty bytes.......................");
    } else if (p == "/nothing") {
    } else if (p == "/nocontent") {
        w.WriteHeader(204);
    } else if (p == "/status") {
        w.WriteHeader(418);
        w.WriteHeader(500);  // too late: the first status stands
        w.Write("teapot");
    } else if (p == "/echo") {
        std::string body = readAll(r);
        w.SetHeader("Content-Type", "text/plain");
        // The header is looked up in lower case while clients send "User-Agent", so the lookup
        // must ignore case; a missing header shows as "-".
        w.Write(std::string(r.Method()) + " " + std::string(r.Path()) + "?" +
                std::string(r.RawQuery()) + " " + std::string(r.Proto()) + " [" + body +
                "] ua=" + std::string(r.Header("user-agent").value_or("-")));
    } else if (p == "/refuse") {
        // Answers without reading the body.
        w.WriteHeader(415);
    } else if (p == "/header-injection") {
        // A CR LF inside a header value; the test expects each of those characters to become a
        // space, so no separate Set-Cookie line appears.
        w.SetHeader("Content-Disposition", "attachment; filename=a\r\nSet-Cookie: x=1");
        w.Write("x");
    } else {
        w.WriteHeader(404);
    }
}

class HttpServerTest : public ::testing::Test {
  protected:
    void Start(WServerHandler::THandlerFunc handler, std::string address = "127.0.0.1:0",
               WServerHandler::THttpServerOptions options = {}) {
        // Port 0 in the default address lets the kernel choose; port receives the actual one.
        server = std::make_unique<THttpServer>(std::move(handler), options);
        auto p = server->Listen(address);
        ASSERT_TRUE(p.ok()) << p.error().Error();
        port = p.value();
        // Serve returns an error even on a normal stop, and served keeps its text for the shutdown
        // test.
        serving = std::thread([this] { served = server->Serve().error().Error(); });
    }
    void TearDown() override {
        // Both checks are needed: Start may never have run, or the test may already have stopped
        // and joined.
        if (server) server->Stop();
        if (serving.joinable()) serving.join();
    }

    std::unique_ptr<THttpServer> server;
    std::thread serving;
    std::string served;
    uint16_t port = 0;
};

TEST_F(HttpServerTest, AnswersTakeTheirShapeFromWhatTheHandlerWrote) {
    Start(protocolHandler);
    THttpClient c("127.0.0.1", port);

    // Everything on one keep-alive connection, except where the server must close it.
    THttpResponse r = c.Get("/html");
    EXPECT_EQ(r.status, 200);
    // No type was set, so one is chosen from the body's leading "<!DOCTYPE html"; 27 is 15 bytes
    // of doctype plus 12 of paragraph.
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), "27");
    EXPECT_TRUE(r.Header("Date").has_value());
    EXPECT_EQ(r.body, "<!DOCTYPE html><p>hello</p>");

    r = c.Get("/typed");
    // A type set by the handler is kept, even when the body looks like HTML.
    EXPECT_EQ(r.Header("Content-Type"), "application/x-custom");

    r = c.Get("/stream");
    EXPECT_TRUE(r.chunked);
    EXPECT_FALSE(r.Header("Content-Length").has_value());
    ASSERT_EQ(r.body.size(), 100000u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.body[i * 10000], '0' + i);

    r = c.Get("/exact");
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.Header("Content-Length"), "100000");
    EXPECT_EQ(r.body, std::string(100000, 'x'));

    r = c.Get("/nothing");
    EXPECT_EQ(r.status, 200);
    // With nothing written, the answer carries an explicit zero length and no Content-Type, since
    // there is nothing to guess it from.
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_FALSE(r.Header("Content-Type").has_value());
    EXPECT_EQ(r.body, "");

    r = c.Get("/nocontent");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");

    r = c.Get("/status");
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, "teapot");

    // HEAD gets the same headers a GET would, including the length, but no body.
    r = c.Request("HEAD", "/html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), "27");
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");

    r = c.Get("/header-injection");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=a  Set-Cookie: x=1");
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());

    // Every answer so far left the keep-alive connection open.
    EXPECT_FALSE(c.PeerClosed(std::chrono::milliseconds(100)));

    // Fewer bytes than announced: the client must learn it from the closed connection.
    r = c.Get("/short");
    EXPECT_EQ(r.Header("Content-Length"), "100");
    EXPECT_TRUE(r.truncated);
    EXPECT_TRUE(c.PeerClosed());
}

TEST_F(HttpServerTest, RequestPartsAndBodiesReachTheHandler) {
    Start(protocolHandler);
    THttpClient c("127.0.0.1", port);
    // "%68" decodes to "h", so the path routes to /echo, while the raw query keeps its escapes.
    THttpResponse r = c.Request("POST", "/ec%68o?x=1%202&y", {{"User-Agent", "ua/1"}}, "payload");
    EXPECT_EQ(r.body, "POST /echo?x=1%202&y HTTP/1.1 [payload] ua=ua/1");

    // Chunked request body, read in small pieces.
    c.SendRaw(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    r = c.ReadResponse();
    EXPECT_EQ(r.body, "POST /echo? HTTP/1.1 [hello world] ua=-");

    // An unread body is drained and the connection serves the next request.
    r = c.Request("POST", "/refuse", {}, std::string(5000, 'z'));
    EXPECT_EQ(r.status, 415);
    r = c.Get("/html");
    EXPECT_EQ(r.status, 200);

    // HTTP/1.0 without keep-alive: the answer ends with the connection.
    THttpClient old("127.0.0.1", port);
    // HTTP/1.0 without a keep-alive header means the server closes after answering.
    old.SendRaw("GET /echo HTTP/1.0\r\n\r\n");
    r = old.ReadResponse();
    EXPECT_EQ(r.body, "GET /echo? HTTP/1.0 [] ua=-");
    EXPECT_TRUE(old.PeerClosed());
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
    Start(protocolHandler);
    THttpClient c("127.0.0.1", port);
    c.SendRaw(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The server sends the interim 100 only once the handler calls ReadBody; only then does the
    // client send the body.
    THttpResponse interim = c.ReadResponse();
    EXPECT_EQ(interim.status, 100);
    c.SendRaw("body");
    THttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST /echo? HTTP/1.1 [body] ua=-");

    // A handler that answers without reading: no invitation, and the connection closes since the
    // body may never come.
    THttpClient d("127.0.0.1", port);
    d.SendRaw(
        "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    r = d.ReadResponse();
    EXPECT_EQ(r.status, 415);
    EXPECT_TRUE(d.PeerClosed());
}

TEST_F(HttpServerTest, OversizedOrMalformedRequestsAreRefusedWithAnAnswer) {
    std::atomic<int> calls{0};
    WServerHandler::THttpServerOptions options;
    // 1 MiB. The 2000000-byte Content-Length is over it and is refused before any handler runs.
    options.bodyLimit = 1 << 20;
    Start(
        [&](IRequest& r, IResponseWriter& w) {
            ++calls;
            protocolHandler(r, w);
        },
        "127.0.0.1:0", options);

    struct TCase {
        std::string name;
        std::string raw;
        int status;
    };
    const std::vector<TCase> cases = {
        {"huge header",
         "GET /html HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n", 431},
        {"body over the limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n",
         413},
        {"target without slash", "GET html HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        THttpClient c("127.0.0.1", port);
        c.SendRaw(tc.raw);
        THttpResponse r = c.ReadResponse();
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        // Refusals are plain text that starts with the status number.
        EXPECT_EQ(r.body.substr(0, 3), std::to_string(tc.status));
        EXPECT_TRUE(c.PeerClosed());
    }
    // None of the refused requests reached the handler; the server answered each one itself.
    EXPECT_EQ(calls.load(), 0);

    // A chunked body that runs past the limit fails the handler's read.
    THttpClient c("127.0.0.1", port);
    // Each 600000-byte chunk is under the 1 MiB limit, but together they make 1200000 bytes, so
    // the limit is hit partway through the handler's read. readAll turns that into "ERROR ..."
    // text, and the echo handler writes it into its answer.
    std::string chunk(600000, 'b');
    c.SendRaw("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    char size[32];
    // Chunk sizes are written in hex.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    c.SendRaw(std::string(size) + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n");
    THttpResponse r = c.ReadResponse();
    EXPECT_NE(r.body.find("ERROR http: request body too large"), std::string::npos);
}

TEST_F(HttpServerTest, OneSlowRequestDoesNotHoldUpAnother) {
    // Released however the test ends, so that Stop never waits on the blocked handler.
    struct TRelease {
        std::promise<void> p;
        bool done = false;
        void Set() {
            // done guards against a second set_value, which a promise refuses with an exception.
            if (!done) p.set_value();
            done = true;
        }
        ~TRelease() { Set(); }
    } release;
    std::shared_future<void> released = release.p.get_future().share();
    std::atomic<bool> slowEntered{false};
    Start([&](IRequest& r, IResponseWriter& w) {
        if (r.Path() == "/slow") {
            slowEntered = true;
            released.wait();
            w.Write("slow");
            return;
        }
        w.Write("fast");
    });
    THttpClient slow("127.0.0.1", port);
    slow.SendRaw("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the slow handler is actually blocked, so the fast request is sent while it still
    // holds its connection; the deadline keeps a failure from hanging the test.
    while (!slowEntered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(slowEntered);
    THttpClient fast("127.0.0.1", port);
    // The fast answer arrives while the slow handler is still waiting, which shows requests are
    // served concurrently.
    EXPECT_EQ(fast.Get("/fast").body, "fast");
    release.Set();
    EXPECT_EQ(slow.ReadResponse().body, "slow");
}

TEST_F(HttpServerTest, AClientThatLeavesMidAnswerEndsTheHandlersWrites) {
    std::atomic<bool> writeFailed{false};
    Start([&](IRequest& r, IResponseWriter& w) {
        if (r.Path() != "/endless") {
            w.Write("ok");
            return;
        }
        // Up to a million 64 KiB writes, far more than socket buffers can hold, so the loop only
        // ends when Write returns false after the client has gone.
        std::string chunk(64 * 1024, 'e');
        for (int i = 0; i < 1000000; ++i) {
            if (!w.Write(chunk)) {
                writeFailed = true;
                return;
            }
        }
    });
    {
        // The client is destroyed at the end of this block, closing the connection without reading
        // the answer.
        THttpClient c("127.0.0.1", port);
        c.SendRaw("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!writeFailed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(writeFailed);
    // The server still serves new connections after a handler's writes have failed.
    THttpClient next("127.0.0.1", port);
    EXPECT_EQ(next.Get("/other").body, "ok");
}

TEST_F(HttpServerTest, StopClosesTheListenerAndOpenConnections) {
    Start(protocolHandler);
    THttpClient idle("127.0.0.1", port);
    EXPECT_EQ(idle.Get("/html").status, 200);
    server->Stop();
    // Joining after Stop ensures served has been set before it is read.
    serving.join();
    EXPECT_EQ(served, "http: Server closed");
    EXPECT_TRUE(idle.PeerClosed());
    THttpClient late("127.0.0.1", port);
    // The listener is closed, so the connection is refused and Connect throws.
    EXPECT_THROW(late.Connect(), std::runtime_error);
}

TEST(HttpServerListenTest, AddressesAreReadLikeHostColonPort) {
    // Holds a port, so binding the same address again must fail with address in use.
    THttpServer taken(protocolHandler);
    auto p = taken.Listen("127.0.0.1:0");
    ASSERT_TRUE(p.ok());
    std::string takenAddr = "127.0.0.1:" + std::to_string(p.value());

    struct TCase {
        std::string address;
        std::string error;  // empty: must listen
    };
    // An empty port after the colon is accepted like ":0", and an empty host is allowed.
    const std::vector<TCase> cases = {
        {takenAddr, "listen tcp " + takenAddr + ": bind: address already in use"},
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
        {"127.0.0.1:nosuchservice", "listen tcp: address 127.0.0.1:nosuchservice: unknown port"},
        {"localhost:0", ""},
        {":0", ""},
        {"127.0.0.1:", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.address);
        THttpServer s(protocolHandler);
        auto r = s.Listen(tc.address);
        if (tc.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().Error();
            // A successful Listen reports the bound port, never 0.
            EXPECT_NE(r.value(), 0);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().Error(), tc.error);
        }
    }
}

bool ipv6Loopback() {
    // Probes for IPv6 loopback by binding a socket to ::1 on any port, then closing it at once.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST_F(HttpServerTest, ListensOnIPv6InBrackets) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    Start(protocolHandler, "[::1]:0");
    THttpClient c("::1", port);
    EXPECT_EQ(c.Get("/html").status, 200);
}

TEST_F(HttpServerTest, EmptyHostListensOnEveryInterface) {
    // An empty host must accept connections on both the IPv4 loopback and, where it exists, the
    // IPv6 loopback on the same port.
    Start(protocolHandler, ":0");
    THttpClient v4("127.0.0.1", port);
    EXPECT_EQ(v4.Get("/html").status, 200);
    if (ipv6Loopback()) {
        THttpClient v6("::1", port);
        EXPECT_EQ(v6.Get("/html").status, 200);
    }
}

}  // namespace
