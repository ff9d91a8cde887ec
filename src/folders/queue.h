// The persistent work queue: the handle the back end holds (`PersistentQueueHandle`), the
// hand-off of new operations, the persister and the single worker that runs one job at a time
// under a lease, the queue status and its `queue-status` event, the follow-up operations of a
// folder, and the executor that carries out each operation kind.
//
// Road of one operation: submit_operation puts it on an in-memory channel (never blocks, never
// touches the database); the persister stores it as a row of `persistent_jobs` (deduplicated by
// its key) and wakes the worker; the worker claims the most urgent due job, runs it, completes or
// fails it, emits the change events the executor reported and marks the status changed.
//
// Status: the persister and the worker keep a copy of the active jobs (queued, running, retry) as
// they change their rows. Every write of the queue's own threads and the copy's update after it
// happen under one in-process writer lock, so the copy changes in the order the store did and the
// two threads never meet in SQLite's busy wait. Changes made elsewhere (a cancel, jobs written
// straight into the table) are followed by refresh_queue_status, which reads the active jobs from
// the store again under that lock and publishes at once. The queue's own changes are published by
// a publisher thread at most every 100 ms, and by the worker as soon as it finds nothing due, so
// the status is exact the moment the queue falls idle. Each thread keeps one connection between
// its steps and opens it again after a failure. get_queue_status first waits for the persister to
// store what was submitted before it, so that work a command just handed over is in its answer.
//
// Lifecycle: start() once per library; shutdown() sets the cancellation token and waits, up to a
// deadline, for the worker (which finishes a running job first), the persister (which drains the
// channel after the worker stopped), the status publisher and every tracked task (the folder
// watchers). The worker and the persister publish what changed before they end. Jobs left running
// are put back at the next start with "Application restarted".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "base/types.h"
#include "folders/folder_path_gate.h"
#include "folders/jobs.h"
#include "folders/library_services.h"
#include "folders/operation_kind.h"

namespace kestrova {

class CommandBodies;

namespace queue {

// Fixed values of the runtime; tests shorten them.
struct QueueTimings {
  std::chrono::milliseconds idle_wait{5000};
  std::chrono::milliseconds claim_failure_pause{5000};
  std::chrono::milliseconds persist_retry_pause{1000};
  std::chrono::milliseconds drain_pause{100};
  // The least time between two statuses the queue publishes on its own: a burst of short jobs
  // would otherwise send the front end a full status for every claim and every completion.
  std::chrono::milliseconds status_interval{100};
  std::int64_t lease_ms = 86'400'000;
  std::int64_t remote_unavailable_delay_ms = 30'000;
  // A job that failed for a full disk runs again after this, without counting the attempt: it
  // fails through no fault of its own, and must not run out of attempts before space is freed.
  std::int64_t disk_full_delay_ms = 15'000;
  // The end of a run that cannot be written is tried again after these pauses, doubling from the
  // first to the last.
  std::chrono::milliseconds end_write_first_pause{1000};
  std::chrono::milliseconds end_write_last_pause{30'000};
  // Folder watchers: quiet period before a changed path is handed over, and the receive time-out.
  std::chrono::milliseconds watcher_quiet_period{5000};
  std::chrono::milliseconds watcher_receive_timeout{250};
  // A pause before reading ready notifications; only tests set it, to let the kernel's event
  // queue overflow for real.
  std::chrono::milliseconds watcher_read_delay{0};
};

inline constexpr std::int64_t kMaxAttempts = 3;
inline constexpr std::string_view kWaitingForConnection = "Waiting for connection";
inline constexpr std::string_view kApplicationRestarted = "Application restarted";

// Retry delay after the attempt-th counted failure (attempt counted from 1): 1 s, 2 s, 4 s, …,
// saturating instead of overflowing.
std::int64_t retry_delay_ms(std::int64_t attempt);

// A shutdown signal: set once, never reset.
class CancellationToken {
 public:
  void cancel();
  bool is_cancelled() const;
  // Waits until cancelled or the time has passed; true when cancelled.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// One active job as the front end sees it.
struct QueuedOperationStatus {
  std::string id;
  std::string operation_kind;
  std::optional<std::string> folder_name;
  std::string name;
  std::string description;
  std::string status;  // "running", "waiting_for_connection" or "pending"

  bool operator==(const QueuedOperationStatus&) const = default;
};

struct QueueStatus {
  std::optional<QueuedOperationStatus> current_operation;
  std::vector<QueuedOperationStatus> pending_operations;
  // Why the queue cannot write the library now (its disk is full, it went read-only): no job is
  // claimed until a write succeeds again.
  std::optional<AppError> problem;

  bool operator==(const QueueStatus&) const = default;
};

// {"current_operation", "pending_count", "pending_operations", "problem"}; absent values are null.
nlohmann::json queue_status_to_json(const QueueStatus& status);

// The picture of the queue built from the active jobs and the folder names (id → (path, name)).
QueueStatus build_queue_status(const std::vector<jobs::PersistentJob>& active_jobs,
                               const std::optional<std::map<std::int64_t, std::string>>& folder_names);

// The description of a job of the given kind for a folder's display name ("Full scan of Holiday").
std::string description_for_kind(std::string_view kind, const std::string& folder_name);

// Image inference / face inference can run now (settings flag, model files, sign-in).
// `conn`, when given, reads the settings (the worker's kept connection).
bool indexing_inference_available(const library_services::LibraryServices& services, db::Db* conn = nullptr);
bool face_inference_available(const library_services::LibraryServices& services, db::Db* conn = nullptr);
// Whether the inference an operation needs is available now.
bool operation_can_run(const library_services::LibraryServices& services, const OperationKind& operation);

}  // namespace queue

// The queue handle (`PersistentQueue`). Shared by the runtime and the commands; every member
// function may be called from any thread.
class PersistentQueueHandle : public std::enable_shared_from_this<PersistentQueueHandle> {
 public:
  // Recovers the jobs a previous process left running, publishes the first status, then starts
  // the persister and the worker. Never fails: database problems are logged.
  // When a runtime owns the tasks, `enter` is asked before each task starts (false: shutdown
  // has begun, the task is not started) and `leave` is called when it ends.
  struct ExternalTracker {
    std::function<bool()> enter;
    std::function<void()> leave;
  };
  static std::shared_ptr<PersistentQueueHandle> start(std::shared_ptr<EventSink> events,
                                                      library_services::LibraryServices services,
                                                      queue::QueueTimings timings = {},
                                                      ExternalTracker tracker = {});

  ~PersistentQueueHandle();
  PersistentQueueHandle(const PersistentQueueHandle&) = delete;
  PersistentQueueHandle& operator=(const PersistentQueueHandle&) = delete;

  // Hands one operation to the persister. priority: 0 for what the user just asked for, 1 for
  // start-up scans, rescans and follow-ups, 2 for file-change batches.
  void submit_operation(queue::OperationKind operation, std::uint8_t priority, std::string name,
                        std::string description);
  // After a job was written straight into `persistent_jobs`: one extra worker pass, then a status.
  void wake_queue_worker();
  // Reads the active jobs from the database again, builds the status, stores it and emits
  // `queue-status`. Never fails.
  void refresh_queue_status();
  // Waits until every operation submitted before the call is stored (or merged into a stored
  // job), up to `limit`, shutdown or a store that failed for another reason than a busy library;
  // true when they are stored. A status read after it lists them all, or names the problem.
  bool wait_for_submitted(std::chrono::milliseconds limit);
  // The last status published.
  queue::QueueStatus status_snapshot() const;
  // Whether a job of `kind` for the folder waits or runs on a worker now. A job whose end could
  // not be written is not: its row may still say "running", but no worker has it.
  bool folder_job_in_hand(std::string_view kind, std::int64_t folder_id);
  // What keeps the folder's work from going on, as this process saw it: the queue's failing
  // writes while the folder has work, else the last failure of a job of the folder that waits
  // for another try.
  std::optional<AppError> folder_problem(std::int64_t folder_id);

  // Held by every write of the queue's own threads (the persister's submissions, the worker's
  // claims and job ends) and by the short writes a job makes on the worker's connection: writers
  // of this process wait for each other here, where SQLite's busy handler would sleep for many
  // times the length of the write it waits for. Never held across a job's run.
  std::unique_lock<std::mutex> hold_queue_writes() { return std::unique_lock(write_mutex_); }

  // Names to read a batch of changed files through: the queue's own set, kept from one batch to
  // the next, or a set of the holder's own while another batch holds the kept one.
  class ReadingNames {
   public:
    explicit ReadingNames(PersistentQueueHandle& queue);
    ReadingNames(const ReadingNames&) = delete;
    ReadingNames& operator=(const ReadingNames&) = delete;
    library_services::DescriptorNames* operator->() { return names_; }
    library_services::DescriptorNames& operator*() { return *names_; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<library_services::DescriptorNames> own_;
    library_services::DescriptorNames* names_ = nullptr;
  };

  // Runs `task` on a thread of its own; shutdown waits for it. The task must watch cancellation().
  void spawn_tracked(std::function<void()> task);
  const queue::CancellationToken& cancellation() const { return cancel_; }

  // Folder watchers register a stop flag here so that removing a folder ends its watcher.
  std::shared_ptr<std::atomic<bool>> register_folder_watcher(std::int64_t folder_id);
  void stop_folder_watchers(std::int64_t folder_id);
  // Whether a watcher of the folder runs and has not been asked to stop.
  bool has_folder_watcher(std::int64_t folder_id);
  // Where a folder's path change and the scans that read the folder's path meet.
  folders::FolderPathGate& folder_paths() { return folder_paths_; }

  // Cancels and waits up to `deadline` for the worker, the persister and the tracked tasks.
  // Returns true when everything ended in time; otherwise logs the deadline warning and leaves
  // the stragglers running (their jobs resume at the next start).
  bool shutdown(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Cancels without waiting (for a runtime whose own tracker waits for the tasks).
  void request_stop();

  const library_services::LibraryServices& services() const { return services_; }
  const std::filesystem::path& library_dir() const { return services_.library_dir; }
  EventSink& events() const { return *events_; }
  const queue::QueueTimings& timings() const { return timings_; }
  const std::string& worker_id() const { return worker_id_; }

 private:
  struct QueuedOperation {
    queue::OperationKind operation;
    std::uint8_t priority;
    std::string name;
    std::string description;
    // When it was handed over: a count asked for before a running count of its folder was
    // claimed is answered by that count.
    std::chrono::steady_clock::time_point submitted_at;
  };

  PersistentQueueHandle(std::shared_ptr<EventSink> events, library_services::LibraryServices services,
                        queue::QueueTimings timings);
  // One active job as the status needs it, with its rowid: the order among jobs written in the
  // same millisecond.
  struct ActiveJob {
    jobs::PersistentJob job;
    std::int64_t row = 0;
    // When this process's worker claimed it; unknown for a job read back from the store.
    std::optional<std::chrono::steady_clock::time_point> claimed_at;
  };

  void run_persister();
  void run_worker();
  void run_status_publisher();
  bool wait_for_queue_wake();  // false when cancelled
  // How a run ended, kept until it is written.
  struct JobEnd {
    bool completed = false;
    std::optional<AppError> error;  // the failure; none when completed
    bool waiting = false;           // failed for want of a connection
  };
  // Writes the end of a run. While the write fails it is tried again after growing pauses: the
  // job is shown waiting with the cause, and nothing else is claimed. The state written, or
  // nothing when the queue stopped first (the row is put back at the next start).
  std::optional<jobs::JobState> write_job_end(std::optional<db::Db>& conn, const jobs::PersistentJob& job,
                                              const JobEnd& end);
  // A queue write failed (`failure`: the cause's text) or succeeded (nothing): the status says why
  // the queue is stuck until a write goes through.
  void note_write_outcome(const std::optional<std::string>& failure);
  void task_ended();
  void wake_all_waits();

  // The copy of the active jobs. note_job and reload_active_jobs are called with write_mutex_ held
  // (reload throws db::Error and leaves the copy as it was).
  void note_job(const jobs::PersistentJob& job, std::int64_t row,
                std::optional<std::chrono::steady_clock::time_point> claimed_at = std::nullopt);
  // The id of the folder's running count, when the worker claimed it after `submitted`: every
  // change made before then is in what it counts. Called with write_mutex_ held.
  std::optional<std::string> count_running_since(std::int64_t folder_id,
                                                 std::chrono::steady_clock::time_point submitted);
  void note_job_state(const std::string& id, jobs::JobState state, const std::optional<std::string>& last_error);
  void reload_active_jobs(db::Db& conn);
  // Builds the status from the copy and emits it, unless the copy has not changed since the last
  // one published (`always`: emit anyway). `conn` reads the folder names; opened when empty.
  void publish_status(std::optional<db::Db>& conn, bool always);

  std::shared_ptr<EventSink> events_;
  library_services::LibraryServices services_;
  queue::QueueTimings timings_;
  std::string worker_id_;
  queue::CancellationToken cancel_;
  ExternalTracker external_;

  std::mutex submit_mutex_;
  std::condition_variable submit_cv_;
  std::deque<QueuedOperation> submit_queue_;
  bool submit_closed_ = false;
  // Operations submitted, and those of them stored, since start; guarded by submit_mutex_.
  std::uint64_t submitted_count_ = 0;
  std::uint64_t stored_count_ = 0;
  std::uint64_t store_failures_ = 0;
  std::condition_variable stored_cv_;

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  std::uint64_t wake_messages_ = 0;
  bool worker_stopped_ = false;  // guarded by wake_mutex_

  // Held around each write transaction of the persister and the worker and the copy's update after it.
  std::mutex write_mutex_;

  std::mutex active_mutex_;
  std::condition_variable active_cv_;  // the publisher waits here for a change
  std::map<std::string, ActiveJob> active_;
  std::uint64_t active_version_ = 0;  // counts changes of active_
  std::optional<AppError> write_problem_;       // guarded by active_mutex_
  std::optional<std::string> unwritten_end_;    // the job whose end waits to be written; same guard
  std::map<std::string, AppError> job_errors_;  // last failure of waiting jobs, by id; same guard

  std::mutex reading_names_mutex_;  // held by the ReadingNames that has the kept set
  std::optional<library_services::DescriptorNames> reading_names_;

  mutable std::mutex status_mutex_;
  queue::QueueStatus status_;
  std::atomic<std::uint64_t> published_version_{0};  // written under status_mutex_
  std::chrono::steady_clock::time_point published_at_;  // guarded by status_mutex_

  std::mutex watchers_mutex_;
  std::multimap<std::int64_t, std::weak_ptr<std::atomic<bool>>> watchers_;
  folders::FolderPathGate folder_paths_;

  // One connection kept open (and never used) while the queue lives: without it every step's
  // close would be the last one, and SQLite would checkpoint and remove the WAL file each time.
  std::optional<db::Db> keep_wal_open_;

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::vector<std::thread> threads_;
  int live_tasks_ = 0;
  bool shut_down_ = false;
};

namespace queue {

// Runs one claimed job: the list of changed-data kinds ("folder", "images", …) or the error.
// `conn`, when given, is the worker's own connection; it answers whether the job's folder still
// exists, which otherwise takes a connection of its own for every job.
Result<std::vector<std::string>> run_queue_operation(const std::string& job_name, const OperationKind& operation,
                                                     PersistentQueueHandle& queue, db::Db* conn = nullptr);

// Follow-ups of one folder, in their fixed order, each only when its inference is available.
// `folder` is the folder's row as the caller read it; `conn`, when given, reads the settings.
void enqueue_follow_up_operations(PersistentQueueHandle& queue, const FolderRecord& folder, db::Db* conn = nullptr);
Result<void> enqueue_follow_ups_for_all_folders(PersistentQueueHandle& queue);
// One extension job written on the caller's connection inside its open transaction; throws
// db::Error. Neither wakes the worker: the committing caller does.
jobs::EnqueueOutcome enqueue_extend_faces(db::Db& db, std::int64_t folder_id);
jobs::EnqueueOutcome enqueue_extend_groups(db::Db& db, std::int64_t folder_id, bool non_repeating);

// `get_queue_status` and `cancel_queue_operation`.
nlohmann::json get_queue_status(PersistentQueueHandle& queue);
Result<void> cancel_queue_operation(PersistentQueueHandle& queue, const std::string& id);

}  // namespace queue

// get_queue_status, cancel_queue_operation.
void register_queue_commands(CommandBodies& bodies);

}  // namespace kestrova
