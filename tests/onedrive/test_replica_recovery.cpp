// Feed states that once stopped the OneDrive replica for good, pulled from the fake service: a
// cloud collection, group or person whose id a local one already has, a cursor the service no
// longer serves (410), and a source removed while its first replication was still running.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/network.h"
#include "library/db.h"
#include "library/db_changes.h"
#include "onedrive/commands.h"
#include "onedrive/replica.h"
#include "support/cloud_env.h"
#include "support/queue_test_support.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;

class ReplicaRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("dev-key");
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
    auto created = db();
  }

  db::Db db() { return std::move(db::open_library_database(env.dir.path()).value()); }
  std::int64_t value(const std::string& sql) { return db().query_int64(sql).value_or(-1); }

  // The next pull is answered with this page instead of the fake's own feed.
  void script_page(json events, std::int64_t next) {
    env.cloud.script("GET", "/sync/pull",
                     fake_cloud::Reply::json(200, {{"events", std::move(events)}, {"next_sequence", next}}));
  }
  Outcome<std::int64_t> pull() {
    auto conn = db();
    return pull_cloud_replica(conn);
  }
  void pull_until_current() {
    for (int i = 0; i < 100; ++i) {
      auto written = pull();
      ASSERT_TRUE(written.ok()) << written.error().full_text();
      if (written.value() == 0) return;
    }
    FAIL() << "the feed did not settle";
  }

  test::CloudEnv env;
};

// `count` files "{prefix}{n}.jpg", every `favorite_every`-th one a favourite.
std::vector<fake_cloud::OneDriveAsset> numbered_files(const std::string& prefix, int count, int favorite_every = 0) {
  std::vector<fake_cloud::OneDriveAsset> files;
  for (int i = 0; i < count; ++i) {
    fake_cloud::OneDriveAsset file;
    file.id = prefix + std::to_string(i);
    file.filename = file.id + ".jpg";
    file.favorite = favorite_every > 0 && i % favorite_every == 0;
    files.push_back(file);
  }
  return files;
}

json feed_event(const std::string& kind, const std::string& id, json payload, const std::string& operation = "upsert") {
  return {{"entity_kind", kind}, {"entity_id", id}, {"revision", 1}, {"operation", operation}, {"payload", payload}};
}

json cloud_entity(const std::string& type, const std::string& name) {
  return {{"entity_type", type}, {"source_id", "s1"}, {"name", name}};
}

json cloud_member(const std::string& type, const std::string& entity_id, const std::string& asset) {
  return {{"entity_type", type}, {"entity_id", entity_id}, {"asset_id", asset}, {"added_manually", 1}};
}

// A colliding id is the local row's: the event and the memberships naming it are left out, and
// the rest of that page and the page after it arrive.
TEST_F(ReplicaRecoveryTest, ACloudEntityWithALocalEntitysIdIsSkippedAndTheFeedGoesOn) {
  struct Case {
    const char* type;
    const char* table;
    const char* id_column;
    const char* member_table;
    const char* member_column;
  } cases[] = {
      {"collection", "collections", "collection_uuid", "collection_images", "collection_id"},
      {"group", "groups", "group_uuid", "group_images", "group_id"},
      {"person", "faces", "person_uuid", "face_images", "face_id"},
  };
  const std::int64_t local_folder =
      testing_support::insert_folder(env.dir.path(), (env.dir.path() / "photos").string(), "Photos");
  std::int64_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string shared = std::string("shared-") + c.type;
    db().execute(fmt::format("INSERT INTO {}(name,folder_id,{}) VALUES('Mine',?1,?2)", c.table, c.id_column),
                 local_folder, shared);
    const std::string own = std::string("own-") + c.type;
    const std::string asset = std::string("a-") + c.type;
    script_page(json::array({feed_event("source", "s1", {{"locator", "onedrive://d/s1"}, {"display_name", "Cloud"}}),
                             feed_event("asset", asset,
                                        {{"source_id", "s1"}, {"media_type", "image"}, {"filename", asset + ".jpg"},
                                         {"index_status", "ready"}, {"revision", 1}}),
                             feed_event("library_entity", shared, cloud_entity(c.type, "Theirs")),
                             feed_event("library_membership", "m-" + shared, cloud_member(c.type, shared, asset)),
                             feed_event("library_entity", own, cloud_entity(c.type, "Cloud own"))}),
                ++next);
    auto first = pull();
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    EXPECT_EQ(value("SELECT sequence FROM cloud_replica_control"), next);
    EXPECT_EQ(db().query_text(fmt::format("SELECT name FROM {} WHERE {}='{}'", c.table, c.id_column, shared)), "Mine");
    EXPECT_EQ(value(fmt::format("SELECT folder_id FROM {} WHERE {}='{}'", c.table, c.id_column, shared)), local_folder);
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IN (SELECT id FROM {} WHERE {}='{}')",
                                c.member_table, c.member_column, c.table, c.id_column, shared)),
              0);
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {} WHERE {}='{}'", c.table, c.id_column, own)), 1);

    // The page after it: a membership of the cloud's own entity.
    script_page(json::array({feed_event("library_membership", "m-" + own, cloud_member(c.type, own, asset))}), ++next);
    auto second = pull();
    ASSERT_TRUE(second.ok()) << second.error().full_text();
    EXPECT_EQ(second.value(), 1);
    EXPECT_EQ(value("SELECT sequence FROM cloud_replica_control"), next);
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IN (SELECT id FROM {} WHERE {}='{}')",
                                c.member_table, c.member_column, c.table, c.id_column, own)),
              1);
  }
}

// A cloud source with a local folder's source id: the source and the rows filed under it are left
// out, the local folder and its source row stay as they were, and the feed goes on.
TEST_F(ReplicaRecoveryTest, ACloudSourceWithALocalFoldersSourceIdIsSkippedAndTheFeedGoesOn) {
  const std::int64_t local_folder =
      testing_support::insert_folder(env.dir.path(), (env.dir.path() / "photos").string(), "Photos");
  const auto shared = db().query_text(fmt::format("SELECT source_uuid FROM folders WHERE id={}", local_folder));
  ASSERT_TRUE(shared.has_value());
  const auto source_row = [&] {
    return db().query_text(fmt::format(
        "SELECT device_id||'|'||display_name||'|'||locator||'|'||legacy_folder_id||'|'||(deleted_at IS NULL) FROM "
        "media_sources WHERE id='{}'",
        *shared));
  };
  const auto before = source_row();
  ASSERT_TRUE(before.has_value());
  auto image = [](const std::string& id, const std::string& source) {
    return feed_event("asset", id,
                      {{"source_id", source}, {"media_type", "image"}, {"filename", id + ".jpg"},
                       {"index_status", "ready"}, {"revision", 1}});
  };
  script_page(json::array({feed_event("source", *shared, {{"locator", "onedrive://d/x"}, {"display_name", "Photos"}}),
                           image("a-shared", *shared),
                           feed_event("source", "s1", {{"locator", "onedrive://d/s1"}, {"display_name", "Cloud"}}),
                           image("a-own", "s1")}),
              1);
  auto first = pull();
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(value("SELECT sequence FROM cloud_replica_control"), 1);
  EXPECT_EQ(source_row(), before);
  EXPECT_EQ(db().query_text(fmt::format("SELECT path||'|'||name||'|'||cloud_hidden FROM folders WHERE id={}",
                                        local_folder)),
            (env.dir.path() / "photos").string() + "|Photos|0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM images WHERE asset_uuid='a-shared'"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM images i JOIN folders f ON f.id=i.folder_id WHERE i.asset_uuid='a-own' AND "
                  "f.source_uuid='s1'"),
            1);
  EXPECT_EQ(db().query_text("SELECT value FROM app_settings WHERE key='cloud_replica_failure'"), std::nullopt);

  script_page(json::array({image("a-later", "s1"), image("a-shared-later", *shared)}), 2);
  auto second = pull();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  EXPECT_EQ(second.value(), 1);
  EXPECT_EQ(value("SELECT sequence FROM cloud_replica_control"), 2);
  EXPECT_EQ(source_row(), before);
}

// The service compacted its feed past our cursor: the replica starts over from the beginning
// instead of failing every pull, and ends where a fresh library's replica ends.
TEST_F(ReplicaRecoveryTest, ACompactedFeedRestartsTheReplicaFromTheBeginning) {
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.add_folder("f", "Shared", account.root, numbered_files("c", 60));
    account.add_source("f", false, "remote");
  }
  pull_until_current();
  const std::int64_t cursor = value("SELECT sequence FROM cloud_replica_control");
  const std::int64_t folder = value("SELECT id FROM folders WHERE name='Shared'");
  ASSERT_GT(cursor, 0);
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.rename_asset("c1", "renamed.jpg");
    account.delete_asset("c2");
    // Nothing after our cursor is kept; read from the start, the feed hands out one page up to
    // its end, as a compacted feed's snapshot would.
    account.feed.compacted_before = cursor + 1;
    account.feed.page_size = 1251;
  }
  // Restarting the process in between changes nothing: the cursor is all the replica keeps.
  env.restart();
  pull_until_current();
  EXPECT_GT(value("SELECT sequence FROM cloud_replica_control"), cursor);
  EXPECT_EQ(value("SELECT id FROM folders WHERE name='Shared'"), folder);
  EXPECT_EQ(value("SELECT COUNT(*) FROM images WHERE path='zelm-cloud://c1/renamed.jpg'"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM images WHERE asset_uuid='c2'"), 0);
  EXPECT_EQ(value("SELECT images_count FROM folders WHERE name='Shared'"), 59);
  EXPECT_EQ(db().query_text("SELECT value FROM app_settings WHERE key='cloud_replica_failure'"), std::nullopt);
}

// A pull that keeps failing leaves its text on every source's status until one succeeds.
TEST_F(ReplicaRecoveryTest, AFeedThatKeepsFailingShowsOnTheSourceStatus) {
  std::string source;
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.add_folder("f", "Trip", account.root, {});
    source = account.add_source("f", false, "remote");
  }
  pull_until_current();
  auto status = dispatch_onedrive_action(env.dir.path(), "status", json::object());
  ASSERT_TRUE(status.ok()) << status.error().full_text();
  EXPECT_EQ(status.value()["sources"][0]["last_error"], nullptr);

  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.feed.next_behind = true;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = pull();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Cloud metadata cursor moved backwards");
  }
  status = dispatch_onedrive_action(env.dir.path(), "status", json::object());
  ASSERT_TRUE(status.ok()) << status.error().full_text();
  EXPECT_EQ(status.value()["sources"][0]["source_id"], source);
  EXPECT_EQ(status.value()["sources"][0]["last_error"], "Cloud metadata cursor moved backwards");

  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.feed.next_behind = false;
  }
  pull_until_current();
  status = dispatch_onedrive_action(env.dir.path(), "status", json::object());
  ASSERT_TRUE(status.ok()) << status.error().full_text();
  EXPECT_EQ(status.value()["sources"][0]["last_error"], nullptr);
}

// Whatever makes the pulls fail (a refused request, an outage), the failure stays on the source's
// card until a pull succeeds; while the service is backed off, the status still answers from the
// library instead of failing with the outage.
TEST_F(ReplicaRecoveryTest, ALastingPullFailureOfAnyKindShowsOnTheCardEvenDuringABackOff) {
  std::string source;
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.add_folder("f", "Trip", account.root, {});
    source = account.add_source("f", false, "remote");
  }
  pull_until_current();
  const struct {
    const char* what;
    int status;
    const char* shown;
  } cases[] = {
      {"400", 400, "The cloud-source request failed; check the connection and retry"},
      {"404", 404, "The cloud-source request failed; check the connection and retry"},
      {"503", 503, "Waiting for connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < 4; ++attempt) {
      network::reset_backoff_for_tests();  // each attempt after the last one's back-off window
      env.cloud.script("GET", "/sync/pull", fake_cloud::Reply::json(c.status, {{"error", "scripted"}}));
      auto failed = pull();
      ASSERT_FALSE(failed.ok());
    }
    auto status = dispatch_onedrive_action(env.dir.path(), "status", json::object());
    ASSERT_TRUE(status.ok()) << status.error().full_text();
    ASSERT_EQ(status.value()["sources"].size(), 1u) << status.value().dump();
    EXPECT_EQ(status.value()["sources"][0]["source_id"], source);
    EXPECT_EQ(status.value()["sources"][0]["name"], "Trip");
    EXPECT_EQ(status.value()["sources"][0]["last_error"], c.shown);
    EXPECT_EQ(status.value()["sources"][0]["folder_id"], value("SELECT id FROM folders WHERE name='Trip'"));

    network::reset_backoff_for_tests();
    pull_until_current();
    status = dispatch_onedrive_action(env.dir.path(), "status", json::object());
    ASSERT_TRUE(status.ok()) << status.error().full_text();
    EXPECT_EQ(status.value()["sources"][0]["last_error"], nullptr);
  }
}

// An idle library pulls the feed's end again and again: those pulls commit nothing, so the log can
// be emptied; the next change still arrives.
TEST_F(ReplicaRecoveryTest, PullsAtTheFeedsEndCommitNothing) {
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.add_folder("f", "Trip", account.root, numbered_files("t", 3));
    account.add_source("f", false, "remote");
  }
  pull_until_current();
  auto conn = db();
  const std::uint64_t before = db::write_generation();
  for (int i = 0; i < 3; ++i) {
    auto pulled = pull_cloud_replica(conn);
    ASSERT_TRUE(pulled.ok()) << pulled.error().full_text();
    EXPECT_EQ(pulled.value(), 0);
  }
  EXPECT_EQ(db::write_generation(), before);

  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.rename_asset("t1", "renamed.jpg");
  }
  pull_until_current();
  EXPECT_EQ(value("SELECT COUNT(*) FROM images WHERE path='zelm-cloud://t1/renamed.jpg'"), 1);
}

// The service removes a source whose assets are still on their way: the pages after the removal
// bring its last assets, which must not land in its hidden folder.
TEST_F(ReplicaRecoveryTest, ASourceRemovedDuringItsFirstReplicationLeavesItsFolderEmpty) {
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.add_folder("f", "Leaving", account.root, numbered_files("r", 80, 3));
    account.add_folder("k", "Staying", account.root, {});
    account.add_source("k", false, "remote");
    account.add_source("f", false, "remote");
  }
  // The first page: the sources and the first assets.
  ASSERT_TRUE(pull().ok());
  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.delete_source("src-2");
  }
  pull_until_current();
  const std::int64_t hidden = value("SELECT id FROM folders WHERE name='Leaving'");
  EXPECT_EQ(value("SELECT cloud_hidden FROM folders WHERE name='Leaving'"), 1);
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM images WHERE folder_id={}", hidden)), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM favorite_images"), 0);
  EXPECT_EQ(value(fmt::format("SELECT images_count FROM folders WHERE id={}", hidden)), 0);
  EXPECT_EQ(value("SELECT cloud_hidden FROM folders WHERE name='Staying'"), 0);
}

}  // namespace
}  // namespace kestrova
