// The test host as a child process: started on a fresh library directory, spoken to over
// loopback HTTP with its per-run token, killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace kestrova::test {

class TestHostProcess {
 public:
  // Starts build/bin/kestrova_test_host with KESTROVA_APP_DATA_DIR = `library` (and its log
  // directory under it) and waits for its "KESTROVA_TEST_HOST port=… token=…" line.
  explicit TestHostProcess(const std::filesystem::path& library);
  ~TestHostProcess();
  TestHostProcess(const TestHostProcess&) = delete;
  TestHostProcess& operator=(const TestHostProcess&) = delete;

  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }

  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  Response request(boost::beast::http::verb method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<boost::beast::http::field, std::string>>& headers = {});

  // POST /__ipc; the host's {"ok", "value" | "error"} answer.
  nlohmann::json ipc(const std::string& cmd, const nlohmann::json& args);

  // The target that serves `path` through a media scheme ("/__scheme/asset/<percent-encoded>").
  static std::string scheme_target(const std::string& scheme, const std::string& argument);

 private:
  std::string read_line(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  unsigned short port_ = 0;
  std::string token_;
};

}  // namespace kestrova::test
