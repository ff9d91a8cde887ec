// What a user waits for when a folder is added or the application starts, through the real path:
// a real library, the real indexer and the real queue.
//
// - BM_IndexCameraJpegs: 200 camera-sized JPEGs (4000×3000), from add_folder_and_scan until the
//   queue is idle. Counter `anchor_s`: in the same run, `vipsthumbnail -s 256` and `sha256sum`
//   over the same files through `xargs -P<cores>`; `ratio` is the application's time over it;
//   `peak_rss_mb` is this process's peak resident set after the run.
// - BM_RescanUnchanged: the start-up rescan of an indexed, unchanged folder of N small JPEGs, each
//   with its image vector (100,000 takes minutes to set up: its first scan indexes them all). Each
//   run starts the queue afresh with no connection kept from before, as a new process finds the
//   library, queues the start-up scans as the application does and stops the clock once the
//   folder's scan job has finished and the queue is idle. Counter `anchor_ms`: in the same run,
//   `find` over the same files printing each one's size and modification time (the facts the scan
//   compares); `ratio` is the rescan's time over it.
// - BM_RescanAsTheCallerWaits: an unchanged folder rescanned as `refresh_folder`'s caller and the
//   start-up wait it, alone and beside a folder of 100,000 other pictures (below).
// - BM_GetQueueStatus: the `get_queue_status` answer on an idle queue.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "folders/folders.h"
#include "library/db.h"
#include "media/media_indexer.h"
#include "support/media_fixtures.h"
#include "support/queue_test_support.h"

namespace {

using namespace kestrova;
using namespace kestrova::testing_support;
namespace fs = std::filesystem;

void quiet_logs() {
  for (const char* module : {"queue", "folders", "types", "media", "images", "db"}) {
    logging::module_logger(module)->set_level(spdlog::level::err);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void wait_for_idle_queue(PersistentQueueHandle& queue) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto status = queue::get_queue_status(queue);
    if (status["current_operation"].is_null() && status["pending_operations"].empty()) return;
  }
}

// 200 distinct photographs' worth of bytes: a smooth random field with a marker per file.
void make_camera_jpegs(const fs::path& dir, int count) {
  test::run_python(R"PY(
import sys, random
from PIL import Image, ImageDraw
d, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
small = Image.effect_noise((500, 375), 60).convert("RGB")
r, g, b = small.split()
base = Image.merge("RGB", (r, g.rotate(180), b.transpose(Image.FLIP_LEFT_RIGHT))).resize((4000, 3000), Image.BICUBIC)
for i in range(n):
    im = base.copy()
    ImageDraw.Draw(im).rectangle([i * 13 % 3900, i * 7 % 2900, i * 13 % 3900 + 100, i * 7 % 2900 + 100],
                                 fill=(i % 255, 255 - i % 255, 128))
    im.save(f"{d}/IMG_{i:04}.jpg", quality=92)
)PY",
                   {dir.string(), std::to_string(count)});
}

void BM_IndexCameraJpegs(benchmark::State& state) {
  quiet_logs();
  const int count = static_cast<int>(state.range(0));
  test::TempDir photos{"kestrova-bench-photos"};
  const fs::path root = photos.path() / "camera";
  fs::create_directories(root);
  make_camera_jpegs(root, count);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  double app_s = 0, anchor_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestLibrary lib;
    fs::create_directories(lib.library_dir() / "thumbnails");
    lib.services.media = media_indexer::make_media_indexer(lib.library_dir());
    auto queue = lib.start();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    folders::AddFolderArgs args;
    args.path = root.string();
    if (!folders::add_folder_and_scan(*queue, args).ok()) state.SkipWithError("add_folder failed");
    // The submission reaches the queue through its persister: until the folder's rows and
    // thumbnails are all there, an idle answer only means the scan has not been claimed yet.
    for (;;) {
      wait_for_idle_queue(*queue);
      auto conn = open_db(lib.library_dir());
      const bool scanned =
          conn.query_int64("SELECT COUNT(*) FROM folders WHERE indexing_status = 'ready'")
              .value_or(0) == 1;
      if (scanned && conn.query_int64("SELECT COUNT(*) FROM images").value_or(0) == count) break;
    }
    app_s += seconds_since(started);
    state.PauseTiming();
    std::size_t thumbnails = 0;
    for (const auto& entry : fs::directory_iterator(lib.library_dir() / "thumbnails")) thumbnails += entry.is_regular_file();
    if (thumbnails != static_cast<std::size_t>(count)) state.SkipWithError("thumbnails missing");
    queue->shutdown(std::chrono::seconds(30));

    test::TempDir out{"kestrova-bench-anchor"};
    const auto anchor_started = std::chrono::steady_clock::now();
    const std::string script = fmt::format(
        "ls {0}/*.jpg | xargs -P{1} -n1 sh -c 'vipsthumbnail -s 256 \"$0\" -o {2}/%s.jpg && sha256sum \"$0\" "
        ">/dev/null'",
        root.string(), cores, out.path().string());
    if (test::run_program({"/bin/sh", "-c", script}) != 0) state.SkipWithError("anchor failed");
    anchor_s += seconds_since(anchor_started);
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double n = static_cast<double>(state.iterations());
  state.counters["app_s"] = app_s / n;
  state.counters["anchor_s"] = anchor_s / n;
  state.counters["ratio"] = anchor_s > 0 ? app_s / anchor_s : 0;
  state.counters["ms_per_photo"] = 1000.0 * app_s / n / count;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_IndexCameraJpegs)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RescanUnchanged(benchmark::State& state) {
  quiet_logs();
  const auto files = state.range(0);
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "Library";
  fs::create_directories(root / "d0");
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (32, 24), (90, 120, 30)).save(sys.argv[1] + "/d0/img0.jpg")
)PY",
                   {root.string()});
  for (std::int64_t k = 1; k < files; ++k) {
    const fs::path dir = root / fmt::format("d{}", k / 1000);
    fs::create_directories(dir);
    fs::copy_file(root / "d0" / "img0.jpg", dir / fmt::format("img{}.jpg", k));
  }
  fs::create_directories(lib.library_dir() / "thumbnails");
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir());
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();
  if (!folders::check_folder_initial(*queue, folder).ok()) state.SkipWithError("first scan failed");
  {
    // Every picture has its vector, as after the embedding fill: the rescan queues no follow-up.
    auto conn = open_db(lib.library_dir());
    std::vector<float> v(1152, 0.0f);
    v[0] = 1.0f;
    db::Transaction tx(conn);
    conn.prepare("INSERT INTO image_embeddings(id, vector) SELECT id, ?1 FROM images")
        .bind_blob(1, db::vector_blob(v))
        .run();
    tx.commit();
  }
  queue->shutdown(std::chrono::seconds(60));
  double scan_ms = 0, anchor_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db::close_parked_connections();
    open_db(lib.library_dir()).execute("UPDATE folders SET indexing_status = 'queued' WHERE id = ?1", folder);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    queue = lib.start();
    folders::queue_startup_scans(*queue);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto record = folders::get_folder(lib.library_dir(), folder);
      if (!record.ok()) {
        state.SkipWithError("folder unreadable");
        break;
      }
      if (record->indexing_status == "failed") state.SkipWithError("scan failed");
      if (record->indexing_status != "ready" && record->indexing_status != "failed") continue;
      auto status = queue::get_queue_status(*queue);
      if (status["current_operation"].is_null() && status["pending_operations"].empty()) break;
    }
    scan_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    state.PauseTiming();
    queue->shutdown(std::chrono::seconds(60));
    const auto anchor_started = std::chrono::steady_clock::now();
    if (test::run_program({"/bin/sh", "-c", fmt::format("find '{}' -type f -printf '%s %T@\\n' >/dev/null", root.string())}) != 0) {
      state.SkipWithError("anchor failed");
    }
    anchor_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - anchor_started).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["ratio"] = anchor_ms > 0 ? scan_ms / anchor_ms : 0;
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_RescanUnchanged)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unchanged folder of `files` small JPEGs (all with their vectors) beside a second folder of
// `others` pictures, rescanned as its caller waits: `refresh_folder` on the running queue
// (warm), or a queue started afresh with the start-up scans queued (start-up, which rescans both
// folders), until the queue publishes its idle status after the folder's `folder-changed` (the
// folder then ready, and nothing waiting or running). Counters: `anchor_ms`, in the same run,
// `find` over the folder printing each file's size and modification time; `anchor_all_ms` the
// same over both folders; `ratio` the wait over `anchor_ms` (warm) or `anchor_all_ms` (start-up).
void add_indexed_pictures(TestLibrary& lib, const fs::path& root, std::int64_t files, std::int64_t& folder) {
  fs::create_directories(root / "d0");
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (32, 24), (90, 120, 30)).save(sys.argv[1] + "/d0/img0.jpg")
)PY",
                   {root.string()});
  for (std::int64_t k = 1; k < files; ++k) {
    const fs::path dir = root / fmt::format("d{}", k / 1000);
    fs::create_directories(dir);
    fs::copy_file(root / "d0" / "img0.jpg", dir / fmt::format("img{}.jpg", k));
  }
  folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();
  if (!folders::check_folder_initial(*queue, folder).ok()) throw std::runtime_error("first scan failed");
  // The first scan's follow-ups run to their end first: left waiting, they ran beside the first
  // timed rescan, and a count that met the long write below failed and waited for its retry.
  for (;;) {
    wait_for_idle_queue(*queue);
    auto conn = open_db(lib.library_dir());
    const bool counted = conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE kind = 'update_counts' AND "
                                          "entity_id = ?1 AND state = 'completed'",
                                          std::to_string(folder))
                             .value_or(0) > 0;
    if (counted && conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('queued', 'running', "
                                    "'retry')")
                           .value_or(1) == 0) {
      break;
    }
  }
  auto conn = open_db(lib.library_dir());
  std::vector<float> v(1152, 0.0f);
  v[0] = 1.0f;
  db::Transaction tx(conn);
  conn.prepare("INSERT INTO image_embeddings(id, vector) SELECT id, ?1 FROM images WHERE folder_id = ?2")
      .bind_blob(1, db::vector_blob(v))
      .bind(2, folder)
      .run();
  tx.commit();
  queue->shutdown(std::chrono::seconds(120));
}

double find_ms(const std::vector<fs::path>& roots) {
  std::string list;
  for (const auto& r : roots) list += " '" + r.string() + "'";
  const auto started = std::chrono::steady_clock::now();
  if (test::run_program({"/bin/sh", "-c", fmt::format("find{} -type f -printf '%s %T@\\n' >/dev/null", list)}) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// What the front end learns of a rescan: the folders whose `folder-changed` it has seen, and when
// the first `queue-status` showing an idle queue after the last of them was published.
class IdleAfterChanges final : public EventSink {
 public:
  using Clock = std::chrono::steady_clock;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (event == "folder-changed") {
      changed_.insert(payload.value("folder_id", std::int64_t{0}));
      idle_since_.reset();
    } else if (event == "queue-status") {
      if (!payload["current_operation"].is_null() || payload["pending_count"] != 0) idle_since_.reset();
      else if (!idle_since_) idle_since_ = now;
    }
    changed_cv_.notify_all();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    changed_.clear();
    idle_since_.reset();
  }
  // Once every one of `folders` changed and an idle status followed: when that status went out.
  std::optional<Clock::time_point> idle_after(const std::vector<std::int64_t>& folders, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_cv_.wait_for(lock, limit, [&] {
      return idle_since_ && std::all_of(folders.begin(), folders.end(), [&](auto f) { return changed_.contains(f); });
    });
    if (!seen) return std::nullopt;
    return idle_since_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_cv_;
  std::set<std::int64_t> changed_;
  std::optional<Clock::time_point> idle_since_;
};

void BM_RescanAsTheCallerWaits(benchmark::State& state) {
  quiet_logs();
  const auto files = state.range(0), others = state.range(1);
  const bool startup = state.range(2) != 0;
  TestLibrary lib;
  fs::create_directories(lib.library_dir() / "thumbnails");
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir());
  const fs::path root = lib.media_dir() / "Folder", rest = lib.media_dir() / "Others";
  std::int64_t folder = 0, other = 0;
  try {
    if (others > 0) add_indexed_pictures(lib, rest, others, other);
    add_indexed_pictures(lib, root, files, folder);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // The caller waits for the queue's events, as the front end does: the clock stops when the idle
  // status after the folder's scan (at start-up, after every folder's) is published, and nothing
  // reads the library meanwhile, where a poll every 2 ms both rounded the wait up and read the
  // library beside the scan.
  auto events = std::make_shared<IdleAfterChanges>();
  const auto start_queue = [&] { return PersistentQueueHandle::start(events, lib.services, TestLibrary::fast_timings()); };
  std::vector<std::int64_t> scanned{folder};
  if (startup && others > 0) scanned.push_back(other);
  std::shared_ptr<PersistentQueueHandle> queue;
  if (!startup) queue = start_queue();
  double wait_ms = 0, anchor_ms = 0, anchor_all_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (startup) db::close_parked_connections();
    open_db(lib.library_dir()).execute("UPDATE folders SET indexing_status = 'queued' WHERE id = ?1", folder);
    events->forget();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    if (startup) {
      queue = start_queue();
      folders::queue_startup_scans(*queue);
    } else if (!folders::refresh_folder_scan(*queue, folder).ok()) {
      state.SkipWithError("refresh_folder failed");
    }
    // A status that showed the queue idle while the scans' follow-ups were still being stored
    // does not end the wait: the folders must be ready and nothing waiting or running.
    std::optional<std::chrono::steady_clock::time_point> idle;
    const auto give_up = started + std::chrono::minutes(2);
    for (;;) {
      idle = events->idle_after(scanned, give_up - std::chrono::steady_clock::now());
      if (!idle || std::chrono::steady_clock::now() > give_up) {
        idle.reset();
        break;
      }
      auto conn = open_db(lib.library_dir());
      const bool ready = conn.query_int64("SELECT COUNT(*) FROM folders WHERE indexing_status <> 'ready'").value_or(1) == 0;
      const bool quiet =
          conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('queued', 'running', 'retry')").value_or(1) == 0;
      if (ready && quiet && events->idle_after(scanned, {}) == idle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!idle) {
      state.SkipWithError("the folder was not ready with the queue idle after 2 minutes");
      queue->shutdown(std::chrono::seconds(60));
      return;
    }
    wait_ms += std::chrono::duration<double, std::milli>(*idle - started).count();
    state.PauseTiming();
    if (startup) queue->shutdown(std::chrono::seconds(60));
    anchor_ms += find_ms({root});
    anchor_all_ms += others > 0 ? find_ms({root, rest}) : find_ms({root});
    state.ResumeTiming();
  }
  if (!startup) queue->shutdown(std::chrono::seconds(60));
  const double n = static_cast<double>(state.iterations());
  state.counters["wait_ms"] = wait_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["anchor_all_ms"] = anchor_all_ms / n;
  const double anchor = startup ? anchor_all_ms : anchor_ms;
  state.counters["ratio"] = anchor > 0 ? wait_ms / anchor : 0;
}
BENCHMARK(BM_RescanAsTheCallerWaits)
    ->ArgNames({"files", "others", "startup"})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->Args({10000, 100000, 0})
    ->Args({10000, 100000, 1})
    ->Args({100000, 0, 0})
    ->Args({100000, 0, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GetQueueStatus(benchmark::State& state) {
  quiet_logs();
  TestLibrary lib;
  auto queue = lib.start();
  for (auto _ : state) benchmark::DoNotOptimize(queue::get_queue_status(*queue));
  queue->shutdown(std::chrono::seconds(10));
}
BENCHMARK(BM_GetQueueStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
