/*
 * Keeps a durable job queue in the persistent_jobs table and moves rows through their states with
 * SQL updates. Enqueueing inserts a queued row, a claim turns the next due row into a running one
 * under a time-limited lease, and the worker's result then completes it, sends it back to wait or
 * ends it. Leases that run out are put back by the next claim, so a run that stopped midway is
 * picked up again. A dedup key ties the steps together: enqueue, recovery and failure handling
 * each look for a job already waiting under the same key before adding another. Times are epoch
 * milliseconds from one replaceable clock.
 */
#include "folders/jobs.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace kestrova::jobs {
namespace {

// The order is a contract with read_job, which reads these columns by index 0 to 18. Add new
// columns at the end and adjust the rowid index in list_active_jobs, which follows directly after
// them.
constexpr std::string_view kColumns =
    "id, dedup_key, kind, entity_id, payload_json, name, description, state, priority, attempt, "
    "max_attempts, lease_owner, lease_expires_at, next_attempt_at, progress, last_error, created_at, "
    "updated_at, completed_at";

// Guards g_clock, which is shared by all threads.
std::mutex g_clock_mutex;
std::function<std::int64_t()> g_clock;

// Re-raises a database failure with the step's context sentence in front.
template <typename F>
auto with_context(std::string_view context, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("{}: {}", context, e.what()), e.code(), e.extended_code());
  }
}

PersistentJob read_job(const db::Statement& row) {
  PersistentJob job;
  // The state is checked before anything else is read. A NULL or unknown state throws instead of
  // falling back to a default, so one such row makes a whole list_active_jobs call fail.
  const std::string state_text = row.column_text(7);
  auto state = parse_job_state(state_text);
  if (!state || row.column_is_null(7)) {
    throw db::Error(fmt::format("Conversion error from type Text at index: 7, \"state\": invalid job state {}",
                                state_text));
  }
  job.state = *state;
  job.id = row.column_text(0);
  job.dedup_key = row.column_optional_text(1);
  job.kind = row.column_text(2);
  job.entity_id = row.column_optional_text(3);
  job.payload_json = row.column_text(4);
  job.name = row.column_text(5);
  job.description = row.column_text(6);
  job.priority = row.column_int64(8);
  job.attempt = row.column_int64(9);
  job.max_attempts = row.column_int64(10);
  job.lease_owner = row.column_optional_text(11);
  job.lease_expires_at = row.column_optional_int64(12);
  job.next_attempt_at = row.column_int64(13);
  job.progress = row.column_double(14);
  job.last_error = row.column_optional_text(15);
  job.created_at = row.column_int64(16);
  job.updated_at = row.column_int64(17);
  job.completed_at = row.column_optional_int64(18);
  return job;
}

}  // namespace

// These words are also written out as literals in the SQL below and stored in the table, so
// changing one means changing the queries and existing rows too.
std::string_view job_state_text(JobState state) {
  switch (state) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Retry: return "retry";
    case JobState::Completed: return "completed";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
  }
  return "";
}

// Inverts job_state_text by trying each listed state. A new state must be added to this list as
// well, or read_job will reject rows that hold it.
std::optional<JobState> parse_job_state(std::string_view text) {
  for (JobState s : {JobState::Queued, JobState::Running, JobState::Retry, JobState::Completed, JobState::Failed,
                     JobState::Cancelled}) {
    if (job_state_text(s) == text) return s;
  }
  return std::nullopt;
}

// An installed clock is called with the mutex held, so it must not call this function or
// set_clock_for_tests itself.
std::int64_t current_time_ms() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Passing an empty function brings the system clock back.
void set_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::string new_uuid_v4() {
  // One generator per thread needs no lock. The seed joins two draws, the second shifted into the
  // upper 32 bits.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  std::uint64_t hi = rng();
  std::uint64_t lo = rng();
  // Clears bits 12 to 15 and sets them to 4, so the third group always starts with 4. The next
  // line fixes the top two bits of lo to 10, so the fourth group starts with 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

// A missing id is an error here, not an empty result.
PersistentJob load_persistent_job(db::Db& db, std::string_view id) {
  return with_context(fmt::format("failed to load persistent job {}", id), [&] {
    auto stmt = db.prepare(fmt::format("SELECT {} FROM persistent_jobs WHERE id = ?1", kColumns));
    stmt.bind(1, id);
    if (!stmt.step()) throw db::Error("Query returned no rows");
    return read_job(stmt);
  });
}

// The key lookup and the insert are separate statements, so run them inside one transaction when
// other connections may enqueue, as enqueue_persistent_job_tx does. The flag in the result is true
// for a new row and false when a waiting one was found.
EnqueueOutcome enqueue_persistent_job(db::Db& db, const NewPersistentJob& job, std::int64_t now_ms) {
  if (job.dedup_key) {
    auto existing = with_context("failed to check persistent job deduplication key", [&] {
      // Only waiting jobs count as duplicates. While a job with this key is running, a new one is
      // still queued, so a change made during the run gets its own pass.
      return db.query_text(
          "SELECT id FROM persistent_jobs WHERE dedup_key = ?1 AND state IN ('queued', 'retry') "
          "ORDER BY created_at DESC LIMIT 1",
          *job.dedup_key);
    });
    // The waiting job is returned as stored; the new payload, name and priority are not merged
    // into it.
    if (existing) return EnqueueOutcome{load_persistent_job(db, *existing), false};
  }
  const std::string id = new_uuid_v4();
  with_context("failed to enqueue persistent job", [&] {
    auto stmt = db.prepare(
        "INSERT INTO persistent_jobs (id, dedup_key, kind, entity_id, payload_json, name, description, state, "
        "priority, max_attempts, next_attempt_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'queued', ?8, ?9, ?10, ?10, ?10)");
    stmt.bind(1, id).bind(2, job.dedup_key).bind(3, job.kind).bind(4, job.entity_id).bind(5, job.payload_json);
    stmt.bind(6, job.name).bind(7, job.description).bind(8, job.priority).bind(9, job.max_attempts);
    // One value fills next_attempt_at, created_at and updated_at, so the job is due at once.
    stmt.bind(10, now_ms);
    stmt.run();
  });
  return EnqueueOutcome{load_persistent_job(db, id), true};
}

EnqueueOutcome enqueue_persistent_job_tx(db::Db& db, const NewPersistentJob& job) {
  const std::int64_t now = current_time_ms();
  // The optional lets the transaction be opened inside with_context and still live until the
  // commit below.
  std::optional<db::Transaction> tx;
  with_context("failed to start persistent job enqueue transaction", [&] { tx.emplace(db); });
  EnqueueOutcome outcome = enqueue_persistent_job(db, job, now);
  with_context("failed to commit persistent job enqueue transaction", [&] { tx->commit(); });
  return outcome;
}

// With only_expired false, every running row is taken back, whoever holds it, which suits a moment
// when no worker is active. With true, only rows whose lease end has been reached are taken, and a
// running row without a lease end is left alone. The attempt count stays, so the interrupted run
// still counts.
std::int64_t recover_running_jobs(db::Db& db, std::string_view message, bool only_expired) {
  const std::int64_t now = current_time_ms();
  return with_context("failed to recover interrupted persistent jobs", [&] {
    // The CASE keeps one waiting job per key: a job that already waits takes the run over.
    auto stmt = db.prepare(
        "UPDATE persistent_jobs AS job SET "
        "state = CASE WHEN job.dedup_key IS NOT NULL AND EXISTS (SELECT 1 FROM persistent_jobs AS other "
        "  WHERE other.dedup_key = job.dedup_key AND other.state IN ('queued', 'retry')) "
        "  THEN 'cancelled' ELSE 'retry' END, "
        "lease_owner = NULL, lease_expires_at = NULL, next_attempt_at = ?1, updated_at = ?1, last_error = ?2 "
        "WHERE job.state = 'running' AND (?3 = 0 OR (job.lease_expires_at IS NOT NULL AND job.lease_expires_at <= ?1))");
    stmt.bind(1, now).bind(2, message).bind(3, only_expired);
    return stmt.run();
  });
}

// Works in two stages: a read-only probe, then a transaction that recovers expired leases, picks a
// row and marks it running. Returns nothing when no job is due; details, if given, is filled in
// either case.
std::optional<PersistentJob> claim_next_job(db::Db& db, std::string_view lease_owner, std::int64_t lease_ms,
                                            ClaimDetails* details) {
  const std::int64_t now = current_time_ms();
  // The idle worker asks every few seconds: a claim with nothing due and no lease to put back
  // only reads, so that an idle library commits nothing and its log can be emptied.
  const bool any = with_context("failed to look for a persistent job to claim", [&] {
    return db.query_int64(
                 "SELECT EXISTS(SELECT 1 FROM persistent_jobs WHERE state IN ('queued', 'retry') AND "
                 "next_attempt_at <= ?1) OR EXISTS(SELECT 1 FROM persistent_jobs WHERE state = 'running' AND "
                 "lease_expires_at IS NOT NULL AND lease_expires_at <= ?1)",
                 now)
               .value_or(1) != 0;
  });
  if (!any) {
    if (details) *details = ClaimDetails{};
    return std::nullopt;
  }
  std::optional<db::Transaction> tx;
  with_context("failed to start persistent job claim transaction", [&] { tx.emplace(db); });
  // Runs before the selection and in the same transaction, so recovered rows are back among the
  // waiting ones when the next job is picked.
  const std::int64_t expired = recover_running_jobs(db, "Worker lease expired", true);
  std::int64_t row = 0;
  auto id = with_context("failed to select next persistent job", [&]() -> std::optional<std::string> {
    // Walks the waiting jobs in claim order and stops at the first due one. Left to itself the
    // planner takes the due-time index and sorts every due job on every claim.
    auto stmt = db.prepare(
        "SELECT id, rowid FROM persistent_jobs INDEXED BY persistent_jobs_waiting_idx "
        "WHERE state IN ('queued', 'retry') AND next_attempt_at <= ?1 "
        "ORDER BY priority ASC, created_at ASC, rowid ASC LIMIT 1");
    stmt.bind(1, now);
    if (!stmt.step()) return std::nullopt;
    row = stmt.column_int64(1);
    return stmt.column_text(0);
  });
  if (details) *details = ClaimDetails{row, expired};
  if (!id) {
    // Committing matters even with no job to hand out, because leases may have been recovered
    // above.
    with_context("failed to finish empty persistent job claim transaction", [&] { tx->commit(); });
    return std::nullopt;
  }
  with_context("failed to claim persistent job", [&] {
    // The attempt is counted at claim time, not at the end. With now at 1000 and a lease of 30000,
    // the lease ends at 31000 and counts as expired from that very millisecond.
    db.execute(
        "UPDATE persistent_jobs SET state = 'running', attempt = attempt + 1, lease_owner = ?2, "
        "lease_expires_at = ?3, updated_at = ?4 WHERE id = ?1",
        *id, lease_owner, saturating_add(now, lease_ms), now);
  });
  // Read after the update, so the caller sees the new attempt number and its lease.
  PersistentJob job = load_persistent_job(db, *id);
  with_context("failed to commit persistent job claim transaction", [&] { tx->commit(); });
  return job;
}

// The state test in the WHERE clause means a late report for a job that was already put back to
// waiting or cancelled changes nothing.
void complete_persistent_job(db::Db& db, std::string_view id) {
  const std::int64_t now = current_time_ms();
  with_context(fmt::format("failed to complete persistent job {}", id), [&] {
    db.execute(
        "UPDATE persistent_jobs SET state = 'completed', progress = 1, lease_owner = NULL, "
        "lease_expires_at = NULL, last_error = NULL, completed_at = ?2, updated_at = ?2 "
        "WHERE id = ?1 AND state = 'running'",
        id, now);
  });
}

// Decides between retry, failed and cancelled and returns the choice. Reading the counters and
// writing the result share one transaction, so the decision rests on the values it replaces.
JobState fail_job(db::Db& db, std::string_view id, std::string_view message, std::int64_t delay_ms,
                  bool count_attempt) {
  const std::int64_t now = current_time_ms();
  std::optional<db::Transaction> tx;
  with_context("failed to start persistent job failure transaction", [&] { tx.emplace(db); });
  struct RetryState {
    std::int64_t attempt;
    std::int64_t max_attempts;
    bool duplicate_waiting;
  };
  const RetryState rs = with_context(fmt::format("failed to read retry state for persistent job {}", id), [&] {
    auto stmt = db.prepare(
        "SELECT job.attempt, job.max_attempts, "
        "  job.dedup_key IS NOT NULL AND EXISTS (SELECT 1 FROM persistent_jobs AS other "
        "    WHERE other.dedup_key = job.dedup_key AND other.id <> job.id AND other.state IN ('queued', 'retry')) "
        "FROM persistent_jobs AS job WHERE job.id = ?1");
    stmt.bind(1, id);
    if (!stmt.step()) throw db::Error("Query returned no rows");
    return RetryState{stmt.column_int64(0), stmt.column_int64(1), stmt.column_int64(2) != 0};
  });
  std::int64_t attempt = rs.attempt;
  // Takes back the increment made by the claim. For a job on attempt 3 of 3, a counted failure
  // gives 3 < 3, so it fails for good; an uncounted one stores 2, goes to retry, and the next
  // claim makes it 3 again.
  if (!count_attempt) attempt = saturating_add(attempt, -1);
  // The attempt column is CHECKed non-negative; an uncounted failure of a row recovered without a
  // claim must not break that check.
  if (attempt < 0) attempt = 0;
  // A waiting job with the same key wins over any attempts left: this one is cancelled, since the
  // other will do the work and only one should wait per key.
  JobState state = rs.duplicate_waiting ? JobState::Cancelled
                   : attempt < rs.max_attempts ? JobState::Retry
                                               : JobState::Failed;
  const std::int64_t next = delay_ms <= 0 ? now : saturating_add(now, delay_ms);
  // Stays empty for a retry, which writes NULL to completed_at because the job is not finished.
  std::optional<std::int64_t> completed;
  if (state != JobState::Retry) completed = now;
  with_context(fmt::format("failed to record failure for persistent job {}", id), [&] {
    db.execute(
        "UPDATE persistent_jobs SET state = ?2, lease_owner = NULL, lease_expires_at = NULL, "
        "next_attempt_at = ?3, last_error = ?4, completed_at = ?5, updated_at = ?6, attempt = ?7 WHERE id = ?1",
        id, job_state_text(state), next, message, completed, now, attempt);
  });
  with_context("failed to commit persistent job failure", [&] { tx->commit(); });
  return state;
}

// Applies to waiting jobs only; a running job does not match and keeps its lease.
void cancel_persistent_job(db::Db& db, std::string_view id) {
  const std::int64_t now = current_time_ms();
  with_context(fmt::format("failed to cancel persistent job {}", id), [&] {
    db.execute(
        "UPDATE persistent_jobs SET state = 'cancelled', lease_owner = NULL, lease_expires_at = NULL, "
        "completed_at = ?2, updated_at = ?2 WHERE id = ?1 AND state IN ('queued', 'retry')",
        id, now);
  });
}

// Running jobs come first, then waiting ones in the order claims prefer, whether or not they are
// due yet. If rows is given, it is cleared and filled in step with the result, so rows[i] is the
// rowid of jobs[i].
std::vector<PersistentJob> list_active_jobs(db::Db& db, std::vector<std::int64_t>* rows) {
  std::optional<db::Statement> stmt;
  with_context("failed to prepare active persistent jobs query", [&] {
    stmt.emplace(db.prepare(fmt::format(
        "SELECT {}, rowid FROM persistent_jobs WHERE state IN ('queued', 'running', 'retry') "
        "ORDER BY CASE WHEN state = 'running' THEN 0 ELSE 1 END, priority ASC, created_at ASC, rowid ASC",
        kColumns)));
  });
  return with_context("failed to read active persistent jobs", [&] {
    std::vector<PersistentJob> jobs;
    if (rows) rows->clear();
    while (stmt->step()) {
      jobs.push_back(read_job(*stmt));
      // Index 19 is the rowid, selected right after the 19 columns of kColumns.
      if (rows) rows->push_back(stmt->column_int64(19));
    }
    return jobs;
  });
}

}  // namespace kestrova::jobs
