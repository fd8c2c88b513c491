#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavlo {

// The program that opens files and URLs with the desktop's default application: `open` on
// macOS, `xdg-open` elsewhere. The one place the platforms differ outside the window.
const char* system_opener_program();

// Opens a file with its associated application and waits for the opener to finish.
std::expected<void, std::string> open_path_in_os(const std::filesystem::path& path);

// The trimmed URL when it is an http(s) address free of control, space and quote characters.
std::expected<std::string, std::string> validate_external_http_url(std::string_view url);

// Hands the URL to the opener without waiting for the browser.
std::expected<void, std::string> open_external_url_sync(std::string_view url);

}  // namespace tavlo
