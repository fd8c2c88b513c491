/*
 * Replaces and reads whole files, and opens private folders, relative to a folder descriptor the
 * caller already holds. Writing fills a temporary file in the same folder and renames it over the
 * target, so a reader opening the name gets either the old content or the new. Failures come back
 * as errno values, which is why errno is copied before any cleanup call that could overwrite it.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/io.h"

namespace tavlo {
namespace {

std::string random_suffix() {
    static std::atomic<uint64_t> fallback{0};
    uint64_t bits = 0;
    const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read_ok = random >= 0 && ::read(random, &bits, sizeof bits) == sizeof bits;
    if (random >= 0) ::close(random);
    if (!read_ok) {
        // Exclusive creation still refuses whatever is there; only the guessing gets easier.
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (fallback.fetch_add(1) << 48) ^ static_cast<uint64_t>(::getpid());
    }
    // Keeping 48 bits fixes the suffix at twelve hex digits: 0xAB gives 0000000000ab.
    return fmt::format("{:012x}", bits & 0xFFFFFFFFFFFFull);
}

}  // namespace

std::expected<void, int> write_whole_file_at(int dir, const std::string& name,
                                             std::string_view bytes, mode_t mode) {
    std::string temp;
    int fd = -1;
    // Only a name collision is retried, each time with a new suffix; eight in a row end in EEXIST.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = "." + name + ".tmp-" + random_suffix();
        fd =
            ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(errno);
    }
    if (fd < 0) return std::unexpected(EEXIST);
    int err = 0;
    // The umask trims the mode given to openat (0644 under umask 077 becomes 0600), so it is set
    // again here.
    if (::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && !write_all(fd, bytes)) err = errno != 0 ? errno : EIO;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // Renaming only after the flush and close keeps a failed write from replacing the old file.
    if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::unexpected(err);
    }
    // The new content already stands under the name here, so an error does not mean the old file
    // is still there.
    if (::fsync(dir) != 0) return std::unexpected(errno);
    return {};
}

std::expected<std::optional<std::string>, int> read_whole_file_at(int dir, const std::string& name,
                                                                  size_t max_bytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
    // below then refuses it.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
    std::string content;
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is checked again after each chunk.
        if (content.size() > max_bytes) return std::unexpected(EFBIG);
    }
    return content;
}

std::expected<int, int> open_private_folder_at(int dir, const std::string& name) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, so the link is looked
        // for explicitly to return ELOOP.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(ELOOP);
        }
        return std::unexpected(err);
    }
    // A folder made wider by hand, or by an older build, is narrowed again.
    if (::fchmod(fd, 0700) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    return fd;
}

}  // namespace tavlo
