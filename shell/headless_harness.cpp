/*
 * Serves commands over text streams, one JSON request per line. run parses each line and
 * dispatches it, and the callback writes the reply whenever the command finishes. Replies and
 * events all leave through write_line, whose mutex keeps lines from different threads whole.
 */
#include "shell/headless_harness.h"

#include <string>
#include <utility>

#include "shell/command_request.h"

namespace tavlo {

void HeadlessHarness::write_line(const json& message) {
    // Invalid UTF-8 in a result is replaced instead of making dump throw and losing the reply.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex_);
    out_ << text;
    out_.put('\n');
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
        auto request = parse_command_request(line);
        if (!request) {
            write_line({{"id", std::move(request.error().id)},
                        {"ok", false},
                        {"error", std::move(request.error().message)}});
            continue;
        }
        // The callback keeps its own copy of the id, since it may run after later lines have been
        // read.
        json id = std::move(request->id);
        dispatcher.dispatch(request->command, request->args, [this, id](CommandResult result) {
            json reply = json::object();
            reply["id"] = id;
            reply["ok"] = result.has_value();
            if (result) {
                reply["result"] = std::move(*result);
            } else {
                reply["error"] = std::move(result.error());
            }
            write_line(reply);
        });
    }
    // The callbacks use this object and its stream, so run must not return before they are done.
    dispatcher.wait_idle();
    return 0;
}

}  // namespace tavlo
