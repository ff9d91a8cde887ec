/*
 * Spawns the host with its stdout on a pipe, reads one line from it to learn the port and token,
 * and then talks to it over HTTP. The constructor must finish that handshake first, because
 * request() builds its endpoint and bearer header from those two values. ipc() is a JSON layer
 * over request(), which opens a new connection per call.
 */
#include "support/test_host_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "support/paths.h"

extern char** environ;

namespace kestrova::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

TestHostProcess::TestHostProcess(const std::filesystem::path& library) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Inherited copies are dropped so the values appended below are the sole entries for these
    // names.
    if (entry.rfind("KESTROVA_APP_DATA_DIR=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0) {
      env_strings.emplace_back(*e);
    }
  }
  env_strings.push_back("KESTROVA_APP_DATA_DIR=" + library.string());
  // The log directory lives under the data home: keep it inside the test's directory.
  env_strings.push_back("XDG_DATA_HOME=" + (library / "xdg").string());
  // These pointers refer into env_strings, so that vector must be complete here and stay unchanged
  // until the spawn.
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::string program = (bin_dir() / "kestrova_test_host").string();
  char* argv[] = {program.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
  // The spawn result is checked only after this cleanup. If the parent kept its write end open,
  // read_line() would not see end of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  stdout_fd_ = out[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  std::string line = read_line(10s);
  auto port_at = line.find("port=");
  auto token_at = line.find(" token=");
  if (line.rfind("KESTROVA_TEST_HOST ", 0) != 0 || port_at == std::string::npos || token_at == std::string::npos) {
    throw std::runtime_error("unexpected first line of the test host: " + line);
  }
  // With "KESTROVA_TEST_HOST port=4021 token=ab", port_at is 19 and token_at is 28, so the port is
  // 4 characters from 24 and the token starts at 35.
  port_ = static_cast<unsigned short>(std::stoi(line.substr(port_at + 5, token_at - port_at - 5)));
  token_ = line.substr(token_at + 7);
}

TestHostProcess::~TestHostProcess() {
  // The guard matters because kill() with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

TestHostProcess::Response TestHostProcess::request(http::verb method, const std::string& target,
                                                   const std::string& body,
                                                   const std::vector<std::pair<http::field, std::string>>& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.set(http::field::authorization, "Bearer " + token_);
  // set() replaces, so a caller's header can override the host or authorization above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the body assignment.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may announce a length but carries no body; without this the read would wait for
  // it.
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  return parser.release();
}

json TestHostProcess::ipc(const std::string& cmd, const json& args) {
  auto res = request(http::verb::post, "/__ipc", json{{"cmd", cmd}, {"args", args}}.dump());
  // Only the HTTP status throws; an error reported inside the JSON goes back to the caller.
  if (res.result() != http::status::ok) {
    throw std::runtime_error("/__ipc " + cmd + " answered " + std::to_string(res.result_int()));
  }
  return json::parse(res.body());
}

std::string TestHostProcess::scheme_target(const std::string& scheme, const std::string& argument) {
  std::string encoded;
  // Unsigned bytes keep isalnum() defined above 0x7F. "a/b c" becomes "a%2Fb%20c".
  for (unsigned char c : argument) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    }
  }
  return "/__scheme/" + scheme + "/" + encoded;
}

// Returns the partial line on timeout or end of file, so the caller must validate it.
std::string TestHostProcess::read_line(std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_fd_, POLLIN, 0};
    // Short waits let the loop recheck the deadline, overrunning it by roughly 100 ms at most.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(stdout_fd_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace kestrova::test
