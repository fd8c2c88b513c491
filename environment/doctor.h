#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavlo {

// One connection the doctor checks (engine to FL Studio, the Bridge, the agent project file).
struct PlaneStatus {
    bool connected = false;
    std::optional<std::string> detail;
    std::optional<std::string> fix;
    std::optional<std::string> path;
    std::optional<uint32_t> fl_pid;
    std::optional<bool> fl_pid_alive;

    static PlaneStatus disconnected(std::string detail, std::string fix);
    // An object (other keys ignored) or an array read positionally; none when unreadable.
    static std::optional<PlaneStatus> from_json(const json& value);
    bool operator==(const PlaneStatus&) const = default;
};

struct BridgeInstallStatus {
    bool installed = false;
    std::string path;
    std::optional<std::string> source;
    std::optional<std::string> sha256;

    static std::optional<BridgeInstallStatus> from_json(const json& value);
    bool operator==(const BridgeInstallStatus&) const = default;
};

struct DoctorStatus {
    std::string status;
    bool installed = false;
    PlaneStatus control_plane;
    PlaneStatus note_plane;
    PlaneStatus project_file;
    std::optional<BridgeInstallStatus> bridge;
    std::optional<std::string> sound_search;
    std::optional<std::string> stem_split;
    std::optional<std::string> project_path;

    bool operator==(const DoctorStatus&) const = default;
};

void to_json(json& out, const PlaneStatus& plane);
void to_json(json& out, const BridgeInstallStatus& bridge);
void to_json(json& out, const DoctorStatus& doctor);

// Runs the doctor tool and always answers with a complete record; blocks while the tool runs.
DoctorStatus check_fl_doctor_sync();

// Reads the tool's report out of its output; none when no JSON could be read at all.
std::optional<DoctorStatus> parse_doctor_json(std::string_view output,
                                              const std::filesystem::path& default_project_path);

std::optional<std::filesystem::path> extract_flp_path_from_plane(const PlaneStatus& plane);

// The project file to save and copy: the doctor's when it names one, else the default.
std::filesystem::path resolve_active_project_path(const std::optional<DoctorStatus>& doctor);

}  // namespace tavlo
