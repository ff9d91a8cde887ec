// Potential duplicate sets: scores, orders, pages, the commands and taking images out.
#include <gtest/gtest.h>

#include <set>

#include "inference/duplicate_clusters.h"
#include "media/images.h"
#include "organise/duplicates.h"
#include "organise/face_library.h"
#include "organise/faces.h"

namespace kestrova {
namespace {

using namespace duplicates;
using test::face_vector;

// A folder whose images carry image embeddings and sit in clusters.
struct DuplicateLibrary : test::FaceLibrary {
  // The embedding row takes the image's own id, which is how a vector is tied to its picture.
  std::int64_t image_with(const std::vector<float>& v) {
    const auto id = image();
    db().prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, db::vector_blob(v)).run();
    return id;
  }
  void cluster(std::int64_t cluster_id, const std::vector<std::int64_t>& images) {
    for (auto id : images)
      db().execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, ?2, ?3)", folder,
                   cluster_id, id);
  }
  // A set of two images whose vectors are e0 and e0 tilted by `tilt`.
  void scored_set(std::int64_t cluster_id, float tilt) {
    // The braced list evaluates left to right, so the untilted image gets the lower id. A tilt of
    // 0 makes the two vectors equal and the score 1; a tilt of 0.5 scores below that.
    cluster(cluster_id, {image_with(face_vector(0)), image_with(face_vector(0, tilt))});
  }
};

std::vector<std::int64_t> clusters_of(const std::vector<DuplicateSet>& sets) {
  std::vector<std::int64_t> ids;
  for (const auto& s : sets) ids.push_back(s.cluster_id);
  return ids;
}

TEST(DuplicateScores, CohesionOfTheMemberVectors) {
  const std::vector<float> x = {1, 0}, y = {0, 1}, minus_x = {-1, 0};
  // For unit vectors a pair's score is 1 minus half the squared distance, which equals the cosine.
  // In the last case x and (0.6, 0.8) differ by (0.4, -0.8): squared 0.16 + 0.64 = 0.8, so the
  // score is 0.6, even though the two copies of x score 1. Opposite vectors have a squared
  // distance of 4, which gives 1 - 2 = -1 and is raised to 0.
  const struct {
    const char* what;
    std::vector<std::vector<float>> vectors;
    double score;
  } cases[] = {
      {"identical", {x, x, x}, 1.0},
      {"perpendicular", {x, y}, 0.0},
      {"opposite (1 − 2 clamped)", {x, minus_x}, 0.0},
      {"the least similar pair decides", {x, x, {0.6f, 0.8f}}, 1.0 - 0.5 * (0.4 * 0.4 + 0.8 * 0.8)},
  };
  for (const auto& c : cases) {
    auto s = duplicate_set_score(c.vectors);
    ASSERT_TRUE(s.ok()) << c.what;
    EXPECT_NEAR(s.value(), c.score, 1e-6) << c.what;
  }
  auto mixed = duplicate_set_score({std::vector<float>(1152), std::vector<float>(1151)});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(), "duplicate image embeddings have different dimensions");
  // 1152 floats take 4608 bytes, so 4607 leaves the last one a byte short.
  EXPECT_EQ(parse_embedding_blob(std::vector<std::uint8_t>(4607)).error().message(),
            "image embedding contains an incomplete float");
  EXPECT_EQ(parse_embedding_blob(db::vector_blob({0.5f, -2.0f})).value(), (std::vector<float>{0.5f, -2.0f}));
}

TEST(DuplicateScores, FileNamesAreTheLastComponentOfAWindowsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\photos\\a.jpg", "a.jpg"}, {"dir/b.png", "b.png"}, {"mixed\\dir/c.jpg", "c.jpg"}, {"plain.jpg", "plain.jpg"},
      {"dir/d.jpg/", "d.jpg"},         {"", ""},               {"C:\\", "C:\\"},             {"dir/..", "dir/.."},
  };
  for (const auto& [stored, name] : cases) EXPECT_EQ(member_filename(stored), name) << stored;
}

TEST(DuplicateSets, OrdersTiesAndDroppedMembers) {
  DuplicateLibrary lib;
  // The sets go in as 5, 3, 4, so insertion order cannot be mistaken for ascending cluster id.
  lib.scored_set(5, 0.5f);  // least similar
  lib.scored_set(3, 0.0f);  // identical: ties with 4, ascending cluster id under both orders
  lib.scored_set(4, 0.0f);
  // Three images, one without an embedding: shows as a set of two.
  const auto a = lib.image_with(face_vector(0)), b = lib.image_with(face_vector(0)), bare = lib.image();
  lib.cluster(8, {a, bare, b});
  // Two of three without embeddings: the set disappears.
  lib.cluster(9, {lib.image_with(face_vector(0)), lib.image(), lib.image()});

  auto most = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar);
  ASSERT_TRUE(most.ok()) << most.error().full_text();
  EXPECT_EQ(clusters_of(most.value()), (std::vector<std::int64_t>{3, 4, 8, 5}));
  EXPECT_EQ(most.value()[2].members.size(), 2u);
  EXPECT_EQ(most.value()[2].members[0].image_id, a);
  EXPECT_EQ(most.value()[0].similarity_score, 1.0);
  auto least = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::LeastSimilar);
  // Only the score order turns round. A plain reversal of the first list would give 5, 8, 4, 3;
  // the ties stay ascending.
  EXPECT_EQ(clusters_of(least.value()), (std::vector<std::int64_t>{5, 3, 4, 8}));
  EXPECT_TRUE(load_duplicate_sets(lib.db(), 4242, DuplicateSort::MostSimilar)->empty());
}

TEST(DuplicateSets, RandomOrderRepeatsForASeedAndPagesWithoutGapsOrRepeats) {
  DuplicateLibrary lib;
  // 150 sets exceed the page limit of 100, so reading them takes two pages. The tilts cycle
  // through seven values from 0 to 0.3, which gives both differing and tied scores.
  for (int c = 1; c <= 150; ++c) lib.scored_set(c, (c % 7) * 0.05f);
  auto a = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::Random, 12345);
  auto b = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::Random, 12345);
  auto c = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::Random, 54321);
  EXPECT_EQ(clusters_of(a.value()), clusters_of(b.value()));
  EXPECT_NE(clusters_of(a.value()), clusters_of(c.value()));

  // Page 1 hands out its seed; page 2 with that seed continues the same permutation, and each
  // paged set carries the score a full load gives it.
  auto first = page_duplicate_sets(lib.db(), lib.folder, DuplicateSort::Random, 100, 0);
  ASSERT_TRUE(first.ok());
  // Offset 100 has meaning only within one permutation, so the second call must pass the first
  // page's seed. Without it the pages could come from two orders, repeating some sets and missing
  // others. 150 - 100 leaves 50 sets.
  auto second = page_duplicate_sets(lib.db(), lib.folder, DuplicateSort::Random, 100, 100, first->seed);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->total_sets, 150);
  EXPECT_EQ(first->total_assets, 300);
  EXPECT_EQ(second->sets.size(), 50u);
  auto full = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::Random, first->seed).value();
  std::vector<DuplicateSet> paged = first->sets;
  paged.insert(paged.end(), second->sets.begin(), second->sets.end());
  ASSERT_EQ(clusters_of(paged), clusters_of(full));
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(paged[i].similarity_score, full[i].similarity_score);

  auto by_score = page_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar, 100, 100);
  EXPECT_EQ(by_score->sets.size(), 50u);
  // An offset equal to the total is valid and gives an empty page.
  EXPECT_TRUE(page_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar, 5, 150)->sets.empty());
}

TEST(DuplicateSets, PageLimitsAreCheckedBeforeAnyRead) {
  DuplicateLibrary lib;
  // Limits 1 and 100 are both allowed. With limit and offset both -1 the limit's message is
  // expected, so that check comes first. A null message marks an accepted pair.
  const struct {
    std::int64_t limit, offset;
    const char* message;
  } cases[] = {
      {0, 0, "duplicate limit must be between 1 and 100"},
      {101, 0, "duplicate limit must be between 1 and 100"},
      {-1, -1, "duplicate limit must be between 1 and 100"},
      {1, -1, "duplicate offset must be non-negative"},
      {1, 0, nullptr},
      {100, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto page = page_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar, c.limit, c.offset);
    if (c.message) {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error().message(), c.message) << c.limit << "/" << c.offset;
    } else {
      EXPECT_TRUE(page.ok()) << c.limit;
    }
  }
}

TEST(DuplicateSets, OneDriveFoldersUseTheReplicatedScores) {
  struct Route : faces::OneDriveRoute {
    // Every folder counts as a cloud folder while this route is set, whatever its id.
    std::optional<std::string> cloud_source_for_folder(db::Db&, std::int64_t) override { return "src-1"; }
  };
  DuplicateLibrary lib;
  lib.cluster(1, {lib.image(), lib.image()});  // no embeddings: they still count here
  lib.cluster(2, {lib.image(), lib.image()});
  lib.db().execute(
      "INSERT INTO cloud_duplicate_scores (set_id, cluster_id, similarity_score, asset_count) VALUES ('s1', 1, 0.5, 2), "
      "('s2', 2, 0.75, 2)");
  faces::set_onedrive_route(std::make_shared<Route>());
  auto loaded = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar);
  // One missing score is enough to fail the whole load, although cluster 2 still has its own.
  lib.db().execute("UPDATE cloud_duplicate_scores SET similarity_score = NULL WHERE cluster_id = 1");
  auto unsynced = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar);
  // The route is shared state beyond this test, so it is cleared before the assertions: a failing
  // ASSERT returns at once and would leave later tests reading cloud scores.
  faces::set_onedrive_route(nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(clusters_of(loaded.value()), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(loaded.value()[0].similarity_score, 0.75);
  ASSERT_FALSE(unsynced.ok());
  EXPECT_EQ(unsynced.error().message(), "OneDrive duplicate score has not been synchronized yet");
}

TEST(DuplicateCommands, ListAndTakeImagesOut) {
  DuplicateLibrary lib;
  const auto a = lib.image_with(face_vector(0)), b = lib.image_with(face_vector(0)), c = lib.image_with(face_vector(0, 0.3f));
  lib.cluster(1, {a, b});
  lib.cluster(2, {a, c});

  auto listed = get_potential_duplicates(lib.library_dir(), lib.folder, std::nullopt);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0][0]["id"], a);
  EXPECT_EQ(listed.value()[0][1]["id"], b);
  EXPECT_EQ(listed.value()[1][1]["id"], c);
  EXPECT_EQ(listed.value()[0][0]["is_indexed"], false);
  EXPECT_EQ(get_potential_duplicates(lib.library_dir(), 4242, "random").value(), nlohmann::json::array());

  // Sort names must match exactly, case included: least_similar is accepted below, Most_similar is
  // refused.
  for (const char* bad : {"Most_similar", "", "newest"}) {
    auto refused = get_potential_duplicates(lib.library_dir(), lib.folder, std::string(bad));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_message, "Unable to sort duplicate images") << bad;
    EXPECT_EQ(refused.error().action, "Choose a supported sorting option and try again");
  }

  auto empty = set_non_duplicates(lib.library_dir(), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display_message, "No images were selected");
  // An id that no image has is accepted without error, unlike an empty selection.
  EXPECT_TRUE(set_non_duplicates(lib.library_dir(), {9999}).ok());
  // Without b the first set has one member left, and a set needs two, so only cluster 2 is listed.
  ASSERT_TRUE(set_non_duplicates(lib.library_dir(), {b}).ok());
  auto after = get_potential_duplicates(lib.library_dir(), lib.folder, "least_similar");
  ASSERT_EQ(after.value().size(), 1u);
  EXPECT_EQ(after.value()[0][1]["id"], c);
}


// Each start queues a scan of every folder, and the scan re-clusters it: what the user took out of
// a set stays out, and the marks leave with a deleted picture.
TEST(DuplicateCommands, ImagesTakenOutStayOutWhenTheFolderIsClusteredAgain) {
  DuplicateLibrary lib;
  const auto a = lib.image_with(face_vector(0)), b = lib.image_with(face_vector(0)), c = lib.image_with(face_vector(0));
  // This lambda returns a value, and ASSERT macros work only in functions returning void, so it
  // uses EXPECT and leaves early on a failed load.
  const auto recluster_and_list = [&] {
    EXPECT_TRUE(embeddings::update_clusters(lib.library_dir(), lib.folder).ok());
    std::vector<std::vector<std::int64_t>> sets;
    auto loaded = load_duplicate_sets(lib.db(), lib.folder, DuplicateSort::MostSimilar);
    EXPECT_TRUE(loaded.ok());
    if (!loaded.ok()) return sets;
    for (const auto& set : loaded.value()) {
      sets.emplace_back();
      for (const auto& m : set.members) sets.back().push_back(m.image_id);
    }
    return sets;
  };
  using Sets = std::vector<std::vector<std::int64_t>>;
  ASSERT_EQ(recluster_and_list(), (Sets{{a, b, c}}));

  // Taking a out marks it against each of the others, a-b and a-c, so b and c can still form a
  // set. Taking c out next adds b-c, and then no two of the three may be grouped again.
  ASSERT_TRUE(set_non_duplicates(lib.library_dir(), {a}).ok());
  EXPECT_EQ(recluster_and_list(), (Sets{{b, c}}));
  ASSERT_TRUE(set_non_duplicates(lib.library_dir(), {c}).ok());
  EXPECT_EQ(recluster_and_list(), Sets{});
  EXPECT_EQ(recluster_and_list(), Sets{});

  // A new picture is no one's mark: it joins the first of them it matches.
  const auto d = lib.image_with(face_vector(0));
  EXPECT_EQ(recluster_and_list(), (Sets{{a, d}}));

  const auto marks_of = [&](std::int64_t id) {
    // A mark names two images, and the one asked for may be in either column, so both are
    // searched.
    return lib.db().query_int64("SELECT COUNT(*) FROM non_duplicate_pairs WHERE image_id = ?1 OR other_image_id = ?1", id)
        .value_or(-1);
  };
  EXPECT_EQ(marks_of(a), 2);
  // `a` was the first image made in this library, so its file is i1.jpg. Deleting it drops its two
  // marks and leaves b-c.
  ASSERT_TRUE(images::process_deleted_file(lib.library_dir(), (lib.media_dir() / "i1.jpg").string(), lib.folder).ok());
  EXPECT_EQ(marks_of(a), 0);
  EXPECT_EQ(marks_of(c), 1);  // b and c
}

}  // namespace
}  // namespace kestrova
