/*
 * Prints help, version or a parse error and exits, or hands the unchanged arguments to the desktop
 * app; a bad command line ends with status 2.
 */
#include <cstdio>
#include <span>

#include "shell/command_line.h"
#include "shell/gtk/desktop_app.h"

int main(int argc, char** argv) {
    // Answered before GTK starts: neither needs a display.
    const auto line =
        tavlo::parse_command_line(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
    if (!line) {
        std::fprintf(stderr, "tavlo: %s\nTry 'tavlo --help'.\n", line.error().c_str());
        return 2;
    }
    // fputs returns a negative value when the write fails, which becomes exit status 1.
    if (line->show_help) return std::fputs(tavlo::help_text().c_str(), stdout) < 0 ? 1 : 0;
    if (line->show_version) return std::fputs(tavlo::version_text().c_str(), stdout) < 0 ? 1 : 0;
    return tavlo::run(argc, argv);
}
