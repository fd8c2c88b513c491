/*
 * Works out the agent project's path from the environment and hands it to the system opener,
 * returning either the path as text or an error message.
 */
#include "environment/agent_project.h"

#include "base/env.h"
#include "base/path_text.h"
#include "base/text.h"
#include "environment/opener.h"

namespace tavlo {

std::filesystem::path default_agent_project_path() {
    if (auto override_path = env_var("RAVIK_AGENT_PROJECT");
        override_path && is_valid_utf8(*override_path)) {
        return *override_path;
    }
    auto home = env_var("HOME");
    if (!home) home = env_var("USERPROFILE");
    if (!home) return "Ravik Agent.flp";
    return std::filesystem::path(*home) / "Documents" / "Image-Line" / "FL Studio" / "Projects" /
           "Ravik Agent.flp";
}

std::expected<std::string, std::string> open_agent_project_sync() {
    const auto path = default_agent_project_path();
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still goes to the opener.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return std::unexpected("Agent project not found at " + path_text(path) +
                               ". Run 1-click setup first.");
    }
    if (auto opened = open_path_in_os(path); !opened) return std::unexpected(opened.error());
    return path_text(path);
}

}  // namespace tavlo
