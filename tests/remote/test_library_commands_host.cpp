// Kill tests of library commands: the test host, syncing with the fake index service, ends itself
// (as `kill -9` would) at each step where a command's work and its record could part; a fresh
// host on the same library then runs its passes. Every effect happens at most once, an applied
// deletion is never applied again, and every command's completion is reported.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crash_point.h"
#include "fake_cloud/fake_cloud.h"
#include "library/db.h"
#include "recovery/deletion_plans.h"
#include "support/host_process.h"
#include "support/media_library.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class CommandKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    folder = lib.add_folder(lib.media_dir());
    for (const char* name : {"a.jpg", "b.jpg"}) {
      const auto path = lib.media_dir() / name;
      test::write_jpeg(path, test::noise_image(64, 48, 3, static_cast<std::uint32_t>(name[0])));
      add_indexed_image(path);
    }
    device = lib.device_id();
    source = *lib.db().query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder);
  }

  // A picture's row as the indexer leaves it, with the file's full stamp: without
  // them the hosts' start-up scans would record them, and a deletion previewed before that scan
  // would rightly find its picture's row changed.
  std::int64_t add_indexed_image(const fs::path& path) {
    const auto id = lib.add_image(folder, path.string(), 1'700'000'000, 1'700'000'000);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    lib.db().execute("UPDATE images SET file_size = ?1, file_mtime_ns = ?2, file_device = ?3, file_inode = ?4, "
                     "file_ctime_ns = ?5 WHERE id = ?6",
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, id);
    return id;
  }

  std::map<std::string, std::string> env(const std::string& crash_point) const {
    return {{crash_point::kEnvironmentVariable, crash_point},
            {"SERVER_URL", cloud.api_url()},
            {"INDEX_SERVER_URL", cloud.index_url()},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  json call(test::HostProcess& host, const std::string& cmd, const json& args = json::object()) {
    const json reply = host.ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  // Signs in with the developer key and switches sync on (the first host only; it stays on).
  void switch_sync_on(test::HostProcess& host) {
    call(host, "set_app_key", {{"appKey", "dev-key"}});
    json settings = call(host, "get_app_settings");
    settings["cloud_sync_enabled"] = true;
    settings.erase("available_inference_backends");
    call(host, "update_app_settings", {{"settings", settings}});
  }

  std::string queue(const std::string& kind, const json& payload) {
    std::lock_guard lock(cloud.state().mutex);
    return cloud.state().sync.enqueue_command(device, kind, payload);
  }

  // Host one queues the command once sync is on and stops at `point` while running it; host two
  // runs the passes to the end. The command's id.
  std::string crash_then_restart(const std::string& point, const std::string& kind, const json& payload) {
    std::string id;
    {
      test::HostProcess host(lib.library_dir(), env(point));
      switch_sync_on(host);
      id = queue(kind, payload);
      try {
        (void)host.ipc("sync_now", json::object());
      } catch (const std::exception&) {
        // The host may end before it answers.
      }
      EXPECT_EQ(host.wait_exit(60s), crash_point::kCrashPointExitCode) << point;
    }
    {
      std::lock_guard lock(cloud.state().mutex);
      EXPECT_FALSE(cloud.state().sync.commands.at(id).completion.has_value()) << "reported before the crash";
    }
    test::HostProcess host(lib.library_dir(), env(""));
    (void)host.ipc("sync_now", json::object());
    completion = cloud.wait_for_completion(id, 60s);
    // One more pass: a second run of the command would show now.
    (void)host.ipc("sync_now", json::object());
    std::this_thread::sleep_for(1s);
    return id;
  }

  std::int64_t count(const std::string& sql) {
    auto conn = db::open_database_reader(lib.library_dir() / "data.db");
    return conn.query_int64(sql).value_or(-1);
  }
  std::vector<json> reports(const std::string& id) {
    std::lock_guard lock(cloud.state().mutex);
    return cloud.state().sync.commands.at(id).reports;
  }

  test::MediaLibrary lib;
  fake_cloud::FakeCloud cloud;
  std::int64_t folder = 0;
  std::string device;
  std::string source;
  std::optional<json> completion;
};

TEST_F(CommandKillTest, AnOrganisationEditKilledAroundItsCommitHappensOnce) {
  for (const char* point : {"library_command.before_commit", "library_command.after_commit"}) {
    SCOPED_TRACE(point);
    const std::string uuid = std::string("c-") + point;
    const auto a = lib.asset_of_image(1);
    const auto id = crash_then_restart(
        point, "collection.create", {{"collection_id", uuid}, {"source_id", source}, {"name", "Best"}, {"asset_ids", {a}}});
    ASSERT_TRUE(completion.has_value()) << "no completion after the restart";
    EXPECT_EQ(completion->at("succeeded"), true) << completion->dump();
    EXPECT_EQ(completion->at("result").at("collection_id"), uuid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE collection_uuid = '" + uuid + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collection_images ci JOIN collections c ON c.id = ci.collection_id "
                    "WHERE c.collection_uuid = '" + uuid + "'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM library_command_receipts WHERE command_id = '" + id + "'"), 1);
    EXPECT_EQ(reports(id).size(), 1u);
  }
}

TEST_F(CommandKillTest, AnApplyKilledAtAnyStepIsAppliedAtMostOnceAndReported) {
  std::uint32_t trash_seed = 0;
  struct Case {
    const char* point;
    bool applied;  // whether the killed run got as far as moving the file
  };
  const Case cases[] = {
      {"library_command.claimed", false},
      {"library_command.ran", true},
      {"library_command.recorded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // A fresh file and plan per case; the plan is reviewed before the command comes.
    const auto name = std::string("x-") + std::to_string(count("SELECT COUNT(*) FROM deletion_plans")) + ".jpg";
    const auto path = lib.media_dir() / name;
    test::write_jpeg(path, test::noise_image(64, 48, 3, static_cast<std::uint32_t>(100 + trash_seed++)));
    const auto asset = lib.asset_of_image(add_indexed_image(path));
    auto preview = recovery::preview_media_delete(lib.db(), {asset});
    ASSERT_TRUE(preview.ok()) << preview.error().full_text();
    const std::string plan = preview.value().at("plan_id");
    const auto trash_before = count("SELECT COUNT(*) FROM media_trash");

    const auto id = crash_then_restart(c.point, "media.apply_delete", {{"plan_id", plan}, {"confirm_delete_originals", true}});
    ASSERT_TRUE(completion.has_value()) << "no completion after the restart";
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_trash"), trash_before + (c.applied ? 1 : 0));
    EXPECT_EQ(fs::exists(path), !c.applied);
    EXPECT_EQ(completion->at("succeeded"), c.applied) << completion->dump();
    if (c.applied) {
      EXPECT_EQ(completion->at("result").at("recovery_ids").size(), 1u) << completion->dump();
      EXPECT_FALSE(completion->at("result").contains("already_applied")) << completion->dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM library_command_claims"), 0);
    EXPECT_EQ(reports(id).size(), 1u);
  }
}

}  // namespace
}  // namespace kestrova
