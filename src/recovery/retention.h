// The retention purge: trashed originals are kept for 30 days, then removed for good by a
// background loop of the library runtime (a pass at start, then every hour).
//
// Road of one pass: page through expired 'trashed' journal rows, 50 at a time in
// (created_at, id) order behind a cursor (so a deferred row is never visited twice in one
// pass); hash each recovery copy without holding the write lock; then, under BEGIN IMMEDIATE,
// check the row and the copy once more, delete the copy and mark the row 'purged'. A copy that
// is not provably the file that was trashed is left alone and its reason kept in
// `purge_error`; the next pass tries again. A concurrent restore takes the same write lock and
// re-reads the state, so at most one of the two wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/context_error.h"
#include "base/events.h"
#include "base/runtime.h"
#include "library/db.h"

namespace kestrova::recovery {

inline constexpr std::chrono::milliseconds kCleanupInterval{3'600'000};

struct PurgeCounts {
  std::int64_t purged = 0;
  std::int64_t deferred = 0;
};

// Throws only when recording a deferral fails; every other problem defers its entry.
PurgeCounts purge_expired_recoveries(db::Db& db, std::int64_t now);

// One pass on its own connection with the current time.
Outcome<PurgeCounts> recovery_cleanup_pass(const std::filesystem::path& library_dir);

// The loop: a pass, then the first of the token (end) or `interval` (next pass). Passes run
// on `blocking`; "recovery-changed" (null payload) follows a pass that purged or deferred.
boost::asio::awaitable<void> recovery_cleanup_task(CancellationToken token, std::shared_ptr<EventSink> events,
                                                   std::filesystem::path library_dir,
                                                   boost::asio::thread_pool::executor_type blocking,
                                                   std::chrono::milliseconds interval = kCleanupInterval);

// The loop as the library runtime starts it.
BackgroundLoop recovery_cleanup_loop();

}  // namespace kestrova::recovery
