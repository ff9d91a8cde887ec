// Media indexing figures, side by side with their anchors in one run:
//   - SHA-256 of a 1 GiB file: calculate_file_hash vs `sha256sum`;
//   - per camera-sized JPEG (4000 × 3000): hash + EXIF + 341 × 256 thumbnail vs
//     `vipsthumbnail --size 256` + `sha256sum` over the same files (one worker each:
//     VIPS_CONCURRENCY=1);
//   - peak resident memory of this process after the indexing runs.
// The data set lives in $KESTROVA_BENCH_DIR (default /tmp/kestrova-bench-media) and is reused.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "media/images.h"
#include "media/media_metadata.h"
#include "support/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;

// All photos are copies of one base file, so this sets how many files each indexing pass handles.
// Raising it copies only the missing ones.
constexpr int kPhotoCount = 500;

fs::path bench_dir() {
  // An empty variable counts as unset, so the path never becomes relative to the working directory
  // by accident.
  const char* env = std::getenv("KESTROVA_BENCH_DIR");
  return env && *env ? fs::path(env) : fs::path("/tmp/kestrova-bench-media");
}

// The file is made on the first call and its path is kept for the life of the process. Callers ask
// for it before their timing loop, so generation is not measured.
const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "one_gib.bin";
    fs::create_directories(bench_dir());
    // The exact size is the only check on a reused file: one cut short by an interrupted run is
    // written again, but its content is not compared.
    if (!fs::exists(p) || fs::file_size(p) != (1ull << 30)) {
      std::ofstream out(p, std::ios::binary);
      std::mt19937_64 rng(42);
      // 1 << 17 words of 8 bytes make a 1 MiB block, and 1024 blocks make exactly the 1 GiB tested
      // above. Changing either number alone would cause a rewrite on every run.
      std::vector<uint64_t> block(1 << 17);
      for (int i = 0; i < 1024; ++i) {
        for (auto& v : block) v = rng();
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
      }
    }
    return p;
  }();
  return path;
}

const std::vector<std::string>& photos() {
  static const std::vector<std::string> list = [] {
    const fs::path dir = bench_dir() / "photos";
    fs::create_directories(dir);
    const fs::path base = dir / "base.jpg";
    // Only existence is tested, here and for the copies, so a change to the script takes effect
    // only after the old photos are deleted.
    if (!fs::exists(base)) {
      // The noise is added in int16 because sums below 0 or above 255 would wrap in uint8 before
      // the clip. The EXIF capture date is needed later: the indexing benchmark fails unless it is
      // found.
      test::run_python(R"PY(
import sys
import numpy as np
from PIL import Image
rng = np.random.default_rng(7)
low = Image.fromarray(rng.integers(0, 255, (30, 40, 3), dtype=np.uint8)).resize((4000, 3000), Image.BICUBIC)
arr = np.asarray(low).astype(np.int16) + rng.normal(0, 6, (3000, 4000, 3)).astype(np.int16)
img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
exif = Image.Exif()
exif[271] = "Canon"
exif[272] = "EOS R6"
exif[0x8769] = {36867: "2021:07:04 18:30:05", 36881: "+02:00"}
img.save(sys.argv[1], quality=92, exif=exif.tobytes())
)PY",
                       {base.string()});
    }
    std::vector<std::string> out;
    for (int i = 0; i < kPhotoCount; ++i) {
      const fs::path p = dir / ("IMG_" + std::to_string(1000 + i) + ".jpg");
      if (!fs::exists(p)) fs::copy_file(base, p);
      out.push_back(p.string());
    }
    return out;
  }();
  return list;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time in ms of this process (self) or of its waited-for children: the machine is shared,
// so CPU time compares the pipelines more fairly than wall time.
double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

// The kernel keeps this as a high-water mark in KiB on Linux. It never falls, so it also covers
// benchmarks that ran earlier in the process.
int64_t peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Sha256_Ours(benchmark::State& state) {
  const std::string path = big_file().string();
  (void)images::calculate_file_hash(path);  // warm the page cache
  for (auto _ : state) {
    auto hash = images::calculate_file_hash(path);
    if (!hash.ok()) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (1ll << 30));
}
BENCHMARK(BM_Sha256_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256_Anchor_sha256sum(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state) {
    // The path arrives as $0 and stays quoted, so spaces in it do no harm. The time includes
    // starting the shell.
    if (test::run_program({"sh", "-c", "sha256sum \"$0\" > /dev/null", path}) != 0) state.SkipWithError("sha256sum");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (1ll << 30));
}
// The work happens in a child process, so this process's own CPU time would say little; real time
// makes the byte rate meaningful.
BENCHMARK(BM_Sha256_Anchor_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Hash + EXIF + thumbnail per photo, one worker: what new-image indexing does to a file apart
// from the database row.
void BM_IndexPhoto_Ours(benchmark::State& state) {
  const auto& files = photos();
  const fs::path lib = bench_dir() / "library";
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ms(RUSAGE_SELF);
  for (auto _ : state) {
    // Each pass starts with an empty library, so no thumbnail from an earlier run is present. This
    // cleanup falls within the measured time.
    fs::remove_all(lib);
    fs::create_directories(lib / "thumbnails");
    int64_t id = 0;
    for (const auto& path : files) {
      auto hash = images::calculate_file_hash(path);
      const auto capture = media_metadata::read_capture_metadata(path, 0);
      ImageRecord record;
      record.id = ++id;
      record.path = path;
      auto thumb = images::make_image_thumbnail(lib, record);
      // Requiring the EXIF source shows that the date really was read from the photo and not taken
      // from a fallback.
      if (!hash.ok() || !thumb.ok() || capture.capture_source != "exif_original") state.SkipWithError("indexing failed");
    }
  }
  // With 500 photos and one iteration, 20,000 ms in total gives 40 ms per image.
  state.counters["ms_per_image"] = elapsed_ms(start) / (double(files.size()) * double(state.iterations()));
  state.counters["cpu_ms_per_image"] = (cpu_ms(RUSAGE_SELF) - cpu_start) / (double(files.size()) * double(state.iterations()));
  state.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_IndexPhoto_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_IndexPhoto_Anchor_vipsthumbnail_plus_sha256sum(benchmark::State& state) {
  const auto& files = photos();
  const fs::path out = bench_dir() / "vips";
  double vips_cpu = 0;
  ::setenv("VIPS_CONCURRENCY", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    // vipsthumbnail replaces %s with the input's base name, so each photo gets its own output
    // file.
    std::vector<std::string> vips = {"vipsthumbnail", "--size", "256", "-o", (out / "%s.jpg").string()};
    vips.insert(vips.end(), files.begin(), files.end());
    // The last "sh" fills $0. Without it the first photo would take that place, and "$@" would
    // leave it out of the hashing.
    std::vector<std::string> sums = {"sh", "-c", "sha256sum \"$@\" > /dev/null", "sh"};
    sums.insert(sums.end(), files.begin(), files.end());
    // The children's counter is cumulative, so the difference around this one call separates the
    // vips share from that of sha256sum.
    const double before_vips = cpu_ms(RUSAGE_CHILDREN);
    if (test::run_program(vips) != 0) state.SkipWithError("vipsthumbnail failed");
    vips_cpu += cpu_ms(RUSAGE_CHILDREN) - before_vips;
    if (test::run_program(sums) != 0) state.SkipWithError("sha256sum failed");
  }
  const double images = double(files.size()) * double(state.iterations());
  state.counters["cpu_ms_per_image"] = (cpu_ms(RUSAGE_CHILDREN) - cpu_start) / images;
  state.counters["vips_cpu_ms_per_image"] = vips_cpu / images;
  state.counters["ms_per_image"] = elapsed_ms(start) / (double(files.size()) * double(state.iterations()));
}
BENCHMARK(BM_IndexPhoto_Anchor_vipsthumbnail_plus_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
