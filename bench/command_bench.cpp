// The in-process side of the bridge benchmark: one command of the real registry, timed around
// its own run only (no process start-up, no transport), so that bench/app_bench.py can set the
// page's call-to-promise time against it.
//   command_bench COMMAND ARGS_JSON RUNS
// Prints one JSON line: {"ms": [...], "bytes": N} (N: the size of the last result as JSON).
// The first run is a warm-up and is not printed (for engine commands it starts the engine).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/mcp_manager.h"
#include "shell/command_registry.h"
#include "shell/commands.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: command_bench COMMAND ARGS_JSON RUNS\n");
        return 2;
    }
    auto registry = tavlo::build_registry({
        .emit = [](std::string_view, const tavlo::json&) {},
        .set_always_on_top = [](bool) -> std::expected<void, std::string> {
            return std::unexpected(std::string("no window in the benchmark"));
        },
        .mcp = std::make_shared<tavlo::McpManager>(),
    });
    const auto* command = registry->find(argv[1]);
    if (command == nullptr) {
        std::fprintf(stderr, "command_bench: no command %s\n", argv[1]);
        return 2;
    }
    const auto args = tavlo::json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) {
        std::fprintf(stderr, "command_bench: the arguments are not JSON\n");
        return 2;
    }
    if (auto rejection = tavlo::validate_args(*command, args)) {
        std::fprintf(stderr, "command_bench: %s\n", rejection->c_str());
        return 2;
    }
    const int runs = std::atoi(argv[3]);
    nlohmann::json times = nlohmann::json::array();
    std::size_t bytes = 0;
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = command->run(args);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!result) {
            std::fprintf(stderr, "command_bench: %s failed: %s\n", argv[1], result.error().c_str());
            return 1;
        }
        // The result as the shell hands it to the page: serialised once.
        bytes = result->dump().size();
        if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    std::printf("%s\n", nlohmann::json{{"ms", times}, {"bytes", bytes}}.dump().c_str());
    return 0;
}
