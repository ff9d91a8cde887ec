// The loopback MCP service's line handling and JSON-RPC dispatch, over a real connection to a
// service on the migrated fixture library. The input is the byte stream a client sends; every
// "@TOKEN@" in it becomes the service's token, so seeds reach the dispatch behind the check.
// Checked: every reply is one JSON object line with at most one of "response" and "error", and
// no line gets more than one reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "mcp/local_mcp.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)fuzz::mcp_world();
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& world = fuzz::mcp_world();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = input.find("@TOKEN@"); at != std::string::npos; at = input.find("@TOKEN@", at)) {
    input.replace(at, 7, world.token);
    at += world.token.size();
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(world.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // An alarm landing on connect leaves the connection completing in the background: wait for
    // it and read its outcome rather than count the interruption as the service's refusal.
    if (errno != EINTR) fuzz::fail(std::string("connect: ") + std::strerror(errno));
    pollfd pending{fd, POLLOUT, 0};
    while (::poll(&pending, 1, 20'000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      fuzz::fail(std::string("connect: ") + std::strerror(error != 0 ? error : errno));
    }
  }
  // libFuzzer's timeout alarm (SIGALRM every -timeout/2 + 1 s) lands on whichever thread runs:
  // a socket call it interrupts fails with EINTR and is simply made again. The wait for the
  // service is bounded by a clock of our own instead of SO_RCVTIMEO, because a receive with a
  // socket timeout is never restarted and an interrupted one once passed for a silent service.
  for (std::size_t sent = 0; sent < input.size();) {
    const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the service may close first (oversized line)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // A reply that never comes is a finding too: the service must answer or close.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string output;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) fuzz::fail("the service neither answered nor closed the connection within 20 s");
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fuzz::fail(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) break;
      fuzz::fail(std::string("recv: ") + std::strerror(errno));
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::size_t request_lines = 0;
  for (char c : input) request_lines += c == '\n';
  std::size_t reply_lines = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) fuzz::fail("a reply without its line feed");
    auto reply = local_mcp::parse_json_strict(std::string_view(output).substr(start, end - start));
    if (!reply || !reply->is_object()) fuzz::fail("a reply line that is not a JSON object");
    const bool response = reply->contains("response");
    const bool error = reply->contains("error");
    if (reply->size() != static_cast<std::size_t>(response) + static_cast<std::size_t>(error) || (response && error)) {
      fuzz::fail("a reply with members other than one of response and error: " + reply->dump());
    }
    if (error && !(*reply)["error"].is_string()) fuzz::fail("an error reply whose error is not text");
    ++reply_lines;
    start = end + 1;
  }
  if (reply_lines > request_lines) fuzz::fail("more replies than request lines");
  return 0;
}
