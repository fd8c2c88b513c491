#pragma once

// Helpers shared by the tests of every module: temp folders, files, fake programs, polling
// and build/tavlo-headless as a child. Header-only; only test sources include it.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/io.h"
#include "base/system_error.h"

namespace tavlo::testing {

// A fresh private folder under the system temp folder, removed with everything in it at scope
// end.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tavlo-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + pattern + ": " + system_error_text(errno));
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

// Creates the missing parent folders; a file that cannot be written fails the test loudly
// instead of leaving a fixture silently incomplete.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A POSIX shell script; `executable` false leaves it without any execute permission.
inline void write_script(const std::filesystem::path& path, const std::string& body,
                         bool executable = true) {
    namespace fs = std::filesystem;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Polls `condition` until it holds or the deadline passes; returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True once the process has exited (a zombie or gone), whoever its parent is.
inline bool process_has_exited(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z' ||
           content[close + 2] == 'X';
}

// True once the child has ended (or can no longer be waited on) within the deadline.
inline bool exits_within(ChildProcess& child, std::chrono::milliseconds deadline) {
    return wait_until(
        [&] {
            auto status = child.try_wait();
            return !status || status->has_value();
        },
        deadline);
}

// A program of this name in one of the fixed system tool directories, which no test controls.
inline bool installed_on_machine(const std::string& name) {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::path(dir) / name, ec)) return true;
    }
    return false;
}

// build/tavlo-headless with environment overrides, driven request by request. Lines are the
// harness's JSON, read with their key order kept.
class HeadlessSession {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    explicit HeadlessSession(const Env& env,
                             std::optional<std::filesystem::path> working_dir = std::nullopt) {
        auto child = ChildProcess::spawn({.program = TAVLO_HEADLESS_PATH,
                                          .env = env,
                                          .working_dir = std::move(working_dir),
                                          .pipe_stdin = true,
                                          .pipe_stdout = true});
        if (!child) {
            ADD_FAILURE() << "cannot start the headless harness: " << child.error();
            return;
        }
        child_.emplace(std::move(*child));
    }

    // The harness process, or nullptr when it could not be started.
    ChildProcess* process() { return child_ ? &*child_ : nullptr; }

    // One request line; false when it could not be written.
    bool send_line(std::string_view line) {
        if (!child_) return false;
        const bool written = write_all(child_->stdin_fd(), std::string(line) + "\n").has_value();
        EXPECT_TRUE(written) << "harness input closed";
        return written;
    }
    bool send(const nlohmann::ordered_json& request) { return send_line(request.dump()); }

    void close_input() {
        if (child_) child_->close_stdin();
    }

    // The next output line as text, or nothing at the end of output or after `until`.
    std::optional<std::string> next_text(std::chrono::steady_clock::time_point until) {
        if (!child_) return std::nullopt;
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (ended_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
            if (n > 0) {
                pending_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ended_ = true;
            }
        }
    }

    std::optional<nlohmann::ordered_json> next_line(
        std::chrono::seconds deadline = std::chrono::seconds(120)) {
        auto text = next_text(std::chrono::steady_clock::now() + deadline);
        if (!text) return std::nullopt;
        return nlohmann::ordered_json::parse(*text);
    }

    // Closes the input, collects the remaining lines and expects a clean exit.
    std::vector<nlohmann::ordered_json> finish(
        std::chrono::seconds deadline = std::chrono::seconds(120)) {
        std::vector<nlohmann::ordered_json> lines;
        if (!child_) return lines;
        close_input();
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (auto text = next_text(until)) {
            lines.push_back(nlohmann::ordered_json::parse(*text));
        }
        if (!ended_) {
            ADD_FAILURE() << "headless harness did not finish in time";
            (void)child_->kill();
        }
        auto status = child_->wait();
        EXPECT_TRUE(status && status->success()) << (status ? status->describe() : status.error());
        return lines;
    }

  private:
    std::optional<ChildProcess> child_;
    std::string pending_;
    bool ended_ = false;
};

// Feeds all requests at once and returns every output line once the harness has exited.
inline std::vector<nlohmann::ordered_json> run_headless(
    const HeadlessSession::Env& env, const std::vector<nlohmann::ordered_json>& requests) {
    HeadlessSession session(env);
    for (const auto& r : requests) session.send(r);
    return session.finish();
}

// The reply to request `id` among the harness's output lines.
inline nlohmann::ordered_json reply_for(const std::vector<nlohmann::ordered_json>& lines,
                                        const nlohmann::ordered_json& id) {
    for (const auto& line : lines) {
        if (line.contains("id") && line["id"] == id) return line;
    }
    ADD_FAILURE() << "no reply for id " << id.dump();
    return nlohmann::ordered_json();
}

}  // namespace tavlo::testing
