#include "desktop_gtk/media_stream_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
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

// A player opens one or two connections per video; more than this at once is not a player.
constexpr int kMaxConnections = 32;
// An idle keep-alive connection gives its thread back after this long.
constexpr int kIdleSeconds = 60;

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

class Server final : public MediaStreamServer {
 public:
  Server(MediaStreamHandler handler, tcp::acceptor acceptor, std::uint16_t port)
      : handler_(std::move(handler)),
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
      beast::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec) {
        log()->warn("The media stream stopped accepting: {}", ec.message());
        return;
      }
      if (connections_.fetch_add(1) >= kMaxConnections) {
        connections_.fetch_sub(1);
        continue;  // closed as it goes out of scope
      }
      std::thread([this, s = std::move(socket)]() mutable {
        serve(s);
        connections_.fetch_sub(1);
      }).detach();
    }
  }

 private:
  void serve(tcp::socket& socket) {
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      if (!answer(socket, req)) return;
      if (!req.keep_alive()) return;
    }
  }

  // Writes one answer; false when the connection is unusable afterwards.
  bool answer(tcp::socket& socket, const http::request<http::empty_body>& req) {
    const bool head = req.method() == http::verb::head;
    std::optional<Target> target;
    // A page that rebinds a name to 127.0.0.1 still sends its own name as the host.
    if (req[http::field::host] == host_) target = parse_target(std::string_view(req.target().data(), req.target().size()), secret_);
    media_schemes::Response media;
    if (!target) {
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
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::string host_;
  std::string secret_;
  std::string base_url_;
  std::atomic<int> connections_{0};
};

}  // namespace

std::unique_ptr<MediaStreamServer> start_media_stream_server(MediaStreamHandler handler) {
  if (sodium_init() < 0) return nullptr;
  static asio::io_context listener_io;
  beast::error_code ec;
  tcp::acceptor acceptor(listener_io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log()->error("Cannot open the media stream for video playback: {}", ec.message());
    return nullptr;
  }
  const auto port = acceptor.local_endpoint().port();
  auto server = std::make_unique<Server>(std::move(handler), std::move(acceptor), port);
  std::thread([s = server.get()] { s->accept_forever(); }).detach();
  return server;
}

}  // namespace kestrova::desktop_gtk
