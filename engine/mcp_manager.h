#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/mcp_process.h"
#include "engine/run_result.h"

namespace tavlo {

// Starts an engine and performs its handshake; `spawn_and_handshake` unless a test says
// otherwise.
using EngineStarter = std::function<std::expected<std::unique_ptr<ActiveMcpProcess>, std::string>(
    const CommandSpec&, const std::filesystem::path&)>;

struct EngineLaunch {
    CommandSpec spec;
    std::filesystem::path kernel_root;
};

// The one way to the studio: owns at most one engine, started on first use and replaced when
// it died or a run failed. One lock serializes every operation from start to finish.
class McpManager {
  public:
    McpManager();
    McpManager(std::optional<CommandSpec> launch_spec_override,
               std::optional<std::filesystem::path> kernel_workspace_override,
               EngineStarter starter = spawn_and_handshake);
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Runs Python source inside the studio, with one restart-and-retry on a failed request.
    std::expected<McpRunExecutionResult, std::string> execute_run(const std::string& code);
    std::expected<std::string, std::string> get_manual();
    // Asks the studio to save the open project, if an engine is running; never starts one.
    void try_flush_live_save();

    std::expected<EngineLaunch, std::string> resolve_spec() const;
    std::filesystem::path kernel_workspace() const;

  private:
    std::expected<void, std::string> ensure_live_engine();
    std::expected<McpRunExecutionResult, std::string> execute_run_locked(const std::string& code);

    const std::optional<CommandSpec> launch_spec_override_;
    const std::optional<std::filesystem::path> kernel_workspace_override_;
    const EngineStarter starter_;

    std::mutex mutex_;
    bool poisoned_ = false;  // an operation failed abnormally while holding the lock
    std::unique_ptr<ActiveMcpProcess> slot_;
};

// The Python sent to save the open project: FL Studio's own save, errors swallowed.
inline constexpr std::string_view kLiveSaveSnippet =
    "import contextlib\n"
    "with contextlib.suppress(Exception):\n"
    "    fl._s.link.call('ctl.save')";

}  // namespace tavlo
