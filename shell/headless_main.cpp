#include <iostream>
#include <memory>

#include "engine/mcp_manager.h"
#include "shell/commands.h"
#include "shell/headless_harness.h"

int main() {
    std::ios::sync_with_stdio(false);
    // Replies are written from worker threads under the harness's lock; cin's tie would flush
    // cout from the reading thread without it, racing them and repeating lines.
    std::cin.tie(nullptr);
    tavlo::HeadlessHarness harness(std::cout);
    auto registry = tavlo::build_registry({
        .emit = harness.event_sink(),
        .set_always_on_top = [](bool) -> std::expected<void, std::string> {
            return std::unexpected(std::string("no window in the headless harness"));
        },
        .choose_folder = []() -> std::expected<std::optional<std::string>, std::string> {
            return std::unexpected(std::string("no window to choose a folder in"));
        },
        .mcp = std::make_shared<tavlo::McpManager>(),
    });
    tavlo::Dispatcher dispatcher(std::move(registry));
    return harness.run(std::cin, dispatcher);
}
