#pragma once

// A small blocking HTTP/1.1 client for tests: one loopback connection, reusable for several
// requests while the server keeps it alive. Every socket wait is bounded, so a server that
// never answers fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TestSupport {

using THeaders = std::vector<std::pair<std::string, std::string>>;

struct THttpResponse {
    std::string proto;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    THeaders headers;
    std::string body;
    bool chunked = false;    // the body came in chunked transfer coding
    bool truncated = false;  // the connection closed before the announced length

    // First value of a header, matched without regard to case.
    std::optional<std::string> Header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                }))
                return v;
        }
        return std::nullopt;
    }
};

class THttpClient {
  public:
    // host is a numeric address ("127.0.0.1", "::1").
    THttpClient(std::string host, uint16_t port,
                std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : host_(std::move(host)), port_(port), timeout_(timeout) {}
    ~THttpClient() { Close(); }
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Opens the connection if there is none; throws when it cannot.
    void Connect() {
        if (fd_ >= 0) return;
        sockaddr_storage ss{};
        socklen_t len = 0;
        int family = AF_INET;
        if (host_.find(':') != std::string::npos) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(port_);
            if (inet_pton(AF_INET6, host_.c_str(), &a6->sin6_addr) != 1)
                throw std::runtime_error("bad address " + host_);
            family = AF_INET6;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(port_);
            if (inet_pton(AF_INET, host_.c_str(), &a4->sin_addr) != 1)
                throw std::runtime_error("bad address " + host_);
            len = sizeof(sockaddr_in);
        }
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            int e = errno;
            Close();
            throw std::runtime_error("connect " + host_ + ":" + std::to_string(port_) + ": " +
                                     std::strerror(e));
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        inbuf_.clear();
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        inbuf_.clear();
    }

    bool IsOpen() const { return fd_ >= 0; }

    // Sends a request and reads its final answer (interim 1xx answers are skipped). A
    // Content-Length is added for a non-empty body unless the caller gave one or chose chunked.
    THttpResponse Request(std::string_view method, std::string_view target,
                          const THeaders& headers = {}, std::string_view body = {}) {
        SendRaw(BuildRequest(method, target, headers, body));
        for (;;) {
            THttpResponse resp = ReadResponse(method == "HEAD");
            if (resp.status >= 200 || resp.status == 101) return resp;
        }
    }

    THttpResponse Get(std::string_view target, const THeaders& headers = {}) {
        return Request("GET", target, headers);
    }

    static std::string BuildRequest(std::string_view method, std::string_view target,
                                    const THeaders& headers, std::string_view body) {
        std::string out;
        out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
        bool haveHost = false, haveLength = false;
        for (const auto& [k, v] : headers) {
            THttpResponse probe;
            probe.headers.emplace_back(k, v);
            if (probe.Header("Host")) haveHost = true;
            if (probe.Header("Content-Length") || probe.Header("Transfer-Encoding"))
                haveLength = true;
            out.append(k).append(": ").append(v).append("\r\n");
        }
        if (!haveHost) out.append("Host: test\r\n");
        if (!haveLength && !body.empty())
            out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        out.append("\r\n").append(body);
        return out;
    }

    // Writes bytes as they are; connects first if needed.
    void SendRaw(std::string_view data) {
        Connect();
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads one answer, interim or final. A body without length or chunking runs to the close.
    THttpResponse ReadResponse(bool headRequest = false) {
        THttpResponse resp;
        std::string head = readUntil("\r\n\r\n");
        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        size_t sp1 = statusLine.find(' ');
        if (sp1 == std::string::npos) throw std::runtime_error("bad status line: " + statusLine);
        resp.proto = statusLine.substr(0, sp1);
        resp.status = std::stoi(statusLine.substr(sp1 + 1, 3));
        if (statusLine.size() > sp1 + 5) resp.reason = statusLine.substr(sp1 + 5);
        size_t pos = lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            if (line.empty()) continue;
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            resp.headers.emplace_back(line.substr(0, colon), value);
        }
        if (headRequest || resp.status < 200 || resp.status == 204 || resp.status == 304)
            return resp;
        auto te = resp.Header("Transfer-Encoding");
        if (te && te->find("chunked") != std::string::npos) {
            resp.chunked = true;
            for (;;) {
                std::string sizeLine = readUntil("\r\n");
                size_t n = std::stoul(sizeLine, nullptr, 16);
                if (n == 0) {
                    // Trailers, if any, end with an empty line.
                    while (readUntil("\r\n") != "\r\n") {
                    }
                    break;
                }
                resp.body += readExactly(n);
                readExactly(2);
            }
        } else if (auto cl = resp.Header("Content-Length")) {
            size_t n = std::stoull(*cl);
            while (inbuf_.size() < n && fill()) {
            }
            resp.truncated = inbuf_.size() < n;
            resp.body = inbuf_.substr(0, n);
            inbuf_.erase(0, std::min(n, inbuf_.size()));
        } else {
            resp.body = readToClose();
        }
        return resp;
    }

    // True when the server has closed the connection; waits for it at most wait (by default the
    // client's time-out).
    bool PeerClosed(std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        if (fd_ < 0) return true;
        if (!inbuf_.empty()) return false;
        char c;
        if (!waitReadable(wait.value_or(timeout_))) return false;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    bool waitReadable(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(wait.count()));
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

    // Appends what the socket has; false at the end of the stream.
    bool fill() {
        if (!waitReadable(timeout_)) throw std::runtime_error("time-out waiting for the server");
        char buf[65536];
        ssize_t n;
        do {
            n = ::recv(fd_, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == ECONNRESET) n = 0;
        if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        inbuf_.append(buf, static_cast<size_t>(n));
        return n > 0;
    }

    // Returns everything up to and including the delimiter.
    std::string readUntil(std::string_view delim) {
        if (fd_ < 0) throw std::runtime_error("not connected");
        size_t searchFrom = 0;
        for (;;) {
            size_t p = inbuf_.find(delim, searchFrom);
            if (p != std::string::npos) {
                std::string out = inbuf_.substr(0, p + delim.size());
                inbuf_.erase(0, p + delim.size());
                return out;
            }
            searchFrom = inbuf_.size() >= delim.size() ? inbuf_.size() - delim.size() + 1 : 0;
            if (!fill()) throw std::runtime_error("connection closed by the server");
        }
    }

    std::string readExactly(size_t n) {
        while (inbuf_.size() < n) {
            if (!fill()) throw std::runtime_error("connection closed inside a body");
        }
        std::string out = inbuf_.substr(0, n);
        inbuf_.erase(0, n);
        return out;
    }

    std::string readToClose() {
        while (fill()) {
        }
        std::string out = std::move(inbuf_);
        inbuf_.clear();
        return out;
    }

    std::string host_;
    uint16_t port_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    std::string inbuf_;
};

}  // namespace TestSupport
