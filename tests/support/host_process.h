// The loopback test host as a child process: started on a library directory with an environment
// of the test's choosing, reached through POST /__ipc with its per-run token.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace kestrova::test {

class HostProcess {
 public:
  // Runs build/bin/kestrova_test_host with KESTROVA_APP_DATA_DIR = library and XDG_DATA_HOME under
  // it (so logs and key files stay inside the test's directory). `env` adds or replaces
  // variables; an empty value removes one. Throws when the host does not announce its port.
  explicit HostProcess(const std::filesystem::path& library, const std::map<std::string, std::string>& env = {});
  // Starts the host without waiting for its port, for a test that expects it to end during the
  // setup step (a crash point there): only wait_exit is of use then.
  struct NoWait {};
  HostProcess(const std::filesystem::path& library, const std::map<std::string, std::string>& env, NoWait);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }

  // Sends SIGTERM and returns the exit status, or -1 when the process did not end in time.
  int terminate(std::chrono::milliseconds limit);
  int wait_exit(std::chrono::milliseconds limit);
  // SIGKILL, as `kill -9` or a power cut: no handler runs, nothing is flushed or rolled back.
  // Returns once the process is gone.
  void kill();

  boost::beast::http::response<boost::beast::http::string_body> request(
      boost::beast::http::verb method, const std::string& target, const std::string& body = "",
      std::vector<std::pair<boost::beast::http::field, std::string>> headers = {}, bool with_token = true);

  // The reply of one command: {"ok": true, "value": …} or {"ok": false, "error": …}.
  nlohmann::json ipc(const std::string& cmd, const nlohmann::json& args);

  // The target that serves `argument` through a media scheme ("/__scheme/asset/<percent-encoded>").
  static std::string scheme_target(const std::string& scheme, const std::string& argument);

 private:
  void spawn(const std::filesystem::path& library, const std::map<std::string, std::string>& env);
  std::string read_line(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  unsigned short port_ = 0;
  std::string token_;
};

}  // namespace kestrova::test
