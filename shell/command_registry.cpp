/*
 * Keeps the table of named commands and carries a request from its name to its one reply. The
 * dispatcher looks the command up, checks the arguments against its row, and only then runs the
 * job, either on the calling thread or on the worker pool. Failures at each stage become error
 * texts handed to the same completion, so the caller has a single place to wait for an answer.
 */
#include "shell/command_registry.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

namespace tavlo {

void CommandRegistry::add(CommandDefinition definition) {
    // The copy serves as map key and error text, while the definition itself is moved into the
    // map.
    const std::string name = definition.name;
    // Without this check emplace would silently keep the first definition and drop the second.
    if (commands_.contains(name)) throw std::logic_error("command registered twice: " + name);
    commands_.emplace(name, std::move(definition));
}

// The pointer leads into a map node, so later additions leave it valid; it must not outlive the
// registry.
const CommandDefinition* CommandRegistry::find(std::string_view name) const {
    const auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

// Checks the row's arguments in order and reports the first that does not fit. Keys the row does
// not list are ignored.
std::optional<std::string> validate_args(const CommandDefinition& definition, const json& args) {
    if (!args.is_object()) {
        return fmt::format("invalid args for command {}: arguments must be a JSON object",
                           definition.name);
    }
    for (const auto& spec : definition.args) {
        const auto it = args.find(spec.key);
        const bool present = it != args.end();
        auto reject = [&](std::string_view why) {
            return fmt::format("invalid args `{}` for command `{}`: {}", spec.key, definition.name,
                               why);
        };
        const bool optional =
            spec.type == ArgType::StringOrNull || spec.type == ArgType::PathOrNull;
        // Past this line only an optional argument can be missing, so the required types below may
        // dereference the iterator unchecked.
        if (!present && !optional) return reject("missing required key");
        switch (spec.type) {
            case ArgType::String:
                if (!it->is_string()) return reject("expected a string");
                break;
            case ArgType::Boolean:
                if (!it->is_boolean()) return reject("expected a boolean");
                break;
            case ArgType::StringOrNull:
                if (present && !it->is_null() && !it->is_string())
                    return reject("expected a string or null");
                break;
            case ArgType::Path:
            case ArgType::PathOrNull:
                // Leaves before the iterator is dereferenced, as it may be the end iterator here.
                if (spec.type == ArgType::PathOrNull && (!present || it->is_null())) break;
                if (!it->is_string()) {
                    return reject(spec.type == ArgType::Path ? "expected a string"
                                                             : "expected a string or null");
                }
                if (it->get_ref<const std::string&>().find('\0') != std::string::npos) {
                    return reject("the path contains a NUL character");
                }
                break;
            case ArgType::Port:
                if (!it->is_number_integer()) return reject("expected an integer from 0 to 65535");
                // JSON integers are stored signed or unsigned, and each kind is read in its own
                // type so that a huge unsigned value is not converted first. A stored -1 takes the
                // signed branch and fails the test against 0.
                if (it->is_number_unsigned()
                        ? it->get<uint64_t>() > 65535
                        : (it->get<int64_t>() < 0 || it->get<int64_t>() > 65535)) {
                    return reject(
                        fmt::format("{} is out of range for a port (0 to 65535)", it->dump()));
                }
                break;
        }
    }
    return std::nullopt;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry,
                       WorkerPool::ThreadStarter start_thread)
    : registry_(std::move(registry)), pool_(std::chrono::seconds(30), std::move(start_thread)) {}

namespace {
// An error the job returns passes through as it is; only an exception gets the failure prefix.
// Catching here keeps a throwing job from leaving its caller without a reply.
CommandResult run_guarded(const CommandDefinition& definition, const json& args) {
    try {
        return definition.run(args);
    } catch (const std::exception& e) {
        return std::unexpected(definition.failure_prefix + e.what());
    } catch (...) {
        return std::unexpected(definition.failure_prefix +
                               "the task ended with an unknown exception");
    }
}
}  // namespace

// Refusals and Caller commands are answered on the calling thread before this returns, so a
// completion must not rely on arriving later.
void Dispatcher::dispatch(std::string_view name, const json& args, Completion done) {
    const CommandDefinition* definition = registry_->find(name);
    if (definition == nullptr) {
        done(std::unexpected(fmt::format("Command {} not found", name)));
        return;
    }
    if (auto rejection = validate_args(*definition, args)) {
        done(std::unexpected(*rejection));
        return;
    }
    if (definition->runs_on == RunsOn::Caller) {
        done(run_guarded(*definition, args));
        return;
    }
    // The registry outlives every job: the dispatcher keeps it alive through this pointer.
    // The completion is shared so a job that never starts can still be answered.
    auto shared_done = std::make_shared<Completion>(std::move(done));
    // The arguments are captured by value because the caller's object may be gone when the job
    // runs.
    auto started = pool_.submit([registry = registry_, definition, args, shared_done] {
        (*shared_done)(run_guarded(*definition, args));
    });
    if (!started) (*shared_done)(std::unexpected(definition->failure_prefix + started.error()));
}

}  // namespace tavlo
