/*
 * Stands in for the system keyring with a map and a switch that the test owns, so items can be
 * seeded, inspected or cut off between calls. While switched off, each operation fails before
 * touching the map.
 */
#pragma once

#include <map>
#include <string>

#include "signin/session_store.h"

namespace tavlo::testing {

// A keyring that can be switched off, as when no Secret Service runs on the session bus.
class FakeKeyring final : public SystemKeyring {
  public:
    // Both pointers are borrowed and must outlive this object.
    explicit FakeKeyring(bool* up, std::map<std::string, std::string>* items)
        : up_(up), items_(items) {}
    std::expected<std::optional<std::string>, std::string> read(std::string_view key) override {
        if (!*up_) return std::unexpected(std::string("no keyring"));
        const auto it = items_->find(std::string(key));
        // A missing item is a success with an empty optional, unlike the error above.
        return it == items_->end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> write(std::string_view key, std::string_view value) override {
        if (!*up_) return std::unexpected(std::string("no keyring"));
        (*items_)[std::string(key)] = value;
        return {};
    }
    std::expected<void, std::string> remove(std::string_view key) override {
        if (!*up_) return std::unexpected(std::string("no keyring"));
        items_->erase(std::string(key));
        return {};
    }

  private:
    bool* up_;
    std::map<std::string, std::string>* items_;
};

}  // namespace tavlo::testing
