// The desktop application's shell on GTK 3 and WebKitGTK 4.1: the single-instance guard, the
// window `main` with the embedded front end, the app origin and the three media schemes, the
// command bridge and events, the tray, close-to-hide, and the exit path with its restart.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.h"

namespace kestrova::desktop_gtk {

// Exit code of the restart request: the program is started again once the event loop ends.
inline constexpr int kRestartExitCode = 2147483647;

// Runs the desktop application; returns the process exit status (or does not return: the
// process ends, or restarts, when its event loop ends). A second launch hands its arguments to
// the running instance and returns 0 without touching the library. `hooks` carries the steps
// of subsystems outside the shell; the shell adds the tray's.
int run_desktop(const std::vector<std::string>& args, desktop::SetupHooks hooks);

}  // namespace kestrova::desktop_gtk
