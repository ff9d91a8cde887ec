/*
 * Turns a launch into either the owner of an flock with a listening socket or a client that sends
 * its arguments to that owner. acquire decides by the lock: the winner fills an Impl and starts
 * serve on a thread, the loser sends encode's JSON, shuts down its writing side and waits for
 * kAck. serve reads up to that shutdown, decodes, acknowledges and passes the message to
 * on_launch. Impl's destructor stops the thread before closing the descriptors it polls.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "shell/app_config.h"

namespace kestrova::single_instance {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr std::string_view kAck = "ok\n";

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the SIGPIPE
    // could end the process. send may take part of the data, so the loop drops what went out and
    // sends the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts down its side, a deadline passes or the limit is reached.
bool read_all(int fd, std::string& out, std::chrono::milliseconds timeout) {
  // One deadline covers the whole message, so a peer sending a byte at a time cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This must come before poll, which takes a negative timeout as "wait forever".
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so out can exceed the limit by at most one 4096-byte chunk before
    // the read is refused; exactly 262144 bytes still pass.
    if (out.size() > kMaxMessage) return false;
  }
}

bool fill_address(const fs::path& socket_path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = socket_path.string();
  // The terminating zero must fit too: a 108-byte sun_path takes at most 107 characters.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

fs::path lock_path(const fs::path& dir) { return dir / fmt::format("{}.lock", config::kIdentifier); }
fs::path socket_path(const fs::path& dir) { return dir / fmt::format("{}.sock", config::kIdentifier); }

}  // namespace

// A descriptor of -1 means not opened yet, which lets the destructor clean up after a setup that
// stopped at any step.
struct Primary::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  fs::path socket;
  std::thread acceptor;
  std::function<void(LaunchMessage)> on_launch;

  void serve() {
    auto log = logging::module_logger("desktop");
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log->warn("The single-instance listener stopped: {}", std::strerror(errno));
        return;
      }
      // The wake pipe is checked before the listening socket, so shutdown wins over connections
      // still waiting.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Only this user's processes may hand over arguments.
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(client);
        continue;
      }
      std::string text;
      LaunchMessage message;
      // Clients are served one at a time; the two-second limit bounds how long a silent one holds
      // up the others, and is shorter than the five seconds a launch waits for its
      // acknowledgement.
      if (read_all(client, text, std::chrono::seconds(2)) && decode(text, message)) {
        // Acknowledged before on_launch runs, so the other launch can end however long the
        // callback takes.
        write_all(client, kAck);
        ::close(client);
        if (on_launch) on_launch(std::move(message));
      } else {
        ::close(client);
      }
    }
  }

  // The order matters: the thread is woken and joined while its descriptors are still open, and
  // the socket file is removed before the lock is released. Unlinking after the release could
  // delete the socket of a new owner.
  ~Impl() {
    if (acceptor.joinable()) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
      acceptor.join();
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket.c_str());
    }
    for (int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
    if (lock_fd >= 0) ::close(lock_fd);  // releases the flock
  }
};

Primary::Primary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Primary::~Primary() = default;

fs::path runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') return xdg;
  return fmt::format("/tmp/kestrova-{}", ::getuid());
}

std::string encode(const LaunchMessage& message) {
  // Arguments and paths may hold bytes that are not UTF-8; the replace handler substitutes them
  // where dump would otherwise throw.
  return json{{"args", message.args}, {"cwd", message.cwd}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Malformed JSON parses to a discarded value, which fails the object test. A non-string argument
// returns false with out partly filled, so callers use out only on true; a missing cwd leaves it
// empty.
bool decode(std::string_view text, LaunchMessage& out) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) return false;
  out = {};
  for (const json& a : j["args"]) {
    if (!a.is_string()) return false;
    out.args.push_back(a.get<std::string>());
  }
  if (auto it = j.find("cwd"); it != j.end() && it->is_string()) out.cwd = it->get<std::string>();
  return true;
}

Outcome acquire(const fs::path& dir, const LaunchMessage& message, std::function<void(LaunchMessage)> on_launch) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Failed{errno_text(fmt::format("cannot use {}", dir.string()))};
  if (st.st_uid != ::getuid()) return Failed{fmt::format("{} belongs to another user", dir.string())};
  ::chmod(dir.c_str(), 0700);

  // An flock belongs to the open file description, which children inherit; O_CLOEXEC keeps a
  // program started later from holding the lock after this process ends.
  const int lock_fd = ::open(lock_path(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Failed{errno_text("cannot open the instance lock")};

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return Failed{errno_text("cannot lock the instance lock")};
    // The holder may still be between taking the lock and listening: retry for a moment.
    sockaddr_un addr{};
    if (!fill_address(socket_path(dir), addr)) return Failed{"the instance socket path is too long"};
    const std::string payload = encode(message);
    // Fifty tries 100 ms apart wait about five seconds, each with a new socket. Once connected
    // there is no further try, since the message may already have been delivered.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Failed{errno_text("cannot create a socket")};
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string ack;
        const bool sent = write_all(fd, payload) && ::shutdown(fd, SHUT_WR) == 0 &&
                          read_all(fd, ack, std::chrono::seconds(5)) && ack == kAck;
        ::close(fd);
        if (sent) return HandedOver{};
        return Failed{"the running instance did not accept the hand-over"};
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Failed{"another instance holds the lock but does not listen"};
  }

  auto owned = std::make_unique<Primary::Impl>();
  Primary::Impl& impl = *owned;
  impl.lock_fd = lock_fd;
  impl.on_launch = std::move(on_launch);
  impl.socket = socket_path(dir);
  sockaddr_un addr{};
  if (!fill_address(impl.socket, addr)) return Failed{"the instance socket path is too long"};
  ::unlink(impl.socket.c_str());  // left by an instance that crashed; the lock says it is gone
  impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return Failed{errno_text("cannot create the instance socket")};
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listen_fd, 8) != 0) {
    return Failed{errno_text("cannot listen on the instance socket")};
  }
  if (::pipe2(impl.wake_pipe, O_CLOEXEC) != 0) return Failed{errno_text("cannot create a pipe")};
  // The thread keeps a reference to the heap object, whose address stays the same when owned moves
  // into Primary. Everything serve reads is set before this line.
  impl.acceptor = std::thread([&impl] { impl.serve(); });
  return std::make_unique<Primary>(std::move(owned));
}

}  // namespace kestrova::single_instance
