/*
 * Keeps the store of downloaded OneDrive media: finds cached files, evicts them to hold byte
 * limits, sweeps leftovers and leases files to readers. Rows of cloud_media_cache say what is
 * stored; a removal driven by a row takes the file first and the row after, so a failure in
 * between leaves a row that can be cleaned again. A lease on a cached file consists of a shared
 * flock, a hard link of its own and a count in g_in_use. Asking for the cache directory also runs
 * the timed sweep, so lookups and evictions can set off deletions.
 */
#include "onedrive/cloud_media_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "base/utf8.h"
#include "cloud/network.h"
#include "onedrive/replica.h"

namespace kestrova::onedrive {
namespace fs = std::filesystem;
namespace {

// Locks by name, held weakly: a mutex lives as long as some caller keeps its shared_ptr, and
// named_lock clears out dead entries on each call.
std::mutex g_locks_mutex;
std::map<std::string, std::weak_ptr<std::shared_mutex>> g_locks;

// Open leases per cache path, in this process only; leases of other processes show up through
// flock. The entry goes with its last lease.
std::mutex g_in_use_mutex;
std::map<fs::path, std::size_t> g_in_use;

std::mutex g_remove_mutex;
RemoveFile g_remove;

// Unix seconds of the last timed sweep, one clock for the process whatever the library directory;
// 0 makes the next call sweep.
std::atomic<std::int64_t> g_last_sweep{0};

int remove_file(const fs::path& path) {
  RemoveFile custom;
  {
    std::lock_guard lock(g_remove_mutex);
    custom = g_remove;
  }
  if (custom) return custom(path);
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

ContextError os_failure(const std::string& what, int err) {
  return ContextError::io(err == ENOENT ? IoKind::NotFound : err == EACCES ? IoKind::PermissionDenied : IoKind::Other,
                          err, std::strerror(err))
      .context(what);
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool parent_is(const fs::path& path, const fs::path& dir) {
  return path.has_parent_path() && path.parent_path() == dir;
}

// Gives the text after the last dot, "jpg" for a.b.jpg, and "media" where that is no use: no dot,
// only a leading one as in .jpg, a trailing one, or invalid UTF-8.
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "media";
  std::string ext = name.substr(dot + 1);
  return utf8::is_valid(ext) ? ext : "media";
}

struct CacheRow {
  std::string asset_id;
  fs::path path;
  std::uint64_t size = 0;
};

// The statement must select asset id, path and size in that order, and take one parameter just
// when `source` is given. Rows are read to the end, so callers can delete without a statement
// open. A negative size counts as 0, since the cast to unsigned would make it huge.
std::vector<CacheRow> read_rows(db::Db& db, std::string_view sql, const std::string* source) {
  auto query = db.prepare(sql);
  if (source) query.bind(1, *source);
  std::vector<CacheRow> rows;
  while (query.step()) {
    rows.push_back({query.column_text(0), fs::path(query.column_text(1)),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(query.column_int64(2), 0))});
  }
  return rows;
}

}  // namespace

// ---- lease ---------------------------------------------------------------------------------

MediaFileLease::MediaFileLease(int fd, fs::path path, std::optional<fs::path> in_use_key, bool delete_on_release)
    : fd_(fd), path_(std::move(path)), in_use_key_(std::move(in_use_key)), delete_on_release_(delete_on_release) {}

MediaFileLease::~MediaFileLease() { release(); }

// The moved-from lease must own nothing. A moved-from optional still holds a value, so in_use_key_
// has to be exchanged for nullopt; otherwise both leases would lower the count for the same file.
MediaFileLease::MediaFileLease(MediaFileLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      in_use_key_(std::exchange(other.in_use_key_, std::nullopt)),
      delete_on_release_(std::exchange(other.delete_on_release_, false)) {}

MediaFileLease& MediaFileLease::operator=(MediaFileLease&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    in_use_key_ = std::exchange(other.in_use_key_, std::nullopt);
    delete_on_release_ = std::exchange(other.delete_on_release_, false);
  }
  return *this;
}

void MediaFileLease::set_fd(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Each part is cleared once it is undone, so a second call, or the destructor after an explicit
// release, does nothing more. For a leased cache file the unlink takes away only the lease's own
// link; the cache entry is another name and stays.
void MediaFileLease::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (delete_on_release_ && !path_.empty()) ::unlink(path_.c_str());
  delete_on_release_ = false;
  if (in_use_key_) {
    std::lock_guard lock(g_in_use_mutex);
    auto it = g_in_use.find(*in_use_key_);
    if (it != g_in_use.end() && --it->second == 0) g_in_use.erase(it);
    in_use_key_.reset();
  }
}

// ---- registries ----------------------------------------------------------------------------

std::shared_ptr<std::shared_mutex> named_lock(const std::string& name) {
  std::lock_guard lock(g_locks_mutex);
  for (auto it = g_locks.begin(); it != g_locks.end();) {
    it = it->second.expired() ? g_locks.erase(it) : std::next(it);
  }
  if (auto it = g_locks.find(name); it != g_locks.end()) {
    // The last owner can let go between the pruning and this line, as owners drop their pointers
    // without taking g_locks_mutex; a fresh mutex then takes the entry's place.
    if (auto alive = it->second.lock()) return alive;
  }
  auto created = std::make_shared<std::shared_mutex>();
  g_locks[name] = created;
  return created;
}

std::size_t named_lock_count() {
  std::lock_guard lock(g_locks_mutex);
  std::size_t alive = 0;
  for (const auto& [name, weak] : g_locks) alive += weak.expired() ? 0 : 1;
  return alive;
}

std::size_t media_files_in_use(const fs::path& cache_path) {
  std::lock_guard lock(g_in_use_mutex);
  auto it = g_in_use.find(cache_path);
  return it == g_in_use.end() ? 0 : it->second;
}

void set_cloud_media_remover(RemoveFile remove) {
  std::lock_guard lock(g_remove_mutex);
  g_remove = std::move(remove);
}

std::int64_t unix_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string transient_media_name(std::string_view extension) {
  return std::string(kTransientPrefix) + network::random_uuid() + "." + std::string(extension);
}

// ---- directory and sweep -------------------------------------------------------------------

namespace {

// The regular files of `dir` whose names `wanted` accepts and that were last written a minute ago
// or earlier: a younger one may still be a download on its way to its name or its row.
std::vector<fs::path> settled_files(const fs::path& dir, bool (*wanted)(std::string_view name)) {
  std::vector<fs::path> paths;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return paths;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && wanted(name)) paths.push_back(dir / name);
  }
  ::closedir(listing);
  const std::int64_t now = unix_seconds();
  std::erase_if(paths, [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    // A file 59 s old is left out and one 60 s old is taken. A write time in the future, as after
    // the clock was set back, is left out too.
    return st.st_mtim.tv_sec > now || now - st.st_mtim.tv_sec < 60;
  });
  return paths;
}

bool is_transient_name(std::string_view name) { return name.starts_with(kTransientPrefix); }
bool is_store_name(std::string_view name) { return !is_transient_name(name); }

}  // namespace

std::size_t sweep_cloud_media_transients(const fs::path& dir) {
  std::size_t deleted = 0;
  // Age alone does not settle it: a lease's link shares its inode, and so its old write time, with
  // the cached file and can look settled the moment it is made. The lock test tells a link in use
  // from one left behind by a process that ended.
  for (const auto& path : settled_files(dir, is_transient_name)) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A reader or a download in any process holds a shared lock through some name of this file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++deleted;
    ::close(fd);
  }
  return deleted;
}

std::size_t sweep_tombstoned_previews(db::Db& db, const fs::path& dir) {
  std::vector<CacheRow> rows;
  try {
    rows = read_rows(db,
                     "SELECT c.asset_id,c.path,c.size FROM cloud_media_cache c JOIN media_assets a ON a.id=c.asset_id "
                     "JOIN media_sources s ON s.id=a.source_id WHERE c.variant='preview' "
                     "AND (a.deleted_at IS NOT NULL OR s.deleted_at IS NOT NULL)",
                     nullptr);
  } catch (const db::Error&) {
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& row : rows) {
    if (!parent_is(row.path, dir)) continue;
    // Leases are not asked about: a reader goes on through its own descriptor and link when the
    // cache name is gone.
    const int err = remove_file(row.path);
    if (err != 0 && err != ENOENT) continue;
    try {
      // The path in the condition spares a row that has meanwhile been pointed at another file. If
      // the delete fails the row stays, and a later sweep meets ENOENT and tries the row again.
      db.execute("DELETE FROM cloud_media_cache WHERE asset_id=?1 AND variant='preview' AND path=?2", row.asset_id,
                 row.path.string());
      ++removed;
    } catch (const db::Error&) {
    }
  }
  return removed;
}

std::size_t sweep_removed_source_media(db::Db& db, const fs::path& dir) {
  struct Row {
    std::string source_id, asset_id, variant;
    fs::path path;
  };
  std::vector<Row> rows;
  try {
    // A reset marks every cloud source removed (deleted_at 1) until the feed, pulled again from
    // the start, brings it back: its files wait until the pull has reached the feed's end (a page
    // applied since says nothing of the sources still to come).
    auto query = db.prepare(
        "SELECT s.id,c.asset_id,c.variant,c.path FROM cloud_media_cache c JOIN media_assets a ON a.id=c.asset_id "
        "JOIN media_sources s ON s.id=a.source_id WHERE s.device_id=?1 AND s.deleted_at IS NOT NULL AND NOT "
        "(s.deleted_at=1 AND ((SELECT sequence FROM cloud_replica_control WHERE id=1)=0 OR EXISTS(SELECT 1 FROM "
        "app_settings WHERE key='cloud_replica_catching_up'))) ORDER BY s.id");
    query.bind(1, kCloudDevice);
    while (query.step()) {
      rows.push_back({query.column_text(0), query.column_text(1), query.column_text(2), fs::path(query.column_text(3))});
    }
  } catch (const db::Error&) {
    return 0;
  }
  std::size_t removed = 0;
  std::string locked_source;
  std::shared_ptr<std::shared_mutex> policy;
  std::unique_lock<std::shared_mutex> held;
  for (const auto& row : rows) {
    if (row.source_id != locked_source) {
      // Unlocks before `policy` is replaced: that pointer may be the last owner of the mutex,
      // which must not be destroyed while locked. Declaring `policy` before `held` serves the same
      // end when the function returns.
      held = {};
      locked_source = row.source_id;
      // Only tried: the caller may itself be inside a fetch holding this lock, and a source whose
      // lock is busy is simply left to the next sweep.
      policy = named_lock("policy:" + row.source_id);
      held = std::unique_lock(*policy, std::try_to_lock);
    }
    if (!held.owns_lock()) continue;
    if (!parent_is(row.path, dir)) continue;
    // A viewer still reading the file keeps it; a later sweep takes it once the lease is gone.
    if (media_files_in_use(row.path) > 0) continue;
    const int err = remove_file(row.path);
    if (err != 0 && err != ENOENT) continue;
    try {
      db.execute("DELETE FROM cloud_media_cache WHERE asset_id=?1 AND variant=?2 AND path=?3", row.asset_id,
                 row.variant, row.path.string());
      ++removed;
    } catch (const db::Error&) {
    }
  }
  return removed;
}

std::size_t sweep_unrecorded_cache_files(db::Db& db, const fs::path& dir) {
  std::size_t deleted = 0;
  for (const auto& path : settled_files(dir, is_store_name)) {
    if (media_files_in_use(path) > 0) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A download between its rename and its row holds a shared lock on the file, and so does
    // every lease; the row is looked up only once nobody can be about to write it.
    struct stat held {};
    struct stat st {};
    bool remove = false;
    // The lock is on the inode that was opened, but the unlink goes by name. If the name has been
    // given to a new file in between, inode or device differ and the file is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &st) == 0 &&
        held.st_ino == st.st_ino && held.st_dev == st.st_dev) {
      try {
        remove = !db.query_int64("SELECT 1 FROM cloud_media_cache WHERE path=?1", path.string()).has_value();
      } catch (const db::Error&) {
      }
    }
    // The lock lasts until the close, after the unlink. A lease that opened the file meanwhile
    // waits for the lock and then fails at its link call, as the name is gone.
    if (remove && ::unlink(path.c_str()) == 0) ++deleted;
    ::close(fd);
  }
  return deleted;
}

void reset_cloud_media_sweep_clock() { g_last_sweep.store(0); }

// Returns the resolved cache directory, making it if needed, and sweeps the store first when more
// than a minute has passed since the last sweep. Callers should therefore hold no statement open
// across the call and expect that files and rows they read earlier may be gone.
Outcome<fs::path> cloud_media_cache_dir(const fs::path& library_dir) {
  const fs::path dir = library_dir / std::string(kCloudMediaDirName);
  std::error_code ec;
  fs::create_directories(library_dir, ec);
  // 0700: the cached originals are the user's pictures.
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
  if (ec && !fs::is_directory(fs::symlink_status(dir))) {
    return os_failure("failed to create the cloud cache directory", ec.value());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_failure("failed to read the cloud cache directory", errno);
  // Tested before canonical(), which would follow the link and hide it.
  if (S_ISLNK(st.st_mode)) return ContextError("Cloud cache cannot be a symlink");
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return os_failure("failed to resolve the cloud cache directory", ec.value());
  const std::int64_t now = unix_seconds();
  std::int64_t last = g_last_sweep.load();
  // Of several threads arriving together the exchange lets one through; the others find the clock
  // already moved and skip the sweep. With the last sweep at 1000, a call at 1060 does not sweep
  // and one at 1061 may.
  if (now - last > 60 && g_last_sweep.compare_exchange_strong(last, now)) {
    sweep_cloud_media_transients(canonical);
    // Previews are never evicted by size, so those of deleted assets would stay forever; nor is
    // a file that never got its row (a process killed between the rename and the row), which no
    // limit counts; nor are the files of a removed source, whose limit nothing applies any more.
    if (auto opened = db::open_library_database(library_dir); opened.ok()) {
      sweep_tombstoned_previews(opened.value(), canonical);
      sweep_removed_source_media(opened.value(), canonical);
      sweep_unrecorded_cache_files(opened.value(), canonical);
    }
  }
  return canonical;
}

namespace {
// The cache directory when the library has one; none (and nothing created) otherwise.
std::optional<fs::path> existing_cache_dir(const fs::path& library_dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(library_dir / std::string(kCloudMediaDirName), ec))) return std::nullopt;
  auto dir = cloud_media_cache_dir(library_dir);
  if (!dir.ok()) return std::nullopt;
  return std::move(dir).value();
}
}  // namespace

// The work is the side effect of asking for the directory, so a call within a minute of the last
// sweep removes nothing.
void sweep_cloud_media_store(const fs::path& library_dir) { (void)existing_cache_dir(library_dir); }

std::size_t drop_removed_source_media(const fs::path& library_dir) {
  const auto dir = existing_cache_dir(library_dir);
  if (!dir) return 0;
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return 0;
  // Run directly because the timed sweep may not be due. The count covers this run alone, not what
  // a timed sweep took just before.
  return sweep_removed_source_media(opened.value(), *dir);
}

// ---- leases --------------------------------------------------------------------------------

Outcome<MediaFileLease> lease_cached_media_file(const fs::path& cache_path) {
  const std::string ext = extension_of(cache_path);
  const int fd = ::open(cache_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return os_failure("failed to open the cached media file", errno);
  auto fail = [fd](ContextError error) -> Outcome<MediaFileLease> {
    ::close(fd);
    return error;
  };
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return fail(os_failure("failed to lock the cached media file", errno));
  }
  if (!cache_path.has_parent_path()) return fail(ContextError("Cache path has no parent"));
  const fs::path link = cache_path.parent_path() / transient_media_name(ext);
  // The link must not exist before the shared lock is held, or a transient sweep could take it for
  // a leftover. The count is raised only after the link succeeded, so no failure path has to lower
  // it.
  if (::link(cache_path.c_str(), link.c_str()) != 0) {
    return fail(os_failure("failed to link the cached media file", errno));
  }
  {
    std::lock_guard lock(g_in_use_mutex);
    ++g_in_use[cache_path];
  }
  // The lease's path is the private link, so the reader keeps a working name even after an
  // eviction unlinks the cache path; the cache path serves only as the key of the count.
  return MediaFileLease(fd, link, cache_path, true);
}

// ---- lookup and evictions ------------------------------------------------------------------

Outcome<std::optional<CachedMedia>> lookup_cached_cloud_media(db::Db& db, const fs::path& library_dir,
                                                              const std::string& asset_id, const std::string& variant,
                                                              const CloudMediaRecord& record) {
  if (variant == "original" && !record.retain_originals) return std::optional<CachedMedia>();
  try {
    auto query = db.prepare(
        "SELECT path,size,last_used FROM cloud_media_cache WHERE asset_id=?1 AND variant=?2 AND fingerprint=?3");
    // The fingerprint is part of the match, so a file cached for another version of the asset is a
    // miss.
    query.bind_all(asset_id, variant, record.fingerprint);
    if (!query.step()) return std::optional<CachedMedia>();
    const fs::path path(query.column_text(0));
    const std::int64_t size = query.column_int64(1);
    const std::int64_t last_used = query.column_int64(2);
    // The columns are copied out and the statement reset before the directory call, whose sweep
    // may delete rows through another connection.
    query.reset();
    auto dir = cloud_media_cache_dir(library_dir);
    if (!dir.ok()) return std::move(dir).error();
    if (!parent_is(path, dir.value())) return std::optional<CachedMedia>();
    struct stat st {};
    // A file whose length differs from the recorded size is a miss, so a cut-off file is not
    // served. A file that the sweep just removed ends here too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size <= 0 || st.st_size != size) {
      return std::optional<CachedMedia>();
    }
    // A grid shows the same previews over and over; a write per view would make every hit a
    // database commit (and, every thousand or so, a checkpoint that stalls all hits of the
    // source behind its lock). Eviction only needs to know which files went unused the longest,
    // so a touch within the last second is left standing.
    const std::int64_t now = unix_time_ms();
    // A last_used in the future, left by a clock since set back, is rewritten as well; otherwise
    // the file would rank as the most recently used until the clock caught up.
    if (now - last_used >= kLastUsedResolutionMs || now < last_used) {
      db.execute("UPDATE cloud_media_cache SET last_used=?1 WHERE asset_id=?2 AND variant=?3", now, asset_id, variant);
    }
    return std::optional<CachedMedia>(CachedMedia{path, static_cast<std::uint64_t>(size)});
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// Makes room for `incoming` bytes by deleting the source's originals, longest unused first, and
// returns whether they then fit. With 900 stored, 300 incoming and a limit of 1000, 200 must go: a
// first file of 150 leaves 50 to find, and a next one of 120 ends it. What was deleted stays
// deleted even when the answer is false.
Outcome<bool> evict_cloud_originals(db::Db& db, const fs::path& library_dir, const std::string& source_id,
                                    std::int64_t max_bytes, std::uint64_t incoming) {
  try {
    const std::int64_t total =
        db.query_int64(
              "SELECT COALESCE(SUM(c.size),0) FROM cloud_media_cache c JOIN media_assets a ON a.id=c.asset_id "
              "WHERE a.source_id=?1 AND c.variant='original'",
              source_id)
            .value_or(0);
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0));
    if (limit < incoming) return false;
    // In 128 bits: a total near the 64-bit range plus a 2 GiB download must not wrap into "fits".
    __int128 need = static_cast<__int128>(total) + static_cast<__int128>(incoming) - static_cast<__int128>(max_bytes);
    if (need < 1) return true;
    // Read completely before deleting anything: no statement stays open across the deletions.
    const auto rows = read_rows(db,
                                "SELECT c.asset_id,c.path,c.size FROM cloud_media_cache c JOIN media_assets a ON "
                                "a.id=c.asset_id WHERE a.source_id=?1 AND c.variant='original' ORDER BY c.last_used",
                                &source_id);
    auto dir = cloud_media_cache_dir(library_dir);
    if (!dir.ok()) return std::move(dir).error();
    for (const auto& row : rows) {
      if (need < 1) return true;
      if (!parent_is(row.path, dir.value())) return ContextError("Invalid cloud cache entry");
      const int removed = remove_file(row.path);
      if (removed != 0 && removed != ENOENT) continue;  // held by another program: counts as in use
      db.execute("DELETE FROM cloud_media_cache WHERE asset_id=?1 AND variant='original'", row.asset_id);
      need -= static_cast<__int128>(row.size);
    }
    return need < 1;
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// One limit covers the playback files of all sources together. The fit is tested before each
// deletion and once after the last, so eviction stops as soon as there is room.
Outcome<void> reserve_playback_cache(db::Db& db, const fs::path& cache_dir, std::uint64_t needed) {
  if (needed > kPlaybackCacheLimit) return ContextError("Video exceeds the playback cache limit");
  try {
    const auto rows = read_rows(
        db, "SELECT asset_id,path,size FROM cloud_media_cache WHERE variant='playback' ORDER BY last_used", nullptr);
    std::uint64_t sum = 0;
    for (const auto& row : rows) sum += row.size;
    for (const auto& row : rows) {
      if (needed + sum <= kPlaybackCacheLimit) return {};
      if (!parent_is(row.path, cache_dir)) return ContextError("Invalid playback cache entry");
      // A leased file would keep its bytes on disk through the lease's link while its row no
      // longer counted them, so it is passed over.
      if (media_files_in_use(row.path) > 0) continue;
      const int removed = remove_file(row.path);
      if (removed != 0 && removed != ENOENT) continue;
      db.execute("DELETE FROM cloud_media_cache WHERE asset_id=?1 AND variant='playback'", row.asset_id);
      sum -= std::min(sum, row.size);
    }
    if (needed + sum <= kPlaybackCacheLimit) return {};
    return ContextError("Playback cache is full. Close other video viewers and try again");
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

Outcome<void> set_cloud_cache_limits(const fs::path& library_dir, const std::string& source_id, bool retain_originals,
                                     std::int64_t max_bytes) {
  // The same lock that sweep_removed_source_media tries, held to the end, so whoever takes it sees
  // the eviction and the new limits as one step.
  auto policy = named_lock("policy:" + source_id);
  std::lock_guard held(*policy);
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  db::Db& db = opened.value();
  try {
    const bool live =
        db.query_int64(
              "SELECT EXISTS(SELECT 1 FROM media_sources WHERE id=?1 AND device_id=?2 AND deleted_at IS NULL)",
              source_id, kCloudDevice)
            .value_or(0) != 0;
    if (!live) return ContextError("Unknown cloud source");
    // Eviction comes before the write, so limits that could not be met are not stored. Switching
    // retention off means a limit of 0 here, which asks for the removal of all the source's
    // originals, while max_bytes is still stored as given.
    auto fits = evict_cloud_originals(db, library_dir, source_id, retain_originals ? max_bytes : 0, 0);
    if (!fits.ok()) return std::move(fits).error();
    if (!fits.value()) return ContextError("Some cached originals are in use. Close their viewers and retry");
    db.execute(
        "INSERT INTO cloud_source_cache(source_id,retain_originals,max_bytes) VALUES(?1,?2,?3) ON CONFLICT(source_id) "
        "DO UPDATE SET retain_originals=excluded.retain_originals,max_bytes=excluded.max_bytes",
        source_id, retain_originals, max_bytes);
    return {};
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// ---- record --------------------------------------------------------------------------------

Outcome<CloudMediaRecord> cloud_media_record(db::Db& db, const std::string& asset_id) {
  // The first half finds a live asset of a live source, with retention off and a limit of 0 where
  // the source has no settings row. The second half takes an entry of cloud_output_cache, but only
  // while media_assets has no row of that id, so a deleted asset cannot come back through it. Such
  // entries count as images with retention off, so a lookup of their original is a miss.
  static constexpr std::string_view kSql =
      "SELECT a.fingerprint,a.source_id,a.filename,COALESCE(a.mime_type,'application/octet-stream'),"
      "COALESCE(c.retain_originals,0),COALESCE(c.max_bytes,0),a.media_type "
      "FROM media_assets a JOIN media_sources s ON s.id=a.source_id "
      "LEFT JOIN cloud_source_cache c ON c.source_id=a.source_id "
      "WHERE a.id=?1 AND a.device_id=?2 AND a.deleted_at IS NULL AND s.deleted_at IS NULL "
      "UNION ALL "
      "SELECT o.fingerprint,o.source_id,o.filename,o.mime_type,0,0,'image' FROM cloud_output_cache o "
      "JOIN media_sources s ON s.id=o.source_id "
      "WHERE o.asset_id=?1 AND s.deleted_at IS NULL AND NOT EXISTS(SELECT 1 FROM media_assets WHERE id=?1) "
      "LIMIT 1";
  const char* kMissing = "Cloud media is not in this active library";
  try {
    auto query = db.prepare(kSql);
    query.bind_all(asset_id, kCloudDevice);
    if (!query.step()) return ContextError(kMissing);
    CloudMediaRecord record;
    record.fingerprint = query.column_text(0);
    record.source_id = query.column_text(1);
    record.filename = query.column_text(2);
    record.mime_type = query.column_text(3);
    record.retain_originals = query.column_int64(4) != 0;
    record.max_bytes = query.column_int64(5);
    record.media_type = query.column_text(6);
    return record;
  } catch (const db::Error& e) {
    return ContextError(e.what()).context(kMissing);
  }
}

Outcome<CloudMediaRecord> cloud_media_record(const fs::path& library_dir, const std::string& asset_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message).context("Cloud media is not in this active library");
  return cloud_media_record(opened.value(), asset_id);
}

}  // namespace kestrova::onedrive
