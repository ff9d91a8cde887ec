/*
 * Checks the library's recovery history as pages of JSON: first which limits and offsets are
 * accepted, then how rows of three tables come out as one list. The second test writes rows
 * straight into the tables, reads page after page into one vector until a short page, and checks
 * order and fields on the whole. Paging by offset depends on a fixed order among equal times,
 * since rows could otherwise repeat or be skipped between two calls.
 */
#include "recovery/recovery_history.h"

#include <gtest/gtest.h>

#include "support/recovery_library.h"

namespace kestrova::recovery {
namespace {
using test::RecoveryLibrary;

TEST(HistoryPage, RefusesPagesOutsideItsBounds) {
  RecoveryLibrary lib;
  const struct {
    std::int64_t limit, offset;
    bool ok;
  } cases[] = {{0, 0, false}, {101, 0, false}, {20, -1, false}, {1, 0, true}, {100, 0, true}};
  for (const auto& c : cases) {
    auto page = library_history_page(lib.db(), c.limit, c.offset);
    EXPECT_EQ(page.ok(), c.ok) << c.limit << "/" << c.offset;
    if (!page) {
      EXPECT_EQ(page.error().message(), "invalid history page");
    }
  }
  auto empty = library_history_page(lib.db(), 20, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), (nlohmann::json{{"items", nlohmann::json::array()}, {"offset", 0}, {"limit", 20}, {"retention_days", 30}}));
}

TEST(HistoryPage, InterleavesTheThreeSourcesNewestFirstAndPagesByATotalOrder) {
  RecoveryLibrary lib;
  auto& db = lib.db();
  // Trash rows, organisation rows (one on a vanished asset) and a Photos deletion, with ties.
  for (int i = 0; i < 30; ++i) {
    // Because of i / 2, neighbours share a time: 28 and 29 both get 1140, and so do their two
    // organisation rows, so four rows tie.
    db.execute(
        "INSERT INTO media_trash (id,batch_id,asset_id,folder_id,media_type,legacy_id,original_path,trash_path,"
        "file_hash,restore_sql,state,created_at,purge_error) VALUES (?1,'plan','asset',1,'image',1,'/m/f.jpg',"
        "'/m/.zelm-trash/x/f.jpg','h','',?2,?3,?4)",
        "t" + std::to_string(100 + i), i % 3 == 0 ? "purged" : "trashed", 1000 + (i / 2) * 10,
        i == 1 ? std::optional<std::string>("deferred") : std::nullopt);
    db.execute(
        "INSERT INTO organization_history (id,kind,asset_id,legacy_id,before_sql,after_sql,created_at,undone_at) "
        "VALUES (?1,'favorite_image','gone-asset',1,'','',?2,?3)",
        "o" + std::to_string(100 + i), 1000 + (i / 2) * 10, i % 2 ? std::optional<std::int64_t>(5) : std::nullopt);
  }
  db.execute("INSERT INTO deletion_plans (id, expires_at) VALUES ('photos-delete-1', 0)");
  db.execute(
      "INSERT INTO apple_photos_deletions (plan_id,asset_ids_json,local_ids_json,state,created_at) "
      "VALUES ('photos-delete-1','[\"p1\",\"p2\"]','[]','deleted',1005)");

  std::vector<nlohmann::json> all;
  for (std::int64_t offset = 0;; offset += 20) {
    auto page = library_history_page(db, 20, offset);
    ASSERT_TRUE(page) << page.error().full_text();
    for (const auto& item : page.value()["items"]) all.push_back(item);
    // Offsets 0, 20, 40 and 60 return 20, 20, 20 and 1 rows. The last cut falls inside the four
    // rows at 1000, so a tie is split across two pages.
    if (page.value()["items"].size() < 20) break;
  }
  ASSERT_EQ(all.size(), 61u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto& a = all[i - 1];
    const auto& b = all[i];
    // Strict on the id as well, so a row served twice fails here; together with the count of 61,
    // no row is missing.
    EXPECT_TRUE(a["created_at"] > b["created_at"] || (a["created_at"] == b["created_at"] && a["id"] < b["id"]))
        << a.dump() << " before " << b.dump();
  }
  for (const auto& item : all) {
    const auto id = item["id"].get<std::string>();
    if (id[0] == 't') {
      EXPECT_EQ(item["purge_after"].is_null(), item["state"] == "purged") << id;
      if (item["state"] == "trashed") {
        // Thirty days in milliseconds: a row created at 1000 is due at 2'592'001'000.
        EXPECT_EQ(item["purge_after"], item["created_at"].get<std::int64_t>() + 2'592'000'000);
      }
      EXPECT_EQ(item["cleanup_deferred"], id == "t101") << id;
    } else if (id[0] == 'o') {
      // With no asset to take a path from, the asset id stands in for it, and batch_id carries the
      // row's kind.
      EXPECT_EQ(item["original_path"], "gone-asset");
      EXPECT_EQ(item["batch_id"], "favorite_image");
      EXPECT_TRUE(item["state"] == "applied" || item["state"] == "undone");
    } else {
      EXPECT_EQ(item["asset_id"], "p1");
      EXPECT_EQ(item["original_path"], "Apple Photos");
      EXPECT_EQ(item["state"], "applied");
      EXPECT_EQ(item["recovery_provider"], "apple_photos");
      EXPECT_EQ(item["restore_supported"], false);
      EXPECT_EQ(item["mutation_state"], "deleted");
      EXPECT_TRUE(item["error"].is_null());
    }
  }
}

}  // namespace
}  // namespace kestrova::recovery
