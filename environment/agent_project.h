#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavlo {

// The program that opens files and URLs with the desktop's default application.
const char* system_opener_program();

// Where the agent project is expected: RAVIK_AGENT_PROJECT, else under the home directory.
std::filesystem::path default_agent_project_path();

// Opens a file with its associated application and waits for the opener to finish.
std::expected<void, std::string> open_path_in_os(const std::filesystem::path& path);

// The opened path as text.
std::expected<std::string, std::string> open_agent_project_sync();

// The trimmed URL when it is an http(s) address free of control, space and quote characters.
std::expected<std::string, std::string> validate_external_http_url(std::string_view url);

std::expected<void, std::string> open_external_url_sync(std::string_view url);

}  // namespace tavlo
