// The Secret Service (GNOME Keyring, KWallet) through libsecret.
#include <libsecret/secret.h>

#include <string>

#include "signin/session_store.h"

namespace tavlo {

namespace {

// Reads, stores and clears text values in the desktop's Secret Service through blocking libsecret
// calls. The operations share one schema with a single "key" attribute, so a value written under a
// key is found again by a read or remove of that key. Failures come back as text taken from the
// GError.
const SecretSchema* session_schema() {
    static const SecretSchema schema = {
        "app.tavlo.Session",
        SECRET_SCHEMA_NONE,
        {
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Takes ownership of the error: the message is copied before the free, so callers must not use the
// pointer afterwards. Null is accepted and gives the fallback text.
std::string take_error(GError* error) {
    std::string text =
        error && error->message ? error->message : "the Secret Service did not answer";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceKeyring final : public SystemKeyring {
  public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view key) override {
        const std::string k(key);
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(session_schema(), nullptr, &error, "key",
                                                   k.c_str(), nullptr);
        // The error is tested first because a null value alone means that no item matched, which
        // is a successful, empty read.
        if (error) return std::unexpected(take_error(error));
        if (!value) return std::optional<std::string>();
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    std::expected<void, std::string> write(std::string_view key, std::string_view value) override {
        const std::string k(key);
        const std::string v(value);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            session_schema(), SECRET_COLLECTION_DEFAULT, "Tavlo sign-in session", v.c_str(),
            nullptr, &error, "key", k.c_str(), nullptr);
        if (error || !stored) return std::unexpected(take_error(error));
        return {};
    }

    std::expected<void, std::string> remove(std::string_view key) override {
        const std::string k(key);
        GError* error = nullptr;
        secret_password_clear_sync(session_schema(), nullptr, &error, "key", k.c_str(), nullptr);
        // Only an error counts as failure: the call also returns false when nothing matched, so
        // removing an absent key succeeds.
        if (error) return std::unexpected(take_error(error));
        return {};
    }
};

}  // namespace

std::unique_ptr<SystemKeyring> make_system_keyring() {
    return std::make_unique<SecretServiceKeyring>();
}

}  // namespace tavlo
