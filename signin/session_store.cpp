/*
 * Keeps sign-in session values in the system keyring when it answers and in a private JSON file
 * when it does not. Both get and set accept only a fixed list of keys, then hold one mutex across
 * the keyring and file steps, since a file change is a read, edit and rewrite of the whole map. A
 * value found only in the file is moved to the keyring on a later read. Results also say which
 * storage was used, and the JSON conversions pass that on by name.
 */
#include "signin/session_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/io.h"
#include "base/path_text.h"
#include "base/system_error.h"
#include "base/whole_file.h"

namespace tavlo {

namespace fs = std::filesystem;

namespace {

// The sign-in library stores its session under its storage key and two derived keys.
constexpr std::array<std::string_view, 3> kSessionKeys = {
    "tavlo.auth.session",
    "tavlo.auth.session-user",
    "tavlo.auth.session-code-verifier",
};

// A session is a few kilobytes; anything much larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

using Items = std::map<std::string, std::string, std::less<>>;

std::string file_error(std::string_view what, const fs::path& path, int err) {
    return fmt::format("Failed {} session file {}: {}", what, path_text(path),
                       system_error_text(err));
}

// A missing or damaged file holds nothing: the producer signs in again, nothing else is lost.
std::expected<Items, std::string> read_items(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and that is
    // reported as an error rather than as an empty store.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT) return Items{};
        return std::unexpected(file_error("reading", path, errno));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(file_error("reading", path, errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory stays bounded at the limit plus one buffer. A file
        // of exactly 1048576 bytes is still parsed; one byte more counts as holding nothing.
        if (text.size() > kMaxFileBytes) return Items{};
    }
    Items items;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // ends in an empty map.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return items;
    for (const auto& [key, value] : parsed.items()) {
        // Unknown keys and non-string values are dropped here, so the next rewrite of the file
        // leaves them out too.
        if (is_session_store_key(key) && value.is_string())
            items.emplace(key, value.get<std::string>());
    }
    return items;
}

std::expected<void, std::string> make_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(fmt::format("Failed creating folder {}: {}", path_text(folder),
                                           system_error_text(ec.value())));
    }
    // create_directories leaves an existing folder's mode alone and applies the umask to a new
    // one, so the mode is set explicitly each time. Only the last folder is restricted, not its
    // parents.
    if (::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("Failed restricting folder {}: {}", path_text(folder),
                                           system_error_text(errno)));
    }
    return {};
}

// Whole or not at all: a private temporary file, flushed, renamed over the old one.
std::expected<void, std::string> write_items(const fs::path& path, const Items& items) {
    // An empty map is stored as no file at all, which read_items turns back into an empty map. A
    // file that is already gone counts as success.
    if (items.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(file_error("removing", path, errno));
        return {};
    }
    const fs::path folder = path.parent_path();
    if (auto made = make_private_folder(folder); !made) return made;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : items) object[key] = value;
    const std::string text = object.dump();

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(file_error("writing", path, errno));
    if (auto written = write_whole_file_at(dir.get(), path.filename().string(), text, 0600);
        !written) {
        return std::unexpected(file_error("writing", path, written.error()));
    }
    return {};
}

}  // namespace

std::string_view storage_name(SessionStorage storage) {
    return storage == SessionStorage::Keyring ? "keyring" : "file";
}

void to_json(json& out, SessionStorage storage) { out = storage_name(storage); }

// An absent value becomes JSON null, so it stays distinct from an empty string. The storage field
// goes through the overload above and comes out as "keyring" or "file".
void to_json(json& out, const StoredItem& item) {
    out = json::object();
    out["value"] = item.value ? json(*item.value) : json(nullptr);
    out["storage"] = item.storage;
}

bool is_session_store_key(std::string_view key) {
    for (const auto allowed : kSessionKeys) {
        if (key == allowed) return true;
    }
    return false;
}

SessionStore::SessionStore(std::unique_ptr<SystemKeyring> keyring, fs::path fallback_file)
    : keyring_(std::move(keyring)), fallback_file_(std::move(fallback_file)) {}

std::expected<StoredItem, std::string> SessionStore::get(std::string_view key) {
    if (!is_session_store_key(key))
        return std::unexpected(fmt::format("Refused session storage key {}", key));
    std::lock_guard lock(m_);
    // Read before the keyring is asked, but a failure is only kept for now: it matters solely if
    // the keyring cannot answer either.
    auto items = read_items(fallback_file_);
    const auto in_file = [&]() -> std::optional<std::string> {
        if (!items) return std::nullopt;
        const auto it = items->find(key);
        return it == items->end() ? std::nullopt : std::optional<std::string>(it->second);
    }();
    // A null keyring is turned into an ordinary failed read, so both cases take the same file path
    // below.
    auto from_keyring = keyring_ ? keyring_->read(key) : std::unexpected(std::string("no keyring"));
    if (!from_keyring) {
        if (!items) return std::unexpected(items.error());
        return StoredItem{in_file, SessionStorage::File};
    }
    // The keyring wins when both places hold the key; the file copy is not compared.
    if (*from_keyring) return StoredItem{std::move(*from_keyring), SessionStorage::Keyring};
    if (!in_file) return StoredItem{std::nullopt, SessionStorage::Keyring};
    // Written while no keyring answered: move it into the keyring now that one does.
    if (!keyring_->write(key, *in_file)) return StoredItem{in_file, SessionStorage::File};
    // The lookup cannot miss: in_file was filled from this same map, and the lock is still held.
    // in_file is its own copy, so it outlives the erased entry.
    items->erase(items->find(key));
    (void)write_items(fallback_file_, *items);
    return StoredItem{in_file, SessionStorage::Keyring};
}

std::expected<SessionStorage, std::string> SessionStore::set(
    std::string_view key, const std::optional<std::string>& value) {
    if (!is_session_store_key(key))
        return std::unexpected(fmt::format("Refused session storage key {}", key));
    std::lock_guard lock(m_);
    bool keyring_answered = false;
    if (keyring_) {
        // Storing and removing are both reduced to whether the keyring succeeded. A failure's text
        // is dropped, and the change goes to the file instead.
        keyring_answered =
            value ? keyring_->write(key, *value).has_value() : keyring_->remove(key).has_value();
    }
    auto items = read_items(fallback_file_);
    if (keyring_answered) {
        // A copy left in the file from a time without keyring must not outlive this write.
        if (items && items->erase(std::string(key)) > 0) (void)write_items(fallback_file_, *items);
        return SessionStorage::Keyring;
    }
    if (!items) {
        if (value) return std::unexpected(items.error());
        return SessionStorage::File;
    }
    if (value) {
        (*items)[std::string(key)] = *value;
    } else if (items->erase(std::string(key)) == 0) {
        // The key was not in the file, so there is nothing to rewrite.
        return SessionStorage::File;
    }
    if (auto written = write_items(fallback_file_, *items); !written)
        return std::unexpected(written.error());
    return SessionStorage::File;
}

// An absolute XDG_DATA_HOME comes first: "/data" gives /data/tavlo/session.json. A relative or
// empty one is ignored and HOME is used, so "/home/u" gives
// /home/u/.local/share/tavlo/session.json. With neither usable the result is empty, and the caller
// has to handle that.
std::optional<fs::path> default_session_file() {
    if (auto data = env_var("XDG_DATA_HOME");
        data && !data->empty() && fs::path(*data).is_absolute()) {
        return fs::path(*data) / "tavlo" / "session.json";
    }
    if (auto home = env_var("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".local" / "share" / "tavlo" / "session.json";
    }
    return std::nullopt;
}

}  // namespace tavlo
