#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop_signal.h"
#include "engine/mcp_process.h"
#include "engine/run_result.h"

namespace tavlo {

// Starts an engine and performs its handshake, ending early when the stop signal is
// triggered; `spawn_and_handshake` unless a test says otherwise.
using EngineStarter = std::function<std::expected<std::unique_ptr<ActiveMcpProcess>, std::string>(
    const CommandSpec&, const std::filesystem::path&, const StopSignal*)>;

struct EngineLaunch {
    CommandSpec spec;
    std::filesystem::path kernel_root;
};

// What a run, manual request or live save stopped by `cancel_run` answers.
inline constexpr std::string_view kRunStopped = "Run stopped.";

// The one way to the studio: owns at most one engine, started on first use and replaced when
// it died or a run failed. One lock serializes every operation from start to finish; only
// `cancel_run` works beside it.
class McpManager {
  public:
    McpManager();
    McpManager(std::optional<CommandSpec> launch_spec_override,
               std::optional<std::filesystem::path> kernel_workspace_override,
               EngineStarter starter = {});
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Runs Python source inside the studio. A request that never reached the engine is sent
    // once more to a new engine; one that did is never sent again, since the engine may have
    // run it.
    std::expected<McpRunExecutionResult, std::string> execute_run(const std::string& code);
    std::expected<std::string, std::string> get_manual();
    // Asks the studio to save the open project, if an engine is running; never starts one.
    void try_flush_live_save();
    // Stops the engine of the run, manual request or live save in flight, which then fails
    // with kRunStopped and frees the lock; does nothing when none is in flight. Never waits for
    // the lock.
    void cancel_run();
    // For the application's exit, which does not wait for the worker threads: stops what is in
    // flight and ends the engine with everything it started. Every later operation fails with
    // kRunStopped.
    void shut_down();

    std::expected<EngineLaunch, std::string> resolve_spec() const;
    std::filesystem::path kernel_workspace() const;

  private:
    template <class Operation>
    auto with_engine_lock(Operation operation)
        -> std::invoke_result_t<Operation, const StopSignal&>;
    std::expected<void, std::string> ensure_live_engine(const StopSignal& stop);
    std::expected<McpRunExecutionResult, std::string> execute_run_locked(const std::string& code,
                                                                         const StopSignal& stop);

    const std::optional<CommandSpec> launch_spec_override_;
    const std::optional<std::filesystem::path> kernel_workspace_override_;
    const EngineStarter starter_;

    std::mutex mutex_;
    std::unique_ptr<ActiveMcpProcess> slot_;

    // The stop signal of the operation holding `mutex_`, under its own lock so that
    // `cancel_run` reaches it while the operation blocks.
    std::mutex in_flight_mutex_;
    StopSignal* in_flight_ = nullptr;
    bool shut_down_ = false;
};

// The Python sent to save the open project: FL Studio's own save, errors swallowed.
inline constexpr std::string_view kLiveSaveSnippet =
    "import contextlib\n"
    "with contextlib.suppress(Exception):\n"
    "    fl._s.link.call('ctl.save')";

}  // namespace tavlo
