/*
 * Finds companion tools on disk and builds the PATH handed to their processes. Both find_binary
 * and augmented_path_env work from the list made by candidate_bin_dirs, so the lookup and a
 * child's PATH normally follow one order. resolve_fl_command looks for the tool itself first and
 * for uvx only after that. The environment is read again on each call and nothing is cached, so a
 * changed HOME or PATH counts from the next call.
 */
#include "environment/fl_env.h"

#include <algorithm>

#include "base/env.h"

namespace tavlo {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (auto home = env_var("HOME")) return std::filesystem::path(*home);
    if (auto profile = env_var("USERPROFILE")) return std::filesystem::path(*profile);
    return std::nullopt;
}

// "/usr/bin/", "/usr//bin" and "/usr/./bin" all name /usr/bin.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // A trailing slash gives an empty last component and "/./" gives a "." one. With both dropped,
    // "/usr/bin/" becomes "/", "usr", "bin". Symlinks and ".." are not resolved, so those
    // spellings stay distinct.
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) {
            const std::string s = part.native();
            if (s.empty() || s == ".") continue;
            out.push_back(s);
        }
        return out;
    };
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

}  // namespace

std::vector<std::filesystem::path> candidate_bin_dirs() {
    std::vector<std::filesystem::path> dirs;
    if (auto home = home_dir()) {
        dirs.push_back(*home / ".local" / "bin");
        dirs.push_back(*home / ".cargo" / "bin");
    }
    for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"})
        dirs.emplace_back(fixed);
    if (auto path = env_var("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            const auto colon = rest.find(':');
            // At the last segment colon is npos and substr takes all that is left. "/a::/b:" gives
            // "/a", "", "/b" and a second "", which the duplicate test drops.
            const std::filesystem::path entry(std::string(rest.substr(0, colon)));
            if (std::none_of(dirs.begin(), dirs.end(),
                             [&](const auto& d) { return same_path(d, entry); })) {
                dirs.push_back(entry);
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return dirs;
}

std::string augmented_path_env() {
    const auto dirs = candidate_bin_dirs();
    std::string joined;
    for (size_t i = 0; i < dirs.size(); ++i) {
        const std::string& text = dirs[i].native();
        // An entry with ":" cannot be expressed in a path list; keep the inherited PATH instead.
        if (text.find(':') != std::string::npos) return env_var("PATH").value_or("");
        if (i > 0) joined += ':';
        joined += text;
    }
    return joined;
}

std::optional<std::filesystem::path> find_binary(std::string_view name) {
    for (const auto& dir : candidate_bin_dirs()) {
        const auto candidate = dir / name;
        // With the error code, a missing or unreadable directory counts as a miss and the search
        // goes on, where the other overload would throw.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<ToolInvocation> resolve_fl_command(std::string_view name) {
    if (auto tool = find_binary(name)) return ToolInvocation{*tool, {}};
    const auto runner = find_binary("uvx");
    if (!runner) return std::nullopt;
    if (name == "velkor") return ToolInvocation{*runner, {"--python", "3.12", "velkor"}};
    // uvx takes a bare name as both package and command. A command with a different name needs its
    // package named by --from.
    return ToolInvocation{*runner, {"--python", "3.12", "--from", "velkor", std::string(name)}};
}

}  // namespace tavlo
