/*
 * Checks the listing of images and videos against a real temporary library: plain pages, filters,
 * similar-to and term searches, error messages and the JSON reply. The fixture gives each test two
 * folders and an AppServices to pass to list_images and list_videos, while rows are added or
 * altered directly through the library's database. Searches run against hooks that a test
 * installs, so the hits are fixed and only the way they become rows is under test. Paging depends
 * on the order of calls, since a page that follows the previous one may be read differently from
 * one fetched out of turn.
 */
#include "media/media_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/app_state.h"
#include "media/images.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"

namespace kestrova::media_listing {
namespace {
namespace fs = std::filesystem;
using test::MediaLibrary;

// Sets only folder, offset and limit; the filters and search fields keep their defaults, and tests
// add them afterwards.
ListArgs page(std::int64_t folder, std::int64_t offset, std::int64_t limit) {
  ListArgs a;
  a.folder_id = folder;
  a.offset = offset;
  a.limit = limit;
  return a;
}

// Keeps the order of the records, so comparing the result checks sorting as well as membership.
std::vector<std::int64_t> ids(const std::vector<ImageRecord>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

class MediaListing : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = lib_.add_folder(lib_.media_dir());
    // On disk this folder lies inside the first one, yet its rows must stay out of the first
    // folder's pages.
    other_ = lib_.add_folder(lib_.media_dir() / "other");
    services_.library_dir = lib_.library_dir();
    services_.state = std::make_shared<AppState>();
  }
  // The search hooks outlive a single test and often capture its local variables by reference, so
  // they are cleared before the next test runs.
  void TearDown() override { set_search_hooks({}); }
  MediaLibrary lib_;
  std::int64_t folder_ = 0;
  std::int64_t other_ = 0;
  AppServices services_;
};

TEST_F(MediaListing, PagesAFolderNewestFirst) {
  // Capture times out of insertion order; one row of another folder that must never show.
  const std::int64_t times[] = {500, 100, 900, 300, 700};
  // Holds the ids in insertion order, so index 0 is time 500, 1 is 100, 2 is 900, 3 is 300 and 4
  // is 700.
  std::vector<std::int64_t> image_ids;
  for (std::int64_t t : times) {
    image_ids.push_back(lib_.add_image(folder_, (lib_.media_dir() / fmt::format("{}.jpg", t)).string(), t, t));
  }
  // At 1000 this row is newer than all the others and would lead the first page if the folder
  // filter failed.
  lib_.add_image(other_, (lib_.media_dir() / "other" / "x.jpg").string(), 1000, 1000);
  // The modification time leads; the capture time stands in when it is missing.
  auto late = lib_.add_image(folder_, (lib_.media_dir() / "late.jpg").string(), 50, 50);
  // The row was added with time 50 and would come last; with the capture time of 800 as its key it
  // belongs between 900 and 700.
  lib_.db().execute("UPDATE media_assets SET modified_at = NULL, captured_at = '800' WHERE legacy_image_id = ?1", late);

  auto first = list_images(services_, page(folder_, 0, 3));
  ASSERT_TRUE(first.ok()) << first.error().display_message;
  // The six rows sort as 900, 800, 700, 500, 300, 100, and the first page takes the first three.
  EXPECT_EQ(ids(first.value()), (std::vector<std::int64_t>{image_ids[2], late, image_ids[4]}));
  auto second = list_images(services_, page(folder_, 3, 3));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids(second.value()), (std::vector<std::int64_t>{image_ids[0], image_ids[3], image_ids[1]}));
  // Offset 6 is exactly the end of the six rows: an empty page, not an error.
  auto beyond = list_images(services_, page(folder_, 6, 3));
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond.value().empty());

  // Plain pages show distance 0 and no thumbnail until one exists.
  EXPECT_EQ(first.value()[0].distance, 0.0f);
  EXPECT_EQ(first.value()[0].thumbnail_path, std::nullopt);
  // The file is named after the image id. No row is changed, so the listing must notice the
  // thumbnail on disk.
  test::write_file_bytes(lib_.library_dir() / "thumbnails" / fmt::format("{}.jpg", image_ids[2]), {1});
  auto again = list_images(services_, page(folder_, 0, 3));
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().size(), 3u);
  // The path the thumbnail was written at, and none for the rows of the same page without one.
  EXPECT_EQ(again.value()[0].thumbnail_path, images::thumbnail_path(lib_.library_dir(), again.value()[0]));
  EXPECT_EQ(again.value()[1].thumbnail_path, std::nullopt);
  EXPECT_EQ(again.value()[2].thumbnail_path, std::nullopt);

  // Capture-time bounds are inclusive.
  ListArgs bounded = page(folder_, 0, 10);
  bounded.start_timestamp = 300;
  bounded.end_timestamp = 700;
  auto within = list_images(services_, bounded);
  ASSERT_TRUE(within.ok());
  // Rows at exactly 300 and 700 are kept along with 500; the row captured at 800 falls outside.
  EXPECT_EQ(ids(within.value()), (std::vector<std::int64_t>{image_ids[4], image_ids[0], image_ids[3]}));

  // A deleted row leaves the page.
  lib_.db().execute("DELETE FROM images WHERE id = ?1", image_ids[2]);
  // With 900 gone, the row at 800 moves up to the first position.
  auto after = list_images(services_, page(folder_, 0, 1));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(ids(after.value()), (std::vector<std::int64_t>{late}));
}

TEST_F(MediaListing, BrowseWalksTheOrderedIndexInsteadOfSortingTheFolder) {
  // 37 and 50 share no factor, so i * 37 % 50 takes each value from 0 to 49 once, out of insertion
  // order: 0, 37, 24, 11 and so on. Rows read in id order would therefore come out unsorted.
  for (int i = 0; i < 50; ++i) {
    lib_.add_image(folder_, (lib_.media_dir() / fmt::format("{}.jpg", i)).string(), 1000 + i * 37 % 50, 2000 + i);
  }
  // Gathers table statistics, so that the planner chooses its plan from the real row counts.
  lib_.db().execute_batch("ANALYZE");
  auto query = gallery_media_query(lib_.db(), folder_, "image", 0, 96, std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    int sort;
    std::optional<std::int64_t> start;
    std::vector<std::int64_t> people;
  };
  const Case cases[] = {
      {"newest first", 0, std::nullopt, {}},
      {"oldest first", 2, std::nullopt, {}},
      {"time bound", 0, 1500, {}},
      {"two people", 0, std::nullopt, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a copy, so the settings of one do not leak into the next.
    MediaQuery shaped = query;
    shaped.sort = c.sort;
    shaped.start_timestamp = c.start;
    shaped.people_ids = c.people;
    // SQLite only describes the plan here and does not run the query, so the people ids 1 and 2
    // need not exist.
    auto plan = lib_.db().prepare("EXPLAIN QUERY PLAN " + browse_media_sql(shaped));
    // Column 3 of the plan output is the readable text of a step.
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    EXPECT_NE(steps.find("USING INDEX media_assets_browse_idx"), std::string::npos) << steps;
    // SQLite names a temporary B-tree when it has to sort or group rows itself. Without one, rows
    // come straight out in index order and a page can stop at its limit instead of reading the
    // whole folder.
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

TEST_F(MediaListing, ContinuedPagesEqualOffsetPages) {
  // Ten thousand rows with runs of equal keys and some without any key, so that ties and the
  // rows without a key sit inside pages and across their edges.
  {
    // One transaction for all the inserts spares a commit for each of the ten thousand rows.
    db::Transaction tx(lib_.db());
    for (int i = 0; i < 10000; ++i) {
      // Integer division gives runs of seven equal keys: i from 0 to 6 gets 1000, 7 to 13 gets
      // 1001, and the last four rows get 2428. As 96 is not a multiple of 7, page edges cut
      // through runs.
      lib_.add_image(folder_, (lib_.media_dir() / fmt::format("{}.jpg", i)).string(), 1000 + i / 7, 1000 + i / 7);
    }
    // About 103 rows lose both times, which is more than one page of 96 can hold.
    lib_.db().execute(
        "UPDATE media_assets SET modified_at = NULL, captured_at = NULL WHERE legacy_image_id % 97 = 0");
    tx.commit();
  }
  auto base = gallery_media_query(lib_.db(), folder_, "image", 0, 96, std::nullopt, std::nullopt, std::nullopt);
  // Compares asset ids in page order, so a swapped tie counts as a difference.
  auto page_ids = [&](const MediaQuery& q) {
    std::vector<std::string> out;
    for (const auto& row : browse_media_rows(lib_.db(), q)) out.push_back(row.hit.asset_id);
    return out;
  };
  for (int sort : {0, 2}) {
    SCOPED_TRACE(sort);
    MediaQuery q = base;
    q.sort = sort;
    // Pages read from the last one back never continue a previous page: the OFFSET form.
    std::vector<std::vector<std::string>> by_offset;
    // 9984 is 104 * 96, so reading starts with the last page, which holds the remaining 16 rows,
    // and covers 105 pages in all.
    for (std::int64_t offset = 9984; offset >= 0; offset -= 96) {
      q.offset = offset;
      // Inserting at the front puts the pages back into ascending order, so by_offset[n] is the
      // page at n * 96.
      by_offset.insert(by_offset.begin(), page_ids(q));
    }
    std::vector<std::string> seen;
    for (std::size_t n = 0; n < by_offset.size(); ++n) {
      // Now each offset starts where the page before it ended, which is the case in which a page
      // may continue from the last key seen.
      q.offset = static_cast<std::int64_t>(n) * 96;
      auto continued = page_ids(q);
      ASSERT_EQ(continued, by_offset[n]) << "page at " << q.offset;
      seen.insert(seen.end(), continued.begin(), continued.end());
    }
    // Together with the uniqueness check below, this shows that each row appears exactly once
    // across the pages.
    EXPECT_EQ(seen.size(), 10000u);
    std::sort(seen.begin(), seen.end());
    // After sorting, equal ids would be neighbours; unique returns the end only if there are none.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  }

  // Rows that come or go before the last key seen shift the OFFSET pages; the continued page
  // follows them.
  auto first = list_images(services_, page(folder_, 0, 96));
  ASSERT_TRUE(first.ok());
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The changes add up over the loop. The new row's key of 9000 is above the highest existing one,
  // 2428, so it enters at the very front. The other two pick rows 10 and 20 of the page read
  // above, so the third change still finds its row after the second has deleted another.
  const Change changes[] = {
      {"newer row added", [&] { lib_.add_image(folder_, (lib_.media_dir() / "new.jpg").string(), 9000, 9000); }},
      {"row on the previous page deleted",
       [&] { lib_.db().execute("DELETE FROM images WHERE id = ?1", first.value()[10].id); }},
      {"row of the previous page moved to the end by another thread's connection",
       [&] {
         // A separate connection makes the write bypass the one that lib_ holds, so the listing
         // cannot learn of it from its own writes. The join finishes the change before the next
         // page is read.
         std::thread([&] {
           auto other = db::open_library_database(lib_.library_dir());
           ASSERT_TRUE(other.ok());
           // A key of 1 is below the lowest other key, 1000, so the row leaves the first page and
           // everything after it moves up by one.
           other->execute("UPDATE media_assets SET modified_at = 1, captured_at = 1 WHERE legacy_image_id = ?1",
                          first.value()[20].id);
         }).join();
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Reads the first page again in each round, so that the page at 96 has a predecessor to
    // continue from; the change then falls between the two.
    ASSERT_TRUE(list_images(services_, page(folder_, 0, 96)).ok());
    change.apply();
    auto continued = list_images(services_, page(folder_, 96, 96));
    ASSERT_TRUE(continued.ok());
    auto fresh = list_images(services_, page(folder_, 96, 96));  // same offset again: no continuation
    ASSERT_TRUE(fresh.ok());
    // A continuation that kept to the old last key would repeat or skip a row compared with a
    // fresh read at the same offset.
    EXPECT_EQ(ids(continued.value()), ids(fresh.value()));
  }
}

TEST_F(MediaListing, FiltersByEveryGivenPerson) {
  auto a = lib_.add_image(folder_, (lib_.media_dir() / "a.jpg").string(), 1, 1);
  auto b = lib_.add_image(folder_, (lib_.media_dir() / "b.jpg").string(), 2, 2);
  lib_.db().execute("INSERT INTO faces (name, folder_id) VALUES ('p1', ?1)", folder_);
  auto p1 = lib_.db().last_insert_rowid();
  lib_.db().execute("INSERT INTO faces (name, folder_id) VALUES ('p2', ?1)", folder_);
  auto p2 = lib_.db().last_insert_rowid();
  // Adds three pairs in one statement: p1 with a, p2 with a, and p1 with b. Only a shows both
  // people.
  lib_.db().execute("INSERT INTO face_images (face_id, image_id) VALUES (?1, ?2), (?3, ?2), (?1, ?4)", p1, a, p2, b);
  ListArgs both = page(folder_, 0, 10);
  both.people_ids = std::vector<std::int64_t>{p1, p2};
  auto listed = list_images(services_, both);
  ASSERT_TRUE(listed.ok()) << listed.error().display_message;
  // b has just one of the two people and is left out, so the ids are combined with "and", not
  // "or".
  EXPECT_EQ(ids(listed.value()), (std::vector<std::int64_t>{a}));
  // A list that is given but empty counts as no filter; read literally as a set to match, it could
  // have removed every row.
  both.people_ids = std::vector<std::int64_t>{};
  listed = list_images(services_, both);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().size(), 2u);
}

TEST_F(MediaListing, VideosCarryANullMatchOnPlainPages) {
  auto v = lib_.add_video(folder_, (lib_.media_dir() / "v.mp4").string(), 5, 5);
  auto listed = list_videos(services_, page(folder_, 0, 10));
  ASSERT_TRUE(listed.ok()) << listed.error().display_message;
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].video.id, v);
  // The duration is the one the library helper stores for an added video.
  EXPECT_EQ(listed.value()[0].video.duration, 7);
  // There is no search behind a plain page, hence no matching moment in the video to report.
  EXPECT_EQ(listed.value()[0].match_timestamp_ms, std::nullopt);
}

TEST_F(MediaListing, FailuresUseTheirRows) {
  struct Case {
    ListArgs args;
    const char* display;
  };
  ListArgs negative = page(folder_, -1, 10);
  ListArgs no_folder = page(999, 0, 10);
  // The same kind of bad number as in a plain page, but the search term added next puts the
  // request on the search path, whose message differs.
  ListArgs search_negative = page(folder_, 0, -1);
  search_negative.search_term = "cat";
  ListArgs unknown_image = page(folder_, 0, 10);
  // Asking for images similar to a given one also counts as a search, so the unknown id is
  // reported with the search message.
  unknown_image.media_id = 4242;
  const Case cases[] = {
      {negative, "Could not set up query to list images"},
      {no_folder, "Could not set up query to list images"},
      {search_negative, "Could not set up image search"},
      {unknown_image, "Could not set up image search"},
  };
  for (const auto& c : cases) {
    auto listed = list_images(services_, c.args);
    // Stops here on success, because error() may only be read from a failed result.
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().display_message, c.display);
  }
  // A stale hit (live asset without its image row) fails the whole page.
  auto a = lib_.add_image(folder_, (lib_.media_dir() / "a.jpg").string(), 1, 1);
  lib_.db().execute("UPDATE media_assets SET legacy_image_id = NULL WHERE legacy_image_id = ?1", a);
  // The row is not quietly dropped from the page: one hit that cannot be resolved fails the whole
  // request.
  auto stale = list_images(services_, page(folder_, 0, 10));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().display_message, "Some images could not be loaded correctly");
}

TEST_F(MediaListing, SearchesGoThroughTheSearchServiceAndCacheTheirVectors) {
  auto a = lib_.add_image(folder_, (lib_.media_dir() / "a.jpg").string(), 1, 1);
  auto asset = lib_.asset_of_image(a);
  // Without the search subsystem a term and a similar-to request answer "unavailable".
  ListArgs term = page(folder_, 0, 10);
  term.search_term = "  cat ";
  // Marks the asset as indexed. Without an indexed asset the term would give an empty page before
  // any vector is asked for, as the "dog" search below shows.
  lib_.db().execute("INSERT INTO cloud_asset_index_state (asset_id, status) VALUES (?1, 'ready')", asset);
  auto unavailable = list_images(services_, term);
  ASSERT_FALSE(unavailable.ok());
  // The failure comes from the embedding step, which shows that the term got past the check for
  // indexed media.
  EXPECT_EQ(unavailable.error().method_name, "get_text_embedding");
  ListArgs similar = page(folder_, 0, 10);
  similar.media_id = a;
  auto no_similarity = list_images(services_, similar);
  ASSERT_FALSE(no_similarity.ok());
  EXPECT_EQ(no_similarity.error().display_message, "Could not retrieve images matching your search");

  int embeddings = 0;
  SearchHooks hooks;
  // Counts its calls and expects the term already trimmed, so the blanks around "  cat " must be
  // gone before the hook sees it.
  hooks.get_text_embedding = [&](const std::string& text, bool) -> Result<std::vector<float>> {
    ++embeddings;
    EXPECT_EQ(text, "cat");
    return std::vector<float>{0.5f};
  };
  // The vector must arrive unchanged from the embedding hook or the cache, with the media type set
  // by list_images.
  hooks.search_media_with_policy = [&](db::Db&, const std::vector<float>& v, const MediaQuery& q) {
    EXPECT_EQ(v, std::vector<float>{0.5f});
    EXPECT_EQ(q.media_type, "image");
    return std::vector<MediaSearchResult>{{asset, 0.25, std::nullopt, std::nullopt}};
  };
  set_search_hooks(hooks);
  // Both spellings trim to the same term, so the second round has to be served from the cached
  // vector.
  for (const char* t : {"  cat ", "cat"}) {
    term.search_term = t;
    auto found = list_images(services_, term);
    ASSERT_TRUE(found.ok()) << found.error().display_message;
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0].distance, 0.25f);
    // This test stores no embedding for the image; the 'ready' state alone makes it count as
    // indexed.
    EXPECT_TRUE(found.value()[0].is_indexed);
  }
  EXPECT_EQ(embeddings, 1);

  // With nothing indexed and local search off, no vector is asked for.
  lib_.db().execute("DELETE FROM cloud_asset_index_state");
  // A term not used before, so the unchanged count below cannot be explained by a cached vector.
  term.search_term = "dog";
  auto empty = list_images(services_, term);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  EXPECT_EQ(embeddings, 1);

  // A blank term counts as absent: the plain page.
  term.search_term = " \xe2\x80\x83 ";
  // The term is an em space, three bytes in UTF-8, between two ordinary blanks, so trimming has to
  // cover Unicode white space. Nothing is indexed any more, so a real term search would return no
  // rows; the one row shows that this is the plain page.
  auto plain = list_images(services_, term);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().size(), 1u);
}

// The hits' rows are read together; they must still come back in the hits' order with each
// hit's own distance or segment, and one hit without its row must still fail the page.
TEST_F(MediaListing, SearchHitsBecomeRowsInHitOrder) {
  const auto a = lib_.add_image(folder_, (lib_.media_dir() / "a.jpg").string(), 1, 1);
  const auto b = lib_.add_image(folder_, (lib_.media_dir() / "b.jpg").string(), 2, 2);
  const auto c = lib_.add_image(folder_, (lib_.media_dir() / "c.jpg").string(), 3, 3);
  const auto v = lib_.add_video(folder_, (lib_.media_dir() / "v.mp4").string(), 4, 4);
  // Only b gets an embedding, a blob of 1152 four-byte values, so that is_indexed can be told
  // apart between the rows below.
  lib_.db().prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, b).bind_blob(2, std::vector<std::uint8_t>(1152 * 4, 0)).run();
  std::vector<MediaSearchResult> hits;
  SearchHooks hooks;
  // Returns whatever hits holds at the time of the call, so assigning to it later changes the next
  // search. The callback for hits in the read is ignored, which leaves the rows to be read after
  // the search.
  hooks.search_similar_media = [&](db::Db&, const std::string&, const MediaQuery&, const HitsInRead&) { return hits; };
  set_search_hooks(hooks);
  ListArgs similar = page(folder_, 0, 10);
  similar.media_id = a;

  // The order c, a, b is neither by id, nor newest first, nor by distance, so only a listing that
  // keeps the hits' order can pass.
  hits = {{lib_.asset_of_image(c), 0.5, std::nullopt, std::nullopt}, {lib_.asset_of_image(a), 0.25, std::nullopt, std::nullopt},
          {lib_.asset_of_image(b), 0.75, std::nullopt, std::nullopt}};
  auto found = list_images(services_, similar);
  ASSERT_TRUE(found.ok()) << found.error().display_message;
  EXPECT_EQ(ids(found.value()), (std::vector<std::int64_t>{c, a, b}));
  EXPECT_EQ(found.value()[0].distance, 0.5f);
  EXPECT_EQ(found.value()[1].distance, 0.25f);
  EXPECT_EQ(found.value()[2].distance, 0.75f);
  // c has no embedding, while b, at index 2, has one.
  EXPECT_FALSE(found.value()[0].is_indexed);
  EXPECT_TRUE(found.value()[2].is_indexed);

  // The hits still name b's asset, but it is now marked as deleted, so the hit no longer leads to
  // a row.
  lib_.db().execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", b);
  auto stale = list_images(services_, similar);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().display_message, "Some images could not be loaded correctly");

  // The third value of a hit is the position of the match in milliseconds and comes back as
  // match_timestamp_ms.
  hits = {{lib_.asset_of_video(v), 0.5, 2500, std::nullopt}};
  ListArgs video = page(folder_, 0, 10);
  // For list_videos the similar-to id is that of a video, not of an image.
  video.media_id = v;
  auto videos = list_videos(services_, video);
  ASSERT_TRUE(videos.ok()) << videos.error().display_message;
  ASSERT_EQ(videos.value().size(), 1u);
  EXPECT_EQ(videos.value()[0].video.id, v);
  EXPECT_EQ(videos.value()[0].match_timestamp_ms, 2500);
}

// Hits handed over inside the search's read are read by their image ids alone: the page must be
// the one the statement by asset id gives after the read, and a hit without its row there must
// leave the page to that statement (and its failure).
TEST_F(MediaListing, HitsReadInTheSearchesReadGiveThePageReadAfterIt) {
  std::vector<std::int64_t> images;
  for (int i = 0; i < 4; ++i) {
    images.push_back(lib_.add_image(folder_, (lib_.media_dir() / fmt::format("{}.jpg", i)).string(), i, i));
    lib_.db()
        .prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
        .bind(1, images.back())
        .bind_blob(2, std::vector<std::uint8_t>(1152 * 4, 0))
        .run();
  }
  std::vector<MediaSearchResult> hits;
  // Switches the hook between handing the hits over during the search and only returning them at
  // the end.
  bool hand_over = false;
  int handed = 0;
  SearchHooks hooks;
  hooks.search_similar_media = [&](db::Db&, const std::string&, const MediaQuery&, const HitsInRead& in_read) {
    // The callback may be empty, so it is tested before use. The hits are returned in either case,
    // as the listing may still need them for the later read.
    if (hand_over && in_read) {
      in_read(hits);
      ++handed;
    }
    return hits;
  };
  set_search_hooks(hooks);
  ListArgs similar = page(folder_, 0, 10);
  similar.media_id = images[3];
  const auto listed = [&](bool in_read) {
    hand_over = in_read;
    auto found = list_images(services_, similar);
    EXPECT_TRUE(found.ok()) << found.error().display_message;
    // Compares whole replies as text, so a difference in any written field shows. A failed listing
    // gives an empty string, since it has no value to write.
    return found.ok() ? listing_json(found.value()).dump() : std::string();
  };

  const auto hit = [&](std::size_t i, double distance) {
    // The last field is the image's own id, which reading inside the search needs in place of the
    // asset id.
    return MediaSearchResult{lib_.asset_of_image(images[i]), distance, std::nullopt, images[i]};
  };
  hits = {hit(2, 0.125), hit(0, 0.5), hit(3, 0.75), hit(1, 1.0)};
  // The page read after the search serves as the reference for the other ways of reading it.
  const std::string after = listed(false);
  // Makes sure that the reference is a real page, as two failed listings would both be empty
  // strings and compare equal. 0.125 is exact in binary, so its text is the same for float and
  // double.
  EXPECT_NE(after.find("\"distance\":0.125"), std::string::npos);
  EXPECT_EQ(listed(true), after);
  // Shows that the listing did offer a callback; without it, the second reply would have come from
  // the same path as the first.
  EXPECT_EQ(handed, 1);

  // A hit without a legacy id: the rows are read after the search, as before.
  hits[1].legacy_id.reset();
  EXPECT_EQ(listed(true), after);

  // A hit whose image row is gone: the statement after the read decides, and fails the page.
  hits = {hit(2, 0.125), hit(0, 0.5)};
  // The hit keeps its legacy id, so the listing only finds out that the row is gone when it tries
  // to read it.
  lib_.db().execute("DELETE FROM images WHERE id = ?1", images[0]);
  // Set by hand because listed() expects success, whereas this call has to fail.
  hand_over = true;
  auto gone = list_images(services_, similar);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display_message, "Some images could not be loaded correctly");
}

}  // namespace
}  // namespace kestrova::media_listing

namespace kestrova::media_listing {
namespace {

// The reply is written without going through the records' text, and must still be that text's
// value to the byte: shortest floats, nulls, texts that are not ASCII or not UTF-8.
TEST(ListingJson, WritesWhatTheRecordsTextReadsBackAs) {
  const auto image = [](std::string path, std::optional<float> distance, std::optional<std::string> thumbnail) {
    ImageRecord r;
    r.id = 7;
    r.path = std::move(path);
    // The quote inside the hash has to be escaped in the written text.
    r.hash = "h\"7";
    r.folder_id = 3;
    r.is_indexed = true;
    r.distance = distance;
    r.thumbnail_path = std::move(thumbnail);
    // A negative time, one day before the start of 1970, checks that the sign is kept.
    r.created_at = -86400;
    r.modified_at = 1700000000;
    return r;
  };
  // 0.1f must come out as 0.1 and not as the longer digits of its double value. NaN has no form in
  // JSON and becomes null. The bytes ff and fe never occur in UTF-8, and c3 is a lead byte without
  // its second byte; to_json_text has to replace them, because parse rejects invalid UTF-8.
  const std::vector<ImageRecord> images = {
      image("/p/a.jpg", 0.1f, "/t/a.jpg"),
      image("/p/b.jpg", std::nullopt, std::nullopt),
      image("/p/ünï.jpg", 1.0e-30f, "/t/ünï.jpg"),
      image("/p/bad\xff\xfe.jpg", std::numeric_limits<float>::quiet_NaN(), "/t/\xc3.jpg"),
      image("/p/tab\t\x01.jpg", 0.81234567f, std::nullopt),
  };
  // Parsing and dumping the records' text first evens out spacing and key order, so the comparison
  // is about values and not layout.
  EXPECT_EQ(listing_json(images).dump(), nlohmann::json::parse(to_json_text(images)).dump());
  // No records must give an empty array, not null.
  EXPECT_EQ(listing_json(std::vector<ImageRecord>{}).dump(), "[]");

  VideoListItem plain;
  plain.video.id = 9;
  // The path holds the first two bytes of a three-byte character, cut off before the dot.
  plain.video.path = "/v/\xe2\x82.mp4";
  plain.video.hash = "v";
  plain.video.duration = 12;
  // Copies the first item and sets the two optional fields, so the pair covers both null and
  // filled values for them.
  VideoListItem matched = plain;
  matched.video.thumbnail_path = "/t/video_9.jpg";
  matched.match_timestamp_ms = 1500;
  const std::vector<VideoListItem> videos = {plain, matched};
  EXPECT_EQ(listing_json(videos).dump(), nlohmann::json::parse(to_json_text(videos)).dump());
}

}  // namespace
}  // namespace kestrova::media_listing
