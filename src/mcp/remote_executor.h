// The MCP tools' library commands run by the remote-command executor: the same receipts, the same
// once-per-id rule and the same inspection views as the commands other devices queue.
#pragma once

namespace kestrova::local_mcp {

// Installs the remote-command executor behind `library_command_executor()`. The executor works on
// the application's library directory (`library_dir::app_data_dir()`), as every command does.
void install_remote_library_command_executor();

}  // namespace kestrova::local_mcp
