/*
 * Forks a process that holds a loopback listener and tells the parent its port through a pipe. The
 * constructor returns only after that report, so the port already accepts connections. running_
 * records whether the child still has to be killed and reaped, while pid_ outlives it.
 */
#include "support/listening_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrova::test {

ListeningChild::ListeningChild() {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  running_ = pid_ > 0;
  if (pid_ == 0) {
    // Only system calls here: the parent's other threads may hold locks this copy would wait on.
    ::close(report[0]);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    // sin_port is still zero, so the system picks the port and getsockname finds out which.
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 4) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    // A port of 0 reports failure. _exit skips the exit handlers and buffered output copied from
    // the parent.
    if (::write(report[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port) || port == 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  ssize_t got = 0;
  do {
    got = ::read(report[0], &port_, sizeof port_);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof port_) || port_ == 0) {
    // The destructor does not run when a constructor throws, so the child is reaped here.
    kill();
    throw std::runtime_error("the listening child could not listen");
  }
}

ListeningChild::~ListeningChild() { kill(); }

void ListeningChild::kill() {
  if (!running_) return;
  // Cleared first, so a second call cannot signal an id that was reaped and perhaps reused.
  running_ = false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kestrova::test
