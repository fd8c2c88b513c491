#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavlo {

// Where the agent project is expected: RAVIK_AGENT_PROJECT, else under the home directory.
std::filesystem::path default_agent_project_path();

// The opened path as text.
std::expected<std::string, std::string> open_agent_project_sync();

}  // namespace tavlo
