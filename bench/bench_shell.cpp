// The shell's hot and cold paths: command-name lookup (must not allocate) and start-up of
// the library up to "runtime started" with an empty library.
// Counting allocations replaces the global operator new with malloc; GCC cannot see that the
// matching delete frees malloc memory and warns at every inlined deallocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>

#include "app/desktop.h"
#include "shell/commands.h"
#include "support/fake_app_handle.h"
#include "support/paths.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern char** environ;

namespace {

using namespace kestrova;

// Every name of the table plus the misses a front end could send (wrong case, too short,
// too long, near names).
std::vector<std::string> lookup_names() {
  std::vector<std::string> names;
  for (const auto& row : commands::all_commands()) names.emplace_back(row.name);
  for (const char* miss : {"List_folders", "sync_no", "get_folders", "a_name_that_is_far_too_long_for_any_command_x",
                           "plugin:dialog|ask", "delete_folde"}) {
    names.emplace_back(miss);
  }
  return names;
}

void BM_CommandLookup(benchmark::State& state) {
  auto names = lookup_names();
  std::size_t found = 0;
  std::size_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& name : names) {
      const commands::CommandRow* row = commands::find_command(name);
      benchmark::DoNotOptimize(row);
      found += row != nullptr;
    }
  }
  std::size_t allocations = g_allocations.load() - allocations_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.counters["allocations_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations() * names.size()));
  state.counters["hit_ratio"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations() * names.size()));
}
BENCHMARK(BM_CommandLookup);

// In process: async runtime, Bridge and the setup step over an empty library directory.
// Every start is shut down the way the app exits (outside the timing): a start whose local
// service were still answering would make the next set-up refuse the library as already served.
void BM_StartupToRuntimeStarted(benchmark::State& state) {
  static test::TempDir library("kestrova-bench-library");
  ::setenv("KESTROVA_APP_DATA_DIR", library.path().c_str(), 1);
  for (auto _ : state) {
    AsyncRuntime async;
    auto bridge = bridge::make_bridge(async, std::make_shared<test::FakeAppHandle>());
    std::promise<void> exited;
    auto app = std::make_unique<desktop::Application>(async, bridge, [&exited](int) { exited.set_value(); });
    auto error = app->setup(desktop::library_setup_hooks());
    if (error) {
      // Timing may not be paused once the run is marked failed.
      state.SkipWithError(error->c_str());
      bridge->close();
      break;
    }
    benchmark::DoNotOptimize(app->runtime());
    state.PauseTiming();  // tearing down is not start-up
    if (app->on_exit_requested(0)) exited.get_future().wait();
    bridge->close();
    app.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToRuntimeStarted)->Unit(benchmark::kMillisecond)->Iterations(20);

// A whole process: exec of the test host until it prints its ready line (after the setup).
void BM_TestHostProcessReady(benchmark::State& state) {
  std::string program = (test::bin_dir() / "kestrova_test_host").string();
  for (auto _ : state) {
    test::TempDir library("kestrova-bench-host");
    std::string env_dir = "KESTROVA_APP_DATA_DIR=" + library.path().string();
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("KESTROVA_APP_DATA_DIR=", 0) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back(env_dir);
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TestHostProcessReady)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
