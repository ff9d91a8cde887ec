// How long the web view waits for the shell to find a front-end file: the perfect-hash lookup,
// the full resolution of a route (query cut, suffix tries) and, for scale, decompressing the
// home page.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "shell/embedded_assets.h"

namespace {

using namespace kestrova::embedded_assets;

void BM_FindExactPath(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const EmbeddedAsset& a : embedded_asset_map().entries) paths.emplace_back(a.path);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_embedded_asset(paths[i++ % paths.size()]));
  }
}
BENCHMARK(BM_FindExactPath);

void BM_ResolveRouteWithQuery(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup_asset("kestrova-app://localhost/folder/group?id=12&groupId=7"));
  }
}
BENCHMARK(BM_ResolveRouteWithQuery);

void BM_ResolveUnknownFallsBackHome(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lookup_asset("/no/such/page/"));
}
BENCHMARK(BM_ResolveUnknownFallsBackHome);

void BM_ResolveAndDecompressHome(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(resolve_asset("/"));
}
BENCHMARK(BM_ResolveAndDecompressHome);

}  // namespace

BENCHMARK_MAIN();
