// cosine_distance over embedding-sized vectors: the bit-exact sequential sums against a
// reassociated 8-lane loop, to show what the exactness costs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <zelm-analysis/src/lib.h>

namespace {

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(1152);
  for (float& x : v) x = dist(rng);
  zelm_analysis::l2_normalize(v);
  return v;
}

void BM_CosineDistance(benchmark::State& state) {
  std::mt19937 rng(7);
  const auto a = random_unit(rng);
  const auto b = random_unit(rng);
  for (auto _ : state) benchmark::DoNotOptimize(zelm_analysis::cosine_distance(a, b));
}
BENCHMARK(BM_CosineDistance);

// Not bit-exact with the sequential sums; only a yardstick for the cost of in-order accumulation.
void BM_CosineDistanceEightLanes(benchmark::State& state) {
  std::mt19937 rng(7);
  const auto a = random_unit(rng);
  const auto b = random_unit(rng);
  for (auto _ : state) {
    float aa[8] = {}, ab[8] = {}, bb[8] = {};
    for (std::size_t i = 0; i < a.size(); i += 8) {
      for (int k = 0; k < 8; ++k) {
        aa[k] += a[i + k] * a[i + k];
        ab[k] += a[i + k] * b[i + k];
        bb[k] += b[i + k] * b[i + k];
      }
    }
    float saa = 0, sab = 0, sbb = 0;
    for (int k = 0; k < 8; ++k) saa += aa[k], sab += ab[k], sbb += bb[k];
    benchmark::DoNotOptimize(1.0f - sab / (std::sqrt(sbb) * std::sqrt(saa)));
  }
}
BENCHMARK(BM_CosineDistanceEightLanes);

}  // namespace

BENCHMARK_MAIN();
