#include "base/descriptors.h"

#include <fcntl.h>

namespace kestrova::descriptors {

void keep_from_children(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_beyond_standard(posix_spawn_file_actions_t& actions) {
  // Also covers a descriptor opened in the window between another thread's open and its
  // close-on-exec mark.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace kestrova::descriptors
