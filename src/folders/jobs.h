// The persistent job store: every operation the work queue will run is one row of
// `persistent_jobs`, and every change of a job's state goes through one function here.
//
// The store knows nothing of what a job does. It keeps the job's texts, its place in line
// (priority, due time), its lease while it runs, its attempts and its last error, and it keeps
// at most one waiting (`queued` or `retry`) job per deduplication key. Rows are never deleted.
//
// Every function works on a connection the caller opened and leaves it open. Failures are
// db::Error exceptions whose message starts with the context sentence of the failed step
// ("failed to claim persistent job: …"); a failure inside a transaction rolls it back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/saturating.h"
#include "library/db.h"

namespace kestrova::jobs {

enum class JobState { Queued, Running, Retry, Completed, Failed, Cancelled };

std::string_view job_state_text(JobState state);
std::optional<JobState> parse_job_state(std::string_view text);

// One row, always read with all nineteen columns in this order.
struct PersistentJob {
  std::string id;
  std::optional<std::string> dedup_key;
  std::string kind;
  std::optional<std::string> entity_id;
  std::string payload_json;
  std::string name;
  std::string description;
  JobState state = JobState::Queued;
  std::int64_t priority = 0;
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 3;
  std::optional<std::string> lease_owner;
  std::optional<std::int64_t> lease_expires_at;
  std::int64_t next_attempt_at = 0;
  double progress = 0;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
};

struct NewPersistentJob {
  std::optional<std::string> dedup_key;
  std::string kind;
  std::optional<std::string> entity_id;
  std::string payload_json;
  std::string name;
  std::string description;
  std::int64_t priority = 1;
  std::int64_t max_attempts = 3;
};

struct EnqueueOutcome {
  PersistentJob job;
  bool enqueued = false;  // false: merged into the waiting job with the same key
};

// Unix milliseconds (UTC); tests may replace the clock.
std::int64_t current_time_ms();
void set_clock_for_tests(std::function<std::int64_t()> clock);  // empty function: the real clock

// a + b, clamped to the 64-bit range instead of overflowing.
using kestrova::saturating_add;

// Runs inside the caller's transaction (which must hold the write lock for the dedup guarantee).
EnqueueOutcome enqueue_persistent_job(db::Db& db, const NewPersistentJob& job, std::int64_t now_ms);
// Its own BEGIN IMMEDIATE … COMMIT; reads the clock itself.
EnqueueOutcome enqueue_persistent_job_tx(db::Db& db, const NewPersistentJob& job);
// What a claim did besides taking the job.
struct ClaimDetails {
  std::int64_t row = 0;             // the claimed job's rowid
  std::int64_t expired_leases = 0;  // running rows put back before the claim
};
// Puts expired leases back first, then takes the most urgent due job (priority, then age, then
// the order the jobs were written in).
std::optional<PersistentJob> claim_next_job(db::Db& db, std::string_view lease_owner, std::int64_t lease_ms,
                                            ClaimDetails* details = nullptr);
// Only a `running` row changes; anything else is left alone without an error.
void complete_persistent_job(db::Db& db, std::string_view id);
// `retry`, `failed` (attempts used up) or `cancelled` (a waiting duplicate exists).
JobState fail_job(db::Db& db, std::string_view id, std::string_view message, std::int64_t delay_ms,
                  bool count_attempt);
// Running rows (all, or only those whose lease has ended) go back to `retry`, or to `cancelled`
// when a waiting job with their key exists. The interrupted run keeps its attempt.
std::int64_t recover_running_jobs(db::Db& db, std::string_view message, bool only_expired);
// Only a `queued` or `retry` row changes.
void cancel_persistent_job(db::Db& db, std::string_view id);
PersistentJob load_persistent_job(db::Db& db, std::string_view id);
// queued, running and retry rows: running first, then priority, then age, then the order the jobs
// were written in (rowid, which `rows` receives in step with the jobs when given).
std::vector<PersistentJob> list_active_jobs(db::Db& db, std::vector<std::int64_t>* rows = nullptr);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace kestrova::jobs
