#include "mcp/toml_entry_editor.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace kestrova::mcp_integrations {
namespace {

constexpr const char* kServersNotATable = "mcp_servers must be a TOML table";
constexpr const char* kEntryNotATable = "the existing kestrova server setting must be a TOML table";

// The file as lines, each with its own line ending, so untouched lines come back byte for byte.
struct Lines {
  std::vector<std::string> lines;  // without their endings
  std::vector<std::string> endings;
  std::string newline = "\n";

  explicit Lines(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        lines.push_back(text.substr(start));
        endings.emplace_back();
        break;
      }
      std::size_t content_end = end > start && text[end - 1] == '\r' ? end - 1 : end;
      lines.push_back(text.substr(start, content_end - start));
      endings.push_back(text.substr(content_end, end + 1 - content_end));
      start = end + 1;
    }
    if (!endings.empty() && endings.front() == "\r\n") newline = "\r\n";
  }
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + endings[i];
    return out;
  }
  // Inserts whole lines before index `at` (0-based).
  void insert(std::size_t at, const std::vector<std::string>& added) {
    if (at > 0 && endings[at - 1].empty()) endings[at - 1] = newline;  // the old last line gains its ending
    for (std::size_t i = 0; i < added.size(); ++i) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + i), added[i]);
      endings.insert(endings.begin() + static_cast<std::ptrdiff_t>(at + i), newline);
    }
  }
  void erase(std::size_t first, std::size_t last) {  // inclusive, 0-based
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
    endings.erase(endings.begin() + static_cast<std::ptrdiff_t>(first),
                  endings.begin() + static_cast<std::ptrdiff_t>(last + 1));
  }
};

Outcome<toml::table> parse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return ContextError(std::string(e.description()));
  }
}

std::string_view trimmed(std::string_view line) {
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  std::size_t end = line.find_last_not_of(" \t");
  return line.substr(start, end + 1 - start);
}

bool is_table(const toml::node* node) {
  const toml::table* table = node == nullptr ? nullptr : node->as_table();
  return table != nullptr && !table->is_inline();
}

// Lines (1-based) that lie inside a value spanning several lines (a multi-line string or array):
// they may start with "[" or "#" without being a header or a comment.
void mark_covered(const toml::node& node, std::set<std::size_t>& covered) {
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, child] : *table) mark_covered(child, covered);
    return;
  }
  const auto& region = node.source();
  if (region.end.line > region.begin.line) {
    for (std::size_t line = region.begin.line + 1; line <= region.end.line; ++line) covered.insert(line);
  }
  if (const toml::array* array = node.as_array()) {
    for (const toml::node& child : *array) mark_covered(child, covered);
  }
}

// Array-of-tables nodes span their headers; only their elements' values are values.
void collect_covered(const toml::table& root, std::set<std::size_t>& covered) {
  for (const auto& [key, child] : root) {
    if (const toml::array* array = child.as_array(); array && array->is_array_of_tables() && !array->empty() &&
                                                     is_table(array->get(0))) {
      for (const toml::node& element : *array) collect_covered(*element.as_table(), covered);
    } else if (is_table(&child)) {
      collect_covered(*child.as_table(), covered);
    } else {
      mark_covered(child, covered);
    }
  }
}

// The 0-based index of the last line that belongs to the table whose header is at `header`
// (0-based): its last key line before the next header, ignoring trailing blank and comment lines.
std::size_t section_end(const Lines& lines, std::size_t header, const std::set<std::size_t>& covered) {
  std::size_t last = header;
  for (std::size_t i = header + 1; i < lines.lines.size(); ++i) {
    const bool inside_value = covered.count(i + 1) != 0;
    std::string_view text = trimmed(lines.lines[i]);
    if (!inside_value && !text.empty() && text.front() == '[') break;
    if (inside_value || (!text.empty() && text.front() != '#')) last = i;
  }
  return last;
}

// Replaces the text of a value (its source region; the end column is one past the value).
void replace_value(Lines& lines, const toml::source_region& region, const std::string& replacement) {
  const std::size_t first = region.begin.line - 1;
  const std::size_t last = region.end.line - 1;
  std::string head = lines.lines[first].substr(0, region.begin.column - 1);
  std::string tail = lines.lines[last].substr(region.end.column - 1);
  lines.lines[first] = head + replacement + tail;
  lines.endings[first] = lines.endings[last];
  if (last > first) lines.erase(first + 1, last);
}

std::string args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_basic_string(args[i]);
  }
  return out + "]";
}

bool header_is_entry(std::string_view line) {
  // The header the editor can extend: [mcp_servers.kestrova], spaces around the parts allowed.
  std::string compact;
  for (char c : trimmed(line.substr(0, line.find('#')))) {
    if (c != ' ' && c != '\t') compact += c;
  }
  return compact == "[mcp_servers.kestrova]";
}

void append_block(Lines& lines, const std::vector<std::string>& block) {
  std::vector<std::string> added;
  if (!lines.lines.empty() && !trimmed(lines.lines.back()).empty()) added.emplace_back();
  added.insert(added.end(), block.begin(), block.end());
  lines.insert(lines.lines.size(), added);
}

}  // namespace

std::string toml_basic_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Outcome<std::string> edit_codex_entry(const std::string& text, bool connect, const std::string& command,
                                      const std::vector<std::string>& args) {
  Lines lines(text);
  auto doc = parse(text);
  if (!doc) return std::move(doc).error();
  if (!doc.value().contains("mcp_servers")) {
    append_block(lines, {"[mcp_servers]"});
    doc = parse(lines.text());
    if (!doc) return std::move(doc).error();
  }
  const toml::node* servers = doc.value().get("mcp_servers");
  if (!is_table(servers)) return ContextError(kServersNotATable);
  const toml::node* entry = servers->as_table()->get("kestrova");

  std::set<std::size_t> covered;
  collect_covered(doc.value(), covered);

  if (!connect) {
    if (entry == nullptr) return lines.text();
    if (is_table(entry) && header_is_entry(lines.lines[entry->source().begin.line - 1])) {
      const std::size_t header = entry->source().begin.line - 1;
      lines.erase(header, section_end(lines, header, covered));
    } else {
      // `kestrova = …` (an inline table or any value): its key line and the lines its value
      // spans go; the check below refuses anything this does not remove whole.
      const auto& key = servers->as_table()->find("kestrova")->first.source();
      const std::size_t first = key.begin.line - 1;
      const std::size_t last = std::max(entry->source().end.line, key.begin.line) - 1;
      if (first >= lines.lines.size() || last >= lines.lines.size()) return ContextError(kEntryNotATable);
      lines.erase(first, last);
    }
  } else if (entry == nullptr) {
    append_block(lines, {"[mcp_servers.kestrova]", "command = " + toml_basic_string(command), "args = " + args_text(args)});
  } else {
    if (!is_table(entry)) return ContextError(kEntryNotATable);
    const std::size_t header = entry->source().begin.line - 1;
    // Keys given as dotted keys under [mcp_servers] have no header of their own to add keys under.
    if (!header_is_entry(lines.lines[header])) return ContextError(kEntryNotATable);
    const toml::table& table = *entry->as_table();
    struct Edit {
      toml::source_region region;
      std::string value;
    };
    std::vector<Edit> edits;
    std::vector<std::string> added;
    for (auto [key, value] : {std::pair{"command", toml_basic_string(command)}, std::pair{"args", args_text(args)}}) {
      if (const toml::node* existing = table.get(key)) {
        edits.push_back({existing->source(), value});
      } else {
        added.push_back(fmt::format("{} = {}", key, value));
      }
    }
    const std::size_t insert_at = section_end(lines, header, covered) + 1;
    lines.insert(insert_at, added);
    // Bottom-up, so earlier regions keep their line numbers; the inserted lines lie below all.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
      return a.region.begin.line != b.region.begin.line ? a.region.begin.line > b.region.begin.line
                                                        : a.region.begin.column > b.region.begin.column;
    });
    for (const Edit& edit : edits) replace_value(lines, edit.region, edit.value);
  }

  // The edit must read back as meant, or nothing is written.
  std::string edited = lines.text();
  auto check = parse(edited);
  if (!check) return std::move(check).error().context("the edited configuration does not parse");
  const toml::table* after = check.value()["mcp_servers"].as_table();
  const toml::table* written = after == nullptr ? nullptr : (*after)["kestrova"].as_table();
  bool as_meant = after != nullptr && !after->is_inline();
  if (as_meant && connect) {
    as_meant = written != nullptr && (*written)["command"].value<std::string>() == command;
    const toml::array* written_args = written == nullptr ? nullptr : (*written)["args"].as_array();
    as_meant = as_meant && written_args != nullptr && written_args->size() == args.size();
    for (std::size_t i = 0; as_meant && i < args.size(); ++i) {
      as_meant = (*written_args)[i].value<std::string>() == args[i];
    }
  } else if (as_meant) {
    as_meant = written == nullptr && !after->contains("kestrova");
  }
  if (!as_meant) return ContextError(kEntryNotATable);
  return edited;
}

}  // namespace kestrova::mcp_integrations
