// The MCP server that both JSON-RPC clients of the benchmark talk to:
//   mcp_bench_server
// Newline-delimited JSON-RPC 2.0 on standard input and output, one tool "run". Every answer is
// built once at start-up, so a call costs the server one small parse and one write, and the
// clients, not the server, are what the benchmark measures. A "run" whose code is "big" answers
// with one text of exactly kBigTextBytes bytes.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

// Keys keep their order, so a run text starts with its outcome as the engine's does.
using json = nlohmann::ordered_json;

constexpr size_t kBigTextBytes = 8 * 1024 * 1024;

// What the engine's run answers look like: a JSON text in a text content block.
json run_answer(std::string_view stdout_text) {
    const json payload = {{"outcome", "ok"},          {"stdout", stdout_text},
                          {"result", "142"},          {"traceback", nullptr},
                          {"actions", json::array()}, {"render_path", nullptr}};
    return {{"content", json::array({{{"type", "text"}, {"text", payload.dump()}}})},
            {"isError", false}};
}

// A run answer whose text is exactly kBigTextBytes long: stdout of many short lines, padded.
json big_run_answer() {
    const std::string empty_text = run_answer("").at("content").at(0).at("text");
    constexpr std::string_view kLine =
        "bar 001 beat 1: kick 36 vel 100, hat 42 vel 80, bass F1 vel 96\n";
    // In the JSON text each line feed takes two bytes ("\n").
    constexpr size_t kLineTextBytes = kLine.size() + 1;
    const size_t budget = kBigTextBytes - empty_text.size();
    std::string stdout_text;
    stdout_text.reserve(budget);
    for (size_t lines = budget / kLineTextBytes; lines > 0; --lines) stdout_text += kLine;
    stdout_text.append(budget % kLineTextBytes, '.');
    json answer = run_answer(stdout_text);
    if (answer["content"][0]["text"].get_ref<const std::string&>().size() != kBigTextBytes) {
        std::fputs("mcp_bench_server: big answer has the wrong size\n", stderr);
        std::exit(1);
    }
    return answer;
}

// Everything of a response after its id, ready to write.
std::string result_tail(const json& result) { return ",\"result\":" + result.dump() + "}\n"; }

std::string error_tail(int code, std::string_view message) {
    return ",\"error\":" + json{{"code", code}, {"message", message}}.dump() + "}\n";
}

struct Answers {
    std::string initialize =
        result_tail({{"protocolVersion", "2024-11-05"},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "mcp-bench-server"}, {"version", "1.0.0"}}}});
    std::string tools =
        result_tail({{"tools", json::array({{{"name", "run"},
                                             {"description", "Runs Python code inside the studio."},
                                             {"inputSchema",
                                              {{"type", "object"},
                                               {"properties", {{"code", {{"type", "string"}}}}},
                                               {"required", json::array({"code"})}}}}})}});
    std::string empty = result_tail(json::object());
    std::string small_run = result_tail(run_answer("tempo 142\n"));
    std::string big_run = result_tail(big_run_answer());
    std::string unknown_method = error_tail(-32601, "Method not found");
    std::string bad_params = error_tail(-32602, "Invalid params: expected run with a code string");
    std::string bad_request = error_tail(-32600, "Invalid Request");
    std::string parse_error = error_tail(-32700, "Parse error");
};

// False when the client has gone away.
bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

const std::string& tools_call_answer(const Answers& answers, const json& params) {
    if (!params.is_object()) return answers.bad_params;
    const auto name = params.find("name");
    const auto arguments = params.find("arguments");
    if (name == params.end() || *name != "run" || arguments == params.end() ||
        !arguments->is_object()) {
        return answers.bad_params;
    }
    const auto code = arguments->find("code");
    if (code == arguments->end() || !code->is_string()) return answers.bad_params;
    return code->get_ref<const std::string&>() == "big" ? answers.big_run : answers.small_run;
}

// Answers one whole request line; false when the answer could not be written.
bool answer_line(const Answers& answers, std::string_view line) {
    const json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    std::string id = "null";
    const std::string* tail = &answers.parse_error;
    if (!message.is_discarded()) {
        tail = &answers.bad_request;
        if (message.is_object()) {
            const auto id_member = message.find("id");
            const auto method = message.find("method");
            if (id_member == message.end()) return true;  // a notification
            id = id_member->dump();
            if (method != message.end() && method->is_string()) {
                const auto& name = method->get_ref<const std::string&>();
                const auto params = message.find("params");
                const json no_params;
                if (name == "tools/call") {
                    tail =
                        &tools_call_answer(answers, params == message.end() ? no_params : *params);
                } else if (name == "initialize") {
                    tail = &answers.initialize;
                } else if (name == "tools/list") {
                    tail = &answers.tools;
                } else if (name == "ping") {
                    tail = &answers.empty;
                } else {
                    tail = &answers.unknown_method;
                }
            }
        }
    }
    std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + id;
    if (tail->size() < 4096) return write_all(head + *tail);
    return write_all(head) && write_all(*tail);
}

}  // namespace

int main() {
    // A client that has gone away shows up as EPIPE on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    const Answers answers;

    std::string pending;
    size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "mcp_bench_server: reading stdin: %s\n", std::strerror(errno));
            return 1;
        }
        // End of input: the client is done. A partial last line is no request.
        if (n == 0) return 0;
        pending.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            const size_t newline = pending.find('\n', scanned);
            if (newline == std::string::npos) break;
            std::string_view line(pending.data() + start, newline - start);
            const size_t first = line.find_first_not_of(" \t\r");
            line = first == std::string_view::npos ? std::string_view() : line.substr(first);
            line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
            if (!line.empty() && !answer_line(answers, line)) return 0;
            start = newline + 1;
            scanned = start;
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
}
