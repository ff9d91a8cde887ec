/*
 * Keeps folder work as durable jobs in the library database, runs them one after another and
 * reports their state. A submission enters an in-memory queue; the persister thread stores it in
 * batches, the worker thread claims it, runs it and records its end, and the publisher thread
 * turns the in-memory copy of the active jobs into "queue-status" events. That copy is shared
 * under active_mutex_, while write_mutex_ keeps the persister's and the worker's database writes
 * apart. A version number on the copy tells the publisher when to send and keeps an older status
 * from replacing a newer one. After cancellation the worker ends first, then the persister drains
 * the submissions and closes the queue.
 */
#include "folders/queue.h"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/command_registry.h"
#include "base/logging.h"
#include "folders/folders.h"
#include "library/app_settings.h"

namespace kestrova {
namespace queue {
namespace {

// The logger is made at the first call, not at program load. Initialisation of a local static is
// thread-safe, so the queue's threads may race to be first.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("queue");
  return logger;
}

// Opens a queue thread's connection when it has none (none yet, or dropped after a failure);
// the opener's display message when that fails.
std::optional<std::string> open_if_closed(std::optional<db::Db>& conn, const std::filesystem::path& library_dir) {
  // An open connection is taken as it is, with no test that it still works. Code that keeps one
  // across calls therefore resets it after a database error, and the next call here opens a new
  // one.
  if (conn) return std::nullopt;
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error().display_message;
  conn.emplace(std::move(*opened));
  return std::nullopt;
}

// Whether a refused write may go through later: the disk or the file system refused it (full,
// busy, read-only, failing), not the row itself.
bool write_may_pass(const db::Error& e) {
  // The cases are primary result codes, so code() is compared and not extended_code():
  // SQLITE_IOERR_WRITE, for one, does not equal SQLITE_IOERR. A constraint failure lands in the
  // default, and write_job_end then gives up on the write instead of repeating it.
  switch (e.code()) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

// These are the states in which a job stays in the in-memory copy; note_job_state removes a job
// that moves to another one.
bool is_active(jobs::JobState state) {
  return state == jobs::JobState::Queued || state == jobs::JobState::Running || state == jobs::JobState::Retry;
}

}  // namespace

// Doubles the delay with each attempt: attempt 1 gives 1000 ms, attempt 2 gives 2000 and attempt 5
// gives 16000.
std::int64_t retry_delay_ms(std::int64_t attempt) {
  // Zero and negative attempts count as the first, which also keeps the shift below from getting a
  // negative count.
  if (attempt < 1) attempt = 1;
  // 1000 × 2^(attempt−1), saturating: 2^53 × 1000 already exceeds the 64-bit range.
  if (attempt - 1 >= 53) return std::numeric_limits<std::int64_t>::max();
  // The shift is at most 52 here, and 2^52 × 1000 is about 4.5 × 10^18, below the 64-bit limit of
  // about 9.2 × 10^18.
  const std::int64_t factor = std::int64_t{1} << (attempt - 1);
  std::int64_t out = 0;
  if (__builtin_mul_overflow(factor, std::int64_t{1000}, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// Cancellation is one-way: the flag is set and not cleared again. It changes under the mutex so
// that a thread in wait_for cannot test it, miss the change and then sleep through the
// notification.
void CancellationToken::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// A sleep that cancellation cuts short. True means cancelled, at once if that had already
// happened; false means the whole duration passed. The predicate absorbs spurious wake-ups.
bool CancellationToken::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, duration, [&] { return cancelled_; });
}

// Keyed by the snake_case kind name. A kind without a text here gives the bare folder name, so a
// job from an unfamiliar row still shows something.
std::string description_for_kind(std::string_view kind, const std::string& folder_name) {
  static const std::map<std::string_view, std::string_view> kTexts = {
      {"scan_folder", "Full scan of {}"},
      {"update_counts", "Updating media counts for {}"},
      {"fill_image_embeddings", "Generating image embeddings for {}"},
      {"fill_video_embeddings", "Generating video embeddings for {}"},
      {"fill_face_image_embeddings", "Detecting faces in images for {}"},
      {"fill_face_video_embeddings", "Detecting faces in videos for {}"},
      {"update_image_clusters", "Updating duplicate detection for {}"},
      {"extend_groups", "Auto-assigning images to groups for {}"},
      {"extend_faces", "Matching faces for {}"},
      {"process_file_changes", "Processing detected file changes in {}"},
  };
  auto it = kTexts.find(kind);
  if (it == kTexts.end()) return folder_name;
  // The text is picked at run time, hence fmt::runtime. The folder name goes in as an argument, so
  // braces inside it are printed and not read as placeholders.
  return fmt::format(fmt::runtime(it->second), folder_name);
}

// Keeps the order of `active_jobs` in the pending list, so the caller must sort them first. The
// texts stored with the job are the fallback; they are replaced only when the payload can be read
// and the folder's present name is known.
QueueStatus build_queue_status(const std::vector<jobs::PersistentJob>& active_jobs,
                               const std::optional<std::map<std::int64_t, std::string>>& folder_names) {
  QueueStatus status;
  for (const auto& job : active_jobs) {
    QueuedOperationStatus entry;
    entry.id = job.id;
    entry.name = job.name;
    entry.description = job.description;
    entry.operation_kind = job.kind;
    // A payload that cannot be read does not hide the job: the entry keeps the stored kind and
    // description and has no folder name.
    auto decoded = operation_kind_from_json(job.payload_json);
    if (auto* op = std::get_if<OperationKind>(&decoded)) {
      entry.operation_kind = std::string(operation_kind_name(*op));
      // The map is absent when the folder names could not be loaded, and a folder may be missing
      // from it; both leave the stored description in place.
      if (folder_names) {
        auto it = folder_names->find(op->folder_id);
        if (it != folder_names->end()) {
          entry.folder_name = it->second;
          entry.description = description_for_kind(entry.operation_kind, it->second);
        }
      }
    }
    // The retry case compares the stored error with the exact text write_job_end records for an
    // unreachable service. A retry for another reason, such as a full disk, reads as "pending".
    if (job.state == jobs::JobState::Running) {
      entry.status = "running";
    } else if (job.state == jobs::JobState::Retry && job.last_error && *job.last_error == kWaitingForConnection) {
      entry.status = "waiting_for_connection";
    } else {
      entry.status = "pending";
    }
    // The first running job becomes the current operation. A second one would go to the pending
    // list with its status still "running". The status is tested before the entry is moved from.
    if (entry.status == "running" && !status.current_operation) {
      status.current_operation = std::move(entry);
    } else {
      status.pending_operations.push_back(std::move(entry));
    }
  }
  return status;
}

namespace {

nlohmann::json operation_status_to_json(const QueuedOperationStatus& s) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = s.id;
  out["operation_kind"] = s.operation_kind;
  // A missing name is written as null and not left out, so the key is present in each entry. Both
  // branches are wrapped because the conditional needs one common type.
  out["folder_name"] = s.folder_name ? nlohmann::json(*s.folder_name) : nlohmann::json(nullptr);
  out["name"] = s.name;
  out["description"] = s.description;
  out["status"] = s.status;
  return out;
}

}  // namespace

// The current operation and the problem are null when absent. `pending_count` is the length of the
// pending list and leaves out the current operation: one running and three waiting jobs give 3.
nlohmann::json queue_status_to_json(const QueueStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["current_operation"] =
      status.current_operation ? operation_status_to_json(*status.current_operation) : nlohmann::json(nullptr);
  out["pending_count"] = status.pending_operations.size();
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& s : status.pending_operations) pending.push_back(operation_status_to_json(s));
  out["pending_operations"] = std::move(pending);
  out["problem"] = status.problem ? serialize_app_error(*status.problem) : nlohmann::json(nullptr);
  return out;
}

// The local setting decides which condition counts. With local indexing on, missing model files
// mean false even if a hosted session exists; with it off, a session or an app key is enough.
bool indexing_inference_available(const library_services::LibraryServices& services, db::Db* conn) {
  // With an open connection the setting is read through it; a null one makes the lookup go by the
  // library directory.
  const bool local = conn ? kestrova::is_local_indexing_enabled(*conn) : kestrova::is_local_indexing_enabled(services.library_dir);
  if (local) return services.inference->image_model_files_exist();
  return services.account->has_oauth_session() || services.account->app_key_available();
}

// Follows the same pattern as indexing_inference_available, but local work needs both the image
// model files and the face model files.
bool face_inference_available(const library_services::LibraryServices& services, db::Db* conn) {
  const bool local =
      conn ? kestrova::is_local_face_detection_enabled(*conn) : kestrova::is_local_face_detection_enabled(services.library_dir);
  if (local) {
    return services.inference->image_model_files_exist() && services.inference->face_model_files_exist();
  }
  return services.account->has_oauth_session() || services.account->app_key_available();
}

// Sorts the variants by what they depend on: image inference, face inference or nothing. The
// switch has no default, so a compiler can warn when a new variant is not placed here; the return
// after it covers a value outside the enumerators.
bool operation_can_run(const library_services::LibraryServices& services, const OperationKind& operation) {
  switch (operation.variant) {
    case OperationVariant::FillImageEmbeddings:
    case OperationVariant::FillVideoEmbeddings:
    case OperationVariant::UpdateImageClusters:
    case OperationVariant::ExtendGroups: return indexing_inference_available(services);
    case OperationVariant::FillFaceImageEmbeddings:
    case OperationVariant::FillFaceVideoEmbeddings:
    case OperationVariant::ExtendFaces: return face_inference_available(services);
    case OperationVariant::ScanFolder:
    case OperationVariant::UpdateCounts:
    case OperationVariant::ProcessFileChanges: return true;
  }
  return true;
}

// ---- follow-ups --------------------------------------------------------------------------------

void enqueue_follow_up_operations(PersistentQueueHandle& queue, const FolderRecord& folder, db::Db* conn) {
  // The order of the submissions matters. They share one priority, so they line up as submitted:
  // counts, then embeddings, then the duplicate, group and face matching steps.
  const std::int64_t folder_id = folder.id;
  const bool detect_faces = folder.detect_faces;
  const bool non_repeating = folder.non_repeating_groups;
  const std::string label = folders::folder_display_name(folder.path, folder.name);
  const auto& services = queue.services();
  const bool image = indexing_inference_available(services, conn);
  // The folder's own switch is tested first, so the face settings are not read for a folder
  // without face detection.
  const bool face_work = detect_faces && face_inference_available(services, conn);
  // Follow-ups go in at priority 1. Lower numbers sort first, so the jobs of enqueue_extension, at
  // 0, are listed ahead of them. The description is formatted now and so holds the folder's name
  // at the time of submission.
  auto submit = [&](OperationKind op, std::string_view name, std::string_view description) {
    queue.submit_operation(std::move(op), 1, std::string(name), fmt::format(fmt::runtime(description), label));
  };
  submit(OperationKind::of(OperationVariant::UpdateCounts, folder_id), "Updating counts", "Updating media counts for {}");
  // The count has been submitted by now, since it needs no model. What follows is left out when
  // neither kind of inference is available.
  if (!image && !face_work) {
    log()->info("Indexing and face detection are paused for {} until local models or paid hosted inference are enabled",
                label);
    return;
  }
  if (image) {
    submit(OperationKind::of(OperationVariant::FillImageEmbeddings, folder_id), "Indexing images",
           "Generating image embeddings for {}");
    submit(OperationKind::of(OperationVariant::FillVideoEmbeddings, folder_id), "Indexing videos",
           "Generating video embeddings for {}");
  }
  if (face_work) {
    submit(OperationKind::of(OperationVariant::FillFaceImageEmbeddings, folder_id), "Detecting faces",
           "Detecting faces in images for {}");
    submit(OperationKind::of(OperationVariant::FillFaceVideoEmbeddings, folder_id), "Detecting faces in videos",
           "Detecting faces in videos for {}");
  }
  // Uses the same condition as the embedding jobs, so these two are submitted just when the image
  // and video embeddings were, and after them.
  if (image) {
    submit(OperationKind::of(OperationVariant::UpdateImageClusters, folder_id), "Finding duplicates",
           "Updating duplicate detection for {}");
    submit(OperationKind::extend_groups(folder_id, non_repeating), "Updating groups",
           "Auto-assigning images to groups for {}");
  }
  if (face_work) {
    submit(OperationKind::of(OperationVariant::ExtendFaces, folder_id), "Matching faces", "Matching faces for {}");
  }
}

// Calling it again while the jobs still wait does not add a second set: a submission whose dedup
// key matches a waiting job is merged into it when stored. Submission itself does not wait for the
// store.
Result<void> enqueue_follow_ups_for_all_folders(PersistentQueueHandle& queue) {
  auto list = folders::list_folders(queue.library_dir());
  if (!list) return list.error();
  for (const auto& folder : *list) {
    enqueue_follow_up_operations(queue, folder);
  }
  return {};
}

namespace {

// Writes the job straight through the caller's connection, past the submit queue and the in-memory
// copy. The copy learns of it at the next reload, and an idle worker finds it when woken or when
// its idle wait runs out; wake_queue_worker brings about both.
jobs::EnqueueOutcome enqueue_extension(db::Db& db, const OperationKind& op, std::string_view name,
                                       std::string_view description) {
  std::string path;
  std::optional<std::string> folder_name;
  {
    // The statement lives only in this block, so the read is over before the enqueue uses the same
    // connection.
    auto stmt = db.prepare("SELECT path, name FROM folders WHERE id = ?1");
    stmt.bind(1, op.folder_id);
    // An id without a folder row throws, so no job is stored for a folder that does not exist.
    if (!stmt.step()) throw db::Error("Query returned no rows");
    path = stmt.column_text(0);
    folder_name = stmt.column_optional_text(1);
  }
  jobs::NewPersistentJob job;
  job.dedup_key = dedup_key_for_operation(op);
  job.kind = std::string(operation_kind_name(op));
  job.entity_id = operation_entity_id(op);
  job.payload_json = operation_kind_to_json(op);
  job.name = std::string(name);
  job.description = fmt::format(fmt::runtime(description), folders::folder_display_name(path, folder_name));
  // Zero sorts before the 1 that enqueue_follow_up_operations gives its jobs.
  job.priority = 0;
  job.max_attempts = kMaxAttempts;
  return jobs::enqueue_persistent_job(db, job, jobs::current_time_ms());
}

}  // namespace

jobs::EnqueueOutcome enqueue_extend_faces(db::Db& db, std::int64_t folder_id) {
  return enqueue_extension(db, OperationKind::of(OperationVariant::ExtendFaces, folder_id), "Matching faces",
                           "Matching faces for {}");
}

// `non_repeating` travels in the payload and is not part of the dedup key: folder 12 gives
// "extend_groups:12" with either value.
jobs::EnqueueOutcome enqueue_extend_groups(db::Db& db, std::int64_t folder_id, bool non_repeating) {
  return enqueue_extension(db, OperationKind::extend_groups(folder_id, non_repeating), "Updating groups",
                           "Auto-assigning images to groups for {}");
}

// ---- commands ------------------------------------------------------------------------------------

nlohmann::json get_queue_status(PersistentQueueHandle& queue) {
  // Work a command handed over just before (add_folder's scan) is not in the store until the
  // persister writes it: a status read before would say idle with that work still to do.
  constexpr std::chrono::seconds kStoreWait{10};
  // Running out of time does not fail the command. It logs the fact and answers with what the
  // store holds by then.
  if (!queue.wait_for_submitted(kStoreWait)) {
    log()->warn("Queue status read with operations submitted but not stored yet");
  }
  // Reads the store again, which also brings in jobs written straight into the table. If that read
  // fails, the snapshot below is the status published last.
  queue.refresh_queue_status();
  return queue_status_to_json(queue.status_snapshot());
}

// Works on a connection of its own and changes only the stored row; the in-memory copy follows
// with the refresh at the end.
Result<void> cancel_queue_operation(PersistentQueueHandle& queue, const std::string& id) {
  auto opened = db::open_library_database(queue.library_dir());
  if (!opened) return opened.error();
  // The failure is carried past the close, so the connection is closed on both paths. If the close
  // fails too, its error is the one returned.
  std::optional<db::Error> failure;
  try {
    jobs::cancel_persistent_job(*opened, id);
  } catch (const db::Error& e) {
    failure = e;
  }
  auto closed = db::close_database(std::move(*opened));
  if (!closed) return closed.error();
  if (failure) {
    return app_error_from_context_error(failure->what(), "cancel_queue_operation", {{"job_id", id}},
                                        "Failed to cancel persistent queue operation",
                                        "Could not cancel the queued operation", "Please try again");
  }
  // Without this the cancelled job would stay in the copy, and so in the status, until some other
  // reload.
  queue.refresh_queue_status();
  return {};
}

}  // namespace queue

// ---- the handle and its two tasks -------------------------------------------------------------

using queue::log;

// A null sink is replaced by one that does nothing, so the emitting code needs no null test. The
// worker id is new for each handle and marks the claims this handle makes.
PersistentQueueHandle::PersistentQueueHandle(std::shared_ptr<EventSink> events,
                                             library_services::LibraryServices services,
                                             queue::QueueTimings timings)
    : events_(events ? std::move(events) : std::make_shared<NullEventSink>()),
      services_(std::move(services)),
      timings_(timings),
      worker_id_(jobs::new_uuid_v4()) {}

PersistentQueueHandle::~PersistentQueueHandle() {
  // The tasks hold the handle alive while they run, so here they have all ended; only the
  // thread objects remain to be joined or detached.
  std::lock_guard lock(tasks_mutex_);
  for (auto& t : threads_) {
    if (t.joinable()) {
      // The last reference can go away on one of these threads, when its lambda is destroyed. A
      // thread cannot join itself, so that one is detached.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
}

std::shared_ptr<PersistentQueueHandle> PersistentQueueHandle::start(std::shared_ptr<EventSink> events,
                                                                    library_services::LibraryServices services,
                                                                    queue::QueueTimings timings,
                                                                    ExternalTracker tracker) {
  // The handle must be owned by a shared_ptr before the first spawn_tracked call, which uses
  // shared_from_this.
  std::shared_ptr<PersistentQueueHandle> queue(
      new PersistentQueueHandle(std::move(events), std::move(services), timings));
  queue->external_ = std::move(tracker);
  auto opened = db::open_library_database(queue->library_dir());
  if (!opened) {
    log()->warn("Failed to open persistent queue during startup: {}", opened.error().display_message);
  } else {
    try {
      // Done before the worker thread exists, so that a job this handle has just claimed cannot be
      // taken for one interrupted by a restart. A failure here is logged and the queue starts all
      // the same.
      jobs::recover_running_jobs(*opened, queue::kApplicationRestarted, false);
    } catch (const db::Error& e) {
      log()->warn("Failed to recover interrupted queue operations: {}", e.what());
    }
    auto closed = db::close_database(std::move(*opened));
    if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
  }
  // The first status goes out before the threads start, so the recovered jobs are already in the
  // copy when they look at it.
  queue->refresh_queue_status();
  // The kept connection is opened beside the start, and the persister's before its first
  // submission arrives: at start-up every open is a fresh one that reads the whole schema, and each
  // of the two was a few milliseconds on the way to the first job.
  if (opened) {
    // The raw pointer stays valid because the thread created by spawn_tracked holds a shared_ptr
    // to the handle. SQLite checkpoints and removes a WAL file when the last connection closes;
    // one kept open means the short-lived connections here are not the last.
    queue->spawn_tracked([q = queue.get()] {
      // Nothing reads the member: it only has to be open, and it goes once every task has ended.
      if (auto keep = db::open_library_database(q->library_dir())) q->keep_wal_open_.emplace(std::move(*keep));
    });
  }
  queue->spawn_tracked([q = queue.get()] { q->run_persister(); });
  queue->spawn_tracked([q = queue.get()] { q->run_worker(); });
  queue->spawn_tracked([q = queue.get()] { q->run_status_publisher(); });
  return queue;
}

// Does nothing, and says nothing, once the handle is cancelled or shut down, or when the external
// tracker refuses the task. An accepted task runs on a thread of its own that keeps the handle
// alive.
void PersistentQueueHandle::spawn_tracked(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_ || cancel_.is_cancelled()) return;
  if (external_.enter && !external_.enter()) return;
  // Counted under the mutex before the thread exists, so shutdown cannot see zero live tasks while
  // one is about to start. task_ended takes it off again.
  ++live_tasks_;
  auto self = shared_from_this();
  threads_.emplace_back([self, task = std::move(task)] {
    // An exception that leaves a thread's function ends the process. Catching it here also lets
    // task_ended run, without which shutdown would wait for its whole deadline.
    try {
      task();
    } catch (const std::exception& e) {
      log()->error("Tracked task ended with an error: {}", e.what());
    }
    self->task_ended();
  });
}

// Does not block. The first holder gets the names object shared through the handle; one that
// overlaps with it gets a private, empty object instead of waiting for the lock.
PersistentQueueHandle::ReadingNames::ReadingNames(PersistentQueueHandle& queue)
    : lock_(queue.reading_names_mutex_, std::try_to_lock) {
  if (lock_.owns_lock()) {
    // Made at first use and left on the handle, so a later holder finds what earlier ones put in.
    if (!queue.reading_names_) queue.reading_names_.emplace();
    names_ = &*queue.reading_names_;
  } else {
    names_ = &own_.emplace();
  }
}

// Signals the threads and returns at once; shutdown is the call that also waits for them.
void PersistentQueueHandle::request_stop() {
  cancel_.cancel();
  wake_all_waits();
}

// Call it after the token is cancelled. The waits on these conditions test the token when woken,
// and a thread woken before the change would go back to sleep.
void PersistentQueueHandle::wake_all_waits() {
  wake_cv_.notify_all();
  submit_cv_.notify_all();
  { std::lock_guard lock(submit_mutex_); }
  stored_cv_.notify_all();
  // The publisher looks at the token under active_mutex_; taking it here means the notification
  // cannot fall between its look and its wait.
  { std::lock_guard lock(active_mutex_); }
  active_cv_.notify_all();
}

// The caller owns the flag and should look at it: true tells the watcher to stop. The map keeps a
// weak reference, so dropping the flag is all a watcher does to leave.
std::shared_ptr<std::atomic<bool>> PersistentQueueHandle::register_folder_watcher(std::int64_t folder_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(watchers_mutex_);
  // Entries of watchers that are gone are cleared here, at the next registration for any folder,
  // so the map does not grow with each restart of a watcher.
  std::erase_if(watchers_, [](const auto& entry) { return entry.second.expired(); });
  watchers_.emplace(folder_id, flag);
  return flag;
}

// Only raises the flags and does not wait for the watchers to end. An entry whose watcher has
// already gone no longer locks and is skipped.
void PersistentQueueHandle::stop_folder_watchers(std::int64_t folder_id) {
  std::lock_guard lock(watchers_mutex_);
  auto [begin, end] = watchers_.equal_range(folder_id);
  for (auto it = begin; it != end; ++it) {
    if (auto flag = it->second.lock()) flag->store(true);
  }
}

// Counts a watcher that is alive and has not been told to stop. After stop_folder_watchers the
// answer is no at once, even if the old watcher is still finishing.
bool PersistentQueueHandle::has_folder_watcher(std::int64_t folder_id) {
  std::lock_guard lock(watchers_mutex_);
  auto [begin, end] = watchers_.equal_range(folder_id);
  return std::any_of(begin, end, [](const auto& entry) {
    auto flag = entry.second.lock();
    return flag && !flag->load();
  });
}

void PersistentQueueHandle::task_ended() {
  {
    std::lock_guard lock(tasks_mutex_);
    --live_tasks_;
    tasks_cv_.notify_all();
  }
  // Pairs with the `enter` in spawn_tracked, once for each accepted task, and runs after
  // tasks_mutex_ has been released.
  if (external_.leave) external_.leave();
}

// Cancels, wakes the waiting threads and gives them until the deadline. True means all tasks ended
// in time. Jobs still in the store are not lost on false; the next start's recovery picks them up.
bool PersistentQueueHandle::shutdown(std::chrono::milliseconds deadline) {
  cancel_.cancel();
  wake_all_waits();
  std::vector<std::thread> threads;
  bool in_time = false;
  {
    std::unique_lock lock(tasks_mutex_);
    // Set under the same mutex spawn_tracked takes, so no task can be added from here on and the
    // count can only fall.
    shut_down_ = true;
    in_time = tasks_cv_.wait_for(lock, deadline, [&] { return live_tasks_ == 0; });
    // The threads are taken out under the lock but joined without it, since an ending task needs
    // that mutex in task_ended. The destructor then finds an empty list.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // A detached thread still holds its shared_ptr, so the handle outlives this call until that
    // thread ends.
    if (in_time && t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
  }
  if (!in_time) log()->warn("Shutdown deadline reached; unfinished durable work will resume on restart");
  return in_time;
}

// Returns before anything is stored; wait_for_submitted is the way to wait for that. Once the
// persister has closed the queue, the operation is logged as failed and dropped.
void PersistentQueueHandle::submit_operation(queue::OperationKind operation, std::uint8_t priority, std::string name,
                                             std::string description) {
  {
    std::lock_guard lock(submit_mutex_);
    if (!submit_closed_) {
      // The time of submission is kept because count_running_since compares it with the moment a
      // running count was claimed.
      submit_queue_.push_back(QueuedOperation{std::move(operation), priority, std::move(name), std::move(description),
                                              std::chrono::steady_clock::now()});
      // Raised under the same lock as the push. The counter is not lowered, so wait_for_submitted
      // can compare it with `stored_count_`.
      ++submitted_count_;
      submit_cv_.notify_one();
      return;
    }
  }
  log()->error("Failed to submit operation to the persistent queue");
}

// For jobs that reached the table without the persister. It wakes the worker and also reloads the
// copy, which would not list those jobs otherwise.
void PersistentQueueHandle::wake_queue_worker() {
  bool stopped = false;
  {
    std::lock_guard lock(wake_mutex_);
    stopped = worker_stopped_;
    // Wakes are counted, so one sent while the worker is busy is still there when it next goes to
    // wait.
    if (!stopped) ++wake_messages_;
  }
  if (stopped) log()->warn("Failed to wake the persistent queue worker");
  else wake_cv_.notify_one();
  refresh_queue_status();
}

// Waits for what was submitted before the call and no more. With 5 submitted and 3 stored it waits
// for the fifth; a sixth that arrives meanwhile does not prolong it. A failed store or
// cancellation ends the wait early.
bool PersistentQueueHandle::wait_for_submitted(std::chrono::milliseconds limit) {
  std::unique_lock lock(submit_mutex_);
  const std::uint64_t target = submitted_count_;
  const std::uint64_t failures = store_failures_;
  stored_cv_.wait_for(lock, limit, [&] {
    return stored_count_ >= target || store_failures_ != failures || cancel_.is_cancelled();
  });
  // The wait also ends on failure, cancellation or timeout, so the count is tested again to tell
  // success from those.
  return stored_count_ >= target;
}

queue::QueueStatus PersistentQueueHandle::status_snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Replaces the in-memory copy with the store's active jobs and publishes the result. When the
// store cannot be opened or read, the old copy and the old status stay.
void PersistentQueueHandle::refresh_queue_status() {
  std::optional<db::Db> conn;
  if (auto failed = queue::open_if_closed(conn, library_dir())) {
    log()->warn("Failed to refresh persistent queue status: {}", *failed);
    return;
  }
  std::optional<std::string> active_error;
  try {
    // Under the writer lock every change the queue's threads committed is in the copy already,
    // and none can commit between this read and the copy's replacement.
    std::lock_guard write(write_mutex_);
    reload_active_jobs(*conn);
  } catch (const db::Error& e) {
    active_error = e.what();
  }
  if (active_error) {
    log()->warn("Failed to read persistent queue status: {}", *active_error);
  } else {
    // Runs after write_mutex_ is released, so building and sending the status does not hold up the
    // queue's writes. `always` sends it even if the publisher thread has just sent the same
    // version.
    publish_status(conn, true);
  }
  // publish_status drops the connection when reading the folder names fails, so there may be
  // nothing left to close.
  if (conn) {
    auto closed = db::close_database(std::move(*conn));
    if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
  }
}

// The caller must hold write_mutex_, or a job committed between the read and the swap would be
// missing from the copy. active_mutex_ is taken only after the database read, so readers of the
// copy do not wait for the disk.
void PersistentQueueHandle::reload_active_jobs(db::Db& conn) {
  std::vector<std::int64_t> rows;
  auto listed = jobs::list_active_jobs(conn, &rows);
  std::map<std::string, ActiveJob> fresh;
  for (std::size_t k = 0; k < listed.size(); ++k) {
    // The key is copied out first because the same entry is moved from on the next line. `rows[k]`
    // is the rowid of `listed[k]`.
    std::string id = listed[k].id;
    fresh.emplace(std::move(id), ActiveJob{std::move(listed[k]), rows[k], std::nullopt});
  }
  std::lock_guard lock(active_mutex_);
  // The row of a job whose end is still unwritten says "running"; no worker runs it.
  if (unwritten_end_) {
    if (auto it = fresh.find(*unwritten_end_); it != fresh.end()) it->second.job.state = jobs::JobState::Retry;
  }
  // Errors are kept only for active jobs; one whose job has left the list would otherwise stay for
  // good.
  std::erase_if(job_errors_, [&](const auto& entry) { return !fresh.contains(entry.first); });
  // The store does not know when this worker claimed its job; the copy does.
  for (auto& [id, active] : fresh) {
    // Carried over only if both sides say running. Otherwise the claim time stays empty, and
    // count_running_since passes the job over.
    if (auto it = active_.find(id); it != active_.end() && active.job.state == jobs::JobState::Running &&
                                    it->second.job.state == jobs::JobState::Running) {
      active.claimed_at = it->second.claimed_at;
    }
  }
  active_.swap(fresh);
  ++active_version_;
}

// Adds the job to the copy or replaces its entry. The worker passes the claim time; the persister,
// which adds jobs not yet claimed, leaves it out.
void PersistentQueueHandle::note_job(const jobs::PersistentJob& job, std::int64_t row,
                                     std::optional<std::chrono::steady_clock::time_point> claimed_at) {
  {
    std::lock_guard lock(active_mutex_);
    active_.insert_or_assign(job.id, ActiveJob{job, row, claimed_at});
    // A new attempt has begun, so the error of the previous one no longer applies to the folder.
    if (job.state == jobs::JobState::Running) job_errors_.erase(job.id);
    ++active_version_;
  }
  active_cv_.notify_all();
}

// Finds a running count that began late enough to cover the request, and returns its job id. The
// persister then stores no new job for that request.
std::optional<std::string> PersistentQueueHandle::count_running_since(std::int64_t folder_id,
                                                                      std::chrono::steady_clock::time_point submitted) {
  const std::string entity = std::to_string(folder_id);
  std::lock_guard lock(active_mutex_);
  for (const auto& [id, active] : active_) {
    if (active.job.kind != "update_counts" || active.job.entity_id != entity) continue;
    if (active.job.state != jobs::JobState::Running || !active.claimed_at || unwritten_end_ == id) continue;
    // Must be strictly later. A request made at 10 s is covered by a count claimed at 12 s, which
    // reads the folder afterwards; one claimed at 9 s may have read it before the change.
    if (*active.claimed_at > submitted) return id;
  }
  return std::nullopt;
}

// Changes one job in the copy without reading the store. An id the copy does not hold is ignored,
// and a state that is not active removes the job together with its error.
void PersistentQueueHandle::note_job_state(const std::string& id, jobs::JobState state,
                                           const std::optional<std::string>& last_error) {
  {
    std::lock_guard lock(active_mutex_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    if (queue::is_active(state)) {
      it->second.job.state = state;
      it->second.job.last_error = last_error;
    } else {
      active_.erase(it);
      job_errors_.erase(id);
    }
    ++active_version_;
  }
  active_cv_.notify_all();
}

// Works in three steps: copy the jobs under active_mutex_, sort them and load the folder names
// without a lock, then store and emit under status_mutex_. `always` skips the test for an
// unchanged version.
void PersistentQueueHandle::publish_status(std::optional<db::Db>& conn, bool always) {
  std::vector<ActiveJob> ordered;
  std::uint64_t version = 0;
  std::optional<AppError> problem;
  {
    std::lock_guard lock(active_mutex_);
    // The version is read under the same lock as the jobs, so it names exactly the copy this
    // status is built from.
    version = active_version_;
    if (!always && version == published_version_.load()) return;
    problem = write_problem_;
    ordered.reserve(active_.size());
    for (const auto& entry : active_) ordered.push_back(entry.second);
  }
  // The order of list_active_jobs: running first, then priority, then age, then rowid.
  std::sort(ordered.begin(), ordered.end(), [](const ActiveJob& a, const ActiveJob& b) {
    // False sorts before true, so the flag that means "not running" puts the running jobs first.
    const bool a_waits = a.job.state != jobs::JobState::Running;
    const bool b_waits = b.job.state != jobs::JobState::Running;
    return std::tie(a_waits, a.job.priority, a.job.created_at, a.row) <
           std::tie(b_waits, b.job.priority, b.job.created_at, b.row);
  });
  std::vector<jobs::PersistentJob> active_jobs;
  active_jobs.reserve(ordered.size());
  for (auto& entry : ordered) active_jobs.push_back(std::move(entry.job));
  std::optional<std::map<std::int64_t, std::string>> names;
  std::optional<std::string> names_error;
  // Trouble with the names does not stop the status; the entries then show the descriptions stored
  // with the jobs.
  if (auto failed = queue::open_if_closed(conn, library_dir())) {
    names_error = *failed;
  } else {
    try {
      std::map<std::int64_t, std::string> map;
      auto stmt = conn->prepare("SELECT id, path, name FROM folders");
      while (stmt.step()) {
        map[stmt.column_int64(0)] = folders::folder_display_name(stmt.column_text(1), stmt.column_optional_text(2));
      }
      names = std::move(map);
    } catch (const db::Error& e) {
      names_error = e.what();
      conn.reset();
    }
  }
  if (names_error) log()->warn("Failed to load folder names for queue status: {}", *names_error);
  queue::QueueStatus status = queue::build_queue_status(active_jobs, names);
  status.problem = std::move(problem);
  // Held across the emit so that status events leave in the order the statuses were stored; a
  // status built from an older copy than the one published last is dropped.
  std::lock_guard lock(status_mutex_);
  const std::uint64_t published = published_version_.load();
  // With version 8 already published, a status built from version 7 is dropped here, whatever
  // `always` says.
  if (version < published || (!always && version == published)) return;
  status_ = std::move(status);
  // Atomic because the publisher compares it under active_mutex_, not under the status_mutex_ held
  // here.
  published_version_.store(version);
  published_at_ = std::chrono::steady_clock::now();
  // A sink that throws must not end the thread that publishes, which can be the worker or the
  // persister. status_mutex_ is held during the call, and status_snapshot and refresh_queue_status
  // take it too, so the sink must not call them from here.
  try {
    events_->emit("queue-status", queue::queue_status_to_json(status_));
  } catch (const std::exception& e) {
    log()->warn("Failed to emit queue-status: {}", e.what());
  }
}

// Sends changes at a limited rate: a burst within one interval becomes a single event showing the
// latest copy.
void PersistentQueueHandle::run_status_publisher() {
  std::optional<db::Db> conn;
  for (;;) {
    {
      std::unique_lock lock(active_mutex_);
      active_cv_.wait(lock, [&] { return cancel_.is_cancelled() || active_version_ != published_version_.load(); });
    }
    // At shutdown the worker and the persister publish their last changes themselves.
    if (cancel_.is_cancelled()) return;
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(status_mutex_);
      // Counted from the last status sent by any thread, so a refresh or an idle worker's status
      // also pushes this one back.
      due = published_at_ + timings_.status_interval;
    }
    const auto now = std::chrono::steady_clock::now();
    // The cast cuts off the fraction, so one millisecond is added to avoid waking early: 4.7 ms
    // left becomes a wait of 5 ms. Cancellation cuts the wait short.
    if (due > now && cancel_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                      std::chrono::milliseconds(1))) {
      return;
    }
    publish_status(conn, false);
  }
}

namespace {

// The most submissions stored in one transaction. A burst of file changes arrives faster than one
// transaction per submission can store it, and every one of those took the writer lock from the
// worker between its jobs; a larger batch would only hold the first of them back longer.
constexpr std::size_t kPersistBatch = 64;

}  // namespace

// Takes up to kPersistBatch submissions at a time, stores them in one transaction and repeats a
// failed batch until it is in. It ends only when the worker has stopped and the queue is empty,
// since a running job may still submit work.
void PersistentQueueHandle::run_persister() {
  std::optional<db::Db> conn;
  (void)queue::open_if_closed(conn, library_dir());  // a failure is met again at the first store
  for (;;) {
    std::vector<QueuedOperation> messages;
    {
      std::unique_lock lock(submit_mutex_);
      submit_cv_.wait(lock, [&] { return !submit_queue_.empty() || cancel_.is_cancelled(); });
      // The channel is looked at before the cancellation, so queued messages are stored first.
      while (!submit_queue_.empty() && messages.size() < kPersistBatch) {
        messages.push_back(std::move(submit_queue_.front()));
        submit_queue_.pop_front();
      }
    }
    // Reached only after cancellation, because the wait above otherwise ends with something in the
    // queue.
    if (messages.empty()) {
      bool stopped = false;
      {
        std::lock_guard lock(wake_mutex_);
        stopped = worker_stopped_;
      }
      bool empty = false;
      {
        std::lock_guard lock(submit_mutex_);
        empty = submit_queue_.empty();
        // Closing happens under the same lock as the test for empty. A late submission is either
        // seen here, and stored in the next round, or finds the queue closed and is logged.
        if (stopped && empty) submit_closed_ = true;
      }
      if (stopped && empty) {
        // The publisher has ended with the cancellation: what was stored since goes out here.
        publish_status(conn, false);
        return;
      }
      // After cancellation the wait above returns at once, so this pause keeps the loop from
      // spinning while the worker finishes its job.
      std::this_thread::sleep_for(timings_.drain_pause);
      continue;
    }
    std::vector<jobs::NewPersistentJob> new_jobs;
    // The jobs are built once, outside the retry loop; a repeated try stores the same records.
    new_jobs.reserve(messages.size());
    for (const auto& message : messages) {
      const auto& op = message.operation;
      jobs::NewPersistentJob& job = new_jobs.emplace_back();
      job.dedup_key = queue::dedup_key_for_operation(op);
      job.payload_json = queue::operation_kind_to_json(op);
      job.kind = std::string(queue::operation_kind_name(op));
      job.entity_id = queue::operation_entity_id(op);
      job.name = message.name;
      job.description = message.description;
      job.priority = message.priority;
      job.max_attempts = queue::kMaxAttempts;
    }
    // Per message, in order: the job stored or merged into, or the running count that answers it.
    std::vector<std::optional<jobs::EnqueueOutcome>> outcomes;
    std::vector<std::optional<std::string>> merged_into;
    bool stored = false;
    // There is no limit on the tries: until the commit these submissions exist only in memory, and
    // giving up would lose them.
    while (!stored) {
      std::string error;
      // Each try starts with clean results, because those of a failed transaction would name jobs
      // that were not stored.
      outcomes.assign(messages.size(), std::nullopt);
      merged_into.assign(messages.size(), std::nullopt);
      if (auto failed = queue::open_if_closed(conn, library_dir())) {
        error = "failed to open persistent queue: " + *failed;
      } else {
        // Held from the transaction until the new jobs are in the copy, so a reload cannot slip in
        // between and publish without them.
        std::lock_guard write(write_mutex_);
        std::vector<std::int64_t> rows(messages.size(), 0);
        try {
          std::optional<db::Transaction> tx;
          try {
            tx.emplace(*conn);
          } catch (const db::Error& e) {
            // Adds which step failed to the message but passes on both codes of the original
            // error.
            throw db::Error(fmt::format("failed to start persistent job enqueue transaction: {}", e.what()), e.code(),
                            e.extended_code());
          }
          // One time stamp serves the whole batch. Where times are equal, the status sort falls
          // back on the rowid, which follows the order of submission.
          const std::int64_t now = jobs::current_time_ms();
          for (std::size_t k = 0; k < messages.size(); ++k) {
            const auto& op = messages[k].operation;
            // A count asked for before the folder's running count was claimed is that count's: a
            // burst of file changes otherwise recounted the folder once per batch.
            if (op.variant == queue::OperationVariant::UpdateCounts) {
              if (auto running = count_running_since(op.folder_id, messages[k].submitted_at)) {
                merged_into[k] = *running;
                continue;
              }
            }
            outcomes[k] = jobs::enqueue_persistent_job(*conn, new_jobs[k], now);
            // Must be read right after the insert, on the same connection: the next insert in this
            // loop would replace the value.
            if (outcomes[k]->enqueued) rows[k] = conn->last_insert_rowid();
          }
          try {
            tx->commit();
          } catch (const db::Error& e) {
            throw db::Error(fmt::format("failed to commit persistent job enqueue transaction: {}", e.what()), e.code(),
                            e.extended_code());
          }
          stored = true;
        } catch (const db::Error& e) {
          error = e.what();
          conn.reset();
        }
        if (stored) {
          bool unknown = false;
          for (std::size_t k = 0; k < messages.size(); ++k) {
            // No outcome means a running count answers the request; no row was written and the
            // copy needs no change.
            if (!outcomes[k]) continue;
            if (outcomes[k]->enqueued) {
              note_job(outcomes[k]->job, rows[k]);
              continue;
            }
            // Merged into a waiting job: the copy has it, unless that job was written straight
            // into the table and no refresh has read it yet.
            std::lock_guard lock(active_mutex_);
            unknown = unknown || active_.count(outcomes[k]->job.id) == 0;
          }
          if (unknown) {
            try {
              // One reload serves the batch, however many of its jobs were unknown. write_mutex_
              // is still held, as reload_active_jobs needs.
              reload_active_jobs(*conn);
            } catch (const db::Error& e) {
              log()->warn("Failed to read persistent queue status: {}", e.what());
              conn.reset();
            }
          }
        }
      }
      // Called after each try: a failure can set the problem shown in the status, a success clears
      // it.
      note_write_outcome(stored ? std::nullopt : std::optional<std::string>(error));
      if (!stored) {
        log()->warn("Failed to persist queued operation; retrying: {}", error);
        // A status asked for meanwhile need not wait for a store that may fail for long (a full
        // disk): it says why the queue cannot write. A busy library is only a wait.
        if (error.find("database is locked") == std::string::npos) {
          {
            std::lock_guard lock(submit_mutex_);
            ++store_failures_;
          }
          stored_cv_.notify_all();
        }
        std::this_thread::sleep_for(timings_.persist_retry_pause);
      }
    }
    {
      // In the copy now (note_job above), or answered by the running count: a status built from
      // here on lists them.
      std::lock_guard lock(submit_mutex_);
      // Counts merged submissions too. submitted_count_ went up for each message, so
      // wait_for_submitted would otherwise not reach its target.
      stored_count_ += messages.size();
    }
    stored_cv_.notify_all();
    std::uint64_t wakes = 0;
    for (std::size_t k = 0; k < messages.size(); ++k) {
      if (merged_into[k]) {
        log()->info("Queue: deduplicated persistent job {}", *merged_into[k]);
        continue;
      }
      log()->info("Queue: {} persistent job {}", outcomes[k]->enqueued ? "enqueued" : "deduplicated",
                  outcomes[k]->job.id);
      // Only new rows call for a wake; a merged job was announced when it was first stored. A
      // batch of 5 with 2 merged sends 3 wakes.
      if (outcomes[k]->enqueued) ++wakes;
    }
    if (wakes > 0) {
      bool stopped = false;
      {
        std::lock_guard lock(wake_mutex_);
        stopped = worker_stopped_;
        if (!stopped) wake_messages_ += wakes;
      }
      if (stopped) log()->error("Failed to wake persistent queue worker");
      else wake_cv_.notify_one();
    }
  }
}

// False means cancelled and nothing else. A timeout also returns true, so the worker looks at the
// store again even without a wake, for instance for a retry that has come due.
bool PersistentQueueHandle::wait_for_queue_wake() {
  std::unique_lock lock(wake_mutex_);
  wake_cv_.wait_for(lock, timings_.idle_wait, [&] { return wake_messages_ > 0 || cancel_.is_cancelled(); });
  if (cancel_.is_cancelled()) return false;
  // Takes one message per call. Two waiting messages therefore let the worker pass here twice
  // without sleeping.
  if (wake_messages_ > 0) --wake_messages_;
  return true;
}

// Records how a job ended and repeats the write until it succeeds, is refused for good or the
// queue is cancelled. Returns the state written, or none in the last two cases.
std::optional<jobs::JobState> PersistentQueueHandle::write_job_end(std::optional<db::Db>& conn,
                                                                   const jobs::PersistentJob& job, const JobEnd& end) {
  // `end.error` must be set unless the job completed or waits for a connection; the last branch
  // reads it without a test.
  const std::optional<std::string> message =
      end.completed ? std::nullopt
                    : std::optional<std::string>(end.waiting ? std::string(queue::kWaitingForConnection)
                                                             : end.error->display_message);
  // Waiting for a connection is not a failure to show on the folder, so no error is kept for it.
  const bool keeps_error = !end.completed && !end.waiting;
  // As the folder card tells it: which job failed, then why.
  std::optional<AppError> kept;
  if (keeps_error) {
    kept = *end.error;
    kept->values["job"] = job.name;
  }
  auto pause = timings_.end_write_first_pause;
  bool held = false;  // shown waiting, as no worker holds it while its end is unwritten
  for (;;) {
    std::optional<std::string> failure;
    std::optional<jobs::JobState> state;
    bool passes = true;  // the write can go through later: a full, busy, read-only or failing disk
    if (auto failed = queue::open_if_closed(conn, library_dir())) {
      failure = *failed;
    } else {
      std::lock_guard write(write_mutex_);
      try {
        if (end.completed) {
          jobs::complete_persistent_job(*conn, job.id);
          state = jobs::JobState::Completed;
        } else if (end.waiting) {
          // Waiting for a service and a full disk use fixed delays from the timings. Other
          // failures go by the attempt number through retry_delay_ms: the third attempt is
          // followed by 4000 ms.
          state = jobs::fail_job(*conn, job.id, *message, timings_.remote_unavailable_delay_ms, false);
        } else if (is_disk_full(*end.error)) {
          state = jobs::fail_job(*conn, job.id, *message, timings_.disk_full_delay_ms, false);
        } else {
          state = jobs::fail_job(*conn, job.id, *message, queue::retry_delay_ms(job.attempt), true);
        }
      } catch (const db::Error& e) {
        failure = e.what();
        // Only a failed write can clear this flag. A database that could not even be opened is
        // always tried again.
        passes = queue::write_may_pass(e);
        conn.reset();
      }
      if (state) {
        {
          std::lock_guard lock(active_mutex_);
          if (held) unwritten_end_.reset();
          // The error is kept only while the job will be retried; a job that has failed for good
          // leaves the copy, and its error goes with it.
          if (keeps_error && *state == jobs::JobState::Retry) job_errors_.insert_or_assign(job.id, *kept);
          else job_errors_.erase(job.id);
        }
        // A completed job leaves the copy after its change events (run_worker).
        if (!end.completed) note_job_state(job.id, *state, message);
      }
    }
    if (state) {
      note_write_outcome(std::nullopt);
      return state;
    }
    note_write_outcome(failure);
    if (!passes) {
      // A write refused for what it is (not for the disk) would be refused forever and hold up
      // every other job: the row is left to the next start's recovery.
      log()->error("Failed to record the end of job {}: {}", job.id, *failure);
      {
        std::lock_guard lock(active_mutex_);
        if (held) unwritten_end_.reset();
      }
      // Takes the job out of the in-memory copy only; its stored row is unchanged.
      note_job_state(job.id, jobs::JobState::Failed, message);
      return std::nullopt;
    }
    if (!held) {
      log()->error("Failed to record the end of job {}; trying again until it is written: {}", job.id, *failure);
      {
        std::lock_guard lock(active_mutex_);
        // One id is enough because a single worker runs the jobs and stays in this loop until the
        // end is settled. Reloads use it to show the job as waiting although its row says running.
        unwritten_end_ = job.id;
        if (keeps_error) job_errors_.insert_or_assign(job.id, *kept);
      }
      note_job_state(job.id, jobs::JobState::Retry, message);
      held = true;
    }
    // On cancellation the row stays marked running, and recover_running_jobs deals with it at the
    // next start.
    if (cancel_.wait_for(pause)) return std::nullopt;
    // Doubles up to the last pause. With a first pause of 100 ms and a last of 1000, say, the
    // waits are 100, 200, 400, 800 and then 1000 each time.
    pause = std::min(pause * 2, timings_.end_write_last_pause);
  }
}

namespace {

// What the status says while the queue's writes fail: the full disk, or the library that cannot
// be written, with its directory.
AppError queue_write_problem(const std::string& cause, const std::filesystem::path& library_dir) {
  // Decided by the text of the failure, because a failed open reaches this point as a message
  // without a code.
  if (is_disk_full_text(cause)) {
    AppError full = library_disk_full_error("persistent_queue", library_dir);
    full.action = "Free some space on that disk; the work goes on by itself once there is room";
    return full;
  }
  std::error_code ec;
  // The overload with an error code does not throw; if the path cannot be made absolute, it is
  // shown as it was given.
  const auto shown = std::filesystem::absolute(library_dir, ec);
  AppError error{std::nullopt, "persistent_queue", "The library at {{path}} cannot be written",
                 "Check that its disk is connected and can be written to; the work goes on by itself once it can"};
  error.values["path"] = (ec ? library_dir : shown).string();
  return error;
}

}  // namespace

// Turns the result of a write into the problem shown in the status. No failure clears the problem,
// so the first success after an outage removes the message.
void PersistentQueueHandle::note_write_outcome(const std::optional<std::string>& failure) {
  // A busy library is only a wait; the write goes through at its next try.
  if (failure && failure->find("database is locked") != std::string::npos) return;
  std::optional<AppError> problem;
  if (failure) problem = queue_write_problem(*failure, library_dir());
  {
    std::lock_guard lock(active_mutex_);
    // An unchanged problem does not raise the version, so a write failing the same way at each
    // retry does not send a status every time.
    if (write_problem_ == problem) return;
    write_problem_ = std::move(problem);
    ++active_version_;
  }
  active_cv_.notify_all();
}

// Tells whether a job of this kind is queued, running or due for retry. One whose end is still
// unwritten does not count: its run is over and only the record is outstanding.
bool PersistentQueueHandle::folder_job_in_hand(std::string_view kind, std::int64_t folder_id) {
  const std::string entity = std::to_string(folder_id);
  std::lock_guard lock(active_mutex_);
  for (const auto& [id, active] : active_) {
    if (active.job.kind == kind && active.job.entity_id == entity && unwritten_end_ != id) return true;
  }
  return false;
}

// A failing library comes before the folder's own job error, but is reported only for a folder
// with active jobs; an idle folder has nothing held up. Among several job errors, the first in
// order of job id is returned.
std::optional<AppError> PersistentQueueHandle::folder_problem(std::int64_t folder_id) {
  const std::string entity = std::to_string(folder_id);
  std::lock_guard lock(active_mutex_);
  bool has_work = false;
  std::optional<AppError> job_error;
  for (const auto& [id, active] : active_) {
    if (active.job.entity_id != entity) continue;
    has_work = true;
    if (auto it = job_errors_.find(id); it != job_errors_.end() && !job_error) job_error = it->second;
  }
  if (write_problem_ && has_work) return write_problem_;
  return job_error;
}

// Each round claims one job, decodes it, runs it and records its end; without a job it publishes
// the status and waits. Cancellation is looked at between jobs and during the waits, so a started
// operation is handed this object and runs until it returns.
void PersistentQueueHandle::run_worker() {
  // Maps the change kinds an operation returns to event names. A kind that is not listed sends no
  // event.
  static const std::map<std::string_view, std::string_view> kEvents = {
      {"faces", "faces-changed"},   {"folder", "folder-changed"}, {"images", "images-changed"},
      {"videos", "videos-changed"}, {"groups", "groups-changed"}, {"duplicates", "duplicates-changed"},
  };
  std::optional<db::Db> conn;
  while (!cancel_.is_cancelled()) {
    std::optional<jobs::PersistentJob> claimed;
    std::optional<std::string> claim_error;
    if (auto failed = queue::open_if_closed(conn, library_dir())) {
      log()->error("Failed to open persistent queue: {}", *failed);
      claim_error = "failed to open persistent queue";
    } else {
      std::lock_guard write(write_mutex_);
      jobs::ClaimDetails details;
      // Before the claim's transaction: whatever the job reads afterwards was committed by then.
      const auto claim_started = std::chrono::steady_clock::now();
      try {
        claimed = jobs::claim_next_job(*conn, worker_id_, timings_.lease_ms, &details);
      } catch (const db::Error& e) {
        claim_error = e.what();
        conn.reset();
      }
      // Still under write_mutex_, so a reload cannot read the claimed row and then have its result
      // overtaken by this one.
      if (claimed) note_job(*claimed, details.row, claim_started);
      // A failed claim has reset the connection, so this runs only after one that worked.
      if (conn && details.expired_leases > 0) {
        // Rows of another worker went back to the line; the copy cannot know which.
        try {
          reload_active_jobs(*conn);
        } catch (const db::Error& e) {
          log()->warn("Failed to read persistent queue status: {}", e.what());
          conn.reset();
        }
      }
    }
    // Also reached with no job to claim: a claim that went through shows that the store works
    // again and clears the problem.
    note_write_outcome(claim_error);
    if (claim_error) {
      log()->error("Failed to claim persistent operation: {}", *claim_error);
      std::this_thread::sleep_for(timings_.claim_failure_pause);
      continue;
    }
    if (!claimed) {
      // Falling idle: the status goes out now, not at the publisher's next turn.
      publish_status(conn, false);
      if (!wait_for_queue_wake()) break;
      continue;
    }
    const jobs::PersistentJob& job = *claimed;
    auto decoded = queue::operation_kind_from_json(job.payload_json);
    // A payload that cannot be read is recorded as an ordinary error, so the job goes through the
    // same retry rules as a failed operation and the worker moves on.
    if (auto* bad = std::get_if<queue::PayloadError>(&decoded)) {
      log()->error("Queue: invalid payload for job {}: {}", job.id, bad->message);
      const std::string text = "Invalid job payload: " + bad->message;
      (void)write_job_end(conn, job, JobEnd{false, AppError{std::nullopt, "run_queue_operation", text, ""}, false});
      continue;
    }
    const queue::OperationKind operation = std::get<queue::OperationKind>(std::move(decoded));
    const std::int64_t folder_id = operation.folder_id;
    log()->info("Queue: starting [{}] {}", job.name, job.description);
    // The lambda turns an exception into an error result, so both kinds of failure are recorded by
    // the same code below.
    Result<std::vector<std::string>> result = [&]() -> Result<std::vector<std::string>> {
      try {
        // The operation shares the worker's connection. The pointer is null if the reload after
        // the claim failed and dropped it.
        return queue::run_queue_operation(job.name, operation, *this, conn ? &*conn : nullptr);
      } catch (const std::exception& e) {
        // A fault inside a step must not take the worker down with the job left running.
        return app_error_from_boxed_error(e.what(), "run_queue_operation", {{"job_id", job.id}},
                                          "Queue operation failed unexpectedly", e.what(), kDefaultAction);
      }
    }();
    if (result) {
      log()->info("Queue: completed [{}]", job.name);
      // Written before the change events go out, so a listener that reads the store in response
      // finds the job finished.
      const bool completed = write_job_end(conn, job, JobEnd{true, std::nullopt, false}).has_value();
      for (const auto& kind : *result) {
        auto it = kEvents.find(kind);
        if (it == kEvents.end()) continue;
        // The end is already recorded at this point, so a sink that throws is ignored and the
        // remaining kinds are still sent.
        try {
          events_->emit(it->second, queue::folder_change_payload(folder_id));
        } catch (...) {
        }
      }
      // After the change events, so that the status that drops the job follows them. A completed
      // row never becomes active again, so this late update cannot undo a newer one.
      if (completed) note_job_state(job.id, jobs::JobState::Completed, std::nullopt);
      continue;
    }
    AppError error = result.error();
    // The full disk of a step's database write is this queue's library, whichever process records
    // a library directory.
    if (is_disk_full(error) && error.display_message == kLibraryDiskFull) {
      error.values["path"] = library_disk_full_error("", library_dir()).values["path"];
    }
    // An unreachable service is an expected wait and not logged as an error; write_job_end stores
    // the fixed waiting text in place of this message.
    const bool waiting = error.code == AppErrorCode::RemoteUnavailable;
    if (!waiting) log()->error("Queue: operation [{}] failed: {}", job.name, filled_display_message(error));
    (void)write_job_end(conn, job, JobEnd{false, error, waiting});
  }
  // The publisher ends on cancellation, so the worker's last changes are sent from here.
  publish_status(conn, false);
  {
    std::lock_guard lock(wake_mutex_);
    // Tells the persister that no running job can submit more work, which lets it close the queue
    // once that is empty. Later wakes are logged and not counted.
    worker_stopped_ = true;
  }
  submit_cv_.notify_all();
}

// ---- command registration ---------------------------------------------------------------------

void register_queue_commands(CommandBodies& bodies) {
  bodies.add("get_queue_status", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    // Without a queue the command still answers, with a default status: no current operation,
    // nothing pending and no problem.
    if (!app.queue) return queue::queue_status_to_json({});
    return queue::get_queue_status(*app.queue);
  });
  bodies.add("cancel_queue_operation", [](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    // Unlike the status query this cannot be answered without a queue, so it returns an error.
    if (!app.queue) return feature_unavailable_error("cancel_queue_operation");
    // `at` and `get` throw if "id" is missing or not a string, before the store is touched.
    auto done = queue::cancel_queue_operation(*app.queue, args.at("id").get<std::string>());
    if (!done) return done.error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova
