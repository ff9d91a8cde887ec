// The replica under abrupt ends and concurrent writers: a process killed mid-apply leaves the last
// committed page's cursor and nothing of the cut page; eight pullers at once end with one puller's
// replica; resets racing them leave no page of an old generation behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "library/db.h"
#include "onedrive/replica.h"
#include "support/cloud_env.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
using namespace std::chrono_literals;

db::Db open(const std::filesystem::path& dir) { return std::move(db::open_library_database(dir).value()); }

CloudPage numbered_page(std::int64_t number) {
  CloudPage page;
  page.next_sequence = number;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "p" + std::to_string(number) + "-" + std::to_string(i);
    page.events.push_back({"asset", id, 1, "upsert",
                           {{"source_id", "s1"}, {"media_type", "image"}, {"filename", id + ".jpg"},
                            {"index_status", "ready"}, {"revision", 1}, {"created_at", 1}, {"updated_at", 2}}});
  }
  return page;
}

TEST(ReplicaDurability, AKilledApplyLeavesTheLastCommittedPageAndNothingOfTheCutOne) {
  test::TempDir dir("kestrova-replica-kill");
  {
    auto db = open(dir.path());
    CloudPage source;
    source.events.push_back({"source", "s1", 1, "upsert", {{"locator", "onedrive://d/x"}, {"display_name", "X"}}});
    ASSERT_TRUE(apply_cloud_replica_page(db, source, std::nullopt).ok());
  }
  std::mt19937 random(99);
  std::int64_t committed_before = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child applies pages until it is killed; it never returns into the test.
      auto opened = db::open_library_database(dir.path());
      if (!opened.ok()) ::_exit(3);
      for (std::int64_t next = cloud_replica_sequence(opened.value()) + 1;; ++next) {
        if (!apply_cloud_replica_page(opened.value(), numbered_page(next), std::nullopt).ok()) ::_exit(4);
      }
    }
    // Kill at a random point once the child has committed something new, so every round cuts a
    // running apply rather than a process still opening its library.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reader = open(dir.path());
      if (cloud_replica_sequence(reader) > committed_before) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << status;

    auto db = open(dir.path());
    const std::int64_t cursor = cloud_replica_sequence(db);
    EXPECT_GT(cursor, committed_before) << "round " << round;
    committed_before = cursor;
    EXPECT_EQ(db.query_int64("SELECT applying FROM cloud_replica_control"), 0);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM media_assets"), cursor * 50) << "round " << round;
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM media_assets WHERE id LIKE ?1", "p" + std::to_string(cursor + 1) + "-%"),
              0);
    EXPECT_EQ(db.query_int64("SELECT images_count FROM folders WHERE source_uuid='s1'"), cursor * 50);
    EXPECT_EQ(db.query_text("PRAGMA quick_check"), "ok");
  }
  EXPECT_GT(committed_before, 0);
}

class ConcurrentPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("dev-key");
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    std::vector<fake_cloud::OneDriveAsset> files;
    for (int i = 0; i < 300; ++i) {
      fake_cloud::OneDriveAsset file;
      file.id = "a" + std::to_string(i);
      file.filename = file.id + ".jpg";
      file.favorite = i % 7 == 0;
      files.push_back(file);
    }
    account.add_folder("f", "Shared", account.root, files);
    account.add_source("f", false, "remote");
  }

  static void pull_until_current(const std::filesystem::path& dir) {
    auto db = open(dir);
    for (int i = 0; i < 100; ++i) {
      auto written = pull_cloud_replica(db);
      ASSERT_TRUE(written.ok()) << written.error().full_text();
      if (written.value() == 0) return;
    }
  }

  // Everything a puller leaves behind that another puller must leave the same way.
  static std::vector<std::string> replica_state(const std::filesystem::path& dir) {
    auto db = open(dir);
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT id || '|' || locator || '|' || revision || '|' || IFNULL(deleted_at, '-') FROM media_assets WHERE "
          "device_id='cloud:onedrive' ORDER BY id",
          "SELECT name || '|' || images_count || '|' || indexed_count || '|' || cloud_hidden FROM folders ORDER BY name",
          "SELECT kind || '|' || id || '|' || revision FROM cloud_replica_rows ORDER BY kind, id",
          "SELECT 'favourites ' || COUNT(*) FROM favorite_images", "SELECT 'sequence ' || sequence FROM cloud_replica_control"}) {
      auto query = db.prepare(sql);
      while (query.step()) out.push_back(query.column_text(0));
    }
    return out;
  }

  test::CloudEnv env;
};

TEST_F(ConcurrentPullTest, FeedFaultsFailThePullAndWriteNothing) {
  { auto created = open(env.dir.path()); }
  struct Case {
    const char* what;
    std::function<void(fake_cloud::OneDriveAccount&)> knob;
    const char* message;
  } cases[] = {
      {"next behind", [](auto& a) { a.feed.next_behind = true; }, "Cloud metadata cursor moved backwards"},
      {"unknown kind", [](auto& a) { a.feed.unknown_kind = true; }, "Unsupported cloud metadata kind; update Zelm"},
      {"empty 200", [](auto& a) { a.faults.empty_count = 1; }, "Invalid cloud-source response"},
      {"invalid JSON", [](auto& a) { a.faults.invalid_json_count = 1; }, "Invalid cloud-source response"},
      {"cut short", [](auto& a) { a.faults.truncated_count = 1; }, "Invalid cloud-source response"},
      {"500", [](auto& a) {
         a.faults.status = 500;
         a.faults.status_count = 1;
       }, "Waiting for connection"},
  };
  auto db = open(env.dir.path());
  // Start from a cursor above 0: take one real page first.
  ASSERT_TRUE(pull_cloud_replica(db).ok());
  const std::int64_t cursor = cloud_replica_sequence(db);
  const auto before = replica_state(env.dir.path());
  for (auto& c : cases) {
    env.restart();
    {
      std::lock_guard lock(env.cloud.state().mutex);
      auto& account = env.cloud.state().onedrive;
      account.feed = {};
      c.knob(account);
    }
    auto pulled = pull_cloud_replica(db);
    ASSERT_FALSE(pulled.ok()) << c.what;
    EXPECT_EQ(pulled.error().message(), c.message) << c.what;
    EXPECT_EQ(replica_state(env.dir.path()), before) << c.what;
    EXPECT_EQ(cloud_replica_sequence(db), cursor) << c.what;
  }
  // Kinds out of order in a page still apply (sources first); the pull then goes on to the end.
  env.restart();
  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.feed = {};
    env.cloud.state().onedrive.feed.reverse = true;
  }
  test::TempDir fresh("kestrova-replica-reverse");
  { auto created = open(fresh.path()); }
  pull_until_current(fresh.path());
  EXPECT_EQ(open(fresh.path()).query_int64("SELECT COUNT(*) FROM media_assets WHERE deleted_at IS NULL"), 300);
}

TEST_F(ConcurrentPullTest, EightPullersEndWithOnePullersReplica) {
  test::TempDir alone("kestrova-replica-alone");
  { auto created = open(alone.path()); }
  pull_until_current(alone.path());
  const auto reference = replica_state(alone.path());
  ASSERT_GT(reference.size(), 300u);

  { auto created = open(env.dir.path()); }
  std::vector<std::thread> pullers;
  for (int i = 0; i < 8; ++i) pullers.emplace_back([&] { pull_until_current(env.dir.path()); });
  for (auto& puller : pullers) puller.join();
  EXPECT_EQ(replica_state(env.dir.path()), reference);
}

TEST_F(ConcurrentPullTest, ResetsRacingThePullersLeaveNoOldGenerationPage) {
  { auto created = open(env.dir.path()); }
  std::atomic<bool> resetting{true};
  std::thread resetter([&] {
    auto db = open(env.dir.path());
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(30ms);
      db::Transaction tx(db);
      reset_cloud_replica(db);
      tx.commit();
    }
    resetting = false;
  });
  std::vector<std::thread> pullers;
  for (int i = 0; i < 8; ++i) {
    pullers.emplace_back([&] {
      auto db = open(env.dir.path());
      while (true) {
        const bool last_round = !resetting.load();
        auto written = pull_cloud_replica(db);
        ASSERT_TRUE(written.ok()) << written.error().full_text();
        if (last_round && written.value() == 0) return;
      }
    });
  }
  resetter.join();
  for (auto& puller : pullers) puller.join();

  // A page fetched before a reset and applied after it would have moved the cursor past pages that
  // were never re-applied: some of the 300 assets would stay tombstoned.
  auto db = open(env.dir.path());
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM media_assets WHERE deleted_at IS NULL"), 300);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM folders WHERE cloud_hidden=0 AND images_count=300"), 1);
  EXPECT_EQ(db.query_int64("SELECT auth_generation FROM cloud_replica_control"), 4);
}

}  // namespace
}  // namespace kestrova
