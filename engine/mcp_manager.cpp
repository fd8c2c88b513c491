#include "engine/mcp_manager.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/path_text.h"
#include "environment/fl_env.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPoisoned = "MCP client mutex poisoned";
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

}  // namespace

McpManager::McpManager() : McpManager(std::nullopt, std::nullopt) {}

McpManager::McpManager(std::optional<CommandSpec> launch_spec_override,
                       std::optional<fs::path> kernel_workspace_override, EngineStarter starter)
    : launch_spec_override_(std::move(launch_spec_override)),
      kernel_workspace_override_(std::move(kernel_workspace_override)),
      starter_(std::move(starter)) {}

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

std::expected<void, std::string> McpManager::ensure_live_engine() {
    if (slot_ && slot_->is_running()) return {};
    auto launch = resolve_spec();
    if (!launch) return std::unexpected(launch.error());
    auto fresh = starter_(launch->spec, launch->kernel_root);
    if (!fresh) return std::unexpected(fresh.error());
    slot_ = std::move(*fresh);
    return {};
}

std::expected<McpRunExecutionResult, std::string> McpManager::execute_run(const std::string& code) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisoned));
    try {
        return execute_run_locked(code);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

std::expected<McpRunExecutionResult, std::string> McpManager::execute_run_locked(
    const std::string& code) {
    if (auto ensured = ensure_live_engine(); !ensured) return std::unexpected(ensured.error());
    // Taken once, before the first attempt, and kept for a retry.
    const WavSnapshot before = snapshot_wav_files(slot_->kernel_root);
    const auto started = std::chrono::steady_clock::now();
    const nlohmann::json params = run_params(code);

    nlohmann::json raw;
    if (auto first = slot_->send_request("tools/call", params)) {
        raw = std::move(*first);
    } else {
        const std::string first_error = std::move(first.error());
        auto launch = resolve_spec();
        if (!launch) return std::unexpected(launch.error());
        auto fresh = starter_(launch->spec, launch->kernel_root);
        if (!fresh) {
            slot_.reset();
            return std::unexpected(first_error);
        }
        auto second = (*fresh)->send_request("tools/call", params);
        slot_ = std::move(*fresh);
        if (!second) return std::unexpected(first_error + "; retry failed: " + second.error());
        raw = std::move(*second);
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto duration_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const fs::path kernel_root = slot_ ? slot_->kernel_root : system_temp_dir();
    return parse_mcp_run_result(raw, kernel_root, before, duration_ms);
}

std::expected<std::string, std::string> McpManager::get_manual() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisoned));
    try {
        if (auto ensured = ensure_live_engine(); !ensured) return std::unexpected(ensured.error());
        return slot_->run_manual;
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

void McpManager::try_flush_live_save() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    try {
        if (!slot_ || !slot_->is_running()) return;
        (void)slot_->send_request("tools/call", run_params(std::string(kLiveSaveSnippet)));
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

}  // namespace tavlo
