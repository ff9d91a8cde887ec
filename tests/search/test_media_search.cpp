// The local semantic search: query checks, window and statement counts, the cut-off, the KNN
// bound, best frames, orders, the similar-media search, and the in-memory scan pinned against
// the plain statements.
#include "search/media_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "library/db_changes.h"
#include "media/images.h"
#include "media/media_listing.h"
#include "search/copy_files.h"
#include "search/gallery_search.h"
#include "search/query_vectors.h"
#include "search/vector_index.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova::search {
namespace {

using test::MediaLibrary;
constexpr std::size_t kDim = kQueryDimensions;

// A vector of unit length in a random direction, drawn from `noise`.
std::vector<float> random_unit_vector(std::mt19937& rng, std::normal_distribution<float>& noise) {
  std::vector<float> v(kDim);
  double sum = 0;
  for (auto& x : v) {
    x = noise(rng);
    sum += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

// A unit vector at angle `theta` from axis 0 towards `axis`.
std::vector<float> direction(double theta, std::size_t axis = 1) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(std::cos(theta));
  v[axis] = static_cast<float>(std::sin(theta));
  return v;
}

std::vector<float> axis0() { return direction(0.0); }

// Counts the statements that name `needle`, run on one connection while the counter lives (one
// counter per connection at a time: the trace has one slot).
class StatementCounter {
 public:
  StatementCounter(db::Db& db, std::string needle) : db_(db), needle_(std::move(needle)) {
    sqlite3_trace_v2(db_.raw(), SQLITE_TRACE_STMT, &StatementCounter::trace, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(db_.raw(), 0, nullptr, nullptr); }
  int count() const { return count_; }

 private:
  static int trace(unsigned, void* self, void* stmt, void*) {
    auto* counter = static_cast<StatementCounter*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).find(counter->needle_) != std::string_view::npos) ++counter->count_;
    return 0;
  }
  db::Db& db_;
  std::string needle_;
  int count_ = 0;
};

class MediaSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vector_index::clear_vector_index();
    vector_index::set_vector_index_enabled(false);
    folder_ = lib_.add_folder(lib_.media_dir());
  }
  void TearDown() override { vector_index::set_vector_index_enabled(true); }

  std::int64_t image(const std::vector<float>& v, std::int64_t time = 100) {
    const auto id = lib_.add_image(folder_, (lib_.media_dir() / fmt::format("i{}.jpg", next_++)).string(), time, time);
    lib_.db().prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, db::vector_blob(v)).run();
    return id;
  }

  std::int64_t video(std::int64_t time = 100) {
    return lib_.add_video(folder_, (lib_.media_dir() / fmt::format("v{}.mp4", next_++)).string(), time, time);
  }

  std::int64_t frame(std::int64_t video_id, const std::vector<float>& v, std::int64_t timestamp_ms) {
    lib_.db().prepare("INSERT INTO video_embeddings(video_id, vector) VALUES (?1, ?2)").bind(1, video_id).bind_blob(2, db::vector_blob(v)).run();
    const auto id = lib_.db().last_insert_rowid();
    lib_.db().execute("INSERT INTO video_embedding_timestamps(embedding_id, video_id, timestamp_ms) VALUES (?1, ?2, ?3)",
                      id, video_id, timestamp_ms);
    return id;
  }

  MediaSearchFilters page(std::uint64_t limit, MediaSearchSort sort = MediaSearchSort::Relevance) {
    MediaSearchFilters f;
    f.limit = limit;
    f.sort = sort;
    return f;
  }

  // Each query's page, by relevance and by newest, is the same through the copy as through the
  // plain statements.
  void expect_copy_pages_as_statements(const std::vector<std::vector<float>>& queries, std::uint64_t limit,
                                       const std::string& when) {
    for (const auto& query : queries) {
      for (const auto sort : {MediaSearchSort::Relevance, MediaSearchSort::Newest}) {
        SCOPED_TRACE(fmt::format("{} sort {}", when, static_cast<int>(sort)));
        vector_index::set_vector_index_enabled(false);
        const auto plain = search_local_media_by_vector(lib_.db(), query, page(limit, sort), kNoCutoff);
        vector_index::set_vector_index_enabled(true);
        EXPECT_EQ(search_local_media_by_vector(lib_.db(), query, page(limit, sort), kNoCutoff), plain);
      }
    }
  }

  std::vector<std::string> assets(const std::vector<MediaSearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.asset_id);
    return out;
  }

  MediaLibrary lib_;
  std::int64_t folder_ = 0;
  int next_ = 0;
};

TEST_F(MediaSearchTest, QueryVectorChecksComeBeforeAnyStatement) {
  auto scaled = [](double sum_of_squares) {
    auto v = axis0();
    v[0] = static_cast<float>(std::sqrt(sum_of_squares));
    return v;
  };
  auto with = [](float x) {
    auto v = axis0();
    v[7] = x;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> vector;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"1151 values", std::vector<float>(1151, 0.0f), "search embedding must contain 1152 dimensions"},
      {"1153 values", std::vector<float>(1153, 0.0f), "search embedding must contain 1152 dimensions"},
      {"NaN", with(std::nanf("")), "search embedding must contain only finite values"},
      {"infinity", with(INFINITY), "search embedding must contain only finite values"},
      {"sum 0.981", scaled(0.981), nullptr},
      {"sum 1.025", scaled(1.025), "search embedding must be normalized"},
  };
  StatementCounter statements(lib_.db(), "");
  for (const auto& c : cases) {
    try {
      search_local_media_by_vector(lib_.db(), c.vector, page(10), kNoCutoff);
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const SearchError& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  // Only the passing vector ran statements.
  EXPECT_GT(statements.count(), 0);
}

TEST_F(MediaSearchTest, WindowAndMediaTypeDecideWhichStatementsRun) {
  image(axis0());
  frame(video(), axis0(), 0);
  struct Case {
    const char* name;
    std::uint64_t offset, limit;
    std::optional<std::string> media_type;
    bool images, videos;
  };
  const Case cases[] = {
      {"window 0", 0, 0, std::nullopt, false, false},
      {"video only", 0, 5, "video", false, true},
      {"image only", 0, 5, "image", true, false},
      {"other type", 0, 5, "audio", true, true},
      {"saturating window", UINT64_MAX, 5, std::nullopt, true, true},
  };
  for (bool fast : {false, true}) {
    vector_index::set_vector_index_enabled(fast);
    for (const auto& c : cases) {
      auto f = page(c.limit);
      f.offset = c.offset;
      f.media_type = c.media_type;
      std::vector<MediaSearchResult> hits;
      int any = 0, images = 0, videos = 0;
      for (auto [needle, count] : {std::pair{"", &any}, {"legacy_image_id", &images}, {"legacy_video_id", &videos}}) {
        StatementCounter counter(lib_.db(), needle);
        hits = search_local_media_by_vector(lib_.db(), axis0(), f, kNoCutoff);
        *count = counter.count();
      }
      // The copy's catalogue settles a media type no asset has without a statement; only the
      // plain path has to ask.
      if (!(fast && c.media_type == "audio")) {
        EXPECT_EQ(images > 0, c.images) << c.name << " fast=" << fast;
        EXPECT_EQ(videos > 0, c.videos) << c.name << " fast=" << fast;
      }
      if (!c.images && !c.videos) {
        EXPECT_EQ(any, 0) << c.name;
      }
      if (c.media_type == "audio") {
        EXPECT_TRUE(hits.empty());
      }
    }
  }
}

TEST_F(MediaSearchTest, CutoffKeepsHitsAtOrAboveTheLogit) {
  // Cosine similarities around the policy's boundary 0.0915212 (logit −6).
  const double boundary = std::acos(0.0915212);
  const auto near = image(direction(boundary - 0.001));
  const auto far = image(direction(boundary + 0.001));
  for (bool fast : {false, true}) {
    vector_index::set_vector_index_enabled(fast);
    auto hits = search_media_with_policy(lib_.db(), axis0(), page(10));
    ASSERT_EQ(hits.size(), 1u) << fast;
    EXPECT_EQ(hits[0].asset_id, lib_.asset_of_image(near));
    EXPECT_GE(relevance_logit(hits[0].distance), -6.0);
    // Without a cut-off both come back, nearest first.
    auto all = search_media_by_vector(lib_.db(), axis0(), page(10), kNoCutoff);
    EXPECT_EQ(assets(all), (std::vector<std::string>{lib_.asset_of_image(near), lib_.asset_of_image(far)}));
  }
  EXPECT_DOUBLE_EQ(relevance_logit(0.0), 108.5813867407896 - 15.9375);
  EXPECT_EQ(search_policy_threshold(), -6.0);
}

TEST_F(MediaSearchTest, AFullKnnPageOfAWideWindowFallsBackToTheExactScan) {
  // 4096 images all within the cut-off; a window of 5000 gets 4096 KNN rows, so the exact scan runs.
  lib_.db().execute_batch("BEGIN");
  for (int i = 0; i < 4096; ++i) image(direction(0.0001 * i, 1 + i % 50));
  lib_.db().execute_batch("COMMIT");
  auto run = [&](std::uint64_t limit) {
    StatementCounter exact(lib_.db(), "exact_matches");
    auto hits = search_local_media_by_vector(lib_.db(), axis0(), page(limit, MediaSearchSort::Relevance), kNoCutoff);
    return std::make_pair(hits.size(), exact.count());
  };
  EXPECT_EQ(run(5000), std::make_pair(std::size_t{4096}, 1));
  // 4095 rows: the KNN rows stand.
  lib_.db().execute("DELETE FROM image_embeddings WHERE id = (SELECT MAX(id) FROM image_embeddings)");
  EXPECT_EQ(run(5000), std::make_pair(std::size_t{4095}, 0));
}

TEST_F(MediaSearchTest, AVideoIsListedOnceAtItsBestFrame) {
  const auto v = video();
  for (int i = 0; i < 30; ++i) frame(v, direction(0.5 + 0.01 * i), 1000 * i);
  // Two more frames at the nearest distance: the earlier time wins, then the lower embedding id.
  frame(v, direction(0.1), 7000);
  frame(v, direction(0.1), 3000);
  frame(v, direction(0.1), 3000);
  const auto w = video();
  const auto first_w = frame(w, direction(0.2), 500);
  frame(w, direction(0.2), 500);
  for (bool fast : {false, true}) {
    vector_index::set_vector_index_enabled(fast);
    for (auto sort : {MediaSearchSort::Relevance, MediaSearchSort::Newest}) {
      auto hits = search_local_media_by_vector(lib_.db(), axis0(), page(10, sort), kNoCutoff);
      ASSERT_EQ(hits.size(), 2u) << fast;
      const auto& hv = hits[0].asset_id == lib_.asset_of_video(v) ? hits[0] : hits[1];
      EXPECT_EQ(hv.segment_start_ms, 3000);
      EXPECT_EQ(hv.distance, vector_index::l2_distance(axis0().data(), direction(0.1).data()));
    }
  }
  (void)first_w;
}

TEST(SortSearchResults, RelevanceAndTimeOrdersWithTheirTies) {
  auto hit = [](std::string id, double d, std::optional<std::int64_t> seg, std::optional<std::string> modified,
                std::optional<std::string> captured = std::nullopt) {
    MediaSearchResult r;
    r.asset_id = std::move(id);
    r.distance = d;
    r.segment_start_ms = seg;
    r.modified_at = std::move(modified);
    r.captured_at = std::move(captured);
    return r;
  };
  auto order = [](std::vector<MediaSearchResult> in, MediaSearchSort sort, std::uint64_t offset = 0,
                  std::uint64_t limit = 100) {
    MediaSearchFilters f;
    f.sort = sort;
    f.offset = offset;
    f.limit = limit;
    std::string out;
    for (const auto& r : sort_search_results(std::move(in), f)) out += r.asset_id + " ";
    return out;
  };
  // An image (no segment) before a video at 5000 ms; a video at 0 ms against an image by asset id.
  EXPECT_EQ(order({hit("v", 0.5, 5000, {}), hit("i", 0.5, {}, {})}, MediaSearchSort::Relevance), "i v ");
  EXPECT_EQ(order({hit("b", 0.5, {}, {}), hit("a", 0.5, 0, {})}, MediaSearchSort::Relevance), "a b ");
  EXPECT_EQ(order({hit("x", 0.0, {}, {}), hit("y", -0.0, {}, {})}, MediaSearchSort::Relevance), "y x ");
  EXPECT_EQ(order({hit("ab", 0.1, {}, {}), hit("a", 0.1, {}, {})}, MediaSearchSort::Relevance), "a ab ");
  // Newest: unparsable times last, equal times by descending asset id; captured time stands in.
  const std::vector<MediaSearchResult> timed{hit("n", 0, {}, "abc"), hit("a", 0, {}, "200"), hit("b", 0, {}, "200"),
                                             hit("c", 0, {}, {}, "+300"), hit("d", 0, {}, "-"), hit("e", 0, {}, "-5")};
  EXPECT_EQ(order(timed, MediaSearchSort::Newest), "c b a e n d ");
  EXPECT_EQ(order(timed, MediaSearchSort::Oldest), "d n e a b c ");
  EXPECT_EQ(order(timed, MediaSearchSort::Oldest, 2, 3), "e a b ");
  EXPECT_EQ(time_key(hit("z", 0, {}, "-9223372036854775808")), INT64_MIN);
}

TEST_F(MediaSearchTest, SimilarSearchNeverReturnsThePickedAsset) {
  const auto picked = image(axis0());
  std::vector<std::int64_t> others;
  for (int i = 0; i < 12; ++i) others.push_back(image(direction(0.1 * (i + 1))));
  for (bool fast : {false, true}) {
    vector_index::set_vector_index_enabled(fast);
    StatementCounter knn(lib_.db(), "MATCH");
    auto hits = search_similar_media(lib_.db(), lib_.asset_of_image(picked), page(10));
    ASSERT_EQ(hits.size(), 10u);
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].asset_id, lib_.asset_of_image(others[i]));
    auto f = page(3);
    f.offset = 2;
    auto paged = search_similar_media(lib_.db(), lib_.asset_of_image(picked), f);
    EXPECT_EQ(assets(paged), (std::vector<std::string>{lib_.asset_of_image(others[2]), lib_.asset_of_image(others[3]),
                                                        lib_.asset_of_image(others[4])}));
    auto videos_only = page(10);
    videos_only.media_type = "video";
    EXPECT_TRUE(search_similar_media(lib_.db(), lib_.asset_of_image(picked), videos_only).empty());
  }
}

// The gallery's find similar reads its rows inside the search's read, by the hits' image ids and
// without checking that they are live and have a vector: its page must be the one read after the
// search by the hits' asset ids.
TEST_F(MediaSearchTest, TheGallerysSimilarPageIsTheRowsOfItsHits) {
  const auto picked = image(axis0());
  for (int i = 0; i < 12; ++i) (void)image(direction(0.1 * (i + 1)), 100 + i);
  install_gallery_search();
  AppServices services;
  services.library_dir = lib_.library_dir();
  media_listing::ListArgs args;
  args.folder_id = folder_;
  args.limit = 8;
  args.offset = 2;
  args.media_id = picked;
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "copy" : "plain statements");
    vector_index::set_vector_index_enabled(fast);
    const auto listed = media_listing::list_images(services, args);
    ASSERT_TRUE(listed.ok()) << listed.error().display_message;
    MediaSearchFilters f = page(8);
    f.offset = 2;
    f.media_type = "image";
    f.source_id = lib_.db().query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder_);
    std::vector<media_listing::MediaSearchResult> hits;
    for (const auto& h : search_similar_media(lib_.db(), lib_.asset_of_image(picked), f)) {
      hits.push_back({h.asset_id, h.distance, h.segment_start_ms, std::nullopt});
    }
    ASSERT_EQ(hits.size(), 8u);
    const auto after = media_listing::project_image_hits(lib_.db(), lib_.library_dir(), hits);
    EXPECT_EQ(media_listing::listing_json(listed.value()).dump(), media_listing::listing_json(after).dump());
  }
}

// With the copy, a similar search reads the picked picture's vector from it, never from the
// vector table, whose module leaves statements on the connection: a gallery call that touched the
// table could not park its connection, so the next call opened and mapped the file afresh and
// faulted in every page it read (most of a warm "find similar" at 100,000 pictures).
TEST_F(MediaSearchTest, SimilarSearchFromTheCopyLeavesItsConnectionForTheNextCall) {
  const auto picked = image(axis0());
  for (int i = 0; i < 12; ++i) image(direction(0.1 * (i + 1)));
  const auto database = lib_.library_dir() / "data.db";
  auto similar = [&] {
    db::Db db = std::move(db::open_library_database(lib_.library_dir()).value());
    auto hits = assets(search_similar_media(db, lib_.asset_of_image(picked), page(5)));
    EXPECT_TRUE(db::close_database(std::move(db)).ok());
    return hits;
  };
  const auto plain = similar();
  vector_index::set_vector_index_enabled(true);
  db::close_parked_connections();
  EXPECT_EQ(similar(), plain);
  EXPECT_EQ(db::parked_connection_count(database), 1u);
  EXPECT_EQ(plain.size(), 5u);
}

TEST_F(MediaSearchTest, SimilarSearchFailuresNameTheCause) {
  const auto plain = lib_.add_image(folder_, (lib_.media_dir() / "plain.jpg").string(), 1, 1);
  auto nan = axis0();
  nan[3] = std::nanf("");
  const auto nan_image = image(nan);
  const auto v = video();
  frame(v, direction(0.3), 5000);
  struct Case {
    std::string asset;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "media asset missing was not found: Query returned no rows"},
      {lib_.asset_of_image(plain), "this image has not been indexed for similarity search: Query returned no rows"},
      {lib_.asset_of_image(nan_image),
       "the selected asset has an incompatible search index: search embedding must contain only finite values"},
  };
  for (const auto& c : cases) {
    try {
      search_similar_media(lib_.db(), c.asset, page(5));
      ADD_FAILURE() << c.asset;
    } catch (const SearchError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A video's earliest frame is its query.
  auto hits = search_similar_media(lib_.db(), lib_.asset_of_video(v), page(5));
  EXPECT_TRUE(hits.empty());
}

TEST_F(MediaSearchTest, LoadsOneLiveAssetAsAHit) {
  const auto id = image(axis0(), 42);
  auto hit = load_media_search_result(lib_.db(), lib_.asset_of_image(id));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->distance, 0.0);
  EXPECT_EQ(hit->segment_start_ms, std::nullopt);
  EXPECT_EQ(hit->open_uri, "kestrova://asset/" + hit->asset_id);
  lib_.db().execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", id);
  EXPECT_FALSE(load_media_search_result(lib_.db(), lib_.asset_of_image(id)));
}

// The scan over the in-memory copy gives the statements' result: a few thousand images around a
// few centres (with exact duplicates, so distances tie) and videos of several frames, for each
// order, media type, and windows on both sides of the KNN bound.
TEST_F(MediaSearchTest, InMemoryScanMatchesThePlainStatements) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto unit_near = [&](const std::vector<float>& centre, float spread) {
    std::vector<float> v(kDim);
    double sum = 0;
    for (std::size_t i = 0; i < kDim; ++i) {
      v[i] = centre[i] + spread * noise(rng);
      sum += static_cast<double>(v[i]) * v[i];
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
  };
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 8; ++c) centres.push_back(unit_near(std::vector<float>(kDim, 0.0f), 1.0f));
  lib_.db().execute_batch("BEGIN");
  std::vector<float> duplicate = unit_near(centres[0], 0.02f);
  for (int i = 0; i < 4600; ++i) {
    // Every 50th image repeats one vector, and times repeat, so distance and time ties occur.
    image(i % 50 == 0 ? duplicate : unit_near(centres[i % 8], 0.03f), 1000 + i % 700);
  }
  for (int v = 0; v < 40; ++v) {
    const auto id = video(2000 + v % 7);
    for (int f = 0; f < 6; ++f) frame(id, f == 3 ? duplicate : unit_near(centres[v % 8], 0.03f), 1000 * (f % 4));
  }
  lib_.db().execute_batch("COMMIT");

  const std::vector<float> queries[] = {duplicate, unit_near(centres[3], 0.03f)};
  struct Case {
    MediaSearchSort sort;
    std::uint64_t offset, limit;
    std::optional<std::string> media_type;
    double cutoff;
  };
  const Case cases[] = {
      {MediaSearchSort::Relevance, 0, 50, std::nullopt, kNoCutoff},
      {MediaSearchSort::Relevance, 100, 50, std::nullopt, search_policy_threshold()},
      {MediaSearchSort::Relevance, 0, 4095, "image", kNoCutoff},
      {MediaSearchSort::Relevance, 0, 4096, "image", kNoCutoff},
      {MediaSearchSort::Relevance, 4000, 1000, std::nullopt, kNoCutoff},
      {MediaSearchSort::Newest, 0, 60, std::nullopt, search_policy_threshold()},
      {MediaSearchSort::Oldest, 10, 60, std::nullopt, kNoCutoff},
      {MediaSearchSort::Newest, 0, 30, "video", kNoCutoff},
      {MediaSearchSort::Relevance, 0, 30, "video", kNoCutoff},
  };
  int compared = 0;
  for (const auto& query : queries) {
    for (const auto& c : cases) {
      MediaSearchFilters f;
      f.sort = c.sort;
      f.offset = c.offset;
      f.limit = c.limit;
      f.media_type = c.media_type;
      vector_index::set_vector_index_enabled(false);
      const auto plain = search_local_media_by_vector(lib_.db(), query, f, c.cutoff);
      vector_index::set_vector_index_enabled(true);
      const auto fast = search_local_media_by_vector(lib_.db(), query, f, c.cutoff);
      ASSERT_EQ(fast.size(), plain.size()) << static_cast<int>(c.sort) << " " << c.limit;
      for (std::size_t i = 0; i < plain.size(); ++i) {
        // Which of several exactly equal distances fill the KNN bound's last places is the vector
        // table's choice; everything else, including the distances at every place, must agree.
        EXPECT_EQ(fast[i].distance, plain[i].distance) << i;
        EXPECT_EQ(fast[i].segment_start_ms.has_value(), plain[i].segment_start_ms.has_value()) << i;
        if (fast[i].asset_id != plain[i].asset_id) {
          EXPECT_EQ(c.sort, MediaSearchSort::Relevance) << i;
        } else {
          EXPECT_EQ(fast[i], plain[i]) << i;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

// A caller that reads the hits' rows itself gets the same hits, in the same order and with the
// same distances and frame times, without their rows in relevance order; the time orders sort by
// the rows' times, so they keep their rows.
TEST_F(MediaSearchTest, HitsWithoutTheirRowsKeepTheOrderOfHitsWithRows) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const auto unit = [&] { return random_unit_vector(rng, noise); };
  const auto query = unit();
  lib_.db().execute_batch("BEGIN");
  for (int i = 0; i < 300; ++i) image(i % 30 == 0 ? query : unit(), 1000 + i % 40);  // ties of distance and time
  for (int v = 0; v < 12; ++v) {
    const auto id = video(1000 + v % 5);
    for (int f = 0; f < 4; ++f) frame(id, unit(), 500 * f);
  }
  lib_.db().execute_batch("COMMIT");
  vector_index::set_vector_index_enabled(true);
  struct Case {
    MediaSearchSort sort;
    std::optional<std::string> media_type;
    std::uint64_t offset, limit;
  };
  const Case cases[] = {
      {MediaSearchSort::Relevance, std::nullopt, 0, 40}, {MediaSearchSort::Relevance, "image", 5, 96},
      {MediaSearchSort::Relevance, "video", 0, 8},       {MediaSearchSort::Newest, std::nullopt, 0, 40},
      {MediaSearchSort::Oldest, "image", 3, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("sort {} type {} offset {}", static_cast<int>(c.sort), c.media_type.value_or("any"), c.offset));
    MediaSearchFilters f = page(c.limit, c.sort);
    f.media_type = c.media_type;
    f.offset = c.offset;
    const auto with_rows = search_local_media_by_vector(lib_.db(), query, f, kNoCutoff);
    f.hit_rows = false;
    const auto without = search_local_media_by_vector(lib_.db(), query, f, kNoCutoff);
    ASSERT_EQ(without.size(), with_rows.size());
    ASSERT_FALSE(with_rows.empty());
    for (std::size_t i = 0; i < with_rows.size(); ++i) {
      EXPECT_EQ(without[i].asset_id, with_rows[i].asset_id) << i;
      EXPECT_EQ(without[i].media_type, with_rows[i].media_type) << i;
      EXPECT_EQ(without[i].distance, with_rows[i].distance) << i;
      EXPECT_EQ(without[i].segment_start_ms, with_rows[i].segment_start_ms) << i;
      if (c.sort == MediaSearchSort::Relevance) {
        EXPECT_TRUE(without[i].filename.empty() && without[i].open_uri.empty()) << i;
      } else {
        EXPECT_EQ(without[i], with_rows[i]) << i;
      }
    }
  }
}

// A new process reads every live asset into the catalogue before its first search. Through the
// table's rows that read cost a fifth of a second at 100,000 pictures; through the narrow
// indexes a fraction of it. The plan must touch neither media_assets' nor images' rows.
TEST_F(MediaSearchTest, TheCatalogueIsReadFromItsNarrowIndexes) {
  for (const bool video : {false, true}) {
    SCOPED_TRACE(video ? "videos" : "pictures");
    auto plan = lib_.db().prepare("EXPLAIN QUERY PLAN " + vector_index::catalogue_sql(video, ""));
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    const std::string kind = video ? "video" : "image";
    EXPECT_NE(steps.find("SCAN a USING COVERING INDEX media_assets_" + kind + "_catalogue_idx"), std::string::npos)
        << steps;
    EXPECT_NE(steps.find("SEARCH m USING COVERING INDEX " + kind + "s_catalogue_idx"), std::string::npos) << steps;
  }
}

// The copy's catalogue decides the asset's own filter columns in memory and leaves the membership
// clauses to SQL: every filter shape gives the statements' result, and a write to the asset
// tables (a deletion, a new capture time, a retired source) reaches the next search.
TEST_F(MediaSearchTest, FilteredScansMatchThePlainStatementsAndFollowAssetWrites) {
  vector_index::install_vector_change_tracking();
  auto& db = lib_.db();
  std::vector<std::int64_t> images, videos;
  db.execute_batch("BEGIN");
  for (int i = 0; i < 120; ++i) images.push_back(image(direction(0.01 * (i + 1), 1 + i % 5), 100 + 10 * (i % 30)));
  for (int v = 0; v < 12; ++v) {
    videos.push_back(video(150 + 20 * v));
    for (int f = 0; f < 3; ++f) frame(videos.back(), direction(0.013 * (v + 1) + 0.002 * f, 2), 1000 * f);
  }
  db.execute("INSERT INTO groups (id, name, folder_id) VALUES (1, 'g', ?1)", folder_);
  db.execute("INSERT INTO collections (id, name, folder_id) VALUES (1, 'c', ?1)", folder_);
  db.execute("INSERT INTO faces (id, name, folder_id) VALUES (1, 'ann', ?1)", folder_);
  for (std::size_t i = 0; i < images.size(); i += 3) {
    db.execute("INSERT INTO group_images (group_id, image_id) VALUES (1, ?1)", images[i]);
    db.execute("INSERT INTO face_images (face_id, image_id) VALUES (1, ?1)", images[i + 1]);
  }
  for (std::size_t i = 0; i < images.size(); i += 7) {
    db.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (1, ?1)", images[i]);
  }
  db.execute("INSERT INTO collection_videos (collection_id, video_id) VALUES (1, ?1), (1, ?2)", videos[1], videos[4]);
  db.execute("INSERT INTO favorite_videos (video_id) VALUES (?1)", videos[2]);
  db.execute("UPDATE media_assets SET captured_at = NULL WHERE legacy_image_id = ?1", images[5]);
  // Duplicate sets: two pictures; three; one with a picture that has no vector, which leaves a
  // single member the view would show.
  const auto unindexed = lib_.add_image(folder_, (lib_.media_dir() / "unindexed.jpg").string(), 120, 120);
  for (const auto& [cluster, image_id] : std::initializer_list<std::pair<int, std::int64_t>>{
           {1, images[2]}, {1, images[9]}, {2, images[11]}, {2, images[12]}, {2, images[13]}, {3, images[4]},
           {3, unindexed}}) {
    db.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, ?2, ?3)", folder_,
               std::int64_t{cluster}, image_id);
  }
  db.execute_batch("COMMIT");
  const std::string source = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder_).value();

  struct Case {
    const char* name;
    std::function<void(MediaSearchFilters&)> set;
  };
  const Case cases[] = {
      {"none", [](auto&) {}},
      {"source", [&](auto& f) { f.source_id = source; }},
      {"unknown source", [](auto& f) { f.source_id = "elsewhere"; }},
      {"device", [&](auto& f) { f.device_id = lib_.device_id(); }},
      {"capture range", [](auto& f) { f.captured_from = 150; f.captured_to = 260; }},
      {"media type and source", [&](auto& f) { f.media_type = "image"; f.source_id = source; }},
      {"group", [](auto& f) { f.group_ids = {1}; }},
      {"collection", [](auto& f) { f.collection_ids = {1}; }},
      {"person and capture", [](auto& f) { f.people = {{1}}; f.captured_to = 200; }},
      {"favourites", [](auto& f) { f.favorites_only = true; }},
      {"unindexed", [](auto& f) { f.indexing_state = "unindexed"; }},
      {"duplicates", [](auto& f) { f.duplicates_only = true; }},
      {"duplicates and capture", [](auto& f) { f.duplicates_only = true; f.captured_from = 150; }},
      {"group and collection", [](auto& f) { f.group_ids = {1}; f.collection_ids = {1}; }},
      {"group and favourites", [](auto& f) { f.group_ids = {1}; f.favorites_only = true; }},
  };
  auto compare = [&](const char* when) {
    for (const auto sort : {MediaSearchSort::Relevance, MediaSearchSort::Newest}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} sort {}", when, c.name, static_cast<int>(sort)));
        auto f = page(40, sort);
        c.set(f);
        vector_index::set_vector_index_enabled(false);
        const auto plain = search_local_media_by_vector(db, axis0(), f, kNoCutoff);
        vector_index::set_vector_index_enabled(true);
        EXPECT_EQ(search_local_media_by_vector(db, axis0(), f, kNoCutoff), plain);
      }
    }
  };
  compare("fresh");
  // The members change right after a search with the filter: its next search finds the new ones,
  // though its candidates were found (and kept) before.
  struct Change {
    const char* name;
    std::function<void(MediaSearchFilters&)> set;
    std::function<void()> write;
  };
  const Change changes[] = {
      {"a picture added to the group", [](auto& f) { f.group_ids = {1}; },
       [&] { db.execute("INSERT INTO group_images (group_id, image_id) VALUES (1, ?1)", images[1]); }},
      {"a picture taken out of the collection", [](auto& f) { f.collection_ids = {1}; },
       [&] { db.execute("UPDATE collection_images SET is_removed = 1 WHERE image_id = ?1", images[7]); }},
      {"a set left with one member", [](auto& f) { f.duplicates_only = true; },
       [&] { db.execute("DELETE FROM duplicate_items WHERE image_id = ?1", images[9]); }},
      {"a second member for a set", [](auto& f) { f.duplicates_only = true; },
       [&] {
         db.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, 3, ?2)", folder_,
                    images[30]);
       }},
      {"a face found", [](auto& f) { f.people = {{1}}; },
       [&] { db.execute("INSERT INTO face_images (face_id, image_id) VALUES (1, ?1)", images[3]); }},
      {"a favourite", [](auto& f) { f.favorites_only = true; },
       [&] { db.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", images[0]); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto f = page(40);
    c.set(f);
    vector_index::set_vector_index_enabled(true);
    const auto before_write = search_local_media_by_vector(db, axis0(), f, kNoCutoff);
    c.write();
    const auto after_write = search_local_media_by_vector(db, axis0(), f, kNoCutoff);
    vector_index::set_vector_index_enabled(false);
    EXPECT_EQ(after_write, search_local_media_by_vector(db, axis0(), f, kNoCutoff));
    EXPECT_NE(after_write, before_write);
  }
  compare("after membership writes");
  vector_index::set_vector_index_enabled(true);
  const auto before = assets(search_local_media_by_vector(db, axis0(), page(3), kNoCutoff));
  ASSERT_EQ(before.size(), 3u);
  // Writes after the catalogue was built: the nearest image is deleted, another gets a new
  // capture time, and a video moves outside the capture range.
  db.execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", images[0]);
  db.execute("UPDATE media_assets SET captured_at = '5000', modified_at = '5000' WHERE legacy_image_id = ?1", images[40]);
  db.execute("UPDATE media_assets SET captured_at = '1' WHERE legacy_video_id = ?1", videos[3]);
  compare("after writes");
  EXPECT_EQ(assets(search_local_media_by_vector(db, axis0(), page(2), kNoCutoff)),
            (std::vector<std::string>{before[1], before[2]}));
  // A retired source takes all its assets with it.
  db.execute("UPDATE media_sources SET deleted_at = 1 WHERE id = ?1", source);
  EXPECT_TRUE(search_local_media_by_vector(db, axis0(), page(5), kNoCutoff).empty());
}

// Each filter's candidates are kept between searches: a search with the filter made once before
// each kind of change answers after it as the plain statements do, with picture ids in a dense
// range and with one far outside it.
TEST_F(MediaSearchTest, AKeptFiltersNextSearchAnswersForTheChangedLibrary) {
  vector_index::install_vector_change_tracking();
  auto& db = lib_.db();
  const auto elsewhere = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1",
                                       lib_.add_folder(lib_.media_dir() / "elsewhere"))
                             .value();
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "an id far outside the others" : "dense ids");
    const std::int64_t folder = lib_.add_folder(lib_.media_dir() / (sparse ? "sparse" : "dense"));
    const std::string source = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder).value();
    const std::int64_t group = sparse ? 2 : 1;
    // No two pictures at the same distance: the plain statements' nearest-k breaks a tie at its
    // k-th by row, not by asset id.
    const double shift = sparse ? 0.003 : 0.0;
    db.execute_batch("BEGIN");
    if (sparse) {
      db.execute("INSERT INTO images (id, path, folder_id, hash, image_created_at, image_modified_at) VALUES "
                 "(4000000000, ?1, ?2, 'h', 100, 100)",
                 (lib_.media_dir() / "far.jpg").string(), folder);
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (4000000000, ?1)")
          .bind_blob(1, db::vector_blob(direction(0.3, 7)))
          .run();
    }
    std::vector<std::int64_t> images;
    for (int i = 0; i < 40; ++i) {
      const auto id = lib_.add_image(folder, (lib_.media_dir() / fmt::format("{}{}.jpg", sparse, i)).string(),
                                     100 + 10 * i, 100 + 10 * i);
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
          .bind(1, id)
          .bind_blob(2, db::vector_blob(direction(0.01 * (i + 1) + shift, 1 + i % 5)))
          .run();
      images.push_back(id);
    }
    db.execute("INSERT INTO groups (id, name, folder_id) VALUES (?1, 'g', ?2)", group, folder);
    for (std::size_t i = 0; i < images.size(); i += 3) {
      db.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group, images[i]);
    }
    for (const auto& [cluster, at] : std::initializer_list<std::pair<int, std::size_t>>{
             {1, 2}, {1, 9}, {2, 11}, {2, 12}, {3, 13}, {3, 14}}) {
      db.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, ?2, ?3)", folder,
                 std::int64_t{cluster}, images[at]);
    }
    db.execute_batch("COMMIT");

    // Each change takes the filter's nearest picture (`first`) out, or brings a nearer one in.
    struct Case {
      const char* name;
      std::function<void(MediaSearchFilters&)> set;
      std::function<void(std::int64_t first)> change;
    };
    const auto in_folder = [&](MediaSearchFilters& f) { f.source_id = source; };
    const auto in_range = [](MediaSearchFilters& f) {
      f.captured_from = 150;
      f.captured_to = 300;
    };
    const Case cases[] = {
        {"a new picture", [](auto&) {}, [&](std::int64_t) { images.push_back(image(direction(0.0005 + shift, 3))); }},
        {"a new picture in the folder", in_folder,
         [&](std::int64_t) {
           const auto id = lib_.add_image(folder, (lib_.media_dir() / fmt::format("new{}.jpg", sparse)).string(), 100,
                                          100);
           db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
               .bind(1, id)
               .bind_blob(2, db::vector_blob(direction(0.0002 + shift, 4)))
               .run();
         }},
        {"the nearest moved out of the folder", in_folder,
         [&](std::int64_t first) {
           db.execute("UPDATE media_assets SET source_id = ?1 WHERE legacy_image_id = ?2", elsewhere, first);
         }},
        {"the nearest's date edited out of the range", in_range,
         [&](std::int64_t first) {
           db.execute("UPDATE media_assets SET captured_at = '1' WHERE legacy_image_id = ?1", first);
         }},
        {"a nearer picture's date edited into the range", in_range,
         [&](std::int64_t) {
           db.execute("UPDATE media_assets SET captured_at = '200' WHERE legacy_image_id = ?1", images[3]);
         }},
        {"the nearest taken out of the group", [&](auto& f) { f.group_ids = {group}; },
         [&](std::int64_t first) {
           db.execute("UPDATE group_images SET is_removed = 1 WHERE image_id = ?1", first);
         }},
        {"the nearest duplicate's asset deleted", [](auto& f) { f.duplicates_only = true; },
         [&](std::int64_t first) {
           db.execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", first);
         }},
        {"the nearest duplicate's vector removed", [](auto& f) { f.duplicates_only = true; },
         [&](std::int64_t first) { db.execute("DELETE FROM image_embeddings WHERE id = ?1", first); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto f = page(10);
      c.set(f);
      vector_index::set_vector_index_enabled(true);
      const auto before = search_local_media_by_vector(db, axis0(), f, kNoCutoff);
      ASSERT_FALSE(before.empty());
      c.change(db.query_int64("SELECT legacy_image_id FROM media_assets WHERE id = ?1", before.front().asset_id).value());
      const auto after = search_local_media_by_vector(db, axis0(), f, kNoCutoff);
      vector_index::set_vector_index_enabled(false);
      EXPECT_EQ(after, search_local_media_by_vector(db, axis0(), f, kNoCutoff));
      EXPECT_NE(assets(after), assets(before));
    }
  }
}

// A filter searched again is answered from its candidates' codes gathered into one run: each of
// its searches, the first and the later ones, gives the plain statements' nearest, for a capture
// range and a group whose pictures are strewn through the copy, and so do the searches after a
// picture's vector, its capture time or a new picture changes what the filter admits.
TEST_F(MediaSearchTest, AFilterSearchedAgainGivesTheStatementsNearestAndFollowsChanges) {
  vector_index::install_vector_change_tracking();
  auto& db = lib_.db();
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::int64_t> images;
  std::vector<std::vector<float>> vectors;
  db.execute_batch("BEGIN");
  db.execute("INSERT INTO groups (id, name, folder_id) VALUES (1, 'g', ?1)", folder_);
  for (int i = 0; i < 200; ++i) {
    vectors.push_back(random_unit_vector(rng, noise));
    // Capture times out of the copy's order: the range below admits 40 % of the pictures, strewn
    // through the copy, and the group one in seven.
    images.push_back(image(vectors.back(), 100 + (i * 37) % 200));
    if (i % 7 == 3) db.execute("INSERT INTO group_images (group_id, image_id) VALUES (1, ?1)", images.back());
  }
  db.execute_batch("COMMIT");
  using Set = std::function<void(MediaSearchFilters&)>;
  const Set in_range = [](MediaSearchFilters& f) {
    f.captured_from = 120;
    f.captured_to = 199;
  };
  const Set in_group = [](MediaSearchFilters& f) { f.group_ids = {1}; };
  const auto expect_as_statements = [&](const Set& set, const std::vector<float>& query, const std::string& when) {
    SCOPED_TRACE(when);
    auto f = page(12);
    set(f);
    vector_index::set_vector_index_enabled(true);
    const auto hits = search_local_media_by_vector(db, query, f, kNoCutoff);
    vector_index::set_vector_index_enabled(false);
    const auto plain = search_local_media_by_vector(db, query, f, kNoCutoff);
    EXPECT_EQ(assets(hits), assets(plain));
    EXPECT_TRUE(hits == plain);
    EXPECT_EQ(hits.size(), 12u);
  };
  const auto searches = [&](const std::string& when) {
    for (const auto& [name, set] : {std::pair{"range", in_range}, std::pair{"group", in_group}}) {
      for (std::size_t q = 0; q < 4; ++q) {
        expect_as_statements(set, vectors[q * 41 % vectors.size()], fmt::format("{}, {}, search {}", when, name, q));
      }
    }
  };
  searches("fresh");
  // Each change, then three searches: the first finds the candidates, the next two read their
  // gathered codes, or the codes of the same candidates gathered before an edit that left them.
  const auto query = random_unit_vector(rng, noise);
  const auto vector_to = [&](std::int64_t id, const std::vector<float>& v) {
    db.execute_batch("BEGIN");
    db.execute("DELETE FROM image_embeddings WHERE id = ?1", id);
    db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
        .bind(1, id)
        .bind_blob(2, db::vector_blob(v))
        .run();
    db.execute_batch("COMMIT");
  };
  ASSERT_EQ(db.query_int64("SELECT CAST(captured_at AS INTEGER) FROM media_assets WHERE legacy_image_id = ?1",
                           images[0]),
            100);
  struct Change {
    const char* name;
    std::function<void()> write;
  };
  const Change changes[] = {
      {"a picture in the range takes the query's vector", [&] { vector_to(images[1], query); }},
      {"one outside it too", [&] { vector_to(images[0], query); }},
      {"an edit that leaves the range's pictures",
       [&] { db.execute("UPDATE media_assets SET captured_at = '110' WHERE legacy_image_id = ?1", images[0]); }},
      {"that picture moved into the range",
       [&] { db.execute("UPDATE media_assets SET captured_at = '150' WHERE legacy_image_id = ?1", images[0]); }},
      {"a new picture in the range", [&] { images.push_back(image(query, 130)); }},
  };
  for (const auto& change : changes) {
    change.write();
    for (int k = 0; k < 3; ++k) expect_as_statements(in_range, query, fmt::format("{}, search {}", change.name, k));
  }
  searches("after the changes");
}

TEST_F(MediaSearchTest, TheCopyFollowsWritesToTheVectorTables) {
  vector_index::install_vector_change_tracking();
  vector_index::set_vector_index_enabled(true);
  const auto a = image(direction(0.5));
  EXPECT_EQ(search_local_media_by_vector(lib_.db(), axis0(), page(5), kNoCutoff).size(), 1u);
  // A write on another connection, committed after the copy was built.
  {
    auto other = std::move(db::open_library_database(lib_.library_dir()).value());
    const auto b = lib_.add_image(folder_, (lib_.media_dir() / "b.jpg").string(), 1, 1);
    db::Transaction tx(other);
    other.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, b).bind_blob(2, db::vector_blob(axis0())).run();
    tx.commit();
  }
  auto hits = search_local_media_by_vector(lib_.db(), axis0(), page(5), kNoCutoff);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].distance, 0.0);
  // A rolled-back write leaves the search as it was.
  {
    db::Transaction tx(lib_.db());
    lib_.db().execute("DELETE FROM image_embeddings WHERE id = ?1", a);
  }
  EXPECT_EQ(search_local_media_by_vector(lib_.db(), axis0(), page(5), kNoCutoff).size(), 2u);
  lib_.db().execute("DELETE FROM image_embeddings WHERE id = ?1", a);
  EXPECT_EQ(search_local_media_by_vector(lib_.db(), axis0(), page(5), kNoCutoff).size(), 1u);
}

// Writes after the copy was built reach the next search by their ids: new vectors, deletions in
// either block (the last vector moves into the hole), a vector replaced in place, frames removed
// and added, and a rolled-back write. Each search gives the statements' result, and none reads the
// vector table's chunks again to rebuild the copy.
TEST_F(MediaSearchTest, WritesReachTheCopyByIdWithoutARebuild) {
  vector_index::install_vector_change_tracking();
  auto& db = lib_.db();
  std::vector<std::int64_t> images, videos;
  db.execute_batch("BEGIN");
  // More than one block of vectors.
  for (int i = 0; i < 1100; ++i) images.push_back(image(direction(0.001 * (i + 1), 1 + i % 7), 100 + i % 50));
  for (int v = 0; v < 4; ++v) {
    videos.push_back(video(120 + v));
    for (int f = 0; f < 3; ++f) frame(videos.back(), direction(0.0015 * (v + 1) + 0.0002 * f, 2), 1000 * f);
  }
  db.execute_batch("COMMIT");
  vector_index::set_vector_index_enabled(true);
  (void)search_local_media_by_vector(db, axis0(), page(5), kNoCutoff);  // builds the copy

  int rebuilds = 0;
  auto compare = [&](const std::string& when) {
    for (const auto& query : {axis0(), direction(0.9, 3)}) {
      for (const auto sort : {MediaSearchSort::Relevance, MediaSearchSort::Newest}) {
        SCOPED_TRACE(fmt::format("{} sort {}", when, static_cast<int>(sort)));
        vector_index::set_vector_index_enabled(false);
        const auto plain = search_local_media_by_vector(db, query, page(60, sort), kNoCutoff);
        vector_index::set_vector_index_enabled(true);
        StatementCounter chunk_reads(db, "FROM image_embeddings_chunks c");
        EXPECT_EQ(search_local_media_by_vector(db, query, page(60, sort), kNoCutoff), plain);
        rebuilds += chunk_reads.count();
      }
    }
  };
  auto set_vector = [&](std::int64_t id, const std::vector<float>& v) {
    db::Transaction tx(db);
    db.prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2").bind_blob(1, db::vector_blob(v)).bind(2, id).run();
    db::note_write("image_embeddings", id);
    tx.commit();
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"new vector on another connection",
       [&] {
         auto other = std::move(db::open_library_database(lib_.library_dir()).value());
         const auto id = lib_.add_image(folder_, (lib_.media_dir() / "new.jpg").string(), 1, 1);
         db::Transaction tx(other);
         other.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, db::vector_blob(direction(0.0005, 4))).run();
         tx.commit();
       }},
      {"deleted in the first block", [&] { db.execute("DELETE FROM image_embeddings WHERE id = ?1", images[0]); }},
      {"deleted in both blocks",
       [&] { db.execute("DELETE FROM image_embeddings WHERE id IN (?1, ?2, ?3)", images[10], images[1030], images[1099]); }},
      {"replaced in place", [&] { set_vector(images[700], axis0()); }},
      {"replaced and deleted in one transaction",
       [&] {
         db::Transaction tx(db);
         db.prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2").bind_blob(1, db::vector_blob(axis0())).bind(2, images[5]).run();
         db::note_write("image_embeddings", images[5]);
         db.execute("DELETE FROM image_embeddings WHERE id = ?1", images[6]);
         tx.commit();
       }},
      {"frames removed",
       [&] {
         db::Transaction tx(db);
         db.execute("DELETE FROM video_embeddings WHERE video_id = ?1", videos[0]);
         db.execute("DELETE FROM video_embedding_timestamps WHERE video_id = ?1", videos[0]);
         tx.commit();
       }},
      {"frame added", [&] { frame(videos[2], direction(0.0001, 2), 9000); }},
      {"rolled back",
       [&] {
         db::Transaction tx(db);
         db.execute("DELETE FROM image_embeddings WHERE id = ?1", images[700]);
       }},
  };
  for (const auto& step : steps) {
    step.write();
    compare(step.name);
  }
  EXPECT_EQ(rebuilds, 0);
  EXPECT_EQ(search_local_media_by_vector(db, axis0(), page(1), kNoCutoff).at(0).distance, 0.0);
}

// An edited picture gets its new vector written in place, which no update hook reports: the
// next search must still rank it by its new content, through the change path the scan runs.
TEST_F(MediaSearchTest, AnEditedPictureIsFoundByItsNewContent) {
  vector_index::install_vector_change_tracking();
  vector_index::set_vector_index_enabled(true);
  const auto picture = lib_.media_dir() / "edited.png";
  test::write_png(picture, test::noise_image(32, 24, 3, 1));
  std::string hash;
  ASSERT_TRUE(images::process_new_file(lib_.library_dir(), picture.string(), folder_, hash, false, 1920).ok());
  auto record = images::get_image_by_path(lib_.library_dir(), picture.string());
  ASSERT_TRUE(record.ok());
  lib_.db().prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, record->id).bind_blob(2, db::vector_blob(direction(1.0))).run();
  record = images::get_image_by_path(lib_.library_dir(), picture.string());
  ASSERT_TRUE(record->is_indexed);
  auto nearest = [&] { return search_local_media_by_vector(lib_.db(), axis0(), page(1), kNoCutoff).at(0).distance; };
  const double before = nearest();  // builds the copy with the old content
  EXPECT_GT(before, 0.5);

  test::write_png(picture, test::noise_image(32, 24, 3, 2));
  images::set_changed_image_hooks([](const ImageRecord&) -> Result<std::vector<float>> { return axis0(); }, nullptr);
  std::string changed;
  const auto done = images::process_changed_image_file(lib_.library_dir(), folder_, changed, *record, false, 1920);
  images::set_changed_image_hooks(nullptr, nullptr);
  ASSERT_TRUE(done.ok()) << done.error().display_message;
  EXPECT_EQ(nearest(), 0.0);
}

// Lowers the size from which built copies are saved beside the library, for one test.
struct SavedCopiesFrom {
  explicit SavedCopiesFrom(std::size_t vectors) { vector_index::save_copies_from(vectors); }
  ~SavedCopiesFrom() {
    vector_index::wait_for_saved_copies();
    vector_index::save_copies_from(20000);
  }
};

// What a new start of the application sees: no copy in memory, no connection left open.
void restart() {
  vector_index::wait_for_saved_copies();
  vector_index::clear_vector_index();
  db::close_parked_connections();
}

std::vector<float> axis(std::size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// A start after a built copy was saved loads it instead of reading the vector tables; the loaded
// copy searches as the tables do, follows writes by id, and a later start loads it again with the
// vectors written since re-read by their ids.
TEST_F(MediaSearchTest, ASavedCopyServesTheNextStartAsTheTablesDo) {
  vector_index::install_vector_change_tracking();
  const SavedCopiesFrom saved(1);
  auto& db = lib_.db();
  std::vector<std::int64_t> images;
  db.execute_batch("BEGIN");
  for (int i = 0; i < 1100; ++i) images.push_back(image(direction(0.001 * (i + 1), 1 + i % 7), 100 + i % 50));
  for (int v = 0; v < 3; ++v) {
    const auto id = video(120 + v);
    for (int f = 0; f < 3; ++f) frame(id, direction(0.0015 * (v + 1) + 0.0002 * f, 2), 1000 * f);
  }
  db.execute_batch("COMMIT");
  auto compare = [&](const std::string& when) { expect_copy_pages_as_statements({axis0(), direction(0.9, 3)}, 60, when); };
  vector_index::set_vector_index_enabled(true);
  const auto start = vector_index::copy_counts();
  compare("built");
  restart();
  compare("loaded");
  EXPECT_EQ(vector_index::copy_counts().built, start.built + 1);
  EXPECT_EQ(vector_index::copy_counts().loaded, start.loaded + 1);

  // Writes reach the loaded copy by id: in place, in the first and the last block, and added.
  db::Transaction tx(db);
  for (const auto id : {images[3], images[1090]}) {
    db.prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2").bind_blob(1, db::vector_blob(axis0())).bind(2, id).run();
    db::note_write("image_embeddings", id);
  }
  db.execute("DELETE FROM image_embeddings WHERE id = ?1", images[500]);
  tx.commit();
  image(direction(0.0001, 9));
  compare("written after the load");
  EXPECT_EQ(vector_index::copy_counts().built, start.built + 1);
  restart();
  compare("after a start that followed those writes");
  EXPECT_EQ(vector_index::copy_counts().built, start.built + 1);
  EXPECT_EQ(vector_index::copy_counts().loaded, start.loaded + 2);

  // A copy saved in an earlier layout of the file (its header's version says so) is never read: the
  // start builds the copy anew.
  restart();
  {
    std::fstream saved_file(lib_.library_dir() / "search-copy.bin", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(saved_file);
    saved_file.seekp(7);
    saved_file.put('1');
  }
  compare("after a start that found a copy saved in an earlier layout");
  EXPECT_EQ(vector_index::copy_counts().built, start.built + 2);
  EXPECT_EQ(vector_index::copy_counts().loaded, start.loaded + 2);
}

// A copy built from the tables keeps the fine halves of its full blocks' codes in a file it reads
// them from, as a loaded copy does, not on the heap: the kernel can let those pages go under memory
// pressure. The tail block, and every block when the disk takes no file, keep them in memory; the
// coarse halves are in memory everywhere. A write into a block whose fine halves are in the file
// copies it first; every search gives the statements' hits either way.
TEST_F(MediaSearchTest, ABuiltCopyKeepsItsFullBlocksFineHalvesInAFile) {
  vector_index::install_vector_change_tracking();
  auto& db = lib_.db();
  std::vector<std::int64_t> images;
  db.execute_batch("BEGIN");
  for (int i = 0; i < 2100; ++i) images.push_back(image(direction(0.0007 * (i + 1), 1 + i % 7), 100 + i % 50));
  for (int v = 0; v < 110; ++v) {
    const auto id = video(120 + v % 9);
    for (int f = 0; f < 10; ++f) frame(id, direction(0.0011 * (v + 1) + 0.0001 * f, 2 + f % 3), 1000 * f);
  }
  db.execute_batch("COMMIT");
  auto in_memory = [](const vector_index::VectorBlocks& v) {
    std::vector<bool> out;
    for (const auto& block : v.blocks) {
      EXPECT_EQ(block->file == nullptr, !block->fine.empty());
      // A block's codes in the file are read in place, through a map of it.
      EXPECT_EQ(block->file != nullptr, block->fine_mapped != nullptr);
      EXPECT_EQ(block->coarse.size(), block->meta.size() * vector_index::kPackedBytes);
      out.push_back(block->file == nullptr);
    }
    return out;
  };
  auto compare = [&](const std::string& when) {
    expect_copy_pages_as_statements({axis0(), direction(0.9, 3), direction(0.05, 2)}, 80, when);
  };
  struct FreeSpaceReset {
    ~FreeSpaceReset() { vector_index::report_free_space_for_tests(std::nullopt); }
  } reset;
  struct Case {
    const char* name;
    bool refused;
    std::optional<std::uint64_t> free;
    std::vector<bool> images_in_memory, frames_in_memory;
  };
  const Case cases[] = {
      {"a file", false, std::nullopt, {false, false, true}, {false, true}},
      {"no file", true, std::nullopt, {true, true, true}, {true, true}},
      // The library's disk keeps its margin before the copy's codes.
      {"a disk nearly full", false, std::uint64_t{40} << 20, {true, true, true}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vector_index::clear_vector_index();
    vector_index::refuse_vector_file_writes(c.refused);
    vector_index::report_free_space_for_tests(c.free);
    vector_index::set_vector_index_enabled(true);
    const auto copy = vector_index::snapshot_for(db);
    vector_index::refuse_vector_file_writes(false);
    vector_index::report_free_space_for_tests(std::nullopt);
    EXPECT_EQ(in_memory(copy->image_vectors), c.images_in_memory);
    EXPECT_EQ(in_memory(copy->frame_vectors), c.frames_in_memory);
    compare("built");
  }
  // A vector replaced in the first block and one deleted from the second (the last moves into
  // its place): both blocks become the updated copy's own, the shared ones stay mapped.
  vector_index::clear_vector_index();
  vector_index::set_vector_index_enabled(true);
  (void)vector_index::snapshot_for(db);
  db::Transaction tx(db);
  db.prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2").bind_blob(1, db::vector_blob(direction(0.0001, 9))).bind(2, images[3]).run();
  db::note_write("image_embeddings", images[3]);
  db.execute("DELETE FROM image_embeddings WHERE id = ?1", images[1500]);
  tx.commit();
  compare("written after the build");
  EXPECT_EQ(in_memory(vector_index::snapshot_for(db)->image_vectors), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(in_memory(vector_index::snapshot_for(db)->frame_vectors), (std::vector<bool>{false, true}));
}

// The copy and the catalogue are made in the background at start, so the first search after it
// finds them made and reads the same hits as the statements; a second start request in the same
// process makes nothing more.
TEST_F(MediaSearchTest, TheFirstSearchFindsTheCopyPreparedAtStart) {
  vector_index::install_vector_change_tracking();
  auto& db = lib_.db();
  db.execute_batch("BEGIN");
  for (int i = 0; i < 50; ++i) image(direction(0.01 * (i + 1), 1 + i % 5), 100 + i);
  db.execute_batch("COMMIT");
  restart();
  vector_index::set_vector_index_enabled(true);
  const auto before = vector_index::copy_counts();
  prepare_in_background(lib_.library_dir() / "data.db");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (vector_index::copy_counts().built == before.built && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(vector_index::copy_counts().built, before.built + 1);
  prepare_in_background(lib_.library_dir() / "data.db");
  const auto found = search_local_media_by_vector(db, axis0(), page(10), kNoCutoff);
  EXPECT_EQ(vector_index::copy_counts().built, before.built + 1);
  vector_index::set_vector_index_enabled(false);
  EXPECT_EQ(found, search_local_media_by_vector(db, axis0(), page(10), kNoCutoff));
  EXPECT_EQ(found.size(), 10u);
}

// A saved copy is used only while it is provably what the tables hold, with the vectors written
// since it was saved re-read by their ids. Each case moves a picture to a direction no other
// picture is near, in its own way, after the copy was saved: the next start must find the picture
// there, loading the saved copy where the writes could name their ids and building anew where not.
TEST_F(MediaSearchTest, AStaleSavedCopyIsNeverUsed) {
  vector_index::install_vector_change_tracking();
  const SavedCopiesFrom saved(1);
  const auto dir = lib_.library_dir();
  std::vector<std::int64_t> images;
  lib_.db().execute_batch("BEGIN");
  for (int i = 0; i < 300; ++i) images.push_back(image(direction(0.001 * (i + 1), 1 + i % 7)));
  lib_.db().execute_batch("COMMIT");
  vector_index::set_vector_index_enabled(true);
  auto nearest = [&](std::size_t to) {
    return search_local_media_by_vector(lib_.db(), axis(to), page(1), kNoCutoff).at(0).distance;
  };
  auto set_vector = [](db::Db& db, std::int64_t id, const std::vector<float>& v) {
    db::Transaction tx(db);
    db.prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2").bind_blob(1, db::vector_blob(v)).bind(2, id).run();
    db::note_write("image_embeddings", id);
    tx.commit();
  };
  // Every connection closed, as when the application is not running.
  auto close_all = [&] {
    restart();
    ASSERT_TRUE(db::close_database(std::move(lib_.db())).ok());
    db::close_parked_connections();
  };
  auto reopen = [&] { lib_.db() = std::move(db::open_library_database(dir).value()); };
  const auto backup = dir / "data.db.backup";
  // Every vector written anew, four times over (the picture `at` moved to `at` in the last round).
  auto rewrite_all = [&](std::optional<std::size_t> at) {
    for (int round = 0; round < 4; ++round) {
      db::Transaction tx(lib_.db());
      for (std::size_t i = 0; i < images.size(); ++i) {
        lib_.db().execute("DELETE FROM image_embeddings WHERE id = ?1", images[i]);
        const auto v = round == 3 && i == at ? axis(i) : direction(0.001 * (i + 1), 1 + i % 7);
        lib_.db().prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, images[i]).bind_blob(2, db::vector_blob(v)).run();
      }
      tx.commit();
    }
  };
  struct Case {
    const char* name;
    bool rebuilt;
    std::function<void(std::size_t to)> change;
  };
  const Case cases[] = {
      {"replaced in place by this process", false, [&](std::size_t to) { set_vector(lib_.db(), images[to], axis(to)); }},
      {"added on another connection", false,
       [&](std::size_t to) {
         auto other = std::move(db::open_library_database(dir).value());
         other.execute("DELETE FROM image_embeddings WHERE id = ?1", images[to]);
         other.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, images[to]).bind_blob(2, db::vector_blob(axis(to))).run();
       }},
      {"replaced in place by another process while this one was closed", false,
       [&](std::size_t to) {
         close_all();
         const pid_t child = ::fork();
         if (child == 0) {
           auto other = db::open_library_database(dir);
           if (other.ok()) set_vector(other.value(), images[to], axis(to));
           ::_exit(other.ok() ? 0 : 1);
         }
         int status = 1;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         reopen();
       }},
      {"more vectors rewritten than a start re-reads by id", true, [&](std::size_t to) { rewrite_all(to); }},
      {"the library file replaced by a copy taken before the saved copy", true,
       [&](std::size_t to) {
         // A library file with the picture at `to`, taken aside; the picture moves on, with
         // enough writes that a start saves a new copy; then the file taken aside comes back in
         // the library's place.
         set_vector(lib_.db(), images[to], axis(to));
         close_all();
         std::filesystem::copy_file(dir / "data.db", backup, std::filesystem::copy_options::overwrite_existing);
         reopen();
         rewrite_all(std::nullopt);
         restart();
         ASSERT_GT(nearest(to), 1.0);
         restart();
         const auto loaded = vector_index::copy_counts().loaded;
         ASSERT_GT(nearest(to), 1.0);
         ASSERT_EQ(vector_index::copy_counts().loaded, loaded + 1);  // that copy is saved and current
         close_all();
         std::filesystem::rename(backup, dir / "data.db");
         reopen();
       }},
  };
  std::size_t to = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++to;
    // A saved copy that a start loads: the picture is not at `to` yet.
    restart();
    EXPECT_GT(nearest(to), 1.0);
    restart();
    const auto loads = vector_index::copy_counts().loaded;
    EXPECT_GT(nearest(to), 1.0);
    ASSERT_EQ(vector_index::copy_counts().loaded, loads + 1);

    c.change(to);
    restart();
    const auto built = vector_index::copy_counts().built;
    const auto loaded = vector_index::copy_counts().loaded;
    EXPECT_EQ(nearest(to), 0.0);
    EXPECT_EQ(vector_index::copy_counts().built, built + (c.rebuilt ? 1 : 0));
    EXPECT_EQ(vector_index::copy_counts().loaded, loaded + (c.rebuilt ? 0 : 1));
  }
}

// Vectors that make the compact copy's intervals hard to keep: near-ties to a query (distances a
// few ulps apart), exact duplicates, a spike that leaves the other components to rounding,
// components halfway between two codes, subnormal, zero, long and huge vectors.
struct HardVectors {
  std::vector<float> query;
  std::vector<std::vector<float>> images, frames;
};

HardVectors hard_vectors(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto normalise = [](std::vector<float> v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
  };
  auto random_unit = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = noise(rng);
    return normalise(v);
  };
  auto near = [&](const std::vector<float>& centre, float spread) {
    std::vector<float> v(kDim);
    for (std::size_t i = 0; i < kDim; ++i) v[i] = centre[i] + spread * noise(rng);
    return normalise(v);
  };
  HardVectors h;
  h.query = random_unit();
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 6; ++c) centres.push_back(random_unit());
  centres.push_back(h.query);
  for (int i = 0; i < 1500; ++i) h.images.push_back(near(centres[i % centres.size()], 0.03f));
  // A ring around the query: the same angle give or take a few ulps of one component.
  const auto ring_centre = near(h.query, 0.02f);
  for (int i = 0; i < 300; ++i) {
    auto v = ring_centre;
    v[i % kDim] = std::nextafter(v[i % kDim], i % 2 ? 1.0f : -1.0f);
    for (int step = 0; step < i % 5; ++step) v[(7 * i) % kDim] = std::nextafter(v[(7 * i) % kDim], 1.0f);
    h.images.push_back(v);
  }
  const auto duplicate = near(h.query, 0.025f);
  for (int i = 0; i < 40; ++i) h.images.push_back(duplicate);
  for (int i = 0; i < 20; ++i) {
    auto spike = near(h.query, 0.03f);
    spike[i] = 0.95f;  // the scale follows it; every other component rounds to a few codes
    h.images.push_back(normalise(spike));
    std::vector<float> halves(kDim);
    const float step = 0.9f / 127.0f;
    for (std::size_t d = 0; d < kDim; ++d) halves[d] = (d == 0 ? 0.9f : step * (static_cast<float>(d % 9) + 0.5f)) * (d % 2 ? -1.0f : 1.0f);
    halves[static_cast<std::size_t>(i) + 1] = 0.9f;
    h.images.push_back(halves);
  }
  h.images.push_back(std::vector<float>(kDim, 0.0f));
  h.images.push_back(std::vector<float>(kDim, 1e-40f));
  auto long_one = near(h.query, 0.02f);
  for (auto& x : long_one) x *= 3.0f;
  h.images.push_back(long_one);
  auto huge = near(h.query, 0.02f);
  huge[3] = 1e20f;
  h.images.push_back(huge);
  for (int f = 0; f < 240; ++f) {
    auto v = f % 3 == 0 ? ring_centre : near(centres[f % centres.size()], 0.03f);
    if (f % 3 == 0) v[f % kDim] = std::nextafter(v[f % kDim], f % 2 ? 1.0f : -1.0f);
    h.frames.push_back(v);
  }
  return h;
}

// Every vector's interval from the compact copy, from its coarse halves alone and from its whole
// codes, holds the distance the extension computes, for queries that sit on vectors, near them and
// far from them.
TEST_F(MediaSearchTest, CompactIntervalsHoldTheExactDistance) {
  const auto h = hard_vectors(3);
  std::map<std::int64_t, std::size_t> stored_at;
  lib_.db().execute_batch("BEGIN");
  for (std::size_t i = 0; i < h.images.size(); ++i) stored_at[image(h.images[i])] = i;
  lib_.db().execute_batch("COMMIT");
  vector_index::set_vector_index_enabled(true);
  const auto copy = vector_index::snapshot_for(lib_.db());
  ASSERT_EQ(copy->image_ids.size(), h.images.size());
  std::vector<std::uint32_t> positions(copy->image_ids.size());
  for (std::uint32_t p = 0; p < positions.size(); ++p) positions[p] = p;
  std::vector<std::vector<float>> queries = {h.query, h.images[1500], h.images[1810], h.images[1840], h.images[1841], direction(0.3)};
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int q = 0; q < 4; ++q) queries.push_back(random_unit_vector(rng, noise));
  int tight = 0;
  for (const auto& query : queries) {
    const auto compact = vector_index::compact_query(query.data());
    std::vector<double> lower(positions.size()), upper(positions.size());
    std::vector<double> coarse_lower(positions.size()), coarse_upper(positions.size());
    vector_index::distance_bounds(compact, copy->image_vectors, positions.data(), positions.size(), lower.data(),
                                  upper.data());
    vector_index::coarse_bounds(compact, copy->image_vectors, positions.data(), positions.size(), coarse_lower.data(),
                                coarse_upper.data());
    for (std::uint32_t p = 0; p < positions.size(); ++p) {
      const auto id = copy->image_ids[p];
      const auto& stored = h.images[stored_at.at(id)];
      const double exact = vector_index::l2_distance(query.data(), stored.data());
      ASSERT_LE(lower[p], exact) << "image " << id;
      ASSERT_GE(upper[p], exact) << "image " << id;
      ASSERT_LE(coarse_lower[p], exact) << "image " << id;
      ASSERT_GE(coarse_upper[p], exact) << "image " << id;
      if (upper[p] - lower[p] < 0.05) ++tight;
    }
  }
  // The whole codes' intervals are narrow enough to rule most vectors out.
  EXPECT_GT(tight, static_cast<int>(queries.size() * positions.size() * 9 / 10));
}

// The scan's kernels, the one for this processor and the one for processors without AVX2, both
// give the exact sum of the query's codes times the packed half-bytes, with the extremes of both
// (where a 32-bit lane would overflow first) and random ones.
TEST(CompactScan, BothKernelsAddThePackedHalvesExactly) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> code(-32767, 32767), half(0, 15);
  struct Case {
    const char* name;
    std::function<std::int16_t(std::size_t)> query;
    std::function<std::uint8_t(std::size_t)> halves;
  };
  const Case cases[] = {
      {"largest", [](std::size_t) { return std::int16_t{32767}; }, [](std::size_t) { return std::uint8_t{15}; }},
      {"most negative", [](std::size_t) { return std::int16_t{-32767}; }, [](std::size_t) { return std::uint8_t{15}; }},
      {"alternating", [](std::size_t i) { return std::int16_t(i % 2 ? -32767 : 32767); },
       [](std::size_t i) { return std::uint8_t(i % 3 ? 15 : 0); }},
      {"one component each", [](std::size_t i) { return std::int16_t(i + 1); },
       [](std::size_t i) { return std::uint8_t(i % 16); }},
      {"random", [&](std::size_t) { return std::int16_t(code(rng)); }, [&](std::size_t) { return std::uint8_t(half(rng)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> query(vector_index::kDimensions);
    std::vector<std::uint8_t> halves(vector_index::kDimensions);
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < vector_index::kDimensions; ++i) {
      query[i] = c.query(i);
      halves[i] = c.halves(i);
      expected += std::int64_t{query[i]} * halves[i];
    }
    const auto packed = vector_index::pack_halves_for_tests(halves);
    EXPECT_EQ(vector_index::packed_half_dot_for_tests(query.data(), packed.data(), false), expected);
    EXPECT_EQ(vector_index::packed_half_dot_for_tests(query.data(), packed.data(), true), expected);
  }
}

// Scans of different sizes on several threads at once share the helper threads: each scan gets
// every distance it asks for, bit for bit, a nearest-first one at least those of its nearest, and
// a scan whose floats cannot be read throws on its own thread only.
TEST(CompactScan, ScansAtTheSameTimeGetTheirOwnDistancesAndFailures) {
  const test::TempDir dir("kestrova-scans");
  const std::string database = (dir.path() / "data.db").string();
  constexpr std::size_t kVectors = 2500;
  std::mt19937 rng(23);
  std::normal_distribution<float> noise;
  std::vector<std::vector<float>> floats;
  vector_index::VectorBlocks good;
  good.file = std::make_shared<vector_index::FloatFile>(database);
  for (std::size_t p = 0; p < kVectors; ++p) {
    if (p % vector_index::kBlockVectors == 0) good.blocks.push_back(std::make_shared<vector_index::CodeBlock>());
    floats.push_back(random_unit_vector(rng, noise));
    good.blocks.back()->meta.push_back({.slot = good.file->append(floats.back().data())});
  }
  good.file->seal();
  good.count = kVectors;
  // The same slots in a file that holds none of them.
  const std::string empty = (dir.path() / "empty").string();
  std::ofstream{empty}.flush();
  vector_index::VectorBlocks broken = good;
  broken.file = std::make_shared<vector_index::FloatFile>(database, ::open(empty.c_str(), O_RDONLY), kVectors);

  const auto any_distance = [](double, double) { return true; };
  const std::size_t sizes[] = {1, 5, 96, 700, kVectors};
  std::atomic<int> wrong{0}, missed{0}, unthrown{0}, failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 local(static_cast<unsigned>(t));
        for (int n = 0; n < 12; ++n) {
          const std::size_t size = sizes[static_cast<std::size_t>(t + n) % std::size(sizes)];
          std::vector<std::uint32_t> positions(kVectors);
          std::iota(positions.begin(), positions.end(), 0u);
          std::shuffle(positions.begin(), positions.end(), local);
          positions.resize(size);
          const auto& query = floats[static_cast<std::size_t>(t * 12 + n)];
          std::vector<float> out(size);
          try {
            if (t == 0 && n % 3 == 0) {
              vector_index::exact_distances(query.data(), broken, positions.data(), size, out.data());
              ++unthrown;
              continue;
            }
            vector_index::exact_distances(query.data(), good, positions.data(), size, out.data());
            std::vector<double> lowers(size);
            for (std::size_t k = 0; k < size; ++k) {
              const float d = vector_index::l2_distance(query.data(), floats[positions[k]].data());
              if (std::bit_cast<std::uint32_t>(out[k]) != std::bit_cast<std::uint32_t>(d)) ++wrong;
              // Some bounds loose, most exact: a skip then decides between neighbours.
              lowers[k] = k % 3 ? static_cast<double>(d) : std::max(0.0, static_cast<double>(d) - 0.05);
            }
            // Nearest lower bound first, as a search hands them over.
            std::vector<std::size_t> order(size);
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lowers[a] < lowers[b]; });
            std::vector<std::uint32_t> sorted(size);
            std::vector<double> sorted_lowers(size);
            std::vector<float> expected(size);
            for (std::size_t k = 0; k < size; ++k) {
              sorted[k] = positions[order[k]];
              sorted_lowers[k] = lowers[order[k]];
              expected[k] = out[order[k]];
            }
            constexpr std::uint64_t kNearest = 40;
            std::vector<float> nearest(size);
            vector_index::nearest_exact(query.data(), good, sorted.data(), sorted_lowers.data(), size, kNearest,
                                        any_distance, 0, nearest.data());
            std::vector<float> ranked = expected;
            std::sort(ranked.begin(), ranked.end());
            const float last = ranked[std::min<std::size_t>(kNearest, size) - 1];
            for (std::size_t k = 0; k < size; ++k) {
              if (std::isnan(nearest[k])) {
                if (expected[k] <= last) ++missed;
              } else if (nearest[k] != expected[k]) {
                ++wrong;
              }
            }
          } catch (const db::Error&) {
            if (!(t == 0 && n % 3 == 0)) ++failed;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(unthrown.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// A nearest-first pass keeps every one of the exact nearest whether its slices test a vector's
// coarse interval before they read its fine halves or, among evenly spread vectors where that test
// rules out nothing, take both halves at once: runs of evenly spread vectors alternate with runs
// beyond the query that the coarse test rules out, some vectors nearer the query strewn among
// both, and the positions go round the copy several times so each slice meets both kinds of run.
TEST_F(MediaSearchTest, ANearestPassKeepsTheExactNearestOverEvenAndFarRuns) {
  std::mt19937 rng(31);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const auto query = random_unit_vector(rng, noise);
  const auto towards = [&](const std::vector<float>& to, float share) {
    auto v = random_unit_vector(rng, noise);
    for (std::size_t d = 0; d < kDim; ++d) v[d] = (1 - share) * v[d] + share * to[d];
    double sum = 0;
    for (const float x : v) sum += static_cast<double>(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
  };
  auto opposite = query;
  for (auto& x : opposite) x = -x;
  std::map<std::int64_t, std::vector<float>> stored;
  lib_.db().execute_batch("BEGIN");
  for (int run = 0; run < 6; ++run) {
    for (int k = 0; k < 400; ++k) {
      // Nearer ones (distance ≈ 1.2 to 1.38, where the evenly spread lie at ≈ 1.41).
      const bool nearer = k % 37 == 5;
      auto v = nearer ? towards(query, 0.04f + 0.01f * static_cast<float>(k % 11))
                      : (run % 2 == 0 ? random_unit_vector(rng, noise) : towards(opposite, 0.9f));
      const auto id = image(v);
      stored.emplace(id, std::move(v));
    }
  }
  lib_.db().execute_batch("COMMIT");
  vector_index::set_vector_index_enabled(true);
  const auto copy = vector_index::snapshot_for(lib_.db());
  ASSERT_EQ(copy->image_ids.size(), stored.size());
  std::vector<std::uint32_t> positions;
  for (int round = 0; round < 12; ++round) {
    for (std::uint32_t p = 0; p < copy->image_ids.size(); ++p) positions.push_back(p);
  }
  std::vector<double> exact(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    exact[i] = vector_index::l2_distance(query.data(), stored.at(copy->image_ids[positions[i]]).data());
  }
  for (const std::uint64_t nearest : {std::uint64_t{1}, std::uint64_t{96}, std::uint64_t{700}}) {
    SCOPED_TRACE(fmt::format("nearest {}", nearest));
    auto sorted = exact;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(nearest - 1), sorted.end());
    const double reach = sorted[nearest - 1];
    std::vector<double> lowers;
    const auto kept = vector_index::nearest_reach(vector_index::compact_query(query.data()), copy->image_vectors,
                                                  positions.data(), positions.size(), nearest,
                                                  [](double, double) { return true; }, 0.0, &lowers);
    ASSERT_EQ(kept.size(), lowers.size());
    std::vector<char> in(positions.size(), 0);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      ASSERT_LE(lowers[k], exact[kept[k]]) << kept[k];
      in[kept[k]] = 1;
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (exact[i] <= reach) {
        EXPECT_TRUE(in[i]) << "position " << positions[i] << " at " << exact[i];
      }
    }
    // Nearly all of the evenly spread and far ones are ruled out without their floats.
    EXPECT_LT(kept.size(), positions.size() / 10);
  }
}

// The kernels over both halves at once give the exact sum of the query's codes times the byte
// codes 16 × coarse + fine, on both processors' kernels: at the extremes of both (every byte 255,
// where a 32-bit lane would overflow first), with halves that differ (so a coarse half taken for
// a fine one, or a component for its neighbour, shows), and at random.
TEST(CompactScan, BothWholeKernelsAddTheByteCodesExactly) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> code(-32767, 32767), half(0, 15);
  struct Case {
    const char* name;
    std::function<std::int16_t(std::size_t)> query;
    std::function<std::uint8_t(std::size_t)> coarse, fine;
  };
  const auto fifteen = [](std::size_t) { return std::uint8_t{15}; };
  const Case cases[] = {
      {"largest", [](std::size_t) { return std::int16_t{32767}; }, fifteen, fifteen},
      {"most negative", [](std::size_t) { return std::int16_t{-32767}; }, fifteen, fifteen},
      {"alternating", [](std::size_t i) { return std::int16_t(i % 2 ? -32767 : 32767); },
       [](std::size_t i) { return std::uint8_t(i % 3 ? 15 : 0); }, [](std::size_t i) { return std::uint8_t(i % 5 ? 15 : 0); }},
      {"one component each", [](std::size_t i) { return std::int16_t(i + 1); },
       [](std::size_t i) { return std::uint8_t(i % 16); }, [](std::size_t i) { return std::uint8_t((i / 16) % 16); }},
      {"coarse only", [](std::size_t i) { return std::int16_t(i * 7 % 1001 - 500); },
       [](std::size_t i) { return std::uint8_t(i % 13); }, [](std::size_t) { return std::uint8_t{0}; }},
      {"fine only", [](std::size_t i) { return std::int16_t(i * 7 % 1001 - 500); }, [](std::size_t) { return std::uint8_t{0}; },
       [](std::size_t i) { return std::uint8_t(i % 13); }},
      {"random", [&](std::size_t) { return std::int16_t(code(rng)); }, [&](std::size_t) { return std::uint8_t(half(rng)); },
       [&](std::size_t) { return std::uint8_t(half(rng)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> query(vector_index::kDimensions);
    std::vector<std::uint8_t> coarse(vector_index::kDimensions), fine(vector_index::kDimensions);
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < vector_index::kDimensions; ++i) {
      query[i] = c.query(i);
      coarse[i] = c.coarse(i);
      fine[i] = c.fine(i);
      expected += std::int64_t{query[i]} * (16 * coarse[i] + fine[i]);
    }
    const auto packed_coarse = vector_index::pack_halves_for_tests(coarse);
    const auto packed_fine = vector_index::pack_halves_for_tests(fine);
    for (const bool portable : {false, true}) {
      EXPECT_EQ(vector_index::packed_whole_dot_for_tests(query.data(), packed_coarse.data(), packed_fine.data(), portable),
                expected)
          << (portable ? "portable" : "this processor's");
    }
  }
}

// The searches over the compact copy give what an exact scan of the stored floats gives: the same
// hits in the same order with the same distances, bit for bit, across the orders, windows and
// cut-offs (one of them exactly on a near-tied vector's relevance), for images and videos.
// A disk that takes no vector file, from the start or once the copy has one, keeps the floats in
// memory: the search still answers, with the exact scan's hits.
TEST_F(MediaSearchTest, ACopyWhoseVectorFileIsRefusedSearchesFromMemory) {
  const auto h = hard_vectors(9);
  auto& db = lib_.db();
  auto add_images = [&](std::size_t from, std::size_t to) {
    db.execute_batch("BEGIN");
    for (std::size_t i = from; i < to; ++i) image(h.images[i], 1000 + static_cast<std::int64_t>(i % 97));
    db.execute_batch("COMMIT");
  };
  auto same_as_exact = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::vector<float>& query : {h.query, h.images[1810]}) {
      MediaSearchFilters f = page(300, MediaSearchSort::Relevance);
      f.media_type = "image";
      vector_index::set_vector_index_enabled(false);
      const auto expected = sort_search_results(search_media_exact(db, query, f, kNoCutoff, search_window(f)), f);
      vector_index::set_vector_index_enabled(true);
      const auto fast = search_local_media_by_vector(db, query, f, kNoCutoff);
      ASSERT_EQ(fast.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(fast[i], expected[i]) << i;
    }
  };
  add_images(0, 1200);
  vector_index::refuse_vector_file_writes(true);
  same_as_exact("no file from the start");
  vector_index::refuse_vector_file_writes(false);
  add_images(1200, 1500);  // a copy with a file again, after a rebuild or a change
  same_as_exact("a file again");
  vector_index::refuse_vector_file_writes(true);
  add_images(1500, h.images.size());  // the file takes no more of the changes
  same_as_exact("the file full");
  vector_index::refuse_vector_file_writes(false);
}

TEST_F(MediaSearchTest, CompactCopySearchesEqualTheExactScan) {
  const auto h = hard_vectors(9);
  auto& db = lib_.db();
  db.execute_batch("BEGIN");
  for (std::size_t i = 0; i < h.images.size(); ++i) image(h.images[i], 1000 + static_cast<std::int64_t>(i % 97));
  for (std::size_t v = 0; v < h.frames.size() / 6; ++v) {
    const auto id = video(2000 + static_cast<std::int64_t>(v % 11));
    for (std::size_t f = 0; f < 6; ++f) frame(id, h.frames[v * 6 + f], 700 * static_cast<std::int64_t>(f));
  }
  db.execute_batch("COMMIT");

  const double on_ring = relevance_logit(vector_index::l2_distance(h.query.data(), h.images[1650].data()));
  const std::vector<float> queries[] = {h.query, h.images[1810], h.frames[4]};
  struct Case {
    MediaSearchSort sort;
    std::uint64_t offset, limit;
    const char* media_type;
    double cutoff;
  };
  const Case cases[] = {
      {MediaSearchSort::Relevance, 0, 20, "image", kNoCutoff},
      {MediaSearchSort::Relevance, 150, 200, "image", kNoCutoff},
      {MediaSearchSort::Relevance, 0, 5000, "image", search_policy_threshold()},
      {MediaSearchSort::Relevance, 0, 400, "image", on_ring},
      {MediaSearchSort::Newest, 0, 60, "image", on_ring},
      {MediaSearchSort::Oldest, 30, 90, "image", search_policy_threshold()},
      {MediaSearchSort::Newest, 0, 4000, "image", kNoCutoff},
      {MediaSearchSort::Relevance, 0, 12, "video", kNoCutoff},
      {MediaSearchSort::Relevance, 5, 30, "video", on_ring},
      {MediaSearchSort::Newest, 0, 25, "video", on_ring},
      {MediaSearchSort::Oldest, 0, 50, "video", kNoCutoff},
  };
  for (std::size_t q = 0; q < std::size(queries); ++q) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("query {} {} sort {} from {} limit {} cut-off {}", q, c.media_type,
                               static_cast<int>(c.sort), c.offset, c.limit, c.cutoff));
      MediaSearchFilters f = page(c.limit, c.sort);
      f.offset = c.offset;
      f.media_type = c.media_type;
      // Images: the exact scan statement, whose ties go by asset id as the copy's do. Videos: the
      // frame statements, whose nearest-frame bound reaches every frame here, so a tie between
      // frames is broken by their own order and not by the vector table's choice.
      std::vector<MediaSearchResult> expected;
      vector_index::set_vector_index_enabled(false);
      if (std::string_view(c.media_type) == "image") {
        expected = sort_search_results(search_media_exact(db, queries[q], f, c.cutoff, search_window(f)), f);
      } else {
        expected = search_local_media_by_vector(db, queries[q], f, c.cutoff);
      }
      vector_index::set_vector_index_enabled(true);
      const auto fast = search_local_media_by_vector(db, queries[q], f, c.cutoff);
      ASSERT_EQ(fast.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(fast[i].asset_id, expected[i].asset_id) << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[i].distance), std::bit_cast<std::uint64_t>(expected[i].distance)) << i;
        ASSERT_EQ(fast[i], expected[i]) << i;
      }
    }
  }
}

// Searches on several threads at once share the scan's helper threads and each answers as it
// does alone.
TEST_F(MediaSearchTest, SearchesAtTheSameTimeAnswerAsEachAlone) {
  const auto h = hard_vectors(4);
  auto& db = lib_.db();
  db.execute_batch("BEGIN");
  for (std::size_t i = 0; i < h.images.size(); ++i) image(h.images[i], 1000 + static_cast<std::int64_t>(i % 89));
  db.execute_batch("COMMIT");
  const std::vector<float> queries[] = {h.query, h.images[17], h.images[1700], direction(0.4, 5)};
  vector_index::set_vector_index_enabled(true);
  std::vector<std::vector<MediaSearchResult>> alone;
  for (const auto& q : queries) alone.push_back(search_local_media_by_vector(db, q, page(97), kNoCutoff));
  std::atomic<int> differing{0}, failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        try {
          auto opened = db::open_library_database(lib_.library_dir());
          if (!opened.ok()) throw std::runtime_error("no connection");
          db::Db conn = std::move(opened.value());
          for (int n = 0; n < 12; ++n) {
            const std::size_t q = static_cast<std::size_t>(t + n) % std::size(queries);
            if (search_local_media_by_vector(conn, queries[q], page(97), kNoCutoff) != alone[q]) ++differing;
          }
          (void)db::close_database(std::move(conn));
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(differing.load(), 0);
  for (const auto& a : alone) EXPECT_EQ(a.size(), 97u);
}

// Bytes of the float files this process holds open in `dir`: those of the copies in memory, with
// no name left or named for a saved copy.
std::uint64_t float_file_bytes_in(const std::filesystem::path& dir) {
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  std::uint64_t total = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with(prefix) || !(target.ends_with(" (deleted)") || target.ends_with(".floats"))) continue;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::vector<std::string> copy_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("search-copy")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// On a disk with less room than the copy's files and a margin besides, the build keeps its floats
// in memory and nothing is saved, where the files filled the disk and the user's edits failed
// while they did; the searches answer the same either way.
TEST_F(MediaSearchTest, TheCopyLeavesTheLibrarysDiskItsMargin) {
  vector_index::install_vector_change_tracking();
  const SavedCopiesFrom saved(1);
  struct FreeSpaceReset {
    ~FreeSpaceReset() { vector_index::report_free_space_for_tests(std::nullopt); }
  } reset;
  auto& db = lib_.db();
  db.execute_batch("BEGIN");
  for (int i = 0; i < 1100; ++i) image(direction(0.001 * (i + 1), 1 + i % 7), 100 + i % 50);
  db.execute_batch("COMMIT");
  const auto dir = lib_.library_dir();
  constexpr std::uint64_t kMiB = 1 << 20;
  // The margin is 256 MiB. 1,100 vectors: floats written 1.18 MB at a time, a block's fine halves
  // 0.59 MB at a time, then a saved copy of 1.30 MB.
  struct Case {
    const char* name;
    std::uint64_t free;
    bool floats_on_disk;
    bool saved;
  } cases[] = {
      {"a disk nearly full", 40 * kMiB, false, false},
      {"the margin free, not a piece of floats or codes besides it", 256 * kMiB + 512 * 1024, false, false},
      {"room for the floats, not for the saved copy", 256 * kMiB + 1'240'000, true, false},
      {"room enough", 8192 * kMiB, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vector_index::report_free_space_for_tests(c.free);
    restart();
    vector_index::set_vector_index_enabled(false);
    const auto plain = search_local_media_by_vector(db, axis0(), page(60), kNoCutoff);
    vector_index::set_vector_index_enabled(true);
    EXPECT_EQ(search_local_media_by_vector(db, axis0(), page(60), kNoCutoff), plain);
    vector_index::wait_for_saved_copies();
    EXPECT_EQ(float_file_bytes_in(dir) > 0, c.floats_on_disk);
    const auto files = copy_files_in(dir);
    EXPECT_EQ(std::count(files.begin(), files.end(), "search-copy.bin"), c.saved ? 1 : 0);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".floats"); }),
              c.saved ? 1 : 0);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".tmp"); }), 0);
  }
}

// A save killed before its rename leaves its temporary copy and a float file nothing names; the
// start removes them and keeps the saved copy, which still loads, and its stamp and journal.
TEST_F(MediaSearchTest, AStartRemovesWhatAKilledSaveLeft) {
  vector_index::install_vector_change_tracking();
  const SavedCopiesFrom saved(1);
  lib_.db().execute_batch("BEGIN");
  for (int i = 0; i < 300; ++i) image(direction(0.001 * (i + 1), 1 + i % 7));
  lib_.db().execute_batch("COMMIT");
  vector_index::set_vector_index_enabled(true);
  const auto dir = lib_.library_dir();
  (void)search_local_media_by_vector(lib_.db(), axis0(), page(1), kNoCutoff);
  restart();
  const auto kept = copy_files_in(dir);
  ASSERT_EQ(std::count(kept.begin(), kept.end(), "search-copy.bin"), 1);
  const char* leftovers[] = {"search-copy.bin.4242.tmp", "search-copy-00112233445566778899aabbccddeeff.floats"};
  for (const char* name : leftovers) test::write_file_bytes(dir / name, std::vector<std::uint8_t>(4096, 7));
  vector_index::remove_stale_copy_files(dir);
  EXPECT_EQ(copy_files_in(dir), kept);
  const auto loaded = vector_index::copy_counts().loaded;
  vector_index::set_vector_index_enabled(false);
  const auto plain = search_local_media_by_vector(lib_.db(), axis0(), page(5), kNoCutoff);
  vector_index::set_vector_index_enabled(true);
  EXPECT_EQ(search_local_media_by_vector(lib_.db(), axis0(), page(5), kNoCutoff), plain);
  EXPECT_EQ(vector_index::copy_counts().loaded, loaded + 1);

  // Without a saved copy no float file is named by one.
  restart();
  std::filesystem::remove(dir / "search-copy.bin");
  vector_index::remove_stale_copy_files(dir);
  for (const auto& name : copy_files_in(dir)) EXPECT_FALSE(name.ends_with(".floats")) << name;
}

TEST(QueryVectorsText, PreviewAndRequestId) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(text_preview(sixty), std::string(50, 'x') + "...");
  EXPECT_EQ(text_preview(std::string(50, 'x')), std::string(50, 'x'));
  std::string wide;
  for (int i = 0; i < 51; ++i) wide += "é";
  EXPECT_EQ(text_preview(wide), wide.substr(0, 100) + "...");
  // 10:00:00 and 10:04:59 of one day share a bucket; 10:05:00 starts the next.
  const std::int64_t ten = 1700000000 / 300 * 300;
  EXPECT_EQ(text_search_request_id("cat", ten), text_search_request_id("cat", ten + 299));
  EXPECT_NE(text_search_request_id("cat", ten), text_search_request_id("cat", ten + 300));
  EXPECT_EQ(text_search_request_id("cat", -5), text_search_request_id("cat", 0));
  EXPECT_EQ(text_search_request_id("cat", 0).size(), 7u + 64u);
  EXPECT_EQ(text_search_request_id("cat", 0).rfind("search-", 0), 0u);
}

}  // namespace
}  // namespace kestrova::search
