// The face extension: the matching rule and its ties, the fast matcher against the plain one, and
// runs on a real library (claims, removals, references of both kinds, edits during a run).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include <zelm-analysis/src/lib.h>

#include "organise/face_extension.h"
#include "organise/face_library.h"

namespace kestrova {
namespace {

using namespace face_extension;
using test::face_vector;
using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

FaceReference confirmed(std::int64_t person, std::int64_t embedding, std::int64_t media, std::vector<float> v) {
  return {person, embedding, media, 0, false, std::move(v)};
}
FaceCandidate candidate(std::int64_t embedding, std::int64_t media, std::vector<float> v) {
  return {media, 0, embedding, std::move(v)};
}

// A unit-free pair (reference e0, candidate (0.9, y)) whose cosine_distance is exactly `target`.
std::vector<float> candidate_at(float target) {
  std::vector<float> reference(1152, 0.0f);
  reference[0] = 1.0f;
  std::vector<float> v(1152, 0.0f);
  v[0] = 0.9f;
  for (float y = 0.40f; y < 0.48f; y = std::nextafter(y, 1.0f)) {
    v[1] = y;
    if (zelm_analysis::cosine_distance(reference, v) == target) return v;
  }
  ADD_FAILURE() << "no candidate at distance " << target;
  return v;
}

TEST(FaceMatching, TheAcceptanceTestIsStrictAndFiniteOnly) {
  const struct {
    float d;
    bool matches;
  } cases[] = {
      {0.1f, false},
      {std::nextafter(0.1f, 0.0f), true},
      {0.0f, true},
      {-0.5f, true},
      {std::nanf(""), false},
      {-INFINITY, false},
      {INFINITY, false},
  };
  for (const auto& c : cases) EXPECT_EQ(distance_matches(c.d), c.matches) << c.d;
}

// cosine_distance computes 1 − q with q on the 2^-24 grid, so the distances nearest 0.1f that a
// vector pair can produce are the grid points on both sides of it; both matchers treat them alike.
TEST(FaceMatching, TheBoundaryAndTiesAgreeInBothMatchers) {
  const float below = 1677721.0f / 16777216.0f;  // 0.09999996…, the nearest reachable below 0.1f
  const float above = 1677722.0f / 16777216.0f;  // 0.10000002…, the nearest reachable above
  ASSERT_LT(below, 0.1f);
  ASSERT_GT(above, 0.1f);
  std::vector<float> e0(1152, 0.0f);
  e0[0] = 1.0f;
  const std::vector<FaceReference> refs = {
      confirmed(7, 100, 1, e0),
      confirmed(3, 101, 2, e0),  // same vector, lower person id: wins every tie
      confirmed(9, 102, 3, std::vector<float>(1152, 0.0f)),  // a zero vector: NaN, never matches
  };
  const std::vector<FaceCandidate> candidates = {
      candidate(1, 10, candidate_at(below)),
      candidate(2, 11, candidate_at(above)),
      candidate(3, 12, std::vector<float>(1152, 0.0f)),
      candidate(100, 13, e0),  // confirmed: never a candidate
  };
  for (const auto& matcher : {match_faces_plain, match_faces}) {
    const auto matches = matcher(refs, {}, false, candidates);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].embedding_id, 1);
    EXPECT_EQ(matches[0].face_id, 3);
    EXPECT_EQ(matches[0].distance, below);
  }
}

// Random people with near copies, removed pairs and vectors of both kinds: identical lists.
TEST(FaceMatching, TheFastMatcherGivesThePlainMatchersListExactly) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  auto random_unit = [&] {
    std::vector<float> v(1152);
    for (auto& x : v) x = normal(rng);
    zelm_analysis::l2_normalize(v);
    return v;
  };
  auto near = [&](const std::vector<float>& base, float spread) {
    auto v = base;
    for (auto& x : v) x += spread * normal(rng);
    zelm_analysis::l2_normalize(v);
    return v;
  };
  std::vector<std::vector<float>> centres;
  for (int i = 0; i < 13; ++i) centres.push_back(random_unit());
  std::vector<FaceReference> image_refs, video_refs;
  std::int64_t embedding = 1;
  for (int i = 0; i < 61; ++i) {  // not a multiple of eight: padded lanes are exercised
    auto& target = i % 5 == 0 ? video_refs : image_refs;
    target.push_back({i % 13 + 1, embedding++, i, 0, i % 11 == 0, near(centres[i % 13], 0.01f)});
  }
  std::vector<FaceCandidate> candidates;
  for (int i = 0; i < 400; ++i) {
    const float spread = (i % 4) * 0.006f;
    candidates.push_back({i / 3, 0, embedding++, near(centres[i % 13], spread)});
  }
  // Removed pairs that hit real candidates, and a candidate that is a confirmed detection.
  image_refs.push_back({2, candidates[1].embedding_id, 0, 0, true, centres[1]});
  image_refs.push_back({1, candidates[13].embedding_id, 0, 0, true, centres[0]});
  candidates.push_back({0, 0, image_refs[0].embedding_id, image_refs[0].vector});

  for (bool videos : {false, true}) {
    const auto plain = match_faces_plain(image_refs, video_refs, videos, candidates);
    const auto fast = match_faces(image_refs, video_refs, videos, candidates);
    EXPECT_GT(plain.size(), 100u);
    EXPECT_LT(plain.size(), candidates.size());
    EXPECT_EQ(fast, plain) << "videos=" << videos;
  }
  // Fewer candidates than a tile holds, and tails of one to three beyond whole tiles.
  for (std::size_t n : {1u, 2u, 3u, 65u, 66u, 67u}) {
    const std::vector<FaceCandidate> some(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(match_faces(image_refs, video_refs, false, some), match_faces_plain(image_refs, video_refs, false, some))
        << n << " candidates";
  }
}

// Pairs a few roundings either side of the limit, whose weight lies before, across or after the
// points where the fast matcher may stop a sum, at scales inside and outside the range where it
// stops any: the same list as the plain matcher. Short vectors stop at other points.
TEST(FaceMatching, PairsAtTheLimitMatchAlikeWhereverTheirWeightLies) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  for (const std::size_t dim : {std::size_t{1152}, std::size_t{24}}) {
    SCOPED_TRACE(dim);
    // A random unit vector on components [from, to), orthogonal to `away` when one is given.
    auto unit_on = [&](std::size_t from, std::size_t to, const std::vector<double>* away) {
      std::vector<double> u(dim, 0.0);
      for (std::size_t k = from; k < to; ++k) u[k] = normal(rng);
      if (away) {
        double along = 0;
        for (std::size_t k = 0; k < dim; ++k) along += u[k] * (*away)[k];
        for (std::size_t k = 0; k < dim; ++k) u[k] -= along * (*away)[k];
      }
      double norm = 0;
      for (double x : u) norm += x * x;
      for (double& x : u) x /= std::sqrt(norm);
      return u;
    };
    auto scaled = [&](const std::vector<double>& v, double scale) {
      std::vector<float> out(dim);
      for (std::size_t k = 0; k < dim; ++k) out[k] = static_cast<float>(v[k] * scale);
      return out;
    };
    const std::pair<std::size_t, std::size_t> regions[] = {
        {0, std::max<std::size_t>(2, dim / 16)}, {dim * 7 / 8, dim}, {0, dim}, {dim / 8, dim / 4},
        {dim * 3 / 8, dim * 5 / 8}};
    const double scales[] = {1.0, 1e-12, 1e12, 1e18, 1e-22};  // the last two outside the stopping range
    const double offsets[] = {-3e-7, -1e-7, -6e-8, -3e-8, 0.0, 3e-8, 6e-8, 1e-7, 3e-7, -0.01, -0.3};
    int just_in = 0, just_out = 0;
    // One run per scale of the references, so that a block of references is all inside the
    // stopping range or all outside it; the candidates come at that scale and the next one.
    for (std::size_t s = 0; s < std::size(scales); ++s) {
      SCOPED_TRACE(scales[s]);
      std::vector<FaceReference> refs;
      std::vector<FaceCandidate> candidates;
      std::int64_t embedding = 1;
      for (const auto& [from, to] : regions) {
        for (int copy = 0; copy < 4; ++copy) {  // 20 references: two blocks of lanes
          const auto r = unit_on(from, to, nullptr);
          const auto person = static_cast<std::int64_t>(refs.size() + 1);
          refs.push_back(confirmed(person, embedding++, person, scaled(r, scales[s])));
          for (const double offset : offsets) {
            const double cosine = 0.9 + offset;
            const auto u = unit_on(from, to, &r);
            std::vector<double> v(dim);
            for (std::size_t k = 0; k < dim; ++k) v[k] = cosine * r[k] + std::sqrt(1 - cosine * cosine) * u[k];
            for (const double scale : {scales[s], scales[(s + 1) % std::size(scales)]}) {
              const std::int64_t id = embedding++;
              candidates.push_back(candidate(id, 1000 + id, scaled(v, scale)));
            }
          }
        }
      }
      const auto plain = match_faces_plain(refs, {}, false, candidates);
      EXPECT_EQ(match_faces(refs, {}, false, candidates), plain);
      EXPECT_GT(plain.size(), candidates.size() / 8);
      for (const auto& c : candidates) {
        for (const auto& r : refs) {
          const float d = zelm_analysis::cosine_distance(r.vector, c.vector);
          just_in += d < 0.1f && d > 0.0999f ? 1 : 0;
          just_out += d >= 0.1f && d < 0.1001f ? 1 : 0;
        }
      }
    }
    // The fixture reaches the limit from both sides.
    EXPECT_GT(just_in, 100);
    EXPECT_GT(just_out, 100);
  }
}

Result<void> run(test::FaceLibrary& lib, bool videos = false) {
  return extend_faces(lib.library_dir(), lib.folder, videos);
}

TEST(FaceExtensionRuns, NearestPersonOneFacePerImageAndKeptUserMarks) {
  test::FaceLibrary lib;
  const auto a = lib.person("A"), b = lib.person("B");
  const auto ref_img = lib.image();
  lib.manual(a, lib.detection(ref_img, face_vector(0)), ref_img);
  lib.manual(b, lib.detection(ref_img, face_vector(10)), ref_img);

  const auto group = lib.image();
  const auto near_a = lib.detection(group, face_vector(0, 0.01f));
  const auto nearer_a = lib.detection(group, face_vector(0, 0.001f));  // A keeps only this one here
  const auto near_b = lib.detection(group, face_vector(10, 0.02f));
  const auto solo = lib.image();
  const auto removed_a = lib.detection(solo, face_vector(0, 0.01f));
  lib.removed(a, removed_a, solo);  // never A again
  const auto far = lib.detection(solo, face_vector(50));
  // The reference image itself: A and B are confirmed there, so they get no further face on it.
  const auto on_ref = lib.detection(ref_img, face_vector(0, 0.001f));

  ASSERT_TRUE(run(lib).ok());
  EXPECT_EQ(lib.automatic(), (Pairs{{nearer_a, a}, {near_b, b}}));
  (void)near_a, (void)far, (void)on_ref;

  // A second run on unchanged data leaves the same assignments (in new rows).
  ASSERT_TRUE(run(lib).ok());
  EXPECT_EQ(lib.automatic(), (Pairs{{nearer_a, a}, {near_b, b}}));
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM face_images WHERE is_removed = 1"), 1);
}

TEST(FaceExtensionRuns, VideoReferencesMatchImagesAndVideosGetOneFacePerPerson) {
  test::FaceLibrary lib;
  const auto a = lib.person("A");
  const auto v_ref = lib.video();
  const auto ref = lib.video_detection(v_ref, face_vector(0));
  lib.db().execute("INSERT INTO face_videos (face_id, embedding_id, video_id, added_manually) VALUES (?1, ?2, ?3, 1)", a,
                   ref, v_ref);
  const auto img = lib.image();
  const auto face_in_image = lib.detection(img, face_vector(0, 0.01f));
  const auto v = lib.video();
  lib.video_detection(v, face_vector(0, 0.02f));
  const auto nearer = lib.video_detection(v, face_vector(0, 0.01f));

  ASSERT_TRUE(run(lib, false).ok());
  ASSERT_TRUE(run(lib, true).ok());
  EXPECT_EQ(lib.automatic(), (Pairs{{face_in_image, a}}));
  EXPECT_EQ(lib.automatic("face_videos"), (Pairs{{nearer, a}}));
}

TEST(FaceExtensionRuns, AFolderWithoutConfirmedFacesLosesItsAutomaticRows) {
  test::FaceLibrary lib;
  const auto a = lib.person("A");
  const auto img = lib.image();
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", a,
                   lib.detection(img, face_vector(0)), img);
  ASSERT_TRUE(run(lib).ok());
  EXPECT_TRUE(lib.automatic().empty());
}

// A label edit between the read and the write: the run fails and writes nothing.
TEST(FaceExtensionRuns, AnEditDuringMatchingFailsTheRunAndKeepsTheRows) {
  test::FaceLibrary lib;
  const auto a = lib.person("A");
  const auto img = lib.image();
  lib.manual(a, lib.detection(img, face_vector(0)), img);
  const auto other = lib.image();
  const auto stale = lib.detection(other, face_vector(0, 0.01f));
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", a, stale, other);
  const auto before = lib.rows();

  set_before_write_hook_for_tests([&] { lib.removed(a, lib.detection(other, face_vector(3)), other); });
  auto failed = run(lib);
  set_before_write_hook_for_tests(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().method_name, "extend_image_faces");
  EXPECT_EQ(failed.error().display_message, "Unable to update face with similar images");
  EXPECT_EQ(failed.error().action, "Please try again");
  auto after = lib.rows();
  after.pop_back();  // the mark the edit added
  EXPECT_EQ(after, before);
}

// A detection that leaves the folder between the read and the write gets no row; the others do.
TEST(FaceExtensionRuns, ADetectionGoneDuringMatchingGetsNoRow) {
  struct Case {
    const char* what;
    std::function<void(test::FaceLibrary&, std::int64_t image, std::int64_t detection)> edit;
  };
  const Case cases[] = {
      {"detection deleted",
       [](test::FaceLibrary& lib, std::int64_t, std::int64_t det) {
         lib.db().execute("DELETE FROM face_image_embeddings WHERE id = ?1", det);
       }},
      {"image moved to another folder",
       [](test::FaceLibrary& lib, std::int64_t img, std::int64_t) {
         lib.db().execute("UPDATE images SET folder_id = ?1 WHERE id = ?2", lib.other_folder, img);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FaceLibrary lib;
    const auto a = lib.person("A");
    const auto img = lib.image();
    lib.manual(a, lib.detection(img, face_vector(0)), img);
    const auto kept_img = lib.image();
    const auto kept = lib.detection(kept_img, face_vector(0, 0.01f));
    const auto gone_img = lib.image();
    const auto gone = lib.detection(gone_img, face_vector(0, 0.02f));

    set_before_write_hook_for_tests([&] { c.edit(lib, gone_img, gone); });
    auto done = run(lib);
    set_before_write_hook_for_tests(nullptr);
    ASSERT_TRUE(done.ok()) << done.error().display_message;
    EXPECT_EQ(lib.automatic(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{kept, a}}));
  }
}

// A run writes only the automatic rows that changed: a re-run on unchanged data keeps every row
// (by its id), a repeated row goes, a removal by the user takes its row away and a new detection
// adds one, the rest untouched.
TEST(FaceExtensionRuns, ARunWritesOnlyTheAutomaticRowsThatChanged) {
  test::FaceLibrary lib;
  const auto a = lib.person("A"), b = lib.person("B");
  const auto ref = lib.image();
  lib.manual(a, lib.detection(ref, face_vector(0)), ref);
  lib.manual(b, lib.detection(ref, face_vector(10)), ref);
  const auto img1 = lib.image();
  const auto d1 = lib.detection(img1, face_vector(0, 0.01f));
  const auto img2 = lib.image();
  const auto d2 = lib.detection(img2, face_vector(10, 0.01f));
  ASSERT_TRUE(run(lib).ok());
  ASSERT_EQ(lib.automatic(), (Pairs{{d1, a}, {d2, b}}));
  const auto row_of = [&](std::int64_t detection) {
    return lib.db()
        .query_int64("SELECT id FROM face_images WHERE embedding_id = ?1 AND added_manually = 0 AND is_removed = 0",
                     detection)
        .value_or(0);
  };
  const auto all_rows = [&] {
    return lib.db()
        .query_text("SELECT group_concat(id || ':' || face_id || ':' || embedding_id, ' ') FROM "
                    "(SELECT * FROM face_images ORDER BY id)")
        .value_or("");
  };
  const auto row1 = row_of(d1);
  const auto before = all_rows();
  ASSERT_TRUE(run(lib).ok());
  EXPECT_EQ(all_rows(), before);

  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", a, d1, img1);
  lib.removed(b, d2, img2);
  const auto img3 = lib.image();
  const auto d3 = lib.detection(img3, face_vector(0, 0.02f));
  ASSERT_TRUE(run(lib).ok());
  EXPECT_EQ(lib.automatic(), (Pairs{{d1, a}, {d3, a}}));
  EXPECT_EQ(row_of(d1), row1);
  EXPECT_GT(row_of(d3), row1);
}

}  // namespace
}  // namespace kestrova
