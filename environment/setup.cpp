/*
 * Runs the one-click setup: it picks an installer, runs it as a child process, passes its output
 * on line by line, and then checks the FL Studio connection. Text for the user goes through
 * ProgressReporter, which appends to the result's log and calls the caller's sink. Standard output
 * is reported live, while standard error is collected on a second thread and reported after that
 * thread has been joined. A failing installer does not end the run; the doctor check still follows
 * and both outcomes go into the SetupResult.
 */
#include "environment/setup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/child_process.h"
#include "base/env.h"
#include "base/path_text.h"
#include "base/system_error.h"
#include "base/text.h"
#include "environment/agent_project.h"
#include "environment/companion_tool.h"
#include "environment/fl_env.h"
#include "environment/installer_lines.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

// Installer lines kept in the log and sent to the page; past this, output is still drained so
// the installer never blocks, but only counted.
constexpr size_t kMaxInstallerLines = 2000;

// Holds references to the log and the sink, so both must outlive it. Several reporters may share
// one log, as run_setup_sync and stream_command_output do, but there is no lock: report() must
// stay on one thread.
class ProgressReporter {
  public:
    ProgressReporter(std::vector<std::string>& logs, const SetupProgressSink& sink)
        : logs_(logs), sink_(sink) {}

    void report(std::string step, std::string status, std::string line) {
        // The log gets its copy first, because the line is moved into the event below and the sink
        // may throw.
        logs_.push_back(line);
        if (!sink_) return;
        try {
            sink_({std::move(step), std::move(status), std::move(line)});
        } catch (...) {
            // The page may be gone; the line is still in the log.
        }
    }

  private:
    std::vector<std::string>& logs_;
    const SetupProgressSink& sink_;
};

// Standard-error lines gathered by the reader thread: the first kMaxInstallerLines, and a
// count of the rest.
struct StderrLines {
    // Written by the reader thread alone until it is joined; the other thread must not look before
    // that.
    std::vector<std::string> lines;
    size_t dropped = 0;
    // Set when reading threw. The gathered lines and the count are then left out of the report.
    bool failed = false;
};

// Thread body. An exception that left it would terminate the process, so it is turned into a flag.
// The reader is owned here and closed when the function returns.
void read_stderr(std::unique_ptr<InstallerLineReader> reader, StderrLines& out) {
    try {
        for (;;) {
            auto line = reader->next();
            if (!line || !*line) break;
            // Blank lines are neither kept nor counted as dropped.
            if (trim_unicode_white_space(**line).empty()) continue;
            if (out.lines.size() < kMaxInstallerLines) {
                out.lines.push_back(std::move(**line));
            } else {
                ++out.dropped;
            }
        }
    } catch (...) {
        out.failed = true;
    }
}

// Text that is not valid UTF-8 is treated as if the variable were not set, so the caller moves on
// to its next choice.
std::optional<std::string> unicode_env_var(const char* name) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// A shell word that stays one literal word whatever the text holds ("$", quotes, backticks).
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
        // added, and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// A slash-less program is looked up in the PATH the installer receives, not in ours.
std::string program_in_path(const std::string& program, std::string_view path_list) {
    if (program.find('/') != std::string::npos) return program;
    for (;;) {
        const size_t colon = path_list.find(':');
        const std::string dir(path_list.substr(0, colon));
        // An empty element in PATH means the current directory: "/a::/b" tries /a/sh, ./sh and
        // /b/sh for the program sh.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        struct stat info {};
        // Directories can carry the execute bit too, so the candidate must also be a regular file.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // After the last element the bare name is returned, and starting the process decides what
        // happens with it.
        if (colon == std::string_view::npos) return program;
        path_list.remove_prefix(colon + 1);
    }
}

// Schemes are case-insensitive, as curl treats them.
bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // substr stops at the end of a shorter text, which then simply does not match.
    return ascii_lower(url.substr(0, scheme.size())) == scheme;
}

// The installer to run. An install URL that is not HTTPS is never fetched: the producer is
// told why, and the script goes straight to its uv fallback.
InstallerCommand choose_installer(ProgressReporter& reporter) {
    // A script named in the environment wins over any URL and is run by its path, without the
    // built-in wrapper.
    if (auto script = unicode_env_var("TAVLO_INSTALL_SCRIPT")) return {"sh", {*script}};
    const std::string url =
        unicode_env_var("TAVLO_INSTALL_URL").value_or(settings::kInstallScriptUrl);
    // This view points into url, which has to stay alive until the script text has been built.
    std::optional<std::string_view> fetched = url;
    if (!is_https_url(url)) {
        reporter.report("bootstrap", "running", "Install URL must use https://: " + url);
        fetched.reset();
    }
    return {"sh", {"-c", built_in_install_script(fetched, settings::kUvInstallerUrl)}};
}

}  // namespace

void to_json(json& out, const SetupProgressEvent& event) {
    out = json{{"step", event.step}, {"status", event.status}, {"line", event.line}};
}

void to_json(json& out, const SetupStepSummary& step) {
    out = json{{"name", step.name}, {"status", step.status}, {"detail", step.detail}};
}

void to_json(json& out, const SetupResult& result) {
    json step_list = json::array();
    for (const auto& step : result.steps) step_list.push_back(step);
    out = json{{"ok", result.ok},
               {"steps", std::move(step_list)},
               {"logs", result.logs},
               {"agent_project_path", result.agent_project_path},
               {"doctor", result.doctor}};
}

// Builds one shell script with two branches: run the downloaded install script, or else make sure
// uvx exists and run ravik-install with it. Without an install URL only the second branch can run.
std::string built_in_install_script(std::optional<std::string_view> install_script_url,
                                    std::string_view uv_installer_url) {
    // Downloads are HTTPS only and land in a temporary file that runs only once complete.
    std::string script;
    // A failing command ends the script with its status. The curl call in the "if" condition is
    // exempt, so a failed download leads to the fallback instead.
    script += "set -e\n";
    // The variables stay unexpanded in this text; the shell fills them in when the script runs.
    script +=
        "export "
        "PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"\n";
    script += "TMP_SCRIPT=\"$(mktemp -t tavlo-install.XXXXXX)\"\n";
    script += "UV_SCRIPT=\"\"\n";
    // UV_SCRIPT stays empty unless the fallback creates its file, so cleanup tests it first. The
    // EXIT trap also fires when "set -e" stops the script.
    script +=
        "cleanup() { rm -f \"$TMP_SCRIPT\"; if [ -n \"$UV_SCRIPT\" ]; then rm -f \"$UV_SCRIPT\"; "
        "fi; }\n";
    script += "trap cleanup EXIT\n";
    if (install_script_url) {
        // -f turns an HTTP error into a failure and -s rejects an empty file. Once the downloaded
        // script has started, its own failure ends the run and does not reach the fallback.
        script += "if curl --proto '=https' --tlsv1.2 -fsSL " + single_quoted(*install_script_url) +
                  " -o \"$TMP_SCRIPT\" 2>/dev/null && [ -s \"$TMP_SCRIPT\" ]; then\n";
    } else {
        script += "if false; then\n";
    }
    script += "  sh \"$TMP_SCRIPT\"\n";
    script += "else\n";
    script += "  if ! command -v uvx >/dev/null 2>&1; then\n";
    script += "    echo \"Installing uv runtime...\"\n";
    script += "    UV_SCRIPT=\"$(mktemp -t tavlo-uv-install.XXXXXX)\"\n";
    script += "    curl --proto '=https' --tlsv1.2 -LsSf " + single_quoted(uv_installer_url) +
              " -o \"$UV_SCRIPT\"\n";
    script += "    sh \"$UV_SCRIPT\"\n";
    script += "    export PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:$PATH\"\n";
    script += "  fi\n";
    script += "  echo \"Running ravik-install...\"\n";
    script += "  uvx --python 3.12 --from velkor ravik-install\n";
    script += "fi\n";
    return script;
}

// Gives false when the installer ran and failed, and an error only when it could not be started or
// waited for.
std::expected<bool, std::string> stream_command_output(const InstallerCommand& command,
                                                       std::vector<std::string>& logs,
                                                       const SetupProgressSink& progress) {
    ProgressReporter reporter(logs, progress);
    // One value serves both the program lookup and the child's environment, so the two cannot
    // disagree.
    const std::string path = augmented_path_env();
    auto spawned = ChildProcess::spawn({
        .program = program_in_path(command.program, path),
        .args = command.args,
        .env = {{"PATH", path}},
        // Nobody can answer a prompt: the installer gets an empty standard input.
        .pipe_stdin = true,
        .pipe_stdout = true,
        .pipe_stderr = true,
    });
    if (!spawned) return std::unexpected("Failed to start installer process: " + spawned.error());
    ChildProcess& child = *spawned;
    child.close_stdin();

    StderrLines stderr_lines;
    // If the thread cannot be created, the exception fails the task; the child is then killed.
    // Made before the thread, so the pipe is closed if the thread cannot be.
    auto stderr_pipe = std::make_unique<InstallerLineReader>(child.take_stderr());
    // Both pipes have to be drained at the same time. Otherwise the installer could fill the
    // standard-error pipe and block while this thread waits for standard output.
    std::thread stderr_reader(read_stderr, std::move(stderr_pipe), std::ref(stderr_lines));
    // Counts lines from both streams against one limit. After 1,990 lines of output, 30 error
    // lines give 10 shown and 20 dropped.
    size_t shown = 0;
    size_t dropped = 0;
    try {
        InstallerLineReader out(child.take_stdout());
        for (;;) {
            auto line = out.next();
            if (!line || !*line) break;
            const std::string_view trimmed = trim_unicode_white_space(**line);
            if (trimmed.empty()) continue;
            if (shown < kMaxInstallerLines) {
                ++shown;
                reporter.report("install", "running", std::string(trimmed));
            } else {
                ++dropped;
            }
        }
    } catch (...) {
        (void)child.kill();
        // The thread must be joined before the exception moves on, since destroying a joinable
        // thread terminates the process. Killing the child first lets its standard error end, so
        // the join can return.
        stderr_reader.join();
        throw;
    }
    // From here on stderr_lines belongs to this thread alone. Its lines follow the whole standard
    // output and are not interleaved with it.
    stderr_reader.join();
    if (!stderr_lines.failed) {
        dropped += stderr_lines.dropped;
        for (auto& line : stderr_lines.lines) {
            if (shown < kMaxInstallerLines) {
                ++shown;
                reporter.report("install", "running", std::move(line));
            } else {
                ++dropped;
            }
        }
    }
    // This notice is reported on top of the limit.
    if (dropped > 0) {
        reporter.report(
            "install", "running",
            fmt::format("Installer printed {} more lines that are not shown.", dropped));
    }

    auto status = child.wait();
    if (!status) return std::unexpected("Failed waiting on installer process: " + status.error());
    return status->success();
}

std::expected<SetupResult, std::string> run_setup_sync(const SetupProgressSink& progress) {
    SetupResult result;
    ProgressReporter reporter(result.logs, progress);
    reporter.report("bootstrap", "running", "Starting Tavlo 1-click setup...");

    // choose_installer runs first as an argument, so its complaint about a URL comes before the
    // installer's lines.
    auto installed = stream_command_output(choose_installer(reporter), result.logs, progress);
    // Only an installer that could not be run ends the setup here; one that failed sets ok to
    // false and the checks go on.
    if (!installed) return std::unexpected(installed.error());
    result.ok = *installed;
    result.steps.push_back(
        result.ok
            ? SetupStepSummary{"Install Tavlo Engine & Bridge", "ok",
                               "Engine scripts, MIDI assignment, Ravik Agent.flp, and Ravik "
                               "Bridge configured."}
            : SetupStepSummary{"Install Tavlo Engine & Bridge", "error",
                               "Installer reported an issue. Close FL Studio and retry setup."});

    reporter.report("doctor", "running", "Verifying FL Studio connection state...");
    result.doctor = check_fl_doctor_sync();
    // The project the doctor found is preferred; the default path fills in when it reports none.
    result.agent_project_path =
        result.doctor.project_path.value_or(path_text(default_agent_project_path()));

    // The doctor's status selects the text, but the event's status follows the installer: with a
    // live connection and a failed installer, the final event is still an "error".
    if (result.doctor.status == "ok") {
        reporter.report("complete", result.ok ? "ok" : "error",
                        "FL Studio is connected and ready!");
    } else if (result.ok) {
        reporter.report("complete", "ok",
                        "Setup complete. Open Ravik Agent.flp in FL Studio to connect.");
    } else {
        reporter.report("complete", "error", "Setup encountered an error. Check logs below.");
    }
    return result;
}

}  // namespace tavlo
