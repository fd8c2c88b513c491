#pragma once

// Helpers for tests that drive commands through the shell's dispatcher.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "shell/command_registry.h"

namespace tavlo::testing {

// Dispatches one command and waits for its completion. A command that never completes fails
// the test instead of hanging it; the promise is shared so that a late completion stays safe.
inline CommandResult dispatch_and_wait(Dispatcher& dispatcher, std::string_view name,
                                       const json& args,
                                       std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto result = promise->get_future();
    dispatcher.dispatch(name, args,
                        [promise](CommandResult r) { promise->set_value(std::move(r)); });
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not complete within " << deadline.count() << " s";
        return std::unexpected("no answer within " + std::to_string(deadline.count()) + " s");
    }
    return result.get();
}

}  // namespace tavlo::testing
