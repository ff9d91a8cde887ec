// Group extension over 10,000 images of one folder against 50 groups with 1,000 manual members
// and 50 keywords, on a real library database: the whole ExtendGroups run (reads, matching, the
// per-group rewrites) in both modes, the fast matcher alone, and, as the anchor, the plain
// matcher that compares every image with every member and keyword in sequential arithmetic.
// Also `list_groups` for 500 groups with keywords.
//
// The vectors are clustered as image embeddings are (100 topics; a group's members and keyword
// share a topic): the member balls prune by that structure. On unstructured random vectors no
// ball prunes and the fast matcher does the approximate comparisons of every pair
// (BM_MatchUnstructured shows that case).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <zelm-analysis/src/lib.h>

#include "library/db.h"
#include "organise/group_extension.h"
#include "organise/group_queries.h"
#include "support/paths.h"

namespace kestrova::organise {
namespace {

constexpr std::size_t kDim = 1152;

struct Fixture {
  test::TempDir dir{"kestrova-bench-groups"};
  std::int64_t folder = 0;
  ExtensionInput input;
};

std::vector<float> unit(std::vector<float> v) {
  zelm_analysis::l2_normalize(v);
  return v;
}

ExtensionInput make_input(bool structured) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto random_unit = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = noise(rng);
    return unit(v);
  };
  std::vector<std::vector<float>> topics;
  for (int t = 0; t < 100; ++t) topics.push_back(random_unit());
  auto near = [&](int topic, float spread) {
    if (!structured) return random_unit();
    std::vector<float> v(kDim);
    for (std::size_t i = 0; i < kDim; ++i) v[i] = topics[topic][i] + spread * noise(rng) / std::sqrt(float(kDim));
    return unit(v);
  };
  ExtensionInput in;
  for (int n = 0; n < 10000; ++n) {
    in.images.push_back({near(n % 100, 0.4f + 0.2f * float(n % 3)), n + 1});
    in.modified_at[n + 1] = 1'600'000'000 + n;
  }
  for (int g = 0; g < 50; ++g) {
    for (int m = 0; m < 20; ++m) {
      const auto& image = in.images[static_cast<std::size_t>(g + 100 * m)];
      in.manual[g + 1].push_back(image);
    }
    auto keyword = near(g, 1.0f);
    for (auto& x : keyword) x *= 0.25f;  // text vectors meet image vectors at dot products near 0.15
    in.keywords[g + 1].push_back(keyword);
    in.bounds[g + 1] = {};
  }
  return in;
}

Fixture& fixture() {
  // A static object, so that its directory is removed when the program ends.
  static Fixture storage;
  static Fixture* f = [] {
    Fixture* f = &storage;
    db::register_vector_extension();
    f->input = make_input(true);
    db::Db db = std::move(db::open_library_database(f->dir.path()).value());
    db.execute("INSERT INTO folders (path) VALUES ('/bench')");
    f->folder = db.last_insert_rowid();
    db::Transaction tx(db);
    for (const auto& image : f->input.images) {
      db.execute("INSERT INTO images (id, path, folder_id, hash, image_created_at, image_modified_at) "
                 "VALUES (?1, ?2, ?3, 'h', 1, ?4)",
                 image.image_id, fmt::format("/bench/{}.jpg", image.image_id), f->folder,
                 f->input.modified_at[image.image_id]);
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
          .bind(1, image.image_id).bind_blob(2, db::vector_blob(image.vector)).run();
    }
    for (const auto& [group, members] : f->input.manual) {
      db.execute("INSERT INTO groups (id, name, folder_id) VALUES (?1, ?2, ?3)", group, fmt::format("g{}", group), f->folder);
      for (const auto& m : members)
        db.execute("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?1, ?2, 1)", group, m.image_id);
      for (const auto& k : f->input.keywords[group])
        db.prepare("INSERT INTO group_keywords (group_id, keyword, vector) VALUES (?1, 'k', ?2)")
            .bind(1, group).bind_blob(2, db::vector_blob(k)).run();
    }
    tx.commit();
    return f;
  }();
  return *f;
}

void BM_ExtendGroupsRun(benchmark::State& state) {
  auto& f = fixture();
  db::Db db = std::move(db::open_library_database(f.dir.path()).value());
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto done = extend_groups(db, f.folder, state.range(0) != 0);
    if (!done) state.SkipWithError("extend_groups failed");
    rows = db.query_int64("SELECT COUNT(*) FROM group_images WHERE added_manually = 0").value_or(0);
  }
  state.counters["automatic_rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExtendGroupsRun)->Arg(0)->Arg(1)->ArgName("non_repeating")->Unit(benchmark::kMillisecond);

void BM_Match(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(match_groups(f.input, state.range(0) != 0));
}
BENCHMARK(BM_Match)->Arg(0)->Arg(1)->ArgName("non_repeating")->Unit(benchmark::kMillisecond);

void BM_MatchUnstructured(benchmark::State& state) {
  static const ExtensionInput input = make_input(false);
  for (auto _ : state) benchmark::DoNotOptimize(match_groups(input, state.range(0) != 0));
}
BENCHMARK(BM_MatchUnstructured)->Arg(0)->Arg(1)->ArgName("non_repeating")->Unit(benchmark::kMillisecond)->Iterations(1);

// The anchor: the plain rule, exhaustively in sequential arithmetic.
void BM_MatchPlainAnchor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(match_groups_plain(f.input, state.range(0) != 0));
}
BENCHMARK(BM_MatchPlainAnchor)->Arg(0)->Arg(1)->ArgName("non_repeating")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListGroups500(benchmark::State& state) {
  static test::TempDir dir{"kestrova-bench-list-groups"};
  static std::int64_t folder = [] {
    db::Db db = std::move(db::open_library_database(dir.path()).value());
    db.execute("INSERT INTO folders (path) VALUES ('/bench')");
    const auto folder = db.last_insert_rowid();
    std::vector<float> v(kDim, 0.01f);
    db::Transaction tx(db);
    for (int i = 0; i < 10000; ++i)
      db.execute("INSERT INTO images (id, path, folder_id, hash) VALUES (?1, ?2, ?3, 'h')", i + 1,
                 fmt::format("/bench/{}.jpg", i), folder);
    for (int g = 0; g < 500; ++g) {
      db.execute("INSERT INTO groups (name, folder_id) VALUES (?1, ?2)", fmt::format("g{}", g), folder);
      const auto id = db.last_insert_rowid();
      for (int k = 0; k < 2; ++k)
        db.prepare("INSERT INTO group_keywords (group_id, keyword, vector) VALUES (?1, 'k', ?2)")
            .bind(1, id).bind_blob(2, db::vector_blob(v)).run();
      for (int m = 0; m < 20; ++m)
        db.execute("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?1, ?2, 1)", id, g * 20 + m + 1);
    }
    tx.commit();
    return folder;
  }();
  for (auto _ : state) {
    auto groups = list_groups(dir.path(), folder);
    if (!groups || groups->size() != 500) state.SkipWithError("list_groups failed");
  }
}
BENCHMARK(BM_ListGroups500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::organise

BENCHMARK_MAIN();
