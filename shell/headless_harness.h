#pragma once

#include <istream>
#include <mutex>
#include <ostream>

#include "shell/command_registry.h"

namespace tavlo {

// JSON lines in, JSON lines out: every command reachable without a window.
// Requests {"id", "command", "args"} run concurrently; replies and events are written in
// completion order; at end of input the harness waits for requests in flight.
class HeadlessHarness {
  public:
    explicit HeadlessHarness(std::ostream& out) : out_(out) {}
    EventSink event_sink();
    int run(std::istream& in, Dispatcher& dispatcher);

  private:
    void write_line(const json& message);

    std::ostream& out_;
    std::mutex out_mutex_;
};

}  // namespace tavlo
