/*
 * Decides where the library's data lives and makes sure one process at a time owns it. The
 * directory comes from an environment override or the user's data home, and the one chosen for
 * this process is kept in a mutex-guarded global that can be set once. Ownership is taken in two
 * steps: an exclusive flock on a file in the directory, then a check that no running service
 * answers for it. That check reads the service's descriptor file, connects to the loopback port it
 * names and expects a valid ping reply. The server addresses come from the environment too, with
 * built-in defaults.
 */
#include "base/library_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/listener_owner.h"
#include "base/utf8.h"

namespace kestrova::library_dir {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultServerUrl = "https://api.kestrova.io/api";
constexpr const char* kDefaultIndexServerUrl = "https://index.lumenfold.cloud";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// True for the empty string as well, since nothing other than whitespace is found in it.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// A relative XDG_DATA_HOME is ignored, not resolved: with "data" there and HOME=/home/u the result
// is /home/u/.local/share. The password database is asked only when HOME is unset or empty.
std::optional<fs::path> xdg_data_home() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  std::string home;
  if (auto h = env("HOME"); h && !h->empty()) {
    home = *h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return fs::path(home) / ".local" / "share";
}

// Guards g_app_data_dir, which stays empty until the first set_app_data_dir.
std::mutex g_dir_mutex;
std::optional<fs::path> g_app_data_dir;

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// The override is used as it stands, without kIdentifier appended; a blank or non-UTF-8 one counts
// as unset. `error` may be null and is written only on failure.
std::optional<fs::path> resolve_library_dir(std::string* error) {
  if (auto value = env("KESTROVA_APP_DATA_DIR"); value && utf8::is_valid(*value) && !is_blank(*value)) {
    return fs::path(*value);
  }
  if (auto data = xdg_data_home()) return *data / kIdentifier;
  if (error != nullptr) *error = "could not resolve the application data directory: HOME is not set";
  return std::nullopt;
}

// Does not consult KESTROVA_APP_DATA_DIR, so overriding the library directory leaves the logs
// under the data home.
std::optional<fs::path> application_log_dir() {
  if (auto data = xdg_data_home()) return *data / kIdentifier / "logs";
  return std::nullopt;
}

// Returns a copy made under the lock. Before a directory is set this is a relative path, which
// depends on the working directory.
fs::path app_data_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_app_data_dir ? *g_app_data_dir : fs::path("app_data");
}

// The first call wins and nullopt means success. Repeating the same directory is accepted, but the
// comparison is of path text: "/a/b" and "/a/b/" count as different.
std::optional<std::string> set_app_data_dir(const fs::path& dir) {
  std::lock_guard lock(g_dir_mutex);
  if (!g_app_data_dir) {
    g_app_data_dir = dir;
    return std::nullopt;
  }
  if (g_app_data_dir->native() == dir.native()) return std::nullopt;
  return "application data directory is already set to " + g_app_data_dir->string();
}

LibraryOwnerLock::~LibraryOwnerLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
}

bool service_descriptor_is_live(const fs::path& dir, std::chrono::milliseconds timeout) {
  std::ifstream in(dir / kServiceDescriptorFile, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // turns away.
  nlohmann::json descriptor = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (!descriptor.is_object()) return false;
  const auto port = descriptor.find("port");
  const auto token = descriptor.find("token");
  const auto pid = descriptor.find("pid");
  // Ranges are checked at 64 bits, before the casts below narrow the values: a port of 65537 would
  // otherwise become 1.
  if (port == descriptor.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
      port->get<std::uint64_t>() > 65535 || token == descriptor.end() || !token->is_string() ||
      pid == descriptor.end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX) {
    return false;
  }

  // One deadline covers connect, send and receive together. The remainder is clamped at zero
  // because poll takes a negative timeout as "wait forever".
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port->get<std::uint64_t>()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms()) <= 0) return false;
    // A socket also turns writable when its connect fails, so the outcome has to be read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }

  // After a crash the port may belong to anyone: the token goes only to the process that wrote
  // it, and only while that process holds the socket just connected to.
  if (listener_owner::why_not_listener(static_cast<std::uint32_t>(pid->get<std::uint64_t>()),
                                       static_cast<std::uint16_t>(port->get<std::uint64_t>()))) {
    return false;
  }
  nlohmann::json ping = {{"token", *token}, {"message", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}}};
  std::string line = ping.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE, which
    // would by default end this process.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms()) <= 0) return false;
      continue;
    }
    return false;
  }

  std::string reply;
  char chunk[4096];
  // The reply is one line; the size bound stops a peer that never sends a newline from growing the
  // buffer without end.
  while (reply.find('\n') == std::string::npos && reply.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms()) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  auto end = reply.find('\n');
  if (end == std::string::npos) return false;
  nlohmann::json answer = nlohmann::json::parse(reply.substr(0, end), nullptr, false);
  // Only our own service answers a ping carrying our token with a JSON-RPC result.
  if (!answer.is_object()) return false;
  auto response = answer.find("response");
  if (response == answer.end() || !response->is_object()) return false;
  auto result = response->find("result");
  auto id = response->find("id");
  return result != response->end() && id != response->end() && *id == 1;
}

// The lock comes before the served check, so two starters cannot both pass that check and go on.
std::variant<std::unique_ptr<LibraryOwnerLock>, Failure> open_library_owner_lock(const fs::path& dir,
                                                                                 const ServedCheck& served) {
  std::error_code ec;
  file_io::create_private_directory(dir, ec);
  // Said with the path: a start that ends here has no window to show where the library is.
  if (ec) return Failure{"The library cannot use " + dir.string(), ec.message()};
  int fd = ::open((dir / kOwnerLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failure{"The library cannot use " + (dir / kOwnerLockFile).string(), os_error(errno)};
  // flock, not fcntl locks: it must also exclude another open of the same file in this process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Failure{
        "This library already has an owning process; stop it before starting another owner or changing its "
        "configuration",
        os_error(err)};
  }
  // From here the object owns the descriptor, so the refusal below also releases the lock.
  auto lock = std::make_unique<LibraryOwnerLock>(fd);
  bool is_served = served ? served(dir) : service_descriptor_is_live(dir);
  if (is_served) {
    return Failure{"This library is already served by another Zelm process; stop that process first", ""};
  }
  return lock;
}

std::string server_url() {
  if (auto value = env("SERVER_URL"); value && utf8::is_valid(*value)) return *value;
  return kDefaultServerUrl;
}

std::string index_server_url() {
  if (auto value = env("INDEX_SERVER_URL"); value && utf8::is_valid(*value)) return *value;
  return kDefaultIndexServerUrl;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace kestrova::library_dir
