// The local store of OneDrive media bytes: the `cloud-media` directory of the library directory,
// the table `cloud_media_cache` that indexes its files, the per-source policy in
// `cloud_source_cache`, the named locks that serialise fetches and policy changes, the leases
// through which readers hold a file, and the two evictions (a source's originals within its byte
// limit; playback copies within 5 GiB in total).
//
// Locks, always in this order: "playback-cache", "asset:{asset_id}:{variant}",
// "policy:{source_id}" (lookups share it; commits, evictions and limit changes hold it alone);
// the in-use registry and the named-lock registry are innermost and held only for a lookup or an
// update. Files are guarded by flock (never fcntl locks: flock binds the open file, so it also
// excludes other threads of this process, and it binds the inode, so a lease's hard link and the
// cache name conflict). Every reader holds a shared flock through its
// own hard link ("tmp-v2-{uuid}.{ext}"); the sweep deletes a transient name only when it can take
// the exclusive lock, so a live lease in any process keeps its link.
//
// Everything here blocks; call it from worker threads. Each operation opens its own connections
// when it needs one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::onedrive {

inline constexpr std::string_view kCloudMediaDirName = "cloud-media";
inline constexpr std::string_view kTransientPrefix = "tmp-v2-";
inline constexpr std::uint64_t kPlaybackCacheLimit = 5368709120;  // 5 GiB
// How finely a hit's `last_used` is kept: a hit within this long of the last touch leaves it.
inline constexpr std::int64_t kLastUsedResolutionMs = 1000;

struct CloudMediaRecord {
  std::string fingerprint;
  std::string source_id;
  std::string filename;
  std::string mime_type;  // "application/octet-stream" when unknown
  bool retain_originals = false;
  std::int64_t max_bytes = 0;
  std::string media_type;
};

// What every fetch hands to its reader. Move-only; the destructor releases it: closes `fd` (the
// shared flock goes with it), deletes `path` when `delete_on_release` is set (errors ignored) and
// lowers the in-use count of `in_use_key`.
class MediaFileLease {
 public:
  MediaFileLease() = default;
  MediaFileLease(int fd, std::filesystem::path path, std::optional<std::filesystem::path> in_use_key,
                 bool delete_on_release);
  ~MediaFileLease();
  MediaFileLease(MediaFileLease&& other) noexcept;
  MediaFileLease& operator=(MediaFileLease&& other) noexcept;
  MediaFileLease(const MediaFileLease&) = delete;
  MediaFileLease& operator=(const MediaFileLease&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  const std::optional<std::filesystem::path>& in_use_key() const { return in_use_key_; }
  bool delete_on_release() const { return delete_on_release_; }

  // A download renamed into the cache: the lease follows the file to its new name.
  void repoint(std::filesystem::path path) { path_ = std::move(path); }
  void set_fd(int fd);
  // Once the cache row is committed the file belongs to the cache, not to this lease.
  void keep_file() { delete_on_release_ = false; }
  void release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::optional<std::filesystem::path> in_use_key_;
  bool delete_on_release_ = false;
};

// The lock registered under `name`, created when none is alive. Only the handles keep it alive.
// Held exclusively, except that cache lookups share a source's policy lock: hits never conflict
// with one another, only with the commits, evictions and limit changes that hold it alone.
std::shared_ptr<std::shared_mutex> named_lock(const std::string& name);
// Live entries of the registry (tests watch it shrink).
std::size_t named_lock_count();

// Live leases on a cache path (0 when none).
std::size_t media_files_in_use(const std::filesystem::path& cache_path);

// Deletes one file; answers 0 or the errno of the failure. Evictions and the replacement of an
// old cache file go through it, so a test can make a deletion fail (root ignores permissions).
using RemoveFile = std::function<int(const std::filesystem::path&)>;
void set_cloud_media_remover(RemoveFile remove);  // empty restores unlink

// The canonical `cloud-media` directory of `library_dir`, created when missing; fails with "Cloud
// cache cannot be a symlink" when it is one. At most once a minute it also sweeps stale transient
// files, the previews of deleted assets, the files of removed sources and files without a row.
Outcome<std::filesystem::path> cloud_media_cache_dir(const std::filesystem::path& library_dir);
// The sweep itself: every unlocked "tmp-v2-" regular file whose modification time lies 60 s or
// more in the past is deleted; every error leaves its entry. Returns how many were deleted.
std::size_t sweep_cloud_media_transients(const std::filesystem::path& dir);
// The previews of assets (or sources) the replica has tombstoned: file and row go; every error
// leaves its entry. Part of the throttled sweep. Returns how many went.
std::size_t sweep_tombstoned_previews(db::Db& db, const std::filesystem::path& dir);
// Every cached file (original, playback copy, preview) of a OneDrive source the replica has
// removed: file and row go. A file a lease holds, or a source whose policy lock is busy, waits
// for a later sweep; so do the sources a reset dropped until a page has been applied since (they
// may come back with it). Every error leaves its entry. Part of the throttled sweep. Returns how
// many went.
std::size_t sweep_removed_source_media(db::Db& db, const std::filesystem::path& dir);
// Runs the throttled sweep when the library has a cache directory (one is never created for it).
void sweep_cloud_media_store(const std::filesystem::path& library_dir);
// sweep_removed_source_media at once, outside the throttle (after a source's removal).
std::size_t drop_removed_source_media(const std::filesystem::path& library_dir);
// The store's own files that no cache row names (a fetch killed between its rename and its row):
// every other regular file, unlocked, unleased and 60 s or more old, is deleted; every error
// leaves its entry. Part of the throttled sweep. Returns how many went.
std::size_t sweep_unrecorded_cache_files(db::Db& db, const std::filesystem::path& dir);
// Makes the next cloud_media_cache_dir sweep again (a fresh process).
void reset_cloud_media_sweep_clock();

// A lease on a fresh hard link beside `cache_path`, holding a shared flock on the file.
Outcome<MediaFileLease> lease_cached_media_file(const std::filesystem::path& cache_path);

struct CachedMedia {
  std::filesystem::path path;
  std::uint64_t size = 0;
};
// A usable cache file of the pair with the record's fingerprint, or none. A row whose file is
// missing, of another length, empty, not a regular file or outside the cache directory is a
// miss, never an error. A hit touches `last_used` unless it was touched less than a second ago.
Outcome<std::optional<CachedMedia>> lookup_cached_cloud_media(db::Db& db, const std::filesystem::path& library_dir,
                                                              const std::string& asset_id, const std::string& variant,
                                                              const CloudMediaRecord& record);

// Deletes the least recently used originals of `source_id` until `incoming` more bytes fit within
// `max_bytes`. False when they cannot (the incoming file alone is too large, or originals that
// could not be deleted remain). "Invalid cloud cache entry" for a row outside the cache.
Outcome<bool> evict_cloud_originals(db::Db& db, const std::filesystem::path& library_dir,
                                    const std::string& source_id, std::int64_t max_bytes, std::uint64_t incoming);

// Makes room for `needed` bytes of playback copies within 5 GiB, skipping copies a lease holds.
Outcome<void> reserve_playback_cache(db::Db& db, const std::filesystem::path& cache_dir, std::uint64_t needed);

// Applies a live OneDrive source's cache policy under its policy lock: trims its originals to the
// new limit (all of them when originals are no longer retained), then stores the policy. The
// policy is stored only when the trim succeeded.
Outcome<void> set_cloud_cache_limits(const std::filesystem::path& library_dir, const std::string& source_id,
                                     bool retain_originals, std::int64_t max_bytes);

// The facts of an active OneDrive asset (or of a generated output kept in OneDrive); any failure
// is "Cloud media is not in this active library".
Outcome<CloudMediaRecord> cloud_media_record(db::Db& db, const std::string& asset_id);
Outcome<CloudMediaRecord> cloud_media_record(const std::filesystem::path& library_dir, const std::string& asset_id);

// "tmp-v2-{uuid}.{extension}".
std::string transient_media_name(std::string_view extension);

std::int64_t unix_time_ms();

}  // namespace kestrova::onedrive
