// The assistant clients whose configuration can hold this application's local MCP server:
// ChatGPT / Codex (TOML), Claude Desktop and Gemini CLI (JSON). For each, whether it is
// installed (its configuration or its directory exists, or its program is on the PATH) and
// whether it is connected (its file holds the server entry "kestrova" that starts this very
// executable with "--mcp"). Nothing is kept between calls: every listing reads the environment
// and the files afresh. A file that cannot be read or parsed is named in its client's status,
// and the other clients are listed as usual.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/context_error.h"

namespace kestrova::mcp_integrations {

enum class Integration { ChatGptCodex, ClaudeDesktop, GeminiCli };
inline constexpr Integration kIntegrations[] = {Integration::ChatGptCodex, Integration::ClaudeDesktop,
                                                Integration::GeminiCli};

std::string_view integration_id(Integration integration);    // "chatgpt-codex", …
std::string_view integration_name(Integration integration);  // "ChatGPT / Codex", …

struct LaunchCommand {
  std::string command;  // this executable's path, ill-formed UTF-8 replaced by U+FFFD
  std::vector<std::string> args{"--mcp"};
};

struct IntegrationStatus {
  std::string id;
  std::string name;
  bool installed = false;
  bool connected = false;
  // The configuration file that exists but could not be read or parsed; `connected` is false.
  std::optional<std::filesystem::path> unreadable_config;
};
nlohmann::json to_json(const IntegrationStatus& status);

// $HOME; "the user home directory is unavailable" when unset or empty.
Outcome<std::filesystem::path> home_directory();
// Codex: ~/.codex/config.toml; Claude Desktop: $APPDATA/Claude/claude_desktop_config.json, else
// under $XDG_CONFIG_HOME, else under ~/.config; Gemini CLI: ~/.gemini/settings.json.
std::filesystem::path assistant_config_path(Integration integration, const std::filesystem::path& home);
bool program_on_path(std::string_view name);
bool assistant_installed(Integration integration, const std::filesystem::path& home,
                         const std::filesystem::path& config_path);
Outcome<LaunchCommand> local_mcp_launch_command();
Outcome<bool> assistant_connected(Integration integration, const std::filesystem::path& config_path,
                                  const LaunchCommand& launch);
Outcome<std::vector<IntegrationStatus>> list_integrations();

// Backs the existing file up to "{name}.zelm-backup", then replaces it through a temporary file
// in the same folder (fsync'd, given the old file's mode, renamed over it).
Outcome<void> write_config_file(const std::filesystem::path& path, const std::string& text);
// Connects (writes the "kestrova" entry) or disconnects (removes it) one client by id, keeping
// everything else in its file; answers its status afterwards. A file that does not parse is
// never overwritten.
Outcome<IntegrationStatus> apply_assistant_integration(std::string_view id, bool connect);

// Commands "list_local_mcp_integrations", "connect_local_mcp_integration",
// "disconnect_local_mcp_integration" and "local_mcp_configuration".
void register_integration_commands(CommandBodies& bodies);

}  // namespace kestrova::mcp_integrations
