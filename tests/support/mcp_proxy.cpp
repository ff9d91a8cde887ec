/*
 * Runs the program as a child over two pipes and speaks JSON-RPC with it, one line per message and
 * one request at a time. A successful start must come first, as it sets up the descriptors and the
 * reader that requests go through. A tool call passes through call to round_trip, and each layer
 * turns further kinds of failure into an exception. Destruction closes the child's input and then
 * waits for it to exit.
 */
#include "support/mcp_proxy.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace kestrova::test {

using local_mcp::detail::Fd;
using local_mcp::detail::LineReader;

bool McpProxyProcess::start(const std::filesystem::path& library) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; if it inherited the write end of
  // its own input, it would never see the end of that input. The dup2 actions clear the flag on
  // descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("KESTROVA_APP_DATA_DIR=")) continue;
    env_storage.emplace_back(*e);
  }
  env_storage.push_back("KESTROVA_APP_DATA_DIR=" + library.string());
  std::vector<char*> env;
  // Pointers are taken only once env_storage is complete, because growing it would move the
  // strings.
  for (auto& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = (bin_dir() / "kestrova").string(), flag = "--mcp";
  char* argv[] = {program.data(), flag.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = Fd(in[1]);
  from_ = Fd(out[0]);
  reader_ = std::make_unique<LineReader>(from_.get());
  if (spawned != 0) pid_ = 0;
  return spawned == 0;
}

double McpProxyProcess::round_trip(const std::string& line, std::string& reply) {
  const auto start = std::chrono::steady_clock::now();
  reply.clear();
  int error = 0;
  // The line is sent as given, so the caller supplies the newline that ends the request.
  if (!reader_ || !local_mcp::detail::write_all(to_.get(), line) ||
      reader_->read_line(reply, SIZE_MAX, error, false) != LineReader::Status::Line) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

nlohmann::json McpProxyProcess::call(const std::string& method, const nlohmann::json& params, double* ms) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  std::string reply;
  const double took = round_trip(request.dump() + "\n", reply);
  if (took < 0) throw std::runtime_error(method + ": the proxy gave no reply");
  if (ms) *ms = took;
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error(method + ": reply is not JSON: " + reply.substr(0, 300));
  return parsed;
}

nlohmann::json McpProxyProcess::tool(const std::string& name, const nlohmann::json& arguments, double* ms) {
  auto reply = call("tools/call", {{"name", name}, {"arguments", arguments}}, ms);
  if (reply.contains("error") || !reply.contains("result") || reply["result"].value("isError", false)) {
    throw std::runtime_error(name + ": " + reply.dump().substr(0, 400));
  }
  // Subscripting yields a reference, so without the move the whole result would be copied.
  return std::move(reply["result"]);
}

McpProxyProcess::~McpProxyProcess() {
  // Closing the pipe must precede waitpid: the end of its input is what tells the child to finish.
  to_.reset();
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace kestrova::test
