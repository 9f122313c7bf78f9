#pragma once
// SIGTERM, SIGINT and SIGHUP (the session's service manager stopping the program, Ctrl-C,
// the terminal or session ending) turned into the program's own orderly exit. The handler
// only writes a byte to a pipe; the exit itself runs from the event loop, on the GUI
// thread, like any other handler, so it may arrive inside a transfer's yield.
#include <functional>

namespace desktop {

// Installs the handlers once for the process; STOP then runs from the event loop (or from
// a yield) after each burst of those signals, given the first signal of the burst. Call from the
// GUI thread, after the application object exists. Throws std::runtime_error when the pipe or a
// handler cannot be set up. Never blocks.
void InstallStopSignals(std::function<void(int signal)> stop);

}  // namespace desktop
