// The library runtime: the cancellation token, the task tracker, the loops' wait, and the
// order in which start_library_runtime brings up what the subsystems provide.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Copies of a token share one cancellation state: callbacks and waits made through `copy` must
// react to cancel() on `token`.
TEST(CancellationToken, BroadcastsToCopiesCallbacksAndWaiters) {
  CancellationToken token;
  CancellationToken copy = token;
  int called = 0;
  auto id = copy.on_cancel([&] { ++called; });
  // This callback would add 100, so a final count of 1 shows both that it was removed and that the
  // kept one ran just once.
  auto removed = copy.on_cancel([&] { called += 100; });
  copy.remove_callback(removed);
  EXPECT_FALSE(copy.wait_for(10ms));
  std::thread canceller([&] { token.cancel(); });
  // The wait may begin before or after the other thread's cancel; either order has to return true,
  // and 5 s is only an upper bound.
  EXPECT_TRUE(copy.wait_for(5s));
  canceller.join();
  token.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(called, 1);
  (void)id;
  // Registering after the cancellation runs the callback at once.
  copy.on_cancel([&] { ++called; });
  EXPECT_EQ(called, 2);
}

TEST(TaskTracker, WaitsForTheLastTaskAndRefusesNewOnesOnceClosed) {
  TaskTracker tracker;
  ASSERT_TRUE(tracker.enter());
  // close() refuses new entries but keeps the one already inside, so the 20 ms wait below must
  // time out with one task still live.
  tracker.close();
  EXPECT_FALSE(tracker.enter());
  EXPECT_FALSE(tracker.wait_until_empty(std::chrono::steady_clock::now() + 20ms));
  std::thread leaver([&] {
    std::this_thread::sleep_for(20ms);
    tracker.leave();
  });
  EXPECT_TRUE(tracker.wait_until_empty(std::chrono::steady_clock::now() + 5s));
  leaver.join();
  EXPECT_EQ(tracker.live(), 0u);
}

// Runs select_cancel_or_timer on the runtime's io context and blocks the calling thread for its
// outcome. The coroutine borrows `token`, `delay` and the promise by reference, so the blocking
// get() is what keeps them alive while it runs.
WaitOutcome run_wait(AsyncRuntime& rt, CancellationToken token, std::chrono::milliseconds delay) {
  std::promise<WaitOutcome> outcome;
  boost::asio::co_spawn(
      rt.io(),
      [&]() -> boost::asio::awaitable<void> { outcome.set_value(co_await select_cancel_or_timer(token, delay)); },
      boost::asio::detached);
  return outcome.get_future().get();
}

TEST(SelectCancelOrTimer, TimerOrCancellationWhicheverComesFirst) {
  AsyncRuntime rt;
  CancellationToken token;
  EXPECT_EQ(run_wait(rt, token, 10ms), WaitOutcome::TimerElapsed);

  // The cancel comes after 30 ms while the timer has 60 s to go, so the outcome together with the
  // 5 s limit shows that cancellation interrupts a wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_wait(rt, token, 60s), WaitOutcome::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  canceller.join();
  // The token is cancelled before this wait starts, and that must win over the timer too.
  EXPECT_EQ(run_wait(rt, token, 60s), WaitOutcome::Cancelled);
}

// The mutex is needed because loop coroutines call add() from the async workers while the starting
// thread records its own steps.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

// Each hook only writes its name into `rec`, which turns the start order into a list to compare.
// The hooks keep a reference, so `rec` must outlive every loop started from them.
RuntimeHooks recording_hooks(Recorder& rec, std::vector<RuntimeHooks::FolderToScan> folders) {
  RuntimeHooks hooks;
  hooks.list_folders = [&rec, folders](AppServices&) -> Result<std::vector<RuntimeHooks::FolderToScan>> {
    rec.add("list_folders");
    return folders;
  };
  hooks.start_persistent_queue = [&rec](AppServices&, CancellationToken, TaskTracker, bool passive) {
    rec.add(passive ? "queue passive" : "queue");
    return std::shared_ptr<PersistentQueueHandle>();
  };
  hooks.start_sync_worker = [&rec](AppServices&, CancellationToken, TaskTracker) {
    rec.add("sync");
    return std::shared_ptr<SyncWorkerHandle>();
  };
  for (const char* name : {"onedrive", "photos_organization", "photos_check", "media_relay", "recovery_cleanup"}) {
    // `rec` and `name` live in the closure, not in the coroutine frame, so the closure must still
    // exist when the body starts. `token` is a parameter and stays in the frame for the 5 ms
    // polling below.
    hooks.loops.push_back({name, [&rec, name](CancellationToken token, AppServices&) -> boost::asio::awaitable<void> {
                             rec.add(std::string("loop ") + name);
                             while (co_await select_cancel_or_timer(token, 5ms) == WaitOutcome::TimerElapsed) {
                             }
                           }});
  }
  hooks.scan_and_watch_folder = [&rec](AppServices&, const RuntimeHooks::FolderToScan& f) {
    rec.add("scan " + std::to_string(f.id) + " " + f.display_name);
  };
  hooks.start_model_preload = [&rec](AppServices&) { rec.add("preload"); };
  hooks.wake_sync_worker = [&rec](AppServices&) { rec.add("wake"); };
  return hooks;
}

TEST(LibraryRuntime, StartsInOrderAndItsLoopsEndOnCancellation) {
  AsyncRuntime rt;
  Recorder rec;
  AppServices services;
  auto hooks = recording_hooks(rec, {{1, "one"}, {2, "two"}, {3, "three"}});
  auto runtime = start_library_runtime(rt, services, hooks, false);
  ASSERT_TRUE(runtime.ok());
  // Loops run on the async workers, so only the order of the synchronous steps is fixed.
  std::vector<std::string> sync_steps;
  {
    std::lock_guard lock(rec.mutex);
    for (const auto& s : rec.steps) {
      // rfind with position 0 matches only at the start, so this drops the "loop ..." entries,
      // whose place in the list varies from run to run.
      if (s.rfind("loop", 0) != 0) sync_steps.push_back(s);
    }
  }
  EXPECT_EQ(sync_steps, (std::vector<std::string>{"list_folders", "queue", "sync", "scan 1 one", "scan 2 two",
                                                  "scan 3 three", "preload", "wake"}));
  // Each of the five loops holds one place in the tracker until it returns.
  EXPECT_EQ(runtime.value()->tracker().live(), 5u);
  // Cancelling lets the loops return and closing refuses late entries, after which the count can
  // fall from 5 to 0. Leaving earlier would let a loop touch a destroyed `rec`.
  runtime.value()->token().cancel();
  runtime.value()->tracker().close();
  EXPECT_TRUE(runtime.value()->tracker().wait_until_empty(std::chrono::steady_clock::now() + 5s));
}

TEST(LibraryRuntime, PassiveStopsAfterTheSyncWorker) {
  AsyncRuntime rt;
  Recorder rec;
  AppServices services;
  auto runtime = start_library_runtime(rt, services, recording_hooks(rec, {{1, "one"}}), true);
  ASSERT_TRUE(runtime.ok());
  // Passive mode still lists the folders but scans none, and it skips the loops, the preload and
  // the wake. With no loop running, the steps can be read without the lock.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"list_folders", "queue passive", "sync"}));
  EXPECT_EQ(runtime.value()->tracker().live(), 0u);
}

TEST(LibraryRuntime, FolderListingFailureFailsTheStart) {
  AsyncRuntime rt;
  AppServices services;
  RuntimeHooks hooks;
  // The error from the hook has to reach the caller with its display message unchanged.
  hooks.list_folders = [](AppServices&) -> Result<std::vector<RuntimeHooks::FolderToScan>> {
    return AppError{std::nullopt, "list_folders", "Could not retrieve your folders from the database", "x"};
  };
  auto runtime = start_library_runtime(rt, services, hooks, false);
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(runtime.error().display_message, "Could not retrieve your folders from the database");
}

TEST(LibraryRuntime, NoSubsystemsMeansNothingRuns) {
  AsyncRuntime rt;
  AppServices services;
  // Every hook is empty here, list_folders included, and the start must treat that as nothing to
  // do, not as a failure.
  auto runtime = start_library_runtime(rt, services, RuntimeHooks{}, false);
  ASSERT_TRUE(runtime.ok());
  EXPECT_EQ(runtime.value()->tracker().live(), 0u);
  EXPECT_EQ(runtime.value()->queue(), nullptr);
}

TEST(LibraryRuntime, NothingStartsOnceTheTrackerIsClosed) {
  AsyncRuntime rt;
  LibraryRuntime runtime(rt, false);
  runtime.tracker().close();
  bool ran = false;
  // A closed tracker makes spawn_blocking return false and drop the task. The runtime is stopped
  // before `ran`, a plain bool, is read.
  EXPECT_FALSE(runtime.spawn_blocking("late", [&] { ran = true; }));
  rt.stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrova
