#include <malloc.h>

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
    if (line->show_help) return std::fputs(tavlo::help_text().c_str(), stdout) < 0 ? 1 : 0;
    if (line->show_version) return std::fputs(tavlo::version_text().c_str(), stdout) < 0 ? 1 : 0;
    // Every turn passes replies and saved chats of several hundred KiB through here. glibc
    // raises its mmap threshold each time such a block is freed, after which they come from the
    // heap and their pages stay with the process; a fixed threshold keeps them mapped apart
    // and handed back on free (about 15 MiB over 50 render turns).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return tavlo::run(argc, argv);
}
