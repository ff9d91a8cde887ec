/*
 * Starts desktop programs as detached children and tells which web addresses may be opened.
 * Failure to start is reported as text; what the child does afterwards is not.
 */
#include "shell/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/descriptors.h"

extern char** environ;

namespace kestrova::opener {

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "nothing to start";
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child must not inherit the shell's blocked SIGTERM/SIGINT or an ignored SIGPIPE.
  descriptors::default_signals_for_child(attr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  descriptors::close_beyond_standard(actions);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  const int rc = posix_spawnp(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fmt::format("failed to start {}: {}", argv[0], std::strerror(rc));
  // Without this wait the finished child would stay a zombie. The pid is captured by value because
  // the function returns first.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::optional<std::string> open_with_default_handler(std::string_view target) {
  return spawn_detached({"xdg-open", std::string(target)});
}

bool is_openable_url(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace kestrova::opener
