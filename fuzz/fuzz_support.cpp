#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/logging.h"
#include "mcp/local_mcp.h"
#include "support/mcp_fixture.h"

namespace kestrova::fuzz {

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrova-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
    return std::filesystem::path(pattern);
  }();
  return dir;
}

void silence_logs() {
  spdlog::set_level(spdlog::level::off);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(spdlog::level::off); });
  // Module loggers made later (a decoder's on its first failure) start at trace level; they all
  // write through the one shared sink, so silencing that sink silences them too. A line per
  // refused input cost the image target nine tenths of its speed.
  for (const auto& sink : logging::module_logger("fuzz")->sinks()) sink->set_level(spdlog::level::off);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

const McpWorld& mcp_world() {
  static const McpWorld world = [] {
    McpWorld w;
    w.library_dir = scratch_dir() / "mcp-library";
    test::create_mcp_fixture_library(w.library_dir, true);
    auto started = local_mcp::start_local_mcp_service(w.library_dir);
    if (!started) fail("cannot start the MCP service: " + started.error().full_text());
    // The service runs for the process's life (the fuzzer never returns to destroy it); held
    // here, it stays reachable for the leak check at exit.
    static std::unique_ptr<local_mcp::LocalMcpService> service;
    service = std::move(*started);
    w.port = service->port();
    w.token = service->token();
    return w;
  }();
  return world;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace kestrova::fuzz
