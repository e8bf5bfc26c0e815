// Content sniffing: one of the known answers, decided by the first 512 bytes alone, text only
// without binary bytes, and the plain signatures recognised.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "HServerTools/MimeSniff.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;
using namespace std::string_view_literals;

// Only bytes up to this count may affect the answer.
constexpr size_t kSniffLen = 512;

// Every answer must be exactly one of these strings, charset suffix included.
constexpr std::array<std::string_view, 32> kKnown = {
    "application/octet-stream",
    "application/ogg",
    "application/pdf",
    "application/postscript",
    "application/vnd.ms-fontobject",
    "application/wasm",
    "application/x-gzip",
    "application/x-rar-compressed",
    "application/zip",
    "audio/aiff",
    "audio/midi",
    "audio/mpeg",
    "audio/wave",
    "font/collection",
    "font/otf",
    "font/ttf",
    "font/woff",
    "font/woff2",
    "image/bmp",
    "image/gif",
    "image/jpeg",
    "image/png",
    "image/webp",
    "image/x-icon",
    "text/html; charset=utf-8",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "text/xml; charset=utf-8",
    "video/avi",
    "video/mp4",
    "video/webm",
};

// Control bytes that count as binary; tab, line feed, form feed, carriage return and escape (0x09,
// 0x0A, 0x0C, 0x0D, 0x1B) do not, while 0x0B does.
bool isBinary(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Signatures whose first bytes no earlier rule can match, except the embedded-font rule (any
// data with "LP" at offset 34), which comes before the later ones.
struct TSignature {
    std::string_view Bytes;
    std::string_view Type;
    // True when the rule that matches these bytes is checked after the embedded-font rule, so the
    // match is expected only when "LP" is not at offset 34.
    bool AfterEmbeddedFont;
};
constexpr TSignature kSignatures[] = {
    {"%PDF-"sv, "application/pdf"sv, false},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"sv, false},
    {"GIF89a"sv, "image/gif"sv, false},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv, false},
    {"OggS\0"sv, "application/ogg"sv, false},
    {"wOF2"sv, "font/woff2"sv, true},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv, true},
    {"PK\x03\x04"sv, "application/zip"sv, true},
};

int oneInput(const uint8_t* data, size_t size) {
    const std::string_view d(reinterpret_cast<const char*>(data), size);
    const std::string type = HServerTools::DetectContentType(d);

    Require(std::find(kKnown.begin(), kKnown.end(), type) != kKnown.end(), "a known answer");
    const std::string_view head = d.substr(0, kSniffLen);
    // A longer input must get the same answer as its first 512 bytes alone.
    if (d.size() > kSniffLen) {
        Require(HServerTools::DetectContentType(head) == type, "only the first 512 bytes count");
    }
    const bool binary = std::any_of(head.begin(), head.end(),
                                    [](char c) { return isBinary(static_cast<unsigned char>(c)); });
    if (!binary) Require(type != "application/octet-stream", "text is never opaque bytes");
    // Binary bytes are tolerated in UTF-8 plain text only when it begins with the UTF-8 byte order
    // mark.
    if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF")) {
        Require(!binary, "plain text has no binary bytes");
    }
    // Offset 34 plus two bytes needs at least 36 bytes in the head.
    const bool embeddedFont = head.size() >= 36 && head.substr(34, 2) == "LP";
    for (const TSignature& s : kSignatures) {
        if (d.starts_with(s.Bytes) && !(s.AfterEmbeddedFont && embeddedFont)) {
            Require(type == s.Type, "a plain signature is recognised");
        }
    }
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("mime_sniff", &oneInput);

}  // namespace
