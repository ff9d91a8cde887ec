// Work-queue throughput and idle cost.
//   BM_JobStoreRoundTrip      enqueue → claim → complete on one WAL connection (the store alone)
//   BM_QueueRuntimeThroughput submit → persist → claim → run → complete → idle status published,
//                             through the running queue
//   BM_IdleWorkerCpu          process CPU time of a started, idle queue over one minute
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "support/media_library.h"
#include "support/queue_test_support.h"

namespace {

using namespace kestrova;
using namespace kestrova::testing_support;

void quiet_logs() {
  for (const char* module : {"queue", "folders", "types", "images"}) {
    kestrova::logging::module_logger(module)->set_level(spdlog::level::warn);
  }
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_JobStoreRoundTrip(benchmark::State& state) {
  quiet_logs();
  TestLibrary lib;
  auto conn = open_db(lib.library_dir());
  jobs::NewPersistentJob job;
  job.kind = "update_counts";
  job.entity_id = "1";
  job.payload_json = R"({"UpdateCounts":{"folder_id":1}})";
  job.name = "Updating counts";
  job.description = "d";
  std::int64_t n = 0;
  for (auto _ : state) {
    job.dedup_key = "update_counts:" + std::to_string(++n);
    jobs::enqueue_persistent_job_tx(conn, job);
    auto claimed = jobs::claim_next_job(conn, "bench", 86'400'000);
    jobs::complete_persistent_job(conn, claimed->id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobStoreRoundTrip)->Unit(benchmark::kMicrosecond);

// The store's own enqueue → claim → complete of `n` jobs on one connection, in seconds.
double store_round_trips_s(std::int64_t n) {
  TestLibrary lib;
  auto conn = open_db(lib.library_dir());
  jobs::NewPersistentJob job;
  job.kind = "update_counts";
  job.entity_id = "1";
  job.payload_json = R"({"UpdateCounts":{"folder_id":1}})";
  job.name = "Updating counts";
  job.description = "d";
  const auto started = std::chrono::steady_clock::now();
  for (std::int64_t k = 0; k < n; ++k) {
    job.dedup_key = "update_counts:" + std::to_string(k);
    jobs::enqueue_persistent_job_tx(conn, job);
    auto claimed = jobs::claim_next_job(conn, "bench", 86'400'000);
    jobs::complete_persistent_job(conn, claimed->id);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// What a transport does with each event: serialise it (the window and the test host both send
// text). Keeps the time of the last `queue-status` that showed the queue idle.
class StatusRecorder final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    const std::string text = payload.dump();
    std::lock_guard lock(mutex_);
    bytes_ += text.size();
    if (event != "queue-status") return;
    ++statuses_;
    last_idle_ = payload["current_operation"].is_null() && payload["pending_count"] == 0;
    if (last_idle_) last_idle_at_ = std::chrono::steady_clock::now();
  }
  // When the last status published says the queue is idle: the time it was published.
  std::optional<std::chrono::steady_clock::time_point> idle_since() const {
    std::lock_guard lock(mutex_);
    if (!last_idle_) return std::nullopt;
    return last_idle_at_;
  }
  std::int64_t statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t statuses_ = 0;
  std::size_t bytes_ = 0;
  bool last_idle_ = false;
  std::chrono::steady_clock::time_point last_idle_at_;
};

// Submit → persist → claim → run → complete → status, through the running queue as the folder
// watcher feeds it: each job is a batch of file changes naming one picture of a real folder that is
// on disk, indexed and unchanged, so the job looks it up through the application's media indexer,
// hashes it, finds its thumbnail and keeps it as it is; each batch then asks for
// the folder's counts, which the queue runs as follow-up jobs (one at a time, merged while one
// waits). The clock runs from the first submission until the queue publishes its idle status after
// its last job of either kind: a job counts once the front end could see it gone.
// Counters: `jobs_per_s`, every job completed (batches and follow-ups); `follow_ups`, how many of
// those were count updates; `anchor_jobs_per_s`, the store alone (as BM_JobStoreRoundTrip) over
// the same number of jobs in the same run; `ratio`, the queue's time over the anchor's;
// `statuses`, the `queue-status` events published during the run.
void BM_QueueRuntimeThroughput(benchmark::State& state) {
  quiet_logs();
  const auto jobs_per_run = state.range(0);
  double app_s = 0;
  double anchor_s = 0;
  std::int64_t statuses = 0;
  std::int64_t completed = 0;
  std::int64_t follow_ups = 0;
  for (auto _ : state) {
    TestLibrary lib;
    auto recorder = std::make_shared<StatusRecorder>();
    const auto folder = insert_folder(lib.library_dir(), lib.media_dir().string());
    lib.services.media = library_services::library_media_indexer(lib.library_dir());
    std::filesystem::create_directories(lib.library_dir() / "thumbnails");  // as the application's start does
    const auto picture = (lib.media_dir() / "kept.png").string();
    test::write_png(picture, test::noise_image(64, 48, 3));
    const bool indexed = lib.services.media->process_new_file(picture, folder, "", false, 0, std::nullopt).ok();
    if (!indexed || std::filesystem::is_empty(lib.library_dir() / "thumbnails")) {
      state.SkipWithError("the picture could not be indexed with its thumbnail");
      return;
    }
    auto queue = PersistentQueueHandle::start(recorder, lib.services);  // the application's timings
    const std::int64_t statuses_before = recorder->statuses();
    const auto started = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; k < jobs_per_run; ++k) {
      // No deduplication key, so every batch is a job of its own, as the watcher submits them.
      queue->submit_operation(queue::OperationKind::process_file_changes(folder, {picture}), 2, "Processing file changes",
                              "p");
    }
    // Done once every batch completed and nothing waits or runs: the batches' follow-ups complete
    // after them, so the count of all completed jobs is not known beforehand. Poll rarely: the
    // poll's own connection would compete with the queue for the database.
    const auto give_up = started + std::chrono::minutes(5);
    std::int64_t batches = 0;
    std::int64_t open = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto conn = open_db(lib.library_dir());
      batches = conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE kind = 'process_file_changes' AND state = "
                                 "'completed'")
                    .value_or(0);
      open = conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('queued', 'running', 'retry')")
                 .value_or(0);
      if ((batches == jobs_per_run && open == 0) || std::chrono::steady_clock::now() > give_up) break;
    }
    if (batches != jobs_per_run || open != 0) {
      queue->shutdown(std::chrono::seconds(30));
      static std::string message;  // the benchmark library may keep the pointer, not a copy
      message = fmt::format("after 5 minutes {} of {} batches completed, {} jobs still open", batches, jobs_per_run, open);
      state.SkipWithError(message.c_str());
      return;
    }
    // The idle status may follow the last completion by the publication interval at most.
    std::optional<std::chrono::steady_clock::time_point> idle;
    for (int k = 0; k < 50 && !idle; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      idle = recorder->idle_since();
    }
    queue->shutdown(std::chrono::seconds(30));
    if (!idle) {
      state.SkipWithError("the queue never published an idle status after its last job");
      return;
    }
    auto conn = open_db(lib.library_dir());
    const std::int64_t done = conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state = 'completed'").value_or(0);
    const std::int64_t failed =
        conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('failed', 'cancelled')").value_or(0);
    if (failed != 0) {
      static std::string message;
      message = fmt::format("{} jobs failed or were cancelled", failed);
      state.SkipWithError(message.c_str());
      return;
    }
    const double run_s = std::chrono::duration<double>(*idle - started).count();
    state.SetIterationTime(run_s);
    app_s += run_s;
    completed += done;
    follow_ups += done - jobs_per_run;
    statuses += recorder->statuses() - statuses_before;
    anchor_s += store_round_trips_s(done);
  }
  const double n = static_cast<double>(completed);
  state.SetItemsProcessed(completed);
  state.counters["jobs_per_s"] = app_s > 0 ? n / app_s : 0;
  state.counters["follow_ups"] = static_cast<double>(follow_ups) / static_cast<double>(state.iterations());
  state.counters["anchor_jobs_per_s"] = anchor_s > 0 ? n / anchor_s : 0;
  state.counters["ratio"] = anchor_s > 0 ? app_s / anchor_s : 0;
  state.counters["statuses"] = static_cast<double>(statuses) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QueueRuntimeThroughput)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_IdleWorkerCpu(benchmark::State& state) {
  quiet_logs();
  for (auto _ : state) {
    TestLibrary lib;
    auto queue = PersistentQueueHandle::start(lib.sink, lib.services);  // the real 5 s idle tick
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const double used = cpu_seconds() - before;
    state.counters["cpu_ms_per_idle_minute"] = used * 1000.0 * 60.0 / static_cast<double>(state.range(0));
    queue->shutdown(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_IdleWorkerCpu)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
