// Process entry: which of the executable's two modes runs, and the proxy mode itself.
#pragma once

#include <string>
#include <vector>

namespace kestrova::lib {

enum class ProcessMode { Desktop, McpProxy };

// The proxy mode is chosen when any argument after the program path equals "--mcp" exactly;
// "--MCP", "--mcp=1" and the like start the desktop application.
ProcessMode select_process_mode(const std::vector<std::string>& args);

// Runs the stdio proxy; on failure prints "Kestrova local MCP failed: {error}" to standard error.
// Returns the process exit status.
int run_mcp_proxy_mode();

}  // namespace kestrova::lib
