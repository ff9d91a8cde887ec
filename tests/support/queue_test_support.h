// Shared pieces of the queue and folder tests: an event recorder, a media indexer that writes
// real `images`/`videos` rows and records what it was asked, switchable account and model state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "folders/folders.h"
#include "folders/jobs.h"
#include "folders/library_services.h"
#include "folders/queue.h"
#include "library/db.h"
#include "support/paths.h"

namespace kestrova::testing_support {

using namespace std::chrono_literals;

// Polls done every 10 ms on the calling thread until it holds or the timeout passes. The condition
// may run many times, so it should have no side effects that matter.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check catches a condition that came true during the final sleep, and gives a zero
  // timeout its single try.
  return done();
}

// The directories this process watches through inotify, as /proc lists them per inotify
// descriptor. A folder's watcher adds its watches on a thread of its own after watch_folder has
// returned, and removes them when it ends.
inline std::size_t watched_directories() {
  std::size_t watches = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A descriptor can close while the listing runs; its link then reads as an empty path and is
    // skipped.
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    // The kernel prints one such line for each watch, so two inotify descriptors with 3 and 1
    // watches add up to 4.
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

// Keeps events in the order they were emitted. The mutex lets a test read the list while other
// threads still emit.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // Returns a copy, so the caller can walk it without the lock and later events do not change it.
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Takes its snapshot through events(), which locks by itself; holding mutex_ here as well
    // would deadlock, as std::mutex is not recursive.
    for (auto& e : events()) out.push_back(e.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Opens a separate connection on each call. The helpers below each use one for a single statement
// and drop it on return, so they share no connection with the code under test.
inline db::Db open_db(const std::filesystem::path& dir) {
  auto opened = db::open_library_database(dir);
  if (!opened) throw std::runtime_error(opened.error().display_message);
  return std::move(*opened);
}

// -1 when the query yields no row or a NULL, so that no expected count or value matches it.
inline std::int64_t count(const std::filesystem::path& dir, const std::string& sql) {
  auto conn = open_db(dir);
  return conn.query_int64(sql).value_or(-1);
}

inline void set_setting(const std::filesystem::path& dir, const std::string& key, const std::string& value) {
  auto conn = open_db(dir);
  // The upsert makes a repeated call replace the earlier value instead of failing on the duplicate
  // key.
  conn.execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
               key, value);
}

inline std::int64_t insert_folder(const std::filesystem::path& dir, const std::string& path,
                                  std::optional<std::string> name = std::nullopt) {
  auto conn = open_db(dir);
  // RETURNING hands back the new id from the insert itself; 0 means that no id came back.
  return conn.query_int64("INSERT INTO folders (path, name) VALUES (?1, ?2) RETURNING id", path, name).value_or(0);
}

inline void write_file(const std::filesystem::path& p, const std::string& content = "data") {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the content is on
  // disk when the function returns.
  std::ofstream(p, std::ios::binary) << content;
}

// Writes real rows so that counts, statistics and removals see the indexer's effect.
class FakeMedia : public library_services::MediaIndexer {
 public:
  explicit FakeMedia(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Needs the exact entry, prefix and path together, such as "deleted:/m/a.jpg"; part of an entry
  // does not match.
  bool called(const std::string& entry) const {
    auto c = calls();
    return std::find(c.begin(), c.end(), entry) != c.end();
  }
  // Makes list_images_simple return an error while it is set; the video listing takes no notice of
  // it. It is atomic so that a test can flip it while jobs run.
  std::atomic<bool> fail_listing{false};

  Result<bool> is_supported_image_file(const std::string& path, std::int64_t folder_id) override {
    // The folder's own path takes part in the decision, so an unknown folder is an error and not a
    // plain "unsupported".
    auto folder = folders::get_folder(dir_, folder_id);
    if (!folder) return folder.error();
    return library_services::is_supported_image_path(path, folder->path);
  }
  Result<bool> is_supported_video_file(const std::string& path, std::int64_t folder_id) override {
    auto folder = folders::get_folder(dir_, folder_id);
    if (!folder) return folder.error();
    return library_services::is_supported_video_path(path, folder->path);
  }
  Result<ImageRecord> get_image_by_path(const std::string& path) override {
    auto conn = open_db(dir_);
    // The last column is 1 when the image's id also appears in image_embeddings, which is how
    // is_indexed is derived without a stored flag.
    auto stmt = conn.prepare(
        "SELECT id, path, hash, folder_id, is_optimized, id IN (SELECT id FROM image_embeddings) FROM images WHERE path = ?1");
    stmt.bind(1, path);
    if (!stmt.step()) return AppError{std::nullopt, "get_image_by_path", "Could not locate the image in the database", ""};
    ImageRecord r;
    r.id = stmt.column_int64(0);
    r.path = stmt.column_text(1);
    r.hash = stmt.column_text(2);
    r.folder_id = stmt.column_int64(3);
    r.is_optimized = stmt.column_int64(4) != 0;
    r.is_indexed = stmt.column_int64(5) != 0;
    return r;
  }
  Result<VideoRecord> get_video_by_path(const std::string& path) override {
    auto conn = open_db(dir_);
    auto stmt = conn.prepare("SELECT id, path, hash, folder_id, duration FROM videos WHERE path = ?1");
    stmt.bind(1, path);
    if (!stmt.step()) return AppError{std::nullopt, "get_video_by_path", "Could not locate the video in the database", ""};
    VideoRecord r;
    r.id = stmt.column_int64(0);
    r.path = stmt.column_text(1);
    r.hash = stmt.column_text(2);
    r.folder_id = stmt.column_int64(3);
    r.duration = stmt.column_int64(4);
    return r;
  }
  Result<bool> should_optimize_image(const std::string&, std::int64_t) override { return false; }
  // As the real indexer: the file is read at `path` and its row written for `stored_path` when given.
  Result<void> process_new_file(const std::string& path, std::int64_t folder_id, const std::string&, bool, std::int64_t,
                                const std::optional<std::string>& stored_path) override {
    const std::string stored = stored_path.value_or(path);
    // The call is recorded before the row is written, so a test that has seen this entry may still
    // have to wait for the row.
    record("new:" + stored);
    auto conn = open_db(dir_);
    // The hash comes from the file at path, while the row carries stored. With path /tmp/a.jpg and
    // stored path /m/a.jpg, the row names /m/a.jpg but has the hash of the bytes in /tmp/a.jpg.
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3)", stored, folder_id, hash_of(path));
    return {};
  }
  Result<void> process_new_video(const std::string& path, std::int64_t folder_id, const std::string&,
                                 const std::optional<std::string>& stored_path) override {
    const std::string stored = stored_path.value_or(path);
    // Images and videos share the "new:" prefix, so only the path tells them apart in calls().
    record("new:" + stored);
    auto conn = open_db(dir_);
    conn.execute("INSERT INTO videos (path, folder_id, hash, duration) VALUES (?1, ?2, ?3, 5)", stored, folder_id,
                 hash_of(path));
    return {};
  }
  Result<std::string> calculate_file_hash(const std::string& path) override { return hash_of(path); }
  Result<void> process_changed_image_file(std::int64_t, const std::string& hash, const ImageRecord& image, bool,
                                          std::int64_t, const std::string&) override {
    record("changed:" + image.path);
    auto conn = open_db(dir_);
    // Writes the hash handed in by the caller and does not read the file again; the row is found
    // by id, so its path stays as it was.
    conn.execute("UPDATE images SET hash = ?2 WHERE id = ?1", image.id, hash);
    return {};
  }
  Result<void> process_changed_video_file(std::int64_t, const std::string& hash, const VideoRecord& video,
                                          const std::string&) override {
    record("changed:" + video.path);
    auto conn = open_db(dir_);
    conn.execute("UPDATE videos SET hash = ?2, duration = 5 WHERE id = ?1", video.id, hash);
    return {};
  }
  Result<void> make_image_thumbnail(const ImageRecord& image, const std::string&) override {
    // Thumbnails are only recorded: no file is written and no row changes, so tests check them
    // through calls().
    record("thumb:" + image.path);
    return {};
  }
  Result<void> make_video_thumbnail(const VideoRecord& video, const std::string&) override {
    record("thumb:" + video.path);
    return {};
  }
  Result<void> process_deleted_file(const std::string& path, std::int64_t) override {
    record("deleted:" + path);
    auto conn = open_db(dir_);
    // As the real removal: what is attached to the row goes with it.
    conn.execute("DELETE FROM favorite_images WHERE image_id IN (SELECT id FROM images WHERE path = ?1)", path);
    // Both link tables are cleared before the image row, because their subqueries find the image
    // id through its path and would match nothing once that row is gone.
    conn.execute("DELETE FROM collection_images WHERE image_id IN (SELECT id FROM images WHERE path = ?1)", path);
    conn.execute("DELETE FROM images WHERE path = ?1", path);
    return {};
  }
  Result<void> process_deleted_video_file(const std::string& path, std::int64_t) override {
    record("deleted:" + path);
    auto conn = open_db(dir_);
    conn.execute("DELETE FROM videos WHERE path = ?1", path);
    return {};
  }
  // The last two arguments are ignored: every image row of the folder comes back in one list, in
  // no promised order.
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t folder_id, std::int64_t, std::int64_t) override {
    if (fail_listing) return AppError{std::nullopt, "list_images_simple", "Could not list images", ""};
    auto conn = open_db(dir_);
    auto stmt = conn.prepare(
        "SELECT id, path, hash, is_optimized, id IN (SELECT id FROM image_embeddings) FROM images WHERE folder_id = ?1");
    stmt.bind(1, folder_id);
    std::vector<ImageRecord> out;
    while (stmt.step()) {
      ImageRecord r;
      r.id = stmt.column_int64(0);
      r.path = stmt.column_text(1);
      r.hash = stmt.column_text(2);
      r.folder_id = folder_id;
      // This query does not select folder_id, so the two flags sit at columns 3 and 4 here,
      // against 4 and 5 in get_image_by_path.
      r.is_optimized = stmt.column_int64(3) != 0;
      r.is_indexed = stmt.column_int64(4) != 0;
      out.push_back(r);
    }
    return out;
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t folder_id, std::int64_t, std::int64_t) override {
    auto conn = open_db(dir_);
    auto stmt = conn.prepare("SELECT id, path, hash, duration FROM videos WHERE folder_id = ?1");
    stmt.bind(1, folder_id);
    std::vector<VideoRecord> out;
    while (stmt.step()) {
      VideoRecord r;
      r.id = stmt.column_int64(0);
      r.path = stmt.column_text(1);
      r.hash = stmt.column_text(2);
      r.folder_id = folder_id;
      r.duration = stmt.column_int64(3);
      out.push_back(r);
    }
    return out;
  }

 private:
  // Hashes the file's content, so equal bytes give equal hashes whatever the path. A missing file
  // hashes like an empty one. std::hash is only consistent within one run of the program, so these
  // values must not be compared with ones kept from another run.
  static std::string hash_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::to_string(std::hash<std::string>{}(ss.str()));
  }
  void record(std::string entry) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(entry));
  }

  std::filesystem::path dir_;
  // Guards calls_; mutable because calls() locks it in a const method.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Only the sign-in state can be switched. The app key is reported as neither available nor
// configured, and the remaining credits are fixed at 100.
class SwitchableAccount final : public library_services::AccountServices {
 public:
  std::atomic<bool> signed_in{false};
  bool has_oauth_session() override { return signed_in; }
  bool app_key_available() override { return false; }
  bool app_key_configured() override { return false; }
  Result<std::int64_t> indexing_credits_remaining() override { return std::int64_t{100}; }
};

// Organisation steps whose answer a test chooses.
class ScriptedOrganization final : public library_services::OrganizationServices {
 public:
  // Guards groups_error, so a test should hold it when changing the error while a queue is
  // running.
  std::mutex mutex;
  std::optional<AppError> groups_error;
  std::atomic<int> groups_runs{0};
  // While set, group extensions wait before they answer: a job that stays running.
  std::atomic<bool> hold_groups{false};
  Result<void> extend_groups_operation(std::int64_t, bool) override {
    // Counted before the hold below, so a test can wait for groups_runs to reach 1 and know that
    // the job is inside this call. The job then stays there until hold_groups is cleared.
    ++groups_runs;
    while (hold_groups) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken only after the hold ends, so a test can choose the error while the job is still
    // waiting, and that job will return it.
    std::lock_guard lock(mutex);
    if (groups_error) return *groups_error;
    return {};
  }
  Result<void> extend_faces(std::int64_t, bool) override { return {}; }
};

// A scratch library with the default services, of which media, account and organisation are
// replaced by the fakes above. The typed pointers refer to the same objects as services, so a test
// can steer and inspect them directly.
struct TestLibrary {
  // Declared first so that it is destroyed last, after the members that use files inside the
  // directory.
  test::TempDir dir{"kestrova-queue"};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  library_services::LibraryServices services;
  std::shared_ptr<FakeMedia> media;
  std::shared_ptr<SwitchableAccount> account;
  std::shared_ptr<ScriptedOrganization> organization;

  TestLibrary() {
    std::filesystem::create_directories(library_dir());
    std::filesystem::create_directories(media_dir());
    (void)open_db(library_dir());  // creates and migrates data.db
    // The defaults fill the whole struct, so the fakes have to be assigned afterwards or they
    // would be overwritten.
    services = library_services::default_library_services(library_dir());
    media = std::make_shared<FakeMedia>(library_dir());
    account = std::make_shared<SwitchableAccount>();
    organization = std::make_shared<ScriptedOrganization>();
    services.media = media;
    services.account = account;
    services.organization = organization;
  }
  std::filesystem::path library_dir() const { return dir.path() / "library"; }
  std::filesystem::path media_dir() const { return dir.path() / "media"; }

  // Every pause is between 10 and 300 ms, far below the 10 second default of wait_until, so a test
  // can sit through several rounds of the queue before it gives up.
  static queue::QueueTimings fast_timings() {
    queue::QueueTimings t;
    t.idle_wait = 200ms;
    t.claim_failure_pause = 100ms;
    t.persist_retry_pause = 50ms;
    t.drain_pause = 10ms;
    t.watcher_quiet_period = 300ms;
    t.watcher_receive_timeout = 50ms;
    return t;
  }

  // Each call starts another handle on the same library, sink and services, so events from
  // successive handles collect in one list unless the sink is cleared.
  std::shared_ptr<PersistentQueueHandle> start(queue::QueueTimings timings = fast_timings()) {
    return PersistentQueueHandle::start(sink, services, timings);
  }
};

// The field order matters: all_jobs fills this aggregate by position, from columns selected in the
// same order.
struct JobRow {
  std::string kind;
  std::string state;
  std::int64_t priority;
  std::int64_t attempt;
  std::string payload;
  // Stays empty when the column is NULL, so a job without an error differs from one with an empty
  // message.
  std::optional<std::string> last_error;
  std::string name;
  std::string description;
};

// Every job in the order it was written.
inline std::vector<JobRow> all_jobs(const std::filesystem::path& dir) {
  auto conn = open_db(dir);
  auto stmt = conn.prepare(
      "SELECT kind, state, priority, attempt, payload_json, last_error, name, description FROM persistent_jobs ORDER BY rowid");
  std::vector<JobRow> out;
  while (stmt.step()) {
    out.push_back(JobRow{stmt.column_text(0), stmt.column_text(1), stmt.column_int64(2), stmt.column_int64(3),
                         stmt.column_text(4), stmt.column_optional_text(5), stmt.column_text(6), stmt.column_text(7)});
  }
  return out;
}

// Points XDG_DATA_HOME (the application's logs and web profile) into a test's directory for the
// object's lifetime.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& dir) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned. An
    // unset variable leaves saved_ empty, while one set to an empty string is kept as such.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~ScopedDataHome() {
    // The environment belongs to the whole process, so nested objects must end in reverse order
    // for the first value to come back.
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  // A copy would restore the variable a second time, possibly while another object still relies on
  // it.
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kestrova::testing_support
