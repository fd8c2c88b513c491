/*
 * Turns one run of the ravik-doctor tool into a DoctorStatus the page can show, whatever the run
 * produced. check_fl_doctor_sync resolves the command, runs it, trims both streams and hands
 * standard output to parse_doctor_json, which reads each plane and the bridge separately so that
 * one bad part does not spoil the rest. When the tool is not found, does not start, is cut short
 * or prints no JSON, a record is built here instead, with status "not_ready" and advice in its fix
 * texts. The project path comes from the project plane where possible and otherwise from the
 * default project.
 */
#include "environment/doctor.h"

#include <limits>

#include "base/child_process.h"
#include "base/path_text.h"
#include "base/text.h"
#include "environment/agent_project.h"
#include "environment/companion_tool.h"
#include "environment/fl_env.h"

namespace tavlo {
namespace fs = std::filesystem;

namespace {

// The doctor runs one at a time; a tool that hangs would otherwise leave the status unknown
// for good.
constexpr auto kDoctorTimeLimit = std::chrono::seconds(60);

template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// The error_code overload keeps a failed lookup, such as a directory that may not be read, from
// throwing; the path then counts as not existing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Field access shared by the object form and the positional array form; null means absent.
class FieldReader {
  public:
    // Keeps a reference, so the JSON value must outlive the reader. Check the value with
    // readable_shape first: get indexes whatever is not an object as an array, which a plain
    // number or string does not allow.
    explicit FieldReader(const json& value) : value_(value) {}

    const json* get(size_t index, const char* key) const {
        const json* found = nullptr;
        if (value_.is_object()) {
            const auto it = value_.find(key);
            if (it != value_.end()) found = &*it;
        } else if (index < value_.size()) {
            found = &value_[index];
        }
        return found != nullptr && !found->is_null() ? found : nullptr;
    }

    // False when the field is present with another type.
    bool optional_string(size_t index, const char* key, std::optional<std::string>& out) const {
        // The three optional readers share one contract: an absent or null field succeeds and
        // leaves out untouched, and a field of another type fails without writing to it.
        const json* v = get(index, key);
        if (v == nullptr) return true;
        if (!v->is_string()) return false;
        out = v->get<std::string>();
        return true;
    }

    bool optional_bool(size_t index, const char* key, std::optional<bool>& out) const {
        const json* v = get(index, key);
        if (v == nullptr) return true;
        if (!v->is_boolean()) return false;
        out = v->get<bool>();
        return true;
    }

    bool optional_u32(size_t index, const char* key, std::optional<uint32_t>& out) const {
        const json* v = get(index, key);
        if (v == nullptr) return true;
        // The JSON parser stores -1 as a signed integer and 5.0 as a float, so both fail here.
        // 4294967296 passes this test and is stopped by the range check below, before the cast
        // could turn it into 0.
        if (!v->is_number_unsigned()) return false;
        const auto n = v->get<uint64_t>();
        if (n > std::numeric_limits<uint32_t>::max()) return false;
        out = static_cast<uint32_t>(n);
        return true;
    }

  private:
    const json& value_;
};

// A short array is fine because its missing tail reads as absent, but an array with more entries
// than known fields is refused. For a plane, six entries are accepted and seven are not.
bool readable_shape(const json& value, size_t field_count) {
    return value.is_object() || (value.is_array() && value.size() <= field_count);
}

PlaneStatus unavailable_plane() {
    return PlaneStatus::disconnected("Unavailable", "Check FL Studio setup");
}

std::optional<std::string> string_key(const json& report, const char* key) {
    if (!report.is_object()) return std::nullopt;
    const auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Unlike FieldReader::get, this returns a JSON null as a present value; the from_json functions
// then refuse it, so a null plane ends up the same as a missing one.
const json* key_of(const json& report, const char* key) {
    if (!report.is_object()) return nullptr;
    const auto it = report.find(key);
    return it == report.end() ? nullptr : &*it;
}

// Common base of the records made without a report. The bridge, sound_search and stem_split stay
// empty and are sent as null.
DoctorStatus built_record(const fs::path& default_project) {
    DoctorStatus record;
    record.status = "not_ready";
    record.project_path = path_text(default_project);
    return record;
}

// Stays not installed even if the project file exists, because the command itself was not found.
// The file's existence shows only in project_file, which drops its fix text when the file is
// there.
DoctorStatus not_installed_record(const fs::path& default_project) {
    DoctorStatus record = built_record(default_project);
    const bool exists = path_exists(default_project);
    record.installed = false;
    record.control_plane = PlaneStatus::disconnected(
        "FL Studio engine is not installed yet.",
        "Click 'Set Up FL Studio Automatically' to install the engine and Bridge.");
    record.note_plane = PlaneStatus::disconnected("Ravik Bridge is not installed.",
                                                  "Run 1-click setup with FL Studio closed.");
    record.project_file.connected = exists;
    record.project_file.detail = path_text(default_project);
    record.project_file.path = path_text(default_project);
    if (!exists) record.project_file.fix = "Run 1-click setup to create Ravik Agent.flp.";
    return record;
}

DoctorStatus cannot_start_record(const fs::path& default_project, const fs::path& program,
                                 const std::string& error) {
    DoctorStatus record = built_record(default_project);
    record.installed = false;
    record.control_plane.connected = false;
    record.control_plane.detail = "Could not invoke " + path_text(program) + ": " + error;
    record.control_plane.fix = "Run 1-click setup to install uv and velkor.";
    record.note_plane = PlaneStatus::disconnected("Not checked", "Run 1-click setup.");
    record.project_file = PlaneStatus::disconnected("Not checked", "Run 1-click setup.");
    return record;
}

// The tool did run, so here an existing project file is enough to count as installed. The detail
// prefers standard error, then standard output, then a fixed sentence, and is copied because both
// views point into the caller's buffers.
DoctorStatus no_report_record(const fs::path& default_project, std::string_view out,
                              std::string_view err) {
    DoctorStatus record = built_record(default_project);
    const bool exists = path_exists(default_project);
    record.installed = exists;
    record.control_plane.connected = false;
    record.control_plane.detail = !err.empty()   ? std::string(err)
                                  : !out.empty() ? std::string(out)
                                                 : "ravik-doctor exited without JSON output";
    record.control_plane.fix = "Run 1-click setup to install or repair Tavlo.";
    record.note_plane = PlaneStatus::disconnected("Waiting for Ravik Bridge.",
                                                  "Open Ravik Agent.flp in FL Studio.");
    record.project_file.connected = exists;
    record.project_file.detail = path_text(default_project);
    record.project_file.path = path_text(default_project);
    return record;
}

}  // namespace

PlaneStatus PlaneStatus::disconnected(std::string detail_text, std::string fix_text) {
    PlaneStatus plane;
    plane.detail = std::move(detail_text);
    plane.fix = std::move(fix_text);
    return plane;
}

// The indexes are the positions of the array form, so they must not be reordered. Only connected
// is required: [false,"waiting"] is a full plane with the other four fields empty, while a single
// field of the wrong type rejects the plane as a whole.
std::optional<PlaneStatus> PlaneStatus::from_json(const json& value) {
    if (!readable_shape(value, 6)) return std::nullopt;
    const FieldReader fields(value);
    const json* connected = fields.get(0, "connected");
    if (connected == nullptr || !connected->is_boolean()) return std::nullopt;
    PlaneStatus plane;
    plane.connected = connected->get<bool>();
    if (!fields.optional_string(1, "detail", plane.detail) ||
        !fields.optional_string(2, "fix", plane.fix) ||
        !fields.optional_string(3, "path", plane.path) ||
        !fields.optional_u32(4, "fl_pid", plane.fl_pid) ||
        !fields.optional_bool(5, "fl_pid_alive", plane.fl_pid_alive)) {
        return std::nullopt;
    }
    return plane;
}

json PlaneStatus::to_json() const {
    return json{{"connected", connected},    {"detail", or_null(detail)},
                {"fix", or_null(fix)},       {"path", or_null(path)},
                {"fl_pid", or_null(fl_pid)}, {"fl_pid_alive", or_null(fl_pid_alive)}};
}

std::optional<BridgeInstallStatus> BridgeInstallStatus::from_json(const json& value) {
    if (!readable_shape(value, 4)) return std::nullopt;
    const FieldReader fields(value);
    const json* installed = fields.get(0, "installed");
    if (installed == nullptr || !installed->is_boolean()) return std::nullopt;
    BridgeInstallStatus bridge;
    bridge.installed = installed->get<bool>();
    std::optional<std::string> path;
    if (!fields.optional_string(1, "path", path) ||
        !fields.optional_string(2, "source", bridge.source) ||
        !fields.optional_string(3, "sha256", bridge.sha256)) {
        return std::nullopt;
    }
    // path is not optional in the record, so an absent one becomes an empty string, whereas source
    // and sha256 stay empty optionals and are sent as null.
    bridge.path = path.value_or("");
    return bridge;
}

json BridgeInstallStatus::to_json() const {
    return json{{"installed", installed},
                {"path", path},
                {"source", or_null(source)},
                {"sha256", or_null(sha256)}};
}

json DoctorStatus::to_json() const {
    return json{{"status", status},
                {"installed", installed},
                {"control_plane", control_plane.to_json()},
                {"note_plane", note_plane.to_json()},
                {"project_file", project_file.to_json()},
                {"bridge", bridge ? bridge->to_json() : json(nullptr)},
                {"sound_search", or_null(sound_search)},
                {"stem_split", or_null(stem_split)},
                {"project_path", or_null(project_path)}};
}

std::optional<DoctorStatus> parse_doctor_json(std::string_view output,
                                              const fs::path& default_project_path) {
    const std::string_view candidate = find_report_candidate(output, /*accept_arrays=*/false);
    // Parsing without exceptions gives a discarded value for bad text, and that is the one case
    // with no record. Valid JSON that is not an object, such as 42, still yields a record, because
    // the key lookups below find nothing and the defaults apply.
    const json report = json::parse(candidate, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded()) return std::nullopt;

    DoctorStatus record;
    record.status = string_key(report, "status").value_or("not_ready");
    // A missing plane and an unreadable one give the same "Unavailable" placeholder, so the rest
    // of the report stays usable.
    auto plane = [&](const char* key) {
        const json* value = key_of(report, key);
        if (value == nullptr) return unavailable_plane();
        return PlaneStatus::from_json(*value).value_or(unavailable_plane());
    };
    record.control_plane = plane("control_plane");
    record.note_plane = plane("note_plane");
    record.project_file = plane("project_file");
    if (const json* bridge = key_of(report, "bridge")) {
        record.bridge = BridgeInstallStatus::from_json(*bridge);
    }

    // This must come before the path is filled in below: extract_flp_path_from_plane looks at path
    // first, so a default written there earlier would hide a project named in the detail text.
    const fs::path project_path =
        extract_flp_path_from_plane(record.project_file).value_or(default_project_path);
    if (!record.project_file.path) record.project_file.path = path_text(project_path);

    // One sign is enough. A report with status "no" and no bridge still counts as installed if the
    // project file exists or if the control or note plane is connected.
    record.installed = record.status == "ok" || (record.bridge && record.bridge->installed) ||
                       path_exists(project_path) || record.control_plane.connected ||
                       record.note_plane.connected;
    record.sound_search = string_key(report, "sound_search");
    record.stem_split = string_key(report, "stem_split");
    record.project_path = path_text(project_path);
    return record;
}

// Tries the sources from most to least explicit. A path field ending in ".flp" is taken without
// checking that the file exists, and the comparison is case-sensitive, so "X.FLP" is passed over;
// paths found in the detail text must exist.
std::optional<fs::path> extract_flp_path_from_plane(const PlaneStatus& plane) {
    if (plane.path && fs::path(*plane.path).extension() == ".flp") return fs::path(*plane.path);
    if (!plane.detail) return std::nullopt;
    const std::string_view detail = trim_unicode_white_space(*plane.detail);
    if (detail.size() >= 4 && detail.ends_with(".flp") && path_exists(fs::path(detail))) {
        return fs::path(detail);
    }
    const size_t flp = detail.find(".flp");
    if (flp == std::string_view::npos) return std::nullopt;
    // Cuts right after the first ".flp". "Loaded /a/My Songs/Beat.flp (2 tracks), other.flp"
    // becomes "Loaded /a/My Songs/Beat.flp", and the scan then tries "/a/My Songs/Beat.flp" first.
    const std::string_view cut = detail.substr(0, flp + 4);
    // A path embedded in a sentence: the earliest "/" that starts an existing file wins, so
    // directories with spaces in their names are kept whole.
    for (size_t slash = cut.find('/'); slash != std::string_view::npos;
         slash = cut.find('/', slash + 1)) {
        const fs::path candidate(cut.substr(slash));
        if (path_exists(candidate)) return candidate;
    }
    // Backslash paths have no "/" to start from, so the last drive root before the cut is used as
    // the start instead.
    for (const std::string_view root : {"C:\\", "D:\\"}) {
        const size_t start = cut.rfind(root);
        if (start == std::string_view::npos) continue;
        const fs::path candidate(cut.substr(start));
        if (path_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

// A recorded path is used only while it exists. After that the project plane decides, and its path
// field may name a missing file; the default is returned unchecked too, so callers can receive a
// path with no file behind it.
fs::path resolve_active_project_path(const std::optional<DoctorStatus>& doctor) {
    if (doctor) {
        if (doctor->project_path && path_exists(fs::path(*doctor->project_path))) {
            return fs::path(*doctor->project_path);
        }
        if (auto from_plane = extract_flp_path_from_plane(doctor->project_file)) return *from_plane;
    }
    return default_agent_project_path();
}

DoctorStatus check_fl_doctor_sync() {
    const fs::path default_project = default_agent_project_path();
    const auto invocation = resolve_fl_command("ravik-doctor");
    if (!invocation) return not_installed_record(default_project);

    auto captured = run_companion_tool(*invocation, {}, kDoctorTimeLimit);
    if (!captured)
        return cannot_start_record(default_project, invocation->program, captured.error());

    // A report cut short is no report; the detail says why.
    if (captured->cut_short) return no_report_record(default_project, "", *captured->cut_short);
    // These two strings own the text that the trimmed views below point into, so they must live
    // until the record is built.
    const std::string out = lossy_utf8(captured->out);
    const std::string err = lossy_utf8(captured->err);
    const std::string_view out_trimmed = trim_unicode_white_space(out);
    const std::string_view err_trimmed = trim_unicode_white_space(err);
    // The exit status is not consulted: a readable report counts even when the tool ends with an
    // error code.
    if (auto record = parse_doctor_json(out_trimmed, default_project)) return *record;
    return no_report_record(default_project, out_trimmed, err_trimmed);
}

}  // namespace tavlo
