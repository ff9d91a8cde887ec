// What the harnesses share: a scratch directory per process, quiet loggers, small file helpers and
// the migrated fixture library the MCP targets serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::fuzz {

// A private directory under $TMPDIR, made on first use and kept for the process's life.
const std::filesystem::path& scratch_dir();

// Loggers off: a fuzzer runs millions of inputs, and warnings about bad input are the point.
void silence_logs();

void write_file(const std::filesystem::path& path, std::string_view bytes);

// A migrated library (the MCP fixture rows) with a running loopback MCP service; made once.
struct McpWorld {
  std::filesystem::path library_dir;
  std::uint16_t port = 0;
  std::string token;
};
const McpWorld& mcp_world();

// Aborts with `what` so libFuzzer records the input as a finding.
[[noreturn]] void fail(const std::string& what);

}  // namespace kestrova::fuzz
