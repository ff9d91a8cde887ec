// The Photos media cache: a Photos locator ("apple-photos://" + 64 lower-case hex digits)
// becomes a file in `apple-photos-cache/` of the library directory, exported through the bridge
// on a miss and held open under a shared lock while the caller reads it, so eviction cannot
// remove it meanwhile.
//
// Locks, always taken in this order: the asset's in-process named lock, the asset's lock file
// (".{id}.lock"), the "cache-maintenance" named lock, the "maintenance" lock file. The named
// locks order the threads of this process, the lock files (flock) the processes that share the
// library. Exports of different assets run in parallel; only the sweep of abandoned exports, hit
// registration, the trim, the final rename and the row insert are serialised.
//
// The cache holds at most 5 GiB (the sizes in `apple_photos_cache` plus the incoming file);
// eviction goes least recently used first, ties by name, and skips files a reader holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "library/db.h"

namespace kestrova::photos {

inline constexpr std::uint64_t kPhotosCacheLimit = 5ull * 1024 * 1024 * 1024;
inline constexpr std::string_view kPhotosLocatorPrefix = "apple-photos://";

// 79 bytes: the prefix and 64 lower-case hexadecimal digits.
bool is_photos_locator(std::string_view locator);
// "{64 hex}-{revision}.{jpg|mp4}" with a revision of 1 to 128 letters, digits, "-" or "_".
bool is_photos_cache_name(std::string_view name);

// An open read descriptor holding a shared flock on the whole cache file; closing releases it.
class PhotosResource {
 public:
  PhotosResource(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PhotosResource();
  PhotosResource(const PhotosResource&) = delete;
  PhotosResource& operator=(const PhotosResource&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

// Throws PhotosError "Grant full Photos access in Settings before reading this library" unless
// the bridge's status reply says "authorized" (a bridge failure passes through).
void ensure_photos_authorized();

struct ActiveAsset {
  std::string local_id;
  std::string media_type;
  std::string revision;
};
// The asset of a source that still has its folder; throws PhotosError "Apple Photos asset is no
// longer in an active source; sync the library again" with the cause.
ActiveAsset active_apple_photos_asset(db::Db& db, const std::string& id);

// Throws PhotosError (texts of the cache) or passes bridge, file-system and database failures on
// as PhotosError with their own text.
std::shared_ptr<PhotosResource> fetch_apple_photos_resource(const std::filesystem::path& library_dir,
                                                            const std::string& locator);

// Under the maintenance locks: registers the cache files on disk, then evicts until the rows
// plus `incoming` fit the limit. Throws PhotosError.
void trim_photos_cache(db::Db& db, const std::filesystem::path& cache_dir, std::uint64_t incoming);

// Under the maintenance locks: removes "pending-" exports older than a day that nobody locks.
// An entry that cannot be opened or removed is logged and left; only a listing error throws.
void sweep_photos_pending_exports(const std::filesystem::path& cache_dir);

}  // namespace kestrova::photos
