// The window's loopback media stream against connections of another process: idle ones, and ones
// that send half a request, never keep the player's own request out, and are closed within
// seconds, as a keep-alive connection left idle is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "desktop_gtk/media_stream_server.h"

namespace kestrova::desktop_gtk {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until it closes, or until `limit` passes with nothing more.
std::string read_until_quiet(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string got;
  closed = false;
  for (;;) {
    pollfd wanted{fd, POLLIN, 0};
    if (::poll(&wanted, 1, int(limit.count())) <= 0) return got;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = true;
      return got;
    }
    got.append(chunk, std::size_t(n));
    if (got.find("\r\n\r\n") != std::string::npos && got.ends_with("media asset abc")) return got;
  }
}

TEST(MediaStreamServer, AnswersThePlayerWhileAnotherProcessHoldsIdleConnectionsAndClosesIdleOnes) {
  auto server = start_media_stream_server([](const std::string&, const std::string& scheme, const std::string& argument,
                                             std::optional<std::string>) {
    media_schemes::Response r;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "media " + scheme + " " + argument;
    return r;
  });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  // Forty connections, ten of which send the start of a request line and nothing more; the
  // process reports how many of them the server closed within a minute.
  const std::string script = fmt::format(R"PY(/usr/bin/python3 -c '
import socket, sys, time
conns = [socket.create_connection(("127.0.0.1", {0})) for _ in range(40)]
for c in conns[:10]:
    c.sendall(b"GET /")
print("ready", flush=True)
closed, deadline = 0, time.time() + 60
for c in conns:
    c.settimeout(max(0.1, deadline - time.time()))
    try:
        closed += c.recv(1) == b""
    except ConnectionResetError:
        closed += 1
    except socket.timeout:
        pass
print("closed", closed, flush=True)
')PY",
                                         port);
  FILE* idle = ::popen(script.c_str(), "r");
  ASSERT_NE(idle, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, idle), nullptr);
  ASSERT_EQ(std::string(line), "ready\n");

  const std::string base_path = server->base_url().substr(server->base_url().find('/', 7));
  const int player = connect_to(port);
  ASSERT_GE(player, 0);
  const std::string request =
      fmt::format("GET {}/asset/abc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", base_path, port);
  ASSERT_EQ(::send(player, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  bool closed = false;
  const std::string answer = read_until_quiet(player, 30s, closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("media asset abc")) << answer;
  // The player's keep-alive connection, left idle, is closed by the server too.
  if (!closed) {
    EXPECT_EQ(read_until_quiet(player, 30s, closed), "");
  }
  EXPECT_TRUE(closed) << "an idle keep-alive connection stayed open";
  ::close(player);

  ASSERT_NE(std::fgets(line, sizeof line, idle), nullptr);
  EXPECT_EQ(std::string(line), "closed 40\n");
  ::pclose(idle);
}

}  // namespace
}  // namespace kestrova::desktop_gtk
