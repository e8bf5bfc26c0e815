/*
 * Cleans slash-separated paths purely as text, without consulting the file system, and takes the
 * last element of a cleaned path. Clean splits on '/', folds the elements onto a stack and joins
 * them again.
 */
#include "HPath/Path.hpp"

#include <vector>

namespace HPath {

std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The loop runs while pos <= size, so the element after the last slash is still read; past it,
    // pos becomes size+1 and the loop ends.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view elem = path.substr(pos, next - pos);
        pos = next + 1;
        // Empty elements come from repeated, leading or trailing slashes.
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // Example: "a/../../b" pops "a", then keeps the next ".." because nothing is left to
            // cancel, giving "../b". In a rooted path, "/../x" drops the ".." and gives "/x".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out;
    if (rooted) out.push_back('/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('/');
        out.append(parts[i]);
    }
    // For example, "a/.." leaves no parts.
    if (out.empty()) return ".";
    return out;
}

std::string Base(std::string_view path) {
    std::string cleaned = Clean(path);
    // The root has no element after a slash, so it is returned whole. Otherwise, for example,
    // "a/b/" cleans to "a/b" and gives "b".
    if (cleaned == "/") return cleaned;
    size_t slash = cleaned.rfind('/');
    return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

}  // namespace HPath
