/*
 * Connects AI assistant clients to this program by adding, checking or removing a "kestrova"
 * server entry in each client's own configuration file, TOML for Codex and JSON for the other two.
 * A change reads the file, edits that entry, and hands the complete new text to write_config_file,
 * which backs up the old file and replaces it by a rename. The launch command taken from the
 * running executable is both what gets written and what an entry is compared with, so an entry
 * that starts another path counts as not connected. No state is kept between calls: status is read
 * from disk each time, also right after a change. The command bodies registered at the end turn
 * failures into application errors.
 */
#include "mcp/mcp_integrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/running_executable.h"
#include "base/types.h"
#include "base/utf8.h"
#include "mcp/local_mcp_internal.h"
#include "mcp/toml_entry_editor.h"
#include "recovery/fault_points.h"

namespace kestrova::mcp_integrations {
namespace {

namespace fs = std::filesystem;

auto integrations_logger() { return logging::module_logger("mcp_integrations"); }
using nlohmann::json;

// A variable that is set but empty comes back as an empty string, not as nothing, so callers that
// need a real value must test for both.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Links are followed, so a link to a missing file counts as absent, and so does a path whose
// status cannot be read.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The whole file as text, or nothing when its metadata cannot be read (missing file).
Outcome<std::optional<std::string>> read_config_text(const fs::path& path) {
  // Absence is a result of its own, not an error, so that callers can treat a missing file as an
  // empty configuration.
  if (!metadata_readable(path)) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  if (in) buffer << in.rdbuf();
  // An empty file passes this test: inserting no characters sets the fail bit on the buffer, not
  // on the input stream, and the text is then "".
  if (!in || in.bad()) {
    return ContextError(std::strerror(errno)).context(fmt::format("failed to read {}", path.string()));
  }
  std::string text = buffer.str();
  if (!utf8::is_valid(text)) {
    return ContextError("stream did not contain valid UTF-8").context(fmt::format("failed to read {}", path.string()));
  }
  return std::optional<std::string>(std::move(text));
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Whether `token` is a number as JSON writes one.
bool is_json_number(std::string_view token) {
  // Walks the token once by the JSON grammar: optional minus, integer part, optional fraction,
  // optional exponent. The digits helper moves past a run of digits and reports whether there was
  // at least one, so "-", "1." and "1e+" are refused.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  // A leading zero must stand alone: for "01" the walk stops at index 1 of 2, and the final length
  // test refuses it.
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The text with each well-formed number written as 0. The parser turns a number beyond a
// double's range ("maxTokens": 1e400, valid JSON) into an error of its own; nothing here reads
// the numbers' values, and a rewrite puts back each number's original text.
std::string with_plain_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Strings are copied whole, so digits inside keys and values stay: {"a1": 12.50} becomes
    // {"a1": 0}.
    if (c == '"') {
      const std::size_t from = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (text[i] == '\\') ++i;
      }
      ++i;
      // In an unterminated string the index can run past the end. The clamp keeps the copied range
      // inside the text, and the parser then reports the broken string.
      out.append(text.substr(from, std::min(i, text.size()) - from));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The token takes in every character a number may contain, so 1-2 is one token and not two
      // numbers. It is no JSON number and is copied unchanged, which leaves the parser to reject
      // it.
      const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      const std::string_view token = text.substr(i, stop - i);
      if (is_json_number(token)) {
        out += '0';
      } else {
        out.append(token);
      }
      i = stop;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// For checking only: the numbers in the result are all 0, so this value must not be written back.
// A missing or blank file gives an empty object, which then simply holds no entry.
Outcome<json> read_json_config(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::move(text).error();
  if (!text.value() || blank(*text.value())) return json::object();
  json root;
  try {
    root = json::parse(with_plain_numbers(*text.value()));
  } catch (const json::exception& e) {
    return ContextError(e.what()).context(fmt::format("{} is not valid JSON", path.string()));
  }
  if (!root.is_object()) return ContextError(fmt::format("{} must contain a JSON object", path.string()));
  return root;
}

// The text of every number token of a JSON text, in document order.
std::vector<std::string> number_tokens(std::string_view text) {
  // The scan has to split the text exactly as with_plain_numbers does, because the nth token found
  // here is later paired with the nth number the parser reports.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      out.emplace_back(text.substr(i, stop - i));
      i = stop;
    } else {
      ++i;
    }
  }
  return out;
}

// A JSON client's file to be rewritten. Its numbers are held as their original text (as binary
// values naming the token, which no JSON text can produce): read as doubles, a 23-digit integer
// would come back as 1.2345678901234568e+22 and 1e2 as 100.0, and they belong to the user.
struct JsonConfig {
  // Each number in the tree is a binary value whose bytes spell an index into numbers. From {"a":
  // 1e2, "b": 7}, a holds "0" and b holds "1", while numbers is {"1e2", "7"}.
  json root;
  std::vector<std::string> numbers;
};

Outcome<JsonConfig> read_json_config_for_rewrite(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::move(text).error();
  JsonConfig config;
  if (!text.value() || blank(*text.value())) {
    config.root = json::object();
    return config;
  }
  config.numbers = number_tokens(*text.value());
  std::size_t next = 0;
  // The parser reports values in document order, so a running counter finds the matching token.
  // The index is stored in the node itself because the file is written back in key order, and
  // because a repeated key drops an earlier value. Returning true keeps the value in the tree.
  const auto hold_numbers = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value && parsed.is_number()) {
      const std::string index = std::to_string(next++);
      parsed = json::binary(json::binary_t::container_type(index.begin(), index.end()));
    }
    return true;
  };
  try {
    config.root = json::parse(with_plain_numbers(*text.value()), hold_numbers);
  } catch (const json::exception& e) {
    return ContextError(e.what()).context(fmt::format("{} is not valid JSON", path.string()));
  }
  if (!config.root.is_object()) return ContextError(fmt::format("{} must contain a JSON object", path.string()));
  // Differing counts would mean that an index may name the wrong token, so the rewrite is refused
  // before anything reaches the disk.
  if (next != config.numbers.size()) {
    return ContextError(fmt::format("the numbers of {} could not be kept as written", path.string()));
  }
  return config;
}

// The indented form of the whole file (two spaces a level, keys in byte order), with each number
// written as it was read.
void write_json(const json& value, const std::vector<std::string>& numbers, std::size_t level, std::string& out) {
  // Members are indented one level deeper than the bracket that closes them: at level 0 that is
  // two spaces and none. The first line gets no indent here, since the caller has already written
  // the key or the indent before it.
  const std::string inner((level + 1) * 2, ' ');
  const std::string closing(level * 2, ' ');
  // Must be caught before the final dump, which would write the placeholder itself instead of the
  // number. The numbers have to come from the same read as the tree.
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    out += numbers.at(std::stoul(std::string(bytes.begin(), bytes.end())));
  } else if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      // Dumping the key as a JSON string supplies its quotes and escapes.
      out += inner + json(key).dump() + ": ";
      write_json(member, numbers, level + 1, out);
    }
    out += "\n" + closing + "}";
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      write_json(element, numbers, level + 1, out);
    }
    out += "\n" + closing + "]";
  } else {
    // Strings, booleans and null end up here, and so do empty objects and arrays, which stay on
    // one line as {} and [].
    out += value.dump();
  }
}

// Parser exceptions are turned into an error naming the file, so callers have only the Outcome to
// handle. A missing or blank file gives an empty table.
Outcome<toml::table> read_toml_config(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::move(text).error();
  if (!text.value() || blank(*text.value())) return toml::table();
  try {
    return toml::parse(*text.value(), path.string());
  } catch (const toml::parse_error& e) {
    return ContextError(std::string(e.description())).context(fmt::format("{} is not valid TOML", path.string()));
  }
}

// The string elements of `args`, in order, with anything else skipped, equal the launch's.
template <typename Strings>
bool same_args(const Strings& strings, const LaunchCommand& launch) { return strings == launch.args; }

// Any missing or differently typed part on the way down means "no match", not an error. Other keys
// of the entry are not looked at, so a user's additions do not make it count as disconnected.
bool json_entry_matches(const json& root, const LaunchCommand& launch) {
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object()) return false;
  auto entry = servers->find("kestrova");
  if (entry == servers->end() || !entry->is_object()) return false;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string() || command->get<std::string>() != launch.command) return false;
  auto args = entry->find("args");
  if (args == entry->end() || !args->is_array()) return false;
  std::vector<std::string> strings;
  for (const auto& a : *args) {
    if (a.is_string()) strings.push_back(a.get<std::string>());
  }
  return same_args(strings, launch);
}

// The TOML counterpart of json_entry_matches. Inline tables are tables to the library as well, so
// they are ruled out explicitly: an entry written as { ... } does not count as a match.
bool toml_entry_matches(const toml::table& root, const LaunchCommand& launch) {
  const toml::table* servers = root["mcp_servers"].as_table();
  if (servers == nullptr || servers->is_inline()) return false;
  const toml::table* entry = (*servers)["kestrova"].as_table();
  if (entry == nullptr || entry->is_inline()) return false;
  auto command = (*entry)["command"].value<std::string>();
  if (!command || *command != launch.command) return false;
  const toml::array* args = (*entry)["args"].as_array();
  if (args == nullptr) return false;
  std::vector<std::string> strings;
  for (const auto& a : *args) {
    if (auto s = a.value<std::string>()) strings.push_back(*s);
  }
  return same_args(strings, launch);
}

// Text with ill-formed UTF-8 replaced by U+FFFD.
std::string lossy_text(const std::string& bytes) {
  if (utf8::is_valid(bytes)) return bytes;
  // Dumping with the replace handler substitutes the bad bytes, and parsing the result removes the
  // quotes and escapes again. Paths may hold arbitrary bytes, and a normal dump throws on
  // ill-formed UTF-8.
  return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Takes the error number by value, so the message is complete before any cleanup call can change
// errno.
ContextError os_failure(int error, std::string context) {
  return ContextError(std::strerror(error)).context(std::move(context));
}

Outcome<void> write_all_to(int fd, std::string_view bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  while (!bytes.empty()) {
    // A write may accept fewer bytes than asked, so the loop goes by the returned count. If each
    // write is taken in full, 150000 bytes go out as 65536, 65536 and 18928.
    ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kChunk));
    if (written < 0) {
      // An interrupted call that wrote nothing is simply repeated.
      if (errno == EINTR) continue;
      return ContextError(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    recovery::fault_point("config.chunk_written");
  }
  return {};
}

// The backup's name is known in advance, so anyone who may write in the folder can plant a link
// under it; copying onto that name would write through the link into any file of the user's. The
// copy goes to a new file instead, which refuses to be a link, and is renamed over the name: a
// rename replaces a link, never what it points to.
Outcome<void> write_backup(const fs::path& source, const fs::path& backup, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ContextError(std::strerror(errno));
  // The temporary file sits in the backup's own folder, because a rename works only within one
  // file system.
  const fs::path temporary =
      backup.parent_path() / ("." + backup.filename().string() + "." + local_mcp::detail::random_uuid_hex() + ".tmp");
  // O_EXCL makes the open fail if the name already exists, even as a link. Mode 0600 keeps the
  // copy private to the user until it is complete and gets its final mode.
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because the close that follows may overwrite errno.
    const int error = errno;
    ::close(in);
    return ContextError(std::strerror(error));
  }
  // Closes both descriptors and removes the partial copy. It may be used only while both are still
  // open, so the steps after the closes do their own cleanup.
  auto fail = [&](int error) {
    ::close(in);
    ::close(out);
    ::unlink(temporary.c_str());
    return ContextError(std::strerror(error));
  };
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) break;
    if (!file_io::write_all(out, chunk.data(), static_cast<std::size_t>(got))) return fail(errno);
  }
  // Sets the permission bits whatever the umask is. The mask drops the file type along with the
  // setuid, setgid and sticky bits: octal 100644 becomes 0644.
  if (::fchmod(out, mode & 0777) != 0) return fail(errno);
  ::close(in);
  // Some file systems report a failed write only at close, so the copy gets its final name only
  // after a clean close.
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return ContextError(std::strerror(error));
  }
  // Replaces the backup of an earlier change, so one backup is kept: the file as it was before the
  // latest write.
  if (::rename(temporary.c_str(), backup.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return ContextError(std::strerror(error));
  }
  return {};
}

// Unknown ids give nothing, and so does the empty id that the command bodies pass when the
// argument is missing.
std::optional<Integration> integration_by_id(std::string_view id) {
  for (Integration integration : kIntegrations) {
    if (integration_id(integration) == id) return integration;
  }
  return std::nullopt;
}

}  // namespace

// The order of steps protects the user's file: until the final rename, each failure returns with
// the old configuration still in place. The text must be the complete new content, as nothing is
// merged here.
Outcome<void> write_config_file(const fs::path& path, const std::string& text) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent and is refused, since the backup and the new folder are
  // both built from it.
  if (parent.empty()) return ContextError(fmt::format("{} has no parent directory", path.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ContextError(ec.message()).context(fmt::format("failed to create {}", parent.string()));

  // A configuration kept elsewhere behind a link (a dotfiles checkout) is written where it lives,
  // so the link stays a link.
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return ContextError(ec.message()).context(fmt::format("failed to write {}", path.string()));
  }
  struct stat before {};
  // One stat decides three things: whether a backup is made, which mode the temporary file starts
  // with, and which permissions are put back.
  const bool existed = ::stat(target.c_str(), &before) == 0;
  if (existed) {
    const std::string name = path.filename().string();
    if (!utf8::is_valid(name)) return ContextError("configuration filename is not valid UTF-8");
    // The content is read from the resolved target, but the backup lies beside the path the client
    // uses: settings.json gets settings.json.zelm-backup. If it cannot be made, the change is
    // given up.
    if (auto backed_up = write_backup(target, parent / (name + ".zelm-backup"), before.st_mode); !backed_up) {
      return std::move(backed_up).error().context(fmt::format("failed to back up {}", path.string()));
    }
  }

  // The client may read the file at any moment, and this process may be killed at any moment:
  // the new text goes to a temporary file beside it, reaches the disk, and replaces the old file
  // in one rename, so the file is always the old one or the new one, never a truncated one.
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + local_mcp::detail::random_uuid_hex() + ".tmp");
  const std::string failed_write = fmt::format("failed to write {}", path.string());
  // A replacement starts private and receives the old mode below. A new file asks for 0666 and
  // lets the umask decide: with 022 it ends up as 0644.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
  if (fd < 0) return os_failure(errno, failed_write);
  // For use only while fd is open. The error is built before the call, so closing and unlinking
  // cannot alter its message.
  auto abandon = [&](ContextError error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };
  if (auto written = write_all_to(fd, text); !written) return abandon(std::move(written).error().context(failed_write));
  // Done before the rename, so the file never appears under its real name with the wrong mode.
  // Unlike the backup, it also keeps the setuid, setgid and sticky bits.
  if (existed && ::fchmod(fd, before.st_mode & 07777) != 0) {
    return abandon(os_failure(errno, fmt::format("failed to restore permissions on {}", path.string())));
  }
  // The data has to reach the disk before the rename, or a power loss could leave the real name
  // pointing at an incomplete file.
  if (::fsync(fd) != 0) return abandon(os_failure(errno, failed_write));
  // The descriptor must not be closed a second time after a failed close, so this path only
  // removes the temporary file instead of calling abandon.
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return os_failure(errno, failed_write);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return os_failure(error, failed_write);
  }
  // The rename itself is durable once the directory is.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is already in place, so a failure to open or sync the folder is not
  // reported as a failed write.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Connects or disconnects one client and returns its status as read back from disk.
Outcome<IntegrationStatus> apply_assistant_integration(std::string_view id, bool connect) {
  auto integration = integration_by_id(id);
  if (!integration) return ContextError(fmt::format("unsupported AI assistant integration: {}", id));
  auto home = home_directory();
  if (!home) return std::move(home).error();
  const fs::path config = assistant_config_path(*integration, home.value());
  const bool installed = assistant_installed(*integration, home.value(), config);
  // Only connecting needs an installed client. Disconnecting stays possible, so an entry can still
  // be removed.
  if (connect && !installed) return ContextError(fmt::format("{} is not installed", integration_name(*integration)));
  auto launch = local_mcp_launch_command();
  if (!launch) return std::move(launch).error();

  // Disconnecting when there is no file has nothing to remove, and skipping the write avoids
  // creating one.
  if (connect || metadata_readable(config)) {
    std::string text;
    if (*integration == Integration::ChatGptCodex) {
      auto current = read_config_text(config);
      if (!current) return std::move(current).error();
      std::string original = current.value().value_or("");
      // A missing file and a blank one both reach the editor as an empty string.
      if (blank(original)) original.clear();
      // The parse that names the file in its failure comes first.
      auto doc = read_toml_config(config);
      if (!doc) return std::move(doc).error();
      auto edited = edit_codex_entry(original, connect, launch.value().command, launch.value().args);
      if (!edited) return std::move(edited).error();
      text = std::move(edited).value();
    } else {
      auto read = read_json_config_for_rewrite(config);
      if (!read) return std::move(read).error();
      json& document = read.value().root;
      // This runs in both directions, so a file that had no mcpServers holds an empty one after a
      // disconnect.
      if (!document.contains("mcpServers")) document["mcpServers"] = json::object();
      json& servers = document["mcpServers"];
      // A value of another type belongs to the user and is refused, not overwritten. The same
      // holds for the entry below.
      if (!servers.is_object()) return ContextError("mcpServers must be a JSON object");
      if (connect) {
        // An existing entry is updated in place: only command and args are replaced, so an "env"
        // the user added to it survives.
        if (!servers.contains("kestrova")) servers["kestrova"] = json::object();
        json& entry = servers["kestrova"];
        if (!entry.is_object()) return ContextError("the existing kestrova server setting must be a JSON object");
        entry["command"] = launch.value().command;
        entry["args"] = launch.value().args;
      } else {
        // Erasing a key that is not there changes nothing, so disconnecting twice succeeds.
        servers.erase("kestrova");
      }
      write_json(document, read.value().numbers, 0, text);
      text += "\n";
    }
    if (auto written = write_config_file(config, text); !written) return std::move(written).error();
  }

  IntegrationStatus status;
  status.id = std::string(integration_id(*integration));
  status.name = std::string(integration_name(*integration));
  // Determined before the write, unlike connected, which comes from reading the file again below.
  status.installed = installed;
  auto connected = assistant_connected(*integration, config, launch.value());
  if (!connected) return std::move(connected).error();
  status.connected = connected.value();
  return status;
}

// These ids are what the commands accept and return, and integration_by_id compares against them,
// so changing one breaks callers that pass the old text.
std::string_view integration_id(Integration integration) {
  switch (integration) {
    case Integration::ChatGptCodex: return "chatgpt-codex";
    case Integration::ClaudeDesktop: return "claude-desktop";
    case Integration::GeminiCli: return "gemini-cli";
  }
  return {};
}

std::string_view integration_name(Integration integration) {
  switch (integration) {
    case Integration::ChatGptCodex: return "ChatGPT / Codex";
    case Integration::ClaudeDesktop: return "Claude Desktop";
    case Integration::GeminiCli: return "Gemini CLI";
  }
  return {};
}

json to_json(const IntegrationStatus& status) {
  json out{{"id", status.id}, {"name", status.name}, {"installed", status.installed}, {"connected", status.connected}};
  // The key is present only when a file could not be read. A path may hold ill-formed UTF-8, which
  // would make the later dump throw, so it is converted first.
  if (status.unreadable_config) out["unreadable_config"] = lossy_text(status.unreadable_config->string());
  return out;
}

Outcome<fs::path> home_directory() {
  auto home = env("HOME");
  // An empty HOME is refused as well: joined to an empty path, the configuration paths would
  // become relative to the working directory.
  if (!home || home->empty()) return ContextError("the user home directory is unavailable");
  return fs::path(*home);
}

fs::path assistant_config_path(Integration integration, const fs::path& home) {
  switch (integration) {
    case Integration::ChatGptCodex: return home / ".codex/config.toml";
    case Integration::ClaudeDesktop: {
      // Claude Desktop keeps its settings in the platform's configuration directory; APPDATA,
      // when a user sets it, names that directory as on the client's other platform.
      fs::path base;
      // APPDATA comes first, then a non-empty XDG_CONFIG_HOME, then .config in the home folder.
      // With only HOME=/home/u set, the result is
      // /home/u/.config/Claude/claude_desktop_config.json.
      if (auto appdata = env("APPDATA")) base = *appdata;
      else if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) base = *xdg;
      else base = home / ".config";
      return base / "Claude/claude_desktop_config.json";
    }
    case Integration::GeminiCli: return home / ".gemini/settings.json";
  }
  return {};
}

// Looks for a regular file of that name in each PATH folder, without running it or testing its
// execute bit.
bool program_on_path(std::string_view name) {
  auto path = env("PATH");
  if (!path) return false;
  std::stringstream dirs(*path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Quotes around a whole entry are removed, so "/opt/tools" in quotes is searched as
    // /opt/tools. An empty entry, which a shell takes as the current folder, is skipped.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (regular_file_at(fs::path(dir) / std::string(name))) return true;
  }
  return false;
}

// The configuration file or its folder is enough evidence, so a client that has been used before
// counts even when its program is not found. The program search is the last resort.
bool assistant_installed(Integration integration, const fs::path& home, const fs::path& config_path) {
  if (metadata_readable(config_path)) return true;
  std::error_code ec;
  if (fs::exists(config_path.parent_path(), ec)) return true;
  switch (integration) {
    case Integration::ChatGptCodex: return program_on_path("codex");
    // No program is searched for here, so this client counts as installed only through its
    // configuration file or folder.
    case Integration::ClaudeDesktop: return false;
    case Integration::GeminiCli:
      // The fixed locations find the program even when the PATH of this process lacks those
      // folders.
      return program_on_path("gemini") || regular_file_at(home / ".local/bin/gemini") ||
             regular_file_at("/opt/homebrew/bin/gemini") || regular_file_at("/usr/local/bin/gemini");
  }
  return false;
}

Outcome<LaunchCommand> local_mcp_launch_command() {
  // Recorded at start: after an upgrade renames a new build over the file, the path read now
  // would name the replaced old one.
  const fs::path& self = running_executable();
  if (self.empty()) return ContextError("/proc/self/exe cannot be read").context("failed to resolve this executable");
  LaunchCommand launch;
  // The command goes into JSON and TOML, which must be valid UTF-8. The same converted text is
  // later compared with the entry, so both sides agree. Only the command is set here; args stay as
  // LaunchCommand initialises them.
  launch.command = lossy_text(self.string());
  return launch;
}

// A missing file means "not connected", while one that cannot be read or parsed is an error.
// Callers treat that error differently: list_integrations marks the client,
// apply_assistant_integration fails.
Outcome<bool> assistant_connected(Integration integration, const fs::path& config_path, const LaunchCommand& launch) {
  if (!metadata_readable(config_path)) return false;
  if (integration == Integration::ChatGptCodex) {
    auto doc = read_toml_config(config_path);
    if (!doc) return std::move(doc).error();
    return toml_entry_matches(doc.value(), launch);
  }
  auto root = read_json_config(config_path);
  if (!root) return std::move(root).error();
  return json_entry_matches(root.value(), launch);
}

// A missing home folder or executable path fails the whole list, since neither depends on the
// client. Trouble with one client's file affects only that client's status.
Outcome<std::vector<IntegrationStatus>> list_integrations() {
  auto home = home_directory();
  if (!home) return std::move(home).error();
  auto launch = local_mcp_launch_command();
  if (!launch) return std::move(launch).error();
  std::vector<IntegrationStatus> list;
  for (Integration integration : kIntegrations) {
    fs::path config = assistant_config_path(integration, home.value());
    IntegrationStatus status;
    status.id = std::string(integration_id(integration));
    status.name = std::string(integration_name(integration));
    status.installed = assistant_installed(integration, home.value(), config);
    auto connected = assistant_connected(integration, config, launch.value());
    if (connected) {
      status.connected = connected.value();
    } else {
      // One client's file that does not parse (a comment in a JSON file) says nothing about the
      // others; it is named, and the client counts as not connected.
      integrations_logger()->warn("Could not read the configuration of {}: {}", status.name, connected.error().full_text());
      status.unreadable_config = config;
    }
    list.push_back(std::move(status));
  }
  return list;
}

void register_integration_commands(CommandBodies& bodies) {
  bodies.add("list_local_mcp_integrations", [](AppServices&, const json&) -> Result<json> {
    auto list = list_integrations();
    if (!list) {
      return app_error_from_context_error(list.error().full_text(), "list_local_mcp_integrations", {},
                                          "Failed to update an AI assistant integration",
                                          "Could not connect the AI assistant", "Close the AI assistant, then try again");
    }
    json out = json::array();
    for (const auto& status : list.value()) out.push_back(to_json(status));
    return out;
  });
  for (auto [name, connect] : {std::pair{"connect_local_mcp_integration", true},
                               std::pair{"disconnect_local_mcp_integration", false}}) {
    // Name and connect are captured by value because the body runs after this loop has ended, when
    // references to them would no longer be valid.
    bodies.add(name, [name, connect](AppServices&, const json& args) -> Result<json> {
      std::string id;
      // A missing or non-string integrationId leaves the id empty, which
      // apply_assistant_integration then refuses as unsupported.
      if (args.is_object() && args.contains("integrationId") && args["integrationId"].is_string()) {
        id = args["integrationId"].get<std::string>();
      }
      auto status = apply_assistant_integration(id, connect);
      if (!status) {
        return app_error_from_context_error(status.error().full_text(), name, {},
                                            "Failed to update an AI assistant integration",
                                            "Could not connect the AI assistant", "Close the AI assistant, then try again");
      }
      return to_json(status.value());
    });
  }
  // Reads and writes no client file. The command is converted just as in local_mcp_launch_command,
  // but the argument list is spelled out here, so a change to how the server is started has to
  // consider both places.
  bodies.add("local_mcp_configuration", [](AppServices&, const json&) -> Result<json> {
    const fs::path& self = running_executable();
    if (self.empty()) {
      return app_error_from_io("/proc/self/exe cannot be read", "local_mcp_configuration", {}, "Failed to resolve the application executable",
                               "Could not create the local MCP configuration", "Restart the application and try again");
    }
    return json{{"command", lossy_text(self.string())}, {"args", json::array({"--mcp"})}};
  });
}

}  // namespace kestrova::mcp_integrations
