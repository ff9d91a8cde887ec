// The filter record's clauses: each one, alone and together, over a small library whose assets
// differ in exactly the facts the clauses read, checked through the candidates they select and
// the values they bind; and the metadata browse's time order with its ties.
#include "search/search_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "search/vector_index.h"
#include "support/media_library.h"

namespace kestrova::search {
namespace {

using test::MediaLibrary;

class SearchFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = lib_.add_folder(lib_.media_dir());
    source_ = lib_.db().query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder_).value();
    // i1..i5 with capture times 100..500, v1..v2 with 150 and 350.
    for (int n = 1; n <= 5; ++n) {
      const auto id = lib_.add_image(folder_, (lib_.media_dir() / fmt::format("i{}.jpg", n)).string(), n * 100, n * 100);
      image_[n] = id;
      name_[lib_.asset_of_image(id)] = fmt::format("i{}", n);
    }
    for (int n = 1; n <= 2; ++n) {
      const auto id = lib_.add_video(folder_, (lib_.media_dir() / fmt::format("v{}.mp4", n)).string(), n * 200 - 50,
                                     n * 200 - 50);
      video_[n] = id;
      name_[lib_.asset_of_video(id)] = fmt::format("v{}", n);
    }
    auto& db = lib_.db();
    // People: face 1 and 2 are Ann, face 3 is Bob. i1 shows Ann, i2 Ann and Bob, i3 Bob only as a
    // removed assignment, v1 Ann.
    db.execute("INSERT INTO faces (id, name, folder_id) VALUES (1, 'ann', ?1), (2, 'ann', ?1), (3, 'bob', ?1)", folder_);
    db.execute("INSERT INTO face_images (face_id, image_id, is_removed) VALUES (1, ?1, 0), (2, ?2, 0), (3, ?2, 0), "
               "(3, ?3, 1)",
               image_[1], image_[2], image_[3]);
    db.execute("INSERT INTO face_videos (face_id, video_id, is_removed) VALUES (1, ?1, 0)", video_[1]);
    // Collections: 1 holds i1 and v2, 2 holds i2 (removed) and i3.
    db.execute("INSERT INTO collections (id, name, folder_id) VALUES (1, 'c1', ?1), (2, 'c2', ?1)", folder_);
    db.execute("INSERT INTO collection_images (collection_id, image_id, is_removed) VALUES (1, ?1, 0), (2, ?2, 1), "
               "(2, ?3, 0)",
               image_[1], image_[2], image_[3]);
    db.execute("INSERT INTO collection_videos (collection_id, video_id) VALUES (1, ?1)", video_[2]);
    // Groups: 1 holds i4 and i5 (removed).
    db.execute("INSERT INTO groups (id, name, folder_id) VALUES (1, 'g1', ?1)", folder_);
    db.execute("INSERT INTO group_images (group_id, image_id, is_removed) VALUES (1, ?1, 0), (1, ?2, 1)", image_[4],
               image_[5]);
    db.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", image_[5]);
    db.execute("INSERT INTO favorite_videos (video_id) VALUES (?1)", video_[2]);
    db.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, 1, ?2)", folder_, image_[3]);
    db.execute("INSERT INTO reimagines (image_id, prompt) VALUES (?1, 'p')", image_[4]);
    db.execute(
        "INSERT INTO cloud_output_cache (request_id, asset_id, origin_id, source_id, filename, mime_type, "
        "fingerprint, prompt, purpose) VALUES ('r', 'out', ?1, ?2, 'f', 'image/jpeg', 'x', 'p', 'reimagine')",
        lib_.asset_of_image(image_[5]), source_);
    // Indexed: i1 by a local vector, v1 by a local frame, i2 by a ready cloud index only.
    std::vector<float> unit(1152, 0.0f);
    unit[0] = 1.0f;
    db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, image_[1]).bind_blob(2, db::vector_blob(unit)).run();
    db.prepare("INSERT INTO video_embeddings(video_id, vector) VALUES (?1, ?2)").bind(1, video_[1]).bind_blob(2, db::vector_blob(unit)).run();
    db.execute("INSERT INTO cloud_asset_index_state (asset_id, status) VALUES (?1, 'ready'), (?2, 'pending')",
               lib_.asset_of_image(image_[2]), lib_.asset_of_image(image_[3]));
  }

  // The pages a full browse page asks of the page cache (with the memory map off, every one).
  int pages_read(const MediaSearchFilters& f) {
    sqlite3* handle = lib_.db().raw();
    int current = 0, highest = 0, total = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &current, &highest, 1);
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
    EXPECT_EQ(browse_media(lib_.db(), f).size(), f.limit);
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &current, &highest, 1);
    total += current;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
    return total + current;
  }

  // The names of the assets the filters select (through the browse, which runs the sub-select).
  std::set<std::string> selected(MediaSearchFilters f) {
    f.limit = 100;
    std::set<std::string> out;
    for (const auto& hit : browse_media(lib_.db(), f)) out.insert(name_.at(hit.asset_id));
    return out;
  }

  // The page the plain candidate sub-select gives, as asset ids.
  std::vector<std::string> reference(const MediaSearchFilters& f) {
    const FilterSql candidates = search_filter_sql(f, "a.id");
    const char* dir = f.sort == MediaSearchSort::Oldest ? "ASC" : "DESC";
    auto q = lib_.db().prepare(fmt::format(
        "SELECT a.id FROM media_assets a JOIN devices d ON d.id = a.device_id JOIN media_sources s ON s.id = "
        "a.source_id AND s.deleted_at IS NULL WHERE a.id IN ({0}) ORDER BY COALESCE(CAST(a.modified_at AS INTEGER), "
        "CAST(a.captured_at AS INTEGER)) {1}, a.id {1} LIMIT ? OFFSET ?",
        candidates.sql, dir));
    const int next = bind_values(q, 1, candidates.values);
    q.bind(next, static_cast<std::int64_t>(f.limit)).bind(next + 1, static_cast<std::int64_t>(f.offset));
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  }

  // Every page of three over each sort and the first offsets, browsed and by the sub-select.
  void compare_every_page(const char* name, const std::function<void(MediaSearchFilters&)>& set) {
    for (const auto sort : {MediaSearchSort::Relevance, MediaSearchSort::Newest, MediaSearchSort::Oldest}) {
      for (std::uint64_t offset = 0; offset <= 8; ++offset) {
        SCOPED_TRACE(fmt::format("{}, sort {}, offset {}", name, static_cast<int>(sort), offset));
        MediaSearchFilters f;
        set(f);
        f.sort = sort;
        f.offset = offset;
        f.limit = 3;
        std::vector<std::string> page;
        for (const auto& hit : browse_media(lib_.db(), f)) page.push_back(hit.asset_id);
        EXPECT_EQ(page, reference(f));
      }
    }
  }

  MediaLibrary lib_;
  std::int64_t folder_ = 0;
  std::string source_;
  std::map<int, std::int64_t> image_, video_;
  std::map<std::string, std::string> name_;
};

TEST_F(SearchFilterTest, EachClauseSelectsItsAssetsAndBindsItsValues) {
  using Set = std::set<std::string>;
  struct Case {
    const char* name;
    std::function<void(MediaSearchFilters&)> set;
    Set expected;
    std::size_t bound;
  };
  const Case cases[] = {
      {"no filter", [](auto&) {}, {"i1", "i2", "i3", "i4", "i5", "v1", "v2"}, 0},
      {"media type image", [](auto& f) { f.media_type = "image"; }, {"i1", "i2", "i3", "i4", "i5"}, 1},
      {"media type video", [](auto& f) { f.media_type = "video"; }, {"v1", "v2"}, 1},
      {"other source", [](auto& f) { f.source_id = "no-such-source"; }, {}, 1},
      {"this source", [this](auto& f) { f.source_id = source_; }, {"i1", "i2", "i3", "i4", "i5", "v1", "v2"}, 1},
      {"other device", [](auto& f) { f.device_id = "cloud:onedrive"; }, {}, 1},
      {"this device", [this](auto& f) { f.device_id = lib_.device_id(); }, {"i1", "i2", "i3", "i4", "i5", "v1", "v2"}, 1},
      {"captured from (inclusive)", [](auto& f) { f.captured_from = 300; }, {"i3", "i4", "i5", "v2"}, 1},
      {"captured to (inclusive)", [](auto& f) { f.captured_to = 200; }, {"i1", "i2", "v1"}, 1},
      {"captured range", [](auto& f) { f.captured_from = 150; f.captured_to = 350; }, {"i2", "i3", "v1", "v2"}, 2},
      {"one person, either face", [](auto& f) { f.people = {{1, 2}}; }, {"i1", "i2", "v1"}, 4},
      {"a removed face assignment does not count", [](auto& f) { f.people = {{3}}; }, {"i2"}, 2},
      {"two people must both show", [](auto& f) { f.people = {{1, 2}, {3}}; }, {"i2"}, 6},
      {"a person with three faces binds six", [](auto& f) { f.people = {{1, 2, 3}}; }, {"i1", "i2", "v1"}, 6},
      {"a person without faces matches nothing", [](auto& f) { f.people = {{}}; }, {}, 0},
      {"collection with an image and a video", [](auto& f) { f.collection_ids = {1}; }, {"i1", "v2"}, 2},
      {"a removed collection image does not count", [](auto& f) { f.collection_ids = {2}; }, {"i3"}, 2},
      {"any of two collections", [](auto& f) { f.collection_ids = {1, 2}; }, {"i1", "i3", "v2"}, 4},
      {"group: images only, removed excluded", [](auto& f) { f.group_ids = {1}; }, {"i4"}, 1},
      {"a group without members", [](auto& f) { f.group_ids = {9}; }, {}, 1},
      {"favourite images and videos", [](auto& f) { f.favorites_only = true; }, {"i5", "v2"}, 0},
      {"a set of one left after a mark is no duplicate", [](auto& f) { f.duplicates_only = true; }, {}, 0},
      {"reimagines, local or hosted", [](auto& f) { f.has_reimagines_only = true; }, {"i4", "i5"}, 0},
      {"indexed: local vectors or a ready cloud index", [](auto& f) { f.indexing_state = "indexed"; }, {"i1", "i2", "v1"}, 0},
      {"unindexed", [](auto& f) { f.indexing_state = "unindexed"; }, {"i3", "i4", "i5", "v2"}, 0},
      {"indexing state is case-sensitive", [](auto& f) { f.indexing_state = "Indexed"; }, {"i1", "i2", "i3", "i4", "i5", "v1", "v2"}, 0},
      {"empty indexing state", [](auto& f) { f.indexing_state = ""; }, {"i1", "i2", "i3", "i4", "i5", "v1", "v2"}, 0},
      {"clauses hold together", [](auto& f) { f.media_type = "image"; f.people = {{1}}; f.collection_ids = {1}; f.indexing_state = "indexed"; }, {"i1"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSearchFilters f;
    c.set(f);
    EXPECT_EQ(selected(f), c.expected);
    const FilterSql sql = search_filter_sql(f, "a.id");
    EXPECT_EQ(sql.values.size(), c.bound);
    EXPECT_EQ(static_cast<std::size_t>(std::count(sql.sql.begin(), sql.sql.end(), '?')), c.bound);
  }
}

// The filter picks the pictures the duplicates view shows: sets of at least two members whose
// asset is live and that have an embedding.
TEST_F(SearchFilterTest, DuplicatesAreSetsOfTwoOrMoreLiveMembers) {
  auto& db = lib_.db();
  std::vector<float> unit(1152, 0.0f);
  unit[0] = 1.0f;
  for (int n : {3, 4, 5})
    db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, image_[n]).bind_blob(2, db::vector_blob(unit)).run();
  db.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, 2, ?2), (?1, 2, ?3)", folder_,
             image_[4], image_[5]);
  MediaSearchFilters f;
  f.duplicates_only = true;
  EXPECT_EQ(selected(f), (std::set<std::string>{"i4", "i5"}));

  struct Case {
    const char* name;
    const char* change;
    const char* undo;
    int image;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"a member without an embedding leaves a set of one", "DELETE FROM image_embeddings WHERE id = ?1",
       "INSERT INTO image_embeddings(id, vector) SELECT ?1, vector FROM image_embeddings WHERE id = (SELECT MIN(id) "
       "FROM image_embeddings)",
       5, {}},
      {"a deleted member leaves a set of one", "UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1",
       "UPDATE media_assets SET deleted_at = NULL WHERE legacy_image_id = ?1", 5, {}},
      {"a third live member joins the set",
       "INSERT INTO duplicate_items (folder_id, cluster_id, image_id) SELECT folder_id, 2, id FROM images WHERE id = ?1",
       "DELETE FROM duplicate_items WHERE cluster_id = 2 AND image_id = ?1", 3, {"i3", "i4", "i5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute(c.change, image_[c.image]);
    EXPECT_EQ(selected(f), c.expected);
    db.execute(c.undo, image_[c.image]);
    EXPECT_EQ(selected(f), (std::set<std::string>{"i4", "i5"}));
  }
}

// A browse page's plan under each membership filter over every source, with and without a media
// type: the members are read through the legacy ids. Walking every asset of the type in page
// order to test membership cost ~50 ms for a ten-picture group among 100,000 pictures, five
// times reading its members; a plain browse does walk the type-led index and stops at the page.
TEST_F(SearchFilterTest, MembershipPagesReadTheirMembersAndPlainPagesWalkThePageOrder) {
  const std::string image_idx = "media_assets_legacy_image_idx (legacy_image_id=?)";
  const std::string video_idx = "media_assets_legacy_video_idx (legacy_video_id=?)";
  const std::string type_walk = "media_assets_type_browse_idx";
  struct Case {
    const char* name;
    const char* media_type;  // or none
    std::function<void(MediaSearchFilters&)> set;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"plain, images", "image", [](auto&) {}, {type_walk + " (media_type=?)"}, {"TEMP B-TREE"}},
      {"group", nullptr, [](auto& f) { f.group_ids = {1}; }, {image_idx}, {type_walk}},
      {"group, images", "image", [](auto& f) { f.group_ids = {1}; }, {image_idx}, {type_walk}},
      {"collection", nullptr, [](auto& f) { f.collection_ids = {1}; }, {image_idx, video_idx}, {type_walk}},
      {"collection, videos", "video", [](auto& f) { f.collection_ids = {1}; }, {image_idx, video_idx}, {type_walk}},
      {"person", nullptr, [](auto& f) { f.people = {{1, 2}}; }, {image_idx, video_idx}, {type_walk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSearchFilters f;
    if (c.media_type) f.media_type = std::string(c.media_type);
    c.set(f);
    const FilterSql where = search_filter_conditions(f);
    auto plan = lib_.db().prepare(
        "EXPLAIN QUERY PLAN SELECT a.id FROM media_assets a WHERE " + where.sql +
        " ORDER BY COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS INTEGER)) DESC, a.id DESC LIMIT 100");
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    for (const auto& step : c.present) EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
    for (const auto& step : c.absent) EXPECT_EQ(steps.find(step), std::string::npos) << step << "\n" << steps;
  }
}

TEST_F(SearchFilterTest, ValuesAreBoundInClauseOrderAndNeverSpliced) {
  MediaSearchFilters f;
  f.media_type = "image";
  f.source_id = "s' OR 1=1 --";
  f.device_id = "d";
  f.captured_from = 10;
  f.captured_to = 20;
  f.people = {{7, 8}};
  f.collection_ids = {3};
  f.group_ids = {4, 5};
  const FilterSql sql = search_filter_sql(f, "a.legacy_image_id");
  const std::vector<BoundValue> expected = {std::string("image"), std::string("s' OR 1=1 --"), std::string("d"),
                                            std::int64_t{10}, std::int64_t{20}, std::int64_t{7}, std::int64_t{8},
                                            std::int64_t{7}, std::int64_t{8}, std::int64_t{3}, std::int64_t{3},
                                            std::int64_t{4}, std::int64_t{5}};
  EXPECT_EQ(sql.values, expected);
  EXPECT_EQ(sql.sql.find("OR 1=1"), std::string::npos);
  EXPECT_EQ(sql.sql.find("SELECT a.legacy_image_id FROM media_assets a"), 0u);
  EXPECT_TRUE(selected(f).empty());
}

TEST_F(SearchFilterTest, CaptureBoundsReadNullAsNoMatchAndTextAsZero) {
  auto& db = lib_.db();
  db.execute("UPDATE media_assets SET captured_at = NULL WHERE id = ?1", lib_.asset_of_image(image_[1]));
  db.execute("UPDATE media_assets SET captured_at = 'yesterday' WHERE id = ?1", lib_.asset_of_image(image_[2]));
  MediaSearchFilters f;
  f.media_type = "image";
  f.captured_to = 0;
  EXPECT_EQ(selected(f), (std::set<std::string>{"i2"}));
  f.captured_to.reset();
  f.captured_from = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(selected(f), (std::set<std::string>{"i2", "i3", "i4", "i5"}));
}

TEST_F(SearchFilterTest, BrowseOrdersByModifiedElseCapturedTimeWithIdTies) {
  auto& db = lib_.db();
  // i1 loses its modification time and is placed by its capture time (100); i2 and i3 tie at 250.
  db.execute("UPDATE media_assets SET modified_at = NULL WHERE id = ?1", lib_.asset_of_image(image_[1]));
  db.execute("UPDATE media_assets SET modified_at = 250 WHERE id IN (?1, ?2)", lib_.asset_of_image(image_[2]),
             lib_.asset_of_image(image_[3]));
  const std::string a2 = lib_.asset_of_image(image_[2]), a3 = lib_.asset_of_image(image_[3]);
  const std::string low = std::min(a2, a3) == a2 ? "i2" : "i3", high = low == "i2" ? "i3" : "i2";
  auto page = [&](MediaSearchSort sort, std::uint64_t offset, std::uint64_t limit) {
    MediaSearchFilters f;
    f.media_type = "image";
    f.sort = sort;
    f.offset = offset;
    f.limit = limit;
    std::vector<std::string> out;
    for (const auto& hit : browse_media(db, f)) {
      out.push_back(name_.at(hit.asset_id));
      EXPECT_EQ(hit.distance, 0.0);
      EXPECT_FALSE(hit.segment_start_ms);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(page(MediaSearchSort::Newest, 0, 10), (V{"i5", "i4", high, low, "i1"}));
  EXPECT_EQ(page(MediaSearchSort::Relevance, 0, 10), (V{"i5", "i4", high, low, "i1"}));
  EXPECT_EQ(page(MediaSearchSort::Oldest, 0, 10), (V{"i1", low, high, "i4", "i5"}));
  // Pages split inside the tie neither repeat nor skip.
  EXPECT_EQ(page(MediaSearchSort::Oldest, 1, 1), (V{low}));
  EXPECT_EQ(page(MediaSearchSort::Oldest, 2, 1), (V{high}));
  EXPECT_TRUE(page(MediaSearchSort::Oldest, 0, 0).empty());
}

// The browse reads its filters on the outer query (so the page index can order it); every page
// must be the one the plain candidate sub-select gives, ties, NULL times and dead rows included.
TEST_F(SearchFilterTest, BrowsePagesMatchTheCandidateSubSelect) {
  auto& db = lib_.db();
  db.execute("UPDATE media_assets SET modified_at = NULL WHERE id = ?1", lib_.asset_of_image(image_[1]));
  db.execute("UPDATE media_assets SET modified_at = 250 WHERE id IN (?1, ?2, ?3)", lib_.asset_of_image(image_[2]),
             lib_.asset_of_image(image_[3]), lib_.asset_of_video(video_[1]));
  db.execute("UPDATE media_assets SET modified_at = NULL, captured_at = NULL WHERE id = ?1",
             lib_.asset_of_video(video_[2]));
  // A deleted asset, and a second source that was removed with an asset of its own.
  const auto gone = lib_.add_image(folder_, (lib_.media_dir() / "gone.jpg").string(), 260, 260);
  db.execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", gone);
  const auto other = lib_.add_folder(lib_.media_dir() / "other");
  lib_.add_image(other, (lib_.media_dir() / "other" / "o.jpg").string(), 270, 270);
  db.execute("UPDATE media_sources SET deleted_at = 1 WHERE id = (SELECT source_uuid FROM folders WHERE id = ?1)",
             other);

  const std::string other_source = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1", other).value();
  const std::string device = lib_.device_id();
  const std::vector<std::pair<const char*, std::function<void(MediaSearchFilters&)>>> shapes = {
      {"everything", [](auto&) {}},
      {"source and type (the page index)", [this](auto& f) { f.source_id = source_; f.media_type = "image"; }},
      {"source, both types", [this](auto& f) { f.source_id = source_; }},
      {"removed source", [&](auto& f) { f.source_id = other_source; f.media_type = "image"; }},
      {"group", [this](auto& f) { f.source_id = source_; f.group_ids = {1}; }},
      {"people and collections", [](auto& f) { f.people = {{1, 2}}; f.collection_ids = {1, 2}; }},
      {"capture range", [](auto& f) { f.captured_from = 150; f.captured_to = 400; }},
      // Membership alone is decided on the members and the catalogue of live assets.
      {"group over every source", [](auto& f) { f.group_ids = {1, 2}; }},
      {"collections", [](auto& f) { f.collection_ids = {1, 2}; }},
      {"collection, videos", [](auto& f) { f.collection_ids = {1}; f.media_type = "video"; }},
      {"collection and group", [](auto& f) { f.collection_ids = {1, 2}; f.group_ids = {1, 2}; }},
      {"collection of a removed source", [&](auto& f) { f.collection_ids = {1, 2}; f.source_id = other_source; }},
      {"collection, device and capture range",
       [&](auto& f) {
         f.collection_ids = {1, 2};
         f.device_id = device;
         f.captured_from = 100;
         f.captured_to = 300;
       }},
  };
  // Members whose assets the other statements drop: deleted, of a removed source, removed from the
  // group, and one whose times are not plain integers.
  db.execute("INSERT INTO groups (id, name, folder_id) VALUES (2, 'g2', ?1)", folder_);
  db.execute("INSERT INTO group_images (group_id, image_id, is_removed) VALUES (2, ?1, 0), (2, ?2, 0), (2, ?3, 0), "
             "(2, ?4, 1), (2, NULL, 0)",
             gone, image_[1], image_[2], image_[3]);
  db.execute("INSERT INTO collection_images (collection_id, image_id, is_removed) VALUES (2, ?1, 0), (1, ?2, 0), "
             "(1, ?3, 0)",
             db.query_int64("SELECT id FROM images WHERE folder_id = ?1", other).value(), image_[2], image_[4]);
  db.execute("UPDATE media_assets SET modified_at = 1e20, captured_at = 300 WHERE id = ?1",
             lib_.asset_of_image(image_[4]));
  db.execute("UPDATE media_assets SET modified_at = '250.9' WHERE id = ?1", lib_.asset_of_image(image_[1]));
  for (const auto& [name, set] : shapes) compare_every_page(name, set);
  // The catalogue and the browse order follow writes made after they were read.
  db.execute("UPDATE media_assets SET modified_at = 50 WHERE id = ?1", lib_.asset_of_image(image_[2]));
  db.execute("UPDATE media_assets SET deleted_at = 1 WHERE id = ?1", lib_.asset_of_image(image_[3]));
  db.execute("UPDATE media_sources SET deleted_at = NULL WHERE id = ?1", other_source);
  compare_every_page("collections after writes", [](auto& f) { f.collection_ids = {1, 2}; });
  compare_every_page("group after writes", [](auto& f) { f.group_ids = {2}; });
  compare_every_page("everything after writes", [](auto&) {});
  compare_every_page("pictures of a source after writes", [this](auto& f) { f.source_id = source_; f.media_type = "image"; });
  // A live asset that lost its image id is still browsed, though no search can return it.
  const std::string unlinked = lib_.asset_of_image(image_[5]);
  db.execute("UPDATE media_assets SET legacy_image_id = NULL WHERE id = ?1", unlinked);
  compare_every_page("everything, an asset without its picture", [](auto&) {});
  compare_every_page("pictures, an asset without its picture", [](auto& f) { f.media_type = "image"; });
  vector_index::clear_vector_index();  // as a new start finds it
  compare_every_page("everything, an asset without its picture, after a start", [](auto&) {});
  db.execute("UPDATE media_assets SET legacy_image_id = ?1 WHERE id = ?2", image_[5], unlinked);
  compare_every_page("everything, the picture back", [](auto&) {});
}

// While the catalogue is being built (at start, by the background preparation) a browse page is
// walked from the browse index instead of waiting for the build, and is the page the statement
// gives, over every source or a group or collection.
TEST_F(SearchFilterTest, BrowsePagesDoNotWaitForTheCatalogueBeingBuilt) {
  auto& db = lib_.db();
  // Members the statements drop: deleted, of a removed source, without a time.
  const auto gone = lib_.add_image(folder_, (lib_.media_dir() / "gone.jpg").string(), 260, 260);
  db.execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", gone);
  const auto other = lib_.add_folder(lib_.media_dir() / "other");
  const auto elsewhere = lib_.add_image(other, (lib_.media_dir() / "other" / "o.jpg").string(), 270, 270);
  db.execute("UPDATE media_sources SET deleted_at = 1 WHERE id = (SELECT source_uuid FROM folders WHERE id = ?1)",
             other);
  db.execute("UPDATE media_assets SET modified_at = NULL, captured_at = NULL WHERE id = ?1",
             lib_.asset_of_image(image_[2]));
  // Ties on the time key, and a live asset without its picture, which only the statement returns.
  db.execute("UPDATE media_assets SET modified_at = 300 WHERE id IN (?1, ?2)", lib_.asset_of_image(image_[1]),
             lib_.asset_of_video(video_[1]));
  db.execute("UPDATE media_assets SET legacy_image_id = NULL WHERE id = ?1", lib_.asset_of_image(image_[5]));
  db.execute("INSERT INTO group_images (group_id, image_id, is_removed) VALUES (1, ?1, 0), (1, ?2, 0), (1, ?3, 0), "
             "(1, ?4, 0)",
             gone, elsewhere, image_[2], image_[3]);
  db.execute("INSERT INTO collection_images (collection_id, image_id, is_removed) VALUES (1, ?1, 0), (1, ?2, 0)",
             image_[2], elsewhere);
  const std::string device = lib_.device_id();

  vector_index::set_vector_index_enabled(true);
  vector_index::clear_vector_index();
  std::mutex mutex;
  std::condition_variable changed;
  bool building = false, released = false, released_late = false;
  vector_index::set_before_catalogue_build_for_tests([&] {
    std::unique_lock lock(mutex);
    building = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::thread builder([&] {
    db::Db reader = db::open_database_reader(lib_.library_dir() / "data.db");
    (void)vector_index::catalogue_for(reader);
  });
  // Lets the build go after a while even where a page waits for it, so a failure does not hang.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; })) {
      released = released_late = true;
      changed.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return building; });
  }
  compare_every_page("everything", [](auto&) {});
  compare_every_page("pictures", [](auto& f) { f.media_type = "image"; });
  compare_every_page("videos of this device", [&](auto& f) { f.media_type = "video"; f.device_id = device; });
  compare_every_page("a removed source", [&](auto& f) { f.source_id = lib_.db().query_text(
      "SELECT source_uuid FROM folders WHERE id = ?1", other).value(); });
  compare_every_page("capture range", [](auto& f) { f.captured_from = 150; f.captured_to = 400; });
  compare_every_page("no such type", [](auto& f) { f.media_type = "audio"; });
  compare_every_page("group", [](auto& f) { f.group_ids = {1}; });
  compare_every_page("collections", [](auto& f) { f.collection_ids = {1, 2}; });
  compare_every_page("collection, videos", [](auto& f) { f.collection_ids = {1}; f.media_type = "video"; });
  compare_every_page("collection and group", [](auto& f) { f.collection_ids = {1, 2}; f.group_ids = {1}; });
  compare_every_page("group, this source and device",
                     [&](auto& f) { f.group_ids = {1}; f.source_id = source_; f.device_id = device; });
  compare_every_page("collection, no such source", [](auto& f) { f.collection_ids = {1}; f.source_id = "none"; });
  compare_every_page("collection, capture range",
                     [](auto& f) { f.collection_ids = {1, 2}; f.captured_from = 150; f.captured_to = 400; });
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(released_late) << "a page waited for the catalogue's build";
    released = true;
    changed.notify_all();
  }
  watchdog.join();
  builder.join();
  vector_index::set_before_catalogue_build_for_tests(nullptr);
  // The built catalogue gives the same pages.
  compare_every_page("group, built", [](auto& f) { f.group_ids = {1}; });
  compare_every_page("collections, built", [](auto& f) { f.collection_ids = {1, 2}; });
  compare_every_page("pictures, built", [](auto& f) { f.media_type = "image"; });
}

// A page of a group or a collection reads the members and the page's own rows; reading each
// member's asset row cost a page of the file per member (about 80 ms for 5,000 members among
// 100,000 pictures on a connection that has to map the file again).
TEST_F(SearchFilterTest, MembershipPageReadsItsRowsNotEveryMembersRow) {
  auto& db = lib_.db();
  constexpr int kPictures = 3000;
  constexpr int kEvery = 10;
  {
    db::Transaction tx(db);
    auto insert = db.prepare(
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?3)");
    for (int n = 0; n < kPictures; ++n) {
      insert.bind(1, (lib_.media_dir() / fmt::format("many{}.jpg", n)).string()).bind(2, folder_).bind(3, 1000 + n).run();
    }
    db.execute("INSERT INTO groups (id, name, folder_id) VALUES (3, 'many', ?1)", folder_);
    db.execute("INSERT INTO collections (id, name, folder_id) VALUES (3, 'many', ?1)", folder_);
    db.execute("INSERT INTO group_images (group_id, image_id, is_removed) SELECT 3, id, 0 FROM images "
               "WHERE path LIKE '%many%' AND id % ?1 = 0",
               std::int64_t{kEvery});
    db.execute("INSERT INTO collection_images (collection_id, image_id, is_removed) SELECT 3, id, 0 FROM images "
               "WHERE path LIKE '%many%' AND id % ?1 = 1",
               std::int64_t{kEvery});
    tx.commit();
  }
  // Every page through the page cache, so each page asked for is counted.
  db.execute_batch("PRAGMA mmap_size = 0");
  for (const bool group : {true, false}) {
    SCOPED_TRACE(group ? "group" : "collection");
    MediaSearchFilters f;
    (group ? f.group_ids : f.collection_ids) = {3};
    f.sort = MediaSearchSort::Newest;
    f.limit = 20;
    f.offset = 100;
    (void)browse_media(db, f);  // a session already running: statements and the catalogue in place
    EXPECT_LT(pages_read(f), kPictures / kEvery);
  }
}

// A browse page deep in the library reads its own rows, not every row before it in the order: the
// statement sorted or stepped over them all (1.3 s at offset 90,000 among 100,000 pictures).
TEST_F(SearchFilterTest, DeepBrowsePageReadsItsRowsNotEveryRowBeforeIt) {
  auto& db = lib_.db();
  constexpr int kPictures = 3000;
  {
    db::Transaction tx(db);
    auto insert = db.prepare(
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?3)");
    for (int n = 0; n < kPictures; ++n) {
      insert.bind(1, (lib_.media_dir() / fmt::format("deep{}.jpg", n)).string()).bind(2, folder_).bind(3, 1000 + n).run();
    }
    tx.commit();
  }
  db.execute_batch("PRAGMA mmap_size = 0");
  struct Case {
    const char* name;
    std::optional<std::string> type;
    MediaSearchSort sort;
  };
  const Case cases[] = {{"every type, newest", std::nullopt, MediaSearchSort::Newest},
                        {"every type, oldest", std::nullopt, MediaSearchSort::Oldest},
                        {"pictures, newest", "image", MediaSearchSort::Newest},
                        {"pictures of a source, oldest", "image", MediaSearchSort::Oldest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSearchFilters f;
    f.media_type = c.type;
    if (std::string_view(c.name).find("source") != std::string_view::npos) f.source_id = source_;
    f.sort = c.sort;
    f.limit = 20;
    f.offset = kPictures - 40;
    (void)browse_media(db, f);  // a session already running: statements and the catalogue in place
    // The page's 20 rows with their devices and sources take about 120 page reads; the statement
    // took 360 walking one source's page index and over 6,000 for every source.
    EXPECT_LT(pages_read(f), 200);
  }
}

TEST_F(SearchFilterTest, SearchableCandidatesAndLegacyIds) {
  auto& db = lib_.db();
  MediaSearchFilters f;
  EXPECT_TRUE(has_searchable_candidates(db, f));
  f.group_ids = {1};  // i4 only: no vector, no ready cloud index
  EXPECT_FALSE(has_searchable_candidates(db, f));
  f.group_ids.clear();
  f.collection_ids = {2};  // i3: its cloud index is pending
  EXPECT_FALSE(has_searchable_candidates(db, f));
  f.people = {{1, 2, 3}};
  f.collection_ids.clear();
  f.media_type = "image";  // i1 (vector), i2 (ready cloud index)
  EXPECT_TRUE(has_searchable_candidates(db, f));

  EXPECT_EQ(asset_id_for_legacy_media(db, "video", video_[2]), lib_.asset_of_video(video_[2]));
  db.execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", image_[4]);
  struct Case {
    std::string type;
    std::int64_t id;
    std::string message;
  };
  const Case failures[] = {
      {"image", image_[4], fmt::format("image {} has no media identity: Query returned no rows", image_[4])},
      {"video", 999, "video 999 has no media identity: Query returned no rows"},
      {"Image", image_[1], "media type must be image or video"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.type);
    try {
      asset_id_for_legacy_media(db, c.type, c.id);
      ADD_FAILURE() << "no error";
    } catch (const SearchError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrova::search
