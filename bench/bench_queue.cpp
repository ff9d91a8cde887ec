// Work-queue throughput and idle cost.
//   BM_JobStoreRoundTrip      enqueue → claim → complete on one WAL connection (the store alone)
//   BM_QueueRuntimeThroughput submit → persist → claim → run → complete through the running queue
//   BM_IdleWorkerCpu          process CPU time of a started, idle queue over one minute
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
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

// The clock stops at the last job's own completion time, so the poll's interval does not count.
// Counters: `jobs_per_s`; `anchor_jobs_per_s`, the store alone (as BM_JobStoreRoundTrip) over
// the same number of jobs in the same run; `ratio`, the queue's time over the anchor's.
void BM_QueueRuntimeThroughput(benchmark::State& state) {
  quiet_logs();
  const auto jobs_per_run = state.range(0);
  double app_s = 0;
  double anchor_s = 0;
  for (auto _ : state) {
    TestLibrary lib;
    const auto folder = insert_folder(lib.library_dir(), lib.media_dir().string());
    auto queue = lib.start();
    const std::int64_t started_ms = jobs::current_time_ms();
    for (std::int64_t k = 0; k < jobs_per_run; ++k) {
      // No deduplication key, so every submission is a job of its own; the folder does not exist,
      // so the executor skips it: a do-nothing operation.
      queue->submit_operation(queue::OperationKind::process_file_changes(folder + 1000, {}), 2, "Processing file changes", "p");
    }
    // Poll rarely: the poll's own connection would compete with the queue for the database.
    std::int64_t last_ms = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto conn = open_db(lib.library_dir());
      if (conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state = 'completed'").value_or(0) == jobs_per_run) {
        last_ms = conn.query_int64("SELECT MAX(completed_at) FROM persistent_jobs").value_or(started_ms);
        break;
      }
    }
    queue->shutdown(std::chrono::seconds(30));
    const double run_s = static_cast<double>(last_ms - started_ms) / 1000.0;
    state.SetIterationTime(run_s);
    app_s += run_s;
    anchor_s += store_round_trips_s(jobs_per_run);
  }
  const double n = static_cast<double>(state.iterations() * jobs_per_run);
  state.SetItemsProcessed(state.iterations() * jobs_per_run);
  state.counters["jobs_per_s"] = app_s > 0 ? n / app_s : 0;
  state.counters["anchor_jobs_per_s"] = anchor_s > 0 ? n / anchor_s : 0;
  state.counters["ratio"] = anchor_s > 0 ? app_s / anchor_s : 0;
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
