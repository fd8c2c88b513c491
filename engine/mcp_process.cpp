/*
 * Launches the engine as a child process, takes it through the MCP handshake and ends it again.
 * spawn_and_handshake hands the child and its pipes to an ActiveMcpProcess before the first
 * message, so a later failure cleans up by dropping that object. The handshake order is fixed:
 * initialize, the notification, then tools/list, whose answer supplies the stored run manual. The
 * tail of standard error is shared by its reader and the connection.
 */
#include "engine/mcp_process.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "base/path_text.h"
#include "base/system_error.h"
#include "environment/fl_env.h"
#include "tavlo_settings.h"

namespace tavlo {

// `stderr_tail` is copied into stderr_tail_ and then moved into the connection. Members are set up
// in declaration order, so stderr_tail_ must stay declared before connection_, or it would copy an
// emptied pointer.
ActiveMcpProcess::ActiveMcpProcess(ChildProcess child, std::filesystem::path root, int input_fd,
                                   int output_fd, std::shared_ptr<StderrTail> stderr_tail,
                                   std::chrono::milliseconds stderr_grace)
    : kernel_root(std::move(root)),
      child_(std::move(child)),
      stderr_tail_(stderr_tail),
      connection_(input_fd, output_fd, std::move(stderr_tail), stderr_grace) {}

ActiveMcpProcess::~ActiveMcpProcess() {
    // Kill and reap first; the pipes close afterwards with the connection, and the standard
    // error reader then ends on its own.
    (void)child_.kill();
    (void)child_.wait();
}

bool ActiveMcpProcess::is_running() {
    auto status = child_.try_wait();
    // A failed check holds no value, an exited child holds a status, and a running one holds an
    // empty optional; only the last counts as running.
    return status.has_value() && !status->has_value();
}

std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> spawn_and_handshake(
    const CommandSpec& spec, const std::filesystem::path& kernel_root, const StopSignal* stop,
    std::chrono::milliseconds stderr_grace) {
    std::error_code ec;
    std::filesystem::create_directories(kernel_root, ec);
    if (ec) {
        return std::unexpected(fmt::format("Failed creating kernel workspace {}: {}",
                                           path_text(kernel_root), system_error_text(ec.value())));
    }

    SpawnOptions options{
        .program = spec.program,
        .args = spec.args,
        .env = {{"PATH", augmented_path_env()}, {"RAVIK_KERNEL_ROOT", kernel_root.native()}},
        .pipe_stdin = true,
        .pipe_stdout = true,
        .pipe_stderr = true,
        // Whatever the engine starts (a render, a helper) goes when the engine goes.
        .own_process_group = true,
    };
    // Appended last so that the launcher's pairs win: with RAVIK_KERNEL_ROOT=/elsewhere in
    // `spec.env` the engine sees that path, while `kernel_root` stays the directory created above.
    options.env.insert(options.env.end(), spec.env.begin(), spec.env.end());
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
        return std::unexpected(fmt::format("Failed launching local Ravik server ({}): {}",
                                           spec.program, spawned.error()));
    }
    ChildProcess child = std::move(*spawned);
    const int input_fd = child.take_stdin();
    const int output_fd = child.take_stdout();
    const int stderr_fd = child.take_stderr();
    auto tail = std::make_shared<StderrTail>();
    // From here on the process object owns the child and the pipes; returning an error
    // discards it, which kills and reaps the child.
    auto process = std::make_unique<ActiveMcpProcess>(std::move(child), kernel_root, input_fd,
                                                      output_fd, tail, stderr_grace);
    if (input_fd < 0) {
        // The process object owns the other two descriptors but not this one, so an early return
        // has to close it.
        if (stderr_fd >= 0) ::close(stderr_fd);
        return std::unexpected(std::string("Failed opening MCP stdin pipe"));
    }
    if (output_fd < 0) {
        if (stderr_fd >= 0) ::close(stderr_fd);
        return std::unexpected(std::string("Failed opening MCP stdout pipe"));
    }
    if (stderr_fd >= 0) {
        start_stderr_reader(stderr_fd, tail);
    } else {
        // No reader will finish this tail, so it is marked here; an error that quotes it could
        // otherwise wait out the grace.
        tail->mark_finished();
    }

    const nlohmann::json initialize = {
        {"protocolVersion", "2024-11-05"},
        {"capabilities", nlohmann::json::object()},
        {"clientInfo", {{"name", "tavlo-desktop"}, {"version", settings::kAppVersion}}},
    };
    if (auto init = process->send_request("initialize", initialize, stop); !init) {
        return std::unexpected(init.error());
    }
    // Null params are left out of the message, whereas the empty object for tools/list is sent as
    // {}.
    if (auto sent = process->send_notification("notifications/initialized", nullptr, stop); !sent) {
        return std::unexpected(sent.error());
    }
    auto tools = process->send_request("tools/list", nlohmann::json::object(), stop);
    if (!tools) return std::unexpected(tools.error());
    process->run_manual = extract_run_manual_from_tools(*tools);
    return process;
}

std::string extract_run_manual_from_tools(const nlohmann::json& result) {
    if (!result.is_object()) return {};
    const auto tools = result.find("tools");
    if (tools == result.end() || !tools->is_array() || tools->empty()) return {};
    // The first tool stands in unless one is named "run"; if several are, the first of them wins.
    const nlohmann::json* picked = &tools->front();
    for (const auto& tool : *tools) {
        if (!tool.is_object()) continue;
        const auto name = tool.find("name");
        if (name != tool.end() && name->is_string() &&
            name->get_ref<const std::string&>() == "run") {
            picked = &tool;
            break;
        }
    }
    if (!picked->is_object()) return {};
    const auto description = picked->find("description");
    // A "run" tool without a text description gives an empty manual; the first tool is not tried
    // after it.
    if (description == picked->end() || !description->is_string()) return {};
    return description->get<std::string>();
}

}  // namespace tavlo
