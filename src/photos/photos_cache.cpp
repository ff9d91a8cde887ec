/*
 * Serves Apple Photos resources from a size-capped file cache in the library folder, asking the
 * Photos bridge to export what is missing. A fetch checks the locator and access, takes the
 * asset's locks, reads the active asset and looks for a file named by id, revision and extension.
 * A hit returns an open handle with a shared lock; a miss exports to a pending file, checks it,
 * makes room and moves it into place. The table apple_photos_cache mirrors the directory for
 * totals and least-recent use. Asset locks come before the maintenance locks.
 */
#include "photos/photos_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/logging.h"
#include "photos/photos_bridge.h"

namespace kestrova::photos {
namespace fs = std::filesystem;
namespace {

const auto& log() {
  static const auto logger = logging::module_logger("apple_photos");
  return logger;
}

std::string os_error(int err) { return std::strerror(err); }

// An empty string passes, so callers check the length themselves.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The revision becomes part of a file name, so dots and slashes are refused. Between 1 and 128
// ASCII letters, digits, dashes and underscores pass.
bool is_revision_text(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
  }
  return true;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string new_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // These two lines set the version 4 and variant bits, so the 16 random bytes form a valid random
  // UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Owns one descriptor, with -1 for none. Closing it also drops a flock taken through it, which is
// how the file locks here are released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing, so a lock held through the descriptor passes to the new
  // owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Process-wide named mutexes, held weakly: a name nobody holds any more gets a fresh mutex.
std::shared_ptr<std::mutex> photos_named_lock(const std::string& name) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[name];
  // Either takes a share of a mutex still in use or finds that its last holder is gone.
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  // Names of finished fetches would pile up, so past 1024 entries the expired ones are erased. The
  // slot just filled survives because fresh still holds its mutex.
  if (registry.size() > 1024) {
    for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return fresh;
}

// A held named lock: the mutex stays alive (and registered) while the guard lives.
struct NamedGuard {
  // Declared before the lock, so it is built first and destroyed last: the unlock needs a living
  // mutex.
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
  explicit NamedGuard(const std::string& name) : mutex(photos_named_lock(name)), lock(*mutex) {}
};

// Refuses links and anything but a regular file, reading the size from the open handle.
Fd open_photos_cache_file(const fs::path& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Copied before the message is built, since formatting may change errno.
    const int err = errno;
    throw PhotosError(fmt::format("failed to read metadata of {}", path.string()), {os_error(err)});
  }
  if (S_ISLNK(st.st_mode)) throw PhotosError("Photos cache entry cannot be a symbolic link");
  // O_NOFOLLOW catches a link put in place after the lstat and fails with ELOOP. O_NONBLOCK keeps
  // the open from hanging on a FIFO, which the fstat check then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) throw PhotosError("Photos cache entry cannot be a symbolic link");
    throw PhotosError(fmt::format("failed to open {}", path.string()), {os_error(err)});
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw PhotosError("Photos cache entry is not a regular file");
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Opens a cached file and takes a shared flock that lasts as long as the returned resource, which
// receives the descriptor. Eviction asks for an exclusive lock without waiting, so it passes over
// such a file. An empty file is refused.
std::shared_ptr<PhotosResource> open_photos_cached_resource(const fs::path& path) {
  std::uint64_t size = 0;
  Fd fd = open_photos_cache_file(path, &size);
  // A signal can interrupt the wait; EINTR simply tries again.
  while (::flock(fd.get(), LOCK_SH) != 0) {
    if (errno != EINTR) throw PhotosError("failed to lock the Photos cache file", {os_error(errno)});
  }
  if (size == 0) throw PhotosError("Photos resource is empty");
  return std::make_shared<PhotosResource>(path.string(), fd.release());
}

// Opens or creates a hidden lock file and waits for an exclusive flock, which also holds off other
// processes. The file stays after release. Its name ends in ".lock", so it is neither registered
// as a cache entry nor swept as a pending export.
Fd photos_lock_file(const fs::path& cache_dir, const std::string& name) {
  const fs::path path = cache_dir / ("." + name + ".lock");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
    throw PhotosError("Unsafe Photos cache lock");
  }
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) throw PhotosError("Unsafe Photos cache lock");
    throw PhotosError("failed to open the Photos cache lock", {os_error(err)});
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw PhotosError("Photos cache lock is not a regular file");
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw PhotosError("failed to lock the Photos cache", {os_error(errno)});
  }
  return fd;
}

// Both maintenance locks, in their order.
struct MaintenanceLocks {
  // Member order is lock order: the in-process mutex is taken before the file lock and, as
  // destruction runs in reverse, let go after it.
  NamedGuard named{"cache-maintenance"};
  Fd file;
  explicit MaintenanceLocks(const fs::path& cache_dir) : file(photos_lock_file(cache_dir, "maintenance")) {}
};

// Uses lstat, so a dangling link counts as present. An error other than ENOENT throws instead of
// passing for a missing file.
bool file_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  throw PhotosError(fmt::format("failed to check {}", path.string()), {os_error(err)});
}

fs::path resolve_cache_dir(const fs::path& library_dir) {
  std::error_code ec;
  // Links in the library path are resolved here, so the comparison of canonical with dir below
  // still holds for a library reached through a link.
  const fs::path library = fs::canonical(library_dir, ec);
  if (ec) throw PhotosError("App data folder is unavailable", {ec.message()});
  const fs::path dir = library / "apple-photos-cache";
  // EEXIST passes because the directory is normally there already; the lstat below then refuses a
  // file or link of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw PhotosError("failed to create the Photos cache", {os_error(errno)});
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw PhotosError("failed to read the Photos cache", {os_error(errno)});
  if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) throw PhotosError("Photos cache cannot be a symbolic link");
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec || canonical != dir) throw PhotosError("Photos cache was redirected");
  return dir;
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw PhotosError("failed to list the Photos cache", {os_error(errno)});
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw PhotosError("failed to list the Photos cache", {os_error(err)});
  return names;
}

// Accepts "pending-", a 36-character UUID, ".jpg" or ".mp4", and optionally ".photos-" with six
// ASCII letters or digits. For an ending of ".jpg.photos-a1B2c3", tail starts with 17 characters:
// 3 for the extension, then 14, of which ".photos-" takes 8.
bool is_pending_export_name(std::string_view name) {
  if (name.substr(0, 8) != "pending-") return false;
  std::string_view rest = name.substr(8);
  const auto dot = rest.find('.');
  if (dot != 36) return false;
  std::string_view uuid = rest.substr(0, 36);
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  std::string_view tail = rest.substr(37);
  if (tail.size() < 3 || (tail.substr(0, 3) != "jpg" && tail.substr(0, 3) != "mp4")) return false;
  tail.remove_prefix(3);
  if (tail.empty()) return true;
  if (tail.size() != 14 || tail.substr(0, 8) != ".photos-") return false;
  for (unsigned char c : tail.substr(8)) {
    if (!(std::isalnum(c) && c < 0x80)) return false;
  }
  return true;
}

// The sweep only takes exports abandoned for a day, so running it once a minute instead of on
// every fetch changes nothing it removes, while a hit no longer lists the whole cache.
bool sweep_due(const fs::path& cache_dir) {
  static std::mutex m;
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(m);
  // The first call for a directory inserts now and is due; later ones wait for a minute to pass.
  // The time is claimed before the sweep runs, so a sweep that fails also waits.
  auto [it, fresh] = last.try_emplace(cache_dir.string(), now);
  if (!fresh && now - it->second < std::chrono::minutes(1)) return false;
  it->second = now;
  return true;
}

void register_photos_cache_files(db::Db& db, const fs::path& cache_dir);
void evict_photos_cache(db::Db& db, const fs::path& cache_dir, std::uint64_t incoming);

}  // namespace

PhotosResource::~PhotosResource() {
  // Ends this reader's shared lock; once no other reader holds one, the file can be evicted.
  if (fd_ >= 0) ::close(fd_);
}

bool is_photos_locator(std::string_view locator) {
  // 79 is the 15 characters of the prefix plus a 64-digit lower-case hex id.
  return locator.size() == 79 && locator.substr(0, 15) == kPhotosLocatorPrefix && is_lower_hex(locator.substr(15));
}

bool is_photos_cache_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "jpg" && ext != "mp4") return false;
  // The first dash must stand at index 64. A last dot before it would fall inside the hex part and
  // fail there, so dot - 65 below cannot wrap. With the dot at 70 the revision is the five
  // characters from 65 to 69.
  if (name.find('-') != 64 || !is_lower_hex(name.substr(0, 64))) return false;
  return is_revision_text(name.substr(65, dot - 65));
}

// Asks the bridge on every call instead of remembering the answer, because access can be withdrawn
// while a fetch runs. A missing or non-string field counts as not authorized.
void ensure_photos_authorized() {
  const auto reply = photos_bridge_request({{"action", "status"}});
  auto it = reply.find("authorization");
  if (it == reply.end() || !it->is_string() || it->get<std::string>() != "authorized") {
    throw PhotosError("Grant full Photos access in Settings before reading this library");
  }
}

// The joins require the source and folder rows to exist, so an asset whose source was removed is
// refused even if its file is still cached. A missing row, a non-text column and a database error
// share one sentence, with the actual reason as the cause.
ActiveAsset active_apple_photos_asset(db::Db& db, const std::string& id) {
  constexpr std::string_view kText = "Apple Photos asset is no longer in an active source; sync the library again";
  try {
    auto row = db.prepare(
        "SELECT a.local_id,a.media_type,a.revision FROM apple_photos_assets a JOIN apple_photos_sources s ON "
        "s.folder_id=a.folder_id JOIN folders f ON f.id=s.folder_id WHERE a.id=?1");
    row.bind(1, id);
    if (!row.step()) throw PhotosError(std::string(kText), {"no such asset"});
    for (int c = 0; c < 3; ++c) {
      // SQLite converts a number to text on request, so the stored type is checked on the raw
      // statement first.
      if (sqlite3_column_type(row.raw(), c) != SQLITE_TEXT) throw PhotosError(std::string(kText), {"a column is not text"});
    }
    return {row.column_text(0), row.column_text(1), row.column_text(2)};
  } catch (const db::Error& e) {
    throw PhotosError(std::string(kText), {e.what()});
  }
}

// Removes pending exports left by a fetch that ended before its own cleanup could run. Names that
// are not pending exports, directories and links are passed over.
void sweep_photos_pending_exports(const fs::path& cache_dir) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : list_names(cache_dir)) {
    if (!is_pending_export_name(name)) continue;
    const fs::path path = cache_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A modification time in the future is left alone. A file changed 23 hours ago stays (82,800
    // seconds); one changed exactly 24 hours ago goes on to the lock test.
    if (modified > now || now - modified < std::chrono::seconds(86'400)) continue;
    // One stubborn file must not stop every fetch: it is logged and tried again next time.
    try {
      Fd fd = open_photos_cache_file(path);
      // LOCK_NB passes over a file that is still locked instead of waiting, since a fetch sweeps
      // while holding the maintenance locks.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (::unlink(path.c_str()) != 0) throw PhotosError("failed to remove it", {os_error(errno)});
    } catch (const PhotosError& e) {
      log()->warn("Abandoned Photos export {} was left in place: {}", name, e.full_text());
    }
  }
}

namespace {

// The cache directory as it stood when every file in it was last registered. Entries are only
// ever renamed in or removed, both of which move the directory's modification time, so an
// unchanged stamp means registration would find nothing new; listing and checking every cached
// file on each hit would otherwise cost far more than the hit itself.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = -1;
  std::int64_t rows = -1;  // rows after registration: a row removed behind the cache's back re-registers
  // rows is left out because a freshly read stamp has -1 there; trim_photos_cache compares the
  // count itself.
  bool operator==(const DirStamp& o) const { return dev == o.dev && ino == o.ino && mtime_ns == o.mtime_ns; }
};

std::mutex& stamp_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, DirStamp>& registered_stamps() {
  static std::map<std::string, DirStamp> stamps;
  return stamps;
}

std::optional<DirStamp> directory_stamp(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return DirStamp{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, -1};
}

}  // namespace

// Makes room for incoming bytes on top of what the table records. The total comes from the rows,
// not the disk, so files are registered first if the directory or row count has changed. Eviction
// follows only if the sum exceeds the limit. A fetch calls this under the maintenance locks, with
// 0 on a hit and the export's size on a miss.
void trim_photos_cache(db::Db& db, const fs::path& cache_dir, std::uint64_t incoming) {
  try {
    auto rows_now = [&] {
      auto row = db.prepare("SELECT COUNT(*),COALESCE(SUM(size),0) FROM apple_photos_cache");
      row.step();
      // A negative sum becomes 0, as the cast to unsigned would otherwise make it enormous.
      return std::pair{row.column_int64(0), static_cast<std::uint64_t>(std::max<std::int64_t>(row.column_int64(1), 0))};
    };
    auto [count, total] = rows_now();
    // Read before registration, so a file added meanwhile moves the directory's time past this
    // stamp and the next call registers again.
    const auto stamp = directory_stamp(cache_dir);
    bool registered = false;
    if (stamp) {
      std::lock_guard lock(stamp_mutex());
      auto it = registered_stamps().find(cache_dir.string());
      // The count must match too: with 12 rows stored and 11 now, a row has gone and the directory
      // is listed again.
      registered = it != registered_stamps().end() && it->second == *stamp && it->second.rows == count;
    }
    if (!registered) {
      register_photos_cache_files(db, cache_dir);
      std::tie(count, total) = rows_now();
      // A change within the file system's timestamp granularity could leave the stamp as it
      // was, so only a directory untouched for a while is trusted to stay registered.
      const auto now_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::lock_guard lock(stamp_mutex());
      // A directory changed 1.5 seconds ago is not recorded and gets registered again next time;
      // one changed 3 seconds ago is.
      if (stamp && now_ns - stamp->mtime_ns > 2'000'000'000) {
        registered_stamps()[cache_dir.string()] = DirStamp{stamp->dev, stamp->ino, stamp->mtime_ns, count};
      } else {
        registered_stamps().erase(cache_dir.string());
      }
    }
    // The first test catches overflow, as a wrapped unsigned sum is smaller than total. A sum
    // exactly at the limit still fits.
    if (total + incoming >= total && total + incoming <= kPhotosCacheLimit) return;
    evict_photos_cache(db, cache_dir, incoming);
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
}

namespace {

// Gives every file with a cache name a row holding its current size. New rows start with last_used
// 0 and so are first in line for eviction; a size change keeps the old time. Rows whose file is
// gone stay until eviction reaches them or a fetch misses on that key.
void register_photos_cache_files(db::Db& db, const fs::path& cache_dir) {
  {
    // Registration writes only rows that are missing or whose size moved: rewriting every row
    // on each fetch would cost a write per cached file for the same end state.
    std::unordered_map<std::string, std::uint64_t> known;
    {
      auto rows = db.prepare("SELECT cache_key,size FROM apple_photos_cache");
      while (rows.step()) known.emplace(rows.column_text(0), static_cast<std::uint64_t>(rows.column_int64(1)));
    }
    for (const auto& name : list_names(cache_dir)) {
      if (!is_photos_cache_name(name)) continue;
      struct stat st {};
      const fs::path path = cache_dir / name;
      if (::lstat(path.c_str(), &st) != 0) throw PhotosError("failed to read the Photos cache entry", {os_error(errno)});
      if (S_ISLNK(st.st_mode)) throw PhotosError("Photos cache entry cannot be a symbolic link");
      if (!S_ISREG(st.st_mode)) throw PhotosError("Photos cache entry is not a regular file");
      const auto size = static_cast<std::uint64_t>(st.st_size);
      auto it = known.find(name);
      if (it != known.end() && it->second == size) continue;
      db.execute(
          "INSERT INTO apple_photos_cache(cache_key,size,last_used) VALUES(?1,?2,0) "
          "ON CONFLICT(cache_key) DO UPDATE SET size=excluded.size",
          name, static_cast<std::int64_t>(size));
    }
  }
}

// Removes the least recently used files until total plus incoming fits, with the key settling
// equal times. With the total at the limit, 100 MiB incoming and the oldest files 60 MiB each, two
// are removed. Locked files are skipped and still count, so the call throws if the rest is too
// large.
void evict_photos_cache(db::Db& db, const fs::path& cache_dir, std::uint64_t incoming) {
  {
    // Copied out first, so the SELECT has finished before the deletes change the table it reads.
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    std::uint64_t total = 0;
    {
      auto list = db.prepare("SELECT cache_key,size FROM apple_photos_cache ORDER BY last_used,cache_key");
      while (list.step()) {
        const auto size = static_cast<std::uint64_t>(list.column_int64(1));
        rows.emplace_back(list.column_text(0), size);
        // Stops at the maximum instead of wrapping, so an overflowing total still counts as over
        // the limit.
        total = total + size < total ? UINT64_MAX : total + size;
      }
    }
    auto over = [&] { return total + incoming < total || total + incoming > kPhotosCacheLimit; };
    for (const auto& [key, size] : rows) {
      if (!over()) return;
      // The key is about to become a path to unlink, so a row that is not a cache name ends the
      // eviction.
      if (!is_photos_cache_name(key)) throw PhotosError("Invalid Photos cache entry");
      const fs::path path = cache_dir / key;
      std::optional<Fd> fd;
      try {
        fd.emplace(open_photos_cache_file(path));
      } catch (const PhotosError&) {
        // A failed open is forgiven only when the file is gone; fd then stays empty and just the
        // row is deleted.
        if (file_exists(path)) throw;
      }
      if (fd) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;  // a reader or a playback holds it
        // The file goes before its row: if unlink fails, the row still counts the bytes on disk.
        if (::unlink(path.c_str()) != 0) throw PhotosError("failed to evict a Photos cache file", {os_error(errno)});
      }
      db.execute("DELETE FROM apple_photos_cache WHERE cache_key=?1", key);
      total = size > total ? 0 : total - size;
    }
    if (over()) throw PhotosError("Photos cache is full. Close other video viewers and try again");
  }
}

}  // namespace

std::shared_ptr<PhotosResource> fetch_apple_photos_resource(const fs::path& library_dir, const std::string& locator) {
  if (!is_photos_locator(locator)) throw PhotosError("Invalid Apple Photos reference");
  ensure_photos_authorized();
  auto opened = db::open_library_database(library_dir);
  if (!opened) throw PhotosError(opened.error().display_message);
  db::Db& db = *opened;
  const fs::path cache_dir = resolve_cache_dir(library_dir);
  if (!is_photos_locator(locator)) throw PhotosError("Invalid Apple Photos reference");
  ensure_photos_authorized();

  const std::string id = locator.substr(15);
  // Held until the call ends, with the file lock below: a second request for the same asset waits,
  // then normally finds the cached file instead of exporting it again.
  NamedGuard asset_lock(id);
  Fd asset_file = photos_lock_file(cache_dir, id);
  // Waiting for the locks may take as long as another export, so access is checked again and the
  // asset is read only now.
  ensure_photos_authorized();
  const ActiveAsset asset = active_apple_photos_asset(db, id);
  if (!is_revision_text(asset.revision)) throw PhotosError("Invalid Photos resource revision");
  std::string ext;
  if (asset.media_type == "image") {
    ext = "jpg";
  } else if (asset.media_type == "video") {
    ext = "mp4";
  } else {
    throw PhotosError("Unsupported Photos media type");
  }
  // The revision is part of the key, so a changed asset gets a new file; the old one is no longer
  // looked up and is left to eviction.
  const std::string cache_key = fmt::format("{}-{}.{}", id, asset.revision, ext);
  const fs::path cache_path = cache_dir / cache_key;

  try {
    {
      // The block releases these locks before the slow export, so other assets can be served
      // meanwhile.
      MaintenanceLocks maintenance(cache_dir);
      if (sweep_due(cache_dir)) sweep_photos_pending_exports(cache_dir);
      if (file_exists(cache_path)) {
        // Opened before the trim, because its shared lock makes eviction pass over the very file
        // being returned.
        auto resource = open_photos_cached_resource(cache_path);
        struct stat st {};
        if (::fstat(resource->fd(), &st) != 0) throw PhotosError("failed to read the cached file", {os_error(errno)});
        db.execute(
            "INSERT INTO apple_photos_cache(cache_key,size,last_used) VALUES(?1,?2,?3) ON CONFLICT(cache_key) DO "
            "UPDATE SET size=excluded.size,last_used=excluded.last_used",
            cache_key, static_cast<std::int64_t>(st.st_size), now_ms());
        trim_photos_cache(db, cache_dir, 0);
        return resource;
      }
      // Without a file, a leftover row would count bytes that are not there and clash with the
      // plain INSERT at the end.
      db.execute("DELETE FROM apple_photos_cache WHERE cache_key=?1", cache_key);
    }

    // Placed in the cache directory, so the final move stays within one directory, under a name
    // the sweep recognises if the process dies.
    const fs::path export_path = cache_dir / fmt::format("pending-{}.{}", new_uuid(), ext);
    struct RemoveExport {
      fs::path path;
      // Runs on success and on exceptions alike; after the move nothing is left at this path.
      ~RemoveExport() { ::unlink(path.c_str()); }
    } remove_export{export_path};

    const auto reply = photos_bridge_request(
        {{"action", "export"}, {"asset_id", asset.local_id}, {"destination", export_path.string()}, {"variant", "current"}});
    auto path_member = reply.find("path");
    if (path_member == reply.end() || !path_member->is_string() || path_member->get<std::string>() != export_path.string()) {
      throw PhotosError("PhotoKit returned an unexpected export path");
    }
    std::uint64_t size = 0;
    { Fd exported = open_photos_cache_file(export_path, &size); }
    if (size == 0) throw PhotosError("PhotoKit returned an incomplete resource");
    auto bytes = reply.find("bytes");
    // Accepts an unsigned or a non-negative signed JSON integer equal to the size on disk. For a
    // 12-byte file 12 passes, while "12", 12.0 and 11 fail.
    const bool bytes_match = bytes != reply.end() &&
                             ((bytes->is_number_unsigned() && bytes->get<std::uint64_t>() == size) ||
                              (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0 &&
                               static_cast<std::uint64_t>(bytes->get<std::int64_t>()) == size));
    if (!bytes_match) throw PhotosError("PhotoKit returned an incomplete resource");
    if (size > kPhotosCacheLimit) throw PhotosError("This Photos resource exceeds the 5 GiB cache limit");
    // The export can take long, so access and revision are checked again: the key names the old
    // revision, and newer content must not be stored under it.
    ensure_photos_authorized();
    if (active_apple_photos_asset(db, id).revision != asset.revision) {
      throw PhotosError("Photos asset changed while downloading; retry");
    }

    MaintenanceLocks maintenance(cache_dir);
    // Room is made before the move. The pending file's name is not a cache name, so registration
    // has not counted it and its size is passed as incoming.
    trim_photos_cache(db, cache_dir, size);
    if (file_exists(cache_path)) throw PhotosError("Photos cache resource changed while downloading; retry");
    // EEXIST means a file appeared at the target after the check above; it is not overwritten.
    if (const int err = file_io::move_no_replace(export_path, cache_path); err != 0) {
      if (err == EEXIST) throw PhotosError("Photos cache resource changed while downloading; retry");
      throw PhotosError("failed to move the export into the Photos cache", {os_error(err)});
    }
    // Opened, and so share-locked, before the maintenance locks go, which keeps another fetch from
    // evicting the file before it is returned.
    auto resource = open_photos_cached_resource(cache_path);
    db.execute("INSERT INTO apple_photos_cache(cache_key,size,last_used) VALUES(?1,?2,?3)", cache_key,
               static_cast<std::int64_t>(size), now_ms());
    return resource;
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
}

}  // namespace kestrova::photos
