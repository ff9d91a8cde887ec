/*
 * Drives the persistent job store on a SQLite database in a temporary directory, with a hand-moved
 * millisecond counter as its clock. A job is enqueued as queued, claimed under a lease that raises
 * its attempt count, then completed, cancelled, or failed back into a timed retry. The cases share
 * one fixture, so due times and lease ends are exact sums over now_ rather than sleeps. Most of
 * them check the returned value and then reload the row, since a failure or an expired lease
 * changes several columns at once. The last case checks the delay arithmetic alone, without a
 * database.
 */
#include <gtest/gtest.h>

#include <limits>

#include <sqlite3.h>

#include "folders/jobs.h"
#include "support/queue_test_support.h"

namespace kestrova::jobs {
namespace {

using testing_support::open_db;

// dir_ must stay declared before db_: members are built in order, db_ opens inside dir_.path(),
// and destruction in reverse lets go of the database before the directory.
class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path());
    // The lambda reads now_ through this, so TearDown must replace it before the fixture is
    // destroyed, or the next clock read would touch a dead object.
    set_clock_for_tests([this] { return now_.load(); });
  }
  void TearDown() override { set_clock_for_tests({}); }

  // A lower priority number is claimed sooner, so the default of 1 leaves room for a more urgent
  // 0. max_attempts of 3 is what the retry cases count against.
  NewPersistentJob job(std::optional<std::string> key, std::int64_t priority = 1, std::string name = "Scanning folder") {
    NewPersistentJob j;
    j.dedup_key = std::move(key);
    j.kind = "scan_folder";
    j.entity_id = "4";
    j.payload_json = R"({"ScanFolder":{"folder_id":4}})";
    j.name = std::move(name);
    j.description = "Full scan of x";
    j.priority = priority;
    j.max_attempts = 3;
    return j;
  }

  test::TempDir dir_{"kestrova-jobs"};
  db::Db db_ = open_db(dir_.path());
  std::atomic<std::int64_t> now_{1'000'000};
};

TEST_F(JobStoreTest, DuplicateKeyWhileWaitingReturnsTheFirstJobUnchanged) {
  auto first = enqueue_persistent_job_tx(db_, job("scan_folder:4", 1, "Scanning folder"));
  EXPECT_TRUE(first.enqueued);
  now_ += 5;
  // Asks for the more urgent priority 0 and another name, to show that a merge returns the waiting
  // row as it is and does not upgrade it.
  auto second = enqueue_persistent_job_tx(db_, job("scan_folder:4", 0, "Other name"));
  EXPECT_FALSE(second.enqueued);
  EXPECT_EQ(second.job.id, first.job.id);
  EXPECT_EQ(second.job.priority, 1);
  EXPECT_EQ(second.job.name, "Scanning folder");
  EXPECT_EQ(first.job.state, JobState::Queued);
  EXPECT_EQ(first.job.attempt, 0);
  EXPECT_EQ(first.job.next_attempt_at, 1'000'000);
  EXPECT_EQ(first.job.id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 (8+1+4+1) holds the version digit, so this
  // pins version 4.
  EXPECT_EQ(first.job.id[14], '4');
  // Jobs without a key are never merged.
  EXPECT_TRUE(enqueue_persistent_job_tx(db_, job(std::nullopt)).enqueued);
  EXPECT_TRUE(enqueue_persistent_job_tx(db_, job(std::nullopt)).enqueued);
  EXPECT_EQ(list_active_jobs(db_).size(), 3u);
}

TEST_F(JobStoreTest, RunningJobWithAWaitingDuplicateIsCancelledOnFailure) {
  auto first = enqueue_persistent_job_tx(db_, job("scan_folder:4"));
  auto claimed = claim_next_job(db_, "worker", 86'400'000);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->attempt, 1);
  EXPECT_EQ(claimed->lease_owner, "worker");
  // Only a waiting job absorbs a duplicate. The first one is already running and may have missed
  // the newest changes, so the same key gives a new row.
  auto second = enqueue_persistent_job_tx(db_, job("scan_folder:4"));
  EXPECT_TRUE(second.enqueued);
  EXPECT_NE(second.job.id, first.job.id);
  // Attempt 1 of 3 would normally go to Retry, but that would leave two waiting jobs with one key.
  // The waiting duplicate will do the work, so the failed one ends as Cancelled with its lease
  // cleared.
  EXPECT_EQ(fail_job(db_, first.job.id, "boom", 1000, true), JobState::Cancelled);
  auto after = load_persistent_job(db_, first.job.id);
  EXPECT_EQ(after.completed_at, now_.load());
  EXPECT_FALSE(after.lease_owner);
  EXPECT_FALSE(after.lease_expires_at);
}

TEST_F(JobStoreTest, ClaimOrderAndDueTimes) {
  auto old_low = enqueue_persistent_job_tx(db_, job("a", 1));
  now_ += 10;
  auto young_high = enqueue_persistent_job_tx(db_, job("b", 0));
  now_ += 10;
  auto young_high2 = enqueue_persistent_job_tx(db_, job("c", 0));
  // Priority comes before age: this job is 10 ms younger than old_low and still goes first.
  // Between equal priorities the older one wins.
  EXPECT_EQ(claim_next_job(db_, "w", 1000)->id, young_high.job.id);
  EXPECT_EQ(claim_next_job(db_, "w", 1000)->id, young_high2.job.id);
  // A retry one millisecond in the future is not due even with the lowest priority number.
  fail_job(db_, young_high.job.id, "x", 1, true);
  EXPECT_EQ(claim_next_job(db_, "w", 1000)->id, old_low.job.id);
  EXPECT_FALSE(claim_next_job(db_, "w", 1000));
  EXPECT_EQ(list_active_jobs(db_).size(), 3u);  // the waiting retry is still listed
  // The retry was set at 1'000'020 with a delay of 1, so it falls due at 1'000'021. A job is
  // claimable at exactly its due time, not only after it.
  now_ += 1;
  EXPECT_EQ(claim_next_job(db_, "w", 1000)->id, young_high.job.id);
}

// A claim among many waiting jobs reads them in its own order and stops at the first due one: a
// sort of every due job on every claim made a burst of short jobs quadratic. A retry that is not
// due yet stands first in line, so the walk has to pass it.
TEST_F(JobStoreTest, AClaimAmongManyWaitingJobsSortsNothing) {
  auto first = enqueue_persistent_job_tx(db_, job(std::nullopt, 0));
  ASSERT_EQ(claim_next_job(db_, "w", 1000)->id, first.job.id);
  fail_job(db_, first.job.id, "later", 60'000, true);
  std::vector<std::string> ids;
  for (int k = 0; k < 500; ++k) {
    // Each run of 100 jobs shares one timestamp, so creation time alone cannot give the order
    // checked below, and ids do not follow it either.
    if (k % 100 == 0) ++now_;
    ids.push_back(enqueue_persistent_job_tx(db_, job(std::nullopt, 2)).job.id);
  }
  // SQLite's statement counters add up over runs, and a claim has already run above. Flushing here
  // is meant to leave the counts below covering just the next claim.
  db_.flush_statement_cache();
  EXPECT_EQ(claim_next_job(db_, "w", 1000)->id, ids[0]);
  sqlite3_stmt* claim = nullptr;
  // Looks through the statements still prepared on this connection, so it relies on the store
  // keeping its claim query cached. The query is recognised by fragments of its SQL; rewording
  // them makes the ASSERT_NE below fail.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db_.raw(), s)) {
    const std::string sql = sqlite3_sql(s);
    if (sql.find("ORDER BY priority") != std::string::npos && sql.find("LIMIT 1") != std::string::npos) claim = s;
  }
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(sqlite3_stmt_status(claim, SQLITE_STMTSTATUS_SORT, 0), 0);
  // With 500 jobs waiting, even one step per row would pass 200, so the bound shows the walk
  // stopped early. The last argument, 0, reads the counter without resetting it.
  EXPECT_LT(sqlite3_stmt_status(claim, SQLITE_STMTSTATUS_VM_STEP, 0), 200);
  // The rest leave in the order written, whatever their ids; the retry once it is due.
  for (int k = 1; k < 500; ++k) ASSERT_EQ(claim_next_job(db_, "w", 1000)->id, ids[static_cast<std::size_t>(k)]) << k;
  EXPECT_FALSE(claim_next_job(db_, "w", 1000));
  // This also outlasts the 1000 ms leases of the 500 claimed jobs. Should those return, they have
  // priority 2 and still stand behind the retry's 0.
  now_ += 60'000;
  EXPECT_EQ(claim_next_job(db_, "w", 1000)->id, first.job.id);
}

TEST_F(JobStoreTest, CountedFailuresRetryTwiceThenFail) {
  auto j = enqueue_persistent_job_tx(db_, job("k"));
  for (int run = 1; run <= 3; ++run) {
    auto claimed = claim_next_job(db_, "w", 1000);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->attempt, run);
    // The delays are 1000, 2000 and 4000 ms. The third failure uses up max_attempts and gives
    // Failed, yet next_attempt_at is still written.
    const JobState state = fail_job(db_, j.job.id, "bad", 1000 * (1 << (run - 1)), true);
    EXPECT_EQ(state, run < 3 ? JobState::Retry : JobState::Failed);
    auto row = load_persistent_job(db_, j.job.id);
    EXPECT_EQ(row.next_attempt_at, now_.load() + 1000 * (1 << (run - 1)));
    EXPECT_EQ(row.completed_at.has_value(), run == 3);
    EXPECT_EQ(row.last_error, "bad");
    // Longer than the largest delay, so each retry is due when the loop comes round. The empty
    // claim after the loop then shows Failed is final, not merely waiting.
    now_ += 10'000;
  }
  EXPECT_FALSE(claim_next_job(db_, "w", 1000));
}

TEST_F(JobStoreTest, UncountedFailureKeepsTheAttempt) {
  auto j = enqueue_persistent_job_tx(db_, job("k"));
  claim_next_job(db_, "w", 1000);
  EXPECT_EQ(fail_job(db_, j.job.id, "Waiting for connection", 30'000, false), JobState::Retry);
  auto row = load_persistent_job(db_, j.job.id);
  // The claim had raised the attempt to 1; a failure that is not counted gives it back, so waiting
  // for a connection cannot use up the retries.
  EXPECT_EQ(row.attempt, 0);
  EXPECT_EQ(row.next_attempt_at, now_.load() + 30'000);
  // A delay that would overflow saturates instead.
  claim_next_job(db_, "w", std::numeric_limits<std::int64_t>::max());
  // The claim just before this finds nothing, as the retry is due only 30'000 ms later. Its lease
  // length therefore never reaches a row.
  now_ += 30'000;
  auto claimed = claim_next_job(db_, "w", std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->lease_expires_at, std::numeric_limits<std::int64_t>::max());
  fail_job(db_, j.job.id, "x", std::numeric_limits<std::int64_t>::max(), true);
  EXPECT_EQ(load_persistent_job(db_, j.job.id).next_attempt_at, std::numeric_limits<std::int64_t>::max());
}

TEST_F(JobStoreTest, CompleteAndCancelLeaveOtherStatesAlone) {
  auto j = enqueue_persistent_job_tx(db_, job("k"));
  complete_persistent_job(db_, j.job.id);  // queued: unchanged
  EXPECT_EQ(load_persistent_job(db_, j.job.id).state, JobState::Queued);
  claim_next_job(db_, "w", 1000);
  cancel_persistent_job(db_, j.job.id);  // running: unchanged
  EXPECT_EQ(load_persistent_job(db_, j.job.id).state, JobState::Running);
  complete_persistent_job(db_, j.job.id);
  auto done = load_persistent_job(db_, j.job.id);
  EXPECT_EQ(done.state, JobState::Completed);
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_FALSE(done.last_error);
  // An unknown id is quietly ignored here, whereas loading or failing one throws.
  cancel_persistent_job(db_, "no-such-id");
  // A completed job no longer holds its key. Had this merged into the finished row, the cancel
  // would have left it Completed.
  auto waiting = enqueue_persistent_job_tx(db_, job("k"));
  cancel_persistent_job(db_, waiting.job.id);
  EXPECT_EQ(load_persistent_job(db_, waiting.job.id).state, JobState::Cancelled);
}

TEST_F(JobStoreTest, RestartRecoveryAndExpiredLeases) {
  auto a = enqueue_persistent_job_tx(db_, job("a"));
  auto b = enqueue_persistent_job_tx(db_, job("b"));
  auto c = enqueue_persistent_job_tx(db_, job(std::nullopt));
  claim_next_job(db_, "w", 1000);
  claim_next_job(db_, "w", 1000);
  claim_next_job(db_, "w", 100'000'000);
  // b is running, so this becomes a second row, and it is what turns b's expired lease into
  // Cancelled instead of a retry.
  enqueue_persistent_job_tx(db_, job("b"));  // a waiting duplicate of b
  // Passes the 1000 ms leases of a and b but not the long one of c.
  now_ += 2000;
  // Inside a claim only expired leases come back.
  auto claimed = claim_next_job(db_, "w2", 1000);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(load_persistent_job(db_, a.job.id).last_error, "Worker lease expired");
  EXPECT_EQ(load_persistent_job(db_, b.job.id).state, JobState::Cancelled);
  EXPECT_EQ(load_persistent_job(db_, c.job.id).state, JobState::Running);
  // At start-up every running job comes back, keeping its attempt.
  EXPECT_EQ(recover_running_jobs(db_, "Application restarted", false), 2);
  auto c_row = load_persistent_job(db_, c.job.id);
  EXPECT_EQ(c_row.state, JobState::Retry);
  EXPECT_EQ(c_row.attempt, 1);
  EXPECT_EQ(c_row.next_attempt_at, now_.load());
  EXPECT_EQ(c_row.last_error, "Application restarted");
  EXPECT_FALSE(c_row.completed_at);
}

TEST_F(JobStoreTest, LoadingAMissingJobNamesIt) {
  try {
    load_persistent_job(db_, "nope");
    FAIL();
  } catch (const db::Error& e) {
    // rfind with position 0 is a starts-with test, so the detail after the prefix may vary.
    EXPECT_EQ(std::string(e.what()).rfind("failed to load persistent job nope: ", 0), 0u) << e.what();
  }
  try {
    fail_job(db_, "nope", "x", 0, true);
    FAIL();
  } catch (const db::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to read retry state for persistent job nope", 0), 0u) << e.what();
  }
  EXPECT_TRUE(db_.autocommit());  // the failed transaction was rolled back
}

// The delay is 1000 * 2^(n-1) ms, and 0 counts as the first attempt. For 63 that would be 1000 *
// 2^62, beyond the 64-bit range, so it is clamped to the maximum; saturating_add clamps at both
// ends.
TEST(RetryDelay, DoublesAndSaturates) {
  EXPECT_EQ(queue::retry_delay_ms(1), 1000);
  EXPECT_EQ(queue::retry_delay_ms(2), 2000);
  EXPECT_EQ(queue::retry_delay_ms(3), 4000);
  EXPECT_EQ(queue::retry_delay_ms(0), 1000);
  EXPECT_EQ(queue::retry_delay_ms(63), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(queue::retry_delay_ms(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::min(), -1), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace kestrova::jobs
