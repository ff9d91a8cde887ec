#include "onedrive/background_task.h"

#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "onedrive/cloud_media_cache.h"
#include "onedrive/cloud_media_fetch.h"
#include "onedrive/indexing.h"

namespace kestrova::onedrive {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("onedrive");
  return logger;
}

// Runs one pass on `pool` and resumes the loop on `home`; a pass that throws comes back as the
// exception of the await. Not a coroutine, and awaited as a named value: g++ 12 destroys
// non-trivial temporaries of a co_await expression twice.
asio::awaitable<PassOutcome> pass_on(asio::thread_pool::executor_type pool, asio::any_io_executor home,
                                     std::function<Outcome<bool>()> pass) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, PassOutcome)>(
      [pool, home, pass = std::move(pass)](auto handler) mutable {
        asio::post(pool, [handler = std::move(handler), home, pass = std::move(pass)]() mutable {
          std::exception_ptr crashed;
          PassOutcome outcome;
          try {
            outcome = pass_outcome(pass());
          } catch (...) {
            crashed = std::current_exception();
          }
          asio::post(home, [handler = std::move(handler), crashed, outcome = std::move(outcome)]() mutable {
            handler(crashed, std::move(outcome));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

Outcome<bool> combine_maintenance_steps(Outcome<bool> indexing, Outcome<bool> prefetch) {
  if (indexing.ok() && indexing.value()) return true;
  if (prefetch.ok() && prefetch.value()) return true;
  if (!indexing.ok()) return std::move(indexing).error();
  if (!prefetch.ok()) return std::move(prefetch).error();
  return false;
}

Outcome<bool> onedrive_maintenance_pass(const MaintenanceStep& indexing, const MaintenanceStep& prefetch) {
  auto indexed = indexing();
  auto prefetched = prefetch();
  return combine_maintenance_steps(std::move(indexed), std::move(prefetched));
}

PassOutcome pass_outcome(const Outcome<bool>& pass) {
  if (!pass.ok()) return PassOutcome{PassOutcome::Kind::Failed, pass.error().full_text()};
  return PassOutcome{pass.value() ? PassOutcome::Kind::Worked : PassOutcome::Kind::Idle, {}};
}

std::chrono::milliseconds wait_after(const PassOutcome& outcome, const BackgroundWaits& waits) {
  switch (outcome.kind) {
    case PassOutcome::Kind::Worked: return waits.worked;
    case PassOutcome::Kind::Idle: return waits.idle;
    case PassOutcome::Kind::Failed:
    case PassOutcome::Kind::Crashed: break;
  }
  return waits.failed;
}

asio::awaitable<void> onedrive_background_task(CancellationToken token, asio::thread_pool& pool,
                                               std::function<Outcome<bool>()> pass, BackgroundWaits waits,
                                               std::function<void(std::chrono::milliseconds)> on_wait) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  for (;;) {
    if (token.is_cancelled()) co_return;
    PassOutcome outcome;
    try {
      auto running = pass_on(pool.get_executor(), home, pass);
      outcome = co_await std::move(running);
    } catch (const std::exception&) {
      outcome = PassOutcome{PassOutcome::Kind::Crashed, {}};
    }
    if (outcome.kind == PassOutcome::Kind::Failed && log()->should_log(spdlog::level::debug)) {
      log()->debug("Cloud local indexing waiting: {}", outcome.failure);
    }
    const auto wait = wait_after(outcome, waits);
    if (on_wait) on_wait(wait);
    if (co_await select_cancel_or_timer(token, wait) == WaitOutcome::Cancelled) co_return;
  }
}

BackgroundLoop onedrive_background_loop(BackgroundWaits waits) {
  return {"onedrive_background_task", [waits](CancellationToken token, AppServices& services) {
            // The loops start before the runtime's handle is published in AppServices, so the
            // passes get a one-thread pool of their own: one pass at a time, never on the
            // io_context's workers.
            static asio::thread_pool passes(1);
            const std::filesystem::path library_dir = services.library_dir;
            auto indexing = std::make_shared<CloudIndexing>(default_cloud_indexing(library_dir));
            std::function<Outcome<bool>()> pass = [indexing, library_dir] {
              // The store's sweep runs at most once a minute, the first time in the first pass after
              // start: files of sources removed meanwhile go even when nothing is fetched.
              sweep_cloud_media_store(library_dir);
              return onedrive_maintenance_pass([&] { return cloud_local_indexing_step(*indexing); },
                                               [&] { return prefetch_retained_originals(library_dir); });
            };
            return onedrive_background_task(token, passes, std::move(pass), waits);
          }};
}

}  // namespace kestrova::onedrive
