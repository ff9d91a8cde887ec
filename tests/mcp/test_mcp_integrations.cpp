// Which assistant clients are installed and connected, read from their configuration files in
// a home directory of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <sys/stat.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/command_registry.h"
#include "base/running_executable.h"
#include "mcp/mcp_integrations.h"
#include "mcp/toml_entry_editor.h"
#include "recovery/fault_points.h"
#include "support/paths.h"

namespace kestrova::mcp_integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets or unsets variables for one test and puts the old values back.
class Env {
 public:
  // Changes the whole process's environment, so tests using it must not run on parallel threads. A
  // value of nullopt unsets the variable.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restores in reverse order, because a test may set the same name twice. With HOME changed by
  // SetUp and again by the test, the list holds the real value and then the test home; going
  // backwards puts the real value in place last.
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  // One entry per call to set, oldest first; nullopt as the value means the variable did not exist
  // before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Replaces the whole file and creates its folders. The temporary stream closes at the end of the
// statement, so the text is there before the next call reads it, and binary mode keeps \r\n as
// given. No execute permission is set.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test an empty home and an empty program directory and points the environment at them,
// so the code under test finds only the clients the test has put there.
class IntegrationsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
    env_.set("HOME", home_.string());
    // These two are cleared because they can move configuration folders away from HOME; a value
    // from the developer's session would make the results depend on the machine.
    env_.set("APPDATA", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    // PATH is replaced, not extended. A codex or gemini program installed on the machine would
    // otherwise be found and reported as installed.
    env_.set("PATH", bin_.string());
  }

  // The listing as the command answers it: {id: [installed, connected]}.
  std::map<std::string, std::pair<bool, bool>> listing() {
    // Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a
    // function that returns one. On failure the map stays empty, and looking up an id then gives
    // false, false.
    auto list = list_integrations();
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().full_text());
    std::map<std::string, std::pair<bool, bool>> out;
    if (list.ok()) {
      for (const auto& s : list.value()) out[s.id] = {s.installed, s.connected};
    }
    return out;
  }

  // The path of the running test program, which an entry has to name as its command to count as
  // connected.
  std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
  // Puts a second server, other, beside the kestrova entry, so the reader has to pick the right
  // one by name. Only args varies between calls.
  std::string json_entry(const json& args) {
    return json{{"mcpServers", {{"other", {{"command", "x"}}}, {"kestrova", {{"command", self()}, {"args", args}}}}}}
        .dump(2);
  }

  // Must stay above home_ and bin_: members are initialised in the order they are declared, and
  // both start from tmp_.path().
  test::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path bin_ = tmp_.path() / "bin";
  // Declared last and so destroyed first, which puts the variables back while the temporary
  // directory still exists.
  Env env_;
};

TEST_F(IntegrationsTest, NothingInstalledListsThreeClientsInOrder) {
  auto list = list_integrations();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 3u);
  const char* ids[] = {"chatgpt-codex", "claude-desktop", "gemini-cli"};
  const char* names[] = {"ChatGPT / Codex", "Claude Desktop", "Gemini CLI"};
  // Compares by position and as whole objects, so the order counts, and an extra member such as
  // unreadable_config would fail here.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(to_json(list.value()[i]),
              (json{{"id", ids[i]}, {"name", names[i]}, {"installed", false}, {"connected", false}}));
  }
}

TEST_F(IntegrationsTest, InstalledByFileDirectoryOrProgram) {
  fs::create_directories(home_ / ".config" / "Claude");  // the directory alone
  // The file is there but not executable, so finding the name in a PATH directory is enough. The
  // gemini file below lies in a directory that is not on this PATH and is found all the same.
  write(bin_ / "codex", "#!/bin/sh\n");
  write(home_ / ".local" / "bin" / "gemini", "#!/bin/sh\n");
  auto list = listing();
  EXPECT_EQ(list["chatgpt-codex"], std::make_pair(true, false));
  EXPECT_EQ(list["claude-desktop"], std::make_pair(true, false));
  EXPECT_EQ(list["gemini-cli"], std::make_pair(true, false));

  // APPDATA, when set, names the directory Claude Desktop's folder is looked for in.
  env_.set("APPDATA", (tmp_.path() / "appdata").string());
  // The folder under .config still exists, but APPDATA takes its place instead of adding to it,
  // and nothing has been created there, so the client is no longer installed.
  EXPECT_EQ(listing()["claude-desktop"], std::make_pair(false, false));
  EXPECT_EQ(assistant_config_path(Integration::ClaudeDesktop, home_),
            tmp_.path() / "appdata" / "Claude" / "claude_desktop_config.json");
}

TEST_F(IntegrationsTest, ConnectedOnlyWithThisExecutableAndExactlyItsArguments) {
  const fs::path claude = home_ / ".config" / "Claude" / "claude_desktop_config.json";
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  struct Case {
    std::string text;
    bool connected;
  };
  const Case cases[] = {
      {json_entry({"--mcp"}), true},
      {json_entry({"--mcp", 3}), true},  // elements that are not strings are skipped
      {json_entry({"--mcp", "--verbose"}), false},
      {json_entry(json::array()), false},
      {json{{"mcpServers", {{"kestrova", {{"command", "/elsewhere/kestrova"}, {"args", {"--mcp"}}}}}}}.dump(), false},
      {json{{"mcpServers", {{"kestrova", "text"}}}}.dump(), false},
      {json{{"mcpServers", json::array()}}.dump(), false},
      {"  \n", false},  // blank: an empty configuration
  };
  // Both clients keep their servers in the same JSON shape, so each text goes to both files.
  // Installed stays true even for blank or misshapen text, because the file exists; only connected
  // depends on the content.
  for (const Case& c : cases) {
    write(claude, c.text);
    write(gemini, c.text);
    auto list = listing();
    EXPECT_EQ(list["claude-desktop"], std::make_pair(true, c.connected)) << c.text;
    EXPECT_EQ(list["gemini-cli"], std::make_pair(true, c.connected)) << c.text;
  }
}

TEST_F(IntegrationsTest, CodexConnectedOnlyThroughStandardTables) {
  const fs::path codex = home_ / ".codex" / "config.toml";
  const std::string command = json(self()).dump();  // a TOML basic string reads like a JSON one
  struct Case {
    std::string text;
    bool connected;
  };
  // The third and fourth texts hold the same command and args as the first, yet count as not
  // connected: the entry has to stand under its own table header, not in an inline table.
  const Case cases[] = {
      {"# mine\n[mcp_servers.kestrova]\ncommand = " + command + "\nargs = [\"--mcp\"]\n", true},
      {"[mcp_servers]\n[mcp_servers.kestrova]\ncommand = " + command + "\nargs = [\"--mcp\", 1]\n", true},
      {"mcp_servers = { kestrova = { command = " + command + ", args = [\"--mcp\"] } }\n", false},
      {"[mcp_servers]\nkestrova = { command = " + command + ", args = [\"--mcp\"] }\n", false},
      {"[mcp_servers.kestrova]\ncommand = \"/elsewhere\"\nargs = [\"--mcp\"]\n", false},
  };
  for (const Case& c : cases) {
    write(codex, c.text);
    EXPECT_EQ(listing()["chatgpt-codex"], std::make_pair(true, c.connected)) << c.text;
  }
}

TEST_F(IntegrationsTest, AnUnreadableConfigurationIsNamedInItsOwnStatusAndTheOthersAreListed) {
  struct Case {
    fs::path path;
    std::string text;
  };
  const fs::path claude = home_ / ".config" / "Claude" / "claude_desktop_config.json";
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  // The texts fail in different ways: broken syntax, JSON that is not an object, a byte that is
  // not valid UTF-8, broken TOML, and a comment, which plain JSON does not allow.
  const Case cases[] = {
      {claude, "{not json"},
      {claude, "[1, 2]"},
      {claude, "{\"a\": \"\xff\"}"},
      {home_ / ".codex" / "config.toml", "[[["},
      {gemini, "{\n  // the user's note\n  \"theme\": \"dark\"\n}\n"},
  };
  // Stands in for the real command table: it stores each registered body under its name, so the
  // test can call the handler directly.
  struct Bodies final : CommandBodies {
    std::map<std::string, CommandBody, std::less<>> bodies;
    void add(std::string_view name, CommandBody b) override { bodies[std::string(name)] = std::move(b); }
  } bodies;
  register_integration_commands(bodies);
  AppServices services;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + ": " + c.text);
    // Starts each round from nothing, because the broken file of the previous round would
    // otherwise show up as a second unreadable client.
    fs::remove_all(home_);
    // A connected client beside the broken one.
    const fs::path other = c.path == gemini ? claude : gemini;
    write(other, json_entry({"--mcp"}));
    write(c.path, c.text);
    auto answer = bodies.bodies["list_local_mcp_integrations"](services, json::object());
    ASSERT_TRUE(answer.ok()) << answer.error().display_message;
    ASSERT_EQ(answer.value().size(), 3u);
    for (const auto& status : answer.value()) {
      const fs::path config = assistant_config_path(
          status["id"] == "chatgpt-codex" ? Integration::ChatGptCodex
          : status["id"] == "claude-desktop" ? Integration::ClaudeDesktop
                                              : Integration::GeminiCli,
          home_);
      // Only the client written as other may be connected. When Codex is the broken one, other is
      // Gemini, and Claude has no file at all: it must be neither connected nor marked unreadable.
      EXPECT_EQ(status["connected"], config == other) << status.dump();
      if (config == c.path) {
        EXPECT_EQ(status["installed"], true);
        EXPECT_EQ(status.value("unreadable_config", ""), c.path.string()) << status.dump();
      } else {
        EXPECT_FALSE(status.contains("unreadable_config")) << status.dump();
      }
    }
  }

  // Without a home directory no client's files can be located, so the whole listing fails. A
  // single bad file, by contrast, is reported inside its client's status.
  env_.set("HOME", std::nullopt);
  ASSERT_FALSE(list_integrations().ok());
  EXPECT_EQ(list_integrations().error().message(), "the user home directory is unavailable");
  auto answer = bodies.bodies["list_local_mcp_integrations"](services, json::object());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().method_name, "list_local_mcp_integrations");
}

// Returns the raw bytes, so line endings can be compared. A file that cannot be opened reads as
// empty text.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(IntegrationsTest, ACodexEntryIsAddedAndRemovedKeepingCommentsAndUnknownKeysByteForByte) {
  const fs::path config = home_ / ".codex" / "config.toml";
  // The text ends its lines with \r\n and has a string that looks like a header inside an array,
  // so an editor that splits on \n or takes any line with a bracket for a header would damage it.
  const std::string before =
      "# my settings\r\n"
      "model = \"o3\"   # keep this comment\r\n"
      "\r\n"
      "[mcp_servers.other] # another server\r\n"
      "command = 'x'\r\n"
      "args = [\r\n"
      "  \"[not a header]\",\r\n"
      "]\r\n"
      "\r\n"
      "# profiles follow\r\n"
      "[[profiles]]\r\n"
      "name = \"a\"\r\n";
  write(config, before);
  ::chmod(config.c_str(), 0640);

  auto connected = apply_assistant_integration("chatgpt-codex", true);
  ASSERT_TRUE(connected.ok()) << connected.error().full_text();
  EXPECT_TRUE(connected.value().connected);
  // mcp_servers exists already (through its sub-table), so only the entry is added.
  const std::string entry = "[mcp_servers.kestrova]\r\ncommand = " + toml_basic_string(self()) +
                            "\r\nargs = [\"--mcp\"]\r\n";
  // The old text comes back unchanged, followed by one blank line and the entry, whose line ends
  // are \r\n like those of the file.
  EXPECT_EQ(read(config), before + "\r\n" + entry);
  EXPECT_EQ(read(home_ / ".codex" / "config.toml.zelm-backup"), before);
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  // The file keeps the permissions set before the edit, so rewriting it neither opens it to others
  // nor locks a group out.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // Without mcp_servers, disconnecting adds its empty table and connecting adds the entry too;
  // a last line without its line break keeps its text.
  write(config, "model = 1");
  ASSERT_TRUE(apply_assistant_integration("chatgpt-codex", false).ok());
  EXPECT_EQ(read(config), "model = 1\n\n[mcp_servers]\n");
  write(config, "model = 1");
  ASSERT_TRUE(apply_assistant_integration("chatgpt-codex", true).ok());
  EXPECT_EQ(read(config), "model = 1\n\n[mcp_servers]\n\n[mcp_servers.kestrova]\ncommand = " + toml_basic_string(self()) +
                              "\nargs = [\"--mcp\"]\n");

  // An entry of the user's with more keys: command and args change where they stand.
  const std::string mine = "[mcp_servers.kestrova]\nargs = [ \"--old\" ]  # note\nenv = { A = \"1\" }\n\n# next\n[tail]\n";
  write(config, "[mcp_servers]\n" + mine);
  ASSERT_TRUE(apply_assistant_integration("chatgpt-codex", true).ok());
  // args is replaced in place and keeps its trailing note, env is untouched, and the missing
  // command goes after the last key but before the blank line, so it stays inside its own table
  // and clear of the comment for the next one.
  EXPECT_EQ(read(config), "[mcp_servers]\n[mcp_servers.kestrova]\nargs = [\"--mcp\"]  # note\nenv = { A = \"1\" }\ncommand = " +
                              toml_basic_string(self()) + "\n\n# next\n[tail]\n");

  // Disconnecting takes the table with its keys and leaves the comment that introduces the next one.
  auto disconnected = apply_assistant_integration("chatgpt-codex", false);
  ASSERT_TRUE(disconnected.ok());
  EXPECT_FALSE(disconnected.value().connected);
  EXPECT_EQ(read(config), "[mcp_servers]\n\n# next\n[tail]\n");

  // Refusals leave the file as it was.
  for (const std::string& text : {std::string("mcp_servers = { kestrova = { command = \"x\" } }\n"),
                                  std::string("[[mcp_servers]]\nname = 1\n")}) {
    write(config, text);
    // Both texts are valid TOML, but neither has mcp_servers as a standard table to which an entry
    // could be added, so disconnecting is refused as well as connecting.
    for (bool connect : {true, false}) {
      auto refused = apply_assistant_integration("chatgpt-codex", connect);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().full_text(), "mcp_servers must be a TOML table");
      EXPECT_EQ(read(config), text);
    }
  }
  write(config, "[mcp_servers]\nkestrova = \"text\"\n");
  auto refused = apply_assistant_integration("chatgpt-codex", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "the existing kestrova server setting must be a TOML table");
}

// The entry in every form TOML allows: removed whole when disconnecting, its command and args
// replaced where they stand when connecting, every other table as it was, and a second
// identical edit changing nothing.
TEST(CodexEntryEditor, EveryFormOfTheEntryIsRemovedOrReplacedWhole) {
  // The é takes two bytes, so an editor that mixes up character columns and byte offsets would cut
  // in the wrong place.
  const std::string cmd = "/home/renée/bin/kestrova";
  const std::vector<std::string> args{"--mcp"};
  const std::string c = toml_basic_string(cmd);
  const std::string a = "[\"--mcp\"]";
  struct Case {
    const char* form;
    std::string text;
    // An empty [mcp_servers] header is left when the entry was all that made that table exist. If
    // another server still defines it, nothing is added.
    std::string disconnected;
    std::optional<std::string> connected;  // nullopt: connecting is refused, nothing written
  };
  // For dotted keys, a new key copies the prefix of the entry's last line, blanks and quotes
  // included, as in 'kestrova'.args. In the top-level case [mcp_servers] goes to the end, because
  // a header placed before model would pull that key into the table. An inline table, an array of
  // tables or a plain text can be removed whole but has no lines of keys to edit, so connecting is
  // refused. Header-like lines inside arrays and multi-line strings belong to their value and go
  // with it.
  const Case cases[] = {
      {"with a sub-table",
       "[mcp_servers.kestrova]\ncommand = \"x\"\nargs = []\n\n[mcp_servers.kestrova.env]\nA = \"1\"\n\n[other]\nk = 1\n",
       "[mcp_servers]\n\n\n[other]\nk = 1\n",
       "[mcp_servers.kestrova]\ncommand = " + c + "\nargs = " + a + "\n\n[mcp_servers.kestrova.env]\nA = \"1\"\n\n[other]\nk = 1\n"},
      {"quoted header after another server",
       "[mcp_servers.first]\ncommand = \"a\"\n\n[mcp_servers.\"kestrova\"]\ncommand = \"x\"\nargs = [\"--mcp\"]\n",
       "[mcp_servers.first]\ncommand = \"a\"\n\n",
       "[mcp_servers.first]\ncommand = \"a\"\n\n[mcp_servers.\"kestrova\"]\ncommand = " + c + "\nargs = " + a + "\n"},
      {"escaped and literal quoting, blanks and a comment",
       "[mcp_servers.a]\nx = 1\n[ \"mcp_servers\" . \"kestr\\u006Fva\" ]  # mine\nargs = ['z']\n",
       "[mcp_servers.a]\nx = 1\n",
       "[mcp_servers.a]\nx = 1\n[ \"mcp_servers\" . \"kestr\\u006Fva\" ]  # mine\nargs = " + a + "\ncommand = " + c + "\n"},
      {"only a sub-table, after another server",
       "[mcp_servers.other]\ncommand = \"o\"\n[mcp_servers.kestrova.env]\nA = \"1\"\n",
       "[mcp_servers.other]\ncommand = \"o\"\n",
       "[mcp_servers.other]\ncommand = \"o\"\n[mcp_servers.kestrova]\ncommand = " + c + "\nargs = " + a +
           "\n[mcp_servers.kestrova.env]\nA = \"1\"\n"},
      {"non-ASCII text before the values and in them",
       "[mcp_servers.kestrova]\ncommand = \"/home/renée/k\"  # é\nargs = [\"--mcp\", \"é\"]  # ü\n",
       "[mcp_servers]\n",
       "[mcp_servers.kestrova]\ncommand = " + c + "  # é\nargs = " + a + "  # ü\n"},
      {"dotted keys under the servers' table",
       "[mcp_servers]\nkestrova.command = \"x\"\n  'kestrova' . env.A = \"1\"\nother.command = \"o\"\n",
       "[mcp_servers]\nother.command = \"o\"\n",
       "[mcp_servers]\nkestrova.command = " + c + "\n  'kestrova' . env.A = \"1\"\n  'kestrova'.args = " + a +
           "\nother.command = \"o\"\n"},
      {"dotted keys at the top level",
       "mcp_servers.kestrova.command = \"x\"\nmodel = 1\n",
       "model = 1\n\n[mcp_servers]\n",
       "mcp_servers.kestrova.command = " + c + "\nmcp_servers.kestrova.args = " + a + "\nmodel = 1\n"},
      {"an inline table",
       "[mcp_servers]\nkestrova = { command = \"x\" }\nz = 2\n",
       "[mcp_servers]\nz = 2\n",
       std::nullopt},
      {"a multi-line array and string that look like headers",
       "[mcp_servers.kestrova]\nargs = [\n  \"a\",\n  \"[b]\",\n]\ncommand = '''\n[c]\n'''\n\n# next\n[next]\n",
       "[mcp_servers]\n\n# next\n[next]\n",
       "[mcp_servers.kestrova]\nargs = " + a + "\ncommand = " + c + "\n\n# next\n[next]\n"},
      {"an array of tables",
       "[[mcp_servers.kestrova]]\ncommand = \"x\"\n[[mcp_servers.kestrova]]\ncommand = \"y\"\n",
       "[mcp_servers]\n",
       std::nullopt},
      {"a byte-order mark, blanks and a comment before the first key",
       "\xEF\xBB\xBF  # mine\nmodel = 1\n[mcp_servers.kestrova]\ncommand = \"x\"\n",
       "\xEF\xBB\xBF  # mine\nmodel = 1\n[mcp_servers]\n",
       "\xEF\xBB\xBF  # mine\nmodel = 1\n[mcp_servers.kestrova]\ncommand = " + c + "\nargs = " + a + "\n"},
      {"a value that is not a table",
       "[mcp_servers]\nkestrova = \"text\"\n",
       "[mcp_servers]\n",
       std::nullopt},
  };
  for (const Case& k : cases) {
    auto disconnected = edit_codex_entry(k.text, false, cmd, args);
    ASSERT_TRUE(disconnected.ok()) << k.form << ": " << disconnected.error().full_text();
    EXPECT_EQ(disconnected.value(), k.disconnected) << k.form;
    // Feeds the result back in: a second removal must not add another [mcp_servers] header or eat
    // blank lines.
    auto again = edit_codex_entry(disconnected.value(), false, cmd, args);
    ASSERT_TRUE(again.ok()) << k.form;
    EXPECT_EQ(again.value(), disconnected.value()) << k.form;

    // Starts again from the original text, not from the disconnected one, so the replacement of an
    // existing entry is what gets tested.
    auto connected = edit_codex_entry(k.text, true, cmd, args);
    if (!k.connected) {
      ASSERT_FALSE(connected.ok()) << k.form << ": " << connected.value();
      EXPECT_EQ(connected.error().full_text(), "the existing kestrova server setting must be a TOML table") << k.form;
      continue;
    }
    ASSERT_TRUE(connected.ok()) << k.form << ": " << connected.error().full_text();
    EXPECT_EQ(connected.value(), *k.connected) << k.form;
    auto twice = edit_codex_entry(connected.value(), true, cmd, args);
    ASSERT_TRUE(twice.ok()) << k.form << ": " << twice.error().full_text();
    EXPECT_EQ(twice.value(), connected.value()) << k.form;
  }
}

TEST_F(IntegrationsTest, JsonClientsAreRewrittenSortedAndIndentedWithTheirOtherMembers) {
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  // The entry already has env and a wrong args. Connecting replaces args, adds command and keeps
  // env, so settings the user made for the server survive.
  write(gemini, R"({"theme": "dark", "mcpServers": {"other": {"command": "x"}, "kestrova": {"env": {"A": "1"}, "args": [1]}}})");
  auto connected = apply_assistant_integration("gemini-cli", true);
  ASSERT_TRUE(connected.ok()) << connected.error().full_text();
  EXPECT_TRUE(connected.value().connected);
  json expected = {{"theme", "dark"},
                   {"mcpServers",
                    {{"other", {{"command", "x"}}},
                     {"kestrova", {{"env", {{"A", "1"}}}, {"args", {"--mcp"}}, {"command", self()}}}}}};
  EXPECT_EQ(read(gemini), expected.dump(2) + "\n");

  ASSERT_TRUE(apply_assistant_integration("gemini-cli", false).ok());
  // Disconnecting drops the whole entry, env included, while the other server stays. nlohmann
  // objects are ordered by key, so the dump matches a sorted file.
  expected["mcpServers"].erase("kestrova");
  EXPECT_EQ(read(gemini), expected.dump(2) + "\n");
  // The backup holds the text from just before the latest write. After connect and then disconnect
  // that is the connected version, so --mcp is found there and the user's first text is not.
  EXPECT_EQ(read(home_ / ".gemini" / "settings.json.zelm-backup").find("--mcp") != std::string::npos, true);

  struct Case {
    const char* id;
    bool connect;
    const char* text;
  };
  // Ids are matched with their case, so Gemini-CLI is unknown although gemini-cli was accepted
  // above. Claude has neither file nor folder in this home.
  const Case cases[] = {
      {"claude-desktop", true, "Claude Desktop is not installed"},
      {"Gemini-CLI", true, "unsupported AI assistant integration: Gemini-CLI"},
  };
  for (const Case& c : cases) {
    auto refused = apply_assistant_integration(c.id, c.connect);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(), c.text);
  }
  // Disconnecting a client without a file writes nothing.
  auto nothing = apply_assistant_integration("claude-desktop", false);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.value().connected);
  EXPECT_FALSE(fs::exists(home_ / ".config" / "Claude"));
}

// The user's numbers come back as they wrote them, whatever a double would make of them; numbers in
// strings and keys are text and stay text.
TEST_F(IntegrationsTest, JsonClientsKeepEveryNumberAsWritten) {
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  // Spellings that a round trip through a double would change: 1e2 and 1.50 would be printed in
  // another form, and the 23-digit integer does not fit in 64 bits. The text in said has digits
  // between escaped quotes; a scan that took \" for the end of the string would treat 42 and -7 as
  // numbers. The key "12" has to stay a key.
  write(gemini, R"({"big": 12345678901234567890123, "sci": 1e2, "zero": -0.0, "list": [1.50, 2, -3E-4],
                    "said": "say \"42\" -7", "12": {"n": 0.1000000000000000055511151231257827}, "mcpServers": {}})");
  ASSERT_TRUE(apply_assistant_integration("gemini-cli", true).ok());
  // Only the value of mcpServers differs between the connected and disconnected file, so both
  // expectations share this head and the tail below. The keys are in byte order, which puts "12"
  // first.
  const std::string head = "{\n  \"12\": {\n    \"n\": 0.1000000000000000055511151231257827\n  },\n"
                           "  \"big\": 12345678901234567890123,\n  \"list\": [\n    1.50,\n    2,\n    -3E-4\n  ],\n"
                           "  \"mcpServers\": ";
  const std::string tail = ",\n  \"said\": \"say \\\"42\\\" -7\",\n  \"sci\": 1e2,\n  \"zero\": -0.0\n}\n";
  EXPECT_EQ(read(gemini), head + "{\n    \"kestrova\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n      \"command\": " +
                              json(self()).dump() + "\n    }\n  }" + tail);
  ASSERT_TRUE(apply_assistant_integration("gemini-cli", false).ok());
  EXPECT_EQ(read(gemini), head + "{}" + tail);
  // What the client reads is what the user wrote, member by member.
  const json reread = json::parse(read(gemini));
  EXPECT_EQ(reread["big"].dump(), json::parse("12345678901234567890123").dump());
  EXPECT_EQ(reread["said"], "say \"42\" -7");
}

// A number beyond a double's range is still JSON: the other clients stay listed and connect, and
// that client's file is connected and disconnected with the number as it was written.
TEST_F(IntegrationsTest, ANumberBeyondADoublesRangeBreaksNoClient) {
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  const fs::path claude = home_ / ".config" / "Claude" / "claude_desktop_config.json";
  // The first three overflow a double, the third as a plain integer of 401 digits, and the last is
  // too small and rounds to zero. nlohmann's usual parser rejects a number that overflows, so such
  // a file needs other handling to stay readable.
  for (const std::string& number : std::vector<std::string>{"1e400", "-1E+400", "1" + std::string(400, '0'), "0.5e-400"}) {
    SCOPED_TRACE(number);
    fs::remove_all(home_);
    write(gemini, "{\"maxTokens\": " + number + ", \"mcpServers\": {}}");
    write(claude, "{}");
    auto listed = listing();
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed["gemini-cli"], std::make_pair(true, false));
    EXPECT_EQ(listed["claude-desktop"], std::make_pair(true, false));

    ASSERT_TRUE(apply_assistant_integration("claude-desktop", true).ok());
    auto connected = apply_assistant_integration("gemini-cli", true);
    ASSERT_TRUE(connected.ok()) << connected.error().full_text();
    // The comma and line break in the search text make sure that the number ends there; a longer
    // or altered one would not match.
    EXPECT_NE(read(gemini).find("\"maxTokens\": " + number + ",\n"), std::string::npos) << read(gemini);
    listed = listing();
    EXPECT_EQ(listed["gemini-cli"], std::make_pair(true, true));
    EXPECT_EQ(listed["claude-desktop"], std::make_pair(true, true));
    ASSERT_TRUE(apply_assistant_integration("gemini-cli", false).ok());
    EXPECT_EQ(read(gemini), "{\n  \"maxTokens\": " + number + ",\n  \"mcpServers\": {}\n}\n");
  }
}

// A process killed while it writes leaves the old file or the new one, never a part of either:
// the child is stopped after each piece of the new text in turn.
// Someone who may write in the client's folder plants a link under the backup's known name: the
// backup takes the link's place, and the file it pointed to is neither written nor created.
TEST_F(IntegrationsTest, ABackupNeverWritesThroughAPlantedLink) {
  const fs::path config = home_ / ".codex" / "config.toml";
  const fs::path backup = home_ / ".codex" / "config.toml.zelm-backup";
  const fs::path victim = home_ / "victim.txt";
  const fs::path absent = home_ / "created-through-the-link";
  struct Case {
    const char* name;
    fs::path link_target;
  };
  // The existing target shows whether the file behind the link is overwritten, the missing one
  // whether a file is created through it.
  const Case cases[] = {{"a link to a file of the user's", victim}, {"a link to no file yet", absent}};
  for (const Case& c : cases) {
    write(victim, "the user's own file\n");
    write(config, "model = \"old\"\n");
    ::chmod(config.c_str(), 0640);
    // Removes the name itself and not what a link points to. It also clears the backup left by the
    // previous round, as create_symlink throws if the name is taken.
    fs::remove(backup);
    fs::create_symlink(c.link_target, backup);

    ASSERT_TRUE(write_config_file(config, "model = \"new\"\n").ok()) << c.name;
    EXPECT_EQ(read(victim), "the user's own file\n") << c.name;
    EXPECT_FALSE(fs::exists(absent)) << c.name;
    // is_symlink looks at the name without following it, so together with the content check below
    // it shows that a regular file now stands there.
    EXPECT_FALSE(fs::is_symlink(backup)) << c.name;
    EXPECT_EQ(read(backup), "model = \"old\"\n") << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    // The backup takes over the permissions of the configuration, 0640, so the copy is no more
    // readable than the file it came from.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name;
    EXPECT_EQ(read(config), "model = \"new\"\n") << c.name;
  }
}

TEST_F(IntegrationsTest, AKillDuringTheWriteLeavesTheOldFile) {
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  // Large enough that the new text is written in three pieces or more, which the three rounds
  // below need.
  const std::string padding(200 * 1024, 'p');  // several pieces
  write(gemini, json{{"padding", padding}}.dump(2) + "\n");
  const std::string old_text = read(gemini);

  for (int stop_after = 1; stop_after <= 3; ++stop_after) {
    // The work happens in a child process because SIGKILL cannot be caught. The hook is set after
    // the fork and exists only in the child; the parent's later write is not affected. The child
    // leaves through _exit, which runs no destructors, so it does not tear down the fixture the
    // parent is still using.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int pieces = 0;
      recovery::set_fault_hook_for_tests([&](std::string_view name) {
        if (name == "config.chunk_written" && ++pieces == stop_after) ::raise(SIGKILL);
      });
      (void)apply_assistant_integration("gemini-cli", true);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean that the hook never reached its count, and the comparison below
    // would then prove nothing about an interrupted write.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before piece " << stop_after;
    EXPECT_EQ(read(gemini), old_text) << "stopped after piece " << stop_after;
  }
  // Whatever the three killed attempts left behind must not stop a normal write from succeeding.
  ASSERT_TRUE(apply_assistant_integration("gemini-cli", true).ok());
  EXPECT_NE(read(gemini).find("--mcp"), std::string::npos);
  EXPECT_EQ(json::parse(read(gemini))["padding"], padding);
}

// A package upgrade renames a new build over the running executable: the launch command keeps
// the path the process started from, and connecting writes that path, not "… (deleted)".
// The test runs a hard link of this test program as a child and replaces the link under it.
TEST(LaunchCommand, KeepsThePathTheProcessStartedFromAfterTheFileIsReplaced) {
  // The same test body plays two parts. With the variable set this is the child started below; it
  // does its work and returns before the code that would start another child.
  if (const char* dir = std::getenv("KESTROVA_TEST_RENAMED_EXE_DIR")) {
    const fs::path scratch = dir;
    (void)running_executable();  // as the application does at start
    // Written only after running_executable() has been called, so the parent replaces the file
    // once the path is known. The wait for go gives up after 1000 rounds of 10 ms, about ten
    // seconds.
    write(scratch / "ready", "1");
    for (int i = 0; i < 1000 && !fs::exists(scratch / "go"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto launch = local_mcp_launch_command();
    auto status = apply_assistant_integration("chatgpt-codex", true);
    // The child hands its results over in a file of two lines, the command and the connection
    // state, for the parent to compare.
    write(scratch / "answer", (launch.ok() ? launch.value().command : "failed") + "\n" +
                                  (status.ok() && status.value().connected ? "connected" : "not connected"));
    return;
  }
  test::TempDir tmp;
  const fs::path scratch = tmp.path();
  fs::create_directories(scratch / "home" / ".codex");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Beside the original, so the run path to the libraries beside it still holds.
  const fs::path installed = self.parent_path() / ("renamed-over-" + std::to_string(::getpid()));
  fs::remove(installed);
  // A hard link is a second name for the same file, so the child sees this name as its own path; a
  // symbolic link would be resolved to the original program.
  ASSERT_EQ(::link(self.c_str(), installed.c_str()), 0) << std::strerror(errno);
  struct Cleanup {
    fs::path path;
    // Removes the link even when an ASSERT returns early. The error_code form does not throw on a
    // failed removal, which would be fatal in a destructor.
    ~Cleanup() { std::error_code ec; fs::remove(path, ec); }
  } cleanup{installed};

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // The inherited HOME and PATH are left out because new ones are added below; with two entries
    // of one name the child could pick up the old one.
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("PATH=", 0) != 0) env_text.emplace_back(entry);
  }
  env_text.push_back("KESTROVA_TEST_RENAMED_EXE_DIR=" + scratch.string());
  env_text.push_back("HOME=" + (scratch / "home").string());
  env_text.push_back("PATH=" + scratch.string());
  std::vector<std::string> arg_text{installed.string(), "--gtest_filter=LaunchCommand.*"};
  // The pointers are taken only after both string vectors are complete. Another push_back could
  // move the strings and leave data() pointing at freed memory. Each array needs its closing
  // nullptr, since posix_spawn is given no lengths.
  std::vector<char*> argv, envp;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, installed.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  for (int i = 0; i < 1000 && !fs::exists(scratch / "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(scratch / "ready"));
  // The upgrade: a new file renamed over the running one.
  write(installed.string() + ".new", "new build");
  // Renaming gives the name to a new file while the child runs on from the old one, and Linux then
  // reports the child's own path with (deleted) at the end. The test program itself is not lost,
  // because its first name still exists.
  fs::rename(installed.string() + ".new", installed);
  write(scratch / "go", "1");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child is a full gtest run, so a status of 0 also means that no check failed in it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(read(scratch / "answer"), installed.string() + "\nconnected");
  const std::string config = read(scratch / "home" / ".codex" / "config.toml");
  // The check covers the file that the child wrote as well as its answer, and the closing line
  // break makes sure that nothing follows the path.
  EXPECT_NE(config.find("command = " + toml_basic_string(installed.string()) + "\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("(deleted)"), std::string::npos) << config;
}

}  // namespace
}  // namespace kestrova::mcp_integrations
