/*
 * Serves a file-browsing HTTP API over a map of directories keyed by an ID, each shown under the
 * virtual path /Home/<DisplayName>. HomeDirectory renders one card per directory. Explorer decodes
 * a JSON body with Path and DirID, maps the virtual path onto that entry's DirPath, lists the
 * directory and renders it under breadcrumb heads from parseTree. Download maps the File and DirID
 * query values the same way and streams the file. Each card, row and breadcrumb carries a
 * requestBody text in the same Path/DirID shape that Explorer decodes. Errors go through fail,
 * which logs the message and also sends it as the response.
 */
#include "WServerAPI/ServerAPI.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "HPath/Path.hpp"
#include "HServerTools/MimeSniff.hpp"
#include "HServerTools/ServerTools.hpp"

namespace WServerAPI {

using HServerTools::IRequest;
using HServerTools::IResponseWriter;
using HTemplate::TList;
using HTemplate::TRecord;
using HTemplate::TValue;

namespace {

// Virtual root: a virtual path is kHome, then a DisplayName, then the rest. Explorer treats an
// exact match as the request for the card view.
constexpr std::string_view kHome = "/Home/";
constexpr std::string_view kNotCorrect = "dir entry submited is not correct :";
constexpr std::string_view kUnsafePath = "unsafe or invalid path specified";
// 10485760 bytes (10 MiB). readForm reads one byte past this limit to tell an oversized body from
// one exactly at the limit.
constexpr size_t kMaxFormBody = 10485760;
// Only this many leading bytes of a downloaded file are given to DetectContentType.
constexpr size_t kSniffLen = 512;
constexpr size_t kCopyChunk = 64 * 1024;

// The three templates that render executes as "NavCard". They are joined under StaticFolderPath
// unless it is empty.
const std::string kTemplateFiles[] = {"ApiEndpoint/NavCard.html", "ApiEndpoint/HeadTreeFiles.html",
                                      "ApiEndpoint/BodyFiles.html"};

// The JSON text of a p_TRequestBody.
HError::TResult<std::string> requestBody(std::string_view path, std::string_view dirID) {
    // Example: path "/Home/Docs/" and dirID "a" give the members Path and DirID, in that order.
    const std::pair<std::string_view, std::string_view> members[] = {{"Path", path},
                                                                     {"DirID", dirID}};
    return HServerTools::StructureToJSONString(members);
}

// Formats the local-time modification time as day-month-year hour:minute. That is 16 characters,
// so 32 is enough. strftime returns 0 if the text would not fit, which gives an empty string.
std::string modificationTime(const struct stat& st) {
    struct tm local {};
    time_t t = st.st_mtim.tv_sec;
    localtime_r(&t, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%d-%m-%Y %H:%M", &local);
    return std::string(buf, n);
}

// Last element of a path as the file system information names it: trailing slashes dropped,
// nothing else cleaned.
std::string baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // Example: "/srv/data/" becomes "/srv/data", then "data". "/" stays "/" because of the size
    // check, and a name without a slash is returned unchanged.
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
    return std::string(name);
}

// One card or row for the NavCard template. IsDir comes from st_mode, and IsLast marks the final
// entry of its list.
TValue bodyFile(std::string name, const struct stat& st, std::string body, std::string filePath,
                std::string dirID, bool isLast) {
    return TRecord{
        {"Name", std::move(name)},
        {"ModificationTime", modificationTime(st)},
        {"Size", HServerTools::FormatSizeFile(static_cast<int64_t>(st.st_size))},
        {"BodyResponse", std::move(body)},
        {"FilePath", std::move(filePath)},
        {"DirID", std::move(dirID)},
        {"IsDir", static_cast<bool>(S_ISDIR(st.st_mode))},
        {"IsLast", isLast},
    };
}

// The whole template context: breadcrumbs, the parent's request body for the return button,
// whether any entry is not a directory, and the rows.
TValue htmlContext(TList headTrees, std::string returnButton, bool containFile, TList bodyFiles) {
    return TRecord{
        {"HeadTrees", std::move(headTrees)},
        {"ReturnButton", std::move(returnButton)},
        {"ContainFile", containFile},
        {"BodyFiles", std::move(bodyFiles)},
    };
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Precondition: isHex(c). OR-ing 0x20 lowercases letters, so 'B' and 'b' both give 11.
int hexValue(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Decodes %XX escapes and turns '+' into a space. Example: "a%2Fb+c" gives "a/b c". For "ab%4",
// i=2 and i+2=4 is not below the size, so this is an error, not an out-of-range read.
HError::TResult<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                // The error quotes at most three characters, starting at the '%'.
                std::string bad(s.substr(i, 3));
                return HError::TError("invalid URL escape \"" + bad + "\"");
            }
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

using TForm = std::vector<std::pair<std::string, std::string>>;

// Decodes a URL-encoded list of key=value pairs; a faulty pair is left out and the first fault
// is reported after the whole list has been read.
HError::TStatus parseQuery(std::string_view query, TForm& into) {
    // Only the first fault is kept. Later faults still drop their pairs but are not reported.
    std::optional<HError::TError> first;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // A trailing '&' leaves the query empty, which ends the loop. "a=1&&b=2" yields an empty
        // pair, which is skipped below.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // A pair containing ';' is dropped whole, even if its key and value would decode.
        if (pair.find(';') != std::string_view::npos) {
            if (!first) first = HError::TError("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        // With no '=', the whole pair is the key and the value is empty: "flag" gives ("flag",
        // "").
        size_t eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        if (!key) {
            if (!first) first = key.error();
            continue;
        }
        auto value =
            queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value) {
            if (!first) first = value.error();
            continue;
        }
        // Duplicate keys are all kept in arrival order. firstValue returns the earliest one.
        into.emplace_back(std::move(key).value(), std::move(value).value());
    }
    if (first) return *first;
    return {};
}

// An absent key and an empty value both give "". Download treats both as missing.
std::string firstValue(const TForm& form, std::string_view key) {
    for (const auto& [k, v] : form) {
        if (k == key) return v;
    }
    return {};
}

// The form values of a request: the URL query and, for a URL-encoded body of a POST, PUT or
// PATCH, the body.
HError::TResult<TForm> readForm(IRequest& r) {
    TForm form;
    std::optional<HError::TError> err;
    const std::string_view method = r.Method();
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        std::string_view ct = r.Header("Content-Type").value_or("");
        // With no Content-Type the body is taken as octet-stream, so it is not read. Only the
        // query counts.
        if (ct.empty()) ct = "application/octet-stream";
        // The media type is the text before ';', trimmed of spaces and tabs and lowercased.
        // "Application/X-WWW-Form-URLEncoded; charset=x" matches the form type.
        std::string media(ct.substr(0, ct.find(';')));
        while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
        size_t lead = media.find_first_not_of(" \t");
        media.erase(0, lead == std::string::npos ? media.size() : lead);
        for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (media.empty()) {
            // Reached for a header such as "; charset=x" or one made only of blanks.
            err = HError::TError("mime: no media type");
        } else if (media == "application/x-www-form-urlencoded") {
            std::string body;
            // Reads in chunks of at most 64 KiB until a zero-byte read or an error. A body of
            // exactly 10485760 bytes ends with a one-byte request that returns 0, so it passes.
            // One byte more leaves the size above the limit and the loop ends.
            while (body.size() <= kMaxFormBody) {
                size_t have = body.size();
                size_t want = std::min<size_t>(65536, kMaxFormBody + 1 - have);
                body.resize(have + want);
                auto n = r.ReadBody(body.data() + have, want);
                if (!n) {
                    // Bytes already read are kept and still parsed below. The read error takes
                    // precedence over any parse error.
                    body.resize(have);
                    err = n.error();
                    break;
                }
                body.resize(have + n.value());
                if (n.value() == 0) break;
            }
            if (!err && body.size() > kMaxFormBody) err = HError::TError("http: POST too large");
            // Body pairs are added before query pairs, so firstValue prefers the body.
            if (auto parsed = parseQuery(body, form); !parsed && !err) err = parsed.error();
        }
    }
    // The query is parsed even after a body failure. Across all steps, the earliest error is the
    // one returned.
    if (auto parsed = parseQuery(r.RawQuery(), form); !parsed && !err) err = parsed.error();
    if (err) return *err;
    return form;
}

// Closes the descriptor on every way out.
class TFd {
  public:
    // Takes ownership of fd. A negative value closes nothing, so a failed open can be wrapped
    // directly. Copying is deleted so the descriptor is closed once.
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Repeats the same pread only while it is interrupted by a signal. A short count, 0 at end of
// file, or -1 is returned as is.
ssize_t preadFull(int fd, char* buf, size_t n, off_t off) {
    for (;;) {
        ssize_t got = ::pread(fd, buf, n, off);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

TServerAPI::TServerAPI(std::map<std::string, WConfigLoader::TTrustedDirectories> dirs,
                       WLogger::TLogger log, std::string staticFolderPath)
    : trustedDirs(std::move(dirs)),
      logger(std::move(log)),
      StaticFolderPath(std::move(staticFolderPath)) {}

// Logs msg at Error level and sends the same text as the response body with the given status.
void TServerAPI::fail(IResponseWriter& w, int status, std::string_view msg) const {
    logger.Error(msg);
    HServerTools::WriteError(w, status, msg);
}

void TServerAPI::render(const TValue& ctx, IResponseWriter& w) const {
    std::vector<std::string> files;
    files.reserve(std::size(kTemplateFiles));
    for (const auto& f : kTemplateFiles) {
        // Example: StaticFolderPath "static" gives Clean("static/ApiEndpoint/NavCard.html").
        files.push_back(StaticFolderPath.empty() ? f : HPath::Clean(StaticFolderPath + "/" + f));
    }
    if (auto done = HServerTools::ExecuteHTML(ctx, w, "NavCard", files); !done) {
        fail(w, 500, done.error().Error());
    }
}

void TServerAPI::HomeDirectory(IRequest&, IResponseWriter& w) {
    TList heads;
    heads.push_back(TRecord{{"Name", "Home"}, {"BodyResponse", ""}, {"IsLast", true}});
    TList cards;
    bool containFile = false;
    size_t number = 0;
    // trustedDirs is a std::map, so cards come in DirID order. number is used to mark the last
    // card.
    for (const auto& [dirID, dir] : trustedDirs) {
        std::error_code ignored;
        // Creation errors are ignored. The stat below decides whether the page fails.
        std::filesystem::create_directories(dir.DirPath, ignored);
        struct stat st {};
        // One missing root fails the whole home page, not just its card.
        if (::stat(dir.DirPath.c_str(), &st) != 0) {
            fail(w, 500, HServerTools::PathErrorText("stat", dir.DirPath, errno));
            return;
        }
        // Example: DisplayName "Docs" gives a card whose body Path is "/Home/Docs/" and whose
        // FilePath is "/Home/Docs/" followed by baseName(DirPath).
        const std::string virt = std::string(kHome) + dir.DisplayName;
        auto body = requestBody(virt + "/", dirID);
        if (!body) {
            fail(w, 500, body.error().Error());
            return;
        }
        cards.push_back(bodyFile(dir.DisplayName, st, std::move(body).value(),
                                 virt + "/" + baseName(dir.DirPath), dirID,
                                 number == trustedDirs.size() - 1));
        if (!S_ISDIR(st.st_mode)) containFile = true;
        ++number;
    }
    render(htmlContext(std::move(heads), "", containFile, std::move(cards)), w);
}

void TServerAPI::Explorer(IRequest& r, IResponseWriter& w) {
    std::string Path, DirID;
    const HServerTools::TJSONStringField fields[] = {{"Path", &Path}, {"DirID", &DirID}};
    // A MalformedRequest carries its own status. Any other decoding error becomes a 500.
    if (auto err = HServerTools::DecodeJSONBody(w, r, fields)) {
        if (auto* mr = std::get_if<HServerTools::MalformedRequest>(&*err)) {
            fail(w, mr->Status, mr->Msg);
        } else {
            fail(w, 500, std::get<HError::TError>(*err).Error());
        }
        return;
    }
    if (Path == kHome) {
        HomeDirectory(r, w);
        return;
    }

    auto dir = trustedDirs.find(DirID);
    const std::string prefix =
        dir == trustedDirs.end() ? std::string() : std::string(kHome) + dir->second.DisplayName;
    // This is a plain string-prefix test. The text after the prefix is appended to DirPath: Path
    // "/Home/Docs/a" with DirPath "/srv/docs" gives "/srv/docs/a". That path and the root both go
    // to VerifyPath, and its result is what gets opened.
    if (dir == trustedDirs.end() || Path.compare(0, prefix.size(), prefix) != 0) {
        fail(w, 500, std::string(kNotCorrect) + Path);
        return;
    }
    const std::string& root = dir->second.DirPath;
    auto resolved = HServerTools::VerifyPath(root + Path.substr(prefix.size()), root);
    if (!resolved) {
        fail(w, 500, kUnsafePath);
        return;
    }

    // Example: "/Home/Docs/a" gives the heads Home, Docs and a, with the bodies "/Home/",
    // "/Home/Docs/" and "/Home/Docs/a/".
    auto heads = parseTree(Path, DirID);
    if (!heads) {
        fail(w, 500, heads.error().Error());
        return;
    }
    std::string returnButton;
    // The parent is the next-to-last head. For "/Home/Docs/a" the button leads to "/Home/Docs/".
    if (heads->size() >= 2) {
        returnButton = *heads.value()[heads->size() - 2].Field("BodyResponse")->Text();
    } else {
        // Only display names such as "." leave no parent: lead back to the cards.
        auto home = requestBody(kHome, DirID);
        // If encoding fails here, the button stays empty and the request is not failed.
        if (home) returnButton = std::move(home).value();
    }

    const std::string& real = resolved.value();
    // Ensures exactly one slash before entry names. The same prefix is cut off again to recover
    // each name.
    const std::string dirPrefix = real.ends_with('/') ? real : real + "/";
    std::vector<std::string> entries;
    {
        DIR* d = ::opendir(real.c_str());
        if (!d) {
            fail(w, 500, HServerTools::PathErrorText("open", real, errno));
            return;
        }
        // readdir returns null both at the end and on error. Clearing errno first tells the two
        // apart.
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..") entries.push_back(dirPrefix + std::string(name));
        }
        // errno is saved before closedir can change it.
        const int readErr = errno;
        ::closedir(d);
        if (readErr != 0) {
            fail(w, 500, HServerTools::PathErrorText("readdirent", real, readErr));
            return;
        }
    }
    // Sorted before rows are built, so IsLast marks the last entry in the sorted order.
    HServerTools::SortFileTimeDescend(entries);

    TList items;
    items.reserve(entries.size());
    bool containFile = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat st {};
        // lstat describes a symbolic link itself, not its target. An entry removed between listing
        // and lstat fails the whole request.
        if (::lstat(entries[i].c_str(), &st) != 0) {
            fail(w, 500, HServerTools::PathErrorText("lstat", entries[i], errno));
            return;
        }
        std::string name = entries[i].substr(dirPrefix.size());
        // Every row's body names Path + name + "/", files included.
        auto body = requestBody(Path + name + "/", DirID);
        if (!body) {
            fail(w, 500, body.error().Error());
            return;
        }
        if (!S_ISDIR(st.st_mode)) containFile = true;
        std::string filePath = Path + name;
        items.push_back(bodyFile(std::move(name), st, std::move(body).value(), std::move(filePath),
                                 DirID, i + 1 == entries.size()));
    }
    render(htmlContext(std::move(heads).value(), std::move(returnButton), containFile,
                       std::move(items)),
           w);
}

void TServerAPI::Download(IRequest& r, IResponseWriter& w) {
    TForm query;
    (void)parseQuery(r.RawQuery(), query);  // faulty pairs are simply absent
    const std::string file = firstValue(query, "File");
    const std::string dirID = firstValue(query, "DirID");
    // An absent key and an empty value are treated alike.
    if (file.empty() || dirID.empty()) {
        logger.Error("Il manque des valeurs sur une ou plusieurs clés !" + file);
        HServerTools::WriteError(w, 500, "some values have not been submited" + file);
        return;
    }

    auto dir = trustedDirs.find(dirID);
    const std::string prefix =
        dir == trustedDirs.end() ? std::string() : std::string(kHome) + dir->second.DisplayName;
    if (dir == trustedDirs.end() || file.compare(0, prefix.size(), prefix) != 0) {
        fail(w, 500, std::string(kNotCorrect) + file);
        return;
    }
    const std::string& root = dir->second.DirPath;
    // Same virtual-to-real mapping and check as Explorer.
    auto resolved = HServerTools::VerifyPath(root + file.substr(prefix.size()), root);
    if (!resolved) {
        fail(w, 500, kUnsafePath);
        return;
    }

    // O_CLOEXEC keeps the descriptor out of any child process that is started.
    TFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        logger.Error(HServerTools::PathErrorText("open", resolved.value(), errno));
        // The detail goes only to the log; the client gets an empty 500.
        HServerTools::WriteError(w, 500, "");
        return;
    }

    char head[kSniffLen];
    // pread at offset 0 leaves the file offset alone. A failed or empty read gives
    // DetectContentType an empty view.
    ssize_t got = preadFull(fd.get(), head, sizeof head, 0);
    const std::string contentType =
        HServerTools::DetectContentType(std::string_view(head, got > 0 ? size_t(got) : 0));

    struct stat st {};
    // fstat on the open descriptor, so type and size describe the same file that is being read.
    if (::fstat(fd.get(), &st) != 0) {
        fail(w, 500, HServerTools::PathErrorText("stat", resolved.value(), errno));
        return;
    }
    // O_RDONLY opens a directory too, so a directory is caught here, after the open.
    if (S_ISDIR(st.st_mode)) {
        fail(w, 500, "the file requested is a directory");
        return;
    }
    std::string name = baseName(resolved.value());
    // CR and LF are replaced so the name cannot split the header line.
    for (char& c : name) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // Content-Length promises exactly this many bytes.
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    w.SetHeader("Content-Type", contentType);
    w.SetHeader("Content-Disposition", "attachment; filename=" + name);
    w.SetHeader("Content-Length", std::to_string(size));
    w.WriteHeader(200);

    // Bytes appended after the size was taken are not part of this answer.
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
    uint64_t sent = 0;
    // Example: a size of 150000 is sent as 65536, 65536, then 18928 bytes.
    while (sent < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, size - sent));
        ssize_t n = preadFull(fd.get(), buf.get(), want, static_cast<off_t>(sent));
        // 0 means the file is now shorter than size, and -1 is a read error. The status is already
        // sent, so the loop just stops.
        if (n <= 0) break;
        if (!w.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) break;
        sent += static_cast<uint64_t>(n);
    }
}

void TServerAPI::Downloads(IRequest& r, IResponseWriter& w) {
    // A form read error gives an empty 500. Otherwise the answer is 200 with no body.
    if (auto form = readForm(r); !form) {
        logger.Error(form.error().Error());
        HServerTools::WriteError(w, 500, "");
        return;
    }
    w.WriteHeader(200);
}

void TServerAPI::StartCompressionTask(IRequest& r, IResponseWriter& w) {
    (void)readForm(r);
    w.WriteHeader(200);
}

// Writes nothing: the server still answers 200 with an empty body, and the access log shows
// status 0 for it.
void TServerAPI::CompressionTaskStatus(IRequest&, IResponseWriter&) {}

std::shared_ptr<TServerAPI> NewServerAPI(
    std::map<std::string, WConfigLoader::TTrustedDirectories> trustedDirs, WLogger::TLogger logger,
    std::string staticFolderPath, std::string publicPath) {
    // publicPath goes to HServerTools::SetPublicPath before the API object is built, each time
    // this factory runs.
    HServerTools::SetPublicPath(std::move(publicPath));
    return std::make_shared<TServerAPI>(std::move(trustedDirs), std::move(logger),
                                        std::move(staticFolderPath));
}

// running builds each level's virtual path with a trailing slash. Example: "/Home/Docs/a" gives
// "/Home/", "/Home/Docs/" and "/Home/Docs/a/", and IsLast is set only on "a".
HError::TResult<TList> parseTree(std::string_view path, std::string_view DirID) {
    const std::vector<std::string> elems = splitTree(path);
    TList out;
    out.reserve(elems.size());
    std::string running = "/";
    for (size_t i = 0; i < elems.size(); ++i) {
        running += elems[i];
        running += '/';
        auto body = requestBody(running, DirID);
        if (!body) return body.error();
        out.push_back(TRecord{{"Name", elems[i]},
                              {"BodyResponse", std::move(body).value()},
                              {"IsLast", i + 1 == elems.size()}});
    }
    return out;
}

std::vector<std::string> splitTree(std::string_view path) {
    // Element by element after one cleaning: the same list as splitting off the last element
    // and recursing on the rest, without a recursion as deep as the path is long.
    const std::string cleaned = HPath::Clean(path);
    // A cleaned "/" yields one empty element.
    if (cleaned == "/") return {""};
    std::string_view rest = cleaned;
    if (rest.front() == '/') rest.remove_prefix(1);
    std::vector<std::string> out;
    for (;;) {
        // Example: a cleaned "/Home/Docs/a" yields "Home", "Docs" and "a". A cleaned relative
        // "a/b" yields "a" and "b".
        size_t slash = rest.find('/');
        out.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace WServerAPI
