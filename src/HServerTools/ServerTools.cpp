#include "HServerTools/ServerTools.hpp"

namespace HServerTools {

std::optional<TDecodeError> DecodeJSONBody(IResponseWriter&, IRequest&,
                                           std::span<const TJSONStringField>) {
    return TDecodeError{HError::TError("not implemented")};
}
HError::TResult<std::string> VerifyPath(std::string_view, std::string_view) {
    return HError::TError("unsafe or invalid path specified");
}
HError::TStatus inTrustedRoot(std::string_view, std::string_view) {
    return HError::TError("unsafe or invalid path specified");
}
void SetPublicPath(std::string) {}
std::string addBasePath(std::string_view path) {
    return std::string(path);
}
HError::TStatus ExecuteHTML(const HTemplate::TValue&, IResponseWriter&, std::string_view,
                            std::span<const std::string>) {
    return HError::TError("not implemented");
}
std::string FormatSizeFile(int64_t) {
    return {};
}
HError::TResult<std::string> StructureToJSONString(
    std::span<const std::pair<std::string_view, std::string_view>>) {
    return std::string();
}
void SortFileTimeDescend(std::vector<std::string>&) {}
void WriteError(IResponseWriter&, int, std::string_view) {}

}  // namespace HServerTools
