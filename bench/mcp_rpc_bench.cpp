// Our engine client against the benchmark's MCP server, for timing side by side with the MCP
// TypeScript SDK client (bench/mcp-sdk/client.mjs):
//   mcp_rpc_bench SERVER CALLS
// starts SERVER and shakes hands as the product does, makes CALLS sequential "run" calls, then
// one call answered with an 8 MiB text, and prints one JSON line of timings. Every answer is
// checked, so a failing client cannot pass for a fast one.
#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/mcp_process.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBigTextBytes = 8 * 1024 * 1024;
constexpr std::string_view kRunCode = "print(fl.tempo)";

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The params of a "run" call, built per call as the engine manager builds them.
nlohmann::json run_params(std::string_view code) {
    return {{"name", "run"}, {"arguments", {{"code", code}}}};
}

// The text of a run answer's first content block, or an empty view when there is none.
std::string_view answer_text(const nlohmann::json& result) {
    if (!result.is_object()) return {};
    const auto content = result.find("content");
    if (content == result.end() || !content->is_array() || content->empty()) return {};
    const auto& block = content->front();
    if (!block.is_object()) return {};
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) return {};
    return text->get_ref<const std::string&>();
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "mcp_rpc_bench: %s\n", message.c_str());
    std::exit(1);
}

// A fresh kernel workspace, removed when the bench ends.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavlo-rpc-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary directory");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
    size_t calls = 0;
    const std::string_view calls_arg = argc == 3 ? argv[2] : "";
    const auto parsed =
        std::from_chars(calls_arg.data(), calls_arg.data() + calls_arg.size(), calls);
    if (argc != 3 || parsed.ec != std::errc() ||
        parsed.ptr != calls_arg.data() + calls_arg.size()) {
        std::fputs("usage: mcp_rpc_bench SERVER CALLS\n", stderr);
        return 2;
    }

    const TempDir kernel_root;
    double big_seconds = 0;
    double big_cpu_seconds = 0;
    size_t big_text_bytes = 0;
    double calls_seconds = 0;
    double calls_cpu_seconds = 0;
    {
        auto process = tavlo::spawn_and_handshake({.program = argv[1]}, kernel_root.path());
        if (!process) fail((process.error()));

        const double wall_start = wall_seconds();
        const double cpu_start = cpu_seconds();
        for (size_t i = 0; i < calls; ++i) {
            auto result = (*process)->send_request("tools/call", run_params(kRunCode));
            if (!result) fail(fmt::format("call {} failed: {}", i + 1, result.error()));
            if (!answer_text(*result).starts_with("{\"outcome\":\"ok\"")) {
                fail(fmt::format("call {} answered {}", i + 1, result->dump()));
            }
        }
        calls_seconds = wall_seconds() - wall_start;
        calls_cpu_seconds = cpu_seconds() - cpu_start;

        const double big_wall_start = wall_seconds();
        const double big_cpu_start = cpu_seconds();
        auto big = (*process)->send_request("tools/call", run_params("big"));
        if (!big) fail("big call failed: " + big.error());
        big_text_bytes = answer_text(*big).size();
        big_seconds = wall_seconds() - big_wall_start;
        big_cpu_seconds = cpu_seconds() - big_cpu_start;
        if (big_text_bytes != kBigTextBytes) {
            fail(fmt::format("big call answered {} text bytes, not {}", big_text_bytes,
                             kBigTextBytes));
        }
    }

    const nlohmann::ordered_json line = {
        {"client", "tavlo"},
        {"calls", calls},
        {"calls_seconds", calls_seconds},
        {"calls_cpu_seconds", calls_cpu_seconds},
        {"calls_per_second", calls_seconds > 0 ? static_cast<double>(calls) / calls_seconds : 0.0},
        {"big_seconds", big_seconds},
        {"big_cpu_seconds", big_cpu_seconds},
        {"big_text_bytes", big_text_bytes},
    };
    std::puts(line.dump().c_str());
    return 0;
}
