// The nearest-first pass over a kept library's search copy alone (vector_index::nearest_reach for
// the 96 nearest of every picture, as find similar runs it), in this process, against a plain read
// of the same codes on 15 threads started together in the same run: the pass's time over the
// read's, and both as GB/s of codes read. The library is one bench_find_similar kept
// (`--keep DIR`: pass DIR/simlib).
//
//   bench_scan_pass LIBRARY [--runs R] [--vectors N] [--admit F]
//
// `--admit F` also times the pass over a filter's candidates: a fraction F of the pictures spread
// through the copy (as a capture range admits them), the same codes gathered into one run (as a
// filter searched again is scanned; the gather is timed once), and the same number of pictures in
// one run of positions, each beside the whole pass of the same run.
//
// `--vectors N` scans the first N pictures only: a few thousand fit the processor's cache, which
// times the pass's arithmetic without the memory (run it on one core, with taskset; the read's
// threads then wait for each other on that core, and its figure means nothing).
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library/db.h"
#include "search/vector_index.h"

using namespace kestrova;
using namespace kestrova::search;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kThreads = 15;

bool every_distance(double, double) { return true; }

[[gnu::target("avx2")]] std::uint64_t read_bytes(const std::uint8_t* p, std::size_t bytes) {
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t i = 0; i + 32 <= bytes; i += 32) {
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), _mm256_setzero_si256()));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Every block's coarse and fine halves read once, the blocks shared out evenly over kThreads
// threads that start together: from their common start to the last one's end, in ms.
double read_codes(const vector_index::VectorBlocks& v, std::size_t blocks) {
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> sink{0};
  std::atomic<Clock::rep> last_end{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spinning, so every thread is on a core when the read starts: a thread that yielded here
      // may start its share late, and the read then times the scheduler.
      while (!go.load()) _mm_pause();
      std::uint64_t sum = 0;
      for (std::size_t b = t * blocks / kThreads; b < (t + 1) * blocks / kThreads; ++b) {
        const auto& block = *v.blocks[b];
        const std::size_t bytes = block.meta.size() * vector_index::kPackedBytes;
        sum += read_bytes(block.coarse_data(), bytes);
        if (const auto* fine = block.fine_in_place()) sum += read_bytes(fine, bytes);
      }
      sink += sum;
      const Clock::rep end = Clock::now().time_since_epoch().count();
      Clock::rep was = last_end.load();
      while (end > was && !last_end.compare_exchange_weak(was, end)) {
      }
    });
  }
  while (ready.load() < kThreads) _mm_pause();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  return std::chrono::duration<double, std::milli>(Clock::duration(last_end.load()) - start.time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan_pass LIBRARY [--runs R] [--vectors N]\n");
    return 2;
  }
  int runs = 50;
  std::size_t vectors = 0;
  double admit = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--vectors") == 0) vectors = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    if (std::strcmp(argv[i], "--admit") == 0) admit = std::clamp(std::atof(argv[i + 1]), 0.0, 1.0);
  }
  auto opened = db::open_library_database(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open the library at %s\n", argv[1]);
    return 1;
  }
  db::Db db = std::move(opened.value());
  const auto copy = vector_index::snapshot_for(db);
  const auto& v = copy->image_vectors;
  if (v.count == 0) {
    std::fprintf(stderr, "the library has no picture vectors\n");
    return 1;
  }
  if (vectors == 0 || vectors > v.count) vectors = v.count;
  std::vector<std::uint32_t> positions(vectors);
  for (std::uint32_t p = 0; p < vectors; ++p) positions[p] = p;
  std::vector<vector_index::CompactQuery> queries;
  for (std::size_t k = 0; k < 16; ++k) {
    if (auto q = vector_index::stored_image_vector(db, copy->image_ids[(k * 7919) % vectors])) {
      queries.push_back(vector_index::compact_query(q->data()));
    }
  }
  const std::size_t blocks = (vectors + vector_index::kBlockVectors - 1) / vector_index::kBlockVectors;
  // The filter's candidates: a fixed hash of the position decides, so the spread is even and the
  // same in every run.
  std::vector<std::uint32_t> spread, run;
  if (admit > 0) {
    for (std::uint32_t p = 0; p < vectors; ++p) {
      if (static_cast<double>((p * 2654435761u) % 1000003u) < admit * 1000003.0) spread.push_back(p);
    }
    run.resize(spread.size());
    for (std::uint32_t p = 0; p < run.size(); ++p) run[p] = p;
  }
  // The spread's codes gathered into one run, as a filter searched again is scanned.
  double gather_ms = 0;
  vector_index::VectorBlocks gathered;
  if (admit > 0) {
    const auto t0 = Clock::now();
    gathered = vector_index::gather_codes(v, spread.data(), spread.size());
    gather_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  struct Pass {
    const char* name;
    const char* what;
    const vector_index::VectorBlocks* codes;
    const std::vector<std::uint32_t>* positions;
    std::vector<double> ms;
    double kept = 0;
  };
  std::vector<Pass> passes{{"pass", "", &v, &positions, {}, 0}};
  if (admit > 0) {
    passes.push_back({"spread", "spread through the copy", &v, &spread, {}, 0});
    passes.push_back({"gather", "the spread gathered", &gathered, &run, {}, 0});
    passes.push_back({"run", "one run of positions", &v, &run, {}, 0});
  }
  std::vector<double> read_ms;
  for (int r = 0; r < runs; ++r) {
    for (auto& pass : passes) {
      const auto t0 = Clock::now();
      const auto out = vector_index::nearest_reach(queries[static_cast<std::size_t>(r) % queries.size()], *pass.codes,
                                                   pass.positions->data(), pass.positions->size(), 96,
                                                   every_distance, 0);
      pass.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      pass.kept += static_cast<double>(out.size()) / runs;
    }
    read_ms.push_back(read_codes(v, blocks));
  }
  const auto& pass_ms = passes[0].ms;
  const double kept = passes[0].kept;
  const double bytes = static_cast<double>(vectors) * 2 * vector_index::kPackedBytes;
  const double pass = median(pass_ms), read = median(read_ms);
  std::printf("%zu vectors (%.1f MB of codes), %d runs, %.0f kept per pass\n", vectors, bytes / 1e6, runs, kept);
  std::printf("pass  median %.3f ms  %.1f GB/s  %.1f ns per vector\n", pass, bytes / pass / 1e6, pass * 1e6 / vectors);
  std::printf("read  median %.3f ms  %.1f GB/s (%zu threads)\n", read, bytes / read / 1e6, kThreads);
  std::printf("pass / read %.2f\n", pass / read);
  for (std::size_t k = 1; k < passes.size(); ++k) {
    const double ms = median(passes[k].ms);
    std::printf("%-6s %zu vectors (%s), median %.3f ms, %.0f kept, / pass %.2f, / read %.2f\n", passes[k].name,
                passes[k].positions->size(), passes[k].what, ms, passes[k].kept, ms / pass, ms / read);
  }
  if (admit > 0) std::printf("gathering the spread took %.1f ms once\n", gather_ms);
}
