// Edits the `[mcp_servers.kestrova]` entry of a Codex configuration as text, line by line, so
// that every comment, blank line, key order and quoting style the user wrote stays as it was.
// toml++ only reads: it locates the values to replace (its source regions) and checks that the
// edited text parses to what was meant; it never renders the file.
#pragma once

#include <string>
#include <vector>

#include "base/context_error.h"

namespace kestrova::mcp_integrations {

// The text with `mcp_servers` present (an empty table with its own header when it was missing)
// and, when connecting, its `kestrova` table holding `command` and `args`: values that exist are
// replaced where they stand, missing keys are added after the table's last key, a missing table
// is added at the end. Disconnecting removes the `kestrova` table (its header and keys; the
// comments that introduce the next table stay). Fails with "mcp_servers must be a TOML table"
// or "the existing kestrova server setting must be a TOML table" without changing anything.
Outcome<std::string> edit_codex_entry(const std::string& text, bool connect, const std::string& command,
                                      const std::vector<std::string>& args);

// A TOML basic string holding `text`.
std::string toml_basic_string(const std::string& text);

}  // namespace kestrova::mcp_integrations
