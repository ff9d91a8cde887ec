/*
 * Limits what child processes inherit, in two stages: descriptors are marked close-on-exec in this
 * process, and the spawn attributes and file actions then settle each child's signals and
 * remaining descriptors. The caller must have initialised those two objects.
 */
#include "base/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrova::descriptors {

void keep_from_children(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void keep_inherited_from_children() {
  // Marks without closing, so the descriptors stay usable here; a nonzero result leads to the walk
  // below.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor marked in turn.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." hold no number, and `own` belongs to this listing and is closed after it.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    keep_from_children(static_cast<int>(fd));
  }
  ::closedir(dir);
}

void default_signals_for_child(posix_spawnattr_t& attr) {
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Setting flags replaces the whole set, so the caller's earlier ones are read and kept.
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

void close_beyond_standard(posix_spawn_file_actions_t& actions) {
  // Also covers a descriptor opened in the window between another thread's open and its
  // close-on-exec mark.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace kestrova::descriptors
