// OneDrive media on the real path: the fake cloud over loopback HTTP, the cloud client, the cache
// store with its locks, leases and rows, and the `zelm` scheme handler.
//
//   BM_PlaybackDownload  a playback copy of a generated video (3 GiB, or KESTROVA_BENCH_PLAYBACK_MIB)
//                        through fetch_cloud_media. Counters: MB_per_s, rss_growth_MiB.
//                        Anchor: transport_MB_per_s, the same body read from
//                        request_cloud_media_stream and dropped, in the same run.
//   BM_PreviewHits       8 threads fetching cached previews (a lease on a fresh link each).
//                        Counters: hits_per_s, p99_ms. Anchors: plain_open_read_per_s and
//                        plain_p99_ms, the same threads opening and reading the cache file
//                        directly (on a loaded machine the scheduler alone sets a p99).
//   BM_SchemeRanges      sequential 8 MiB ranges of a cached 60 MiB PNG through serve_cloud_media.
//                        Counter: MB_per_s. Anchor: pread_MB_per_s, the same ranges read with
//                        pread from the cache file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "library/db.h"
#include "media/imaging.h"
#include "onedrive/cloud_media_cache.h"
#include "onedrive/cloud_media_fetch.h"
#include "onedrive/cloud_media_scheme.h"
#include "onedrive/replica.h"
#include "support/cloud_env.h"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

// Takes the resident size from the kernel's status text. The label "VmRSS:" is six characters, so
// substr(6) starts at the padding, which stod skips, and parsing stops before the unit: a line
// holding 20480 kB gives 20480 / 1024 = 20 MiB. Without that file or line the result is 0.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A library with one OneDrive source holding the bench's assets, replicated from the fake.
struct World {
  test::CloudEnv env;
  std::string source;
  // The order matters: the key is stored first, then the fake's account is filled, then the
  // library replicates it, and the cache limits come last because they name the source id that
  // add_source returned. The limit is built as a 64-bit value, since 10 << 30 does not fit a
  // 32-bit int.
  World() {
    for (const char* module : {"onedrive", "onedrive::content", "network", "db"}) {
      logging::module_logger(module)->set_level(spdlog::level::err);
    }
    env.cloud.accept_app_key("bench-key");
    (void)api::store_app_key("bench-key");
    {
      // The fake runs in this process and its state is shared under this mutex. The block ends
      // before the pulls below, so the lock is not held while the fake answers them.
      std::lock_guard lock(env.cloud.state().mutex);
      auto& account = env.cloud.state().onedrive;
      std::vector<fake_cloud::OneDriveAsset> files;
      // Each asset gets its own fingerprint, such as "fp-video". The size of 1000 is the same for
      // all of them and separate from the bytes the fake sends, which serve() sets.
      auto file = [](const char* id, const char* name, const char* type, const char* mime) {
        fake_cloud::OneDriveAsset f;
        f.id = id;
        f.filename = name;
        f.media_type = type;
        f.mime_type = mime;
        f.fingerprint = std::string("fp-") + id;
        f.size = 1000;
        return f;
      };
      files.push_back(file("video", "clip.mp4", "video", "video/mp4"));
      files.push_back(file("preview", "p.jpg", "image", "image/jpeg"));
      files.push_back(file("png", "big.png", "image", "image/png"));
      account.add_folder("f", "Bench", account.root, files);
      source = account.add_source("f", false, "remote");
    }
    auto db = db::open_library_database(env.dir.path());
    // Pulls repeat until one writes nothing, with ten as the upper bound. An error ends the loop
    // as well.
    for (int i = 0; i < 10; ++i) {
      auto written = onedrive::pull_cloud_replica(db.value());
      if (!written.ok() || written.value() == 0) break;
    }
    (void)onedrive::set_cloud_cache_limits(env.dir.path(), source, true, std::int64_t{10} << 30);
  }
  std::filesystem::path library() const { return env.dir.path(); }
  // Keys have the form "asset:variant", such as "video:original". The reply is reset first, so
  // nothing from an earlier call for the same key carries over.
  void serve(const std::string& key, std::uint64_t generated, std::string body = {}) {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& reply = env.cloud.state().media[key];
    reply = fake_cloud::Reply{};
    reply.generated_size = generated;
    reply.body = std::move(body);
    reply.stream_chunk = 1 << 20;
  }
};

void BM_PlaybackDownload(benchmark::State& state) {
  const char* mib = std::getenv("KESTROVA_BENCH_PLAYBACK_MIB");
  // The setting is in MiB, and the shift turns it into bytes: 3072 << 20 is 3,221,225,472. A value
  // that does not start with a number makes stoull throw.
  const std::uint64_t size = (mib ? std::stoull(mib) : 3072) << 20;
  World world;
  world.serve("video:original", size);
  for (auto _ : state) {
    // Anchor: the transport alone.
    auto start = Clock::now();
    auto reply = network::request_cloud_media_stream("video", "original", oauth::resolve_remote_credential);
    std::vector<char> buffer(onedrive::kCloudMediaBufferSize);
    std::uint64_t read = 0;
    // An error and the end of the body both leave this loop. The byte count tells them apart
    // later, when it is compared with the expected size.
    while (reply.ok()) {
      auto n = reply.value()->read(buffer.data(), buffer.size());
      if (!n.ok() || n.value() == 0) break;
      read += n.value();
    }
    const double transport_s = seconds_since(start);

    // Taken after the anchor has run and while its buffer is still alive, so that buffer is in
    // both readings and does not count as growth.
    const double rss_before = rss_mib();
    start = Clock::now();
    auto lease = onedrive::fetch_cloud_media(world.library(), "video", "playback", onedrive::ignore_progress);
    const double fetch_s = seconds_since(start);
    const double rss_after = rss_mib();
    if (!lease.ok() || read != size) {
      state.SkipWithError(lease.ok() ? "short transport read" : lease.error().full_text().c_str());
      return;
    }
    state.counters["MB_per_s"] = size / 1e6 / fetch_s;
    state.counters["transport_MB_per_s"] = read / 1e6 / transport_s;
    state.counters["rss_growth_MiB"] = rss_after - rss_before;
    // The lease is given up before the file it covers is unlinked and its row deleted.
    lease.value().release();
    auto db = db::open_library_database(world.library());
    if (auto path = db.value().query_text("SELECT path FROM cloud_media_cache WHERE variant='playback'")) {
      ::unlink(path->c_str());  // 3 GiB on a shared disk
    }
    db.value().execute("DELETE FROM cloud_media_cache");
  }
}
BENCHMARK(BM_PlaybackDownload)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PreviewHits(benchmark::State& state) {
  World world;
  imaging::Image image{800, 600, 3, std::vector<std::uint8_t>(800 * 600 * 3, 120)};
  std::vector<std::uint8_t> png;
  std::string error;
  imaging::encode_png(image, png, error);
  world.serve("preview:preview", 0, std::string(png.begin(), png.end()));
  // Fills the cache before the timing starts, so the threads below measure hits and not the first
  // download.
  auto warm = onedrive::fetch_cloud_media(world.library(), "preview", "preview", onedrive::ignore_progress);
  if (!warm.ok()) {
    state.SkipWithError(warm.error().full_text().c_str());
    return;
  }
  auto db = db::open_library_database(world.library());
  const std::string cache_path =
      db.value().query_text("SELECT path FROM cloud_media_cache WHERE variant='preview'").value_or("");
  warm.value().release();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  for (auto _ : state) {
    // One vector per thread, sized before any thread starts, lets the threads record samples
    // without a lock.
    std::vector<std::vector<double>> latencies(kThreads);
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The other captures are
      // references, which stay valid because the threads are joined in the same scope.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const auto begin = Clock::now();
          auto lease = onedrive::fetch_cloud_media(world.library(), "preview", "preview", onedrive::ignore_progress);
          if (!lease.ok()) ++failures;
          // The sample is taken while the lease is still in scope, so destroying the lease counts
          // towards the total time but not towards this latency. Failed fetches are sampled too
          // and show up in the failures counter.
          latencies[t].push_back(seconds_since(begin) * 1000);
        }
      });
    }
    for (auto& th : threads) th.join();
    const double hits_s = seconds_since(start);
    // Anchor: the same threads opening and reading the cache file themselves.
    std::vector<std::vector<double>> plain_latencies(kThreads);
    start = Clock::now();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < kPerThread; ++i) {
          const auto begin = Clock::now();
          const int fd = ::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC);
          while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
          }
          if (fd >= 0) ::close(fd);
          plain_latencies[t].push_back(seconds_since(begin) * 1000);
        }
      });
    }
    for (auto& th : threads) th.join();
    const double plain_s = seconds_since(start);
    // Merges the samples of all threads before ranking them. With 8 × 500 = 4000 samples the index
    // is 4000 * 99 / 100 = 3960, which leaves 39 larger values. The input must not be empty.
    auto p99 = [](const std::vector<std::vector<double>>& per_thread) {
      std::vector<double> all;
      for (auto& l : per_thread) all.insert(all.end(), l.begin(), l.end());
      std::sort(all.begin(), all.end());
      return all[all.size() * 99 / 100];
    };
    state.counters["hits_per_s"] = kThreads * kPerThread / hits_s;
    state.counters["p99_ms"] = p99(latencies);
    state.counters["plain_open_read_per_s"] = kThreads * kPerThread / plain_s;
    state.counters["plain_p99_ms"] = p99(plain_latencies);
    state.counters["failures"] = failures.load();
  }
}
BENCHMARK(BM_PreviewHits)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SchemeRanges(benchmark::State& state) {
  constexpr std::uint64_t kSize = 60ull << 20;
  constexpr std::uint64_t kRange = 8ull << 20;
  World world;
  world.serve("png:original", kSize);
  media_schemes::Request request{"GET", "zelm", "png%2Foriginal", std::string("bytes=0-")};
  // This first request brings the file into the cache, so the row queried below exists and the
  // timed ranges start warm.
  if (onedrive::serve_cloud_media(world.library(), request).status != 206) {
    state.SkipWithError("the first range failed");
    return;
  }
  auto db = db::open_library_database(world.library());
  const std::string cache_path =
      db.value().query_text("SELECT path FROM cloud_media_cache WHERE variant='original'").value_or("");
  for (auto _ : state) {
    std::uint64_t served = 0;
    auto start = Clock::now();
    // The ranges are open-ended, so the handler decides where each one stops. The total comes to
    // 60 MiB only if it sends 8 MiB at a time: seven full ranges, then 4 MiB from offset 56 MiB.
    for (std::uint64_t at = 0; at < kSize; at += kRange) {
      request.range = "bytes=" + std::to_string(at) + "-";
      auto response = onedrive::serve_cloud_media(world.library(), request);
      served += response.body.size();
    }
    const double scheme_s = seconds_since(start);
    start = Clock::now();
    std::string buffer(kRange, '\0');
    std::uint64_t read = 0;
    const int fd = ::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC);
    for (std::uint64_t at = 0; fd >= 0 && at < kSize; at += kRange) {
      // The last call asks for 8 MiB at offset 56 MiB and gets the remaining 4 MiB. Errors add
      // nothing, so they surface as a short total in the check below.
      const ssize_t n = ::pread(fd, buffer.data(), kRange, static_cast<off_t>(at));
      if (n > 0) read += static_cast<std::uint64_t>(n);
    }
    if (fd >= 0) ::close(fd);
    const double pread_s = seconds_since(start);
    if (served != kSize || read != kSize) {
      state.SkipWithError("short ranges");
      return;
    }
    // Plain assignment replaces the value on each pass, so the report shows the last of the five
    // iterations, not an average.
    state.counters["MB_per_s"] = served / 1e6 / scheme_s;
    state.counters["pread_MB_per_s"] = read / 1e6 / pread_s;
  }
}
BENCHMARK(BM_SchemeRanges)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
