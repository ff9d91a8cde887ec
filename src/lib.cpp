#include "lib.h"

#include <cstdio>
#include <string_view>

namespace kestrova::lib {

ProcessMode select_process_mode(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--mcp") return ProcessMode::McpProxy;
  }
  return ProcessMode::Desktop;
}

int run_mcp_proxy_mode() {
  // The stdio proxy arrives with the local MCP service; until then the mode fails honestly.
  std::fputs("Kestrova local MCP failed: the local MCP service is not part of this build\n", stderr);
  return 1;
}

}  // namespace kestrova::lib
