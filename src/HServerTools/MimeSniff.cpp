/*
 * Guesses a content type from at most the first 512 bytes of data. DetectContentType runs its
 * checks in a fixed order: HTML openings, a first signature table, an MP4 box test, a second
 * table, then a scan for control bytes. The first hit wins, so this order settles any overlap
 * between signatures. A table signature is a pattern and mask pair, compared byte by byte after
 * the data is ANDed with the mask.
 */
#include "HServerTools/MimeSniff.hpp"

#include <array>
#include <cstdint>

namespace HServerTools {

namespace {

// Bytes past this point are never inspected, so every signature must fit within it.
constexpr size_t kSniffLen = 512;

// Tab, LF, FF, CR and space.
bool isWS(unsigned char b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isBinary(unsigned char b) {
    // Control bytes other than the white-space ones and 0x1B; a single such byte makes the data
    // binary.
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

unsigned char at(std::string_view d, size_t i) {
    // Reads the byte as unsigned, so comparisons against values above 0x7F hold where char is
    // signed.
    return static_cast<unsigned char>(d[i]);
}

// Pattern and mask of equal length; a mask byte 0xDF folds ASCII letters, 0x00 takes any byte.
struct TMasked {
    std::string_view pat;
    std::string_view mask;
    // When set, leading white space in the data is skipped before the pattern is compared.
    bool skipWS;
    // Returned as the detected content type when the entry matches.
    std::string_view type;
};

bool matches(std::string_view d, const TMasked& m) {
    size_t s = 0;
    if (m.skipWS) {
        while (s < d.size() && isWS(at(d, s))) ++s;
    }
    // The data after any skipped white space must hold the whole pattern. Because s never exceeds
    // the size, the subtraction cannot wrap.
    if (d.size() - s < m.pat.size()) return false;
    for (size_t i = 0; i < m.pat.size(); ++i) {
        // Example: in the WEBP entry, bytes 4 to 7 have mask 0x00 and pattern 0x00, so any values
        // there match.
        if ((at(d, s + i) & static_cast<unsigned char>(m.mask[i])) !=
            static_cast<unsigned char>(m.pat[i])) {
            return false;
        }
    }
    return true;
}

// An HTML opening: leading white space skipped, the tag compared without regard to case, then a
// space or '>' must follow.
bool htmlTag(std::string_view d, std::string_view tag) {
    size_t s = 0;
    while (s < d.size() && isWS(at(d, s))) ++s;
    // One byte beyond the tag is needed for the terminator.
    if (d.size() - s < tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        unsigned char c = at(d, s + i), t = static_cast<unsigned char>(tag[i]);
        // The tags are upper case. Clearing bit 0x20 of the data byte folds a lowercase letter
        // onto its capital, while non-letter tag bytes such as '<' must match exactly.
        if (t >= 'A' && t <= 'Z') c &= 0xDF;
        if (c != t) return false;
    }
    unsigned char tt = at(d, s + tag.size());
    // Requiring a space or '>' keeps "<ABBR>" from matching "<A"; it also means "<br/>" does not
    // match "<BR".
    return tt == 0x20 || tt == 0x3E;
}

using namespace std::string_view_literals;

// Each tag matches only at the start of the data, after white space. Because "<B" needs a space or
// '>' after it, "<BODY>" is caught by "<BODY", not by "<B".
constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// This table is tried after the HTML openings, so "<?xml" wins only when no HTML opening matched.
constexpr std::array kMasked = {
    TMasked{"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"sv},
    TMasked{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"sv},
    TMasked{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
            "application/postscript"sv},
    TMasked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    TMasked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    TMasked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"sv},
    // Images.
    TMasked{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"sv},
    TMasked{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"sv},
    TMasked{"BM"sv, "\xFF\xFF"sv, false, "image/bmp"sv},
    TMasked{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    TMasked{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    TMasked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"sv},
    TMasked{"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
            "image/png"sv},
    TMasked{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"sv},
    // Audio and video.
    TMasked{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"sv},
    TMasked{"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"sv},
    TMasked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"sv},
    TMasked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"sv},
    TMasked{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"sv},
    TMasked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
            false, "audio/wave"sv},
};

// This table is tried only after the MP4 test.
constexpr std::array kAfterVideo = {
    // A bare EBML header is taken for WebM, as HTTP servers commonly do.
    TMasked{"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, false, "video/webm"sv},
    // Fonts.
    TMasked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
            false, "application/vnd.ms-fontobject"sv},
    TMasked{"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"sv},
    TMasked{"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"sv},
    TMasked{"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"sv},
    TMasked{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"sv},
    TMasked{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"sv},
    // Archives.
    TMasked{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"sv},
    TMasked{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"sv},
    TMasked{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
            "application/x-rar-compressed"sv},
    TMasked{"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
            "application/x-rar-compressed"sv},
    TMasked{"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/wasm"sv},
};

template <size_t N>
constexpr bool wellFormed(const std::array<TMasked, N>& table) {
    for (const auto& m : table) {
        if (m.pat.size() != m.mask.size()) return false;
    }
    return true;
}
// matches() indexes the mask by pattern position, so an entry whose mask is shorter than its
// pattern would read past the mask; this check rejects such a table at compile time.
static_assert(wellFormed(kMasked) && wellFormed(kAfterVideo));

bool isMP4(std::string_view d) {
    // Twelve bytes are needed for the box length, "ftyp" and the major brand.
    if (d.size() < 12) return false;
    // The first four bytes are the box length, read big-endian.
    const uint32_t box = (uint32_t{at(d, 0)} << 24) | (uint32_t{at(d, 1)} << 16) |
                         (uint32_t{at(d, 2)} << 8) | uint32_t{at(d, 3)};
    // The whole box must lie within the sniffed data and its length must be a multiple of four, so
    // the brand loop stays in bounds and steps by four bytes.
    if (d.size() < box || box % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    // Any major brand beginning with "mp4" counts.
    if (d.substr(8, 3) == "mp4") return true;
    // Bytes 12 to 15 hold the minor version, then come the compatible brands.
    for (size_t i = 16; i < box; i += 4) {
        // Example: a 24-byte box checks compatible brands at offsets 16 and 20.
        if (d.substr(i, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

    for (auto tag : kHTMLTags) {
        if (htmlTag(data, tag)) return "text/html; charset=utf-8";
    }
    for (const auto& m : kMasked) {
        if (matches(data, m)) return std::string(m.type);
    }
    // This test sits between the two tables, so entries in the first table win over an MP4 box.
    if (isMP4(data)) return "video/mp4";
    for (const auto& m : kAfterVideo) {
        if (matches(data, m)) return std::string(m.type);
    }
    // No signature matched, so a single control byte anywhere makes the data binary.
    for (char c : data) {
        if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    // This is also the answer for empty data, since every earlier check needs at least one byte.
    return "text/plain; charset=utf-8";
}

}  // namespace HServerTools
