// The media relay on its real path: media_relay_task in this process, holding a WebSocket session
// to the fake index service over loopback; every figure runs from the read the fake sends to what
// the fake receives (resolution, the database, the file and libcurl's streamed POST included).
//
//   BM_RelayOriginal    a 64-MiB original, whole. Counters: MB_per_s; rss_growth_MiB, the peak
//                       resident size during the transfer over the resident size before it (the
//                       fake runs in this process and keeps the first MiB of each body: counted).
//                       Anchors, same run: disk_MB_per_s, the file read in 64-KiB chunks;
//                       curl_MB_per_s, the curl program posting the same file to the same
//                       endpoint of the fake (its own speed_upload); ratio_to_curl.
//   BM_RelayPreview     a cached preview, 50 reads: from the read sent to the upload's head at
//                       the fake. Counters: median_ms, p90_ms. Anchors: status_median_ms, reads
//                       of an unknown asset answered 404 on the same path; direct_preview_ms,
//                       read_media_preview called directly.
//   BM_RelayConcurrent  four 16-MiB originals read at once against one alone. Counters:
//                       single_MB_per_s, total_MB_per_s, ratio (total over single: at least 1),
//                       peak_parallel (the fewest, over the runs, of the most bodies the fake
//                       was receiving at once: 1 would mean serialised).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "fake_cloud/relay_endpoints.h"
#include "library/db.h"
#include "media/media_content.h"
#include "support/relay_rig.h"

extern char** environ;

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
double ms_between(Clock::time_point a, Clock::time_point b) { return seconds_between(a, b) * 1000.0; }

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

// Resets the kernel's peak-resident mark of this process, so VmHWM covers what follows only.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string random_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// The curl program's stdout (argument vector, no shell); empty when it could not run.
std::string run_capture(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

struct Rig {
  test::RelayRig rig;
  Rig() {
    for (const char* module : {"media_relay", "network", "db"}) logging::module_logger(module)->set_level(spdlog::level::err);
    if (!rig.start()) throw std::runtime_error("no relay session");
  }
  std::filesystem::path path_of(const std::string& name) const { return rig.lib.media_dir() / name; }

  // Sends a read and waits for its upload; the fake's record (none after 60 s).
  std::optional<fake_cloud::RelayUploadRecord> read(const std::string& asset, const char* variant, Clock::time_point* sent) {
    *sent = Clock::now();
    auto ticket = rig.relay().send_read(rig.device, asset, variant);
    if (!ticket) return std::nullopt;
    rig.relay().wait_for_upload(ticket->request_id, 60s);
    return rig.relay().upload_for(ticket->request_id);
  }
};

void BM_RelayOriginal(benchmark::State& state) {
  Rig world;
  const std::size_t size = 64u << 20;
  const std::string asset = world.rig.add_file("original.jpg", random_bytes(size, 1));
  const auto path = world.path_of("original.jpg");
  double disk = 0, curl = 0, relay = 0, growth = 0;
  int runs = 0;
  for (auto _ : state) {
    // Anchor: the bytes from disk (the page cache, as the relay will find them).
    std::vector<char> chunk(64 * 1024);
    auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    disk += got / 1e6 / seconds_between(start, Clock::now());

    // Anchor: plain curl posting the same file to the same endpoint.
    auto ticket = world.rig.relay().register_read(world.rig.device);
    const std::string url = world.rig.env.cloud.index_url() + "/relay/upload/" + world.rig.device + "/" + ticket.request_id;
    const std::string speed = run_capture({"curl", "-sS", "-o", "/dev/null", "-w", "%{speed_upload}", "-X", "POST", "-T",
                                           path.string(), "-H", "Expect:", "-H", "x-relay-secret: " + ticket.secret, "-H",
                                           "x-media-status: 200", "-H", "content-type: image/jpeg", url});
    if (speed.empty()) {
      state.SkipWithError("the curl program failed");
      break;
    }
    curl += std::stod(speed) / 1e6;

    // The relay: from the read to the last byte at the fake.
    const double before = status_mib("VmRSS");
    reset_peak_rss();
    Clock::time_point sent;
    auto upload = world.read(asset, "original", &sent);
    if (!upload || !upload->complete || upload->received != size) {
      state.SkipWithError("the original did not arrive whole");
      break;
    }
    relay += size / 1e6 / seconds_between(sent, upload->ended_at);
    growth = std::max(growth, status_mib("VmHWM") - before);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["MB_per_s"] = relay / runs;
  state.counters["rss_growth_MiB"] = growth;
  state.counters["disk_MB_per_s"] = disk / runs;
  state.counters["curl_MB_per_s"] = curl / runs;
  state.counters["ratio_to_curl"] = relay / curl;
}
BENCHMARK(BM_RelayOriginal)->Iterations(5)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_RelayPreview(benchmark::State& state) {
  Rig world;
  auto& lib = world.rig.lib;
  const auto photo = world.path_of("photo.jpg");
  test::write_jpeg(photo, test::noise_image(4000, 3000, 3), 90);
  const std::int64_t image = lib.add_image(world.rig.folder, photo.string(), 1, 1);
  const std::string asset = lib.asset_of_image(image);
  // The thumbnail the indexer would have written: a cached preview.
  test::write_jpeg(lib.library_dir() / "thumbnails" / (std::to_string(image) + ".jpg"), test::noise_image(512, 384, 3), 85);

  std::vector<double> preview, status, direct;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      Clock::time_point sent;
      auto upload = world.read(asset, "preview", &sent);
      if (!upload || upload->header("x-media-status") != "200") {
        state.SkipWithError("the preview was not served");
        return;
      }
      preview.push_back(ms_between(sent, upload->head_at));
      auto refused = world.read("no-such-asset", "preview", &sent);
      if (!refused || refused->header("x-media-status") != "404") {
        state.SkipWithError("the unknown asset was not refused");
        return;
      }
      status.push_back(ms_between(sent, refused->head_at));
      const auto start = Clock::now();
      auto conn = db::open_library_database(lib.library_dir());
      auto bytes = media_content::read_media_preview(conn.value(), asset, lib.library_dir());
      benchmark::DoNotOptimize(bytes);
      direct.push_back(ms_between(start, Clock::now()));
    }
  }
  state.counters["median_ms"] = percentile(preview, 0.5);
  state.counters["p90_ms"] = percentile(preview, 0.9);
  state.counters["status_median_ms"] = percentile(status, 0.5);
  state.counters["direct_preview_ms"] = percentile(direct, 0.5);
}
BENCHMARK(BM_RelayPreview)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RelayConcurrent(benchmark::State& state) {
  Rig world;
  const std::size_t size = 16u << 20;
  std::vector<std::string> assets;
  for (unsigned i = 0; i < 4; ++i) assets.push_back(world.rig.add_file(fmt::format("c{}.jpg", i), random_bytes(size, 10 + i)));
  double single = 0, total = 0;
  int peak_parallel = 4;
  int runs = 0;
  // The fake records an upload once it has answered it; the device reaps the upload's task a
  // moment later, and until then it still counts against the four reads a session may have in
  // flight (a fifth fails the session). Each batch starts after that moment.
  auto settle = [] { std::this_thread::sleep_for(300ms); };
  for (auto _ : state) {
    settle();
    Clock::time_point sent;
    auto one = world.read(assets[0], "original", &sent);
    if (!one || !one->complete) {
      state.SkipWithError("the single upload failed");
      break;
    }
    single += size / 1e6 / seconds_between(sent, one->ended_at);

    settle();
    const auto start = Clock::now();
    std::vector<fake_cloud::RelayReadTicket> tickets;
    for (const auto& asset : assets) tickets.push_back(*world.rig.relay().send_read(world.rig.device, asset, "original"));
    std::vector<fake_cloud::RelayUploadRecord> records;
    for (const auto& ticket : tickets) {
      world.rig.relay().wait_for_upload(ticket.request_id, 60s);
      auto record = world.rig.relay().upload_for(ticket.request_id);
      if (!record || !record->complete) {
        const std::string why = record ? fmt::format("a concurrent upload ended early: {} of {} bytes, status {}",
                                                     record->received, size, record->header("x-media-status").value_or("-"))
                                       : std::string("a concurrent upload never arrived");
        state.SkipWithError(why.c_str());
        return;
      }
      records.push_back(*record);
    }
    Clock::time_point last_end = start;
    int most = 0;
    for (const auto& r : records) {
      last_end = std::max(last_end, r.ended_at);
      // Bodies in progress when this one's head arrived (itself included).
      int at_once = 0;
      for (const auto& other : records) at_once += other.head_at <= r.head_at && r.head_at < other.ended_at ? 1 : 0;
      most = std::max(most, at_once);
    }
    peak_parallel = std::min(peak_parallel, most);
    total += 4.0 * size / 1e6 / seconds_between(start, last_end);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["single_MB_per_s"] = single / runs;
  state.counters["total_MB_per_s"] = total / runs;
  state.counters["ratio"] = total / single;
  state.counters["peak_parallel"] = peak_parallel;
}
BENCHMARK(BM_RelayConcurrent)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
