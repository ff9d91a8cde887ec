// The organisation mirror and Photos deletion through the test host with the scripted library:
// an adopted album and favourite come in without going back out; a collection and a favourite
// made in the library reach Photos by the time the command returns; a Photos deletion is
// previewed, refused for a favourite, applied once and reported in the history. A group's album
// follows its renames; an album holding an item from outside the source survives the deletion of
// its collection. A host killed between a deletion's receipt and its request never sends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/crash_point.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace http = boost::beast::http;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

json ok(const json& reply) {
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("value", json());
}

void wait_queue_idle(HostProcess& host) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    json status = host.ipc("get_queue_status", json::object())["value"];
    if (status["current_operation"].is_null() && status["pending_count"] == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "queue never went idle";
    std::this_thread::sleep_for(100ms);
  }
}

json bridge(HostProcess& host) { return json::parse(host.request(http::verb::get, "/__test/photos-bridge").body()); }

int requests_of(const json& state, const std::string& action) {
  int n = 0;
  for (const auto& r : state["requests"]) n += r.value("action", "") == action;
  return n;
}

json album_titled(const json& state, const std::string& title) {
  for (const auto& a : state["library"]["albums"])
    if (a["title"] == title) return a;
  return nullptr;
}

// A scripted library of three plain images, added as a whole-library source and scanned.
struct MirroredSource {
  json library = {{"assets", json::array({{{"id", "P1"}, {"created_at", 1600000000}, {"modified_at", 1600000000}},
                                          {{"id", "P2"}, {"created_at", 1600000100}, {"modified_at", 1600000100}},
                                          {{"id", "P3"}, {"created_at", 1600000200}, {"modified_at", 1600000200}}})}};
  std::int64_t folder_id = 0;

  void add(HostProcess& host) {
    script(host, library);
    folder_id = ok(host.ipc("apple_photos_request", {{"action", "add"}, {"args", json::object()}}))["folder_id"];
    wait_queue_idle(host);
  }
  static void script(HostProcess& host, const json& config) {
    ASSERT_EQ(host.request(http::verb::post, "/__test/photos-bridge", config.dump()).result_int(), 200);
  }
};

std::int64_t image_of(db::Db& db, const std::string& local_id) {
  return db
      .query_int64(
          "SELECT i.id FROM images i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id WHERE p.local_id=?1",
          local_id)
      .value();
}

TEST(PhotosMirrorThroughTheHost, AlbumsFavouritesAndDeletionFollowTheLibrary) {
  test::TempDir dir;
  HostProcess host(dir.path());
  json library = {{"assets",
                   json::array({{{"id", "P1"}, {"created_at", 1600000000}, {"modified_at", 1600000000}},
                                {{"id", "P2"}, {"created_at", 1600000100}, {"modified_at", 1600000100}, {"favorite", true}},
                                {{"id", "P3"}, {"created_at", 1600000200}, {"modified_at", 1600000200}}})},
                  {"albums", json::array({{{"id", "AL"}, {"title", "Holiday"}, {"members", {"P1", "P2"}}}})}};
  ASSERT_EQ(host.request(http::verb::post, "/__test/photos-bridge", library.dump()).result_int(), 200);
  const std::int64_t folder_id =
      ok(host.ipc("apple_photos_request", {{"action", "add"}, {"args", json::object()}}))["folder_id"];
  wait_queue_idle(host);

  auto db = std::move(db::open_library_database(dir.path()).value());
  auto image = [&](const std::string& local_id) {
    return db
        .query_int64(
            "SELECT i.id FROM images i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id WHERE p.local_id=?1",
            local_id)
        .value();
  };
  // The album and the favourite came in, and nothing went back out.
  const auto holiday = db.query_int64("SELECT id FROM collections WHERE name='Holiday' AND folder_id=?1", folder_id);
  ASSERT_TRUE(holiday);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM collection_images WHERE collection_id=?1", *holiday), 2);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM favorite_images WHERE image_id=?1", image("P2")), 1);
  json state = bridge(host);
  EXPECT_EQ(requests_of(state, "album_create") + requests_of(state, "favorite_set"), 0);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM apple_photos_organization_jobs"), 0);

  // A collection made here is an album with its two members once the commands return.
  ok(host.ipc("create_collection", {{"folderId", folder_id}, {"name", "Trip"}}));
  const std::int64_t trip = db.query_int64("SELECT id FROM collections WHERE name='Trip'").value();
  ok(host.ipc("add_image_to_collection", {{"collectionId", trip}, {"imageId", image("P1")}}));
  ok(host.ipc("add_image_to_collection", {{"collectionId", trip}, {"imageId", image("P3")}}));
  state = bridge(host);
  json album = album_titled(state, "Trip");
  ASSERT_FALSE(album.is_null()) << state["library"].dump();
  EXPECT_EQ(album["members"], json({"P1", "P3"}));

  ok(host.ipc("add_image_to_favorites", {{"imageId", image("P1")}}));
  state = bridge(host);
  EXPECT_EQ(state["library"]["assets"][0], json({{"id", "P1"}, {"favorite", true}}));

  // Deletion: previewed as a Photos plan, refused for the favourites, applied once.
  const std::string p1_asset =
      db.query_text("SELECT id FROM media_assets WHERE legacy_image_id=?1", image("P1")).value();
  json preview = ok(host.ipc("preview_media_deletion", {{"imageIds", {image("P1"), image("P3")}}, {"videoIds", json::array()}}));
  const std::string plan = preview["plan_id"];
  EXPECT_EQ(plan.rfind("photos-delete-", 0), 0u);
  EXPECT_EQ(preview["operation"], "photos_recently_deleted");
  EXPECT_TRUE(preview["warning"].is_string());
  json refused = host.ipc("apply_media_deletion", {{"planId", plan}, {"includeFavorites", false}});
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_NE(refused.dump().find("selection contains favorites"), std::string::npos) << refused.dump();

  json applied = ok(host.ipc("apply_media_deletion", {{"planId", plan}, {"includeFavorites", true}}));
  EXPECT_EQ(applied["applied"], true);
  state = bridge(host);
  // The request lists the plan's assets by media asset id, so their order is not P1, P3.
  auto deleted = state["library"]["recently_deleted"].get<std::vector<std::string>>();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"P1", "P3"}));
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM images WHERE folder_id=?1", folder_id), 1);
  EXPECT_EQ(db.query_int64("SELECT applied_at IS NOT NULL FROM deletion_plans WHERE id=?1", plan), 1);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM media_assets WHERE id=?1 AND deleted_at IS NULL", p1_asset), 0);

  json again = ok(host.ipc("apply_media_deletion", {{"planId", plan}, {"includeFavorites", true}}));
  EXPECT_EQ(again["already_applied"], true);
  EXPECT_EQ(requests_of(bridge(host), "delete"), 1);

  json history = ok(host.ipc("recovery_history", {{"offset", 0}, {"limit", 20}}));
  bool found = false;
  for (const auto& item : history.value("items", json::array())) {
    if (item.value("id", "") != plan) continue;
    found = true;
    EXPECT_EQ(item["recovery_provider"], "apple_photos");
    EXPECT_EQ(item["operation"], "photos_recently_deleted");
    EXPECT_EQ(item["restore_supported"], false);
    EXPECT_TRUE(item["restore_instructions"].is_string());
    EXPECT_EQ(item["mutation_state"], "deleted");
    EXPECT_TRUE(item["error"].is_null());
  }
  EXPECT_TRUE(found) << history.dump();
  json restore = host.ipc("restore_recovery", {{"recoveryId", plan}});
  EXPECT_EQ(restore.value("ok", true), false);
  EXPECT_NE(restore.dump().find("Open Photos > Recently Deleted"), std::string::npos) << restore.dump();
}

TEST(PhotosMirrorThroughTheHost, GroupAlbumFollowsItsRenameAndAnAlbumWithAnOutsideItemIsKept) {
  test::TempDir dir;
  HostProcess host(dir.path());
  MirroredSource source;
  source.add(host);
  auto db = std::move(db::open_library_database(dir.path()).value());

  ok(host.ipc("create_group", {{"folderId", source.folder_id}, {"name", "Beach"}}));
  const std::int64_t group = db.query_int64("SELECT id FROM groups WHERE name='Beach'").value();
  ok(host.ipc("add_image_to_group", {{"groupId", group}, {"imageId", image_of(db, "P3")}}));
  const json beach = album_titled(bridge(host), "Beach");
  ASSERT_FALSE(beach.is_null()) << bridge(host)["library"].dump();
  ok(host.ipc("rename_group", {{"groupId", group}, {"name", "Beach day"}}));
  json state = bridge(host);
  const json renamed = album_titled(state, "Beach day");
  ASSERT_FALSE(renamed.is_null()) << state["library"].dump();
  // The same album, renamed: not a second one.
  EXPECT_EQ(renamed["id"], beach["id"]);
  EXPECT_EQ(renamed["members"], json({"P3"}));
  EXPECT_EQ(state["library"]["albums"].size(), 1u);
  EXPECT_EQ(requests_of(state, "album_create"), 1);

  ok(host.ipc("create_collection", {{"folderId", source.folder_id}, {"name", "Trip"}}));
  const std::int64_t trip = db.query_int64("SELECT id FROM collections WHERE name='Trip'").value();
  ok(host.ipc("add_image_to_collection", {{"collectionId", trip}, {"imageId", image_of(db, "P1")}}));
  state = bridge(host);
  const json album = album_titled(state, "Trip");
  ASSERT_FALSE(album.is_null()) << state["library"].dump();

  // Someone adds a picture this source does not hold to the album in Photos.
  json config = source.library;
  config["albums"] = state["library"]["albums"];
  for (auto& a : config["albums"])
    if (a["id"] == album["id"]) a["members"].push_back("ELSEWHERE");
  MirroredSource::script(host, config);

  // The collection goes here; its album stays in Photos and the job says why.
  ok(host.ipc("delete_collection", {{"collectionId", trip}}));
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM collections WHERE id=?1", trip), 0);
  EXPECT_EQ(db.query_text("SELECT state||': '||error FROM apple_photos_organization_jobs WHERE kind='collection' AND "
                          "local_key=?1",
                          std::to_string(trip)),
            "failed: This Photos album contains items outside this Zelm source; its native deletion was not applied");
  state = bridge(host);
  const json kept = album_titled(state, "Trip");
  ASSERT_FALSE(kept.is_null()) << state["library"].dump();
  EXPECT_EQ(kept["members"], json({"P1", "ELSEWHERE"}));
  EXPECT_EQ(requests_of(state, "album_delete"), 0);
  // The album's link stays too, so a later sync still knows the album as this library's.
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM apple_photos_album_links WHERE kind='collection' AND local_id=?1", trip), 1);
}

// kill -9 right after the 'submitted' receipt commits and before the delete request leaves: the
// request is never sent afterwards, neither by a repeated apply nor by the scans; only the
// outcome is asked, and the receipt settles once Photos no longer has the assets.
TEST(PhotosMirrorThroughTheHost, DeletionKilledBetweenItsReceiptAndItsRequestIsNeverSent) {
  test::TempDir dir;
  MirroredSource source;
  std::string plan;
  {
    HostProcess host(dir.path(), {{crash_point::kEnvironmentVariable, "photos_deletion.before_request"}});
    source.add(host);
    auto db = std::move(db::open_library_database(dir.path()).value());
    json preview = ok(host.ipc("preview_media_deletion",
                               {{"imageIds", {image_of(db, "P1"), image_of(db, "P2")}}, {"videoIds", json::array()}}));
    plan = preview["plan_id"];
    try {
      (void)host.ipc("apply_media_deletion", {{"planId", plan}, {"includeFavorites", false}});
    } catch (const std::exception&) {
    }
    ASSERT_EQ(host.wait_exit(30s), crash_point::kCrashPointExitCode);
  }
  auto db = std::move(db::open_library_database(dir.path()).value());
  EXPECT_EQ(db.query_text("SELECT state FROM apple_photos_deletions WHERE plan_id=?1", plan), "submitted");
  EXPECT_EQ(db.query_int64("SELECT applied_at IS NULL FROM deletion_plans WHERE id=?1", plan), 1);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM images WHERE folder_id=?1", source.folder_id), 3);

  HostProcess host(dir.path());
  MirroredSource::script(host, source.library);
  const auto apply = [&] { return host.ipc("apply_media_deletion", {{"planId", plan}, {"includeFavorites", false}}); };
  const auto sync = [&] {
    ok(host.ipc("apple_photos_request", {{"action", "sync"}, {"args", {{"folder_id", source.folder_id}}}}));
    wait_queue_idle(host);
  };
  const auto only_asked = [&](int at_least) {
    const json requests = bridge(host)["requests"];
    int asked = 0;
    for (const auto& r : requests) {
      EXPECT_NE(r.value("action", ""), "delete") << requests.dump();
      if (r.value("action", "") != "inspect_delete") continue;
      ++asked;
      EXPECT_EQ(r.value("allow_missing", false), true) << r.dump();
      EXPECT_EQ(r["asset_ids"].size(), 2u) << r.dump();
    }
    EXPECT_GE(asked, at_least);
  };

  // Photos still has both: every attempt only asks, and the receipt stays as it was.
  json refused = apply();
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_NE(refused.dump().find("The request will not be resubmitted"), std::string::npos) << refused.dump();
  sync();
  only_asked(2);
  EXPECT_EQ(db.query_text("SELECT state FROM apple_photos_deletions WHERE plan_id=?1", plan), "submitted");
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM images WHERE folder_id=?1", source.folder_id), 3);

  // The user deletes them in Photos after all: the next scan confirms the receipt and finishes.
  json remaining = source.library;
  remaining["assets"].erase(0);
  remaining["assets"].erase(0);
  MirroredSource::script(host, remaining);
  sync();
  only_asked(3);
  EXPECT_EQ(db.query_text("SELECT state FROM apple_photos_deletions WHERE plan_id=?1", plan), "deleted");
  EXPECT_EQ(db.query_int64("SELECT applied_at IS NOT NULL FROM deletion_plans WHERE id=?1", plan), 1);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM images WHERE folder_id=?1", source.folder_id), 1);
  EXPECT_EQ(ok(apply())["already_applied"], true);
  only_asked(3);
}

}  // namespace
}  // namespace kestrova
