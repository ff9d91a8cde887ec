// The sync status that the home page and the settings read: figures from data.db, and the
// worker's state before its first pass (no worker handle is given here).
#include <gtest/gtest.h>

#include "base/command_registry.h"
#include "shell/sync_status.h"
#include "support/queue_test_support.h"

namespace kestrova::sync_status {
namespace {

using namespace testing_support;
using nlohmann::json;

struct Bodies final : CommandBodies {
  std::map<std::string, CommandBody> map;
  void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
};

// Registers the commands anew and calls the body with nothing set but the library directory, so
// results come from the database and the worker defaults. at() throws if the command was not
// registered, where [] would insert an empty body.
Result<json> get_sync_status(const std::filesystem::path& dir) {
  Bodies bodies;
  register_sync_status_commands(bodies);
  AppServices services;
  services.library_dir = dir;
  return bodies.map.at("get_sync_status")(services, json::object());
}

// The result is dereferenced unchecked, so the row must exist. The test that deletes it must not
// call this afterwards.
std::string device_id(const std::filesystem::path& dir) {
  return *open_db(dir).query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
}

void add_outbox(db::Db& conn, const std::string& device, const std::string& state, int count) {
  // Kept across calls and libraries, so ids run row-0, row-1 and so on without clashing when one
  // library gets several batches. The same text serves as row id and entity id.
  static int next = 0;
  for (int i = 0; i < count; ++i, ++next) {
    conn.execute(
        "INSERT INTO sync_outbox (id, device_id, entity_kind, entity_id, revision, operation, state, "
        "next_attempt_at, created_at, updated_at) VALUES (?1, ?2, 'image', ?1, 1, 'upsert', ?3, 0, 0, 0)",
        "row-" + std::to_string(next), device, state);
  }
}

TEST(SyncStatus, ANewLibraryAnswersSyncOffWithThisDevice) {
  TestLibrary lib;
  auto status = get_sync_status(lib.library_dir());
  ASSERT_TRUE(status.ok()) << status.error().display_message;
  const json& s = status.value();
  const std::string id = device_id(lib.library_dir());
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["device_id"], id);
  EXPECT_EQ(s["device_name"], *open_db(lib.library_dir()).query_text("SELECT name FROM devices WHERE id = ?1", id));
  for (const char* zero : {"pending_count", "failed_count", "initial_sync_total", "initial_sync_completed"}) {
    EXPECT_EQ(s[zero], 0) << zero;
  }
  for (const char* none : {"last_pushed_at", "initial_sync_started_at", "initial_sync_completed_at", "last_error",
                           "last_success_at", "last_run", "upload_rate_per_second", "estimated_seconds_remaining"}) {
    EXPECT_TRUE(s[none].is_null()) << none;
  }
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["waiting_for_connection"], false);
  // The checks in this test name 18 fields: enabled, the device's id and name, four zeros, eight
  // nulls, running, waiting and the address. An added field fails here until it gets a check of
  // its own.
  EXPECT_EQ(s.size(), 18u);
  EXPECT_TRUE(s["remote_mcp_url"].get<std::string>().ends_with("/mcp?device_id=" + id)) << s["remote_mcp_url"];
}

TEST(SyncStatus, InitialUploadFiguresFromTheCheckpointAndTheOutbox) {
  struct Case {
    const char* name;
    int pending, failed;
    std::optional<int> checkpoint_total, checkpoint_completed;  // no checkpoint row when both absent
    bool completed;
    std::int64_t total, done;
  };
  // The expected totals equal the larger of the stored total and completed plus pending plus
  // failed. Under way, 4 + 3 + 1 = 8 stays below 10, so 10 stands; with the grown outbox 4 + 9 + 1
  // = 14 replaces it. Without a checkpoint it is 0 + 5 + 2 = 7.
  const Case cases[] = {
      {"no checkpoint", 5, 2, std::nullopt, std::nullopt, false, 7, 0},
      {"under way", 3, 1, 10, 4, false, 10, 4},
      {"outbox grew past the total", 9, 1, 10, 4, false, 14, 4},
      {"completed without a total", 0, 0, std::nullopt, 12, true, 12, 12},
  };
  for (const Case& c : cases) {
    // A new library per case, or outbox rows from earlier cases would be counted again.
    TestLibrary lib;
    const auto dir = lib.library_dir();
    const std::string id = device_id(dir);
    {
      auto conn = open_db(dir);
      // Pending rows are split between two states because "sent" rows still count as pending: 5
      // becomes 3 pending and 2 sent, 9 becomes 5 and 4.
      add_outbox(conn, id, "pending", c.pending - c.pending / 2);
      add_outbox(conn, id, "sent", c.pending / 2);
      add_outbox(conn, id, "failed", c.failed);
      if (c.checkpoint_total || c.checkpoint_completed) {
        // Total and completed count are stored independently, which lets the last case have 12
        // completed and no total. The finishing time is set just for the completed case.
        conn.execute(
            "INSERT INTO sync_checkpoints (device_id, updated_at, initial_sync_total, initial_sync_completed_count, "
            "initial_sync_started_at, initial_sync_completed_at) VALUES (?1, 0, ?2, ?3, 100, ?4)",
            id, c.checkpoint_total, c.checkpoint_completed, c.completed ? std::optional<int>(200) : std::nullopt);
      }
    }
    auto status = get_sync_status(dir);
    ASSERT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(status.value()["pending_count"], c.pending) << c.name;
    EXPECT_EQ(status.value()["failed_count"], c.failed) << c.name;
    EXPECT_EQ(status.value()["initial_sync_total"], c.total) << c.name;
    EXPECT_EQ(status.value()["initial_sync_completed"], c.done) << c.name;
  }
}

TEST(SyncStatus, EnabledFollowsTheSwitchThenTheLegacyMode) {
  TestLibrary lib;
  const auto dir = lib.library_dir();
  set_setting(dir, "cloud_sync_enabled", "1");
  EXPECT_EQ(get_sync_status(dir).value()["enabled"], true);
  // The flag is read strictly, so "TRUE" counts as off.
  set_setting(dir, "cloud_sync_enabled", "TRUE");
  EXPECT_EQ(get_sync_status(dir).value()["enabled"], false);
  // With the row removed, operating_mode decides, and remote_sync means on.
  open_db(dir).execute("DELETE FROM app_settings WHERE key = 'cloud_sync_enabled'");
  set_setting(dir, "operating_mode", "remote_sync");
  EXPECT_EQ(get_sync_status(dir).value()["enabled"], true);
}

TEST(SyncStatus, AMissingDeviceIsTheCommandsFailure) {
  TestLibrary lib;
  // Without its device id the command must return an error carrying its own name and a message fit
  // for display, not a status with an empty device.
  open_db(lib.library_dir()).execute("DELETE FROM app_settings WHERE key = 'local_device_id'");
  auto status = get_sync_status(lib.library_dir());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().method_name, "get_sync_status");
  EXPECT_EQ(status.error().display_message, "Could not load the sync status");
}

TEST(SyncStatus, RemoteMcpAddress) {
  // Trailing slashes on the base are dropped and its path is kept. In the device id "d 1/x" the
  // space becomes + and the slash %2F. A base that is not a URL, or is empty, just gets /mcp
  // appended, without a device id.
  const std::pair<std::string, std::string> cases[] = {
      {"https://index.example", "https://index.example/mcp?device_id=d+1%2Fx"},
      {"https://index.example//", "https://index.example/mcp?device_id=d+1%2Fx"},
      {"https://index.example/api/", "https://index.example/api/mcp?device_id=d+1%2Fx"},
      {"not a url", "not a url/mcp"},
      {"", "/mcp"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(remote_mcp_url(base, "d 1/x"), expected) << base;
}

}  // namespace
}  // namespace kestrova::sync_status
