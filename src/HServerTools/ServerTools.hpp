#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "HError/Error.hpp"
#include "HServerTools/Http.hpp"
#include "HTemplate/Template.hpp"

namespace HServerTools {

// A request body the client got wrong: answer it with Status and Msg.
struct MalformedRequest {
    int Status;
    std::string Msg;
    const std::string& Error() const { return Msg; }
};

using TDecodeError = std::variant<MalformedRequest, HError::TError>;

// One string member of the destination record, by its JSON key.
struct TJSONStringField {
    std::string_view key;
    std::string* value;
};

// Largest JSON request body accepted.
inline constexpr std::size_t kMaxJSONBody = 1048576;

// Decodes exactly one JSON object from the body into the fields; nullopt on success.
std::optional<TDecodeError> DecodeJSONBody(IResponseWriter& w, IRequest& r,
                                           std::span<const TJSONStringField> val);

// Cleans and resolves path and checks that it lies inside trustedRoot; the reason of a refusal
// goes to standard output, the caller only sees "unsafe or invalid path specified".
HError::TResult<std::string> VerifyPath(std::string_view path, std::string_view trustedRoot);
HError::TStatus inTrustedRoot(std::string_view path, std::string_view trustedRoot);

// Set once before the server accepts requests, only read afterwards.
void SetPublicPath(std::string path);
std::string addBasePath(std::string_view path);

// Parses the files anew, then runs template MainFile with data, streaming to wr.
HError::TStatus ExecuteHTML(const HTemplate::TValue& data, IResponseWriter& wr,
                            std::string_view MainFile, std::span<const std::string> filenames);

std::string FormatSizeFile(int64_t bytes);

// Compact JSON object of string members, in the order given.
HError::TResult<std::string> StructureToJSONString(
    std::span<const std::pair<std::string_view, std::string_view>> members);

// Newest first by the entries' own modification time (links not followed); an entry whose
// information cannot be read goes last.
void SortFileTimeDescend(std::vector<std::string>& files);

// Text of a system error number as "no such file or directory", and of a failed operation on a
// path as "lstat /x/y: no such file or directory".
std::string_view SysErrorText(int err);
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// The error answer: status, plain text, no sniffing, msg and a line feed.
void WriteError(IResponseWriter& w, int status, std::string_view msg);

}  // namespace HServerTools
