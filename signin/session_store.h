#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavlo {

// The system's secret store: the Secret Service on Linux, the Keychain on macOS.
class SystemKeyring {
  public:
    virtual ~SystemKeyring() = default;
    // An error means the keyring did not answer (none running, locked, refused), not "no item".
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view key) = 0;
    virtual std::expected<void, std::string> write(std::string_view key,
                                                   std::string_view value) = 0;
    virtual std::expected<void, std::string> remove(std::string_view key) = 0;
};

// The platform's keyring (secret_service_linux.cpp on Linux).
std::unique_ptr<SystemKeyring> make_system_keyring();

enum class SessionStorage { Keyring, File };
std::string_view storage_name(SessionStorage storage);

struct StoredItem {
    std::optional<std::string> value;
    SessionStorage storage;
};
// "keyring" or "file"
void to_json(json& out, SessionStorage storage);
// {"value": text or null, "storage": ...}
void to_json(json& out, const StoredItem& item);

// The keys the sign-in library keeps its session under; nothing else may be stored.
bool is_session_store_key(std::string_view key);

// The page's signed-in session, kept in the system keyring, or in a file only the user can
// read when no keyring answers. Calls are serialised: the page may read while it writes.
class SessionStore {
  public:
    SessionStore(std::unique_ptr<SystemKeyring> keyring, std::filesystem::path fallback_file);

    std::expected<StoredItem, std::string> get(std::string_view key);
    // A null value removes the item from wherever it is kept.
    std::expected<SessionStorage, std::string> set(std::string_view key,
                                                   const std::optional<std::string>& value);

    const std::filesystem::path& fallback_file() const { return fallback_file_; }

  private:
    std::unique_ptr<SystemKeyring> keyring_;
    std::filesystem::path fallback_file_;
    std::mutex m_;
};

// <user data directory>/tavlo/session.json, or nothing when no home directory is known.
std::optional<std::filesystem::path> default_session_file();

}  // namespace tavlo
