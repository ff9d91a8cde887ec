// The gallery's plain pages of one folder, deep ones decided on the search side's browse order
// (installed as media_listing's hook): every page is the one the plain OFFSET statement gives, over
// types, sorts, capture ranges and offsets from the top to past the end, before and after each
// kind of write; and a deep page no longer steps over the rows before it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/app_state.h"
#include "media/media_listing.h"
#include "search/gallery_search.h"
#include "search/vector_index.h"
#include "support/media_library.h"

namespace kestrova::search {
namespace {

using media_listing::BrowseRow;
using media_listing::MediaQuery;
using test::MediaLibrary;

constexpr int kPictures = 2400;
constexpr int kVideos = 1300;

class GalleryBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_gallery_search();
    folder_ = lib_.add_folder(lib_.media_dir());
    other_ = lib_.add_folder(lib_.media_dir() / "other");
    auto& db = lib_.db();
    db::Transaction tx(db);
    // Runs of seven equal times (ties across page edges), interleaved with another folder's rows.
    auto image = db.prepare(
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?3)");
    for (int n = 0; n < kPictures; ++n) {
      image.bind(1, (lib_.media_dir() / fmt::format("i{}.jpg", n)).string()).bind(2, folder_).bind(3, 1000 + n / 7).run();
      if (n % 12 == 0) {
        image.bind(1, (lib_.media_dir() / "other" / fmt::format("o{}.jpg", n)).string()).bind(2, other_)
            .bind(3, 1000 + n / 7).run();
      }
    }
    auto video = db.prepare(
        "INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration) "
        "VALUES (?1, ?2, 'h', ?3, ?3, 7)");
    for (int n = 0; n < kVideos; ++n) {
      video.bind(1, (lib_.media_dir() / fmt::format("v{}.mp4", n)).string()).bind(2, folder_).bind(3, 1100 + n / 5).run();
    }
    // Rows without a key (last newest first, first oldest first), rows keyed by their capture time
    // alone, and deleted rows.
    db.execute("UPDATE media_assets SET modified_at = NULL, captured_at = NULL WHERE rowid % 97 = 0");
    db.execute("UPDATE media_assets SET modified_at = NULL, captured_at = CAST(captured_at AS INTEGER) + 3 "
               "WHERE rowid % 89 = 0");
    db.execute("UPDATE media_assets SET deleted_at = 1 WHERE rowid % 83 = 0");
    tx.commit();
    make_catalogue();
  }
  // What the application makes at start; until then deep pages run the statement.
  void make_catalogue() { (void)vector_index::catalogue_for(lib_.db()); }
  void TearDown() override { media_listing::set_search_hooks({}); }

  MediaQuery query(const std::string& type, int sort, std::int64_t offset) {
    auto q = media_listing::gallery_media_query(lib_.db(), folder_, type, offset, 96, std::nullopt, std::nullopt,
                                                std::nullopt);
    q.sort = sort;
    return q;
  }

  // The page as the plain statement gives it: asset id and image (video) id.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> reference(const MediaQuery& q) {
    const char* dir = q.sort == 2 ? "ASC" : "DESC";
    auto s = lib_.db().prepare(fmt::format(
        "SELECT a.id, {0} FROM media_assets a WHERE a.source_id = ?1 AND a.media_type = ?2 AND a.deleted_at IS NULL "
        "AND EXISTS(SELECT 1 FROM media_sources s WHERE s.id = ?1 AND s.deleted_at IS NULL) "
        "AND (?3 IS NULL OR CAST(a.captured_at AS INTEGER) >= ?3) AND (?4 IS NULL OR CAST(a.captured_at AS INTEGER) <= ?4) "
        "ORDER BY COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS INTEGER)) {1}, a.id {1} "
        "LIMIT ?5 OFFSET ?6",
        q.media_type == "video" ? "a.legacy_video_id" : "a.legacy_image_id", dir));
    s.bind(1, q.source_id).bind(2, q.media_type).bind(3, q.start_timestamp).bind(4, q.end_timestamp);
    s.bind(5, q.limit).bind(6, q.offset);
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
    while (s.step()) out.emplace_back(s.column_text(0), s.column_optional_int64(1));
    return out;
  }

  std::vector<std::pair<std::string, std::optional<std::int64_t>>> browsed(const MediaQuery& q) {
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
    for (const BrowseRow& row : media_listing::browse_media_rows(lib_.db(), q)) {
      EXPECT_EQ(row.hit.distance, 0.0);
      EXPECT_EQ(row.hit.segment_start_ms, std::nullopt);
      out.emplace_back(row.hit.asset_id, row.legacy_id);
    }
    return out;
  }

  void compare_every_page(const char* when) {
    struct Range {
      const char* name;
      std::optional<std::int64_t> from, to;
    };
    const Range ranges[] = {{"no range", std::nullopt, std::nullopt}, {"capture range", 1040, 1300}};
    for (const char* type : {"image", "video"}) {
      const std::int64_t live = lib_.db()
                                    .query_int64("SELECT count(*) FROM media_assets WHERE source_id = ?1 AND "
                                                 "media_type = ?2 AND deleted_at IS NULL",
                                                 query(type, 0, 0).source_id, type)
                                    .value();
      for (const int sort : {0, 2}) {
        for (const auto& range : ranges) {
          for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{999}, std::int64_t{1000}, live / 2 + 1,
                                            live - 96, live - 1, live, live + 50}) {
            SCOPED_TRACE(fmt::format("{}: {}, sort {}, {}, offset {} of {}", when, type, sort, range.name, offset, live));
            MediaQuery q = query(type, sort, offset);
            q.start_timestamp = range.from;
            q.end_timestamp = range.to;
            ASSERT_EQ(browsed(q), reference(q));
          }
        }
      }
    }
  }

  // The pages of the database file a browse asks of the page cache (the memory map off: every one).
  int pages_read(const MediaQuery& q) {
    sqlite3* handle = lib_.db().raw();
    int current = 0, highest = 0, total = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &current, &highest, 1);
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
    EXPECT_EQ(media_listing::browse_media_rows(lib_.db(), q).size(), static_cast<std::size_t>(q.limit));
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &current, &highest, 1);
    total += current;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
    return total + current;
  }

  MediaLibrary lib_;
  std::int64_t folder_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(GalleryBrowseTest, DeepPagesEqualTheStatementsPagesBeforeAndAfterWrites) {
  auto& db = lib_.db();
  compare_every_page("as built");
  const std::string source = query("image", 0, 0).source_id;
  struct Write {
    const char* name;
    std::function<void()> apply;
  };
  const Write writes[] = {
      {"a newer picture and an older video added",
       [&] {
         lib_.add_image(folder_, (lib_.media_dir() / "new.jpg").string(), 9000, 9000);
         lib_.add_video(folder_, (lib_.media_dir() / "old.mp4").string(), 1, 1);
       }},
      {"pictures deleted from the middle",
       [&] { db.execute("DELETE FROM images WHERE folder_id = ?1 AND id % 50 = 7", folder_); }},
      {"keys moved to the other end and cleared",
       [&] {
         db.execute("UPDATE media_assets SET modified_at = '1' WHERE rowid % 61 = 0");
         db.execute("UPDATE media_assets SET modified_at = NULL, captured_at = NULL WHERE rowid % 59 = 0");
       }},
      {"an asset marked deleted and one brought back",
       [&] {
         db.execute("UPDATE media_assets SET deleted_at = 1 WHERE rowid = (SELECT max(rowid) FROM media_assets "
                    "WHERE deleted_at IS NULL AND media_type = 'image')");
         db.execute("UPDATE media_assets SET deleted_at = NULL WHERE rowid = 83");
       }},
      {"keys moved by another thread's connection",
       [&] {
         std::thread([&] {
           auto other = db::open_library_database(lib_.library_dir());
           ASSERT_TRUE(other.ok());
           other->execute("UPDATE media_assets SET modified_at = CAST(modified_at AS INTEGER) + 500 "
                          "WHERE rowid % 13 = 0");
         }).join();
       }},
      {"the folder's source removed", [&] { db.execute("UPDATE media_sources SET deleted_at = 1 WHERE id = ?1", source); }},
      {"the source back", [&] { db.execute("UPDATE media_sources SET deleted_at = NULL WHERE id = ?1", source); }},
      {"as a new start finds it, before the catalogue is made", [] { vector_index::clear_vector_index(); }},
      {"as a new start finds it, once the catalogue is made", [this] { make_catalogue(); }},
      // The statement still lists a live asset that lost its picture (and the page then fails to
      // load, as it always did); the catalogue cannot hold it.
      {"an asset without its picture",
       [&] {
         db.execute("UPDATE media_assets SET legacy_image_id = NULL WHERE rowid = (SELECT max(rowid) FROM media_assets "
                    "WHERE deleted_at IS NULL AND media_type = 'image' AND modified_at IS NOT NULL)");
       }},
  };
  for (const auto& write : writes) {
    // Read once first, so that the order the write makes stale is in memory.
    (void)browsed(query("image", 0, 1500));
    write.apply();
    compare_every_page(write.name);
  }
}

// The command reads the page's rows in the read the browse began: the records match the page.
TEST_F(GalleryBrowseTest, ListImagesShowsTheStatementsDeepPage) {
  AppServices services;
  services.library_dir = lib_.library_dir();
  services.state = std::make_shared<AppState>();
  media_listing::ListArgs args;
  args.folder_id = folder_;
  args.limit = 96;
  for (const std::int64_t offset : {std::int64_t{1000}, std::int64_t{2300}}) {
    SCOPED_TRACE(offset);
    args.offset = offset;
    auto listed = media_listing::list_images(services, args);
    ASSERT_TRUE(listed.ok()) << listed.error().display_message;
    std::vector<std::optional<std::int64_t>> shown, expected;
    for (const auto& record : listed.value()) shown.push_back(record.id);
    for (const auto& [asset, id] : reference(query("image", 0, offset))) expected.push_back(id);
    EXPECT_EQ(shown, expected);
  }
}

// The statement steps over every row before a deep page in the folder's page index (about 10 ms
// at offset 90,000 of 100,000 pictures); the browse order skips them in memory, warm or after a
// write, and the page reads only its source's row (and, after an asset write, that asset's rows).
TEST_F(GalleryBrowseTest, DeepPageReadsNoRowBeforeIt) {
  auto& db = lib_.db();
  db.execute_batch("PRAGMA mmap_size = 0");
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"warm", [] {}},
      {"after a write to another table", [&] { db.execute("INSERT INTO favorite_images (image_id) VALUES (1)"); }},
      {"after an asset's key moved",
       [&] { db.execute("UPDATE media_assets SET modified_at = '5000' WHERE rowid = 10"); }},
  };
  const MediaQuery deep = query("image", 0, kPictures - 200);
  (void)pages_read(deep);  // a session already running: the catalogue and its order in place
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // The statement read 107 pages here; the page 3, and 17 when the catalogue re-reads a row.
    EXPECT_LT(pages_read(deep), 30);
  }
}

}  // namespace
}  // namespace kestrova::search
