#include "app/lib.h"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "mcp/local_mcp.h"

namespace kestrova::lib {

ProcessMode select_process_mode(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--mcp") return ProcessMode::McpProxy;
  }
  return ProcessMode::Desktop;
}

int run_mcp_proxy_mode() {
  // An assistant that closes its end of the pipe must surface as a write failure, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto outcome = local_mcp::run_mcp_stdio_proxy(std::nullopt);
  if (outcome) return 0;
  std::fprintf(stderr, "Kestrova local MCP failed: %s\n", outcome.error().full_text().c_str());
  return 1;
}

}  // namespace kestrova::lib
