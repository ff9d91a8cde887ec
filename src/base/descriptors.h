// What the application's descriptors may reach: its own process only. The web view's helper
// processes and every program it starts (the default application, ffmpeg) would otherwise hold
// the log files, listening sockets and connections of the library for as long as they run.
#pragma once

#include <spawn.h>

namespace kestrova::descriptors {

// Marks a descriptor that a library opened without close-on-exec (an stdio log file, an Asio
// socket) so that no program started later inherits it.
void keep_from_children(int fd);

// Makes a child started with `actions` begin with standard input, output and error only,
// whatever else is open in this process at that moment.
void close_beyond_standard(posix_spawn_file_actions_t& actions);

}  // namespace kestrova::descriptors
