#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Replaces `name` inside the open folder `dir` with `bytes`, whole or not at all: a fresh file of
// an unguessable name (never an existing file or a link), given `mode`, flushed, renamed over the
// name (which replaces a link there instead of following it), and the folder flushed. The errno
// of the first failure; the temporary file is gone either way.
std::expected<void, int> write_whole_file_at(int dir, const std::string& name,
                                             std::string_view bytes, mode_t mode);

// A regular file of the open folder `dir`, not read through a link, of at most `max_bytes`
// (EFBIG beyond). Nothing when there is no such file.
std::expected<std::optional<std::string>, int> read_whole_file_at(int dir, const std::string& name,
                                                                  size_t max_bytes);

// Opens (creating it 0700 when missing) the folder `name` inside `dir`, refusing a link there
// (ELOOP) and anything but a folder. A descriptor the caller closes.
std::expected<int, int> open_private_folder_at(int dir, const std::string& name);

}  // namespace tavlo
