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

#include "base/logging.h"
#include "support/queue_test_support.h"

namespace {

using namespace kestrova;
using namespace kestrova::testing_support;

void quiet_logs() {
  for (const char* module : {"queue", "folders", "types"}) {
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
// watcher feeds it. The clock runs from the first submission until the queue publishes its idle
// status after the last job: a job counts once the front end could see it gone.
// Counters: `jobs_per_s`; `anchor_jobs_per_s`, the store alone (as BM_JobStoreRoundTrip) over
// the same number of jobs in the same run; `ratio`, the queue's time over the anchor's;
// `statuses`, the `queue-status` events published during the run.
void BM_QueueRuntimeThroughput(benchmark::State& state) {
  quiet_logs();
  const auto jobs_per_run = state.range(0);
  double app_s = 0;
  double anchor_s = 0;
  std::int64_t statuses = 0;
  for (auto _ : state) {
    TestLibrary lib;
    auto recorder = std::make_shared<StatusRecorder>();
    const auto folder = insert_folder(lib.library_dir(), lib.media_dir().string());
    auto queue = PersistentQueueHandle::start(recorder, lib.services);  // the application's timings
    const std::int64_t statuses_before = recorder->statuses();
    const auto started = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; k < jobs_per_run; ++k) {
      // No deduplication key, so every submission is a job of its own; the folder does not exist,
      // so the executor skips it: a do-nothing operation.
      queue->submit_operation(queue::OperationKind::process_file_changes(folder + 1000, {}), 2, "Processing file changes", "p");
    }
    // Poll rarely: the poll's own connection would compete with the queue for the database.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto conn = open_db(lib.library_dir());
      if (conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state = 'completed'").value_or(0) == jobs_per_run) {
        break;
      }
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
    const double run_s = std::chrono::duration<double>(*idle - started).count();
    state.SetIterationTime(run_s);
    app_s += run_s;
    statuses += recorder->statuses() - statuses_before;
    anchor_s += store_round_trips_s(jobs_per_run);
  }
  const double n = static_cast<double>(state.iterations() * jobs_per_run);
  state.SetItemsProcessed(state.iterations() * jobs_per_run);
  state.counters["jobs_per_s"] = app_s > 0 ? n / app_s : 0;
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
