// The only translation unit that sees Beast: it compiles slowly, so nothing of it leaks into
// headers.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include "WServerHandler/HttpServer.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// GCC 12 sees uninitialised optionals inside Beast's parser under the sanitizers; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include "HServerTools/MimeSniff.hpp"
#include "WServerHandler/HttpDate.hpp"

namespace WServerHandler {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Output up to this size is held back so that a small answer goes out whole, with a
// Content-Length; beyond it the answer streams.
constexpr size_t kResponseBuffer = 32 * 1024;
// Unread request body that is still drained to keep the connection; more closes it.
constexpr size_t kMaxDrain = 256 * 1024;
// Body bytes handed to content-type detection when the handler set no Content-Type; a HEAD answer
// keeps at most this much.
constexpr size_t kSniffLen = 512;

// Only the first character is lowered, so "Connection refused" becomes "connection refused" in
// error texts.
std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes byte by byte and copies every other character, '+' included, as it is. A '%'
// not followed by two hex digits fails the whole path: "/a%2" and "/a%zz" are refused, while
// "/a%2Fb" becomes "/a/b".
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Splits a request target into its decoded path and raw query.
bool parseTarget(std::string_view target, std::string& path, std::string_view& query) {
    // The asterisk form is passed on undecoded and without a query.
    if (target == "*") {
        path = "*";
        query = {};
        return true;
    }
    // Absolute form: keep what follows the authority.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            beast::iequals(target.substr(0, scheme.size()), scheme)) {
            size_t slash = target.find_first_of("/?", scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            if (target.front() == '?') return false;
        }
    }
    // What remains must be origin form, starting with '/'.
    if (target.empty() || target.front() != '/') return false;
    size_t q = target.find('?');
    // The query stays raw and only the part before the first '?' is decoded, so an encoded "%3F"
    // ends up in the path, not in the query.
    query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    return percentDecode(target.substr(0, q), path);
}

// 1xx, 204 and 304 answers never carry a body.
bool bodyAllowedForStatus(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Maps parser and socket errors to texts; the different ways a stream can end early all read
// "unexpected EOF".
std::string errorText(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return "http: request body too large";
    if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
        ec == asio::error::eof)
        return "unexpected EOF";
    return lowerFirst(ec.message());
}

// Blocking write of the whole buffer; any socket error gives false.
bool sendAll(tcp::socket& sock, std::string_view data) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    return !ec;
}

// A refusal decided before any handler runs; the connection is closed after it.
void sendPlainRefusal(tcp::socket& sock, int status) {
    // The status and reason form both the status line and the body, for example "400 Bad Request",
    // with a matching Content-Length.
    std::string text = std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status)));
    std::string out = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + text;
    sendAll(sock, out);
}

// Closes after the answer without letting unread input turn the close into a reset that would
// destroy the answer on its way: stop sending, then swallow input for a short while.
void lingeringClose(tcp::socket& sock) {
    beast::error_code ec;
    // Sending a FIN first lets the client see the end of the answer while its remaining input is
    // still read.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    int fd = sock.native_handle();
    char scratch[16384];
    size_t swallowed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Bounded by 4 MiB swallowed and 2 seconds in all; each poll waits at most 500 ms, so a silent
    // peer ends the loop after one wait.
    while (swallowed < (4u << 20) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) break;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        // Zero means the peer closed and a negative value means an error or no data; either way
        // the socket is closed.
        if (n <= 0) break;
        swallowed += static_cast<size_t>(n);
    }
    sock.close(ec);
}

// Writes one response on the socket. Headers collect until WriteHeader freezes them, and body
// bytes are held in buf_ up to kResponseBuffer. An answer that ends within that limit goes out in
// one write with an exact Content-Length. A larger one sends the head at the first overflow and
// then streams, chunked on HTTP/1.1 when no length was declared and otherwise delimited by closing
// the connection. Finish must run once after the handler returns, and CloseAfter then tells the
// connection loop whether it may continue.
class TResponseWriter final : public HServerTools::IResponseWriter {
  public:
    TResponseWriter(tcp::socket& sock, bool head, bool http11, bool keepAlive)
        : sock_(sock), head_(head), http11_(http11), keepAlive_(keepAlive) {}

    // The match is case-insensitive. The first match is replaced and later duplicates are removed,
    // so the name appears once.
    void SetHeader(std::string_view name, std::string_view value) override {
        if (frozen_) return;
        for (auto it = headers_.begin(); it != headers_.end(); ++it) {
            if (beast::iequals(it->first, name)) {
                it->second.assign(value);
                headers_.erase(
                    std::remove_if(std::next(it), headers_.end(),
                                   [&](const auto& h) { return beast::iequals(h.first, name); }),
                    headers_.end());
                return;
            }
        }
        headers_.emplace_back(std::string(name), std::string(value));
    }

    std::optional<std::string_view> GetHeader(std::string_view name) const override {
        for (const auto& [k, v] : headers_)
            if (beast::iequals(k, name)) return std::string_view(v);
        return std::nullopt;
    }

    void WriteHeader(int status) override {
        if (frozen_) return;
        // An out-of-range status becomes 500.
        if (status < 100 || status > 999) status = 500;
        status_ = status;
        frozen_ = true;
        // Only a non-empty, all-digit value that fits 64 bits becomes the declared length.
        // "12abc", "-1" or "+5" remove the header instead, and the writer then frames the body
        // itself.
        if (auto cl = GetHeader("Content-Length")) {
            uint64_t n = 0;
            auto [p, err] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (err == std::errc() && p == cl->data() + cl->size() && !cl->empty())
                declared_ = n;
            else
                removeHeader("Content-Length");
        }
        // The handler's Transfer-Encoding is always dropped because the framing is chosen in
        // buildHead.
        removeHeader("Transfer-Encoding");
        // A handler asking for Connection: close makes the connection end after this answer.
        if (auto c = GetHeader("Connection"); c && beast::iequals(*c, "close")) closeAfter_ = true;
    }

    bool Write(std::string_view data) override {
        if (!frozen_) WriteHeader(200);
        if (failed_) return false;
        // For a bodiless status, only empty writes report success.
        if (!bodyAllowedForStatus(status_)) return data.empty();
        // A write that would overrun the declared length is refused whole. With 10 declared and 8
        // written, a 5-byte write returns false and nothing of it is counted.
        if (declared_ && written_ + data.size() > *declared_) return false;
        written_ += data.size();
        // HEAD bytes are counted in written_ so that the final Content-Length matches what a GET
        // would send; none are sent.
        if (head_) {
            // Kept only to sniff the type the answer would have had.
            if (buf_.size() < kSniffLen)
                buf_.append(data.substr(0, std::min(data.size(), kSniffLen - buf_.size())));
            return true;
        }
        // With 20 KiB held, a 10 KiB write still fits (30 KiB ≤ 32 KiB). A further 4 KiB write
        // sends the head plus all 34 KiB at once and switches to streaming.
        if (buf_.size() + data.size() <= kResponseBuffer) {
            buf_.append(data);
            return true;
        }
        return flush(data, false);
    }

    bool HeadersSent() const override { return frozen_; }

    // After the handler returned: what is held back goes out, and the body is terminated.
    void Finish() {
        if (!frozen_) WriteHeader(200);
        if (!onWire_) {
            flush({}, true);
        } else {
            if (!buf_.empty()) flush({}, false);
            if (chunked_ && !failed_) {
                if (!sendAll(sock_, "0\r\n\r\n")) failed_ = true;
            }
        }
        if (declared_ && written_ < *declared_ && !head_ && bodyAllowedForStatus(status_))
            closeAfter_ = true;
        if (failed_) closeAfter_ = true;
    }

    bool OnWire() const { return onWire_; }
    // keepAlive_ reflects what the request allowed.
    bool CloseAfter() const { return closeAfter_ || !keepAlive_; }

  private:
    void removeHeader(std::string_view name) {
        headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                      [&](const auto& h) { return beast::iequals(h.first, name); }),
                       headers_.end());
    }

    // Sends the held-back output followed by extra; the head goes first when it has not.
    // final: the handler is done, so the whole body is known.
    bool flush(std::string_view extra, bool final) {
        std::string head;
        if (!onWire_) head = buildHead(extra, final);
        bool bodyOut = !head_ && bodyAllowedForStatus(status_);
        size_t bodyLen = bodyOut ? buf_.size() + extra.size() : 0;
        std::array<asio::const_buffer, 5> parts;
        size_t count = 0;
        char chunkHead[24];
        if (!head.empty()) parts[count++] = asio::buffer(head);
        if (bodyLen > 0) {
            if (chunked_) {
                // The size is written in hex; 40000 bytes give "9c40\r\n". Sixteen hex digits hold
                // any 64-bit size, leaving room for the CRLF.
                auto [p, err] = std::to_chars(chunkHead, chunkHead + 16, bodyLen, 16);
                (void)err;
                *p++ = '\r';
                *p++ = '\n';
                parts[count++] = asio::buffer(chunkHead, static_cast<size_t>(p - chunkHead));
            }
            if (!buf_.empty()) parts[count++] = asio::buffer(buf_);
            if (!extra.empty()) parts[count++] = asio::buffer(extra.data(), extra.size());
            if (chunked_) parts[count++] = asio::buffer("\r\n", 2);
        }
        // Nothing to send, for example when the head is out and the buffer is empty.
        if (count == 0) return !failed_;
        beast::error_code ec;
        asio::write(sock_, std::span(parts.data(), count), ec);
        buf_.clear();
        if (ec) {
            failed_ = true;
            closeAfter_ = true;
        }
        return !failed_;
    }

    // Marks the head as sent before building it. A missing Content-Type is sniffed from the first
    // 512 body bytes, taken from buf_ and then from extra. The framing is chosen here: a declared
    // length is kept; with final set the exact count is used; HTTP/1.1 streaming goes chunked;
    // anything else is ended by closing.
    std::string buildHead(std::string_view extra, bool final) {
        onWire_ = true;
        bool bodyAllowed = bodyAllowedForStatus(status_);
        if (bodyAllowed && !GetHeader("Content-Type") && (!buf_.empty() || !extra.empty())) {
            std::string sniff = buf_.substr(0, kSniffLen);
            if (sniff.size() < kSniffLen)
                sniff.append(extra.substr(0, std::min(extra.size(), kSniffLen - sniff.size())));
            SetHeaderUnfrozen("Content-Type", HServerTools::DetectContentType(sniff));
        }
        if (!bodyAllowed) {
            removeHeader("Content-Length");
            declared_.reset();
        } else if (!declared_) {
            if (final) {
                // A HEAD whose handler wrote nothing has no length to report, so it gets no
                // Content-Length.
                if (!head_ || written_ > 0)
                    SetHeaderUnfrozen("Content-Length", std::to_string(written_));
            } else if (http11_ && !head_) {
                chunked_ = true;
                SetHeaderUnfrozen("Transfer-Encoding", "chunked");
            } else {
                closeAfter_ = true;  // the end of the body is the end of the connection
            }
        }
        if (!GetHeader("Date")) SetHeaderUnfrozen("Date", HttpDate(std::time(nullptr)));
        // A closing answer says so. HTTP/1.0 keeps the connection only when keep-alive is
        // announced explicitly.
        if (closeAfter_ || !keepAlive_) {
            SetHeaderUnfrozen("Connection", "close");
        } else if (!http11_) {
            SetHeaderUnfrozen("Connection", "keep-alive");
        }

        std::string out;
        out.reserve(256);
        // The status line always reads HTTP/1.1, whatever the request version.
        out += "HTTP/1.1 ";
        out += std::to_string(status_);
        out += ' ';
        out += http::obsolete_reason(static_cast<http::status>(status_));
        out += "\r\n";
        for (const auto& [k, v] : headers_) {
            out += k;
            out += ": ";
            // A line break in a value would end the header; it goes out as a space.
            for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
            out += "\r\n";
        }
        out += "\r\n";
        return out;
    }

    // Lets the writer add its own headers after the handler's headers are frozen; only the first
    // case-insensitive match is replaced.
    void SetHeaderUnfrozen(std::string_view name, std::string value) {
        for (auto& [k, v] : headers_) {
            if (beast::iequals(k, name)) {
                v = std::move(value);
                return;
            }
        }
        headers_.emplace_back(std::string(name), std::move(value));
    }

    tcp::socket& sock_;
    const bool head_;
    const bool http11_;
    const bool keepAlive_;
    std::vector<std::pair<std::string, std::string>> headers_;
    int status_ = 0;
    bool frozen_ = false;  // the status and headers are fixed
    bool onWire_ = false;  // the head has been sent
    bool chunked_ = false;
    bool failed_ = false;
    bool closeAfter_ = false;
    // The length from the handler's Content-Length, when it was valid.
    std::optional<uint64_t> declared_;
    // Body bytes accepted so far, including HEAD bytes that were never sent.
    uint64_t written_ = 0;
    std::string buf_;
};

using TParser = http::request_parser<http::buffer_body>;

// Request view over the parser, which still holds the header and the unread body. The body is
// pulled from the socket only when the handler calls ReadBody, through the same buffer that read
// the header.
class TRequest final : public HServerTools::IRequest {
  public:
    TRequest(TParser& parser, beast::flat_buffer& buffer, tcp::socket& sock,
             const TResponseWriter& writer, std::string path, std::string_view query)
        : parser_(parser),
          buffer_(buffer),
          sock_(sock),
          writer_(writer),
          path_(std::move(path)),
          query_(query) {
        const auto& req = parser_.get();
        // Any version other than 1.0 is reported as HTTP/1.1.
        proto_ = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        expectContinue_ =
            req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
    }

    std::string_view Method() const override { return parser_.get().method_string(); }
    std::string_view Proto() const override { return proto_; }
    std::string_view Path() const override { return path_; }
    std::string_view RawQuery() const override { return query_; }
    std::optional<std::string_view> Header(std::string_view name) const override {
        const auto& req = parser_.get();
        auto it = req.find(name);
        if (it == req.end()) return std::nullopt;
        return it->value();
    }
    // Path parameters are always empty here.
    std::string_view PathParam(std::string_view) const override { return {}; }

    // Reads straight into the caller's buffer through buffer_body. The loop repeats because one
    // read_some may consume only framing, such as a chunk header, and produce no bytes. The first
    // error is remembered: bytes already read are returned first, and the error comes on the next
    // call. A return of 0 means the body has ended.
    HError::TResult<std::size_t> ReadBody(char* buf, std::size_t n) override {
        if (parser_.is_done() || n == 0) return std::size_t{0};
        if (bodyError_) return HError::TError(*bodyError_);
        if (expectContinue_ && !continueSent_) {
            continueSent_ = true;
            // Once the answer has gone out the client gets no invitation to send.
            if (!writer_.OnWire() && !sendAll(sock_, "HTTP/1.1 100 Continue\r\n\r\n")) {
                bodyError_ = "connection closed while sending 100 Continue";
                return HError::TError(*bodyError_);
            }
        }
        for (;;) {
            auto& body = parser_.get().body();
            body.data = buf;
            body.size = n;
            beast::error_code ec;
            http::read_some(sock_, buffer_, parser_, ec);
            std::size_t got = n - body.size;
            body.data = nullptr;
            // need_buffer only means the caller's buffer is full.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                bodyError_ = errorText(ec);
                if (got > 0) return got;
                return HError::TError(*bodyError_);
            }
            if (got > 0 || parser_.is_done()) return got;
        }
    }

    // After the handler: drains a small unread rest so the connection can serve the next
    // request; false when the connection must close instead.
    bool FinishBody() {
        // Drains in 16 KiB reads and gives up once more than kMaxDrain has been read, so at most
        // about 272 KiB is read.
        if (parser_.is_done()) return true;
        if (bodyError_) return false;
        // A client still waiting for 100 Continue sends no body, so reading would only block.
        if (expectContinue_ && !continueSent_) return false;  // the body was never invited
        std::array<char, 16384> scratch;
        size_t drained = 0;
        while (!parser_.is_done()) {
            auto got = ReadBody(scratch.data(), scratch.size());
            if (!got) return false;
            drained += got.value();
            if (drained > kMaxDrain) return false;
        }
        return true;
    }

    bool BodyError() const { return bodyError_.has_value(); }

  private:
    TParser& parser_;
    beast::flat_buffer& buffer_;
    tcp::socket& sock_;
    const TResponseWriter& writer_;
    std::string path_;
    std::string_view query_;
    std::string_view proto_;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    std::optional<std::string> bodyError_;
};

// Accept failures that pass once resources free up; the listener waits and retries.
bool temporaryAcceptError(const beast::error_code& ec) {
    int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
            v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
}

}  // namespace

// Held through a shared_ptr so that each detached connection thread keeps it alive until its last
// access. mu guards acceptor, stopping, serving, connections and active, and cv announces changes
// to serving and active to Stop.
struct THttpServer::TImpl {
    THandlerFunc handler;
    THttpServerOptions options;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::string address;

    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool serving = false;
    std::set<int> connections;  // descriptors of open connections, for Stop
    size_t active = 0;          // connection threads alive

    void serveConnection(tcp::socket& sock);
};

// Serves requests one after another on one connection. The buffer outlives each request because it
// may already hold the next pipelined request; the parser is new for each request and gets the
// configured limits.
void THttpServer::TImpl::serveConnection(tcp::socket& sock) {
    const auto& kHttpErrors = beast::error_code(http::error::end_of_stream).category();
    beast::flat_buffer buffer;
    for (;;) {
        TParser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
        parser.body_limit(options.bodyLimit);
        beast::error_code ec;
        // A header over the limit gets 431 and a body over the limit (known from the header) gets
        // 413. Other HTTP parse errors get 400. An end of stream just ends the connection.
        http::read_header(sock, buffer, parser, ec);
        if (ec) {
            if (ec == http::error::header_limit) {
                sendPlainRefusal(sock, 431);
                lingeringClose(sock);
            } else if (ec == http::error::body_limit) {
                sendPlainRefusal(sock, 413);
                lingeringClose(sock);
            } else if (ec.category() == kHttpErrors && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                sendPlainRefusal(sock, 400);
                lingeringClose(sock);
            }
            // Otherwise the peer closed between requests, or the socket failed.
            return;
        }

        std::string path;
        std::string_view query;
        const auto& req = parser.get();
        if (!parseTarget(req.target(), path, query)) {
            sendPlainRefusal(sock, 400);
            lingeringClose(sock);
            return;
        }
        bool http11 = req.version() >= 11;
        // The writer is built before the request because ReadBody checks whether the answer is
        // already on the wire.
        TResponseWriter writer(sock, req.method() == http::verb::head, http11, req.keep_alive());
        TRequest request(parser, buffer, sock, writer, std::move(path), query);
        try {
            handler(request, writer);
        } catch (const std::exception&) {
            // A handler that throws gets the generic failure if nothing went out yet.
            if (!writer.HeadersSent()) {
                writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
                writer.WriteHeader(500);
                writer.Write("Internal Server Error\n");
            }
            writer.Finish();
            lingeringClose(sock);
            return;
        }
        writer.Finish();
        // Finish runs first so the answer is on the wire before any leftover body is drained, and
        // draining lets the next request be parsed.
        if (writer.CloseAfter() || !request.FinishBody()) {
            lingeringClose(sock);
            return;
        }
        // A large head leaves a large buffer behind; an idle connection should not keep it.
        if (buffer.capacity() > 64 * 1024 && buffer.size() == 0) buffer.shrink_to_fit();
    }
}

THttpServer::THttpServer(THandlerFunc handler, THttpServerOptions options)
    : impl_(std::make_shared<TImpl>()) {
    impl_->handler = std::move(handler);
    impl_->options = options;
}

THttpServer::~THttpServer() {
    Stop();
}

HError::TResult<uint16_t> THttpServer::Listen(std::string_view address) {
    std::string addr(address);
    auto addrError = [&](std::string_view why) {
        return HError::TError("listen tcp: address " + addr + ": " + std::string(why));
    };
    std::string host, port;
    if (addr.empty()) return addrError("missing port in address");
    if (addr.front() == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos) return addrError("missing ']' in address");
        if (close + 1 >= addr.size() || addr[close + 1] != ':')
            return addrError("missing port in address");
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) return addrError("missing port in address");
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string::npos) return addrError("too many colons in address");
    }

    uint16_t portNum = 0;
    if (!port.empty()) {
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Any port of more than five digits is rejected, even with leading zeros, which also
            // keeps stoul within range.
            unsigned long v = port.size() > 5 ? 70000 : std::stoul(port);
            if (v > 65535) return addrError("invalid port");
            portNum = static_cast<uint16_t>(v);
        } else {
            servent se{};
            servent* found = nullptr;
            char buf[1024];
            if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found)
                return addrError("unknown port");
            // s_port is in network byte order.
            portNum = ntohs(static_cast<uint16_t>(found->s_port));
        }
    }

    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        candidates.emplace_back(tcp::v6(), portNum);
        candidates.emplace_back(tcp::v4(), portNum);
    } else {
        beast::error_code ec;
        auto ip = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(ip, portNum);
        } else {
            tcp::resolver resolver(impl_->ioc);
            auto results = resolver.resolve(host, "", ec);
            if (ec)
                return HError::TError("listen tcp: lookup " + host + ": " +
                                      lowerFirst(ec.message()));
            // Like a Go listener, a name is bound on its first IPv4 address when it has one.
            for (const auto& r : results)
                if (r.endpoint().address().is_v4()) {
                    candidates.emplace_back(r.endpoint().address(), portNum);
                    break;
                }
            if (candidates.empty() && !results.empty())
                candidates.emplace_back(results.begin()->endpoint().address(), portNum);
            if (candidates.empty())
                return HError::TError("listen tcp: lookup " + host + ": no such host");
        }
    }

    std::string lastError;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto& ep = candidates[i];
        tcp::acceptor acc(impl_->ioc);
        beast::error_code ec;
        // A family that cannot open a socket moves on to the next candidate.
        acc.open(ep.protocol(), ec);
        if (ec) {
            lastError = "listen tcp " + addr + ": socket: " + lowerFirst(ec.message());
            continue;
        }
        // Turning off v6_only makes the IPv6 wildcard accept IPv4 connections too.
        if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        acc.bind(ep, ec);
        if (ec) {
            lastError = "listen tcp " + addr + ": bind: " + lowerFirst(ec.message());
            // Only an unavailable address family moves on to the IPv4 wildcard.
            if (ec == asio::error::address_family_not_supported ||
                ec == boost::system::errc::address_not_available)
                continue;
            return HError::TError(lastError);
        }
        acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return HError::TError("listen tcp " + addr + ": listen: " + lowerFirst(ec.message()));
        uint16_t bound = acc.local_endpoint(ec).port();
        std::lock_guard lock(impl_->mu);
        impl_->acceptor.emplace(std::move(acc));
        impl_->address = addr;
        return bound;
    }
    return HError::TError(lastError);
}

// Blocks accepting connections and serves each on its own detached thread. Returns only with an
// error, "http: Server closed" once Stop was called. Temporary failures back off 5, 10, 20 ms and
// so on, up to 1000 ms, and the delay resets after a success.
HError::TStatus THttpServer::Serve() {
    // The local copy keeps TImpl alive while Serve runs.
    std::shared_ptr<TImpl> impl = impl_;
    {
        std::lock_guard lock(impl->mu);
        if (!impl->acceptor) return HError::TError("http: Server closed");
        if (impl->stopping) return HError::TError("http: Server closed");
        impl->serving = true;
    }
    auto finish = [&](std::string why) {
        std::lock_guard lock(impl->mu);
        beast::error_code ignored;
        if (impl->acceptor) impl->acceptor->close(ignored);
        impl->acceptor.reset();
        impl->serving = false;
        impl->cv.notify_all();
        return HError::TStatus(HError::TError(std::move(why)));
    };

    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        tcp::socket sock(impl->ioc);
        beast::error_code ec;
        impl->acceptor->accept(sock, ec);
        bool stopping;
        {
            std::lock_guard lock(impl->mu);
            stopping = impl->stopping;
        }
        // Stop wakes accept through shutdown, so any result seen while stopping ends the loop.
        if (stopping) return finish("http: Server closed");
        if (ec) {
            if (temporaryAcceptError(ec)) {
                backoff = backoff.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(backoff * 2, std::chrono::milliseconds(1000));
                std::this_thread::sleep_for(backoff);
                continue;
            }
            return finish("accept tcp " + impl->address + ": " + lowerFirst(ec.message()));
        }
        backoff = std::chrono::milliseconds(0);
        sock.set_option(tcp::no_delay(true), ec);
        // The descriptor is recorded before the thread starts so that Stop can shut it down.
        int fd = sock.native_handle();
        {
            std::lock_guard lock(impl->mu);
            impl->connections.insert(fd);
            ++impl->active;
        }
        try {
            std::thread([impl, s = std::move(sock)]() mutable {
                impl->serveConnection(s);
                std::lock_guard lock(impl->mu);
                // Forget the descriptor before it is closed, so Stop never touches a reused one.
                impl->connections.erase(s.native_handle());
                beast::error_code ignored;
                s.close(ignored);
                --impl->active;
                impl->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(impl->mu);
            impl->connections.erase(fd);
            --impl->active;
            // The socket went down with the thread that could not start.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Marks the server as stopping and shuts down the listener to wake a blocked accept; the listener
// is closed here only when no Serve is running. Every open connection is shut down so its blocking
// reads return. The call then waits until Serve has left and every connection thread has ended,
// and the destructor blocks the same way.
void THttpServer::Stop() {
    std::unique_lock lock(impl_->mu);
    impl_->stopping = true;
    if (impl_->acceptor) {
        // Wakes a blocked accept; the serving thread then closes the listener.
        ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
        if (!impl_->serving) {
            beast::error_code ignored;
            impl_->acceptor->close(ignored);
            impl_->acceptor.reset();
        }
    }
    for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
    impl_->cv.wait(lock, [&] { return !impl_->serving && impl_->active == 0; });
}

}  // namespace WServerHandler
