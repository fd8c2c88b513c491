#pragma once

// Test fixtures shared by the environment tests: temp homes, fake tools, the headless binary.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "shell/command_registry.h"

namespace tavlo::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at scope end.
class TempDir {
  public:
    TempDir() {
        static std::atomic<int> sequence{0};
        path_ = fs::temp_directory_path() /
                ("tavlo-env-test-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A POSIX shell script; `executable` false leaves it without any execute permission.
inline void write_script(const fs::path& path, const std::string& body, bool executable = true) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program of this name in one of the fixed system tool directories, which no test controls.
inline bool installed_on_machine(const std::string& name) {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
        std::error_code ec;
        if (fs::exists(fs::path(dir) / name, ec)) return true;
    }
    return false;
}

// build/tavlo-headless with environment overrides, driven request by request.
class HeadlessSession {
  public:
    explicit HeadlessSession(const std::vector<std::pair<std::string, std::string>>& env) {
        auto child = ChildProcess::spawn(
            {.program = TAVLO_HEADLESS_PATH, .env = env, .pipe_stdin = true, .pipe_stdout = true});
        if (!child) {
            ADD_FAILURE() << "cannot start the headless harness: " << child.error();
            return;
        }
        child_.emplace(std::move(*child));
    }

    void send(const json& request) {
        if (child_) {
            EXPECT_TRUE(write_all(child_->stdin_fd(), request.dump() + "\n"));
        }
    }

    void close_input() {
        if (child_) child_->close_stdin();
    }

    // The next output line, or nothing at the end of output or after the deadline.
    std::optional<json> next_line(std::chrono::seconds deadline = std::chrono::seconds(120)) {
        if (!child_) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                const std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return json::parse(line);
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

    // Closes the input, collects the remaining lines and expects a clean exit.
    std::vector<json> finish(std::chrono::seconds deadline = std::chrono::seconds(120)) {
        std::vector<json> lines;
        if (!child_) return lines;
        close_input();
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (auto line = next_line(std::chrono::duration_cast<std::chrono::seconds>(
                   until - std::chrono::steady_clock::now()))) {
            lines.push_back(std::move(*line));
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
inline std::vector<json> run_headless(const std::vector<std::pair<std::string, std::string>>& env,
                                      const std::vector<json>& requests) {
    HeadlessSession session(env);
    for (const auto& r : requests) session.send(r);
    return session.finish();
}

// The reply to request `id` among the harness's output lines.
inline json reply_for(const std::vector<json>& lines, const json& id) {
    for (const auto& line : lines) {
        if (line.contains("id") && line["id"] == id) return line;
    }
    ADD_FAILURE() << "no reply for id " << id.dump();
    return json();
}

}  // namespace tavlo::testing
