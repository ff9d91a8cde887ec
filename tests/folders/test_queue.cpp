/*
 * Exercises a persistent job queue at three levels: the pure conversion of active jobs and folder
 * names into a status, a live queue working on a test library, and the follow-up jobs enqueued for
 * a folder. On the live path a submission is stored as a table row, a worker claims and runs that
 * row, and change and status events land in the library's sink. This happens beside the test
 * thread, so tests put seeded rows, settings and fake services in place first, then poll the
 * table, the sink or the snapshot until the expected state appears.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/command_registry.h"
#include "base/logging.h"
#include "folders/folders.h"
#include "folders/queue.h"
#include "support/idle_inference.h"
#include "support/queue_test_support.h"

namespace kestrova::queue {
namespace {

using namespace testing_support;

// Builds a job in memory without touching a database. The fixed description is a marker: a status
// entry that shows "stored description" got no text composed from its payload and a folder name.
jobs::PersistentJob make_job(std::string id, jobs::JobState state, std::string payload, std::string kind,
                             std::optional<std::string> last_error = std::nullopt) {
  jobs::PersistentJob j;
  j.id = std::move(id);
  j.state = state;
  j.payload_json = std::move(payload);
  j.kind = std::move(kind);
  // Reads j.id because the parameter id has already been moved from and no longer has a dependable
  // value.
  j.name = "Job " + j.id;
  j.description = "stored description";
  j.last_error = std::move(last_error);
  return j;
}

// Compares the whole dump, so an idle queue must still carry all four keys, with null for the
// missing operation and problem instead of leaving them out.
TEST(QueueStatusTest, EmptyQueueShape) {
  EXPECT_EQ(queue_status_to_json(build_queue_status({}, std::map<std::int64_t, std::string>{})).dump(),
            R"({"current_operation":null,"pending_count":0,"pending_operations":[],"problem":null})");
}

// Five jobs go in. The first running one, r1, becomes the current operation and the other four
// stay pending in their given order, so pending indexes 0 to 3 are r2, w1, w2 and bad. Only folder
// 3 has a name, which makes r2 (folder 99) fall back to its stored description.
TEST(QueueStatusTest, BuildsEntriesFromJobsAndFolderNames) {
  const std::map<std::int64_t, std::string> names{{3, "Holiday"}};
  const std::vector<jobs::PersistentJob> active = {
      make_job("r1", jobs::JobState::Running, R"({"UpdateCounts":{"folder_id":3}})", "update_counts"),
      make_job("r2", jobs::JobState::Running, R"({"ScanFolder":{"folder_id":99}})", "scan_folder"),
      make_job("w1", jobs::JobState::Retry, R"({"ScanFolder":{"folder_id":3}})", "scan_folder", "Waiting for connection"),
      make_job("w2", jobs::JobState::Retry, R"({"ScanFolder":{"folder_id":3}})", "scan_folder", "waiting for connection"),
      make_job("bad", jobs::JobState::Queued, "not json", "stored_kind"),
  };
  const QueueStatus status = build_queue_status(active, names);
  // Has to be an ASSERT: the optional is dereferenced in the lines that follow.
  ASSERT_TRUE(status.current_operation);
  EXPECT_EQ(status.current_operation->id, "r1");
  EXPECT_EQ(status.current_operation->status, "running");
  EXPECT_EQ(status.current_operation->description, "Updating media counts for Holiday");
  EXPECT_EQ(status.current_operation->folder_name, "Holiday");
  ASSERT_EQ(status.pending_operations.size(), 4u);
  // A second running job is listed as pending work, still marked running; its folder is gone.
  EXPECT_EQ(status.pending_operations[0].status, "running");
  EXPECT_FALSE(status.pending_operations[0].folder_name);
  EXPECT_EQ(status.pending_operations[0].description, "stored description");
  // A retry counts as waiting for a connection when its last_error is exactly "Waiting for
  // connection". The next job differs just in the first letter and is plain pending, so changing
  // that message text changes the reported status.
  EXPECT_EQ(status.pending_operations[1].status, "waiting_for_connection");
  EXPECT_EQ(status.pending_operations[1].description, "Full scan of Holiday");
  EXPECT_EQ(status.pending_operations[2].status, "pending");  // differs in letter case
  // The payload "not json" yields neither an operation nor a folder, so the kind comes from the
  // job's own kind field and the folder name stays empty.
  EXPECT_EQ(status.pending_operations[3].operation_kind, "stored_kind");
  EXPECT_FALSE(status.pending_operations[3].folder_name);
  const auto json = queue_status_to_json(status);
  EXPECT_EQ(json["pending_count"], 4);
  EXPECT_TRUE(json["pending_operations"][0]["folder_name"].is_null());
  // Without folder names every description is the stored one.
  EXPECT_EQ(build_queue_status(active, std::nullopt).current_operation->description, "stored description");
}

// Fixture for tests with a live queue. A test fills lib_ with folders and fake services, then
// assigns queue_ from lib_.start(), because several tests need rows or errors to exist before the
// worker looks for work.
class QueueRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may leave queue_ empty, or reset it after its own shutdown. Otherwise the queue has
    // to stop within 10 seconds, so a stuck worker fails the test here.
    if (queue_) {
      EXPECT_TRUE(queue_->shutdown(10s));
    }
  }
  // Declared before queue_, so it is destroyed after it: the handle is released while the library
  // it was started from still exists.
  TestLibrary lib_;
  std::shared_ptr<PersistentQueueHandle> queue_;
};

TEST_F(QueueRuntimeTest, FileChangeBatchesAreNeverMergedOtherKindsAre) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  // No worker may claim in between: hold the database's write lock while both are submitted.
  queue::QueueTimings timings = TestLibrary::fast_timings();
  queue_ = lib_.start(timings);
  // Both submissions name the same operation and folder, which makes the second one mergeable into
  // the first while that is still waiting. The two file change batches below are just as
  // identical, yet must stay two rows.
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateImageClusters, folder), 1, "Finding duplicates", "d");
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateImageClusters, folder), 1, "Finding duplicates", "d");
  queue_->submit_operation(OperationKind::process_file_changes(folder, {"/a.jpg"}), 2, "Processing file changes", "p");
  queue_->submit_operation(OperationKind::process_file_changes(folder, {"/a.jpg"}), 2, "Processing file changes", "p");
  int clusters = 0;
  int changes = 0;
  const auto count = [&] {
    // The lambda is polled, so both counters restart from zero each time; otherwise rows seen in
    // an earlier poll would be added again.
    clusters = changes = 0;
    for (const auto& j : all_jobs(lib_.library_dir())) {
      clusters += j.kind == "update_image_clusters";
      changes += j.kind == "process_file_changes";
    }
    // Waits for both file change rows but accepts one clusters row, since merging may legitimately
    // leave a single one.
    return changes == 2 && clusters >= 1;
  };
  ASSERT_TRUE(wait_until(count, 30s)) << clusters << " clusters jobs, " << changes << " file change jobs";
  // The clusters job may have been claimed before the second submission was stored, in which case
  // the second one is a job of its own; it is never more than that.
  EXPECT_GE(clusters, 1);
  EXPECT_LE(clusters, 2);
  EXPECT_EQ(changes, 2);
}

TEST_F(QueueRuntimeTest, DeduplicatesWhileTheFirstJobWaits) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  // Keep the worker from claiming: an older, more urgent job whose folder step blocks. It is
  // written before the queue starts, so the worker never sees it due.
  auto conn = open_db(lib_.library_dir());
  // Stands in for an earlier submission. The key is the kind, a colon and the folder id, and has
  // to equal the key the queue derives for the submission below; with any other key a second row
  // would be stored.
  jobs::NewPersistentJob j;
  j.dedup_key = "update_image_clusters:" + std::to_string(folder);
  j.kind = "update_image_clusters";
  j.payload_json = operation_kind_to_json(OperationKind::of(OperationVariant::UpdateImageClusters, folder));
  j.name = "Finding duplicates";
  j.description = "d";
  j.priority = 1;
  // Due far in the future so the worker leaves it alone.
  auto first = jobs::enqueue_persistent_job(conn, j, jobs::current_time_ms());
  // 3'600'000 ms is one hour, far beyond the length of the test.
  conn.execute("UPDATE persistent_jobs SET next_attempt_at = ?1 WHERE id = ?2", jobs::current_time_ms() + 3'600'000,
               first.job.id);
  queue_ = lib_.start();
  // Name, description and priority differ from the stored row on purpose, so the checks at the end
  // can tell which version survived.
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateImageClusters, folder), 0, "Other", "other");
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : lib_.sink->events()) {
      if (e.first == "queue-status" && e.second["pending_count"] == 1) return true;
    }
    return false;
  }));
  // The pending count of 1 can already come from the seeded row alone, so this pause gives a
  // wrongly stored second row time to show up.
  std::this_thread::sleep_for(200ms);
  auto jobs = all_jobs(lib_.library_dir());
  ASSERT_EQ(jobs.size(), 1u);
  // The waiting row keeps its own name and its priority of 1; the duplicate with priority 0
  // neither renames nor promotes it.
  EXPECT_EQ(jobs[0].name, "Finding duplicates");
  EXPECT_EQ(jobs[0].priority, 1);
}

// A RemoteUnavailable error puts the job into retry without charging the run, in contrast to the
// counted failures of the next test.
TEST_F(QueueRuntimeTest, RemoteUnavailableWaitsForConnectionWithoutUsingAnAttempt) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  lib_.account->signed_in = true;  // hosted inference: group extension may run
  {
    // The error is set under the fake's mutex and before the queue starts, so the very first run
    // already meets it.
    std::lock_guard lock(lib_.organization->mutex);
    lib_.organization->groups_error = AppError{AppErrorCode::RemoteUnavailable, "extend_groups", "Waiting for connection",
                                               "Cloud services are unavailable. Local features are still available."};
  }
  queue_ = lib_.start();
  queue_->submit_operation(OperationKind::extend_groups(folder, false), 1, "Updating groups", "g");
  ASSERT_TRUE(wait_until([&] {
    auto jobs = all_jobs(lib_.library_dir());
    // The emptiness check guards jobs[0]: the row is written some time after submit_operation
    // returns, so early polls can find an empty table.
    return !jobs.empty() && jobs[0].state == "retry";
  }));
  auto jobs = all_jobs(lib_.library_dir());
  // The run took place, as groups_runs shows below, but the attempt count is back at 0, so an
  // outage does not use up the job's retries.
  EXPECT_EQ(jobs[0].attempt, 0);
  EXPECT_EQ(jobs[0].last_error, "Waiting for connection");
  ASSERT_TRUE(wait_until([&] {
    // The snapshot is polled separately from the table because the status may trail the stored row
    // for a moment.
    auto status = queue_->status_snapshot();
    return status.pending_operations.size() == 1 && status.pending_operations[0].status == "waiting_for_connection";
  }));
  EXPECT_EQ(lib_.organization->groups_runs.load(), 1);  // not retried before 30 s
}

// An error without a code is charged as an attempt. The delays of 1 s and 2 s add up to about 3 s,
// well inside the 15 s allowed, and the third failure ends the job.
TEST_F(QueueRuntimeTest, CountedFailuresRetryThenFail) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  lib_.account->signed_in = true;
  {
    std::lock_guard lock(lib_.organization->mutex);
    lib_.organization->groups_error = AppError{std::nullopt, "extend_groups", "Group extension failed", "Try again"};
  }
  queue_ = lib_.start();
  queue_->submit_operation(OperationKind::extend_groups(folder, true), 1, "Updating groups", "g");
  // Retries after 1 s and 2 s, then failed after the third run.
  ASSERT_TRUE(wait_until([&] {
    auto jobs = all_jobs(lib_.library_dir());
    return !jobs.empty() && jobs[0].state == "failed";
  }, 15s));
  auto jobs = all_jobs(lib_.library_dir());
  // Attempt and groups_runs agree at 3: each run was charged, and none follows once the state is
  // "failed".
  EXPECT_EQ(jobs[0].attempt, 3);
  EXPECT_EQ(jobs[0].last_error, "Group extension failed");
  EXPECT_EQ(lib_.organization->groups_runs.load(), 3);
}

// A failure whose row the store refuses for itself (a trigger here), not for its disk, is not
// written again and again: the job leaves the status, and the job after it runs.
TEST_F(QueueRuntimeTest, AnEndTheStoreRefusesForItsRowDoesNotHoldUpTheQueue) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  lib_.account->signed_in = true;
  {
    std::lock_guard lock(lib_.organization->mutex);
    lib_.organization->groups_error = AppError{std::nullopt, "extend_groups", "Group extension failed", "Try again"};
  }
  // The connection is a temporary that closes after this statement, but the trigger belongs to the
  // database and so also applies to the worker's connection. RAISE(ABORT) undoes the refused
  // update and reports an error, while updates to other states still pass.
  open_db(lib_.library_dir())
      .execute("CREATE TRIGGER refuse_retries BEFORE UPDATE OF state ON persistent_jobs WHEN NEW.state = 'retry' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  queue_ = lib_.start();
  queue_->submit_operation(OperationKind::extend_groups(folder, false), 1, "Updating groups", "g");
  // Priority 2 puts this job behind the group job with priority 1, since lower numbers are served
  // first. Its completion therefore shows that the queue got past the refused row.
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, folder), 2, "Updating counts", "c");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& job : all_jobs(lib_.library_dir())) {
      if (job.kind == "update_counts") return job.state == "completed";
    }
    return false;
  }, 15s));
  ASSERT_TRUE(wait_until([&] {
    const auto status = queue_->status_snapshot();
    // All three conditions matter: the group job must have left both the current and the pending
    // part, and its refused write must not linger as a reported problem.
    return !status.current_operation && status.pending_operations.empty() && !status.problem;
  })) << queue::queue_status_to_json(queue_->status_snapshot()).dump();
  // One run in total: failing to record the outcome does not cause the job to be executed again.
  EXPECT_EQ(lib_.organization->groups_runs.load(), 1);
}

// With the default organization services, group extension and face matching are not available.
// Such jobs must finish as completed after one attempt, send no change events and leave one log
// line each naming the reason.
TEST_F(QueueRuntimeTest, ExtensionsOfAbsentSubsystemsAreSkippedNotFailed) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  lib_.account->signed_in = true;  // hosted inference: the executor's inference check passes
  // Replaced before start(), so the queue is built with the default services instead of the fakes.
  lib_.services.organization = library_services::default_library_services(lib_.library_dir()).organization;
  // Keeps the last 1000 formatted messages in memory, from which the skip lines are searched at
  // the end.
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  logging::add_sink_for_tests(log);
  queue_ = lib_.start();
  queue_->submit_operation(OperationKind::extend_groups(folder, false), 1, "Updating groups", "g");
  queue_->submit_operation(OperationKind::of(OperationVariant::ExtendFaces, folder), 1, "Matching faces", "f");
  ASSERT_TRUE(wait_until([&] {
    auto jobs = all_jobs(lib_.library_dir());
    return jobs.size() == 2 && jobs[0].state == "completed" && jobs[1].state == "completed";
  }));
  // Detached before the assertions, so the buffer stops growing and no later test logs into it.
  logging::remove_sink_for_tests(log);
  for (const auto& job : all_jobs(lib_.library_dir())) {
    EXPECT_EQ(job.attempt, 1) << job.kind;
    EXPECT_FALSE(job.last_error) << job.kind;
  }
  // The events are announcements of changed data. A skipped job changed nothing, so listeners must
  // not be told to reload groups or faces.
  for (const auto& name : lib_.sink->names()) {
    EXPECT_NE(name, "groups-changed");
    EXPECT_NE(name, "faces-changed");
  }
  std::string lines;
  for (const auto& line : log->last_formatted()) lines += line;
  EXPECT_NE(lines.find("Skipping [Updating groups] because group extension is not available in this build"),
            std::string::npos);
  EXPECT_NE(lines.find("Skipping [Matching faces] because face matching is not available in this build"),
            std::string::npos);
}

// The payload names a known operation but lacks its folder_id. The row is written directly because
// submit_operation serialises a complete operation and could not produce it.
TEST_F(QueueRuntimeTest, InvalidPayloadIsAFailedRunWithTheReaderMessage) {
  queue_ = lib_.start();
  {
    auto conn = open_db(lib_.library_dir());
    jobs::NewPersistentJob j;
    j.kind = "scan_folder";
    j.payload_json = R"({"ScanFolder":{}})";
    j.name = "Broken";
    j.description = "d";
    jobs::enqueue_persistent_job(conn, j, jobs::current_time_ms());
  }
  // The queue did not write this row itself, so it is woken explicitly instead of being left to
  // find the job on its idle tick.
  queue_->wake_queue_worker();
  ASSERT_TRUE(wait_until([&] {
    auto jobs = all_jobs(lib_.library_dir());
    // A claimed row may already count its attempt while it is still running, so the state is
    // checked too; last_error is settled once the run has ended.
    return !jobs.empty() && jobs[0].attempt >= 1 && jobs[0].state != "running";
  }));
  // Column 16 is the closing brace of the inner object: the opening brace, the 12 characters of
  // "ScanFolder" with its quotes, the colon and the inner opening brace take columns 1 to 15. The
  // reader notices the missing field there.
  EXPECT_EQ(all_jobs(lib_.library_dir())[0].last_error,
            "Invalid job payload: missing field `folder_id` at line 1 column 16");
}

TEST_F(QueueRuntimeTest, ChangeEventsFollowTheJobInOrderThenOneStatus) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  queue_ = lib_.start();
  // Lets the queue publish its starting status before any work arrives.
  ASSERT_TRUE(wait_until([&] { return !lib_.sink->events().empty(); }));
  queue_->submit_operation(OperationKind::of(OperationVariant::ScanFolder, folder), 0, "Scanning folder", "s");
  ASSERT_TRUE(wait_until([&] {
    auto jobs = all_jobs(lib_.library_dir());
    return !jobs.empty() && jobs[0].state == "completed";
  }));
  // The scan's events follow its completion; the last is the queue's status.
  ASSERT_TRUE(wait_until([&] {
    const auto seen = lib_.sink->names();
    const auto changed = std::find(seen.begin(), seen.end(), "folder-changed");
    // Searches for the status from folder-changed onwards, because statuses sent earlier, while
    // the scan was waiting or running, would otherwise satisfy the wait.
    return changed != seen.end() && std::find(changed, seen.end(), "queue-status") != seen.end();
  }, 30s));
  std::this_thread::sleep_for(300ms);  // nothing else follows
  auto names = lib_.sink->names();
  auto events = lib_.sink->events();
  auto at = std::find(names.begin(), names.end(), "folder-changed");
  ASSERT_NE(at, names.end());
  const std::vector<std::string> tail(at, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"folder-changed", "images-changed", "videos-changed", "queue-status"}));
  // Names and events are two separate copies of the same growing list. Entries keep their
  // position, so an index found in one is valid in the other.
  const auto index = static_cast<std::size_t>(at - names.begin());
  // The three change events directly before the final status carry the folder id and nothing else.
  for (std::size_t k = index; k < index + 3; ++k) EXPECT_EQ(events[k].second, (nlohmann::json{{"folder_id", folder}}));
  EXPECT_EQ(events.back().second["pending_count"], 0);
}

// Folder 4242 was never inserted. The job is treated as done, not failed, since there is nothing
// left to update and a retry could not help.
TEST_F(QueueRuntimeTest, JobOfADeletedFolderCompletesWithoutEvents) {
  queue_ = lib_.start();
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, 4242), 1, "Updating counts", "c");
  ASSERT_TRUE(wait_until([&] {
    auto jobs = all_jobs(lib_.library_dir());
    return !jobs.empty() && jobs[0].state == "completed";
  }));
  std::this_thread::sleep_for(100ms);
  for (const auto& name : lib_.sink->names()) EXPECT_EQ(name, "queue-status");
}

// The worker answers "does the folder still exist?" on the connection it keeps between jobs; a
// folder removed after that connection last read it must still count as removed.
TEST_F(QueueRuntimeTest, AFolderRemovedBetweenTwoOfItsJobsSkipsTheSecond) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  queue_ = lib_.start();
  // Waits for exactly n completed rows. Finished rows stay in the table, so the second job is
  // awaited with 2, not 1.
  auto completed = [&](std::size_t n) {
    return wait_until([&] {
      std::size_t done = 0;
      for (const auto& job : all_jobs(lib_.library_dir())) done += job.state == "completed" ? 1 : 0;
      return done == n;
    });
  };
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, folder), 1, "Updating counts", "c");
  ASSERT_TRUE(completed(1));
  auto has_folder_event = [&] {
    const auto names = lib_.sink->names();
    return std::find(names.begin(), names.end(), "folder-changed") != names.end();
  };
  // Proves that the worker saw the folder as existing during the first job; without this the later
  // absence of events would show nothing about the removal.
  ASSERT_TRUE(wait_until(has_folder_event));  // the first job ran
  {
    auto conn = open_db(lib_.library_dir());
    // Uses a connection of its own, so the worker's connection has to notice a change made
    // elsewhere.
    conn.execute("DELETE FROM folders WHERE id = ?1", folder);
  }
  const auto events_before = lib_.sink->names().size();
  // Same kind and folder as before. The earlier row is completed, so it does not absorb this
  // submission and a second row is stored.
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, folder), 1, "Updating counts", "c");
  ASSERT_TRUE(completed(2));
  std::this_thread::sleep_for(100ms);
  const auto names = lib_.sink->names();
  // Looks just at events that arrived after the second submission was prepared; the first job's
  // folder-changed lies before that point.
  for (auto it = names.begin() + static_cast<std::ptrdiff_t>(events_before); it != names.end(); ++it) {
    EXPECT_EQ(*it, "queue-status");
  }
}

// Seeds the table as an interrupted process would leave it: A and B marked running, C queued under
// the same key as B. Recovery puts A back in line, but cancels B, because its work is already
// waiting as C.
TEST_F(QueueRuntimeTest, RestartRecoversRunningRowsBeforeTheWorkerStarts) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string());
  {
    auto conn = open_db(lib_.library_dir());
    // The lease runs to 9999999999999, far in the future, so recovery cannot depend on leases
    // having expired. Running rows start with attempt 1, the queued one with 0, and A is the
    // oldest. Folder 4242 does not exist, so the recovered jobs finish without scanning.
    auto insert = [&](const std::string& id, const std::string& state, std::optional<std::string> key) {
      conn.execute(
          "INSERT INTO persistent_jobs (id, dedup_key, kind, entity_id, payload_json, name, description, state, "
          "priority, attempt, lease_owner, lease_expires_at, next_attempt_at, created_at, updated_at) "
          "VALUES (?1, ?2, 'scan_folder', '1', ?3, 'Scanning folder', 'd', ?4, 5, ?5, 'old', 9999999999999, 0, ?6, 0)",
          id, key, operation_kind_to_json(OperationKind::of(OperationVariant::ScanFolder, 4242)), state,
          state == "running" ? 1 : 0, id == "A" ? 1 : 2);
    };
    insert("A", "running", std::nullopt);
    insert("B", "running", std::string("scan_folder:7"));
    insert("C", "queued", std::string("scan_folder:7"));
  }
  (void)folder;
  queue::QueueTimings timings = TestLibrary::fast_timings();
  queue_ = lib_.start(timings);
  auto events = lib_.sink->events();
  // Checked without polling: the first status has to be in the sink by the time start() returns.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "queue-status");
  // The first status is the one after recovery: nothing running, A and C waiting.
  EXPECT_TRUE(events[0].second["current_operation"].is_null());
  EXPECT_EQ(events[0].second["pending_count"], 2);
  auto conn = open_db(lib_.library_dir());
  auto b = jobs::load_persistent_job(conn, "B");
  EXPECT_EQ(b.state, jobs::JobState::Cancelled);
  EXPECT_EQ(b.last_error, "Application restarted");
  ASSERT_TRUE(wait_until([&] { return jobs::load_persistent_job(conn, "A").state == jobs::JobState::Completed; }));
  // Attempt 1 was the interrupted run from the seeded row, and the run after recovery makes it 2.
  EXPECT_EQ(jobs::load_persistent_job(conn, "A").attempt, 2);  // the interrupted run counted
}

TEST_F(QueueRuntimeTest, ShutdownWhileIdleStopsWithoutWaitingForTheTick) {
  queue::QueueTimings timings = TestLibrary::fast_timings();
  // Twice the shutdown limit used below, so a worker that slept through its whole idle wait could
  // not stop in time.
  timings.idle_wait = 60s;
  queue_ = lib_.start(timings);
  std::this_thread::sleep_for(200ms);  // the worker is idle now
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue_->shutdown(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, 1), 1, "x", "y");  // logged, dropped
  // Cleared so that TearDown does not shut down the same queue a second time.
  queue_.reset();
}

TEST_F(QueueRuntimeTest, QueueCommandsAnswerStatusAndCancelAQueuedJob) {
  const auto folder = insert_folder(lib_.library_dir(), lib_.media_dir().string(), "Holiday");
  queue_ = lib_.start();
  // Collects the registered command bodies by name, so the test can call them directly without a
  // surrounding application.
  struct Bodies final : CommandBodies {
    std::map<std::string, CommandBody> map;
    void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
  } bodies;
  register_queue_commands(bodies);
  AppServices app;
  app.library_dir = lib_.library_dir();
  app.queue = queue_;
  std::string id;
  {
    auto conn = open_db(lib_.library_dir());
    jobs::NewPersistentJob j;
    // Written as the queue would store a scan of this folder, so the commands see an ordinary
    // waiting job.
    j.dedup_key = "scan_folder:" + std::to_string(folder);
    j.kind = "scan_folder";
    j.payload_json = operation_kind_to_json(OperationKind::of(OperationVariant::ScanFolder, folder));
    j.name = "Scanning folder";
    j.description = "d";
    // Stored and put off in one transaction: the running worker must never see the job due.
    db::Transaction tx(conn);
    auto outcome = jobs::enqueue_persistent_job(conn, j, jobs::current_time_ms());
    conn.execute("UPDATE persistent_jobs SET next_attempt_at = ?1 WHERE id = ?2", jobs::current_time_ms() + 3'600'000,
                 outcome.job.id);
    tx.commit();
    id = outcome.job.id;
  }
  // The status is correct at once although the row was written behind the queue's back: the
  // command's answer has to take in what the store holds.
  auto status = bodies.map["get_queue_status"](app, nlohmann::json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["pending_count"], 1);
  const auto& entry = status.value()["pending_operations"][0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["operation_kind"], "scan_folder");
  EXPECT_EQ(entry["folder_name"], "Holiday");
  EXPECT_EQ(entry["description"], "Full scan of Holiday");
  EXPECT_EQ(entry["status"], "pending");
  // Ids that match no job are not an error; the answer is null, the same as for a successful
  // cancellation.
  for (const char* other : {"no-such-job", ""}) {
    auto answer = bodies.map["cancel_queue_operation"](app, nlohmann::json{{"id", other}});
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer.value().is_null());
  }
  // Drops earlier statuses, so the checks below look at events sent from the cancellation on.
  lib_.sink->clear();
  auto cancelled = bodies.map["cancel_queue_operation"](app, nlohmann::json{{"id", id}});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled.value().is_null());
  // Read without waiting: the row is cancelled and the new status sent before the command returns.
  // The row itself is kept.
  EXPECT_EQ(all_jobs(lib_.library_dir())[0].state, "cancelled");
  auto names = lib_.sink->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(lib_.sink->events().back().second["pending_count"], 0);
}

// A folder added while the queue is still storing earlier work (here a backlog of file-change
// batches, as busy watchers hand over): the status answered right after add_folder lists the
// folder's scan, unless that scan has already stored every row. Before, the scan was still
// waiting in memory behind the backlog, and the status answered without it, idle once the
// backlog was done.
TEST_F(QueueRuntimeTest, AStatusAfterAddFolderListsItsScanOrItsRows) {
  queue_ = lib_.start();
  struct Commands final : CommandBodies {
    std::map<std::string, CommandBody> map;
    void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
  } commands;
  register_queue_commands(commands);
  register_folder_commands(commands);
  AppServices app;
  app.library_dir = lib_.library_dir();
  app.queue = queue_;
  constexpr int kFiles = 3;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < 100; ++k) {
      // A folder that does not exist: the executor skips the batch and the job completes.
      queue_->submit_operation(OperationKind::process_file_changes(9999, {}), 2, "Processing file changes", "p");
    }
    const auto root = lib_.media_dir() / fmt::format("round{}", round);
    // The text differs by round and file, so no two files in the whole test have the same content.
    for (int k = 0; k < kFiles; ++k) write_file(root / fmt::format("p{}.jpg", k), fmt::format("{} {}", round, k));
    auto added = commands.map["add_folder"](app, {{"folderPath", root.string()}, {"folderName", nullptr},
                                                  {"toOptimize", false}, {"detectFaces", false}, {"maxSideSize", 0}});
    ASSERT_TRUE(added.ok()) << added.error().display_message;
    const std::int64_t folder = added.value()["id"];
    auto status = commands.map["get_queue_status"](app, nlohmann::json::object());
    ASSERT_TRUE(status.ok());
    bool listed = false;
    for (const auto& entry : status.value()["pending_operations"]) {
      // add_folder was given a null name, so the folder is shown under the last part of its path,
      // for example "round0". The name also keeps scans from earlier rounds from counting.
      listed = listed || (entry["operation_kind"] == "scan_folder" && entry["folder_name"] == root.filename().string());
    }
    const auto& current = status.value()["current_operation"];
    // The scan may already have been claimed, in which case it is the current operation and no
    // longer in the pending list. The null check comes first because an idle queue has no object
    // to look into.
    listed = listed || (!current.is_null() && current["operation_kind"] == "scan_folder" &&
                        current["folder_name"] == root.filename().string());
    const auto rows =
        count(lib_.library_dir(), fmt::format("SELECT COUNT(*) FROM images WHERE folder_id = {}", folder));
    EXPECT_TRUE(listed || rows == kFiles)
        << "neither listed nor done: " << rows << " rows, " << status.value()["pending_count"] << " pending";
  }
}

// The queue publishes its status from its own copy of the active jobs. These tests hold the clock
// still, so every job is written in the same millisecond (only the order they were written in
// tells them apart) and no retry ever falls due.
class QueueStatusCopyTest : public QueueRuntimeTest {
 protected:
  void SetUp() override {
    // Installed before any queue starts, so that all timestamps are equal and a retry put off by
    // any delay stays off for the whole test.
    jobs::set_clock_for_tests([] { return std::int64_t{1'700'000'000'000}; });
    alpha_ = insert_folder(lib_.library_dir(), (lib_.media_dir() / "a").string(), "Alpha");
    beta_ = insert_folder(lib_.library_dir(), (lib_.media_dir() / "b").string(), "Beta");
    // Inserted without a name, unlike Alpha and Beta, so its display name has to come from the
    // path: "gamma".
    gamma_ = insert_folder(lib_.library_dir(), (lib_.media_dir() / "gamma").string());
    lib_.account->signed_in = true;  // hosted inference: group extensions may run
  }
  void TearDown() override {
    // Released first: a worker still held inside a group job could not finish, and the base
    // shutdown would run into its 10 second limit. The clock is restored after that, once the
    // queue has been stopped.
    lib_.organization->hold_groups = false;
    QueueRuntimeTest::TearDown();
    jobs::set_clock_for_tests({});
  }

  // What a refresh reads from the store alone.
  nlohmann::json rebuilt_status() const {
    auto conn = open_db(lib_.library_dir());
    std::map<std::int64_t, std::string> names;
    auto stmt = conn.prepare("SELECT id, path, name FROM folders");
    while (stmt.step()) {
      // Uses the same naming rule as the product code, so a folder without a stored name gets its
      // path-based one here too and the comparison stays fair.
      names[stmt.column_int64(0)] = folders::folder_display_name(stmt.column_text(1), stmt.column_optional_text(2));
    }
    return queue_status_to_json(build_queue_status(jobs::list_active_jobs(conn), names));
  }
  nlohmann::json last_published() const {
    auto events = lib_.sink->events();
    // Walks backwards to find the newest status, skipping change events that may have followed it.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == "queue-status") return it->second;
    }
    // Gives a JSON null while no status has been sent; comparing that with a real status is simply
    // false, so callers can poll with it.
    return nullptr;
  }
  void submit_file_changes(int n) {
    for (int k = 0; k < n; ++k) {
      // A folder that does not exist: the executor skips the batch and the job completes.
      queue_->submit_operation(OperationKind::process_file_changes(9999, {}), 2, "Processing file changes", "p");
    }
  }
  // True once the expected number of rows exists and none is queued or running. Rows in retry are
  // allowed, since with the clock held still they would stay there for good.
  bool settled(std::size_t rows) const {
    return all_jobs(lib_.library_dir()).size() == rows &&
           count(lib_.library_dir(), "SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('queued', 'running')") == 0;
  }

  std::int64_t alpha_ = 0;
  std::int64_t beta_ = 0;
  std::int64_t gamma_ = 0;
};

TEST_F(QueueStatusCopyTest, BurstEndsOnTheStatusTheStoreGives) {
  {
    std::lock_guard lock(lib_.organization->mutex);
    lib_.organization->groups_error = AppError{AppErrorCode::RemoteUnavailable, "extend_groups", "Waiting for connection",
                                               "Cloud services are unavailable. Local features are still available."};
  }
  // The publisher's next turn is an hour away: what the test sees below, the worker published
  // when it fell idle.
  queue::QueueTimings timings = TestLibrary::fast_timings();
  // Rules the publisher out as the source of the final status.
  timings.status_interval = 1h;
  queue_ = lib_.start(timings);
  // Completed jobs between jobs that stay: three waiting for a connection.
  submit_file_changes(40);
  for (auto folder : {alpha_, beta_, gamma_}) {
    // Per folder this adds one group job, one counts job and 40 batches. With the 40 batches
    // before the loop that makes 40 + 3 * 42 = 166 rows, the number awaited below.
    queue_->submit_operation(OperationKind::extend_groups(folder, false), 1, "Updating groups", "g");
    queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, folder), 1, "Updating counts", "c");
    submit_file_changes(40);
  }
  // Written straight into the table without a wake, after the rest: the worker finds it on its
  // idle tick. Its payload cannot be read, so it stays as a retry with the reader's message.
  ASSERT_TRUE(wait_until([&] { return all_jobs(lib_.library_dir()).size() == 166; }, 30s));
  {
    auto conn = open_db(lib_.library_dir());
    jobs::NewPersistentJob j;
    j.kind = "scan_folder";
    j.payload_json = R"({"ScanFolder":{}})";
    j.name = "Broken";
    j.description = "stored";
    jobs::enqueue_persistent_job(conn, j, jobs::current_time_ms());
  }
  // 166 submitted rows plus the broken one. From here on the table is at rest, so the status
  // rebuilt from it next is a fixed target.
  ASSERT_TRUE(wait_until([&] { return settled(167); }, 30s));
  const auto expected = rebuilt_status();
  ASSERT_TRUE(wait_until([&] { return last_published() == expected; }));
  EXPECT_TRUE(expected["current_operation"].is_null());
  // What remains are the three group jobs waiting for a connection and the broken scan; the counts
  // jobs and file change batches have completed.
  ASSERT_EQ(expected["pending_count"], 4);
  EXPECT_EQ(expected["pending_operations"][0]["status"], "waiting_for_connection");
  EXPECT_EQ(expected["pending_operations"][0]["folder_name"], "Alpha");
  EXPECT_EQ(expected["pending_operations"][2]["folder_name"], "gamma");
  EXPECT_EQ(expected["pending_operations"][3]["operation_kind"], "scan_folder");
  EXPECT_EQ(expected["pending_operations"][3]["status"], "pending");
  EXPECT_EQ(queue_status_to_json(queue_->status_snapshot()), expected);
  EXPECT_TRUE(queue_->shutdown(10s));
  // Stopping must not send a differing last status, such as an empty one, over the correct one.
  EXPECT_EQ(last_published(), expected);
}

TEST_F(QueueStatusCopyTest, RunningJobAndTheLineBehindItArePublishedWhileItRuns) {
  // Makes the fake group extension block, which pins the worker inside one job until the flag is
  // lowered.
  lib_.organization->hold_groups = true;
  queue_ = lib_.start();
  queue_->submit_operation(OperationKind::extend_groups(alpha_, false), 0, "Updating groups", "g");
  // The job must have been entered before more work is submitted; otherwise it might still be
  // waiting when the line behind it is examined.
  ASSERT_TRUE(wait_until([&] { return lib_.organization->groups_runs.load() == 1; }));
  // The worker is held inside the job: only the publisher can send what the persister stores now.
  submit_file_changes(30);
  // Submitted after 30 batches and with Beta before Alpha, so neither plain arrival order nor
  // order by folder id gives the expected list.
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, beta_), 1, "Updating counts", "c");
  queue_->submit_operation(OperationKind::of(OperationVariant::UpdateCounts, alpha_), 1, "Updating counts", "c");
  // One group job, 30 batches and two counts jobs. With the worker held, nothing changes the rows
  // after this point.
  ASSERT_TRUE(wait_until([&] { return all_jobs(lib_.library_dir()).size() == 33; }));
  ASSERT_TRUE(wait_until([&] { return last_published() == rebuilt_status(); }));
  const auto running = last_published();
  EXPECT_EQ(running["current_operation"]["status"], "running");
  EXPECT_EQ(running["current_operation"]["description"], "Auto-assigning images to groups for Alpha");
  // The 33 stored rows minus the running one.
  ASSERT_EQ(running["pending_count"], 32);
  // Priority first; within one priority and one millisecond, the order the jobs were written in.
  EXPECT_EQ(running["pending_operations"][0]["description"], "Updating media counts for Beta");
  EXPECT_EQ(running["pending_operations"][1]["description"], "Updating media counts for Alpha");
  std::vector<std::string> written;
  {
    auto conn = open_db(lib_.library_dir());
    // Row ids grow in the order of insertion, so they give the true order where the timestamps are
    // all equal.
    auto stmt = conn.prepare("SELECT id FROM persistent_jobs WHERE kind = 'process_file_changes' ORDER BY rowid");
    while (stmt.step()) written.push_back(stmt.column_text(0));
  }
  std::vector<std::string> listed;
  for (const auto& entry : running["pending_operations"]) {
    if (entry["operation_kind"] == "process_file_changes") listed.push_back(entry["id"].get<std::string>());
  }
  ASSERT_EQ(written.size(), 30u);
  // An order based on job ids or on the equal timestamps alone could shuffle these 30 batches.
  EXPECT_EQ(listed, written);
  lib_.organization->hold_groups = false;
  ASSERT_TRUE(wait_until([&] { return settled(33); }, 30s));
  ASSERT_TRUE(wait_until([&] { return last_published()["pending_count"] == 0; }));
  EXPECT_EQ(last_published(), rebuilt_status());
}

TEST(FollowUpTest, OrderAndConditions) {
  // One combination of settings, model files and sign-in, with the job kinds expected for it in
  // their order.
  struct Case {
    bool local_indexing;
    bool image_model;
    bool local_faces;
    bool face_model;
    bool signed_in;
    bool detect_faces;
    std::vector<std::string> kinds;
  };
  // Counts are updated in each case. The image and video steps need their local model when local
  // indexing is on, and a signed-in account when it is off; the face steps follow the same rule
  // with their own setting. The fourth case shows that the two are decided apart: local indexing
  // lacks its model, so the image steps drop out, while hosted face work goes ahead because the
  // account is signed in. The case before it has the image model but no face model, so the face
  // steps are missing.
  const std::vector<Case> cases = {
      {true, false, true, false, false, true, {"update_counts"}},
      {true, true, false, false, false, false,
       {"update_counts", "fill_image_embeddings", "fill_video_embeddings", "update_image_clusters", "extend_groups"}},
      {true, true, true, false, false, true,
       {"update_counts", "fill_image_embeddings", "fill_video_embeddings", "update_image_clusters", "extend_groups"}},
      {true, false, false, false, true, true,
       {"update_counts", "fill_face_image_embeddings", "fill_face_video_embeddings", "extend_faces"}},
      {false, false, false, false, false, true, {"update_counts"}},
      {false, false, false, false, true, true,
       {"update_counts", "fill_image_embeddings", "fill_video_embeddings", "fill_face_image_embeddings",
        "fill_face_video_embeddings", "update_image_clusters", "extend_groups", "extend_faces"}},
  };
  for (const auto& c : cases) {
    TestLibrary lib;
    // Answers the model checks from two flags, so no real model files are needed; the rest comes
    // from the idle base.
    struct Models final : test::IdleInference {
      bool image = false, face = false;
      bool image_model_files_exist() override { return image; }
      bool face_model_files_exist() override { return face; }
    };
    auto models = std::make_shared<Models>();
    models->image = c.image_model;
    models->face = c.face_model;
    lib.services.inference = models;
    lib.account->signed_in = c.signed_in;
    set_setting(lib.library_dir(), "use_local_indexing", c.local_indexing ? "true" : "false");
    set_setting(lib.library_dir(), "use_local_face_detection", c.local_faces ? "1" : "false");
    // Merely a row in the database. Its last path part, Trip, is what the job descriptions are
    // searched for below.
    const auto folder = insert_folder(lib.library_dir(), "/photos/Trip");
    queue::QueueTimings timings = TestLibrary::fast_timings();
    timings.idle_wait = 60s;
    auto queue = lib.start(timings);
    // Keep the worker from running the follow-ups: block claims by holding the write lock is not
    // needed, the job rows stay whatever their state.
    auto record = folders::get_folder(lib.library_dir(), folder);
    ASSERT_TRUE(record.ok());
    // Changed on the loaded copy and not stored, so the follow-ups are chosen from the record
    // handed to the function.
    record->detect_faces = c.detect_faces;
    record->non_repeating_groups = true;
    enqueue_follow_up_operations(*queue, *record);
    // Jobs that have already run still count, because finished rows remain in the table.
    ASSERT_TRUE(wait_until([&] { return all_jobs(lib.library_dir()).size() == c.kinds.size(); }));
    EXPECT_TRUE(queue->shutdown(10s));
    std::vector<std::string> kinds;
    for (const auto& j : all_jobs(lib.library_dir())) {
      kinds.push_back(j.kind);
      EXPECT_EQ(j.priority, 1);
      EXPECT_NE(j.description.find("Trip"), std::string::npos) << j.description;
    }
    // Compares order as well as content, so a step enqueued too early fails here, for example
    // clusters before the embeddings.
    EXPECT_EQ(kinds, c.kinds);
  }
}

// These enqueue functions write on the caller's connection and leave the commit to the caller, so
// the job and the caller's other changes stand or fall together. No queue is running here.
TEST(FollowUpTest, ExtensionJobsLiveAndDieWithTheCallersTransaction) {
  TestLibrary lib;
  const auto folder = insert_folder(lib.library_dir(), "/photos/Trip", "Trip");
  auto conn = open_db(lib.library_dir());
  {
    db::Transaction tx(conn);
    auto outcome = enqueue_extend_groups(conn, folder, true);
    EXPECT_TRUE(outcome.enqueued);
    // The third argument ends up as non_repeating in the payload. Priority is 0 here, ahead of the
    // 1 that the follow-up jobs get.
    EXPECT_EQ(outcome.job.payload_json, R"({"ExtendGroups":{"folder_id":)" + std::to_string(folder) + R"(,"non_repeating":true}})");
    EXPECT_EQ(outcome.job.description, "Auto-assigning images to groups for Trip");
    EXPECT_EQ(outcome.job.priority, 0);
  }  // rolled back
  EXPECT_TRUE(all_jobs(lib.library_dir()).empty());
  {
    db::Transaction tx(conn);
    EXPECT_TRUE(enqueue_extend_faces(conn, folder).enqueued);
    // The second call finds the first one's row though it is not yet committed, since both use the
    // same connection, and reports that nothing new was stored.
    EXPECT_FALSE(enqueue_extend_faces(conn, folder).enqueued);
    tx.commit();
  }
  EXPECT_EQ(all_jobs(lib.library_dir()).size(), 1u);
  db::Transaction tx(conn);
  // An id without a folder is refused with an exception instead of leaving a job behind that has
  // no folder to work on.
  EXPECT_THROW(enqueue_extend_faces(conn, 98765), db::Error);
}

}  // namespace
}  // namespace kestrova::queue
