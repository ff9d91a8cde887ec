// The OneDrive replica on the real path: pull (HTTP to the fake cloud, JSON, page read) and apply
// (one BEGIN IMMEDIATE per page, appliers, incremental folder counts) into a fully migrated library.
//
//   BM_Pull100kAssets     100,000 assets of one source as 2,000 pages of 50 through pull_cloud_replica,
//                         against fake_cloud_server in a process of its own (so its threads and model
//                         stay out of this process's memory). Counters: total seconds, mean ms of the
//                         first and the last 100 pages and their ratio (the counts must not read the
//                         whole replica per page), growth of this process's resident set.
//                         Anchor: fetch_only_s, the same 2,000 pages fetched and read without applying.
//   BM_Apply1250EventPages 40 pages of 1,250 asset events applied with apply_cloud_replica_page.
//                         Counter: events_per_s. Anchor: local_insert_events_per_s, as many local
//                         `images` inserts (their identity and sync triggers fire, as for a scan), one
//                         transaction per page, on the same library.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <string>

#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/http_client.h"
#include "library/db.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"
#include "support/cloud_env.h"
#include "support/paths.h"

extern char** environ;

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

void quiet_logs() {
  for (const char* module : {"onedrive", "onedrive::transport", "network", "types", "db"}) {
    logging::module_logger(module)->set_level(spdlog::level::err);
  }
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// fake_cloud_server as a child: its port from the first line of its output; it ends when its
// standard input closes.
class FakeCloudProcess {
 public:
  FakeCloudProcess() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = (test::bin_dir() / "fake_cloud_server").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--app-key"),
                               const_cast<char*>("bench-key"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start fake_cloud_server");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  ~FakeCloudProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// One folder of `assets` files at the fake, added as a source: its events are the whole feed.
bool seed_account(int assets) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < assets; ++i) {
    files.push_back({{"id", "asset-" + std::to_string(i)},
                     {"name", "IMG_" + std::to_string(i) + ".jpg"},
                     {"type", i % 10 == 0 ? "video" : "image"},
                     {"size", 1000 + i},
                     {"fingerprint", "fp" + std::to_string(i)}});
  }
  if (!onedrive::cloud_source_request("POST", "/__fake/onedrive/folder", nlohmann::json{{"id", "big"}, {"name", "Big"}, {"files", files}}).ok()) {
    return false;
  }
  return onedrive::cloud_source_request("POST", "/providers/onedrive/sources",
                                        nlohmann::json{{"drive", "drive-1"}, {"item", "big"}})
      .ok();
}

void BM_Pull100kAssets(benchmark::State& state) {
  quiet_logs();
  constexpr int kAssets = 100'000;
  for (auto _ : state) {
    FakeCloudProcess server;
    test::CloudEnv env;
    ::setenv("INDEX_SERVER_URL", server.url().c_str(), 1);
    if (!api::store_app_key("bench-key").ok()) {
      state.SkipWithError("could not store the key");
      return;
    }
    if (!seed_account(kAssets)) {
      state.SkipWithError("could not seed the fake cloud");
      return;
    }
    auto opened = db::open_library_database(env.dir.path());
    if (!opened.ok()) {
      state.SkipWithError("could not open the library");
      return;
    }
    db::Db& db = opened.value();

    // Measured over the anchor too, so memory the anchor freed cannot hide the pull's own growth.
    const double rss_before = rss_mib();
    // Anchor: the same pages fetched and read, nothing applied.
    const auto device = db.query_text("SELECT value FROM app_settings WHERE key='local_device_id'").value_or("");
    const auto fetch_start = Clock::now();
    std::int64_t cursor = 0;
    int fetched_pages = 0;
    while (true) {
      auto answer = onedrive::cloud_source_request(
          "GET", "/sync/pull?" + http::form_encode_pairs({{"device_id", device}, {"after", std::to_string(cursor)}, {"limit", "50"}}),
          std::nullopt);
      auto page = answer.ok() ? onedrive::read_cloud_page(answer.value()) : Outcome<onedrive::CloudPage>(answer.error());
      if (!page.ok() || page.value().events.empty()) break;
      cursor = page.value().next_sequence;
      ++fetched_pages;
    }
    const double fetch_only = seconds_since(fetch_start);

    std::vector<double> page_ms;
    const auto start = Clock::now();
    while (true) {
      const auto page_start = Clock::now();
      auto written = onedrive::pull_cloud_replica(db);
      if (!written.ok()) {
        state.SkipWithError(written.error().full_text().c_str());
        return;
      }
      if (written.value() == 0) break;
      page_ms.push_back(seconds_since(page_start) * 1000.0);
    }
    const double total = seconds_since(start);
    const double rss_after = rss_mib();
    const std::size_t n = std::min<std::size_t>(100, page_ms.size());
    const double first = std::accumulate(page_ms.begin(), page_ms.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / n;
    const double last = std::accumulate(page_ms.end() - static_cast<std::ptrdiff_t>(n), page_ms.end(), 0.0) / n;
    state.counters["pages"] = static_cast<double>(page_ms.size());
    state.counters["fetched_pages"] = fetched_pages;
    state.counters["assets"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM media_assets").value_or(0));
    state.counters["total_s"] = total;
    state.counters["fetch_only_s"] = fetch_only;
    state.counters["first100_ms"] = first;
    state.counters["last100_ms"] = last;
    state.counters["last_over_first"] = last / first;
    state.counters["rss_growth_mib"] = rss_after - rss_before;
  }
}
BENCHMARK(BM_Pull100kAssets)->Iterations(1)->Unit(benchmark::kSecond);

onedrive::CloudPage asset_page(const std::string& source, int page, int size) {
  onedrive::CloudPage out;
  out.next_sequence = page + 2;
  for (int i = 0; i < size; ++i) {
    const std::string id = "p" + std::to_string(page) + "-" + std::to_string(i);
    out.events.push_back({"asset", id, 1, "upsert",
                          {{"source_id", source},
                           {"media_type", "image"},
                           {"filename", id + ".jpg"},
                           {"fingerprint", "fp-" + id},
                           {"index_status", "ready"},
                           {"revision", 1},
                           {"created_at", 1},
                           {"updated_at", 2}}});
  }
  return out;
}

void BM_Apply1250EventPages(benchmark::State& state) {
  quiet_logs();
  constexpr int kPages = 40;
  constexpr int kSize = 1250;
  for (auto _ : state) {
    test::TempDir dir("kestrova-replica-bench");
    auto opened = db::open_library_database(dir.path());
    if (!opened.ok()) {
      state.SkipWithError("could not open the library");
      return;
    }
    db::Db& db = opened.value();
    onedrive::CloudPage first;
    first.next_sequence = 1;
    first.events.push_back({"source", "s1", 1, "upsert",
                            {{"locator", "onedrive://d/big"}, {"display_name", "Big"}, {"revision", 1}}});
    (void)onedrive::apply_cloud_replica_page(db, first, std::nullopt);
    std::vector<onedrive::CloudPage> pages;
    for (int p = 0; p < kPages; ++p) pages.push_back(asset_page("s1", p, kSize));

    const auto start = Clock::now();
    for (const auto& page : pages) {
      auto written = onedrive::apply_cloud_replica_page(db, page, std::nullopt);
      if (!written.ok() || written.value() != kSize) {
        state.SkipWithError("a page was not applied");
        return;
      }
    }
    const double applied = seconds_since(start);

    // Anchor: as many local image rows, one transaction per page; the unfenced triggers fire.
    const auto folder = db.query_int64("SELECT id FROM folders WHERE source_uuid='s1'").value_or(0);
    const auto local_start = Clock::now();
    for (int p = 0; p < kPages; ++p) {
      db::Transaction tx(db);
      for (int i = 0; i < kSize; ++i) {
        db.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')",
                   "plain/" + std::to_string(p) + "/" + std::to_string(i), folder);
      }
      tx.commit();
    }
    const double local = seconds_since(local_start);
    state.counters["events_per_s"] = kPages * kSize / applied;
    state.counters["local_insert_events_per_s"] = kPages * kSize / local;
  }
}
BENCHMARK(BM_Apply1250EventPages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
