// Which assistant clients are installed and connected, read from their configuration files in
// a home directory of the test's own.
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/command_registry.h"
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
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class IntegrationsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
    env_.set("HOME", home_.string());
    env_.set("APPDATA", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("PATH", bin_.string());
  }

  // The listing as the command answers it: {id: [installed, connected]}.
  std::map<std::string, std::pair<bool, bool>> listing() {
    auto list = list_integrations();
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().full_text());
    std::map<std::string, std::pair<bool, bool>> out;
    if (list.ok()) {
      for (const auto& s : list.value()) out[s.id] = {s.installed, s.connected};
    }
    return out;
  }

  std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
  std::string json_entry(const json& args) {
    return json{{"mcpServers", {{"other", {{"command", "x"}}}, {"kestrova", {{"command", self()}, {"args", args}}}}}}
        .dump(2);
  }

  test::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path bin_ = tmp_.path() / "bin";
  Env env_;
};

TEST_F(IntegrationsTest, NothingInstalledListsThreeClientsInOrder) {
  auto list = list_integrations();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 3u);
  const char* ids[] = {"chatgpt-codex", "claude-desktop", "gemini-cli"};
  const char* names[] = {"ChatGPT / Codex", "Claude Desktop", "Gemini CLI"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(to_json(list.value()[i]),
              (json{{"id", ids[i]}, {"name", names[i]}, {"installed", false}, {"connected", false}}));
  }
}

TEST_F(IntegrationsTest, InstalledByFileDirectoryOrProgram) {
  fs::create_directories(home_ / ".config" / "Claude");  // the directory alone
  write(bin_ / "codex", "#!/bin/sh\n");
  write(home_ / ".local" / "bin" / "gemini", "#!/bin/sh\n");
  auto list = listing();
  EXPECT_EQ(list["chatgpt-codex"], std::make_pair(true, false));
  EXPECT_EQ(list["claude-desktop"], std::make_pair(true, false));
  EXPECT_EQ(list["gemini-cli"], std::make_pair(true, false));

  // APPDATA, when set, names the directory Claude Desktop's folder is looked for in.
  env_.set("APPDATA", (tmp_.path() / "appdata").string());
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

TEST_F(IntegrationsTest, AnUnreadableConfigurationFailsTheWholeListing) {
  struct Case {
    fs::path path;
    std::string text;
    std::string failure;
  };
  const fs::path claude = home_ / ".config" / "Claude" / "claude_desktop_config.json";
  const Case cases[] = {
      {claude, "{not json", claude.string() + " is not valid JSON"},
      {claude, "[1, 2]", claude.string() + " must contain a JSON object"},
      {claude, "{\"a\": \"\xff\"}", "failed to read " + claude.string()},
      {home_ / ".codex" / "config.toml", "[[[", (home_ / ".codex" / "config.toml").string() + " is not valid TOML"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    write(c.path, c.text);
    auto list = list_integrations();
    ASSERT_FALSE(list.ok()) << c.text;
    EXPECT_EQ(list.error().message(), c.failure);
  }

  struct Bodies final : CommandBodies {
    std::map<std::string, CommandBody, std::less<>> bodies;
    void add(std::string_view name, CommandBody b) override { bodies[std::string(name)] = std::move(b); }
  } bodies;
  register_integration_commands(bodies);
  AppServices services;
  auto answer = bodies.bodies["list_local_mcp_integrations"](services, json::object());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().method_name, "list_local_mcp_integrations");
  EXPECT_EQ(answer.error().display_message, "Could not connect the AI assistant");
  EXPECT_EQ(answer.error().action, "Close the AI assistant, then try again");

  env_.set("HOME", std::nullopt);
  ASSERT_FALSE(list_integrations().ok());
  EXPECT_EQ(list_integrations().error().message(), "the user home directory is unavailable");
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(IntegrationsTest, ACodexEntryIsAddedAndRemovedKeepingCommentsAndUnknownKeysByteForByte) {
  const fs::path config = home_ / ".codex" / "config.toml";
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
  EXPECT_EQ(read(config), before + "\r\n" + entry);
  EXPECT_EQ(read(home_ / ".codex" / "config.toml.zelm-backup"), before);
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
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

TEST_F(IntegrationsTest, JsonClientsAreRewrittenSortedAndIndentedWithTheirOtherMembers) {
  const fs::path gemini = home_ / ".gemini" / "settings.json";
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
  expected["mcpServers"].erase("kestrova");
  EXPECT_EQ(read(gemini), expected.dump(2) + "\n");
  EXPECT_EQ(read(home_ / ".gemini" / "settings.json.zelm-backup").find("--mcp") != std::string::npos, true);

  struct Case {
    const char* id;
    bool connect;
    const char* text;
  };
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
  const Case cases[] = {{"a link to a file of the user's", victim}, {"a link to no file yet", absent}};
  for (const Case& c : cases) {
    write(victim, "the user's own file\n");
    write(config, "model = \"old\"\n");
    ::chmod(config.c_str(), 0640);
    fs::remove(backup);
    fs::create_symlink(c.link_target, backup);

    ASSERT_TRUE(write_config_file(config, "model = \"new\"\n").ok()) << c.name;
    EXPECT_EQ(read(victim), "the user's own file\n") << c.name;
    EXPECT_FALSE(fs::exists(absent)) << c.name;
    EXPECT_FALSE(fs::is_symlink(backup)) << c.name;
    EXPECT_EQ(read(backup), "model = \"old\"\n") << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name;
    EXPECT_EQ(read(config), "model = \"new\"\n") << c.name;
  }
}

TEST_F(IntegrationsTest, AKillDuringTheWriteLeavesTheOldFile) {
  const fs::path gemini = home_ / ".gemini" / "settings.json";
  const std::string padding(200 * 1024, 'p');  // several pieces
  write(gemini, json{{"padding", padding}}.dump(2) + "\n");
  const std::string old_text = read(gemini);

  for (int stop_after = 1; stop_after <= 3; ++stop_after) {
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
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before piece " << stop_after;
    EXPECT_EQ(read(gemini), old_text) << "stopped after piece " << stop_after;
  }
  ASSERT_TRUE(apply_assistant_integration("gemini-cli", true).ok());
  EXPECT_NE(read(gemini).find("--mcp"), std::string::npos);
  EXPECT_EQ(json::parse(read(gemini))["padding"], padding);
}

}  // namespace
}  // namespace kestrova::mcp_integrations
