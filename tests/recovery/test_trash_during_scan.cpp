// A deletion to the trash and its restore, both made while a full scan of the folder runs, with
// the library's own indexer and the real trash commands.
#include <gtest/gtest.h>

#include <utility>

#include <fmt/format.h>

#include "media/media_indexer.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "support/delegating_indexer.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/queue_test_support.h"

namespace kestrova::trash_during_scan {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The library's indexer, with a step of the user's taken just after it has read the folder's rows
// and another just before it indexes the scan's new files, which the scan does once it has
// decided which rows lost their files, or just before it removes those rows. Each step runs once.
class IndexerWithUserSteps final : public test::DelegatingIndexer {
 public:
  using DelegatingIndexer::DelegatingIndexer;
  std::function<void()> after_rows_read, before_new_files, before_removal;

  Result<std::optional<library_services::KnownFiles>> known_files(std::int64_t folder_id) override {
    auto read = DelegatingIndexer::known_files(folder_id);
    if (auto step = std::exchange(after_rows_read, nullptr)) step();
    return read;
  }
  std::vector<Result<void>> process_new_files(const std::vector<library_services::NewFile>& files, std::int64_t folder_id,
                                              std::int64_t max_side_size, const std::function<bool()>& stop) override {
    if (auto step = std::exchange(before_new_files, nullptr)) step();
    return DelegatingIndexer::process_new_files(files, folder_id, max_side_size, stop);
  }
  std::vector<Result<void>> process_deleted_files(const std::vector<std::string>& paths, std::int64_t folder_id,
                                                  bool videos,
                                                  const std::function<bool(const std::string&)>& still_gone) override {
    if (auto step = std::exchange(before_removal, nullptr)) step();
    return DelegatingIndexer::process_deleted_files(paths, folder_id, videos, still_gone);
  }
};

void scan_folder_once(TestLibrary& lib, std::int64_t folder) {
  auto queue = lib.start();
  ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
  EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
}

// "<ok>", or the message of the failure.
template <typename Outcome>
std::string outcome_text(const Outcome& outcome) {
  return outcome ? std::string("<ok>") : outcome.error().message();
}

// A photo or a clip the user deletes to the trash while its folder is scanned, and restores before
// the scan ends (while it indexes its new files, or as it comes to remove the rows it found gone),
// comes back whole: the scan had found its file gone, yet the restored row keeps its id, its
// favourite and its collection, and no second row of the file is made.
TEST(TrashDuringScan, MediaRestoredBeforeTheScanEndsKeepTheirRowsAndTheirOrganisation) {
  struct Case {
    const char* file;
    const char* rows;  // the kind's table and the word of its id in the organisation tables
    const char* noun;
    bool restored_at_removal;  // else before the new files are indexed
  };
  for (const Case c : {Case{"trip.png", "images", "image", false}, Case{"trip.mp4", "videos", "video", false},
                       Case{"trip.png", "images", "image", true}, Case{"trip.mp4", "videos", "video", true}}) {
    SCOPED_TRACE(fmt::format("{}{}", c.file, c.restored_at_removal ? " restored at the removal" : ""));
    TestLibrary lib;
    const fs::path root = lib.media_dir() / "photos";
    fs::create_directories(root);
    fs::create_directories(lib.library_dir() / "thumbnails");
    test::write_png(root / "kept.png", test::noise_image(24, 16, 3, 1));
    const fs::path media = root / c.file;
    if (media.extension() == ".mp4") {
      test::make_test_clip(media, 1.0);
    } else {
      test::write_png(media, test::noise_image(24, 16, 3, 2));
    }
    auto indexer =
        std::make_shared<IndexerWithUserSteps>(media_indexer::make_media_indexer(lib.library_dir(), lib.media));
    lib.services.media = indexer;
    const auto folder = insert_folder(lib.library_dir(), root.string());
    scan_folder_once(lib, folder);

    auto conn = open_db(lib.library_dir());
    const auto id = conn.query_int64(fmt::format("SELECT id FROM {} WHERE path = ?1", c.rows), media.string()).value_or(-1);
    const auto asset = conn.query_text(fmt::format("SELECT asset_uuid FROM {} WHERE id = ?1", c.rows), id).value_or("");
    ASSERT_FALSE(asset.empty());
    conn.execute(fmt::format("INSERT INTO favorite_{} ({}_id) VALUES (?1)", c.rows, c.noun), id);
    const auto collection =
        conn.query_int64("INSERT INTO collections (name, folder_id) VALUES ('Trip', ?1) RETURNING id", folder).value_or(0);
    conn.execute(fmt::format("INSERT INTO collection_{} (collection_id, {}_id) VALUES (?1, ?2)", c.rows, c.noun),
                 collection, id);
    // A new file, so that the scan has files to index after its decision.
    test::write_png(root / "new.png", test::noise_image(24, 16, 3, 3));
    // The folder's drive back under another device number: the scan then reads the folder's rows
    // before it walks the folder, and the deletion falls between the read and the walk.
    conn.execute("UPDATE folders SET device_id = device_id + 7 WHERE id = ?1", folder);

    std::string deleted = "not run", restored = "not run";
    std::string recovery_id;
    indexer->after_rows_read = [&] {
      auto db = open_db(lib.library_dir());
      auto plan = recovery::preview_media_delete(db, {asset});
      deleted = outcome_text(plan);
      if (!plan) return;
      auto applied = recovery::apply_media_delete(db, plan.value()["plan_id"], true);
      deleted = outcome_text(applied);
      if (applied) recovery_id = applied.value()["recovery_ids"][0];
    };
    (c.restored_at_removal ? indexer->before_removal : indexer->before_new_files) = [&] {
      auto db = open_db(lib.library_dir());
      restored = outcome_text(recovery::restore_recovery_entry(db, recovery_id));
    };
    scan_folder_once(lib, folder);
    ASSERT_EQ(deleted, "<ok>");
    ASSERT_EQ(restored, "<ok>");

    ASSERT_TRUE(fs::is_regular_file(media));
    EXPECT_EQ(conn.query_int64(fmt::format("SELECT id FROM {} WHERE path = ?1", c.rows), media.string()).value_or(-1), id);
    EXPECT_EQ(
        conn.query_int64(fmt::format("SELECT COUNT(*) FROM {} WHERE path = ?1", c.rows), media.string()).value_or(-1), 1);
    EXPECT_EQ(
        conn.query_int64(fmt::format("SELECT COUNT(*) FROM favorite_{} WHERE {}_id = ?1", c.rows, c.noun), id).value_or(-1),
        1);
    EXPECT_EQ(conn.query_int64(fmt::format("SELECT COUNT(*) FROM collection_{} WHERE collection_id = ?1 AND {}_id = ?2",
                                           c.rows, c.noun),
                               collection, id)
                  .value_or(-1),
              1);
    EXPECT_EQ(conn.query_int64("SELECT (SELECT COUNT(*) FROM images) + (SELECT COUNT(*) FROM videos)").value_or(-1), 3);
  }
}

}  // namespace
}  // namespace kestrova::trash_during_scan
