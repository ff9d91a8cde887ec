/*
 * Starts the test host binary with a merged environment, learns its port and token from the first
 * line it prints, and talks to it over HTTP. spawn leaves the read end of the child's output pipe
 * in stdout_fd_, read_line takes the announcement from it, and request uses the port and token
 * parsed there. pid_ is the shared record of the child: kill and wait_exit set it to -1 once the
 * child is reaped, so the destructor does not signal an id the system may have reused.
 */
#include "support/host_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "support/paths.h"

extern char** environ;

namespace kestrova::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

HostProcess::HostProcess(const std::filesystem::path& library, const std::map<std::string, std::string>& env) {
  spawn(library, env);
  const std::string line = read_line(10s);
  const auto port_at = line.find("port=");
  const auto token_at = line.find(" token=");
  if (line.rfind("KESTROVA_TEST_HOST ", 0) != 0 || port_at == std::string::npos || token_at == std::string::npos) {
    throw std::runtime_error("unexpected first line: " + line);
  }
  // In "KESTROVA_TEST_HOST port=4321 token=ab", port_at is 19 and token_at is 28, so the port is
  // the 4 characters from 24 and the token starts at 35.
  port_ = static_cast<unsigned short>(std::stoi(line.substr(port_at + 5, token_at - port_at - 5)));
  token_ = line.substr(token_at + 7);
}

HostProcess::HostProcess(const std::filesystem::path& library, const std::map<std::string, std::string>& env, NoWait) {
  spawn(library, env);
}

void HostProcess::spawn(const std::filesystem::path& library, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["KESTROVA_APP_DATA_DIR"] = library.string();
  vars["XDG_DATA_HOME"] = (library / "xdg").string();
  // Applied after the two library variables, so a test can replace or remove those as well.
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  // envp points into env_strings, which must be complete by now: growing it later could move the
  // strings and leave these pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = (bin_dir() / "kestrova_test_host").string();
  char* argv[] = {program.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  stdout_fd_ = out[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int HostProcess::terminate(std::chrono::milliseconds limit) {
  ::kill(pid_, SIGTERM);
  return wait_exit(limit);
}

void HostProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Polls, because waitpid has no timeout of its own. A child ended by a signal gives 128 plus the
// signal number, so SIGKILL (9) gives 137. After -1 for a timeout pid_ is kept, so the child can
// still be waited for or killed. A limit of zero returns -1 without looking at the child.
int HostProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

http::response<http::string_body> HostProcess::request(http::verb method, const std::string& target,
                                                       const std::string& body,
                                                       std::vector<std::pair<http::field, std::string>> headers,
                                                       bool with_token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (with_token) req.set(http::field::authorization, "Bearer " + token_);
  // Set after the defaults, so a header passed by the test replaces the host or authorization
  // field of the same name.
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a length but carries no body; without this the read would wait
  // for bytes that do not come.
  parser.skip(method == http::verb::head);
  // Raises the parser's default limit to 64 MiB, so that large media replies can be read whole.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  return parser.release();
}

// Throws only for a status other than 200 or a body that is not JSON. A command that fails with
// "ok": false in a 200 reply is returned for the caller to check.
nlohmann::json HostProcess::ipc(const std::string& cmd, const nlohmann::json& args) {
  auto res = request(http::verb::post, "/__ipc", nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  if (res.result() != http::status::ok) {
    throw std::runtime_error(cmd + " answered HTTP " + std::to_string(res.result_int()) + ": " + res.body());
  }
  return nlohmann::json::parse(res.body());
}

std::string HostProcess::scheme_target(const std::string& scheme, const std::string& argument) {
  std::string encoded;
  // Unsigned, because isalnum is undefined for negative values. Works byte by byte: "/" becomes
  // "%2F", which keeps a path in one segment, and a UTF-8 "é" becomes "%C3%A9".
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

std::string HostProcess::read_line(std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_fd_, POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is checked even when the host prints
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(stdout_fd_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // Reached at the deadline or at end of output, with whatever part of a line has arrived; the
  // constructor rejects it if the port or token is absent.
  return line;
}

}  // namespace kestrova::test
