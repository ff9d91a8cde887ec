#include "desktop_gtk/media_stream_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "base/logging.h"

namespace kestrova::desktop_gtk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A player opens one or two connections per video; more than this at once is not a player. Only
// connections that have presented the secret count.
constexpr int kMaxConnections = 32;
// A new connection has this long to send a whole request header with the secret; until then it
// is one of at most kMaxUnverified, the oldest of which makes way for a newer one. Idle
// connections of another program can so never keep the player's own out.
constexpr auto kFirstRequestTime = std::chrono::seconds(3);
constexpr std::size_t kMaxUnverified = 64;
// A keep-alive connection that sends no next request within this long is closed.
constexpr auto kIdleTime = std::chrono::seconds(5);
constexpr std::size_t kHeaderLimit = 16 * 1024;

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return logging::module_logger("desktop"); }

std::string random_secret() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool same_secret(std::string_view presented, const std::string& secret) {
  return presented.size() == secret.size() && sodium_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

struct Target {
  std::string scheme;
  std::string argument;  // still percent-encoded
};

// "/<secret>/<scheme>/<argument>" with the right secret, else nothing.
std::optional<Target> parse_target(std::string_view target, const std::string& secret) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return std::nullopt;
  target.remove_prefix(1);
  const auto first = target.find('/');
  if (first == std::string_view::npos || !same_secret(target.substr(0, first), secret)) return std::nullopt;
  target.remove_prefix(first + 1);
  const auto second = target.find('/');
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  return Target{std::string(target.substr(0, second)), std::string(target.substr(second + 1))};
}

// Reads the next request's header into `parser` by `deadline`; bytes past it stay in `pending`.
// False when the peer sends none in time, closes, sends more than the limit, or sends a body.
bool read_request(int fd, std::string& pending, Clock::time_point deadline,
                  http::request_parser<http::empty_body>& parser) {
  for (;;) {
    if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(pending.data(), end + 4), ec);
      if (ec || !parser.is_done()) return false;
      pending.erase(0, used);
      return true;
    }
    if (pending.size() > kHeaderLimit) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, int(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the deadline is checked above
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(chunk, std::size_t(n));
  }
}

class Server final : public MediaStreamServer {
 public:
  Server(MediaStreamHandler handler, asio::io_context& io, tcp::acceptor acceptor, std::uint16_t port)
      : handler_(std::move(handler)),
        io_(io),
        acceptor_(std::move(acceptor)),
        port_(port),
        host_(fmt::format("127.0.0.1:{}", port)),
        secret_(random_secret()),
        base_url_(fmt::format("http://{}/{}", host_, secret_)) {}

  const std::string& base_url() const override { return base_url_; }
  std::uint16_t port() const override { return port_; }

  // The accept loop; runs for the rest of the process (which ends without unwinding).
  void accept_forever() {
    for (;;) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log()->warn("The media stream stopped accepting: {}", std::strerror(errno));
        return;
      }
      admit_unverified(fd);
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

 private:
  void admit_unverified(int fd) {
    std::lock_guard lock(unverified_mutex_);
    if (unverified_.size() >= kMaxUnverified) {
      // Its thread sees the end of the stream and closes it; the descriptor stays open until then.
      ::shutdown(unverified_.front(), SHUT_RDWR);
      unverified_.pop_front();
    }
    unverified_.push_back(fd);
  }

  void leave_unverified(int fd) {
    std::lock_guard lock(unverified_mutex_);
    if (auto it = std::find(unverified_.begin(), unverified_.end(), fd); it != unverified_.end()) unverified_.erase(it);
  }

  std::optional<Target> target_of(const http::request<http::empty_body>& req) const {
    // A page that rebinds a name to 127.0.0.1 still sends its own name as the host.
    if (req[http::field::host] != host_) return std::nullopt;
    return parse_target(std::string_view(req.target().data(), req.target().size()), secret_);
  }

  void serve(int fd) {
    std::string pending;
    http::request_parser<http::empty_body> first;
    first.header_limit(kHeaderLimit);
    const bool requested = read_request(fd, pending, Clock::now() + kFirstRequestTime, first);
    leave_unverified(fd);
    tcp::socket socket(io_);
    socket.assign(tcp::v4(), fd);  // closes the descriptor when the thread ends
    if (!requested) return;
    http::request<http::empty_body> req = first.release();
    std::optional<Target> target = target_of(req);
    if (!target) {
      (void)answer(socket, req, target);
      return;
    }
    if (connections_.fetch_add(1) >= kMaxConnections) {
      connections_.fetch_sub(1);
      (void)answer(socket, req, target, 503);
      return;
    }
    for (;;) {
      if (!answer(socket, req, target) || !req.keep_alive()) break;
      http::request_parser<http::empty_body> next;
      next.header_limit(kHeaderLimit);
      if (!read_request(fd, pending, Clock::now() + kIdleTime, next)) break;
      req = next.release();
      target = target_of(req);
    }
    connections_.fetch_sub(1);
  }

  // Writes one answer, or `refusal` in its place; false when the connection is unusable afterwards.
  bool answer(tcp::socket& socket, const http::request<http::empty_body>& req, const std::optional<Target>& target,
              int refusal = 0) {
    const bool head = req.method() == http::verb::head;
    media_schemes::Response media;
    if (refusal != 0) {
      media.status = refusal;
      media.headers = {{"Content-Type", "text/plain"}, {"Retry-After", "1"}};
      media.body = "Busy";
    } else if (!target) {
      media.status = 404;
      media.headers = {{"Content-Type", "text/plain"}};
      media.body = "Not found";
    } else {
      std::optional<std::string> range;
      if (auto it = req.find(http::field::range); it != req.end()) range = std::string(it->value());
      media = handler_(std::string(req.method_string()), target->scheme, target->argument, std::move(range));
    }

    http::response<http::empty_body> res{static_cast<http::status>(media.status), req.version()};
    for (const auto& [name, value] : media.headers) res.set(name, value);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    // A HEAD answer carries the length of the body it leaves out.
    res.content_length(media.file ? media.length : media.body.size());
    http::response_serializer<http::empty_body> serializer{res};
    beast::error_code ec;
    http::write_header(socket, serializer, ec);
    if (ec) return false;
    if (head) return true;
    if (!media.file) {
      asio::write(socket, asio::buffer(media.body), ec);
      return !ec;
    }
    const std::uint64_t sent =
        media_schemes::stream_file_range(*media.file, media.offset, media.length, [&](const char* data, std::size_t size) {
          asio::write(socket, asio::buffer(data, size), ec);
          return !ec;
        });
    // A short body (the file shrank or the peer left) cannot be followed by another answer.
    return !ec && sent == media.length;
  }

  MediaStreamHandler handler_;
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::string host_;
  std::string secret_;
  std::string base_url_;
  std::atomic<int> connections_{0};
  std::mutex unverified_mutex_;
  std::deque<int> unverified_;  // oldest first
};

}  // namespace

std::unique_ptr<MediaStreamServer> start_media_stream_server(MediaStreamHandler handler) {
  if (sodium_init() < 0) return nullptr;
  static asio::io_context listener_io;
  beast::error_code ec;
  tcp::acceptor acceptor(listener_io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Asio opens its sockets without close-on-exec: the web view's processes would hold the listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec && fd >= 0 && !acceptor.is_open()) ::close(fd);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log()->error("Cannot open the media stream for video playback: {}", ec.message());
    return nullptr;
  }
  const auto port = acceptor.local_endpoint().port();
  auto server = std::make_unique<Server>(std::move(handler), listener_io, std::move(acceptor), port);
  std::thread([s = server.get()] { s->accept_forever(); }).detach();
  return server;
}

}  // namespace kestrova::desktop_gtk
