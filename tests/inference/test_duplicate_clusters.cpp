#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <random>

#include <zelm-analysis/src/lib.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <thread>

#include "base/logging.h"
#include "inference/duplicate_clusters.h"
#include "organise/duplicates.h"
#include "library/db.h"
#include "support/paths.h"

namespace kestrova::embeddings {
namespace {

using Ids = std::vector<std::vector<std::int64_t>>;

Ids ids_of(const std::vector<DuplicateCluster>& clusters) {
  Ids out;
  for (const auto& c : clusters) out.push_back(c.ids);
  return out;
}

// Same members in the same order and centroids equal bit for bit.
void expect_same_clusters(const std::vector<DuplicateCluster>& fast, const std::vector<DuplicateCluster>& reference) {
  ASSERT_EQ(ids_of(fast), ids_of(reference));
  for (std::size_t k = 0; k < fast.size(); ++k) {
    ASSERT_EQ(fast[k].centroid.size(), reference[k].centroid.size());
    EXPECT_EQ(std::memcmp(fast[k].centroid.data(), reference[k].centroid.data(), fast[k].centroid.size() * 4), 0)
        << "centroid of cluster " << k;
    EXPECT_EQ(fast[k].vectors, reference[k].vectors) << "members of cluster " << k;
  }
}

// Both implementations must give the same clusters for every case.
Ids cluster_both(const std::vector<ClusterItem>& items) {
  const auto fast = greedy_centroid_clustering(items);
  expect_same_clusters(fast, greedy_centroid_clustering_reference(items));
  return ids_of(fast);
}

std::vector<float> at_angle(float cos_value) { return {cos_value, std::sqrt(1.0f - cos_value * cos_value)}; }

// Unit 2-D vectors whose single-precision cosine distance to (1, 0) lies just below and just
// above 0.01. (0.01 itself cannot come out of 1 − q for a float q near 0.99.)
std::pair<std::vector<float>, std::vector<float>> around_threshold() {
  const std::vector<float> x = {1.0f, 0.0f};
  std::vector<float> below, above;
  for (float c = 0.98999f; c < 0.99001f; c = std::nextafter(c, 1.0f)) {
    const auto v = at_angle(c);
    const float d = zelm_analysis::cosine_distance(x, v);
    if (d < 0.01f) {
      if (below.empty()) below = v;
    } else {
      above = v;
    }
  }
  EXPECT_FALSE(below.empty());
  EXPECT_FALSE(above.empty());
  return {below, above};
}

TEST(DuplicateClustersTest, ClusteringTable) {
  const std::vector<float> x = {1, 0}, y = {0, 1}, z = {-1, 0};
  struct Case {
    const char* name;
    std::vector<ClusterItem> items;
    Ids expected;
  };
  const Case cases[] = {
      {"identical vectors", {{x, 1}, {x, 2}}, {{1, 2}}},
      {"single, pair, triple", {{z, 9}, {x, 1}, {x, 2}, {y, 3}, {y, 4}, {y, 5}}, {{1, 2}, {3, 4, 5}}},
      {"at or above 0.01 never joins", {{x, 1}, {around_threshold().second, 2}}, {}},
      {"just under 0.01 joins", {{x, 1}, {around_threshold().first, 2}}, {{1, 2}}},
      {"zero vector stays alone", {{{0, 0}, 1}, {{0, 0}, 2}, {x, 3}}, {}},
      {"other lengths take no part", {{x, 1}, {{1, 0, 0}, 2}, {x, 3}, {{}, 4}}, {{1, 3}}},
      {"empty", {}, {}},
      // Far outside unit scale the rounding bound of the screen does not hold: compared exactly.
      {"tiny and huge scales", {{{1e-20f, 0}, 1}, {{1e-20f, 1e-22f}, 2}, {{1e18f, 0}, 3}, {{0, 1e-21f}, 4}}, {{1, 2, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(cluster_both(c.items), c.expected) << c.name;
}

TEST(DuplicateClustersTest, NearestCentroidWinsAndTiesGoToTheEarliest) {
  // Three founders far apart, then an item 0.0099 from the first two and 0.0098 from the third:
  // 4-D so the founders can sit at different angles around the item.
  const std::vector<float> item = {1, 0, 0, 0};
  auto around = [](float cos_value, int axis) {
    std::vector<float> v = {cos_value, 0, 0, 0};
    v[static_cast<std::size_t>(axis)] = std::sqrt(1.0f - cos_value * cos_value);
    return v;
  };
  const std::vector<ClusterItem> nearest = {
      {around(0.9901f, 1), 1}, {around(0.9901f, 2), 2}, {around(0.9902f, 3), 3}, {item, 4}};
  EXPECT_EQ(cluster_both(nearest), (Ids{{3, 4}}));
  // Founders 0.0102 apart, each 0.0051 from the item.
  const std::vector<ClusterItem> ties = {{around(0.9949f, 1), 1}, {around(0.9949f, 2), 2}, {item, 3}};
  EXPECT_EQ(cluster_both(ties), (Ids{{1, 3}}));
}

// Unit vectors in groups of near-duplicates: a few anchors, each with jittered copies.
std::vector<ClusterItem> near_duplicate_library(std::size_t count, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> copies(0, 3);
  std::vector<ClusterItem> items;
  std::int64_t id = 1;
  while (items.size() < count) {
    std::vector<float> anchor(dim);
    for (float& a : anchor) a = normal(rng);
    zelm_analysis::l2_normalize(anchor);
    const int n = 1 + copies(rng);
    for (int k = 0; k < n && items.size() < count; ++k) {
      std::vector<float> v = anchor;
      const float jitter = 0.002f * static_cast<float>(k % 3);
      for (float& x : v) x += jitter * normal(rng);
      zelm_analysis::l2_normalize(v);
      items.push_back({std::move(v), id++});
    }
  }
  std::shuffle(items.begin(), items.end(), rng);
  return items;
}

TEST(DuplicateClustersTest, FastPathMatchesTheReferenceOnALibrary) {
  // 1152 as stored; 37 and 20 leave partial screen blocks and a prefix longer than the vectors.
  for (const std::size_t dim : {std::size_t{1152}, std::size_t{37}, std::size_t{20}}) {
    const auto items = near_duplicate_library(dim == 1152 ? 3000 : 500, dim, 11);
    const auto fast = greedy_centroid_clustering(items);
    expect_same_clusters(fast, greedy_centroid_clustering_reference(items));
    EXPECT_GT(fast.size(), dim == 1152 ? 300u : 40u) << dim;  // the fixture really has duplicates
  }
}

TEST(DuplicateClustersTest, FastPathMatchesTheReferenceWithScaledAndBrokenVectors) {
  // The same library with some vectors scaled far off unit length, some zeroed and one NaN:
  // these take the exact path or none, and must not change any other placement.
  auto items = near_duplicate_library(1200, 1152, 23);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const float scale = i % 7 == 0 ? 1e-18f : i % 11 == 0 ? 1e17f : i % 5 == 0 ? 3.5f : 1.0f;
    for (float& x : items[i].vector) x *= scale;
    if (i % 97 == 0) std::fill(items[i].vector.begin(), items[i].vector.end(), 0.0f);
  }
  items[10].vector[3] = std::nanf("");
  expect_same_clusters(greedy_centroid_clustering(items), greedy_centroid_clustering_reference(items));
}

// --- database ---

std::vector<std::uint8_t> blob_of(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

class ClusterStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_library_database(dir_.path());
    ASSERT_TRUE(opened.ok());
    db::Db conn = std::move(opened.value());
    conn.execute("INSERT INTO folders (path) VALUES (?)", (dir_.path() / "photos").string());
    folder_ = conn.last_insert_rowid();
    std::vector<float> a(1152, 0.0f), b(1152, 0.0f);
    a[0] = 1.0f;
    b[1] = 1.0f;
    const std::vector<std::vector<float>> vectors = {a, b, a, b, a};
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?, ?, ?)",
                   (dir_.path() / "photos" / fmt::format("p{}.jpg", i)).string(), folder_, fmt::format("h{}", i));
      const std::int64_t id = conn.last_insert_rowid();
      conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?, ?)").bind(1, id).bind_blob(2, blob_of(vectors[i])).run();
    }
    ASSERT_TRUE(db::close_database(std::move(conn)).ok());
  }

  std::vector<std::vector<std::int64_t>> rows() {
    db::Db conn = std::move(db::open_library_database(dir_.path()).value());
    auto q = conn.prepare("SELECT cluster_id, image_id FROM duplicate_items WHERE folder_id = ? ORDER BY id");
    q.bind(1, folder_);
    std::vector<std::vector<std::int64_t>> out;
    while (q.step()) out.push_back({q.column_int64(0), q.column_int64(1)});
    return out;
  }

  test::TempDir dir_;
  std::int64_t folder_ = 0;
};

TEST_F(ClusterStoreTest, RewritesTheFolderRowsAndKeepsThemOnFailure) {
  ASSERT_TRUE(update_clusters(dir_.path(), folder_).ok());
  const auto first = rows();
  ASSERT_EQ(first.size(), 5u);
  // Same data, same clusters: a second run writes the same rows.
  ASSERT_TRUE(update_clusters(dir_.path(), folder_).ok());
  EXPECT_EQ(rows(), first);

  // An insert that fails in the middle of a cluster rolls the whole run back.
  {
    db::Db conn = std::move(db::open_library_database(dir_.path()).value());
    conn.execute_batch(
        "CREATE TRIGGER fail_third BEFORE INSERT ON duplicate_items WHEN NEW.image_id = 3 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    conn.execute("UPDATE images SET folder_id = folder_id WHERE id = 1");
  }
  Result<void> failed = update_clusters(dir_.path(), folder_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_message, "Could not save a similar image record");
  EXPECT_EQ(rows(), first);
}

TEST_F(ClusterStoreTest, AFolderWithoutEmbeddingsLosesItsRows) {
  ASSERT_TRUE(update_clusters(dir_.path(), folder_).ok());
  {
    db::Db conn = std::move(db::open_library_database(dir_.path()).value());
    conn.execute("DELETE FROM image_embeddings");
  }
  ASSERT_TRUE(update_clusters(dir_.path(), folder_).ok());
  EXPECT_TRUE(rows().empty());
}

// A picture taken out of its set while the folder is being clustered: the pass read the folder
// before the mark was made and writes after it, and the picture stays out of the set.
TEST_F(ClusterStoreTest, APictureTakenOutDuringAClusteringPassStaysOut) {
  ASSERT_TRUE(update_clusters(dir_.path(), folder_).ok());
  const auto first = rows();
  ASSERT_EQ(first.size(), 5u);
  // One of the set of three, which keeps its other two.
  std::map<std::int64_t, std::vector<std::int64_t>> sets;
  for (const auto& row : first) sets[row[0]].push_back(row[1]);
  std::int64_t taken_out = 0;
  for (const auto& [set, members] : sets)
    if (members.size() == 3) taken_out = members.front();
  ASSERT_NE(taken_out, 0);

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  logging::add_sink_for_tests(sink);
  const auto read_done = [&] {
    for (const auto& line : sink->last_formatted())
      if (line.find(fmt::format("Embedding clusters for folder {} updated", folder_)) != std::string::npos) return true;
    return false;
  };
  // The lock holds the pass between its read and its write; the mark is made meanwhile.
  db::Db holder = std::move(db::open_library_database(dir_.path()).value());
  holder.execute("BEGIN IMMEDIATE");
  std::optional<Result<void>> pass;
  std::thread clustering([&] { pass.emplace(update_clusters(dir_.path(), folder_)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!read_done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool held = read_done();
  ASSERT_TRUE(duplicates::delete_duplicate_items(holder, {taken_out}).ok());
  holder.execute("COMMIT");
  clustering.join();
  logging::remove_sink_for_tests(sink);
  ASSERT_TRUE(held) << "the pass never read the folder";
  ASSERT_TRUE(pass.has_value() && pass->ok());

  const auto after = rows();
  EXPECT_EQ(after.size(), 4u);
  for (const auto& row : after) EXPECT_NE(row[1], taken_out);
  // A later pass keeps it out too.
  ASSERT_TRUE(update_clusters(dir_.path(), folder_).ok());
  EXPECT_EQ(rows().size(), 4u);
}

}  // namespace
}  // namespace kestrova::embeddings
