/*
 * Loads the program's settings from a TOML file. UpdateConfig resolves the configured directory,
 * expanding $HOME and environment references, and finds the first file named after configName with
 * a known extension, or with none. It reads and parses that file, rejects keys that differ only in
 * case, and decodes the sections it knows into the loader's records through per-record field
 * tables. Any value that is not a table can be overridden by a non-empty environment variable
 * named after its dotted path in upper case. checkingParams then cleans paths, clamps numeric
 * settings and checks each client and trusted directory.
 */
#include "WConfigLoader/ConfigLoader.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "HPath/Path.hpp"

namespace WConfigLoader {
namespace {

using HError::TError;
using HError::TResult;
using HError::TStatus;

// Works on ASCII only; other bytes, including UTF-8 ones, are kept as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Double-quoted with backslash escapes, the way the messages show names and values.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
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
                // Any other control byte becomes a two-hex-digit escape, so byte 1 gives \x01;
                // bytes from 0x80 up pass through unchanged.
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string osMessage(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::string homeDir() {
    // A HOME that is set but empty counts as unset, and the password database is asked instead;
    // when both fail, the result is empty.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_dir;
    return "";
}

bool isNameChar(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSpecialVar(char c) {
    // Covers the one-character names the shell gives special meaning, plus single digits.
    return std::string_view("*#$@!?-").find(c) != std::string_view::npos || (c >= '0' && c <= '9');
}

// Shell-style $NAME / ${NAME} references; a '$' not followed by a name stays as it is, a
// malformed "${" or "${}" is dropped, an unset variable expands to nothing.
std::string expandEnv(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        // A '$' that is the last character is copied as it is.
        if (s[i] != '$' || i + 1 == s.size()) {
            out.push_back(s[i++]);
            continue;
        }
        std::string_view rest = s.substr(i + 1);
        std::string name;
        size_t width = 0;
        if (rest[0] == '{') {
            // ${1} or ${?} names a single special character.
            if (rest.size() > 2 && isSpecialVar(rest[1]) && rest[2] == '}') {
                name = rest.substr(1, 1);
                width = 3;
            } else {
                size_t close = rest.find('}');
                // With no closing brace, width 1 skips both "$" and "{", so "${abc" becomes "abc".
                if (close == std::string_view::npos)
                    width = 1;
                else if (close == 1)
                    width = 2;
                else {
                    // Inside braces, every character up to the first '}' is part of the name, so
                    // "${A.B}" looks up A.B.
                    name = rest.substr(1, close - 1);
                    width = close + 1;
                }
            }
        } else if (isSpecialVar(rest[0])) {
            name = rest.substr(0, 1);
            width = 1;
        } else {
            while (width < rest.size() && isNameChar(rest[width])) ++width;
            name = rest.substr(0, width);
        }
        if (!name.empty()) {
            if (const char* v = std::getenv(name.c_str())) out += v;
        } else if (width == 0) {
            out.push_back('$');
        }
        i += 1 + width;
    }
    return out;
}

TResult<std::string> resolveDir(std::string dir) {
    // $HOME is resolved through homeDir, so an unset or empty HOME still finds the home directory;
    // substr(5) keeps the "/..." that follows it.
    if (dir == "$HOME" || dir.starts_with("$HOME/")) dir = homeDir() + dir.substr(5);
    dir = expandEnv(dir);
    // Relative paths are taken from the current directory, and HPath::Clean then normalises the
    // joined path.
    if (!dir.starts_with('/')) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return TError(ec.message());
        dir = cwd.string() + "/" + dir;
    }
    return HPath::Clean(dir);
}

constexpr std::array<std::string_view, 12> kExtensions = {"json",       "toml",   "yaml", "yml",
                                                          "properties", "props",  "prop", "hcl",
                                                          "tfvars",     "dotenv", "env",  "ini"};

TResult<std::string> findConfigFile(const std::string& dir, const std::string& name) {
    std::vector<std::string> candidates;
    // Candidates are tried in the order of kExtensions and then the bare name; the first one that
    // exists and is not a directory wins.
    for (std::string_view ext : kExtensions) candidates.push_back(fmt::format("{}.{}", name, ext));
    candidates.push_back(name);
    for (const std::string& file : candidates) {
        std::string path = (std::filesystem::path(dir) / file).string();
        std::error_code ec;
        auto st = std::filesystem::status(path, ec);
        // An error from status, such as a missing file, just moves on to the next candidate.
        if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return path;
    }
    return TError(
        fmt::format("Config File {} Not Found in {}", quote(name), quote("[" + dir + "]")));
}

TResult<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TError(fmt::format("open {}: {}", path, osMessage(errno)));
    std::string text;
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may change it.
            int err = errno;
            ::close(fd);
            return TError(fmt::format("read {}: {}", path, osMessage(err)));
        }
        if (n == 0) break;
        text.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string join(const std::string& prefix, std::string_view key) {
    // Builds a dotted path in lower case: prefix "clients" and key "Foo" give "clients.foo".
    return prefix.empty() ? lower(key) : prefix + "." + lower(key);
}

// Two tables whose names collide: the deepest table both still share is the one named.
std::string collidingTable(const toml::table& a, const toml::table& b, const std::string& path) {
    // Example: top-level tables "A" and "a" that each hold a table "x", in any case, are reported
    // as "a.x". The first pair of shared sub-tables is followed until no pair is left.
    for (auto&& [ka, na] : a) {
        for (auto&& [kb, nb] : b) {
            if (lower(ka.str()) == lower(kb.str()) && na.is_table() && nb.is_table())
                return collidingTable(*na.as_table(), *nb.as_table(), join(path, ka.str()));
        }
    }
    return path;
}

// Keys are lower-cased before use, so two spellings of one key would silently shadow each other.
TStatus checkCaseCollisions(const toml::table& table, const std::string& prefix) {
    // Keyed by the lower-cased key; each value points at the first node seen under that spelling.
    std::map<std::string, const toml::node*> seen;
    for (auto&& [key, node] : table) {
        std::string path = join(prefix, key.str());
        auto [it, fresh] = seen.emplace(lower(key.str()), &node);
        if (!fresh) {
            if (node.is_table() && it->second->is_table())
                path = collidingTable(*it->second->as_table(), *node.as_table(), path);
            return TError(fmt::format(
                "key '{}' is defined more than once (keys are not case-sensitive)", path));
        }
        // Sub-tables are checked as they are met, so the first collision found anywhere is the one
        // reported.
        if (const toml::table* sub = node.as_table()) {
            if (TStatus st = checkCaseCollisions(*sub, path); !st) return st;
        }
    }
    return {};
}

std::string_view typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        default:
            return "none";
    }
}

// A file value, or the non-empty environment variable named after its dotted path, which
// replaces it as text. Tables are not values and cannot be replaced.
struct TLeaf {
    // Refers into the parsed tree, which must outlive the TLeaf.
    const toml::node& node;
    const char* env;
};

TLeaf leafOf(const toml::node& node, const std::string& path) {
    const char* env = nullptr;
    if (!node.is_table()) {
        // The variable name is the dotted path in upper case with the dots kept, so
        // collectionengine.outputdir is read from COLLECTIONENGINE.OUTPUTDIR.
        const char* v = std::getenv(upper(path).c_str());
        if (v && *v) env = v;
    }
    return {node, env};
}

TError convError(const std::string& path, std::string_view as, std::string_view detail) {
    return TError(fmt::format("cannot parse '{}' as {}: {}", path, as, detail));
}

TError syntaxError(const std::string& path, std::string_view as, std::string_view text) {
    return convError(path, as, fmt::format("parsing {}: invalid syntax", quote(text)));
}

TError typeError(const std::string& path, std::string_view as, const toml::node& node) {
    return convError(path, as, fmt::format("unsupported value of type {}", typeName(node)));
}

// Uses fixed notation, never exponent form: 1e20 gives "100000000000000000000" and 1.5 gives
// "1.5".
std::string floatText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    std::array<char, 512> buf;
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), res.ptr);
}

TStatus decodeText(const toml::node& node, const std::string& path, std::string& out) {
    TLeaf leaf = leafOf(node, path);
    // A non-empty environment value wins over the file value, whatever type the file value has.
    if (leaf.env) {
        out = leaf.env;
        return {};
    }
    if (auto s = node.as_string()) {
        out = s->get();
    } else if (auto i = node.as_integer()) {
        out = std::to_string(i->get());
    } else if (auto b = node.as_boolean()) {
        // Booleans become "1" or "0", which decodeInt and decodeFlag both read back.
        out = b->get() ? "1" : "0";
    } else if (auto f = node.as_floating_point()) {
        out = floatText(f->get());
    } else {
        // Dates, times, arrays and tables cannot become text.
        return typeError(path, "string", node);
    }
    return {};
}

// Integer literal with an optional sign and a 0x, 0o or 0b prefix, a bare leading 0 meaning
// octal; the detail text names what is wrong.
TResult<int64_t> parseInteger(std::string_view text, std::string& detail) {
    std::string_view s = text;
    bool negative = false;
    // The sign comes before any base prefix, so "-0x10" is −16.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X') {
            base = 16;
            s.remove_prefix(2);
        } else if (p == 'o' || p == 'O') {
            base = 8;
            s.remove_prefix(2);
        } else if (p == 'b' || p == 'B') {
            base = 2;
            s.remove_prefix(2);
        } else {
            // A leading 0 followed by anything else means octal: "010" is 8, and "09" fails on the
            // digit 9. A lone "0" stays decimal.
            base = 8;
            s.remove_prefix(1);
        }
    }
    detail = fmt::format("parsing {}: invalid syntax", quote(text));
    // Nothing left after the sign or prefix, as in "+" or "0x", is a syntax error.
    if (s.empty()) return TError(detail);
    // Negatives allow one more unit of magnitude, so INT64_MIN can be read.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    bool overflow = false;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return TError(detail);
        if (d >= base) return TError(detail);
        // After an overflow the rest of the text is still scanned, so a bad digit later on reports
        // syntax rather than range.
        if (overflow) continue;
        // Checks that value × base + d ≤ limit without overflowing: in base 10, value
        // 922337203685477580 accepts d = 7, which reaches INT64_MAX, but not d = 8.
        if (value > (limit - d) / base)
            overflow = true;
        else
            value = value * base + d;
    }
    if (overflow) {
        detail = fmt::format("parsing {}: value out of range", quote(text));
        return TError(detail);
    }
    // 2^63 has no positive int64 form, so INT64_MIN is returned directly instead of negating.
    if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

TStatus decodeInt(const toml::node& node, const std::string& path, int64_t& out) {
    TLeaf leaf = leafOf(node, path);
    std::string_view text;
    if (leaf.env) {
        text = leaf.env;
    } else if (auto s = node.as_string()) {
        text = s->get();
    } else if (auto i = node.as_integer()) {
        out = i->get();
        return {};
    } else if (auto b = node.as_boolean()) {
        out = b->get() ? 1 : 0;
        return {};
    } else if (auto f = node.as_floating_point()) {
        // Floats are truncated toward zero, so 2.9 gives 2 and −2.9 gives −2.
        double v = std::trunc(f->get());
        // Beyond int64 the conversion itself would be undefined.
        if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
            return convError(path, "int", fmt::format("{} is out of range", floatText(f->get())));
        out = static_cast<int64_t>(v);
        return {};
    } else {
        return typeError(path, "int", node);
    }
    // An empty string value reads as 0; an empty environment variable never gets here, because
    // leafOf ignores it.
    if (text.empty()) {
        out = 0;
        return {};
    }
    std::string detail;
    auto parsed = parseInteger(text, detail);
    if (!parsed) return convError(path, "int", detail);
    out = parsed.value();
    return {};
}

TStatus decodeFlag(const toml::node& node, const std::string& path, bool& out) {
    TLeaf leaf = leafOf(node, path);
    std::string_view text;
    if (leaf.env) {
        text = leaf.env;
    } else if (auto b = node.as_boolean()) {
        out = b->get();
        return {};
    } else if (auto s = node.as_string()) {
        text = s->get();
    } else {
        // Integers are not taken as flags; only booleans and text are.
        return typeError(path, "bool", node);
    }
    // Only these spellings are accepted, so "yes", "on" or "TrUe" fail; an empty string means
    // false.
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 7> kFalse = {"",      "0",     "f",    "F",
                                                               "FALSE", "false", "False"};
    if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
        out = true;
    } else if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
        out = false;
    } else {
        return syntaxError(path, "bool", text);
    }
    return {};
}

TResult<const toml::table*> asTable(const toml::node& node, const std::string& path) {
    if (const toml::table* t = node.as_table()) return t;
    return typeError(path, "table", node);
}

template <class R>
struct TField {
    std::string_view key;  // lower case
    // Points at the record member to fill; the member's type picks the decoder.
    std::variant<std::string R::*, int64_t R::*, bool R::*> member;
};

template <class R, size_t N>
TStatus decodeRecord(const toml::table& table, const std::string& prefix, R& record,
                     const std::array<TField<R>, N>& fields) {
    for (auto&& [key, node] : table) {
        std::string name = lower(key.str());
        auto field = std::find_if(fields.begin(), fields.end(),
                                  [&](const TField<R>& f) { return f.key == name; });
        // Keys the record does not know are ignored.
        if (field == fields.end()) continue;
        std::string path = join(prefix, name);
        TStatus st = std::visit(
            [&](auto member) -> TStatus {
                // The member's type chooses decodeText, decodeInt or decodeFlag at compile time.
                auto& target = record.*member;
                using T = std::remove_reference_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string>)
                    return decodeText(node, path, target);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return decodeInt(node, path, target);
                else
                    return decodeFlag(node, path, target);
            },
            field->member);
        // The first failing field ends the decode; fields decoded before it keep their new values.
        if (!st) return st;
    }
    return {};
}

// Keys here must be lower case, because they are compared with lower-cased file keys. ClientID is
// not among them; UpdateConfig sets it from the table key.
constexpr std::array<TField<TParameters>, 11> kParametersFields = {{
    {"enable", &TParameters::Enable},
    {"moduletype", &TParameters::ModuleType},
    {"drivertype", &TParameters::DriverType},
    {"brokerip", &TParameters::BrokerIP},
    {"brokerport", &TParameters::BrokerPORT},
    {"username", &TParameters::Username},
    {"password", &TParameters::Password},
    {"topic", &TParameters::Topic},
    {"modulename", &TParameters::ModuleName},
    {"moduleid", &TParameters::ModuleID},
    {"fileextension", &TParameters::FileExtension},
}};

constexpr std::array<TField<TCollectionEngine>, 3> kCollectionEngineFields = {{
    {"outputdir", &TCollectionEngine::OutputDir},
    {"splitsizemb", &TCollectionEngine::SplitSizeMB},
    {"samplingtimeseconds", &TCollectionEngine::SamplingTimeSeconds},
}};

constexpr std::array<TField<TServerSettings>, 4> kServerSettingsFields = {{
    {"ipaddress", &TServerSettings::IPAddress},
    {"port", &TServerSettings::Port},
    {"staticfolderpath", &TServerSettings::StaticFolderPath},
    {"publicpath", &TServerSettings::PublicPath},
}};

constexpr std::array<TField<TTrustedDirectories>, 2> kTrustedDirectoriesFields = {{
    {"dirpath", &TTrustedDirectories::DirPath},
    {"displayname", &TTrustedDirectories::DisplayName},
}};

constexpr std::array<TField<TLogging>, 5> kLoggingFields = {{
    {"output", &TLogging::Output},
    {"splitsizeinmb", &TLogging::SplitSizeInMB},
    {"maxbackupfiles", &TLogging::MaxBackupFiles},
    {"maxageinday", &TLogging::MaxAgeInDay},
    {"verboselevel", &TLogging::VerboseLevel},
}};

template <class R, size_t N>
TStatus decodeSection(const toml::node& node, const std::string& path, R& record,
                      const std::array<TField<R>, N>& fields) {
    auto table = asTable(node, path);
    if (!table) return table.error();
    return decodeRecord(*table.value(), path, record, fields);
}

// A table of tables keyed by identifier: Clients.<id>, TrustedDirectories.<id>.
template <class R, size_t N>
TStatus decodeMap(const toml::node& node, const std::string& path, std::map<std::string, R>& out,
                  const std::array<TField<R>, N>& fields) {
    auto table = asTable(node, path);
    if (!table) return table.error();
    for (auto&& [key, entry] : *table.value()) {
        std::string id = lower(key.str());
        // Identifiers are lower-cased and operator[] creates the entry, so "Clients.Foo" fills
        // Clients["foo"].
        if (TStatus st = decodeSection(entry, join(path, id), out[id], fields); !st) return st;
    }
    return {};
}

}  // namespace

TConfigLoader NewConfigLoader(std::string directory, std::string name, std::string format) {
    // Only stores where and what to load; nothing is read until UpdateConfig.
    TConfigLoader c;
    c.configDirPath = std::move(directory);
    c.configName = std::move(name);
    c.configFormat = std::move(format);
    return c;
}

HError::TStatus TConfigLoader::UpdateConfig() {
    // Only TOML is parsed; any other format is refused before the file is even looked for.
    if (configFormat != "toml")
        return TError(fmt::format("Unsupported Config Type {}", quote(configFormat)));
    auto dir = resolveDir(configDirPath);
    if (!dir) return dir.error();
    auto file = findConfigFile(dir.value(), configName);
    if (!file) return file.error();
    auto text = readFile(file.value());
    if (!text) return text.error();

    toml::table tree;
    try {
        tree = toml::parse(text.value(), file.value());
    } catch (const toml::parse_error& e) {
        // toml::parse throws on bad syntax, and its position is turned into the message.
        return TError(fmt::format("While parsing config: {} at line {}, column {}", e.description(),
                                  e.source().begin.line, e.source().begin.column));
    }
    // This runs before decoding, because decoding lower-cases every key and two spellings would
    // fill the same record.
    if (TStatus st = checkCaseCollisions(tree, ""); !st) return st;

    for (auto&& [key, node] : tree) {
        std::string name = lower(key.str());
        TStatus st;
        // Top-level sections are matched in lower case. An unknown section leaves st
        // default-constructed, the same value as the {} returned on success, so the section is
        // skipped.
        if (name == "clients")
            st = decodeMap(node, name, Clients, kParametersFields);
        else if (name == "collectionengine")
            st = decodeSection(node, name, CollectionEngine, kCollectionEngineFields);
        else if (name == "serversettings")
            st = decodeSection(node, name, ServerSettings, kServerSettingsFields);
        else if (name == "trusteddirectories")
            st = decodeMap(node, name, TrustedDirs, kTrustedDirectoriesFields);
        else if (name == "logging")
            st = decodeSection(node, name, Logging, kLoggingFields);
        if (!st) return st;
    }
    // Each client gets its own lower-cased identifier.
    for (auto& [id, client] : Clients) client.ClientID = id;
    return checkingParams();
}

HError::TStatus TConfigLoader::checkingParams() {
    // This runs after decoding, so environment overrides are cleaned, clamped and checked too.
    CollectionEngine.OutputDir = HPath::Clean(CollectionEngine.OutputDir);
    Logging.Output = HPath::Clean(Logging.Output);

    // Out-of-range values are clamped rather than refused: SplitSizeInMB 5000 becomes 1000, and
    // VerboseLevel −3 becomes −1.
    Logging.SplitSizeInMB = std::clamp<int64_t>(Logging.SplitSizeInMB, 0, 1000);
    Logging.MaxBackupFiles = std::clamp<int64_t>(Logging.MaxBackupFiles, 0, 1000);
    Logging.MaxAgeInDay = std::clamp<int64_t>(Logging.MaxAgeInDay, 0, 365);
    Logging.VerboseLevel = std::clamp<int64_t>(Logging.VerboseLevel, -1, 5);
    CollectionEngine.SplitSizeMB = std::clamp<int64_t>(CollectionEngine.SplitSizeMB, 0, 1000);
    // There is only a floor here: a negative sampling time becomes 0, and there is no upper bound.
    CollectionEngine.SamplingTimeSeconds =
        std::max<int64_t>(CollectionEngine.SamplingTimeSeconds, 0);

    for (const auto& [id, p] : Clients) {
        const std::string& cid = p.ClientID;
        // Value spellings are exact and case-sensitive, unlike keys, so "qiv" is refused.
        if (p.ModuleType != "QIV" && p.ModuleType != "VRAX" && p.ModuleType != "GENERIC")
            return TError(
                fmt::format("the parameter ModuleType inside {} client is not properly set", cid));
        if (p.DriverType != "MQTT")
            return TError(
                fmt::format("the parameter DriverType inside {} client is not properly set", cid));
        if (p.BrokerIP.empty())
            return TError(fmt::format("the parameter BrokerIP inside {} client is not set", cid));
        if (p.BrokerPORT.empty())
            return TError(fmt::format("the parameter BrokerPORT inside {} client is not set", cid));
        // These two are checked only for GENERIC; QIV and VRAX clients may leave both empty.
        if (p.ModuleType == "GENERIC") {
            if (p.ModuleName.empty())
                return TError(fmt::format(
                    "the parameter ModuleName inside {} client is not set -> Mode : GENERIC USED",
                    cid));
            if (p.FileExtension.empty())
                return TError(
                    fmt::format("the parameter FileExtension inside {} client is not set -> Mode : "
                                "GENERIC USED",
                                cid));
        }
    }
    // The first incomplete entry fails the whole load.
    for (const auto& [id, dir] : TrustedDirs) {
        if (dir.DirPath.empty())
            return TError(fmt::format("the parameter DirPath inside {} is not set", id));
        if (dir.DisplayName.empty())
            return TError(fmt::format("the parameter DisplayName inside {} is not set", id));
    }
    return {};
}

}  // namespace WConfigLoader
