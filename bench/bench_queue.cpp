// Work-queue throughput and idle cost.
//   BM_JobStoreRoundTrip      enqueue → claim → complete on one WAL connection (the store alone)
//   BM_QueueRuntimeThroughput submit → persist → claim → run → complete through the running queue
//   BM_IdleWorkerCpu          process CPU time of a started, idle queue over one minute
#include <benchmark/benchmark.h>

#include <sys/resource.h>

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

void BM_QueueRuntimeThroughput(benchmark::State& state) {
  quiet_logs();
  const auto jobs_per_run = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TestLibrary lib;
    const auto folder = insert_folder(lib.library_dir(), lib.media_dir().string());
    auto queue = lib.start();
    state.ResumeTiming();
    for (std::int64_t k = 0; k < jobs_per_run; ++k) {
      // No deduplication key, so every submission is a job of its own; the folder does not exist,
      // so the executor skips it: a do-nothing operation.
      queue->submit_operation(queue::OperationKind::process_file_changes(folder + 1000, {}), 2, "Processing file changes", "p");
    }
    // Poll rarely: the poll's own connection would compete with the queue for the database.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto conn = open_db(lib.library_dir());
      if (conn.query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE state = 'completed'").value_or(0) == jobs_per_run) break;
    }
    state.PauseTiming();
    queue->shutdown(std::chrono::seconds(30));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * jobs_per_run);
}
BENCHMARK(BM_QueueRuntimeThroughput)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
