// One command request as the page's script message or a headless harness line carries it.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "shell/command_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto request = tavlo::parse_command_request(tavlo::fuzz::as_text(data, size));
    if (request) {
        // Both channels rely on this: missing or null args never reach a command as null.
        if (request->args.is_null()) std::abort();
        // The reply is written with the request's id in it.
        (void)request->id.dump(-1, ' ', false, tavlo::json::error_handler_t::replace);
    } else if (request.error().message.empty()) {
        std::abort();
    }
    return 0;
}
