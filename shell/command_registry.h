#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shell/worker_pool.h"

namespace tavlo {

using CommandResult = std::expected<json, std::string>;

enum class ArgType {
    String,
    Boolean,
    StringOrNull,  // may also be missing: read as null
    Port,          // JSON integer in 0..65535
    // File-system paths: a string without NUL, which the system calls would cut the path at.
    Path,
    PathOrNull,  // may also be missing: read as null
};

struct ArgSpec {
    std::string key;
    ArgType type;
};

enum class RunsOn {
    Worker,  // the blocking worker pool
    Caller,  // the dispatching thread (the window's event thread in the app)
};

struct CommandDefinition {
    std::string name;
    std::vector<ArgSpec> args;
    RunsOn runs_on = RunsOn::Worker;
    // Prefix of the rejection when the job itself fails (throws) instead of returning.
    std::string failure_prefix;
    // Receives only validated arguments.
    std::function<CommandResult(const json& args)> run;
};

// Events from commands to the page ("setup-progress", drag events).
using EventSink = std::function<void(std::string_view event, const json& payload)>;

class CommandRegistry {
  public:
    void add(CommandDefinition definition);
    const CommandDefinition* find(std::string_view name) const;
    std::vector<std::string> names() const;

  private:
    std::map<std::string, CommandDefinition, std::less<>> commands_;
};

// The shell's own rejection for arguments that do not fit the command's row, or nothing.
std::optional<std::string> validate_args(const CommandDefinition& definition, const json& args);

using Completion = std::function<void(CommandResult)>;

// Dispatch shared by the window and the headless transports. Completions of worker commands
// arrive on a worker thread; each transport hops to its own thread.
class Dispatcher {
  public:
    explicit Dispatcher(std::shared_ptr<const CommandRegistry> registry,
                        WorkerPool::ThreadStarter start_thread = WorkerPool::start_detached_thread);
    void dispatch(std::string_view name, const json& args, Completion done);
    // Waits for every command in flight.
    void wait_idle() { pool_.wait_idle(); }

  private:
    std::shared_ptr<const CommandRegistry> registry_;
    WorkerPool pool_;
};

}  // namespace tavlo
