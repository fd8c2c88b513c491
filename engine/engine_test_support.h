#pragma once

// Helpers shared by the engine tests: the fake engine and what it leaves behind.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "engine/mcp_process.h"

namespace tavlo::testing {

// The JSON lines of a log file written by the fake engine.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// The Python that runs the stand-ins: the system one when present, else the first on PATH.
inline std::string python_program() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Launches engine/testdata/fake_engine.py with its state in `state_dir`.
inline CommandSpec fake_engine_spec(const std::filesystem::path& state_dir,
                                    const std::string& plan) {
    return CommandSpec{
        .program = python_program(),
        .args = {"-u", std::string(TAVLO_SOURCE_DIR) + "/engine/testdata/fake_engine.py"},
        .env = {{"FAKE_ENGINE_DIR", state_dir.string()}, {"FAKE_ENGINE_PLAN", plan}},
    };
}

}  // namespace tavlo::testing
