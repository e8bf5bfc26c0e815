/*
 * Checks HServerTools::DetectContentType against a table of byte strings and the media type each
 * must yield. Each TVector pairs a test name, the data and the expected type, and the
 * parameterized test compares the detected type row by row. The rows cover HTML markers with
 * leading white space and changes of case, and signatures that must sit at the very start. They
 * also cover byte-order marks, image, audio, video, font and archive signatures, and the
 * text-or-binary decision made on the first 512 bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "HServerTools/MimeSniff.hpp"

namespace {

using namespace std::string_literals;

// data is a std::string so that rows built with the s suffix can hold NUL bytes, which a const
// char* would cut short.
struct TVector {
    const char* name;
    std::string data;
    const char* type;
};

class DetectContentTypeTest : public ::testing::TestWithParam<TVector> {};

TEST_P(DetectContentTypeTest, MatchesTheReferenceVector) {
    // The comparison is exact, so parameters such as the charset are part of the expected string.
    EXPECT_EQ(HServerTools::DetectContentType(GetParam().data), GetParam().type);
}

// Expected types shared by many rows.
const char* kText = "text/plain; charset=utf-8";
const char* kHTML = "text/html; charset=utf-8";
const char* kBin = "application/octet-stream";

// Two identical four-byte headers with zero padding between and after them; the Mp3WithoutId3 row
// expects kBin for this data.
std::string mp3Frames() {
    return "\xFF\xFB\x90\x00"s + std::string(413, '\0') + "\xFF\xFB\x90\x00"s +
           std::string(20, '\0');
}

// Rows pair near-misses with matches. PdfAfterSpace and XmlCaseDiffers show that those signatures
// need an exact start. NoTagTerminator, SelfClosingBr and TagAtEnd show that a tag name counts
// only when followed by a space or '>'. ShortBOM shows that a mark with no following bytes is not
// enough, and Utf8BOMBeforeHtml shows that this prefix stops the HTML check. EscapeIsNotBinary,
// VerticalTab and FileSeparator show that control bytes are not all treated alike.
INSTANTIATE_TEST_SUITE_P(
    Reference, DetectContentTypeTest,
    ::testing::Values(
        TVector{"Empty", "", kText}, TVector{"Doctype", "   <!DOCTYPE HTML>", kHTML},
        TVector{"DoctypeLower", "\n\t<!doctype html>", kHTML}, TVector{"Paragraph", "<p>x", kHTML},
        TVector{"ParagraphUpper", "<P x", kHTML}, TVector{"NoTagTerminator", "<px", kText},
        TVector{"SelfClosingBr", "<br/>", kText}, TVector{"TagAtEnd", "<div", kText},
        TVector{"Comment", "<!-- c -->", kHTML}, TVector{"Table", "<table>", kHTML},
        TVector{"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        TVector{"XmlCaseDiffers", " <?XML", kText}, TVector{"Pdf", "%PDF-1.7\n", "application/pdf"},
        TVector{"PdfAfterSpace", " %PDF-1.7\n", kText},
        TVector{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        TVector{"Utf16BE", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        TVector{"Utf16LE", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        TVector{"ShortBOM", "\xFE\xFF", kText},
        TVector{"Utf8BOMBeforeHtml", "\xEF\xBB\xBF<html>", kText},
        TVector{"Png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00\x00\x0D"s, "image/png"},
        TVector{"Gif87", "GIF87a\x01\x00"s, "image/gif"}, TVector{"Gif89", "GIF89a", "image/gif"},
        TVector{"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"}, TVector{"Bmp", "BM6\x00"s, "image/bmp"},
        TVector{"Icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        TVector{"Webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        TVector{"Wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        TVector{"Avi",
                "RIFF\x10\x00\x00\x00"
                "AVI LIST"s,
                "video/avi"},
        TVector{"Aiff",
                "FORM\x00\x00\x00\x10"
                "AIFF"s,
                "audio/aiff"},
        TVector{"Id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
        TVector{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        TVector{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        TVector{"Mp4",
                "\x00\x00\x00\x18"
                "ftypisom\x00\x00\x02\x00mp42\x00\x00\x00\x00"s,
                "video/mp4"},
        TVector{"Webm",
                "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3"
                "\x81\x08\x42\x82\x84webm\x42\x87\x81\x02\x42\x85\x81\x02"s,
                "video/webm"},
        TVector{"BareEbml", "\x1A\x45\xDF\xA3", "video/webm"},
        TVector{"Mp3WithoutId3", mp3Frames(), kBin},
        TVector{"Woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        TVector{"Woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        TVector{"Ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        TVector{"Eot", std::string(34, '\x01') + "LP\x02\x00"s, "application/vnd.ms-fontobject"},
        TVector{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        TVector{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        TVector{"Rar4", "Rar!\x1A\x07\x00\x00"s, "application/x-rar-compressed"},
        TVector{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        TVector{"Wasm", "\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
        TVector{"PlainText", "hello world\n", kText}, TVector{"Utf8Text", "caf\xC3\xA9", kText},
        TVector{"DelAndHighBytes", "abc\x7F\xFF", kText},
        TVector{"EscapeIsNotBinary", "\x1B\x24\x42", kText},
        TVector{"WhiteSpaceOnly", "\x0C\x0D\x0A\x09\x20", kText},
        TVector{"NulFirst",
                "\x00"
                "abc"s,
                kBin},
        TVector{"VerticalTab", "\x0B", kBin}, TVector{"FileSeparator", "\x1C", kBin},
        TVector{"JsonLines", "{\"model\":\"VRAX\",\"ts\":\"2024-01-01T00:00:00.000Z\"}\n", kText},
        // Only the first 512 bytes count: a binary byte after them does not make it binary.
        TVector{"BinaryPast512", std::string(512, 'a') + "\x00"s, kText},
        TVector{"BinaryAt511", std::string(511, 'a') + "\x00"s, kBin}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
