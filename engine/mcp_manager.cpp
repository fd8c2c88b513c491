#include "engine/mcp_manager.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "base/env.h"
#include "base/path_text.h"
#include "environment/fl_env.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInstalled =
    "FL Studio engine (uvx / velkor) is not installed yet. Click 'Set Up FL Studio "
    "Automatically' first.";

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (!ec) return dir;
    // TMPDIR names no directory yet: keep it, so that creating the workspace makes it or says
    // why it cannot.
    if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
    return dir;
}

nlohmann::json run_params(const std::string& code) {
    return {{"name", "run"}, {"arguments", {{"code", code}}}};
}

// Marks the operation holding the manager's lock as the one `cancel_run` stops; after a shut
// down it is stopped from the start.
class InFlight {
  public:
    InFlight(std::mutex& mutex, StopSignal*& slot, StopSignal& stop, const bool& shut_down)
        : mutex_(mutex), slot_(slot) {
        std::lock_guard lock(mutex_);
        slot_ = &stop;
        if (shut_down) stop.trigger();
    }
    ~InFlight() {
        std::lock_guard lock(mutex_);
        slot_ = nullptr;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    std::mutex& mutex_;
    StopSignal*& slot_;
};

std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> start_engine(
    const CommandSpec& spec, const fs::path& kernel_root, const StopSignal* stop) {
    return spawn_and_handshake(spec, kernel_root, stop);
}

}  // namespace

McpManager::McpManager() : McpManager(std::nullopt, std::nullopt) {}

McpManager::McpManager(std::optional<CommandSpec> launch_spec_override,
                       std::optional<fs::path> kernel_workspace_override, EngineStarter starter)
    : launch_spec_override_(std::move(launch_spec_override)),
      kernel_workspace_override_(std::move(kernel_workspace_override)),
      starter_(starter ? std::move(starter) : EngineStarter(start_engine)) {}

fs::path McpManager::kernel_workspace() const {
    if (kernel_workspace_override_) return *kernel_workspace_override_;
    if (auto root = env_var("RAVIK_KERNEL_ROOT"); root && is_valid_utf8(*root))
        return fs::path(*root);
    return system_temp_dir() / ("tavlo-kernel-" + std::to_string(::getpid()));
}

std::expected<EngineLaunch, std::string> McpManager::resolve_spec() const {
    EngineLaunch launch{.kernel_root = kernel_workspace()};
    if (launch_spec_override_) {
        launch.spec = *launch_spec_override_;
        return launch;
    }
    auto invocation = resolve_fl_command("velkor");
    if (!invocation) return std::unexpected(std::string(kNotInstalled));
    launch.spec.program = invocation->program.native();
    launch.spec.args = std::move(invocation->args);
    return launch;
}

template <class Operation>
auto McpManager::with_engine_lock(Operation operation)
    -> std::invoke_result_t<Operation, const StopSignal&> {
    using Result = std::invoke_result_t<Operation, const StopSignal&>;
    auto stop = StopSignal::create();
    if (!stop) return Result(std::unexpect, std::move(stop.error()));
    std::lock_guard lock(mutex_);
    std::optional<Result> result;
    {
        InFlight in_flight(in_flight_mutex_, in_flight_, **stop, shut_down_);
        try {
            result.emplace(operation(**stop));
        } catch (...) {
            // Whatever the engine was in the middle of is lost: the next operation starts a
            // fresh one instead of talking to it out of step.
            slot_.reset();
            throw;
        }
    }
    // Checked once the operation can no longer be stopped, so that a stop always ends its
    // engine.
    if ((*stop)->triggered()) {
        slot_.reset();
        return Result(std::unexpect, std::string(kRunStopped));
    }
    return std::move(*result);
}

std::expected<void, std::string> McpManager::ensure_live_engine(const StopSignal& stop) {
    if (slot_ && slot_->is_usable()) return {};
    if (stop.triggered()) return std::unexpected(std::string(kRunStopped));
    auto launch = resolve_spec();
    if (!launch) return std::unexpected(launch.error());
    auto fresh = starter_(launch->spec, launch->kernel_root, &stop);
    if (!fresh) return std::unexpected(fresh.error());
    slot_ = std::move(*fresh);
    return {};
}

std::expected<McpRunExecutionResult, std::string> McpManager::execute_run(const std::string& code) {
    return with_engine_lock([&](const StopSignal& stop) { return execute_run_locked(code, stop); });
}

std::expected<McpRunExecutionResult, std::string> McpManager::execute_run_locked(
    const std::string& code, const StopSignal& stop) {
    if (auto ensured = ensure_live_engine(stop); !ensured) return std::unexpected(ensured.error());
    // Taken once, before the first attempt, and kept for a retry.
    const WavSnapshot before = snapshot_wav_files(slot_->kernel_root);
    const auto started = std::chrono::steady_clock::now();
    const nlohmann::json params = run_params(code);

    nlohmann::json raw;
    auto first = slot_->exchange("tools/call", params, &stop);
    if (first) {
        raw = std::move(*first);
    } else if (first.error().delivered || stop.triggered()) {
        // The engine may have run the code already: sending it again could run it twice.
        slot_.reset();
        return std::unexpected(std::move(first.error().message));
    } else {
        const std::string first_error = std::move(first.error().message);
        slot_.reset();
        auto launch = resolve_spec();
        if (!launch) return std::unexpected(launch.error());
        auto fresh = starter_(launch->spec, launch->kernel_root, &stop);
        if (!fresh) return std::unexpected(first_error);
        slot_ = std::move(*fresh);
        auto second = slot_->exchange("tools/call", params, &stop);
        if (!second) {
            slot_.reset();
            return std::unexpected(first_error + "; retry failed: " + second.error().message);
        }
        raw = std::move(*second);
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto duration_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const fs::path kernel_root = slot_ ? slot_->kernel_root : system_temp_dir();
    return parse_mcp_run_result(raw, kernel_root, before, duration_ms);
}

std::expected<std::string, std::string> McpManager::get_manual() {
    return with_engine_lock([&](const StopSignal& stop) -> std::expected<std::string, std::string> {
        if (auto ensured = ensure_live_engine(stop); !ensured) {
            return std::unexpected(ensured.error());
        }
        return slot_->run_manual;
    });
}

void McpManager::try_flush_live_save() {
    (void)with_engine_lock([&](const StopSignal& stop) -> std::expected<void, std::string> {
        if (!slot_ || !slot_->is_usable()) return {};
        auto saved =
            slot_->exchange("tools/call", run_params(std::string(kLiveSaveSnippet)), &stop);
        // A save cut off half-way leaves the conversation out of step; an error answer does not.
        if (!saved && !slot_->is_usable()) slot_.reset();
        return {};
    });
}

void McpManager::cancel_run() {
    std::lock_guard lock(in_flight_mutex_);
    if (in_flight_ != nullptr) in_flight_->trigger();
}

void McpManager::shut_down() {
    {
        std::lock_guard lock(in_flight_mutex_);
        shut_down_ = true;
        if (in_flight_ != nullptr) in_flight_->trigger();
    }
    // Stopped operations give the lock up at once; a later one finds its stop already triggered.
    std::lock_guard lock(mutex_);
    slot_.reset();
}

}  // namespace tavlo
