// Which assistant clients are installed and connected, read from their configuration files in
// a home directory of the test's own.
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/command_registry.h"
#include "mcp/mcp_integrations.h"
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

}  // namespace
}  // namespace kestrova::mcp_integrations
