/*
 * Serves files below a root folder for the part of the URL matched by a route's "*". The handler
 * rejects paths with NUL bytes or ".." elements and cleans the path. It resolves both root and
 * target with realpath and answers 404 when the target lies outside the resolved root, so symbolic
 * links cannot lead out. Folders are redirected to a slash-ended URL, then served as their
 * index.html or as a generated HTML listing, and files asked for with a trailing slash are
 * redirected without it. sendFile streams a file in fixed chunks with type, date and length
 * headers, and answerFsError maps system errors to 404, 403 or 500.
 */
#include "WServerHandler/StaticFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "HPath/Path.hpp"
#include "HServerTools/MimeSniff.hpp"
#include "HServerTools/ServerTools.hpp"
#include "WServerHandler/HttpDate.hpp"

namespace WServerHandler {

namespace {

// 256 KiB: the size of the read buffer and the most bytes sent per Write.
constexpr size_t kChunk = 256 * 1024;

// Closes the descriptor whenever sendFile returns, every early exit included.
struct TFd {
    int fd = -1;
    ~TFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Answers a failure to reach a file the way a standard file server does, without telling why.
void answerFsError(HServerTools::IResponseWriter& w, int err) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
        HServerTools::WriteError(w, 404, "404 page not found");
    else if (err == EACCES || err == EPERM)
        HServerTools::WriteError(w, 403, "403 Forbidden");
    else
        HServerTools::WriteError(w, 500, "500 Internal Server Error");
}

// realpath with a null buffer allocates the result, which TFree releases. On failure errno is
// saved in err for answerFsError.
std::optional<std::string> realPath(const std::string& p, int& err) {
    struct TFree {
        void operator()(char* c) const { std::free(c); }
    };
    std::unique_ptr<char, TFree> r(::realpath(p.c_str(), nullptr));
    if (!r) {
        err = errno;
        return std::nullopt;
    }
    return std::string(r.get());
}

bool inside(std::string_view path, std::string_view root) {
    // Compares whole path elements: with root "/srv/www", "/srv/www/a" is inside and "/srv/wwwx"
    // is not, because the next character must be '/'. Root "/" contains everything.
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                            path[root.size()] == '/');
}

bool hasDotDot(std::string_view p) {
    size_t start = 0;
    // Checks every slash-separated element, the last one included. "/a/../b" is caught at its
    // third element, while "/a..b" and "/..." are not.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Both kinds of quote are escaped so that the text can also go inside an attribute.
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Escapes everything but unreserved characters and "/", so the result is also safe inside an
// HTML attribute.
std::string urlEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, e.g. a space (0x20) becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Relative, so that it stays right behind a proxy that adds a path prefix.
void localRedirect(HServerTools::IRequest& r, HServerTools::IResponseWriter& w,
                   std::string target) {
    // The query string is carried over to the new location unchanged.
    if (!r.RawQuery().empty()) {
        target += '?';
        target += r.RawQuery();
    }
    w.SetHeader("Location", target);
    w.WriteHeader(301);
}

void listDirectory(HServerTools::IResponseWriter& w, const std::string& dir) {
    struct TCloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, TCloseDir> d(::opendir(dir.c_str()));
    if (!d) {
        HServerTools::WriteError(w, 500, "Error reading directory");
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        // readdir yields "." and ".." too, and they are left out of the listing.
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        // Some file systems report no type, and then lstat decides. lstat does not follow links,
        // so a link to a folder is listed without a trailing slash.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) name += '/';
        names.push_back(std::move(name));
    }
    // Byte-wise order, applied after '/' has been appended to folder names.
    std::sort(names.begin(), names.end());
    std::string out =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) {
        out += "<a href=\"";
        // The href is the escaped name, relative to the slash-ended folder URL, and the visible
        // text is HTML-escaped.
        out += urlEscape(name);
        out += "\">";
        out += htmlEscape(name);
        out += "</a>\n";
    }
    out += "</pre>\n";
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.Write(out);
}

void sendFile(HServerTools::IRequest& r, HServerTools::IResponseWriter& w, const std::string& real,
              std::string_view name) {
    TFd f;
    f.fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        answerFsError(w, errno);
        return;
    }
    struct stat st {};
    // Size and modification time come from the open descriptor, so they describe the very file
    // being read.
    if (::fstat(f.fd, &st) != 0) {
        answerFsError(w, errno);
        return;
    }
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    std::string_view type = ContentTypeByExtension(name);
    if (!type.empty()) {
        w.SetHeader("Content-Type", type);
    } else {
        // With no known extension, up to the first 512 bytes are sniffed, and a failed read gives
        // an empty sample.
        ssize_t n = ::pread(f.fd, buf.get(), 512, 0);
        w.SetHeader("Content-Type",
                    HServerTools::DetectContentType(std::string_view(buf.get(), n > 0 ? n : 0)));
    }
    w.SetHeader("Last-Modified", HttpDate(st.st_mtime));
    // Content-Length is set before the method is checked, so HEAD gets it too.
    w.SetHeader("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    if (r.Method() == "HEAD") return;
    off_t off = 0;
    while (off < st.st_size) {
        // Each read asks for at most kChunk bytes and never goes past the size fstat gave. For
        // example, a 600 KiB file is read as 256, 256 and 88 KiB.
        size_t want = static_cast<size_t>(std::min<off_t>(kChunk, st.st_size - off));
        ssize_t n = ::pread(f.fd, buf.get(), want, off);
        // An interrupted read is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the file shrank or failed: the short answer closes the connection
        // A failed Write ends the transfer.
        if (!w.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) return;
        off += n;
    }
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    // The extension counts only if its dot follows the last slash. "dir.v2/file" has none, and
    // "IMG.PNG" is lowered to ".png" and gives "image/png".
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return {};
}

THandlerFunc NewStaticFileHandler(std::string root) {
    // An empty root means the current working directory.
    if (root.empty()) root = ".";
    return [root = std::move(root)](HServerTools::IRequest& r, HServerTools::IResponseWriter& w) {
        std::string upath = "/";
        upath += r.PathParam("*");
        if (upath.find('\0') != std::string::npos || hasDotDot(upath)) {
            HServerTools::WriteError(w, 400, "invalid URL path");
            return;
        }
        std::string name = HPath::Clean(upath);

        int err = 0;
        // The root is resolved again on each request, so later changes to the folder or its links
        // take effect.
        auto rootReal = realPath(root, err);
        if (!rootReal) {
            answerFsError(w, err);
            return;
        }
        // Resolving follows every symbolic link, so the containment check below sees the final
        // target.
        auto real = realPath(root + name, err);
        if (!real) {
            answerFsError(w, err);
            return;
        }
        // A link that leads out of the folder is treated as if the file did not exist.
        if (!inside(*real, *rootReal)) {
            HServerTools::WriteError(w, 404, "404 page not found");
            return;
        }
        struct stat st {};
        if (::stat(real->c_str(), &st) != 0) {
            answerFsError(w, errno);
            return;
        }
        std::string_view urlPath = r.Path();
        if (S_ISDIR(st.st_mode)) {
            // A folder URL without a trailing slash is sent to a relative target made from
            // HPath::Base of the URL plus '/', so that relative links in the page resolve inside
            // the folder.
            if (urlPath.empty() || urlPath.back() != '/') {
                localRedirect(r, w, urlEscape(HPath::Base(urlPath)) + "/");
                return;
            }
            std::string index = *real + "/index.html";
            struct stat ist {};
            // index.html is resolved and checked against the root on its own, because it may be a
            // link. It must be a regular file, or the folder is listed instead.
            auto indexReal = realPath(index, err);
            if (indexReal && inside(*indexReal, *rootReal) &&
                ::stat(indexReal->c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
                // Passing the name "index.html" fixes the type as HTML.
                sendFile(r, w, *indexReal, "index.html");
                return;
            }
            listDirectory(w, *real);
            return;
        }
        if (!urlPath.empty() && urlPath.back() == '/') {
            localRedirect(r, w, "../" + urlEscape(HPath::Base(urlPath)));
            return;
        }
        // The extension is taken from the cleaned URL path, not from the resolved file, so a
        // link's target name does not change the type.
        sendFile(r, w, *real, name);
    };
}

}  // namespace WServerHandler
