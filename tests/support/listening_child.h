// A child process that listens on a loopback port of its own, to stand for another program (a
// running or crashed application) when a test needs a listener held by some other process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kestrova::test {

class ListeningChild {
 public:
  // Forks a child that binds 127.0.0.1 on a port the system picks, listens and waits.
  ListeningChild();
  // Kills the child if it still runs.
  ~ListeningChild();
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  // Still the child's id after kill(), for a descriptor that names the dead process.
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // SIGKILL, as a crash: no clean-up runs, the port becomes free. Returns once the child is reaped.
  void kill();

 private:
  pid_t pid_ = -1;
  bool running_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace kestrova::test
