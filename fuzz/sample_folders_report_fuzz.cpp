// The sample-folder tool's printed output, as the sample-folder command reads its report.
#include <cstdint>

#include "environment/sample_folders.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto result =
        tavlo::parse_sample_folders_cli_json("sync", tavlo::fuzz::as_text(data, size));
    if (result) {
        if (result->action != "sync") __builtin_trap();
        (void)tavlo::json(*result).dump(-1, ' ', false, tavlo::json::error_handler_t::replace);
    }
    return 0;
}
