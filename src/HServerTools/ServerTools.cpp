/*
 * Helpers for an HTTP server: decoding a JSON request body into named string fields, confining a
 * path to a root after resolving its links, rendering HTML templates, and small formatting,
 * sorting and error-answer tasks. DecodeJSONBody reads a bounded body and drives nlohmann's SAX
 * parser with TRecordSax as the handler over TCountingIter; the two share one byte counter that
 * places faults in messages, and values reach the fields only after every check passes. VerifyPath
 * runs the cleaned path through evalSymlinks and then inTrustedRoot, printing the reason for each
 * refusal. SetPublicPath fills the prefix that addBasePath, and so the templates' basePath, reads.
 */
#include "HServerTools/ServerTools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "HPath/Path.hpp"

namespace HServerTools {

namespace {

// The one text a caller of VerifyPath gets for every refusal, whatever reason is printed beside
// it.
constexpr std::string_view kUnsafePath = "unsafe or invalid path specified";
// Symbolic links followed while resolving one path before giving up on a loop: the kernel's own
// limit (MAXSYMLINKS), so no path is accepted that the file calls after it would refuse (ELOOP).
constexpr int kMaxLinks = 40;

// Prefix put in front of paths by addBasePath; written by SetPublicPath and read without any
// locking.
std::string publicPath;

// The four bytes JSON allows as white space between tokens; used to find the first value and to
// check what follows it.
bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Lowers only A to Z, whatever the locale, so non-ASCII bytes are compared unchanged.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test comes first because std::equal with three iterators reads as many bytes from b as
// a holds. Example: "Application/JSON" equals "application/json".
bool equalFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

// Length of the valid UTF-8 sequence at s[i], 0 when the byte starts none.
size_t utf8SeqLen(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // An ASCII byte is a sequence of one.
    if (c < 0x80) return 1;
    auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
        // The index test makes a sequence cut off by the end of s count as invalid.
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    // C0 and C1 could only start overlong two-byte forms, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The narrowed ranges of the second byte turn away overlong forms after E0 and the
        // surrogate range U+D800 to U+DFFF after ED. Example: E2 82 AC gives 3, ED A0 80 gives 0.
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// A text in double quotes with the escapes of a quoted string; invalid bytes as \xNN.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8SeqLen(s, i);
        // A byte that starts no valid sequence is written as two lower-case hex digits and skipped
        // alone, so decoding picks up again at the next byte; 0xFF becomes \xff.
        if (n == 0) {
            out += fmt::format("\\x{:02x}", c);
            i += 1;
            continue;
        }
        // Valid multi-byte characters are copied as they are, not escaped.
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                // Other control bytes and DEL are shown in hex, e.g. 0x01 as \x01; printable ASCII
                // is kept.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        i += 1;
    }
    out.push_back('"');
    return out;
}

// The whole line goes out in one fwrite and is flushed at once, so it appears complete even when
// standard output is buffered.
void printRefusal(std::string_view reason) {
    std::string line = "Error ";
    line.append(reason);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Resolves every symbolic link of a cleaned path, element by element, every element required
// to exist; a relative path stays relative.
HError::TResult<std::string> evalSymlinks(std::string path) {
    // volLen is 1 for an absolute path; the leading slash kept in vol and dest is not removed by
    // the ".." handling.
    size_t volLen = (!path.empty() && path[0] == '/') ? 1 : 0;
    std::string vol = path.substr(0, volLen);
    std::string dest = vol;
    int linksWalked = 0;
    // start takes over end at each round; expanding a link rewrites path and resets end, so
    // scanning goes on over the rewritten text.
    for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
        while (start < path.size() && path[start] == '/') ++start;
        end = start;
        while (end < path.size() && path[end] != '/') ++end;
        // Only separators were left.
        if (end == start) break;
        std::string_view elem(path.data() + start, end - start);
        if (elem == ".") continue;
        // ".." removes the last element of dest: for "/a/b", r stops at 3 and dest becomes "/a".
        // When dest holds no separator after the volume, or already ends in "..", the ".." is
        // appended instead and left to lstat and the final Clean.
        if (elem == "..") {
            size_t r = dest.size();
            while (r > volLen && dest[r - 1] != '/') --r;
            // r is one past the last separator after the volume, or volLen when there is none.
            bool noSlash = r == volLen;
            if (noSlash || std::string_view(dest).substr(r) == "..") {
                if (dest.size() > volLen) dest += '/';
                dest += "..";
            } else {
                dest.resize(r - 1);
            }
            continue;
        }
        // Separator before the element unless dest is empty or already ends in one.
        if (!dest.empty() && dest.back() != '/') dest += '/';
        dest.append(elem);

        struct stat st {};
        // lstat does not follow a link, so the link itself is seen; a missing element ends the
        // resolution with its error.
        if (::lstat(dest.c_str(), &st) != 0)
            return HError::TError(PathErrorText("lstat", dest, errno));
        if (!S_ISLNK(st.st_mode)) {
            // A non-directory followed by more elements cannot be walked through.
            if (!S_ISDIR(st.st_mode) && end < path.size()) {
                return HError::TError(std::string(SysErrorText(ENOTDIR)));
            }
            continue;
        }
        // The count covers the whole call, not one element, so links that lead back to each other
        // stop here.
        if (++linksWalked > kMaxLinks) return HError::TError("EvalSymlinks: too many links");
        // One byte over the reported size: readlink adds no terminator and fills at most the
        // buffer, so a result that fills it may be cut short, e.g. when the link changed since
        // lstat; the buffer is then doubled and read again. A reported size of 0 still gives a
        // one-byte buffer.
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
            if (n < 0) return HError::TError(PathErrorText("readlink", dest, errno));
            if (static_cast<size_t>(n) < link.size()) {
                link.resize(static_cast<size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        // The target takes the place of the link's own element, in front of the unread rest of the
        // path.
        path = link + path.substr(end);
        // Absolute target: start over from the root, scanning just after its leading slash.
        if (!link.empty() && link[0] == '/') {
            dest = "/";
            end = 1;
            vol = "/";
            volLen = 1;
        } else {
            // Relative target: it is read from the link's directory, so the link's name is dropped
            // from dest and the rewritten path is scanned from its start. Example: dest "/a/l",
            // target "b", rest "/c" give dest "/a" and path "b/c".
            size_t r = dest.size();
            while (r > volLen && dest[r - 1] != '/') --r;
            if (r == volLen) {
                dest = vol;
            } else {
                dest.resize(r - 1);
            }
            end = 0;
        }
    }
    // Clean removes whatever ".." elements were left in dest.
    return HPath::Clean(dest);
}

// Counts the bytes the JSON lexer has taken, to place the faults it reports.
class TCountingIter {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TCountingIter() = default;
    // taken may be null; the end iterator is built that way, so only the iterator the lexer
    // advances counts.
    TCountingIter(const char* p, size_t* taken) : p_(p), taken_(taken) {}
    reference operator*() const { return *p_; }
    // Each step the lexer takes adds one, so during a callback *taken is the number of bytes read
    // so far.
    TCountingIter& operator++() {
        ++p_;
        if (taken_) ++*taken_;
        return *this;
    }
    TCountingIter operator++(int) {
        TCountingIter old = *this;
        ++*this;
        return old;
    }
    // Equality goes by position only, so the counting iterator meets the non-counting end.
    bool operator==(const TCountingIter& o) const { return p_ == o.p_; }
    bool operator!=(const TCountingIter& o) const { return p_ != o.p_; }

  private:
    const char* p_ = nullptr;
    size_t* taken_ = nullptr;
};

// Checks the whole value and collects what it would store; nothing is stored here, so a
// syntax fault anywhere wins over a wrong type or an unknown key found before it.
class TRecordSax {
  public:
    using json = nlohmann::json;
    // Type: a value of the wrong kind at the top or for a known key; Unknown: a top-level key that
    // matches no field.
    enum class EFault { None, Type, Unknown };

    // taken points at the counter the input iterator advances and must outlive the parse.
    TRecordSax(std::span<const TJSONStringField> fields, const size_t* taken)
        : fields_(fields), taken_(taken) {}

    // null is accepted everywhere: at the top, and as a field's value, where it leaves the field
    // unchanged.
    bool null() { return scalar(false, {}); }
    bool boolean(bool) { return scalar(true, {}); }
    bool number_integer(json::number_integer_t) { return number(); }
    bool number_unsigned(json::number_unsigned_t) { return number(); }
    bool number_float(json::number_float_t, const std::string&) { return number(); }
    bool string(std::string& s) { return scalar(true, &s); }
    bool binary(json::binary_t&) { return scalar(true, {}); }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    // Only keys of the top-level object are looked up; keys in nested values are ignored. An exact
    // match is tried first, then the first field that matches without regard to ASCII case.
    bool key(std::string& k) {
        if (depth_ != 1) return true;
        key_ = k;
        field_ = -1;
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key == k) {
                field_ = static_cast<int>(i);
                break;
            }
        }
        for (size_t i = 0; field_ < 0 && i < fields_.size(); ++i) {
            if (equalFoldASCII(fields_[i].key, k)) field_ = static_cast<int>(i);
        }
        // The first unknown key is noted, but parsing goes on so that a later syntax fault can
        // still win.
        if (field_ < 0) save(EFault::Unknown, k);
        return true;
    }
    // Returning false stops the parse; the position is what DecodeJSONBody reports the syntax
    // fault at.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        syntaxAt_ = position;
        return false;
    }

    // Set only by parse_error.
    std::optional<size_t> syntaxAt_;
    // Only the first fault is kept, with its key and the byte count at that moment.
    EFault fault_ = EFault::None;
    std::string faultKey_;
    size_t faultAt_ = 0;
    // Whether the whole value is a bare number, for the end-of-input check in DecodeJSONBody.
    bool topIsNumber_ = false;
    // Field index and string for each accepted member, in document order; a key given twice yields
    // two entries, and the later one is applied last.
    std::vector<std::pair<int, std::string>> stores_;

  private:
    // Keeps the first fault only; faultAt_ is the lexer's byte count at the time of the callback.
    void save(EFault f, std::string_view key) {
        if (fault_ != EFault::None) return;
        fault_ = f;
        faultKey_ = key;
        faultAt_ = *taken_;
    }
    bool number() {
        if (depth_ == 0) topIsNumber_ = true;
        return scalar(true, {});
    }
    // A value that is not an object or array: wrong at the top unless null; stored, skipped or
    // refused as a member.
    bool scalar(bool notNull, std::string* s) {
        // At the top, anything but null is a Type fault with an empty key; as a known member, a
        // string is queued and any other non-null value is a Type fault; members of nested values
        // and of unknown keys are skipped.
        if (depth_ == 0) {
            if (notNull) save(EFault::Type, "");
        } else if (depth_ == 1 && field_ >= 0 && notNull) {
            if (s) {
                stores_.emplace_back(field_, std::move(*s));
            } else {
                save(EFault::Type, key_);
            }
        }
        return true;
    }
    // An array at the top, or an object or array as the value of a known key, is a Type fault;
    // depth grows for both, so their inner keys are ignored.
    bool open(bool isArray) {
        if (depth_ == 0 && isArray) save(EFault::Type, "");
        if (depth_ == 1 && field_ >= 0) save(EFault::Type, key_);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::span<const TJSONStringField> fields_;
    const size_t* taken_;
    int depth_ = 0;
    std::string key_;
    // Index into fields_ of the current top-level key, -1 when it matched none.
    int field_ = -1;
};

}  // namespace

std::string_view SysErrorText(int err) {
    // One buffer per thread; the returned view stays valid until the next call on that thread.
    thread_local char buf[128];
    // This form of strerror_r returns a char pointer that may point at a fixed string instead of
    // buf; that text is copied into buf, cut to 127 bytes, so the result always lives in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    std::string_view s(text);
    if (s.size() >= sizeof buf) s = s.substr(0, sizeof buf - 1);
    if (text != buf) {
        std::memcpy(buf, s.data(), s.size());
        buf[s.size()] = '\0';
    }
    // Lowers the first letter unless the second is a capital too, so "No such file or directory"
    // becomes "no such file or directory" while a leading acronym stays.
    if (buf[0] >= 'A' && buf[0] <= 'Z' && !(buf[1] >= 'A' && buf[1] <= 'Z')) buf[0] += 'a' - 'A';
    return std::string_view(buf, s.size());
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
    return fmt::format("{} {}: {}", op, path, SysErrorText(err));
}

std::optional<TDecodeError> DecodeJSONBody(IResponseWriter&, IRequest& r,
                                           std::span<const TJSONStringField> val) {
    // A missing or empty Content-Type is accepted. Otherwise the parameters after ';' and the
    // surrounding space are dropped, and the rest is compared without regard to case:
    // "Application/JSON; charset=utf-8" passes, "text/plain" gets 415.
    if (auto ct = r.Header("Content-Type"); ct && !ct->empty()) {
        std::string_view media = ct->substr(0, ct->find(';'));
        while (!media.empty() && std::isspace(static_cast<unsigned char>(media.front())))
            media.remove_prefix(1);
        while (!media.empty() && std::isspace(static_cast<unsigned char>(media.back())))
            media.remove_suffix(1);
        if (!equalFoldASCII(media, "application/json")) {
            return MalformedRequest{415, "Content-Type header is not an application/json"};
        }
    }

    // The body is taken up to one byte past the limit, which is how an excess is noticed.
    std::string body;
    bool tooLarge = false;
    std::optional<HError::TError> readErr;
    constexpr size_t kChunk = 16384;
    // Reads in chunks of up to 16384 bytes and never asks for more than kMaxJSONBody + 1 in total;
    // with 1048576 bytes read, want is 1, and any byte that arrives ends the loop as an excess.
    while (body.size() <= kMaxJSONBody) {
        size_t want = std::min(kChunk, kMaxJSONBody + 1 - body.size());
        size_t have = body.size();
        body.resize(have + want);
        auto n = r.ReadBody(body.data() + have, want);
        // A failed read keeps what came before and remembers the error for cutShort.
        if (!n) {
            body.resize(have);
            readErr = n.error();
            break;
        }
        body.resize(have + n.value());
        // A read of zero bytes is the end of the body.
        if (n.value() == 0) break;
    }
    if (body.size() > kMaxJSONBody) {
        // The extra byte is dropped; only the first kMaxJSONBody bytes are parsed.
        body.resize(kMaxJSONBody);
        tooLarge = true;
    }
    // What a read that stopped short of a complete value becomes.
    auto cutShort = [&](TDecodeError ifEOF) -> TDecodeError {
        // Size over the limit is reported before a read error, and both before the given message.
        if (tooLarge) return MalformedRequest{413, "Request body must not be larger than 1MB"};
        if (readErr) return *readErr;
        return ifEOF;
    };

    const size_t firstValue =
        static_cast<size_t>(std::find_if_not(body.begin(), body.end(), isJSONSpace) - body.begin());
    // Empty or white-space-only body: the empty message, unless the read stopped short.
    if (firstValue == body.size()) {
        return cutShort(MalformedRequest{400, "Request body must not be empty"});
    }
    // The lexer would skip a byte-order mark, which is not JSON.
    if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        return MalformedRequest{400, "Request body contains badly-formed JSON (at position 1)"};
    }

    // taken is shared by the handler and the first iterator; the end iterator does not count. The
    // final false lets the parse stop after one value and leaves the bytes after it for the check
    // below.
    size_t taken = 0;
    TRecordSax sax(val, &taken);
    TCountingIter first(body.data(), &taken), last(body.data() + body.size(), nullptr);
    nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, false);
    if (sax.syntaxAt_) {
        // A position past the last byte is treated as the input running out, which may come from
        // the cut-off read rather than from the client.
        if (*sax.syntaxAt_ > body.size()) {
            return cutShort(MalformedRequest{400, "Request body contains badly-formed JSON"});
        }
        return MalformedRequest{
            400, fmt::format("Request body contains badly-formed JSON (at position {})",
                             *sax.syntaxAt_)};
    }
    // A number at the very end may go on in the bytes that were not delivered.
    if (sax.topIsNumber_ && taken == body.size() && (tooLarge || readErr)) {
        return cutShort(MalformedRequest{400, "Request body contains badly-formed JSON"});
    }
    // Type and unknown-key faults are reported only after the syntax and truncation checks, so a
    // badly formed body is reported as such even when a wrong field came first.
    switch (sax.fault_) {
        case TRecordSax::EFault::Type:
            return MalformedRequest{
                400, fmt::format(
                         "Request body contains an invalid value for the {} field (at position {})",
                         quote(sax.faultKey_), sax.faultAt_)};
        case TRecordSax::EFault::Unknown:
            return MalformedRequest{
                400, fmt::format("Request body contains unknown field {}", quote(sax.faultKey_))};
        case TRecordSax::EFault::None:
            break;
    }

    // min keeps the offset within the body should the count run past it.
    std::string_view rest = std::string_view(body).substr(std::min(taken, body.size()));
    // Anything but white space after the value, or more body that was cut off or could not be
    // read, means the value was not the only one.
    if (!std::all_of(rest.begin(), rest.end(), isJSONSpace) || tooLarge || readErr) {
        return MalformedRequest{400, "Request body must only contain a single JSON object"};
    }
    // Fields are written only here, after every check, so on any error they keep their old values;
    // a repeated key leaves its last value.
    for (auto& [field, value] : sax.stores_)
        *val[static_cast<size_t>(field)].value = std::move(value);
    return std::nullopt;
}

HError::TStatus inTrustedRoot(std::string_view path, std::string_view trustedRoot) {
    // Only the root is cleaned; path is compared as given, and VerifyPath passes it already
    // resolved and cleaned. A prefix counts only when a separator follows it, so "/srv/www2" is
    // outside "/srv/www" while "/srv/www/a" is inside.
    const std::string root = HPath::Clean(trustedRoot);
    if (path == root) return {};
    if (root == "/") {
        if (!path.empty() && path[0] == '/') return {};
    } else if (path.size() > root.size() && path.substr(0, root.size()) == root &&
               path[root.size()] == '/') {
        return {};
    }
    return HError::TError("path is outside of trusted root");
}

HError::TResult<std::string> VerifyPath(std::string_view path, std::string_view trustedRoot) {
    // No file name holds a NUL byte; the system calls would silently cut the path there.
    if (path.find('\0') != std::string_view::npos) {
        // Refused before any system call; the printed reason is given in the form of an lstat
        // failure with EINVAL.
        printRefusal(PathErrorText("lstat", HPath::Clean(path), EINVAL));
        return HError::TError(std::string(kUnsafePath));
    }
    // The resolved path, not the input, is both checked and returned, so a link inside the root
    // that leads out of it is refused.
    auto resolved = evalSymlinks(HPath::Clean(path));
    if (!resolved) {
        printRefusal(resolved.error().Error());
        return HError::TError(std::string(kUnsafePath));
    }
    if (auto in = inTrustedRoot(resolved.value(), trustedRoot); !in) {
        printRefusal(in.error().Error());
        return HError::TError(std::string(kUnsafePath));
    }
    return std::move(resolved).value();
}

void SetPublicPath(std::string path) {
    publicPath = std::move(path);
}

std::string addBasePath(std::string_view path) {
    // Plain concatenation with no separator added: prefix "/app" and "/x" give "/app/x".
    std::string out = publicPath;
    out.append(path);
    return out;
}

HError::TStatus ExecuteHTML(const HTemplate::TValue& data, IResponseWriter& wr,
                            std::string_view MainFile, std::span<const std::string> filenames) {
    // A new set for each call: every call parses the files again, and no parsed state is kept
    // between requests.
    HTemplate::TTemplateSet set;
    set.Func("basePath",
             [](std::span<const HTemplate::TValue> args) -> HError::TResult<HTemplate::TValue> {
                 // basePath takes exactly one text argument and prefixes it through addBasePath.
                 if (args.size() != 1 || !args[0].Text()) {
                     return HError::TError("basePath: wants one string argument");
                 }
                 return HTemplate::TValue(addBasePath(*args[0].Text()));
             });
    // A parse failure returns before anything is written to wr.
    if (auto parsed = set.ParseFiles(filenames); !parsed) return parsed;
    // Output goes to wr piece by piece, so a failure during execution can leave part of the page
    // written.
    return set.Execute(MainFile, data, [&wr](std::string_view s) { return wr.Write(s); });
}

std::string FormatSizeFile(int64_t bytes) {
    const double b = static_cast<double>(bytes);
    // Thresholds are decimal but divisors binary: 999 gives "999 Bytes", 1000 gives "0.98 Kb",
    // 1500000 gives "1.43 Mb"; negative values print as Bytes.
    if (bytes < 1000) return fmt::format("{} Bytes", bytes);
    if (bytes < 1000000) return fmt::format("{:.2f} Kb", b / 1024);
    if (bytes < 1000000000) return fmt::format("{:.2f} Mb", b / 1048576);
    return fmt::format("{:.2f} Gb", b / 1073741824);
}

HError::TResult<std::string> StructureToJSONString(
    std::span<const std::pair<std::string_view, std::string_view>> members) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "{";
    // Keys and values are escaped the same way by this lambda.
    auto str = [&out](std::string_view s) {
        out.push_back('"');
        for (size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            // ASCII goes through the escape switch; other bytes are checked as UTF-8.
            if (c < 0x80) {
                switch (c) {
                    case '"':
                        out += "\\\"";
                        break;
                    case '\\':
                        out += "\\\\";
                        break;
                    case '\b':
                        out += "\\b";
                        break;
                    case '\f':
                        out += "\\f";
                        break;
                    case '\n':
                        out += "\\n";
                        break;
                    case '\r':
                        out += "\\r";
                        break;
                    case '\t':
                        out += "\\t";
                        break;
                    default:
                        // Escaping <, > and & keeps the text safe inside HTML.
                        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                            out += "\\u00";
                            out.push_back(kHex[c >> 4]);
                            out.push_back(kHex[c & 0xF]);
                        } else {
                            out.push_back(static_cast<char>(c));
                        }
                }
                ++i;
                continue;
            }
            // An invalid byte becomes U+FFFD and is skipped alone; a valid sequence is kept.
            size_t n = utf8SeqLen(s, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // U+2028 and U+2029 end a line in JavaScript.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                // The mask 0xFE lets the test above match both A8 and A9 as the third byte.
                out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
        }
        out.push_back('"');
    };
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        str(members[i].first);
        out.push_back(':');
        str(members[i].second);
    }
    out.push_back('}');
    return out;
}

void SortFileTimeDescend(std::vector<std::string>& files) {
    // Entries may change or vanish while being sorted, so the ordering can contradict itself;
    // a merge sort stays within bounds whatever the comparisons answer.
    auto newer = [](const std::string& a, const std::string& b) {
        struct stat sa {
        }, sb{};
        // An entry that cannot be read is never newer, and a readable one is newer than it, so
        // unreadable entries collect at the end.
        if (::lstat(a.c_str(), &sa) != 0) return false;
        if (::lstat(b.c_str(), &sb) != 0) return true;
        // Seconds first, then nanoseconds; equal times do not count as newer.
        if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec;
        return sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec;
    };
    const size_t n = files.size();
    std::vector<std::string> tmp(n);
    // Bottom-up merge: runs of width are merged in pairs into tmp, which is swapped in after each
    // pass; fewer than two entries need no pass.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // The right run's entry is taken only when strictly newer, so entries with equal
                // times keep their order.
                tmp[k++] = std::move(newer(files[j], files[i]) ? files[j++] : files[i++]);
            }
            while (i < mid) tmp[k++] = std::move(files[i++]);
            while (j < hi) tmp[k++] = std::move(files[j++]);
        }
        files.swap(tmp);
    }
}

void WriteError(IResponseWriter& w, int status, std::string_view msg) {
    // Once headers are out, the status and type cannot change; the message is then only appended
    // to the body already started.
    if (!w.HeadersSent()) {
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.SetHeader("X-Content-Type-Options", "nosniff");
        w.WriteHeader(status);
    }
    std::string body(msg);
    body.push_back('\n');
    w.Write(body);
}

}  // namespace HServerTools
