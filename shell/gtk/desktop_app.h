#pragma once

namespace tavlo {

// Process entry of the desktop app: start-up, the window, the event loop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace tavlo
