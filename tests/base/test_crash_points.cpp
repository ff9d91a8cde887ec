// Kill tests: the test host ends itself with _exit at a named crash point (as a power cut or
// `kill -9` would end it there), then a fresh host starts on the same library. What it finds must
// be sound: the database passes its integrity check, the image rows are exactly the files, no
// path has two rows, no temporary file is left, and the interrupted work finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crash_point.h"
#include "fake_cloud/fake_cloud.h"
#include "folders/folders.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class CrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    fs::create_directories(media);
  }

  std::map<std::string, std::string> env(const std::string& crash_point = "") const {
    return {{crash_point::kEnvironmentVariable, crash_point},
            {"SERVER_URL", cloud.api_url()},
            {"INDEX_SERVER_URL", cloud.index_url()},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  void write_pictures(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      test::write_png(folder / ("p" + std::to_string(i) + ".png"), test::noise_image(8, 8, 3, static_cast<std::uint32_t>(i + 1)));
    }
  }

  json call(test::HostProcess& host, const std::string& cmd, const json& args = json::object()) {
    const json reply = host.ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  std::int64_t add_folder(test::HostProcess& host, const fs::path& folder) {
    call(host, "complete_onboarding");
    const json added = call(host, "add_folder", {{"folderPath", folder.string()}, {"toOptimize", false},
                                                 {"detectFaces", false}, {"maxSideSize", 0}});
    return added.at("id").get<std::int64_t>();
  }

  db::Db open_db() { return std::move(db::open_library_database(library).value()); }

  // The queue has nothing left to do and every folder says `folder_status`.
  void wait_until_settled(test::HostProcess& host, std::string_view folder_status = "ready") {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json status = call(host, "get_queue_status");
      auto conn = open_db();
      const auto busy = conn.query_int64("SELECT COUNT(*) FROM folders WHERE indexing_status <> ?1",
                                         std::string(folder_status)).value_or(1);
      if (status["current_operation"].is_null() && status["pending_count"] == 0 && busy == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the queue did not settle";
  }

  // The checks every restart must pass, with `folder` the media folder whose files the rows mirror.
  void expect_sound(const fs::path& folder) {
    auto conn = open_db();
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM (SELECT path FROM images GROUP BY path HAVING COUNT(*) > 1)").value_or(-1), 0)
        << "a path with two rows";
    std::set<std::string> rows;
    auto paths = conn.prepare("SELECT path FROM images");
    while (paths.step()) rows.insert(paths.column_text(0));
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.insert(entry.path().string());
    }
    EXPECT_EQ(rows, files);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
    }
  }

  fake_cloud::FakeCloud cloud;
  test::TempDir dir{"kestrova-crash"};
  fs::path library = dir.path() / "library";
  fs::path media = dir.path() / "photos";
};

TEST_F(CrashPointTest, MigrationsKilledBeforeTheirCommitLeaveNothingAndRunAgain) {
  {
    test::HostProcess host(library, env("migrations.before_commit"), test::HostProcess::NoWait{});
    ASSERT_EQ(host.wait_exit(30s), crash_point::kCrashPointExitCode);
  }
  {
    auto conn = db::open_database_reader(library / "data.db");
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'folders'").value_or(-1), 0)
        << "half a schema was committed";
  }
  write_pictures(media, 5);
  test::HostProcess host(library, env());
  add_folder(host, media);
  wait_until_settled(host);
  expect_sound(media);
}

TEST_F(CrashPointTest, ScanKilledBetweenFilesResumesWithOneRowPerFile) {
  write_pictures(media, 30);
  {
    test::HostProcess host(library, env("scan.between_files@12"));
    call(host, "complete_onboarding");
    // The scan runs on the queue's worker: the reply to add_folder may or may not come first.
    try {
      (void)host.ipc("add_folder", {{"folderPath", media.string()}, {"toOptimize", false}, {"detectFaces", false},
                                    {"maxSideSize", 0}});
    } catch (const std::exception&) {
    }
    ASSERT_EQ(host.wait_exit(60s), crash_point::kCrashPointExitCode);
  }
  {
    auto conn = open_db();
    const auto rows = conn.query_int64("SELECT COUNT(*) FROM images").value_or(-1);
    EXPECT_GE(rows, 12);
    EXPECT_LT(rows, 30);
  }
  test::HostProcess host(library, env());
  wait_until_settled(host);
  expect_sound(media);
}

TEST_F(CrashPointTest, FolderMoveKilledDuringThePathRewriteKeepsEveryPathOnOneSide) {
  write_pictures(media, 6);
  const fs::path moved = dir.path() / "moved";
  std::int64_t folder_id = 0;
  {
    test::HostProcess host(library, env("folder_settings.path_rewrite"));
    folder_id = add_folder(host, media);
    wait_until_settled(host);
    fs::rename(media, moved);
    try {
      (void)host.ipc("update_folder_settings", {{"folderId", folder_id}, {"toOptimize", false}, {"maxSideSize", 0},
                                                {"folderPath", moved.string()}, {"folderName", nullptr},
                                                {"detectFaces", false}, {"nonRepeatingGroups", false}});
    } catch (const std::exception&) {
    }
    ASSERT_EQ(host.wait_exit(30s), crash_point::kCrashPointExitCode);
  }
  {
    // Rolled back whole: the folder and all its rows still name the old place.
    auto conn = open_db();
    EXPECT_EQ(conn.query_text("SELECT path FROM folders WHERE id = ?1", folder_id).value_or(""), media.string());
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images WHERE substr(path, 1, length(?1)) <> ?1",
                               media.string() + "/").value_or(-1), 0);
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images").value_or(-1), 6);
  }
  // The user repeats the move after the restart; it completes and the next scan agrees. The
  // start-up scan of the old place must end first (the folder is gone: it says so), or it would
  // refuse the refresh and then mark the folder unavailable. An empty queue alone can come before
  // the host has queued that scan.
  test::HostProcess host(library, env());
  wait_until_settled(host, folders::kFolderUnavailable);
  call(host, "update_folder_settings", {{"folderId", folder_id}, {"toOptimize", false}, {"maxSideSize", 0},
                                        {"folderPath", moved.string()}, {"folderName", nullptr},
                                        {"detectFaces", false}, {"nonRepeatingGroups", false}});
  call(host, "refresh_folder", {{"folderId", folder_id}});
  wait_until_settled(host);
  expect_sound(moved);
}

TEST_F(CrashPointTest, VaultSaveKilledBeforeItsRenameLeavesTheOldVaultAndNoTemporaryFile) {
  {
    test::HostProcess host(library, env("vault.before_rename"));
    call(host, "complete_onboarding");
    try {
      (void)host.ipc("set_app_key", {{"appKey", "dev-key"}});
    } catch (const std::exception&) {
    }
    ASSERT_EQ(host.wait_exit(30s), crash_point::kCrashPointExitCode);
  }
  bool temporary_left = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    temporary_left = temporary_left || entry.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_TRUE(temporary_left) << "the point is not between the temporary file and the rename";

  test::HostProcess host(library, env());
  EXPECT_EQ(call(host, "has_app_key"), false);
  call(host, "set_app_key", {{"appKey", "dev-key"}});
  EXPECT_EQ(call(host, "has_app_key"), true);
  wait_until_settled(host);
  expect_sound(media);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// An exit request in the middle of a long scan is honoured between two files, not at its end.
// Waiting for the whole scan takes over 30 s here; the exit itself takes about a second (the
// figure is printed), and the bound leaves a loaded test machine room without hiding that fault.
TEST_F(CrashPointTest, SigtermDuringAScanOf4000FilesEndsTheHostBetweenFiles) {
  write_pictures(media, 4000);
  test::HostProcess host(library, env());
  add_folder(host, media);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::int64_t rows = 0;
  while (rows < 50 && std::chrono::steady_clock::now() < deadline) {
    rows = open_db().query_int64("SELECT COUNT(*) FROM images").value_or(0);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(rows, 50) << "the scan did not start";
  const auto asked = std::chrono::steady_clock::now();
  const int status = host.terminate(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10000ms) << "the exit waited " << took.count() << " ms, after " << rows << " rows";
  std::printf("SIGTERM exit during the scan took %lld ms (%lld of 4000 rows then)\n",
              static_cast<long long>(took.count()), static_cast<long long>(rows));
}

}  // namespace
}  // namespace kestrova
