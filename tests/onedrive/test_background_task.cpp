// The OneDrive background loop: the pause each pass outcome gives, its one debug line, panics that
// never end the loop, and cancellation during a wait or a pass.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "onedrive/background_task.h"

namespace kestrova {
namespace {

using namespace onedrive;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Distinct and short, so a test reads which pause was chosen and never waits long.
const BackgroundWaits kWaits{3ms, 5ms, 7ms};

// The ways a scripted step can end: Worked and Idle are the values true and false, Failed is a
// returned error, and Panic is a thrown exception.
enum class Step { Worked, Idle, Failed, Panic };

// The closure keeps the bare pointer, so `name` must outlive it; the tests pass string literals.
MaintenanceStep step(Step kind, const char* name) {
  return [kind, name]() -> Outcome<bool> {
    switch (kind) {
      case Step::Worked: return true;
      case Step::Idle: return false;
      case Step::Failed: return ContextError(std::string(name) + " failed");
      // Panic leaves the switch for the throw below, so the lambda has no path that ends without a
      // result.
      case Step::Panic: break;
    }
    throw std::runtime_error("panic");
  };
}

// Runs the loop on its own io_context until it ends; `on_wait` hears each pause.
class LoopRun {
 public:
  LoopRun(CancellationToken token, std::function<Outcome<bool>()> pass,
          std::function<void(std::chrono::milliseconds)> on_wait, BackgroundWaits waits = kWaits)
      : token(token) {
    // The loop must be spawned before the thread starts, because run() returns as soon as the
    // context has no work. The handler ignores the exception pointer, so ended_ is set whether the
    // loop returned or threw.
    asio::co_spawn(io_, onedrive_background_task(token, pool_, std::move(pass), waits, std::move(on_wait)),
                   [this](std::exception_ptr) { ended_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopRun() {
    // Cancelling comes first: run() returns only once the loop has ended, so joining a live loop
    // would block.
    token.cancel();
    thread_.join();
    pool_.join();
  }
  // Bounded only so that a loop that never ends fails the test instead of hanging it.
  bool ended() { return ended_.get_future().wait_for(30s) == std::future_status::ready; }

  // Copies share one cancellation state, so cancelling this one reaches the copy handed to the
  // loop.
  CancellationToken token;

 private:
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::promise<void> ended_;
  std::thread thread_;
};

// Captures what the "onedrive" logger writes during a test. Its level is raised to debug because
// the line under test would otherwise be filtered out, and restored afterwards because other code
// gets the same logger by name.
class BackgroundTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = logging::module_logger("onedrive");
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    restart_capture();
  }
  void TearDown() override {
    logging::remove_sink_for_tests(sink_);
    logger_->set_level(level_);
  }
  void restart_capture() {
    // The old sink is detached first, so that just one is listening and a table case sees only its
    // own lines.
    if (sink_) logging::remove_sink_for_tests(sink_);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    logging::add_sink_for_tests(sink_);
  }
  std::vector<std::string> debug_lines() {
    std::vector<std::string> out;
    for (const auto& line : sink_->last_formatted()) {
      if (line.find("Cloud local indexing waiting") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_{};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The table fixes the precedence: a panic in either step gives the failed pause and no debug line,
// then work in either step wins, then a failure, then idle. When both steps fail, the line carries
// the indexing error.
TEST_F(BackgroundTaskTest, EachPassOutcomeChoosesItsPause) {
  struct Case {
    Step indexing, prefetch;
    std::chrono::milliseconds wait;
    const char* logged;  // the failure of the debug line, or none
  } cases[] = {
      {Step::Worked, Step::Worked, kWaits.worked, nullptr},  {Step::Worked, Step::Idle, kWaits.worked, nullptr},
      {Step::Worked, Step::Failed, kWaits.worked, nullptr},  {Step::Idle, Step::Worked, kWaits.worked, nullptr},
      {Step::Failed, Step::Worked, kWaits.worked, nullptr},  {Step::Idle, Step::Idle, kWaits.idle, nullptr},
      {Step::Failed, Step::Idle, kWaits.failed, "indexing failed"},
      {Step::Idle, Step::Failed, kWaits.failed, "prefetch failed"},
      {Step::Failed, Step::Failed, kWaits.failed, "indexing failed"},
      {Step::Panic, Step::Worked, kWaits.failed, nullptr},   {Step::Worked, Step::Panic, kWaits.failed, nullptr},
      {Step::Idle, Step::Panic, kWaits.failed, nullptr},     {Step::Panic, Step::Failed, kWaits.failed, nullptr},
  };
  for (const auto& c : cases) {
    // The trace prints enum positions, so "2x1" is indexing Failed with prefetch Idle.
    SCOPED_TRACE(::testing::Message() << int(c.indexing) << "x" << int(c.prefetch));
    restart_capture();
    std::vector<std::chrono::milliseconds> waits;
    auto indexing = step(c.indexing, "indexing");
    auto prefetch = step(c.prefetch, "prefetch");
    {
      CancellationToken token;
      LoopRun run(token, [&] { return onedrive_maintenance_pass(indexing, prefetch); },
                  [&, token](std::chrono::milliseconds wait) mutable {
                    waits.push_back(wait);
                    // Cancelling in the first pause limits the loop to one pass. The lambda holds
                    // its own copy of the token and is mutable so that it can cancel it.
                    token.cancel();
                  });
      ASSERT_TRUE(run.ended());
    }
    // The block above has destroyed the LoopRun and joined its thread, so `waits` is no longer
    // being written.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], c.wait);
    auto lines = debug_lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("Cloud local indexing waiting: ") + c.logged), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Calls the pass directly, without the loop. Indexing reports work here, and prefetch must still
// run after it.
TEST_F(BackgroundTaskTest, BothStepsAlwaysRunIndexingFirst) {
  std::vector<std::string> order;
  auto result = onedrive_maintenance_pass([&]() -> Outcome<bool> { order.push_back("indexing"); return true; },
                                          [&]() -> Outcome<bool> { order.push_back("prefetch"); return true; });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"indexing", "prefetch"}));
}

TEST_F(BackgroundTaskTest, APanicNeverEndsTheLoop) {
  std::atomic<int> passes{0};
  std::vector<std::chrono::milliseconds> waits;
  CancellationToken token;
  LoopRun run(
      token,
      [&]() -> Outcome<bool> {
        // Pass 1 throws, pass 2 returns true and pass 3 returns false, which gives the pauses
        // failed, worked, idle. The third pause cancels.
        if (++passes == 1) throw std::runtime_error("panic");
        return passes.load() == 2;
      },
      [&, token](std::chrono::milliseconds wait) mutable {
        waits.push_back(wait);
        if (waits.size() == 3) token.cancel();
      });
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{kWaits.failed, kWaits.worked, kWaits.idle}));
  EXPECT_EQ(passes.load(), 3);
}

TEST_F(BackgroundTaskTest, CancellationDuringAWaitEndsTheLoopAtOnce) {
  std::atomic<int> passes{0};
  std::promise<void> waiting;
  // With pauses of an hour, only the cancellation can end the loop within the bound of ended().
  // The promise may be set once, which holds because a single pass is expected.
  LoopRun run(CancellationToken{}, [&]() -> Outcome<bool> { ++passes; return false; },
              [&](std::chrono::milliseconds) { waiting.set_value(); }, BackgroundWaits{1h, 1h, 1h});
  waiting.get_future().wait();
  run.token.cancel();
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(passes.load(), 1);
}

TEST_F(BackgroundTaskTest, CancellationDuringAPassEndsTheLoopRightAfterIt) {
  std::promise<void> started;
  std::promise<void> release;
  // A shared future can be waited on repeatedly, so a second pass, should one begin, would be
  // counted rather than fail on the wait.
  auto released = release.get_future().share();
  std::atomic<int> passes{0};
  std::atomic<int> waits{0};
  LoopRun run(
      CancellationToken{},
      [&]() -> Outcome<bool> {
        // Only the first pass signals, since setting a promise twice throws.
        if (++passes == 1) started.set_value();
        released.wait();
        return true;
      },
      [&](std::chrono::milliseconds) { ++waits; });
  started.get_future().wait();
  // The pass is still blocked here. Cancelling before the release ensures that the token is
  // already cancelled when the pass returns.
  run.token.cancel();
  release.set_value();
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(passes.load(), 1);  // the pass in progress finished; no other began
  // The loop may or may not announce a pause before it notices the cancellation, so both 0 and 1
  // are accepted.
  EXPECT_LE(waits.load(), 1);
}

}  // namespace
}  // namespace kestrova
