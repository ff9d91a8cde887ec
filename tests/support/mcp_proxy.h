// `kestrova --mcp` as a child process with its standard input and output as pipes: what an
// assistant client starts, so a benchmark or test measures the whole road of a tool call (the
// proxy, the loopback hop, the service and the reply) from the client's side.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/local_mcp_internal.h"

namespace kestrova::test {

class McpProxyProcess {
 public:
  McpProxyProcess() = default;
  ~McpProxyProcess();
  McpProxyProcess(const McpProxyProcess&) = delete;
  McpProxyProcess& operator=(const McpProxyProcess&) = delete;

  // Starts build/bin/kestrova --mcp with KESTROVA_APP_DATA_DIR = library. False when it could
  // not be started.
  bool start(const std::filesystem::path& library);
  // Milliseconds for one request line and its reply line, or a negative value on failure.
  double round_trip(const std::string& line, std::string& reply);
  // One JSON-RPC request (an id is given), its reply parsed; throws std::runtime_error when the
  // proxy answers nothing or no JSON.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, double* ms = nullptr);
  // A tools/call; throws when the reply is an error or the tool's result is marked as one.
  nlohmann::json tool(const std::string& name, const nlohmann::json& arguments, double* ms = nullptr);

 private:
  pid_t pid_ = 0;
  local_mcp::detail::Fd to_, from_;
  std::unique_ptr<local_mcp::detail::LineReader> reader_;
  std::int64_t next_id_ = 1;
};

}  // namespace kestrova::test
