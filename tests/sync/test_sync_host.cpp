// Cloud sync through the test host against the fake index service: a library set up by its
// commands (key, folder, sync on) is seeded and drained by the running worker; renames, a
// collection's life, failing requests and coverage are seen through the commands and the fake.
// Then the kill tests: the host ends itself at a named step of a pass (as `kill -9` would end it
// there) or is killed while it drains, and a fresh host on the same library must lose nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "base/crash_point.h"
#include "fake_cloud/fake_cloud.h"
#include "inference/local_embeddings.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/media_library.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class SyncHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::register_vector_extension());
    cloud.accept_app_key("sync-key");
    fs::create_directories(photos);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& entry : fs::recursive_directory_iterator(library)) {
      if (entry.path().filename() != "app.log") continue;
      std::ifstream log(entry.path());
      std::cerr << "--- host log ---\n" << log.rdbuf() << "--- end of host log ---\n";
    }
  }

  std::map<std::string, std::string> env(const std::string& crash_point) const {
    return {{crash_point::kEnvironmentVariable, crash_point},
            {"SERVER_URL", cloud.api_url()},
            {"INDEX_SERVER_URL", cloud.index_url()},
            {"KESTROVA_TEST_SYNC_TIMINGS", "200"},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }
  void start() {
    host.reset();
    host.emplace(library, env(""));
  }
  // A host armed to end at `crash_point`; the first pass may reach it before the port is announced.
  void start_armed(const std::string& crash_point) {
    host.reset();
    host.emplace(library, env(crash_point), test::HostProcess::NoWait{});
  }

  json ok(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  void settings(bool sync, bool indexing = false) {
    ok("update_app_settings", {{"settings",
                                {{"local_inference_backend", "cpu"},
                                 {"cloud_sync_enabled", sync},
                                 {"remote_media_access_enabled", false},
                                 {"use_local_search", false},
                                 {"use_local_indexing", indexing},
                                 {"use_local_face_detection", false},
                                 {"gallery_size", "md"}}}});
  }

  // Each picture one flat colour of its own: distinct files, and cheap for the hosted payload's
  // lossless encoding of the 512-pixel upscale (noise took ~130 ms a picture there, which made the
  // draining test spend most of its time indexing).
  void write_pictures(const fs::path& folder, int first, int count) {
    fs::create_directories(folder);
    for (int i = first; i < first + count; ++i) {
      imaging::Image flat{8, 8, 3, {}};
      for (int p = 0; p < 64; ++p) {
        flat.pixels.insert(flat.pixels.end(), {static_cast<std::uint8_t>(i % 256),
                                               static_cast<std::uint8_t>(i / 256), 77});
      }
      test::write_png(folder / ("p" + std::to_string(i) + ".png"), flat);
    }
  }

  std::int64_t add_folder(const fs::path& folder) {
    const json added = ok("add_folder", {{"folderPath", folder.string()}, {"toOptimize", false},
                                         {"detectFaces", false}, {"maxSideSize", 0}});
    return added.value("id", std::int64_t{0});
  }

  db::Db open_db() { return std::move(db::open_library_database(library).value()); }
  std::int64_t count(const std::string& sql) { return open_db().query_int64(sql).value_or(-1); }
  std::string device_id() { return open_db().query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'").value_or(""); }

  bool queue_idle() {
    const json status = ok("get_queue_status");
    return status.is_object() && status["current_operation"].is_null() && status["pending_count"] == 0;
  }

  fake_cloud::SyncServiceModel model() {
    std::lock_guard lock(cloud.state().mutex);
    return cloud.state().sync;
  }

  // Every live local entity is at the service at its revision, and nothing is left to push.
  bool service_equals_library() {
    auto conn = open_db();
    if (conn.query_int64("SELECT COUNT(*) FROM sync_outbox").value_or(-1) != 0) return false;
    const auto m = model();
    const std::string device = device_id();
    auto rows = conn.prepare(
        "SELECT 'device', id, revision FROM devices WHERE id = ?1 UNION ALL SELECT 'source', id, revision FROM "
        "media_sources WHERE device_id = ?1 AND deleted_at IS NULL UNION ALL SELECT 'asset', id, revision FROM "
        "media_assets WHERE device_id = ?1 AND deleted_at IS NULL UNION ALL SELECT 'segment', s.id, s.revision FROM "
        "media_segments s JOIN media_assets a ON a.id = s.asset_id WHERE a.device_id = ?1 AND s.deleted_at IS NULL "
        "UNION ALL SELECT entity_kind, entity_id, revision FROM sync_domain_rows WHERE deleted_at IS NULL");
    rows.bind(1, device);
    while (rows.step()) {
      const auto* stored = m.find(device, rows.column_text(0), rows.column_text(1));
      if (stored == nullptr || stored->revision != rows.column_int64(2) || stored->operation != "upsert") return false;
    }
    return m.violations.empty();
  }

  // The device events among every push the service received.
  std::vector<json> pushed_device_events() {
    std::vector<json> out;
    for (const auto& request : cloud.requests_to("/sync/push")) {
      const json body = json::parse(request.body, nullptr, false);
      if (!body.is_object()) continue;
      for (const auto& event : body["events"]) {
        if (event["entity_kind"] == "device") out.push_back(event);
      }
    }
    return out;
  }

  // Waits until the worker has finished two more passes than now (so one started after this call).
  bool two_more_passes() {
    const std::string path = "/commands/pull/" + device_id();
    const std::size_t before = cloud.count(path);
    ok("sync_now");
    return eventually([&] { return cloud.count(path) >= before + 2 && !ok("get_sync_status")["running"].get<bool>(); });
  }

  fake_cloud::FakeCloud cloud;
  test::TempDir dir{"kestrova-sync-host"};
  fs::path library = dir.path() / "library";
  fs::path photos = dir.path() / "photos";
  std::optional<test::HostProcess> host;
};

TEST_F(SyncHostTest, AKeyAFolderAndSyncOnSeedTheServiceAndTheCommandsShowIt) {
  const fs::path models = library / "models";
  fs::create_directories(models);
  test::make_onnx_model("image", models / local_embeddings::kImageModelFile);
  write_pictures(photos, 0, 5);
  start();
  ok("complete_onboarding");
  ok("set_app_key", {{"appKey", "sync-key"}});
  settings(false, true);
  const std::int64_t folder = add_folder(photos);
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM images") == 5 && count("SELECT COUNT(*) FROM image_embeddings") == 5 &&
           queue_idle();
  }));
  ok("create_collection", {{"folderId", folder}, {"name", "Trip"}});

  settings(true, true);
  ASSERT_TRUE(eventually([&] { return service_equals_library(); })) << "the service never held the library";
  const std::string device = device_id();
  const auto seeded = model();
  EXPECT_EQ(seeded.live(device, "device").size(), 1u);
  EXPECT_EQ(seeded.live(device, "source").size(), 1u);
  EXPECT_EQ(seeded.live(device, "asset").size(), 5u);
  EXPECT_EQ(seeded.live(device, "segment").size(), 5u) << "one segment per stored image vector";
  bool trip = false;
  for (const auto& [id, payload] : seeded.live(device, "library_entity")) trip = trip || payload["name"] == "Trip";
  EXPECT_TRUE(trip) << "the collection's domain row did not arrive";

  // The status shows the finished initial upload.
  json status = ok("get_sync_status");
  const std::vector<std::string> keys = {
      "enabled", "device_id", "device_name", "pending_count", "failed_count", "last_pushed_at", "initial_sync_total",
      "initial_sync_completed", "initial_sync_started_at", "initial_sync_completed_at", "remote_mcp_url", "running",
      "waiting_for_connection", "last_error", "last_success_at", "last_run", "upload_rate_per_second",
      "estimated_seconds_remaining"};
  EXPECT_EQ(status.size(), keys.size());
  for (const auto& key : keys) EXPECT_TRUE(status.contains(key)) << key;
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["device_id"], device);
  EXPECT_EQ(status["pending_count"], 0);
  EXPECT_EQ(status["failed_count"], 0);
  EXPECT_GT(status["initial_sync_total"].get<std::int64_t>(), 0);
  EXPECT_EQ(status["initial_sync_completed"], status["initial_sync_total"]);
  EXPECT_TRUE(status["initial_sync_completed_at"].is_number_integer());
  EXPECT_TRUE(status["estimated_seconds_remaining"].is_null()) << "nothing is left to estimate";
  EXPECT_TRUE(status["last_success_at"].is_number_integer());
  EXPECT_TRUE(status["last_error"].is_null());

  // A rename pushes one device upsert; the same name again pushes nothing.
  const std::size_t device_events = pushed_device_events().size();
  ok("rename_sync_device", {{"name", "  Kitchen  "}});
  ASSERT_TRUE(eventually([&] {
    const auto m = model();
    const auto* stored = m.find(device, "device", device);
    return stored != nullptr && stored->payload["name"] == "Kitchen";
  })) << ok("get_sync_status").dump();
  ASSERT_TRUE(two_more_passes());
  EXPECT_EQ(pushed_device_events().size(), device_events + 1);
  ok("rename_sync_device", {{"name", "Kitchen"}});
  ASSERT_TRUE(two_more_passes());
  EXPECT_EQ(pushed_device_events().size(), device_events + 1);
  EXPECT_EQ(ok("get_sync_status")["device_name"], "Kitchen");

  // A collection created then deleted arrives as an upsert, then as a tombstone.
  const json later = ok("create_collection", {{"folderId", folder}, {"name", "Later"}});
  const std::string later_uuid =
      open_db().query_text("SELECT collection_uuid FROM collections WHERE name = 'Later'").value_or("");
  ASSERT_FALSE(later_uuid.empty());
  ASSERT_TRUE(eventually([&] {
    const auto m = model();
    const auto* stored = m.find(device, "library_entity", later_uuid);
    return stored != nullptr && stored->operation == "upsert";
  }));
  const auto collection_id = open_db().query_int64("SELECT id FROM collections WHERE name = 'Later'").value_or(0);
  ok("delete_collection", {{"collectionId", collection_id}});
  ASSERT_TRUE(eventually([&] {
    const auto m = model();
    const auto* stored = m.find(device, "library_entity", later_uuid);
    return stored != nullptr && stored->operation == "delete" && stored->payload["deleted_at"].is_number_integer();
  }));

  // A refused request is an error to show; an unavailable service only makes the worker wait.
  cloud.script("GET", "/commands/pull/" + device, fake_cloud::Reply::json(400, {{"error", "bad request"}}));
  ok("sync_now");
  ASSERT_TRUE(eventually([&] { return ok("get_sync_status")["last_error"].is_string(); }));
  status = ok("get_sync_status");
  EXPECT_EQ(status["waiting_for_connection"], false);
  EXPECT_NE(status["last_error"].get<std::string>().find("400"), std::string::npos) << status.dump();
  cloud.script("GET", "/commands/pull/" + device, fake_cloud::Reply::json(503, {{"error", "busy"}}));
  ok("sync_now");
  ASSERT_TRUE(eventually([&] { return ok("get_sync_status")["waiting_for_connection"] == true; }));
  EXPECT_TRUE(ok("get_sync_status")["last_error"].is_null());

  // Coverage: 25 camera RAW files (not supported) give 25 issues, 20 of them listed; a folder gone from
  // disk is not present; rescanning an unchanged healthy folder leaves it without issues.
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken);
  for (int i = 0; i < 25; ++i) {
    std::ofstream(broken / ("raw" + std::to_string(100 + i) + ".cr2"), std::ios::binary) << "raw sensor data " << i;
  }
  const fs::path gone = dir.path() / "gone";
  write_pictures(gone, 50, 1);
  const std::int64_t broken_folder = add_folder(broken);
  const std::int64_t gone_folder = add_folder(gone);
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM images WHERE folder_id = " + std::to_string(gone_folder)) == 1 &&
           count("SELECT COUNT(*) FROM scan_issues WHERE folder_id = " + std::to_string(broken_folder)) == 25 &&
           queue_idle();
  })) << ok("get_queue_status").dump() << " images " << count("SELECT COUNT(*) FROM images") << " issues "
      << count("SELECT COUNT(*) FROM scan_issues");
  fs::remove_all(gone);
  ok("refresh_folder", {{"folderId", folder}});
  ASSERT_TRUE(eventually([&] { return queue_idle(); }));
  std::map<std::string, json> coverage;
  const json sources = ok("library_coverage")["sources"];
  for (const auto& source : sources) coverage[source["name"].get<std::string>()] = source["coverage"];
  ASSERT_EQ(coverage.count("broken"), 1u) << ok("library_coverage").dump();
  EXPECT_EQ(coverage["broken"]["scan_issue_count"], 25);
  EXPECT_EQ(coverage["broken"]["scan_issues_sample"].size(), 20u);
  EXPECT_EQ(coverage["broken"]["known_assets"], 0);
  ASSERT_EQ(coverage.count("gone"), 1u);
  EXPECT_EQ(coverage["gone"]["source_present"], false);
  ASSERT_EQ(coverage.count("photos"), 1u);
  EXPECT_EQ(coverage["photos"]["known_assets"], 5);
  EXPECT_EQ(coverage["photos"]["visually_indexed_assets"], 5);
  EXPECT_EQ(coverage["photos"]["source_present"], true);
  EXPECT_EQ(coverage["photos"]["scan_issue_count"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_issues WHERE folder_id = " + std::to_string(folder)), 0);
}

// The host ends itself at each named step of a pass, as `kill -9` would end it there; a fresh host
// on the same library finishes the work: nothing is lost or doubled at the service, a reseed is
// either whole or absent, and the organisation marks of an interrupted refresh are kept.
TEST_F(SyncHostTest, APassKilledAtEachStepLosesNothingAfterARestart) {
  struct Case {
    const char* point;
    bool new_generation;  // the service reports a new database generation: the pass reseeds
  };
  const Case cases[] = {
      {"sync.after_commands_pull", false}, {"sync.reseed_after_delete", true}, {"sync.after_mark_sent", false},
      {"sync.after_push_reply", false},    {"sync.after_ack_commit", false},   {"sync.inside_refresh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(library);
    fs::remove_all(photos);
    {
      std::lock_guard lock(cloud.state().mutex);
      cloud.state().sync = fake_cloud::SyncServiceModel{};
    }
    // A library already in sync with the service.
    write_pictures(photos, 0, 4);
    start();
    ok("complete_onboarding");
    ok("set_app_key", {{"appKey", "sync-key"}});
    settings(false);
    const std::int64_t folder = add_folder(photos);
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM images") == 4 && queue_idle(); }));
    settings(true);
    ASSERT_TRUE(eventually([&] { return service_equals_library(); }));
    ASSERT_NE(host->terminate(30s), -1);

    // New work while the host is down (pictures its start-up scan finds, a collection whose marks
    // the next refresh turns into rows), then a host that ends at the step.
    write_pictures(photos, 4, 3);
    open_db().execute(
        "INSERT INTO collections (name, folder_id, collection_uuid) VALUES ('Interrupted', ?1, 'col-interrupted')",
        folder);
    if (c.new_generation) {
      std::lock_guard lock(cloud.state().mutex);
      cloud.state().sync.set_generation("g2");
    }
    const std::int64_t queued_before = count("SELECT COUNT(*) FROM sync_outbox");
    start_armed(c.point);
    ASSERT_EQ(host->wait_exit(90s), crash_point::kCrashPointExitCode);
    host.reset();
    {
      auto conn = open_db();
      EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
      if (c.new_generation) {
        // Rolled back whole: no generation stored, and the outbox as it was before the pass.
        EXPECT_FALSE(conn.query_text("SELECT value FROM app_settings WHERE key = 'remote_sync_generation'").has_value());
        EXPECT_GE(conn.query_int64("SELECT COUNT(*) FROM sync_outbox").value_or(-1), queued_before);
      }
      if (std::string(c.point) == "sync.inside_refresh") {
        EXPECT_GT(conn.query_int64("SELECT (SELECT COUNT(*) FROM sync_domain_dirty) + "
                                   "(SELECT COUNT(*) FROM sync_catalog_dirty)").value_or(0), 0)
            << "the marks of the interrupted refresh are gone";
      }
      // Rows sent or lost in the killed pass wait out their retry delay; the test does not.
      conn.execute("UPDATE sync_outbox SET next_attempt_at = 0");
    }
    start();
    ASSERT_TRUE(eventually([&] {
      return count("SELECT COUNT(*) FROM images") == 7 && queue_idle() && service_equals_library();
    })) << "the service does not hold the library after the restart";
    const std::string device = device_id();
    const auto m = model();
    EXPECT_EQ(m.live(device, "asset").size(), 7u);
    ASSERT_EQ(m.live(device, "library_entity").count("col-interrupted"), 1u)
        << "the collection made before the kill never arrived";
    if (c.new_generation) {
      EXPECT_EQ(open_db().query_text("SELECT value FROM app_settings WHERE key = 'remote_sync_generation'"), "g2");
    }
    const json status = ok("get_sync_status");
    EXPECT_EQ(status["pending_count"], 0);
    EXPECT_EQ(status["failed_count"], 0);
    EXPECT_TRUE(status["initial_sync_completed_at"].is_number_integer());
    ASSERT_NE(host->terminate(30s), -1);
    host.reset();
  }
}

// A host killed with SIGKILL at whatever moment it has reached while it drains a large outbox
// (three different moments): the restarted host drains the rest and the service ends equal to
// the library.
TEST_F(SyncHostTest, AHostKilledWhileDrainingFinishesAfterARestart) {
  write_pictures(photos, 0, 300);
  start();
  ok("complete_onboarding");
  ok("set_app_key", {{"appKey", "sync-key"}});
  settings(false);
  add_folder(photos);
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM images") == 300 && queue_idle(); }, 180s));
  settings(true);
  for (auto pause : {20ms, 60ms, 150ms}) {
    std::this_thread::sleep_for(pause);
    host->kill();
    host.reset();
    {
      auto conn = open_db();
      EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
      conn.execute("UPDATE sync_outbox SET next_attempt_at = 0");
    }
    start();
  }
  ASSERT_TRUE(eventually([&] { return service_equals_library(); }, 120s));
  EXPECT_EQ(model().live(device_id(), "asset").size(), 300u);
}

}  // namespace
}  // namespace kestrova
