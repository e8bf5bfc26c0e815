#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HTemplate/Template.hpp"

namespace HTemplate {

// What a failed safety check puts in place of a value.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// The escaping stages the contextual escaper appends to an action, and the three escaping
// functions templates may call themselves.
enum class EEscaper : uint8_t {
    Html,           // element text, quoted attribute values, <title> and <textarea> text
    Nospace,        // unquoted attribute values
    Comment,        // inside comments: the value is dropped
    AttrName,       // attribute names
    UrlFilter,      // start of a URL: only http, https, mailto and relative URLs pass
    UrlNormalizer,  // URL before its query
    UrlEscaper,     // URL query or fragment
    Srcset,         // srcset attribute values
    JsVal,          // a JavaScript value: a JSON literal
    JsStr,          // inside a quoted JavaScript string
    JsTmplLit,      // inside a JavaScript template literal
    JsRegexp,       // inside a JavaScript regular expression literal
    CssValue,       // a CSS value: unsafe ones become ZgotmplZ
    CssStr,         // inside a quoted CSS string
    PredefHtml,     // the html function
    PredefJs,       // the js function
    PredefUrlQuery  // the urlquery function
};

std::string_view EscaperName(EEscaper e);

// Appends the escaped form of the text s to out.
void Escape(EEscaper e, std::string_view s, std::string& out);

// The JavaScript literal of a value (JsVal for any value, not only text).
void EscapeJsValue(const TValue& v, std::string& out);

// Decodes HTML character references (&amp; &#34; &#x27; and the common named ones).
std::string UnescapeHTML(std::string_view s);

// Decodes CSS backslash escapes.
std::string DecodeCSS(std::string_view s);

// Content type of an attribute by its lower-case name.
enum class EAttrType : uint8_t { Plain, Unsafe, Url, Css, Js, Srcset, Html };
EAttrType AttrType(std::string_view lowerName);

}  // namespace HTemplate
