// Face extension and potential-duplicate pages on real library databases.
//
// BM_ExtendFaces is the whole queue step a user waits on (read transaction, candidate load from
// the vector table, matching, the checked write) for 10,000 unconfirmed faces against 1,000
// confirmed ones; BM_MatchPlain is the anchor: the plain matcher (each candidate against each
// reference with cosine_distance) on the same vectors, in memory. BM_DuplicatePage pages 5,000
// sets of 2–20 members: random order scores only its page, most-similar must score every set.
#include <benchmark/benchmark.h>

#include <random>

#include <zelm-analysis/src/lib.h>

#include "organise/duplicates.h"
#include "organise/face_extension.h"
#include "organise/face_library.h"

namespace {

using namespace kestrova;

// Adds independent Gaussian noise of size spread to each component of a copy of base, then scales
// the result back to unit length. Over 1152 components the noise has length of about spread × 34,
// so 0.005 around a unit vector gives 0.17 and a cosine near 0.986 to it. An all-zero base with
// spread 1 gives a random direction instead.
std::vector<float> jittered(const std::vector<float>& base, float spread, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  auto v = base;
  for (auto& x : v) x += spread * normal(rng);
  zelm_analysis::l2_normalize(v);
  return v;
}

// Keeps each vector twice, as rows in the library and in refs and candidates, so the in-memory
// matchers get the same faces as the queue step. The fixed seed repeats the same data from run to
// run.
struct FaceFixture {
  test::FaceLibrary lib;
  std::vector<face_extension::FaceReference> refs;
  std::vector<face_extension::FaceCandidate> candidates;

  FaceFixture() {
    std::mt19937 rng(11);
    std::vector<std::vector<float>> people;
    for (int p = 0; p < 200; ++p) people.push_back(jittered(std::vector<float>(1152, 0.0f), 1.0f, rng));
    std::vector<std::int64_t> person_ids;
    for (int p = 0; p < 200; ++p) person_ids.push_back(lib.person("P" + std::to_string(p)));
    db::Transaction tx(lib.db());
    for (int i = 0; i < 1000; ++i) {  // five confirmed faces per person
      const auto img = lib.image();
      auto v = jittered(people[i % 200], 0.005f, rng);
      const auto det = lib.detection(img, v);
      lib.manual(person_ids[i % 200], det, img);
      refs.push_back({person_ids[i % 200], det, img, 0, false, v});
    }
    for (int i = 0; i < 10000; ++i) {  // a third near somebody, the rest strangers
      // Every fourth face starts a new image and the next three reuse the newest id, so 10,000
      // faces share 2,500 images. The query runs on the inserting connection and therefore sees
      // the uncommitted rows.
      const auto img = i % 4 == 0 ? lib.image() : lib.db().query_int64("SELECT MAX(id) FROM images").value();
      // Multiples of 3 land near a person: i = 3 picks person 21. As 21 and 200 share no factor,
      // these faces reach all 200 people.
      auto v = i % 3 == 0 ? jittered(people[(i * 7) % 200], 0.006f, rng)
                          : jittered(std::vector<float>(1152, 0.0f), 1.0f, rng);
      candidates.push_back({img, 0, lib.detection(img, v), v});
    }
    tx.commit();
  }
};

// Built on the first call, which each benchmark makes before its timed loop, then shared by the
// three face benchmarks.
FaceFixture& faces_fixture() {
  static FaceFixture f;
  return f;
}

void BM_ExtendFaces(benchmark::State& state) {
  auto& f = faces_fixture();
  for (auto _ : state) {
    auto r = face_extension::extend_faces(f.lib.library_dir(), f.lib.folder, false);
    if (!r) state.SkipWithError("extend_faces failed");
  }
  // Counted once after the loop, so the query adds nothing to the measured time.
  state.counters["automatic"] =
      static_cast<double>(f.lib.db().query_int64("SELECT COUNT(*) FROM face_images WHERE added_manually = 0").value());
}
BENCHMARK(BM_ExtendFaces)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes the same in-memory inputs as BM_MatchPlain, so the two differ only in the matcher, with no
// database work in either.
void BM_MatchFast(benchmark::State& state) {
  auto& f = faces_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(face_extension::match_faces(f.refs, {}, false, f.candidates));
}
BENCHMARK(BM_MatchFast)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MatchPlain(benchmark::State& state) {
  auto& f = faces_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(face_extension::match_faces_plain(f.refs, {}, false, f.candidates));
}
// One iteration already compares 10,000 candidates with 1,000 references, 10 million distances.
BENCHMARK(BM_MatchPlain)->Unit(benchmark::kMillisecond)->Iterations(1);

struct DuplicateFixture {
  test::FaceLibrary lib;
  DuplicateFixture() {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> size(2, 20);
    db::Transaction tx(lib.db());
    for (int c = 1; c <= 5000; ++c) {
      const auto base = jittered(std::vector<float>(1152, 0.0f), 1.0f, rng);
      const int n = size(rng);
      // Members differ from their shared base by noise of length about 0.034, so a set's pictures
      // stay nearly identical.
      for (int m = 0; m < n; ++m) {
        const auto img = lib.image();
        lib.db()
            .prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
            .bind(1, img)
            .bind_blob(2, db::vector_blob(jittered(base, 0.001f, rng)))
            .run();
        lib.db().execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, ?2, ?3)", lib.folder,
                         c, img);
      }
    }
    // The benchmark reads through connections of its own, which see these rows only once they are
    // committed.
    tx.commit();
  }
};

void BM_DuplicatePage(benchmark::State& state) {
  static DuplicateFixture f;
  const auto sort = static_cast<duplicates::DuplicateSort>(state.range(0));
  for (auto _ : state) {
    // Opening the library is inside the timed loop, so its cost is part of each page's time.
    auto opened = db::open_library_database(f.lib.library_dir());
    auto page = duplicates::page_duplicate_sets(opened.value(), f.lib.folder, sort, 100, 0);
    // The expected total is the fixture's cluster count, so the two numbers must change together.
    if (!page || page->total_sets != 5000) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DuplicatePage)
    ->Arg(static_cast<int>(duplicates::DuplicateSort::Random))
    ->Arg(static_cast<int>(duplicates::DuplicateSort::MostSimilar))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
