#include "shell/headless_harness.h"

#include <string>

namespace tavlo {

void HeadlessHarness::write_line(const json& message) {
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex_);
    out_ << line << '\n';
    out_.flush();
}

EventSink HeadlessHarness::event_sink() {
    return [this](std::string_view event, const json& payload) {
        write_line({{"event", event}, {"payload", payload}});
    };
}

int HeadlessHarness::run(std::istream& in, Dispatcher& dispatcher) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
            !request["command"].is_string()) {
            write_line({{"id", request.is_object() && request.contains("id") ? request["id"] : json()},
                        {"ok", false},
                        {"error", "invalid request: expected {\"id\", \"command\", \"args\"}"}});
            continue;
        }
        json id = request.contains("id") ? request["id"] : json();
        json args = request.contains("args") ? request["args"] : json::object();
        dispatcher.dispatch(request["command"].get<std::string>(), args, [this, id](CommandResult result) {
            if (result) {
                write_line({{"id", id}, {"ok", true}, {"result", *result}});
            } else {
                write_line({{"id", id}, {"ok", false}, {"error", result.error()}});
            }
        });
    }
    dispatcher.wait_idle();
    return 0;
}

}  // namespace tavlo
