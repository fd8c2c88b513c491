// The engine's standard output as the JSON-RPC client reads it: line-delimited and
// length-framed messages, interleaved with log output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/mcp_connection.h"
#include "engine/stderr_tail.h"
#include "fuzz/fuzz_support.h"

namespace {

// Enough for several responses and a framed body; every request reads at least one line.
constexpr int kMaxRequests = 16;

// Less than a pipe holds, so the whole output is written before the connection reads it.
constexpr size_t kMaxInput = 60 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return -1;
    // The engine's standard output, already closed by the engine: a pipe, as in the product.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    tavlo::fuzz::write_all_or_die(output[1], tavlo::fuzz::as_text(data, size));
    ::close(output[1]);
    const int requests = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (requests < 0) {
        std::perror("/dev/null");
        std::abort();
    }

    auto tail = std::make_shared<tavlo::StderrTail>();
    tail->append("engine log line");  // so failures take the standard-error suffix
    tail->mark_finished();            // nothing left to drain: end of output fails at once
    tavlo::McpConnection connection(requests, output[0], tail);
    for (int i = 0; i < kMaxRequests; ++i) {
        const auto result = connection.send_request("tools/call", nlohmann::json::object());
        if (!result) break;
    }
    return 0;
}
