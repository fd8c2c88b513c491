#pragma once

// Helpers shared by the environment tests, on top of the general test helpers.

#include <optional>
#include <string>

#include "base/test_support.h"

namespace tavlo::testing {

// FL tools are also reached through the uvx runner, so a test that needs `tool` to be missing
// cannot run where either sits in a system directory it does not control. The reason to skip
// the test, if so.
inline std::optional<std::string> system_tool_in_the_way(const std::string& tool) {
    if (!installed_on_machine("uvx") && !installed_on_machine(tool)) return std::nullopt;
    return "a real uvx or " + tool + " is installed in a system directory";
}

}  // namespace tavlo::testing
