#include "mcp/toml_entry_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/utf8.h"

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

// The byte offset of a 1-based column counted in code points, as the parser counts them.
std::size_t byte_offset(const std::string& line, std::size_t column) {
  std::size_t offset = 0;
  for (std::size_t seen = 1; seen < column && offset < line.size(); ++seen) {
    ++offset;
    while (offset < line.size() && (static_cast<unsigned char>(line[offset]) & 0xC0) == 0x80) ++offset;
  }
  return offset;
}

// Replaces the text of a value (its source region; the end column is one past the value).
void replace_value(Lines& lines, const toml::source_region& region, const std::string& replacement) {
  const std::size_t first = region.begin.line - 1;
  const std::size_t last = region.end.line - 1;
  std::string head = lines.lines[first].substr(0, byte_offset(lines.lines[first], region.begin.column));
  std::string tail = lines.lines[last].substr(byte_offset(lines.lines[last], region.end.column));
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


// A dotted key as its parts, read from `pos` in `line`; `parts_end[i]` is the byte just past
// part i. Stops before the first character that cannot continue the key ("=", "]", …).
struct Key {
  std::vector<std::string> parts;
  std::vector<std::size_t> parts_end;
};

void skip_blanks(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

std::optional<Key> read_key(std::string_view line, std::size_t& pos) {
  Key key;
  while (true) {
    skip_blanks(line, pos);
    if (pos >= line.size()) return std::nullopt;
    std::string part;
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      while (true) {
        if (pos >= line.size()) return std::nullopt;
        const char d = line[pos++];
        if (d == '"') break;
        if (d != '\\') {
          part += d;
          continue;
        }
        if (pos >= line.size()) return std::nullopt;
        const char e = line[pos++];
        switch (e) {
          case 'b': part += '\b'; break;
          case 't': part += '\t'; break;
          case 'n': part += '\n'; break;
          case 'f': part += '\f'; break;
          case 'r': part += '\r'; break;
          case 'e': part += '\x1b'; break;
          case '"': part += '"'; break;
          case '\\': part += '\\'; break;
          case 'x':
          case 'u':
          case 'U': {
            const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (pos + digits > line.size()) return std::nullopt;
            std::uint32_t cp = 0;
            for (std::size_t i = 0; i < digits; ++i) {
              const char h = line[pos++];
              cp <<= 4;
              if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
              else return std::nullopt;
            }
            utf8::append(part, cp);
            break;
          }
          default: return std::nullopt;
        }
      }
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      part = std::string(line.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else {
      const std::size_t start = pos;
      while (pos < line.size() && (std::isalnum(static_cast<unsigned char>(line[pos])) || line[pos] == '_' ||
                                   line[pos] == '-')) {
        ++pos;
      }
      if (pos == start) return std::nullopt;
      part = std::string(line.substr(start, pos - start));
    }
    key.parts.push_back(std::move(part));
    key.parts_end.push_back(pos);
    skip_blanks(line, pos);
    if (pos < line.size() && line[pos] == '.') {
      ++pos;
      continue;
    }
    return key;
  }
}

// One statement of the file: a table header or a key/value pair, with the lines it spans.
struct Statement {
  bool header = false;
  std::vector<std::string> path;  // the full key path: a header's own, or the section's plus the key's
  std::size_t section_depth = 0;  // for a key/value pair: how many parts of `path` its section gave
  std::size_t first = 0;          // 0-based lines, inclusive
  std::size_t last = 0;
  std::size_t key_end = 0;        // byte just past the path's part that names the entry
};

bool names_entry(const std::vector<std::string>& path) {
  return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == "kestrova";
}

// Every statement, in file order. Lines inside multi-line values belong to the statement
// whose value they continue.
Outcome<std::vector<Statement>> statements(const Lines& lines, const std::set<std::size_t>& covered) {
  std::vector<Statement> out;
  std::vector<std::string> section;
  for (std::size_t i = 0; i < lines.lines.size(); ++i) {
    if (covered.count(i + 1) != 0) {
      if (!out.empty()) out.back().last = i;
      continue;
    }
    std::string_view line = lines.lines[i];
    // A byte-order mark, as some Windows editors write, opens the file; blanks may follow it.
    std::size_t pos = i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    skip_blanks(line, pos);
    if (pos >= line.size() || line[pos] == '#') continue;
    Statement statement;
    statement.first = statement.last = i;
    if (line[pos] == '[') {
      pos += pos + 1 < line.size() && line[pos + 1] == '[' ? 2 : 1;
      auto key = read_key(line, pos);
      if (!key) return ContextError(fmt::format("unreadable table header on line {}", i + 1));
      statement.header = true;
      statement.path = key->parts;
      section = key->parts;
    } else {
      auto key = read_key(line, pos);
      if (!key || pos >= line.size() || line[pos] != '=') {
        return ContextError(fmt::format("unreadable key on line {}", i + 1));
      }
      statement.path = section;
      statement.section_depth = section.size();
      statement.path.insert(statement.path.end(), key->parts.begin(), key->parts.end());
      if (section.size() < 2 && statement.path.size() >= 2) statement.key_end = key->parts_end[1 - section.size()];
    }
    out.push_back(std::move(statement));
  }
  return out;
}

// A value read back equals the one meant: same type and value all the way down (NaN equals NaN).
bool same_node(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const toml::table* ta = a.as_table()) {
    const toml::table& tb = *b.as_table();
    if (ta->size() != tb.size()) return false;
    for (const auto& [key, child] : *ta) {
      const toml::node* other = tb.get(key.str());
      if (other == nullptr || !same_node(child, *other)) return false;
    }
    return true;
  }
  if (const toml::array* aa = a.as_array()) {
    const toml::array& ab = *b.as_array();
    if (aa->size() != ab.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!same_node(*aa->get(i), *ab.get(i))) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get();
    const double y = b.as_floating_point()->get();
    return (x != x && y != y) || std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (const auto* sa = a.as_string()) return sa->get() == b.as_string()->get();
  if (const auto* ia = a.as_integer()) return ia->get() == b.as_integer()->get();
  if (const auto* ba = a.as_boolean()) return ba->get() == b.as_boolean()->get();
  if (const auto* da = a.as_date()) return da->get() == b.as_date()->get();
  if (const auto* ta = a.as_time()) return ta->get() == b.as_time()->get();
  if (const auto* dta = a.as_date_time()) return dta->get() == b.as_date_time()->get();
  return false;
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
  auto original = parse(text);
  if (!original) return std::move(original).error();
  auto doc = std::move(original);
  if (!doc.value().contains("mcp_servers")) {
    append_block(lines, {"[mcp_servers]"});
    doc = parse(lines.text());
    if (!doc) return std::move(doc).error();
  }
  const toml::node* servers = doc.value().get("mcp_servers");
  if (!is_table(servers)) return ContextError(kServersNotATable);
  const toml::node* entry = servers->as_table()->get("kestrova");

  // What the file must read back as: everything as it was, but for the entry.
  toml::table expected = doc.value();
  toml::table& expected_servers = *expected["mcp_servers"].as_table();
  if (connect) {
    if (entry != nullptr && !is_table(entry)) return ContextError(kEntryNotATable);
    if (entry == nullptr) expected_servers.insert("kestrova", toml::table{});
    toml::table& expected_entry = *expected_servers["kestrova"].as_table();
    toml::array expected_args;
    for (const std::string& arg : args) expected_args.push_back(arg);
    expected_entry.insert_or_assign("command", command);
    expected_entry.insert_or_assign("args", std::move(expected_args));
  } else {
    expected_servers.erase("kestrova");
  }

  std::set<std::size_t> covered;
  collect_covered(doc.value(), covered);
  auto found = statements(lines, covered);
  if (!found) return std::move(found).error();
  std::vector<Statement> entry_statements;
  for (const Statement& statement : found.value()) {
    if (names_entry(statement.path)) entry_statements.push_back(statement);
  }

  if (!connect) {
    if (entry == nullptr) return lines.text();
    // Every statement that defines the entry or anything under it goes: headers with their
    // sections (the comments that introduce the next table stay), and dotted keys with the
    // lines their values span.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const Statement& statement : entry_statements) {
      if (statement.header) {
        ranges.emplace_back(statement.first, section_end(lines, statement.first, covered));
      } else if (statement.section_depth < 2) {
        ranges.emplace_back(statement.first, statement.last);
      }
    }
    // The entry may have been all that made mcp_servers exist; its own header keeps it.
    const bool servers_stay = std::any_of(found.value().begin(), found.value().end(), [](const Statement& s) {
      return !names_entry(s.path) && !s.path.empty() && s.path[0] == "mcp_servers" &&
             (s.path.size() > 1 || s.header);
    });
    std::optional<std::size_t> servers_header_at;
    if (!servers_stay && !ranges.empty() && lines.lines.size() > ranges.front().first &&
        entry_statements.front().header) {
      servers_header_at = ranges.front().first;
    }
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) lines.erase(it->first, it->second);
    if (!servers_stay) {
      if (servers_header_at) lines.insert(*servers_header_at, {"[mcp_servers]"});
      else append_block(lines, {"[mcp_servers]"});
    }
  } else if (entry == nullptr) {
    append_block(lines, {"[mcp_servers.kestrova]", "command = " + toml_basic_string(command), "args = " + args_text(args)});
  } else {
    const toml::table& table = *entry->as_table();
    const auto own_header = std::find_if(entry_statements.begin(), entry_statements.end(),
                                         [](const Statement& s) { return s.header && s.path.size() == 2; });
    const auto last_dotted = std::find_if(entry_statements.rbegin(), entry_statements.rend(),
                                          [](const Statement& s) { return !s.header && s.section_depth < 2; });
    struct Edit {
      toml::source_region region;
      std::string value;
    };
    std::vector<Edit> edits;
    std::vector<std::pair<std::string, std::string>> missing;
    for (auto [key, value] : {std::pair{"command", toml_basic_string(command)}, std::pair{"args", args_text(args)}}) {
      if (const toml::node* existing = table.get(key)) {
        // A sub-table in the place of a value has no value text to replace.
        if (is_table(existing) || (existing->is_array_of_tables() && !existing->as_array()->empty() &&
                                   is_table(existing->as_array()->get(0)))) {
          return ContextError(kEntryNotATable);
        }
        edits.push_back({existing->source(), value});
      } else {
        missing.emplace_back(key, value);
      }
    }
    std::vector<std::string> added;
    std::size_t insert_at = 0;
    if (own_header != entry_statements.end()) {
      // New keys go after the last key of the entry's own section.
      for (const auto& [key, value] : missing) added.push_back(fmt::format("{} = {}", key, value));
      insert_at = section_end(lines, own_header->first, covered) + 1;
    } else if (last_dotted != entry_statements.rend()) {
      // Keys given as dotted keys: new ones follow the last of them, spelt the same way.
      const std::string prefix = lines.lines[last_dotted->first].substr(0, last_dotted->key_end);
      for (const auto& [key, value] : missing) added.push_back(fmt::format("{}.{} = {}", prefix, key, value));
      insert_at = last_dotted->last + 1;
    } else if (!entry_statements.empty()) {
      // Only sub-tables define the entry: its own header goes before the first of them.
      added.push_back("[mcp_servers.kestrova]");
      for (const auto& [key, value] : missing) added.push_back(fmt::format("{} = {}", key, value));
      insert_at = entry_statements.front().first;
    } else {
      return ContextError(kEntryNotATable);
    }
    // Bottom-up, so every region keeps its line numbers until it is replaced: the edits below
    // the inserted lines first, then the insertion, then the edits above it.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
      return a.region.begin.line != b.region.begin.line ? a.region.begin.line > b.region.begin.line
                                                        : a.region.begin.column > b.region.begin.column;
    });
    bool inserted = false;
    for (const Edit& edit : edits) {
      if (!inserted && edit.region.begin.line - 1 < insert_at) {
        lines.insert(insert_at, added);
        inserted = true;
      }
      replace_value(lines, edit.region, edit.value);
    }
    if (!inserted) lines.insert(insert_at, added);
  }

  // The edit must read back as meant, every other setting untouched, or nothing is written.
  std::string edited = lines.text();
  auto check = parse(edited);
  if (!check) return std::move(check).error().context("the edited configuration does not parse");
  const toml::node* after_servers = check.value().get("mcp_servers");
  bool as_meant = is_table(after_servers) && same_node(check.value(), expected);
  if (as_meant && connect) as_meant = is_table(after_servers->as_table()->get("kestrova"));
  if (!as_meant) return ContextError(kEntryNotATable);
  return edited;
}

}  // namespace kestrova::mcp_integrations
