// The loopback service of the running application: its descriptor file, the accept thread and
// one thread per connection speaking the one-line-per-request protocol.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/listener_owner.h"
#include "base/logging.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"

namespace kestrova::local_mcp {
namespace detail {

Failure system_failure(std::string context, int errno_value) {
  return Failure(std::move(context), std::strerror(errno_value));
}

Failure system_error(int errno_value) { return Failure(std::strerror(errno_value)); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Outcome<Fd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return system_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return system_error(errno);
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return system_error(ETIMEDOUT);
    if (ready < 0) return system_error(errno);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return system_error(error);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);
  return fd;
}

Outcome<void> configure_socket(int fd, std::chrono::milliseconds read_timeout,
                               std::chrono::milliseconds write_timeout) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return system_error(errno);
  auto as_timeval = [](std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
  };
  timeval rcv = as_timeval(read_timeout);
  timeval snd = as_timeval(write_timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) return system_error(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) return system_error(errno);
  return {};
}

Outcome<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Outcome<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return system_error(errno);
      // A non-blocking pipe whose reader is behind: wait for room rather than fail. An error or
      // hang-up on the other end shows up in the next write.
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) return system_error(errno);
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

LineReader::Status LineReader::read_line(std::string& line, std::size_t limit, int& error, bool use_recv) {
  Status status;
  while ((status = read_available(line, limit, error, use_recv)) == Status::Partial) {
  }
  return status;
}

LineReader::Status LineReader::read_available(std::string& line, std::size_t limit, int& error, bool use_recv) {
  bool received = false;
  while (true) {
    if (offset_ < buffer_.size()) {
      std::string_view pending(buffer_.data() + offset_, buffer_.size() - offset_);
      std::size_t room = limit > line.size() ? limit - line.size() : 0;
      std::size_t newline = pending.find('\n');
      std::size_t take = newline == std::string_view::npos ? pending.size() : newline + 1;
      take = std::min(take, room);
      line.append(pending.substr(0, take));
      offset_ += take;
      if (!line.empty() && line.back() == '\n') return Status::Line;
      if (line.size() >= limit) return Status::Line;  // the caller sees no line feed and refuses it
      continue;
    }
    if (received) return Status::Partial;
    buffer_.resize(8192);
    offset_ = 0;
    ssize_t got = use_recv ? ::recv(fd_, buffer_.data(), buffer_.size(), 0) : ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      buffer_.clear();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Timeout;
      error = errno;
      return Status::Error;
    }
    buffer_.resize(static_cast<std::size_t>(got));
    if (got == 0) return Status::Eof;
    received = true;
  }
}

std::string random_uuid_hex() {
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  hex.reserve(32);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

void name_current_thread(std::string_view full_name) {
  // The kernel keeps 15 bytes of a thread name; logs carry the full one.
  std::string kernel_name(full_name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string ipc_request_line(const std::string& token, const json& message) {
  std::string line = "{\"token\":";
  line += json(token).dump();
  line += ",\"message\":";
  line += compact_json(message);
  line += "}\n";
  return line;
}

}  // namespace detail

namespace {

using namespace detail;
using std::chrono::milliseconds;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("local_mcp");
  return instance;
}

constexpr std::string_view kConnectionThreadName = "zelm-local-mcp-connection";
constexpr std::string_view kServiceThreadName = "zelm-local-mcp-service";

bool only_ascii_white_space(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Constant-time comparison: the time taken never tells how many leading bytes were right.
bool token_matches(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

struct RequestReply {
  std::string line;
  bool authorized = false;  // the request carried the service's token
};

// The reply line to one complete request line.
RequestReply reply_to_request(std::string_view line, const std::filesystem::path& database_path,
                              const std::string& token) {
  auto parsed = parse_json_strict(line);
  std::optional<std::string> refusal;
  json message;
  if (!parsed) {
    refusal = "invalid local MCP request: " + parsed.error().full_text();
  } else if (!parsed->is_object()) {
    refusal = "invalid local MCP request: invalid type: expected struct LocalMcpIpcRequest";
  } else if (!parsed->contains("token")) {
    refusal = "invalid local MCP request: missing field \"token\" in struct LocalMcpIpcRequest";
  } else if (!(*parsed)["token"].is_string()) {
    refusal = "invalid local MCP request: invalid type for field \"token\" in struct LocalMcpIpcRequest";
  } else if (!parsed->contains("message")) {
    refusal = "invalid local MCP request: missing field \"message\" in struct LocalMcpIpcRequest";
  } else if (!token_matches((*parsed)["token"].get_ref<const std::string&>(), token)) {
    refusal = "unauthorized local MCP request";
  } else {
    message = std::move((*parsed)["message"]);
  }
  if (refusal) return {compact_json(json{{"error", *refusal}}) + "\n", false};

  std::optional<std::string> response;
  if (message.is_object() && message.contains("method") && message["method"] == "zelm/control") {
    json id = message.contains("id") ? message["id"] : json(nullptr);
    response = compact_json(json_rpc_error_reply(std::move(id), -32602, "This owner does not support CLI administration"));
  } else {
    response = json_rpc_reply_text(database_path, std::move(message));
  }
  // {"response": …} around the reply's text as it was written, or {} for a notification.
  if (!response) return {"{}\n", true};
  std::string text;
  text.reserve(response->size() + 14);
  text += "{\"response\":";
  text += *response;
  text += "}\n";
  return {std::move(text), true};
}

// The open connections of one service, oldest first, and which of them have shown the token.
// The accept thread admits each new connection here before its thread starts; the connection
// thread leaves before it closes its socket, so a socket found here is still open and shutting
// it down only ends that connection (its thread then reads end of stream).
class ConnectionRegistry {
 public:
  std::uint64_t admit(int fd) {
    std::lock_guard lock(mutex_);
    std::size_t waiting = 0;
    for (const auto& [id, entry] : entries_) waiting += entry.state == State::Waiting;
    if (waiting >= kMaxUnauthenticatedConnections) {
      for (auto& [id, entry] : entries_) {
        if (entry.state != State::Waiting) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.state = State::Evicted;
        break;
      }
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, State::Waiting});
    return id;
  }

  enum class Admission { Admitted, Evicted, Full };
  Admission authenticate(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state == State::Evicted) return Admission::Evicted;
    if (it->second.state == State::Authenticated) return Admission::Admitted;
    if (authenticated_ >= kMaxSimultaneousConnections) return Admission::Full;
    it->second.state = State::Authenticated;
    ++authenticated_;
    return Admission::Admitted;
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.state == State::Authenticated) --authenticated_;
    entries_.erase(it);
  }

 private:
  enum class State { Waiting, Authenticated, Evicted };
  struct Entry {
    int fd;
    State state;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // ids rise with acceptance, so the map runs oldest first
  std::uint64_t next_id_ = 0;
  std::size_t authenticated_ = 0;
};

// Serves one accepted connection until the peer closes, a stop is requested or a failure. A
// connection that has not shown the token by `deadline` is closed without a reply or a log line.
Outcome<void> serve_local_mcp_connection(int socket, const std::filesystem::path& database_path,
                                         const std::string& token, const std::atomic<bool>& stop_requested,
                                         ConnectionRegistry& registry, std::uint64_t id,
                                         std::chrono::steady_clock::time_point deadline) {
  if (auto configured = configure_socket(socket, milliseconds(250), milliseconds(60000)); !configured) {
    return configured.error();
  }
  LineReader reader(socket);
  std::string line;
  bool authenticated = false;
  while (true) {
    if (stop_requested) return {};
    if (!authenticated && std::chrono::steady_clock::now() >= deadline) return {};
    if (line.size() >= kMaxRequestLineBytes) return Failure("local IPC request exceeds 1 MiB");
    int error = 0;
    auto status = reader.read_available(line, kMaxRequestLineBytes, error);
    if (status == LineReader::Status::Timeout || status == LineReader::Status::Partial) continue;
    if (status == LineReader::Status::Error) return system_failure("failed to read local MCP request", error);
    if (status == LineReader::Status::Eof) return {};
    if (line.empty() || line.back() != '\n') continue;
    if (only_ascii_white_space(line)) {
      line.clear();
      continue;
    }
    RequestReply reply = reply_to_request(line, database_path, token);
    if (reply.authorized && !authenticated) {
      switch (registry.authenticate(id)) {
        case ConnectionRegistry::Admission::Admitted:
          authenticated = true;
          break;
        case ConnectionRegistry::Admission::Evicted:
          return {};
        case ConnectionRegistry::Admission::Full:
          return Failure(fmt::format("more than {} local MCP connections", kMaxSimultaneousConnections));
      }
    }
    if (auto sent = send_all(socket, reply.line); !sent) return sent.error();
    line.clear();
  }
}

struct ConnectionContext {
  Fd socket;
  std::filesystem::path database_path;
  std::string token;
  std::shared_ptr<LocalMcpService::Shared> shared;
  std::shared_ptr<ConnectionRegistry> registry;
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point deadline;
};

void local_mcp_connection_thread(ConnectionContext context) {
  name_current_thread(kConnectionThreadName);
  try {
    auto served = serve_local_mcp_connection(context.socket.get(), context.database_path, context.token,
                                             context.shared->stop_requested, *context.registry, context.id,
                                             context.deadline);
    if (!served) logger()->warn("Local MCP connection closed: {}", served.error().full_text());
  } catch (const std::exception& e) {
    // An escaped exception would end the whole application from this detached thread.
    logger()->warn("Local MCP connection closed: {}", e.what());
  }
  // Out of the registry before the socket closes: the accept thread may shut down only a
  // socket that is still this connection's.
  context.registry->leave(context.id);
  context.socket.reset();
  // Last act: a waiter that sees 0 after accepting_finished knows no connection is left.
  context.shared->active_connections.fetch_sub(1);
}

bool peer_is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

void accept_local_mcp_connections(Fd listener, std::filesystem::path database_path, std::string token,
                                  std::shared_ptr<LocalMcpService::Shared> shared) {
  name_current_thread(kServiceThreadName);
  auto registry = std::make_shared<ConnectionRegistry>();
  while (!shared->stop_requested) {
    // Waiting in poll instead of sleeping sees a stop within the same 25 ms and accepts at once.
    pollfd waiting{listener.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, 25);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    Fd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      logger()->error("Local MCP service stopped accepting connections: {}", std::strerror(errno));
      break;
    }
    if (!peer_is_loopback(peer)) continue;  // closed by Fd, no reply, no log line
    const auto deadline = std::chrono::steady_clock::now() + kUnauthenticatedDeadline;
    const std::uint64_t id = registry->admit(accepted.get());
    shared->active_connections.fetch_add(1);
    try {
      std::thread(local_mcp_connection_thread,
                  ConnectionContext{std::move(accepted), database_path, token, shared, registry, id, deadline})
          .detach();
    } catch (const std::system_error&) {
      registry->leave(id);
      shared->active_connections.fetch_sub(1);
    }
  }
  listener.reset();
  shared->stopped = true;
}

Outcome<void> publish_descriptor(const std::filesystem::path& descriptor_path,
                                 const LocalMcpServiceDescriptor& descriptor) {
  const std::filesystem::path temporary =
      descriptor_path.parent_path() / ("mcp-service." + random_uuid_hex() + ".tmp");
  // 0600 from the first byte: the file carries the access token.
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return system_failure(fmt::format("failed to create {}", temporary.string()), errno);
  const std::string line = descriptor_line(descriptor);
  auto cleanup = [&temporary] { ::unlink(temporary.c_str()); };
  if (::fchmod(file.get(), 0600) != 0) {
    int error = errno;
    cleanup();
    return system_error(error);
  }
  if (auto written = write_all(file.get(), line); !written) {
    cleanup();
    return written.error();
  }
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
    int error = errno;
    cleanup();
    return system_error(error);
  }
  struct stat existing {};
  if (::lstat(descriptor_path.c_str(), &existing) == 0 && ::unlink(descriptor_path.c_str()) != 0) {
    int error = errno;
    cleanup();
    return system_failure(fmt::format("failed to replace {}", descriptor_path.string()), error);
  }
  if (::rename(temporary.c_str(), descriptor_path.c_str()) != 0) {
    int error = errno;
    cleanup();
    return system_failure(fmt::format("failed to publish {}", descriptor_path.string()), error);
  }
  // The rename itself reaches the disk with the directory.
  Fd directory(::open(descriptor_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
  return {};
}

// Reads a member that must be a non-negative integer no larger than `max`.
std::optional<std::string> read_unsigned_member(const json& object, const char* name, std::uint64_t max,
                                                std::uint64_t& out) {
  auto it = object.find(name);
  if (it == object.end()) return fmt::format("missing field \"{}\" in struct LocalMcpServiceDescriptor", name);
  if (!it->is_number_unsigned()) {
    return fmt::format("invalid type for field \"{}\" in struct LocalMcpServiceDescriptor", name);
  }
  out = it->get<std::uint64_t>();
  if (out > max) return fmt::format("invalid value for field \"{}\" in struct LocalMcpServiceDescriptor", name);
  return std::nullopt;
}

}  // namespace

std::string descriptor_line(const LocalMcpServiceDescriptor& descriptor) {
  return fmt::format("{{\"version\":{},\"port\":{},\"token\":{},\"pid\":{}}}\n", descriptor.version,
                     descriptor.port, json(descriptor.token).dump(), descriptor.pid);
}

Outcome<LocalMcpServiceDescriptor> read_service_descriptor(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return system_failure(fmt::format("failed to read {}", path.string()), errno ? errno : ENOENT);
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) return system_failure(fmt::format("failed to read {}", path.string()), errno);

  const std::string parse_context = fmt::format("failed to parse {}", path.string());
  auto parsed = parse_json_strict(content.str());
  if (!parsed) return parsed.error().wrap(parse_context);
  if (!parsed->is_object()) {
    return Failure(parse_context, "invalid type: expected struct LocalMcpServiceDescriptor");
  }
  std::uint64_t version = 0, port = 0, pid = 0;
  if (auto bad = read_unsigned_member(*parsed, "version", UINT32_MAX, version)) return Failure(parse_context, *bad);
  if (auto bad = read_unsigned_member(*parsed, "port", UINT16_MAX, port)) return Failure(parse_context, *bad);
  auto token = parsed->find("token");
  if (token == parsed->end()) {
    return Failure(parse_context, "missing field \"token\" in struct LocalMcpServiceDescriptor");
  }
  if (!token->is_string()) {
    return Failure(parse_context, "invalid type for field \"token\" in struct LocalMcpServiceDescriptor");
  }
  if (auto bad = read_unsigned_member(*parsed, "pid", UINT32_MAX, pid)) return Failure(parse_context, *bad);

  if (version != 1) return Failure(fmt::format("unsupported local MCP IPC version {}", version));
  if (token->get_ref<const std::string&>().size() < 32) return Failure("invalid local MCP authentication token");
  LocalMcpServiceDescriptor descriptor;
  descriptor.version = static_cast<std::uint32_t>(version);
  descriptor.port = static_cast<std::uint16_t>(port);
  descriptor.token = token->get<std::string>();
  descriptor.pid = static_cast<std::uint32_t>(pid);
  return descriptor;
}

void remove_service_descriptor(const std::filesystem::path& path, const std::string& token) {
  auto descriptor = read_service_descriptor(path);
  if (!descriptor) return;
  if (descriptor->token.size() == token.size() && descriptor->token == token) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

Outcome<void> library_served_by_another_process(const std::filesystem::path& library_dir) {
  auto descriptor = read_service_descriptor(library_dir / kDescriptorFileName);
  if (!descriptor) return {};
  // A descriptor counts as live only when its port answers a ping carrying its token within one
  // second; a port reused by an unrelated program, or a hung owner, leaves the library free.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(1000);
  auto remaining = [&deadline] {
    return std::max<milliseconds>(milliseconds(1), std::chrono::duration_cast<milliseconds>(
                                                         deadline - std::chrono::steady_clock::now()));
  };
  auto connection = connect_loopback(descriptor->port, milliseconds(1000));
  if (!connection) return {};
  // After a crash the port may belong to anyone: the token goes only to the process that wrote
  // it, while it holds the socket just connected to. Anything else is stale and replaced.
  if (listener_owner::why_not_listener(descriptor->pid, descriptor->port)) return {};
  json ping = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}};
  if (!send_all(connection->get(), ipc_request_line(descriptor->token, ping))) return {};
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{connection->get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(remaining().count())) <= 0) break;
    char chunk[4096];
    ssize_t got = ::recv(connection->get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    line.append(chunk, static_cast<std::size_t>(got));
    if (line.find('\n') != std::string::npos) break;
  }
  auto newline = line.find('\n');
  if (newline == std::string::npos) return {};
  auto reply = parse_json_strict(std::string_view(line).substr(0, newline));
  if (!reply || !reply->is_object()) return {};
  auto response = reply->find("response");
  if (response == reply->end() || !response->is_object() || !response->contains("result")) return {};
  return Failure("This library is already served by another Zelm process; stop that process first");
}

LocalMcpService::LocalMcpService(std::filesystem::path descriptor_path, std::string token, std::uint16_t port,
                                 std::shared_ptr<Shared> shared, std::thread accept_thread)
    : descriptor_path_(std::move(descriptor_path)),
      token_(std::move(token)),
      port_(port),
      shared_(std::move(shared)),
      accept_thread_(std::move(accept_thread)) {}

LocalMcpService::~LocalMcpService() {
  shared_->stop_requested = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  remove_service_descriptor(descriptor_path_, token_);
}

Outcome<std::unique_ptr<LocalMcpService>> start_local_mcp_service(const std::filesystem::path& library_dir) {
  std::error_code ec;
  std::filesystem::create_directories(library_dir, ec);
  if (ec) return Failure(fmt::format("failed to create {}", library_dir.string()), ec.message());

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return system_failure("failed to bind the local MCP loopback service", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return system_failure("failed to bind the local MCP loopback service", errno);
  }
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return system_failure("failed to configure the local MCP loopback service", errno);
  }
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return system_error(errno);
  }

  LocalMcpServiceDescriptor descriptor;
  descriptor.version = 1;
  descriptor.port = ntohs(bound.sin_port);
  descriptor.token = random_uuid_hex() + random_uuid_hex();
  descriptor.pid = static_cast<std::uint32_t>(::getpid());
  const std::filesystem::path descriptor_path = library_dir / kDescriptorFileName;
  if (auto published = publish_descriptor(descriptor_path, descriptor); !published) return published.error();

  auto shared = std::make_shared<LocalMcpService::Shared>();
  std::thread accept_thread;
  try {
    accept_thread = std::thread(accept_local_mcp_connections, std::move(listener), library_dir / "data.db",
                                descriptor.token, shared);
  } catch (const std::system_error& e) {
    remove_service_descriptor(descriptor_path, descriptor.token);
    return Failure("failed to start the local MCP service thread", e.what());
  }
  logger()->info("Local MCP application service ready on 127.0.0.1:{} (pid {})", descriptor.port, descriptor.pid);
  return std::make_unique<LocalMcpService>(descriptor_path, descriptor.token, descriptor.port, std::move(shared),
                                           std::move(accept_thread));
}

}  // namespace kestrova::local_mcp
