#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/doctor.h"

namespace tavlo {

// One line of setup progress, as the page receives it in a "setup-progress" event.
struct SetupProgressEvent {
    std::string step;  // "bootstrap", "install", "doctor" or "complete"
    std::string status;
    std::string line;

    bool operator==(const SetupProgressEvent&) const = default;
};

struct SetupStepSummary {
    std::string name;
    std::string status;  // "ok" or "error"
    std::string detail;
};

struct SetupResult {
    bool ok = false;  // the installer exited with status zero
    std::vector<SetupStepSummary> steps;
    std::vector<std::string> logs;
    std::string agent_project_path;
    DoctorStatus doctor;
};

void to_json(json& out, const SetupProgressEvent& event);
void to_json(json& out, const SetupStepSummary& step);
void to_json(json& out, const SetupResult& result);

using SetupProgressSink = std::function<void(const SetupProgressEvent&)>;

struct InstallerCommand {
    std::string program;
    std::vector<std::string> args;
};

// The installer run when no local script is configured: fetches the published install script
// over HTTPS and runs it, falling back to installing uv and running ravik-install. Without an
// install-script URL it goes straight to that fallback.
std::string built_in_install_script(std::optional<std::string_view> install_script_url,
                                    std::string_view uv_installer_url);

// Runs the installer, reporting each non-blank output line as an "install" event and adding it to
// `logs`; standard error follows once standard output has ended. True when it exited with zero.
std::expected<bool, std::string> stream_command_output(const InstallerCommand& command,
                                                       std::vector<std::string>& logs,
                                                       const SetupProgressSink& progress);

// Installs the engine and the Bridge, then checks the connection with the doctor.
std::expected<SetupResult, std::string> run_setup_sync(const SetupProgressSink& progress);

}  // namespace tavlo
