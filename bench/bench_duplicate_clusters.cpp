// Duplicate clustering of unit 1152-float vectors with near-duplicate structure: the exact result
// through the lower-bound filter, and the plain all-centroids loop for the ratio.
#include <benchmark/benchmark.h>

#include <random>

#include <zelm-analysis/src/lib.h>

#include "inference/duplicate_clusters.h"

namespace {

using kestrova::embeddings::ClusterItem;

// Anchors with 1–4 copies each, jittered slightly, shuffled: about 40% of the images have a twin.
std::vector<ClusterItem> library(std::size_t count) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> copies(0, 3);
  std::vector<ClusterItem> items;
  std::int64_t id = 1;
  while (items.size() < count) {
    std::vector<float> anchor(1152);
    for (float& a : anchor) a = normal(rng);
    zelm_analysis::l2_normalize(anchor);
    const int n = 1 + copies(rng);
    for (int k = 0; k < n && items.size() < count; ++k) {
      std::vector<float> v = anchor;
      for (float& x : v) x += 0.002f * static_cast<float>(k % 3) * normal(rng);
      zelm_analysis::l2_normalize(v);
      items.push_back({std::move(v), id++});
    }
  }
  std::shuffle(items.begin(), items.end(), rng);
  return items;
}

void BM_Clustering(benchmark::State& state) {
  const auto items = library(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::embeddings::greedy_centroid_clustering(items));
  state.counters["images"] = static_cast<double>(items.size());
}
BENCHMARK(BM_Clustering)->Arg(5000)->Arg(20000)->Arg(50000)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ClusteringReference(benchmark::State& state) {
  const auto items = library(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::embeddings::greedy_centroid_clustering_reference(items));
}
BENCHMARK(BM_ClusteringReference)->Arg(5000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
