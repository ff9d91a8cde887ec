/*
 * Deletes expired recovery copies from disk and closes their journal rows, driven by a loop that
 * must not block its own executor. Each round, recovery_cleanup_task hands one pass to the
 * blocking pool through run_pass_on and resumes on its home executor; the pass opens a connection,
 * and purge_expired_recoveries calls purge_one for each row it pages in. A throw from purge_one is
 * how an entry gets deferred: the paging loop catches it, stores the reason on the row and goes on
 * with the next. The task itself never touches the database; it logs the result, emits the event
 * and waits.
 */
#include "recovery/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/logging.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "recovery/recovery_error.h"

namespace kestrova::recovery {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string retention_os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

auto retention_logger() { return logging::module_logger("media_trash"); }

// The first `limit` characters (code points) of a UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
  // A UTF-8 continuation byte has the top bits 10 and is not counted, so the cut falls just before
  // a lead byte and no character is split. With limit 1, "aé" counts the a, then meets the lead
  // byte of é at index 1 with count already 1 and yields "a". A text of exactly limit characters
  // comes back whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// Runs `pass` on the blocking pool and resumes the awaiting loop on `home`. Not a coroutine
// itself, and awaited as a named value: g++ 12 destroys non-trivial temporaries of a co_await
// expression twice, and a co_spawn onto the pool from the loop upsets Boost 1.74's frame
// recycling.
using PassValue = std::optional<Outcome<PurgeCounts>>;
asio::awaitable<PassValue> run_pass_on(asio::thread_pool::executor_type pool, asio::any_io_executor home,
                                       std::function<Outcome<PurgeCounts>()> pass) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, PassValue)>(
      [pool, home, pass = std::move(pass)](auto handler) mutable {
        asio::post(pool, [handler = std::move(handler), home, pass = std::move(pass)]() mutable {
          std::exception_ptr failure;
          PassValue value;
          // An exception is caught here and carried to the awaiting side, where co_await rethrows
          // it; value then stays empty.
          try {
            value = pass();
          } catch (...) {
            failure = std::current_exception();
          }
          // The handler resumes the coroutine on the thread that calls it, so it is posted to
          // home. Calling it directly would run the rest of the loop on the pool thread.
          asio::post(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
            handler(failure, std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

enum class EntryOutcome { Purged, Skipped };

// Skipped means the row changed while its copy was being hashed, and counts as neither purged nor
// deferred.
EntryOutcome purge_one(db::Db& db, const std::string& id, std::int64_t cutoff, std::int64_t now) {
  std::string original, trash, hash;
  {
    auto row = db.prepare(
        "SELECT original_path,trash_path,file_hash FROM media_trash WHERE id=?1 AND state='trashed' AND created_at<=?2");
    row.bind(1, id).bind(2, cutoff);
    if (!row.step()) throw db::Error("Query returned no rows");
    original = row.column_text(0);
    trash = row.column_text(1);
    hash = row.column_text(2);
  }
  const fs::path trash_path(trash);
  // An entry folder the user removed took the copy with it; only a missing drive or
  // .zelm-trash defers the entry.
  const bool folder_present = recovery_entry_folder_present(id, original, trash_path);
  if (!trash_path.has_parent_path()) throw Failure("recovery file has no directory");

  bool missing = !folder_present;
  std::string first_identity;
  struct stat st {};
  if (missing) {
    // Nothing to read: the copy went with its folder.
  } else if (::lstat(trash_path.c_str(), &st) != 0) {
    // Only ENOENT shows that the copy is gone. Another error, such as EACCES, leaves the question
    // open, so the entry waits rather than being marked purged with its file still there.
    if (errno != ENOENT) throw Failure("recovery copy cannot be read", retention_os_error(errno));
    missing = true;
  } else {
    // Reading the identity on both sides of the hash reveals a file replaced while it was being
    // read. The value is kept for the check under the write lock, which then need not hash again.
    first_identity = original_identity(trash_path);
    if (original_file_hash(trash_path) != hash) throw Failure("recovery copy changed; automatic removal deferred");
    if (original_identity(trash_path) != first_identity)
      throw Failure("recovery copy changed; automatic removal deferred");
  }

  db::Transaction tx(db);
  // The hash was compared with values read before the lock. The row must still carry the same path
  // and hash, or that comparison says nothing about the file it names now.
  const bool unchanged =
      db.query_int64(
            "SELECT EXISTS(SELECT 1 FROM media_trash WHERE id=?1 AND state='trashed' AND created_at<=?2 "
            "AND trash_path=?3 AND file_hash=?4)",
            id, cutoff, trash, hash)
          .value_or(0) != 0;
  if (!unchanged) return EntryOutcome::Skipped;  // the transaction rolls back
  (void)recovery_entry_folder_present(id, original, trash_path);  // still sound (throws)
  // A file that turned up after the first look has never been hashed, so it is left in place.
  if (missing) {
    if (::lstat(trash_path.c_str(), &st) == 0 || errno != ENOENT)
      throw Failure("recovery copy appeared before automatic removal");
  } else {
    if (original_identity(trash_path) != first_identity)
      throw Failure("recovery copy changed before automatic removal");
    // Removed inside the open transaction: if the update below fails, the row stays 'trashed'
    // with no copy, and the next pass purges it as a missing copy.
    if (::unlink(trash_path.c_str()) != 0)
      throw Failure("cannot permanently remove expired recovery file", retention_os_error(errno));
  }
  // Also drops the reason of an earlier deferral and the restore text, since the row can no longer
  // be restored.
  db.execute("UPDATE media_trash SET state='purged',purged_at=?2,purge_error=NULL,restore_sql='' WHERE id=?1", id, now);
  tx.commit();
  remove_empty_trash_folders(trash_path);
  return EntryOutcome::Purged;
}

}  // namespace

PurgeCounts purge_expired_recoveries(db::Db& db, std::int64_t now) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Subtracting from a very low now would overflow the signed type, so the cutoff stops at the
  // minimum. Otherwise a row created exactly kRetentionMs ago is already due, because the queries
  // compare with <=.
  const std::int64_t cutoff = now < kMin + kRetentionMs ? kMin : now - kRetentionMs;
  PurgeCounts counts;
  std::int64_t cursor_created = kMin;
  std::string cursor_id;
  for (;;) {
    std::vector<std::pair<std::int64_t, std::string>> page;
    {
      // The pair comparison lets id break ties: if a page ends at (5,'a'), the next one starts
      // with (5,'b') instead of losing it. The page is copied out first, so this statement is gone
      // before purge_one updates the same table.
      auto rows = db.prepare(
          "SELECT created_at,id FROM media_trash WHERE state='trashed' AND created_at<=?1 "
          "AND (created_at,id)>(?2,?3) ORDER BY created_at,id LIMIT 50");
      rows.bind(1, cutoff).bind(2, cursor_created).bind(3, cursor_id);
      while (rows.step()) page.emplace_back(rows.column_int64(0), rows.column_text(1));
    }
    if (page.empty()) return counts;
    for (const auto& [created_at, id] : page) {
      std::string reason;
      try {
        if (purge_one(db, id, cutoff, now) == EntryOutcome::Purged) ++counts.purged;
      } catch (const Failure& f) {
        reason = f.message();
      } catch (const std::exception& e) {
        reason = e.what();
      }
      if (!reason.empty()) {
        // A transaction still open after the throw is ended first, so that the reason is stored on
        // its own and not as part of the failed purge.
        if (!db.autocommit()) db.execute_batch("ROLLBACK");
        db.execute("UPDATE media_trash SET purge_error=?2 WHERE id=?1 AND state='trashed'", id,
                   cut_characters(reason, 500));
        ++counts.deferred;
      }
      cursor_created = created_at;
      cursor_id = id;
    }
  }
}

Outcome<PurgeCounts> recovery_cleanup_pass(const fs::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return ContextError(opened.error().display_message);
  return guarded([&] { return purge_expired_recoveries(opened.value(), now_ms()); });
}

asio::awaitable<void> recovery_cleanup_task(CancellationToken token, std::shared_ptr<EventSink> events,
                                            fs::path library_dir, asio::thread_pool::executor_type blocking,
                                            std::chrono::milliseconds interval) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  for (;;) {
    if (token.is_cancelled()) co_return;
    std::optional<Outcome<PurgeCounts>> pass;
    std::string task_failure;
    // If the await throws, pass stays empty, which the code below tells apart from a pass that
    // returned an error. In both cases the loop carries on.
    try {
      auto running = run_pass_on(blocking, home, [library_dir] { return recovery_cleanup_pass(library_dir); });
      pass = co_await std::move(running);
    } catch (const std::exception& e) {
      task_failure = e.what();
    }
    if (!pass) {
      retention_logger()->warn("Recovery cleanup task failed; will retry: {}", task_failure);
    } else if (!*pass) {
      retention_logger()->warn("Recovery cleanup failed; will retry: {}", pass->error().full_text());
    } else if (pass->value().purged != 0 || pass->value().deferred != 0) {
      retention_logger()->info("Recovery cleanup: permanently removed {}, deferred {}", pass->value().purged,
                               pass->value().deferred);
      // A failing event sink must not end the loop.
      try {
        events->emit("recovery-changed", nullptr);
      } catch (...) {
      }
    }
    // The interval counts from the end of a pass: with one hour and a pass of ten minutes, passes
    // start seventy minutes apart.
    if (co_await select_cancel_or_timer(token, interval) == WaitOutcome::Cancelled) co_return;
  }
}

BackgroundLoop recovery_cleanup_loop() {
  return {"recovery_cleanup_task", [](CancellationToken token, AppServices& services) -> asio::awaitable<void> {
            // The loops start before the runtime's handle is published in AppServices, so the
            // passes get a one-thread pool of their own: one pass at a time, never on the
            // io_context's workers.
            static asio::thread_pool passes(1);
            // The task takes its arguments by value, so the coroutine frame owns them across
            // suspensions and keeps no reference to services.
            return recovery_cleanup_task(token, services.events, services.library_dir, passes.get_executor());
          }};
}

}  // namespace kestrova::recovery
