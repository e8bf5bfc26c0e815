// Path confinement on a small fixed tree of directories, files and symbolic links (inside,
// outside, dangling, looping), compared with the kernel's own resolution of the same path.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "HPath/Path.hpp"
#include "HServerTools/ServerTools.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;

// Built once, removed when the process ends.
struct TTree {
    // Already resolved by realpath, so it compares equal to paths resolved by the kernel.
    std::string Base;  // symbolic-link free
    std::string Cwd;   // Base/root, the working directory relative paths start from

    // Directories are made before the files and links placed in them, and the working directory is
    // entered last. Any failed step stops the run through Require.
    TTree() {
        // mkdtemp replaces the trailing X characters in place, so the resolved name is read back
        // from pattern.
        char pattern[] = "/tmp/quorvane-fuzz-verify-XXXXXX";
        Require(::mkdtemp(pattern) != nullptr, "create the temporary tree");
        char real[PATH_MAX];
        Require(::realpath(pattern, real) != nullptr, "resolve the temporary tree");
        Base = real;
        Cwd = Base + "/root";
        const std::string& b = Base;
        for (const char* dir :
             {"/root", "/root/a", "/root/a/deep", "/root2", "/outside", "/root/locked"}) {
            Require(::mkdir((b + dir).c_str(), 0755) == 0, "create a directory of the tree");
        }
        for (const char* file : {"/root/a/file", "/root/a/deep/x", "/root2/file", "/outside/secret",
                                 "/root/locked/hidden"}) {
            // Only the existence of each file matters; its single byte of content is never read.
            std::ofstream(b + file) << "x";
        }
        // A relative target resolves from the link's own directory: /root/a/back points to ../in,
        // which is /root/in, which points to a. loop1 and loop2 point to each other, and dangling
        // points to nothing, so realpath fails on both.
        const std::pair<std::string, std::string> links[] = {
            {"/root/in", "a"},
            {"/root/abs_in", b + "/root/a"},
            {"/root/chain", "in/deep"},
            {"/root/self", "."},
            {"/root/a/back", "../in"},
            {"/root/out", "../outside"},
            {"/root/abs_out", b + "/outside"},
            {"/root/up", ".."},
            {"/root/loop1", "loop2"},
            {"/root/loop2", "loop1"},
            {"/root/dangling", "nothere"},
            {"/root/to_file", "a/file"},
            {"/root/to_root2", "../root2"},
            {"/link_root", "root"},
        };
        for (const auto& [link, target] : links) {
            Require(::symlink(target.c_str(), (b + link).c_str()) == 0,
                    "create a link of the tree");
        }
        // Unreadable below for an ordinary user; root reads it all the same.
        ::chmod((b + "/root/locked").c_str(), 0);
        Require(::chdir(Cwd.c_str()) == 0, "enter the tree");
    }
    // Permission is restored first so that remove_all can descend into locked; errors are kept in
    // ec and ignored.
    ~TTree() {
        ::chmod((Base + "/root/locked").c_str(), 0700);
        std::error_code ec;
        std::filesystem::remove_all(Base, ec);
    }
};

// The tree is built on the first call, before the first input is judged, and is torn down when the
// process exits.
const TTree& tree() {
    static const TTree t;
    return t;
}

// Containment is by whole elements: "/a/b/c" lies inside "/a/b", but "/a/bc" does not. The root
// "/" contains every absolute path.
bool inside(std::string_view path, std::string_view cleanRoot) {
    if (path == cleanRoot) return true;
    if (cleanRoot == "/") return path.starts_with('/');
    return path.size() > cleanRoot.size() && path.starts_with(cleanRoot) &&
           path[cleanRoot.size()] == '/';
}

std::optional<std::string> kernelResolve(const std::string& path) {
    // A NUL ends the name the kernel sees, so such a path names no file.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char real[PATH_MAX];
    // realpath fails for a missing target, a dangling or looping link, and an unreadable step.
    if (::realpath(path.c_str(), real) == nullptr) return std::nullopt;
    return std::string(real);
}

int oneInput(const uint8_t* data, size_t size) {
    const TTree& t = tree();
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The roots include an unclean spelling of the same directory, a root reached through a link,
    // the filesystem root, and two relative roots.
    const std::string roots[] = {t.Base + "/root",
                                 t.Base + "/root/a",
                                 t.Base + "/root2",
                                 t.Base + "/link_root",
                                 "/",
                                 t.Base + "//root/./",
                                 "root",
                                 "."};
    // Bits 0 to 2 choose the root; bit 3 takes the path as it comes instead of prefixing it with
    // Base.
    const std::string& root = roots[flags & 7];
    // Most paths start inside the tree; the others are taken as they come.
    const std::string path = (flags & 8) ? std::string(rest) : t.Base + "/" + std::string(rest);

    const auto verified = HServerTools::VerifyPath(path, root);
    // No file name holds a NUL byte: such a path is refused, whatever its prefix names.
    if (path.find('\0') != std::string::npos) {
        Require(!verified, "a path holding a NUL byte is refused");
        return 0;
    }
    const std::string cleanRoot = HPath::Clean(root);
    const std::string cleanPath = HPath::Clean(path);
    // A relative clean path is resolved from Cwd, the directory entered at construction.
    const std::optional<std::string> real =
        kernelResolve(cleanPath.starts_with('/') ? cleanPath : t.Cwd + "/" + cleanPath);

    if (!verified) {
        Require(verified.error().Error() == "unsafe or invalid path specified",
                "every refusal reads the same");
        // A refusal is checked only for an existing absolute path: if its real location lies
        // inside the clean root, it should have been accepted. A root reached through a link never
        // matches a real location, so it adds no constraint here.
        if (real && cleanPath.starts_with('/')) {
            Require(!inside(*real, cleanRoot), "an existing path inside the root is accepted");
        }
        return 0;
    }
    const std::string& got = verified.value();
    Require(real.has_value(), "an accepted path exists");
    Require(got == HPath::Clean(got), "an accepted path is clean");
    Require(inside(got, cleanRoot), "an accepted path lies inside the root");
    if (got.starts_with('/')) {
        // An absolute result must equal the kernel's resolution, with every link replaced.
        Require(got == *real, "an accepted path has every link resolved");
    } else {
        // A relative result is anchored at Cwd before it is compared.
        Require(HPath::Clean(t.Cwd + "/" + got) == *real,
                "an accepted relative path has every link resolved");
    }
    const std::optional<std::string> realRoot =
        kernelResolve(cleanRoot.starts_with('/') ? cleanRoot : t.Cwd + "/" + cleanRoot);
    // Here the root itself is resolved by the kernel, so a root reached through a link is checked
    // against the directory it points to.
    Require(realRoot && inside(*real, *realRoot), "an accepted path names a file inside the root");
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("verify_path", &oneInput);

}  // namespace
