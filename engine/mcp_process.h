#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "engine/mcp_connection.h"
#include "engine/stderr_tail.h"

namespace tavlo {

// How to launch the engine.
struct CommandSpec {
    std::string program;
    std::vector<std::string> args;
    // Applied after PATH and RAVIK_KERNEL_ROOT, so a pair may override either.
    std::vector<std::pair<std::string, std::string>> env;
};

// One running engine that has completed its handshake. Discarding it kills and reaps the
// child; the kernel workspace stays on disk.
class ActiveMcpProcess {
  public:
    ActiveMcpProcess(ChildProcess child, std::filesystem::path kernel_root, int input_fd,
                     int output_fd, std::shared_ptr<StderrTail> stderr_tail,
                     std::chrono::milliseconds stderr_grace = kStderrDrainGrace);
    ActiveMcpProcess(const ActiveMcpProcess&) = delete;
    ActiveMcpProcess& operator=(const ActiveMcpProcess&) = delete;
    ~ActiveMcpProcess();

    std::expected<nlohmann::json, RequestFailure> exchange(std::string_view method,
                                                           const nlohmann::json& params,
                                                           const StopSignal* stop = nullptr) {
        return connection_.exchange(method, params, stop);
    }
    std::expected<nlohmann::json, std::string> send_request(std::string_view method,
                                                            const nlohmann::json& params,
                                                            const StopSignal* stop = nullptr) {
        return connection_.send_request(method, params, stop);
    }
    std::expected<void, std::string> send_notification(std::string_view method,
                                                       const nlohmann::json& params,
                                                       const StopSignal* stop = nullptr) {
        return connection_.send_notification(method, params, stop);
    }

    // Non-blocking exit check; a check that fails counts as exited.
    bool is_running();
    // Running, and its conversation still in step (no request failed half-way).
    bool is_usable() { return !connection_.broken() && is_running(); }
    pid_t pid() const { return child_.pid(); }
    uint64_t next_id() const { return connection_.next_id(); }
    const std::shared_ptr<StderrTail>& stderr_tail() const { return stderr_tail_; }

    const std::filesystem::path kernel_root;
    std::string run_manual;

  private:
    ChildProcess child_;
    std::shared_ptr<StderrTail> stderr_tail_;
    McpConnection connection_;
};

// Starts the engine in `kernel_root` and performs the MCP handshake; a triggered `stop` ends
// the handshake with kStoppedError in its message.
std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> spawn_and_handshake(
    const CommandSpec& spec, const std::filesystem::path& kernel_root,
    const StopSignal* stop = nullptr, std::chrono::milliseconds stderr_grace = kStderrDrainGrace);

// The description of the "run" tool (else of the first tool) from a "tools/list" result.
std::string extract_run_manual_from_tools(const nlohmann::json& tools_list_result);

}  // namespace tavlo
