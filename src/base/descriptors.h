// What the application's descriptors may reach: its own process only. The web view's helper
// processes and every program it starts (the default application, ffmpeg) would otherwise hold
// the log files, listening sockets and connections of the library for as long as they run.
#pragma once

#include <spawn.h>

namespace kestrova::descriptors {

// Marks a descriptor that a library opened without close-on-exec (an stdio log file, an Asio
// socket) so that no program started later inherits it.
void keep_from_children(int fd);

// Marks every descriptor above standard error close-on-exec: what the process inherited from
// whoever started it (a shell's pipe) would otherwise pass on to every child it starts, the web
// view's processes among them. Called first thing at start.
void keep_inherited_from_children();

// Makes a child started with `attr` begin with every signal at its default disposition and none
// blocked: a program started by the application must not inherit its ignored SIGPIPE or a mask
// its threads set, and would otherwise die quietly or never hear a signal. Sets the attribute's
// flags (POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK).
void default_signals_for_child(posix_spawnattr_t& attr);

// Makes a child started with `actions` begin with standard input, output and error only,
// whatever else is open in this process at that moment.
void close_beyond_standard(posix_spawn_file_actions_t& actions);

}  // namespace kestrova::descriptors
