// The one background loop of the OneDrive library: each pass indexes at most one job for the
// service (cloud local indexing) and downloads at most one retained original (prefetch), then the
// loop pauses: 1 s after a pass that did work, 15 s after an idle one, 30 s after a failure.
//
// Lifecycle: the library runtime starts it first among its loops and tracks it. A pass runs on a
// blocking thread and is never interrupted; the loop itself only waits, on the cancellation or
// the timer, so shutdown ends it within one pass. Nothing is kept between passes: each step finds
// its own work anew. Failures never end the loop; their text reaches only the debug log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/context_error.h"
#include "base/runtime.h"

namespace kestrova::onedrive {

struct BackgroundWaits {
  std::chrono::milliseconds worked{1000};
  std::chrono::milliseconds idle{15000};
  std::chrono::milliseconds failed{30000};
};

// One step: true when it did one unit of work, false when there was none, or a failure.
using MaintenanceStep = std::function<Outcome<bool>()>;

// Both steps always run, indexing first. Work done by either wins over the other's failure; else
// the indexing failure, then the prefetch failure; else false.
Outcome<bool> combine_maintenance_steps(Outcome<bool> indexing, Outcome<bool> prefetch);
Outcome<bool> onedrive_maintenance_pass(const MaintenanceStep& indexing, const MaintenanceStep& prefetch);

// What one pass came to, as the loop sees it.
struct PassOutcome {
  enum class Kind { Worked, Idle, Failed, Crashed } kind = Kind::Idle;
  std::string failure;  // Failed only
};
PassOutcome pass_outcome(const Outcome<bool>& pass);
std::chrono::milliseconds wait_after(const PassOutcome& outcome, const BackgroundWaits& waits);

// The loop. `pass` runs on `pool`; `on_wait` (may be empty) hears every chosen pause before it
// begins.
boost::asio::awaitable<void> onedrive_background_task(CancellationToken token, boost::asio::thread_pool& pool,
                                                      std::function<Outcome<bool>()> pass, BackgroundWaits waits,
                                                      std::function<void(std::chrono::milliseconds)> on_wait = {});

// The runtime's entry: the library's own indexing and prefetch under `services.library_dir`.
BackgroundLoop onedrive_background_loop(BackgroundWaits waits = {});

}  // namespace kestrova::onedrive
