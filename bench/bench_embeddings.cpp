// Storing image embeddings as the fill step does: batches of 10 vectors of 1152 floats, one
// connection and one transaction per batch, into the vec0 table `image_embeddings`. The target
// is at least 2,000 vectors per second (items_per_second below, by the wall clock: the commit
// and the file reads count).
#include <benchmark/benchmark.h>

#include <random>

#include "inference/embeddings.h"
#include "library/db.h"
#include "support/paths.h"

namespace kestrova::embeddings {
namespace {

void BM_StoreImageEmbeddings(benchmark::State& state) {
  const std::size_t batch_size = static_cast<std::size_t>(state.range(0));
  if (!db::register_vector_extension()) {
    state.SkipWithError("vec0 could not be loaded");
    return;
  }
  test::TempDir dir("kestrova-bench-embeddings");
  auto opened = db::open_library_database(dir.path());
  if (!opened.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  // A second connection stays open, as the running application's do, so closes do not checkpoint.
  db::Db keeper = std::move(opened.value());
  keeper.execute("INSERT INTO folders (path) VALUES ('/bench')");
  const std::int64_t folder_id = keeper.last_insert_rowid();

  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors(batch_size, std::vector<float>(1152));
  for (auto& v : vectors)
    for (float& x : v) x = normal(rng);

  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ImageRecord> images(batch_size);
    {
      db::Transaction tx(keeper);
      for (auto& image : images) {
        keeper.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')",
                       "/bench/" + std::to_string(stored++) + ".jpg", folder_id);
        image.id = keeper.last_insert_rowid();
        image.folder_id = folder_id;
      }
      tx.commit();
    }
    state.ResumeTiming();
    if (!add_image_embeddings_to_db(dir.path(), images, vectors).ok()) {
      state.SkipWithError("store failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch_size));
}
BENCHMARK(BM_StoreImageEmbeddings)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The connection every storing call opens and closes, alone: subtracted from the batch time
// above it gives the cost of the storing itself.
void BM_OpenAndCloseLibrary(benchmark::State& state) {
  if (!db::register_vector_extension()) {
    state.SkipWithError("vec0 could not be loaded");
    return;
  }
  test::TempDir dir("kestrova-bench-open");
  auto opened = db::open_library_database(dir.path());
  if (!opened.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  db::Db keeper = std::move(opened.value());
  for (auto _ : state) {
    auto conn = db::open_library_database(dir.path());
    if (!conn.ok() || !db::close_database(std::move(conn.value())).ok()) {
      state.SkipWithError("open or close failed");
      return;
    }
  }
}
BENCHMARK(BM_OpenAndCloseLibrary)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace kestrova::embeddings

BENCHMARK_MAIN();
