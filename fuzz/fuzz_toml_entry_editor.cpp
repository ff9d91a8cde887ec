// The assistant-configuration TOML editor on any text: when it edits, the result parses, holds
// the entry as asked (this program's command and arguments, or no entry at all), every other
// table and value reads back as before, and a second identical edit changes nothing. Removing
// the entry from a document whose `mcp_servers` is absent or a standard table always succeeds.
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "fuzz_support.h"
#include "mcp/toml_entry_editor.h"

using namespace kestrova;

namespace {

std::optional<toml::table> parse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without the entry, printed: tables in key order, each in its own form.
std::string without_entry(toml::table doc) {
  if (toml::table* servers = doc["mcp_servers"].as_table()) servers->erase("kestrova");
  std::ostringstream out;
  out << doc;
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool connect = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string command = "/home/ren\xC3\xA9" "e/bin/kestrova";
  const std::vector<std::string> args{"--mcp"};

  const auto before = parse(text);
  const auto edited = mcp_integrations::edit_codex_entry(text, connect, command, args);
  if (!before) {
    if (edited) fuzz::fail("a text that does not parse was edited");
    return 0;
  }
  const toml::node* servers_before = before->get("mcp_servers");
  const bool servers_standard =
      servers_before == nullptr || (servers_before->is_table() && !servers_before->as_table()->is_inline());
  if (!edited) {
    if (!connect && servers_standard) fuzz::fail("removing the entry failed: " + edited.error().full_text());
    return 0;
  }
  const auto after = parse(edited.value());
  if (!after) fuzz::fail("the edited text does not parse");
  const toml::table* servers = (*after)["mcp_servers"].as_table();
  if (servers == nullptr || servers->is_inline()) fuzz::fail("mcp_servers is not a standard table after the edit");
  const toml::node* entry = servers->get("kestrova");
  if (connect) {
    const toml::table* table = entry == nullptr ? nullptr : entry->as_table();
    if (table == nullptr || table->is_inline()) fuzz::fail("the entry is not a standard table");
    const toml::array* written = (*table)["args"].as_array();
    if ((*table)["command"].value<std::string>() != command || written == nullptr || written->size() != 1 ||
        (*written)[0].value<std::string>() != args[0]) {
      fuzz::fail("the entry does not hold the command and its arguments");
    }
  } else if (entry != nullptr) {
    fuzz::fail("the entry is still there");
  }
  // Everything else as it was; a missing mcp_servers comes in empty.
  toml::table expected = *before;
  if (servers_before == nullptr) expected.insert("mcp_servers", toml::table{});
  if (without_entry(expected) != without_entry(*after)) fuzz::fail("another table or value changed");

  const auto again = mcp_integrations::edit_codex_entry(edited.value(), connect, command, args);
  if (!again) fuzz::fail("the second identical edit failed: " + again.error().full_text());
  if (again.value() != edited.value()) fuzz::fail("the second identical edit changed the text");
  return 0;
}
