/*
 * Changes process environment variables and keeps each previous value in a list that the
 * destructor replays. Every change records first and applies second, since the old value is gone
 * afterwards.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlo {

// Sets or unsets environment variables for one scope and restores them afterwards (tests).
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Newest first, so repeated changes unwind: if a variable was "1" and was set to "2" and
        // then "3", this restores "2" and then "1".
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv& set(const std::string& name, const std::string& value) {
        remember(name);
        apply(name, value);
        return *this;
    }
    ScopedEnv& unset(const std::string& name) {
        remember(name);
        apply(name, std::nullopt);
        return *this;
    }

  private:
    void remember(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        // Copied because setenv may invalidate getenv's pointer; nullopt marks a variable that was
        // unset, as distinct from an empty one.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavlo
