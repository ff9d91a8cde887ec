#include "folders/queue.h"

#include <limits>

#include <fmt/format.h>

#include "base/command_registry.h"
#include "base/logging.h"
#include "folders/folders.h"
#include "library/app_settings.h"

namespace kestrova {
namespace queue {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("queue");
  return logger;
}

}  // namespace

std::int64_t retry_delay_ms(std::int64_t attempt) {
  if (attempt < 1) attempt = 1;
  // 1000 × 2^(attempt−1), saturating: 2^53 × 1000 already exceeds the 64-bit range.
  if (attempt - 1 >= 53) return std::numeric_limits<std::int64_t>::max();
  const std::int64_t factor = std::int64_t{1} << (attempt - 1);
  std::int64_t out = 0;
  if (__builtin_mul_overflow(factor, std::int64_t{1000}, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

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

bool CancellationToken::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, duration, [&] { return cancelled_; });
}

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
  return fmt::format(fmt::runtime(it->second), folder_name);
}

QueueStatus build_queue_status(const std::vector<jobs::PersistentJob>& active_jobs,
                               const std::optional<std::map<std::int64_t, std::string>>& folder_names) {
  QueueStatus status;
  for (const auto& job : active_jobs) {
    QueuedOperationStatus entry;
    entry.id = job.id;
    entry.name = job.name;
    entry.description = job.description;
    entry.operation_kind = job.kind;
    auto decoded = operation_kind_from_json(job.payload_json);
    if (auto* op = std::get_if<OperationKind>(&decoded)) {
      entry.operation_kind = std::string(operation_kind_name(*op));
      if (folder_names) {
        auto it = folder_names->find(op->folder_id);
        if (it != folder_names->end()) {
          entry.folder_name = it->second;
          entry.description = description_for_kind(entry.operation_kind, it->second);
        }
      }
    }
    if (job.state == jobs::JobState::Running) {
      entry.status = "running";
    } else if (job.state == jobs::JobState::Retry && job.last_error && *job.last_error == kWaitingForConnection) {
      entry.status = "waiting_for_connection";
    } else {
      entry.status = "pending";
    }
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
  out["folder_name"] = s.folder_name ? nlohmann::json(*s.folder_name) : nlohmann::json(nullptr);
  out["name"] = s.name;
  out["description"] = s.description;
  out["status"] = s.status;
  return out;
}

}  // namespace

nlohmann::json queue_status_to_json(const QueueStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["current_operation"] =
      status.current_operation ? operation_status_to_json(*status.current_operation) : nlohmann::json(nullptr);
  out["pending_count"] = status.pending_operations.size();
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& s : status.pending_operations) pending.push_back(operation_status_to_json(s));
  out["pending_operations"] = std::move(pending);
  return out;
}

bool indexing_inference_available(const library_services::LibraryServices& services) {
  if (kestrova::is_local_indexing_enabled(services.library_dir)) return services.inference->image_model_files_exist();
  return services.account->has_oauth_session() || services.account->app_key_available();
}

bool face_inference_available(const library_services::LibraryServices& services) {
  if (kestrova::is_local_face_detection_enabled(services.library_dir)) {
    return services.inference->image_model_files_exist() && services.inference->face_model_files_exist();
  }
  return services.account->has_oauth_session() || services.account->app_key_available();
}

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

void enqueue_follow_up_operations(PersistentQueueHandle& queue, std::int64_t folder_id, bool detect_faces,
                                  bool non_repeating) {
  std::string label;
  if (auto folder = folders::get_folder(queue.library_dir(), folder_id)) {
    label = folders::folder_display_name(folder->path, folder->name);
  } else {
    label = fmt::format("folder {}", folder_id);
  }
  const auto& services = queue.services();
  const bool image = indexing_inference_available(services);
  const bool face_work = detect_faces && face_inference_available(services);
  auto submit = [&](OperationKind op, std::string_view name, std::string_view description) {
    queue.submit_operation(std::move(op), 1, std::string(name), fmt::format(fmt::runtime(description), label));
  };
  submit(OperationKind::of(OperationVariant::UpdateCounts, folder_id), "Updating counts", "Updating media counts for {}");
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

Result<void> enqueue_follow_ups_for_all_folders(PersistentQueueHandle& queue) {
  auto list = folders::list_folders(queue.library_dir());
  if (!list) return list.error();
  for (const auto& folder : *list) {
    enqueue_follow_up_operations(queue, folder.id, folder.detect_faces, folder.non_repeating_groups);
  }
  return {};
}

namespace {

jobs::EnqueueOutcome enqueue_extension(db::Db& db, const OperationKind& op, std::string_view name,
                                       std::string_view description) {
  std::string path;
  std::optional<std::string> folder_name;
  {
    auto stmt = db.prepare("SELECT path, name FROM folders WHERE id = ?1");
    stmt.bind(1, op.folder_id);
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
  job.priority = 0;
  job.max_attempts = kMaxAttempts;
  return jobs::enqueue_persistent_job(db, job, jobs::current_time_ms());
}

}  // namespace

jobs::EnqueueOutcome enqueue_extend_faces(db::Db& db, std::int64_t folder_id) {
  return enqueue_extension(db, OperationKind::of(OperationVariant::ExtendFaces, folder_id), "Matching faces",
                           "Matching faces for {}");
}

jobs::EnqueueOutcome enqueue_extend_groups(db::Db& db, std::int64_t folder_id, bool non_repeating) {
  return enqueue_extension(db, OperationKind::extend_groups(folder_id, non_repeating), "Updating groups",
                           "Auto-assigning images to groups for {}");
}

// ---- commands ------------------------------------------------------------------------------------

nlohmann::json get_queue_status(PersistentQueueHandle& queue) {
  queue.refresh_queue_status();
  return queue_status_to_json(queue.status_snapshot());
}

Result<void> cancel_queue_operation(PersistentQueueHandle& queue, const std::string& id) {
  auto opened = db::open_library_database(queue.library_dir());
  if (!opened) return opened.error();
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
  queue.refresh_queue_status();
  return {};
}

}  // namespace queue

// ---- the handle and its two tasks -------------------------------------------------------------

using queue::log;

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
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
}

std::shared_ptr<PersistentQueueHandle> PersistentQueueHandle::start(std::shared_ptr<EventSink> events,
                                                                    library_services::LibraryServices services,
                                                                    queue::QueueTimings timings,
                                                                    ExternalTracker tracker) {
  std::shared_ptr<PersistentQueueHandle> queue(
      new PersistentQueueHandle(std::move(events), std::move(services), timings));
  queue->external_ = std::move(tracker);
  auto opened = db::open_library_database(queue->library_dir());
  if (!opened) {
    log()->warn("Failed to open persistent queue during startup: {}", opened.error().display_message);
  } else {
    if (auto keep = db::open_library_database(queue->library_dir())) queue->keep_wal_open_.emplace(std::move(*keep));
    try {
      jobs::recover_running_jobs(*opened, queue::kApplicationRestarted, false);
    } catch (const db::Error& e) {
      log()->warn("Failed to recover interrupted queue operations: {}", e.what());
    }
    auto closed = db::close_database(std::move(*opened));
    if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
  }
  queue->refresh_queue_status();
  queue->spawn_tracked([q = queue.get()] { q->run_persister(); });
  queue->spawn_tracked([q = queue.get()] { q->run_worker(); });
  return queue;
}

void PersistentQueueHandle::spawn_tracked(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_ || cancel_.is_cancelled()) return;
  if (external_.enter && !external_.enter()) return;
  ++live_tasks_;
  auto self = shared_from_this();
  threads_.emplace_back([self, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log()->error("Tracked task ended with an error: {}", e.what());
    }
    self->task_ended();
  });
}

void PersistentQueueHandle::request_stop() {
  cancel_.cancel();
  wake_cv_.notify_all();
  submit_cv_.notify_all();
}

std::shared_ptr<std::atomic<bool>> PersistentQueueHandle::register_folder_watcher(std::int64_t folder_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(watchers_mutex_);
  std::erase_if(watchers_, [](const auto& entry) { return entry.second.expired(); });
  watchers_.emplace(folder_id, flag);
  return flag;
}

void PersistentQueueHandle::stop_folder_watchers(std::int64_t folder_id) {
  std::lock_guard lock(watchers_mutex_);
  auto [begin, end] = watchers_.equal_range(folder_id);
  for (auto it = begin; it != end; ++it) {
    if (auto flag = it->second.lock()) flag->store(true);
  }
}

void PersistentQueueHandle::task_ended() {
  {
    std::lock_guard lock(tasks_mutex_);
    --live_tasks_;
    tasks_cv_.notify_all();
  }
  if (external_.leave) external_.leave();
}

bool PersistentQueueHandle::shutdown(std::chrono::milliseconds deadline) {
  cancel_.cancel();
  wake_cv_.notify_all();
  submit_cv_.notify_all();
  std::vector<std::thread> threads;
  bool in_time = false;
  {
    std::unique_lock lock(tasks_mutex_);
    shut_down_ = true;
    in_time = tasks_cv_.wait_for(lock, deadline, [&] { return live_tasks_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (in_time && t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
  }
  if (!in_time) log()->warn("Shutdown deadline reached; unfinished durable work will resume on restart");
  return in_time;
}

void PersistentQueueHandle::submit_operation(queue::OperationKind operation, std::uint8_t priority, std::string name,
                                             std::string description) {
  {
    std::lock_guard lock(submit_mutex_);
    if (!submit_closed_) {
      submit_queue_.push_back(QueuedOperation{std::move(operation), priority, std::move(name), std::move(description)});
      submit_cv_.notify_one();
      return;
    }
  }
  log()->error("Failed to submit operation to the persistent queue");
}

void PersistentQueueHandle::wake_queue_worker() {
  bool stopped = false;
  {
    std::lock_guard lock(wake_mutex_);
    stopped = worker_stopped_;
    if (!stopped) ++wake_messages_;
  }
  if (stopped) log()->warn("Failed to wake the persistent queue worker");
  else wake_cv_.notify_one();
  refresh_queue_status();
}

queue::QueueStatus PersistentQueueHandle::status_snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void PersistentQueueHandle::refresh_queue_status() {
  auto opened = db::open_library_database(library_dir());
  if (!opened) {
    log()->warn("Failed to refresh persistent queue status: {}", opened.error().display_message);
    return;
  }
  std::optional<std::vector<jobs::PersistentJob>> active;
  std::optional<std::string> active_error;
  try {
    active = jobs::list_active_jobs(*opened);
  } catch (const db::Error& e) {
    active_error = e.what();
  }
  std::optional<std::map<std::int64_t, std::string>> names;
  std::optional<std::string> names_error;
  try {
    std::map<std::int64_t, std::string> map;
    auto stmt = opened->prepare("SELECT id, path, name FROM folders");
    while (stmt.step()) {
      map[stmt.column_int64(0)] = folders::folder_display_name(stmt.column_text(1), stmt.column_optional_text(2));
    }
    names = std::move(map);
  } catch (const db::Error& e) {
    names_error = e.what();
  }
  auto closed = db::close_database(std::move(*opened));
  if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
  if (active_error) {
    log()->warn("Failed to read persistent queue status: {}", *active_error);
    return;
  }
  if (names_error) log()->warn("Failed to load folder names for queue status: {}", *names_error);
  queue::QueueStatus status = queue::build_queue_status(*active, names);
  // Held across the emit so that status events leave in the order the statuses were stored.
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
  try {
    events_->emit("queue-status", queue::queue_status_to_json(status_));
  } catch (const std::exception& e) {
    log()->warn("Failed to emit queue-status: {}", e.what());
  }
}

void PersistentQueueHandle::run_persister() {
  for (;;) {
    std::optional<QueuedOperation> message;
    {
      std::unique_lock lock(submit_mutex_);
      submit_cv_.wait(lock, [&] { return !submit_queue_.empty() || cancel_.is_cancelled(); });
      // The channel is looked at before the cancellation, so queued messages are stored first.
      if (!submit_queue_.empty()) {
        message = std::move(submit_queue_.front());
        submit_queue_.pop_front();
      }
    }
    if (!message) {
      bool stopped = false;
      {
        std::lock_guard lock(wake_mutex_);
        stopped = worker_stopped_;
      }
      bool empty = false;
      {
        std::lock_guard lock(submit_mutex_);
        empty = submit_queue_.empty();
        if (stopped && empty) {
          submit_closed_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(timings_.drain_pause);
      continue;
    }
    const auto& op = message->operation;
    jobs::NewPersistentJob job;
    job.dedup_key = queue::dedup_key_for_operation(op);
    job.payload_json = queue::operation_kind_to_json(op);
    job.kind = std::string(queue::operation_kind_name(op));
    job.entity_id = queue::operation_entity_id(op);
    job.name = message->name;
    job.description = message->description;
    job.priority = message->priority;
    job.max_attempts = queue::kMaxAttempts;
    std::optional<jobs::EnqueueOutcome> outcome;
    while (!outcome) {
      std::string error;
      auto opened = db::open_library_database(library_dir());
      if (!opened) {
        error = "failed to open persistent queue: " + opened.error().display_message;
      } else {
        try {
          outcome = jobs::enqueue_persistent_job_tx(*opened, job);
        } catch (const db::Error& e) {
          error = e.what();
        }
        auto closed = db::close_database(std::move(*opened));
        if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
      }
      if (!outcome) {
        log()->warn("Failed to persist queued operation; retrying: {}", error);
        std::this_thread::sleep_for(timings_.persist_retry_pause);
      }
    }
    log()->info("Queue: {} persistent job {}", outcome->enqueued ? "enqueued" : "deduplicated", outcome->job.id);
    if (outcome->enqueued) {
      bool stopped = false;
      {
        std::lock_guard lock(wake_mutex_);
        stopped = worker_stopped_;
        if (!stopped) ++wake_messages_;
      }
      if (stopped) log()->error("Failed to wake persistent queue worker");
      else wake_cv_.notify_one();
    }
    // Each status is a read of every active job; while a burst of submissions waits in the
    // channel, the status after its last one says all the ones before would have said.
    bool more_waiting = false;
    {
      std::lock_guard lock(submit_mutex_);
      more_waiting = !submit_queue_.empty();
    }
    if (!more_waiting) refresh_queue_status();
  }
}

bool PersistentQueueHandle::wait_for_queue_wake() {
  std::unique_lock lock(wake_mutex_);
  wake_cv_.wait_for(lock, timings_.idle_wait, [&] { return wake_messages_ > 0 || cancel_.is_cancelled(); });
  if (cancel_.is_cancelled()) return false;
  if (wake_messages_ > 0) --wake_messages_;
  return true;
}

void PersistentQueueHandle::record_queue_failure(const jobs::PersistentJob& job, const std::string& error,
                                                 bool waiting) {
  const std::int64_t delay = queue::retry_delay_ms(job.attempt);
  auto opened = db::open_library_database(library_dir());
  if (!opened) {
    log()->error("Failed to open persistent queue to record job {} failure: {}", job.id,
                 opened.error().display_message);
    return;
  }
  try {
    if (waiting) {
      jobs::fail_job(*opened, job.id, queue::kWaitingForConnection, timings_.remote_unavailable_delay_ms, false);
    } else {
      jobs::fail_job(*opened, job.id, error, delay, true);
    }
  } catch (const db::Error& e) {
    log()->error("Failed to persist failure for job {}: {}", job.id, e.what());
  }
  auto closed = db::close_database(std::move(*opened));
  if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
}

void PersistentQueueHandle::run_worker() {
  static const std::map<std::string_view, std::string_view> kEvents = {
      {"faces", "faces-changed"},   {"folder", "folder-changed"}, {"images", "images-changed"},
      {"videos", "videos-changed"}, {"groups", "groups-changed"}, {"duplicates", "duplicates-changed"},
  };
  // A finished job's status is published with the next claim's, which follows at once while
  // work is waiting; only when none is does the worker publish it on its own.
  bool status_stale = false;
  while (!cancel_.is_cancelled()) {
    std::optional<jobs::PersistentJob> claimed;
    std::optional<std::string> claim_error;
    auto opened = db::open_library_database(library_dir());
    if (!opened) {
      log()->error("Failed to open persistent queue: {}", opened.error().display_message);
      claim_error = "failed to open persistent queue";
    } else {
      try {
        claimed = jobs::claim_next_job(*opened, worker_id_, timings_.lease_ms);
      } catch (const db::Error& e) {
        claim_error = e.what();
      }
      auto closed = db::close_database(std::move(*opened));
      if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
    }
    if (status_stale && !claimed) {
      refresh_queue_status();
      status_stale = false;
    }
    if (claim_error) {
      log()->error("Failed to claim persistent operation: {}", *claim_error);
      std::this_thread::sleep_for(timings_.claim_failure_pause);
      continue;
    }
    if (!claimed) {
      if (!wait_for_queue_wake()) break;
      continue;
    }
    const jobs::PersistentJob& job = *claimed;
    auto decoded = queue::operation_kind_from_json(job.payload_json);
    if (auto* bad = std::get_if<queue::PayloadError>(&decoded)) {
      log()->error("Queue: invalid payload for job {}: {}", job.id, bad->message);
      record_queue_failure(job, "Invalid job payload: " + bad->message, false);
      refresh_queue_status();
      status_stale = false;
      continue;
    }
    const queue::OperationKind operation = std::get<queue::OperationKind>(std::move(decoded));
    refresh_queue_status();
    status_stale = false;
    const std::int64_t folder_id = operation.folder_id;
    log()->info("Queue: starting [{}] {}", job.name, job.description);
    Result<std::vector<std::string>> result = [&]() -> Result<std::vector<std::string>> {
      try {
        return queue::run_queue_operation(job.name, operation, *this);
      } catch (const std::exception& e) {
        // A fault inside a step must not take the worker down with the job left running.
        return app_error_from_boxed_error(e.what(), "run_queue_operation", {{"job_id", job.id}},
                                          "Queue operation failed unexpectedly", e.what(), kDefaultAction);
      }
    }();
    if (result) {
      log()->info("Queue: completed [{}]", job.name);
      auto done_db = db::open_library_database(library_dir());
      if (!done_db) {
        log()->error("Failed to open persistent queue to complete job {}: {}", job.id,
                     done_db.error().display_message);
      } else {
        try {
          jobs::complete_persistent_job(*done_db, job.id);
        } catch (const db::Error& e) {
          log()->error("Failed to complete persistent job {}: {}", job.id, e.what());
        }
        auto closed = db::close_database(std::move(*done_db));
        if (!closed) log()->warn("Failed to close persistent queue database: {}", closed.error().display_message);
      }
      for (const auto& kind : *result) {
        auto it = kEvents.find(kind);
        if (it == kEvents.end()) continue;
        try {
          events_->emit(it->second, queue::folder_change_payload(folder_id));
        } catch (...) {
        }
      }
      status_stale = true;
      continue;
    }
    const AppError& error = result.error();
    const bool waiting = error.code == AppErrorCode::RemoteUnavailable;
    if (!waiting) log()->error("Queue: operation [{}] failed: {}", job.name, error.display_message);
    record_queue_failure(job, error.display_message, waiting);
    status_stale = true;
  }
  if (status_stale) refresh_queue_status();
  {
    std::lock_guard lock(wake_mutex_);
    worker_stopped_ = true;
  }
  submit_cv_.notify_all();
}

// ---- command registration ---------------------------------------------------------------------

void register_queue_commands(CommandBodies& bodies) {
  bodies.add("get_queue_status", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    if (!app.queue) return queue::queue_status_to_json({});
    return queue::get_queue_status(*app.queue);
  });
  bodies.add("cancel_queue_operation", [](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    if (!app.queue) return feature_unavailable_error("cancel_queue_operation");
    auto done = queue::cancel_queue_operation(*app.queue, args.at("id").get<std::string>());
    if (!done) return done.error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova
