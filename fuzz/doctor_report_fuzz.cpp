// The doctor tool's printed output, as the connection doctor reads its report.
#include <cstdint>
#include <optional>

#include "environment/doctor.h"
#include "fuzz/fuzz_support.h"

namespace {

// An agent project that exists, so the checks that look at the disk take both ways.
const std::filesystem::path& default_project() {
    static tavlo::fuzz::ScratchDir dir;
    static const std::filesystem::path path = [] {
        auto p = dir.path() / "Ravik Agent.flp";
        tavlo::fuzz::write_file(p, "flp");
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record =
        tavlo::parse_doctor_json(tavlo::fuzz::as_text(data, size), default_project());
    if (record) {
        // Every record names a project, and reaches the page as JSON.
        if (!record->project_path || !record->project_file.path) __builtin_trap();
        (void)tavlo::json(*record).dump(-1, ' ', false, tavlo::json::error_handler_t::replace);
        (void)tavlo::extract_flp_path_from_plane(record->control_plane);
    }
    (void)tavlo::resolve_active_project_path(record);
    return 0;
}
