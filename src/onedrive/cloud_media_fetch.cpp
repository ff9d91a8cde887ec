#include "onedrive/cloud_media_fetch.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "media/image_decoding.h"
#include "media/media_content.h"
#include "recovery/fault_points.h"

namespace kestrova::onedrive {
namespace fs = std::filesystem;
namespace {

ContextError fetch_failure(const std::string& what, int err) {
  return ContextError::io(err == ENOENT ? IoKind::NotFound : IoKind::Other, err, std::strerror(err)).context(what);
}

struct VariantRequest {
  const char* asked;  // of the service
  std::uint64_t limit;
};

std::optional<VariantRequest> variant_request(const std::string& variant) {
  if (variant == "preview") return VariantRequest{"preview", kPreviewDownloadLimit};
  if (variant == "original") return VariantRequest{"original", kOriginalDownloadLimit};
  if (variant == "playback") return VariantRequest{"original", kPlaybackDownloadLimit};
  return std::nullopt;
}

// Rewrites the downloaded preview as the cache's JPEG; returns its length.
Outcome<std::uint64_t> reencode_preview(const fs::path& path, int fd) {
  auto decoded = image_decoding::read_image(path.string());
  if (!decoded.ok()) return ContextError(decoded.error().display_message);
  std::vector<std::uint8_t> jpeg;
  try {
    jpeg = media_content::encode_preview(decoded->image);
  } catch (const media_content::MediaError& e) {
    if (std::string_view(e.what()).find("5 MiB") != std::string_view::npos) {
      return ContextError("Preview exceeds the cache limit");
    }
    return ContextError(e.what());
  }
  if (jpeg.size() > kPreviewDownloadLimit) return ContextError("Preview exceeds the cache limit");
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return fetch_failure("failed to rewrite the preview", errno);
  if (!file_io::write_all(fd, jpeg.data(), jpeg.size())) return fetch_failure("failed to write the preview", errno);
  return static_cast<std::uint64_t>(jpeg.size());
}

// Writes a download sequentially without letting it pile up in the page cache. Each 8 MiB window
// the copy has written is handed to a helper thread, which starts its writeback and, once the
// window before it is on disk, drops that one from the cache. A copy of several GiB then cycles
// through a few dozen MiB of cache instead of dirtying gigabytes: with plain writes, fresh cache
// pages and dirty-page throttling made a 3 GiB copy run at a third of the network's speed, and
// pushed the library's own working set out of memory. The helper only advises the kernel (the
// bytes pass through the copy's one buffer and nowhere else), so the copy never waits for the
// disk unless it runs more than 64 MiB ahead of the writeback. Small files never start it.
class StreamingWriter {
 public:
  explicit StreamingWriter(int fd) : fd_(fd) {}
  ~StreamingWriter() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    helper_.join();
  }
  StreamingWriter(const StreamingWriter&) = delete;
  StreamingWriter& operator=(const StreamingWriter&) = delete;

  bool write(const char* data, std::size_t size) {
    if (!file_io::write_all(fd_, data, size)) return false;
    written_ += size;
    if (written_ - handed_ < kWindow) return true;
    handed_ = written_;
    if (!helper_.joinable()) helper_ = std::thread([this] { advise(); });
    std::unique_lock lock(mutex_);
    target_ = written_;
    wake_.notify_all();
    caught_up_.wait(lock, [this] { return written_ - dropped_ <= kAhead; });
    return true;
  }

 private:
  static constexpr std::uint64_t kWindow = 8 * 1048576;
  static constexpr std::uint64_t kAhead = 8 * kWindow;

  void advise() {
    std::uint64_t started = 0;  // writeback has been started below this offset
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || target_ > started; });
      if (stop_) return;
      const std::uint64_t target = target_;
      const std::uint64_t drop_from = dropped_;
      lock.unlock();
      ::sync_file_range(fd_, static_cast<off_t>(started), static_cast<off_t>(target - started), SYNC_FILE_RANGE_WRITE);
      // The windows before the one just started have had a window's time to reach the disk.
      if (drop_from < started) {
        const auto from = static_cast<off_t>(drop_from);
        const auto length = static_cast<off_t>(started - drop_from);
        ::sync_file_range(fd_, from, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd_, from, length, POSIX_FADV_DONTNEED);
      }
      lock.lock();
      dropped_ = started;
      started = target;
      caught_up_.notify_all();
    }
  }

  const int fd_;
  std::uint64_t written_ = 0;  // by the copy's thread only
  std::uint64_t handed_ = 0;   // by the copy's thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable caught_up_;
  std::uint64_t target_ = 0;   // written and handed to the helper
  std::uint64_t dropped_ = 0;  // dropped from the cache below this offset
  bool stop_ = false;
  std::thread helper_;
};

// Holds a named lock for the rest of a scope.
struct HeldLock {
  std::shared_ptr<std::shared_mutex> lock;
  std::unique_lock<std::shared_mutex> guard;
};

HeldLock take(const std::string& name) {
  HeldLock held{named_lock(name), {}};
  held.guard = std::unique_lock<std::shared_mutex>(*held.lock);
  return held;
}

// A source's policy lock as a lookup holds it: beside other lookups, never beside a commit.
struct SharedLock {
  std::shared_ptr<std::shared_mutex> lock;
  std::shared_lock<std::shared_mutex> guard;
};

SharedLock take_shared(const std::string& name) {
  SharedLock held{named_lock(name), {}};
  held.guard = std::shared_lock<std::shared_mutex>(*held.lock);
  return held;
}

Outcome<std::optional<MediaFileLease>> lease_hit(db::Db& db, const fs::path& library_dir, const std::string& asset_id,
                                                 const std::string& variant, const CloudMediaRecord& record) {
  auto hit = lookup_cached_cloud_media(db, library_dir, asset_id, variant, record);
  if (!hit.ok()) return std::move(hit).error();
  // A retained original serves as the playback copy.
  if (!hit.value() && variant == "playback") {
    hit = lookup_cached_cloud_media(db, library_dir, asset_id, "original", record);
    if (!hit.ok()) return std::move(hit).error();
  }
  if (!hit.value()) return std::optional<MediaFileLease>();
  auto lease = lease_cached_media_file(hit.value()->path);
  if (!lease.ok()) return std::move(lease).error();
  return std::optional<MediaFileLease>(std::move(lease).value());
}

Outcome<void> commit_row(const fs::path& library_dir, const fs::path& dir, const std::string& asset_id,
                         const std::string& variant, const std::string& fingerprint, const fs::path& cache_path,
                         std::uint64_t written, MediaFileLease& temporary) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  db::Db& db = opened.value();
  try {
    auto previous = db.query_text("SELECT path FROM cloud_media_cache WHERE asset_id=?1 AND variant=?2", asset_id, variant);
    db.execute(
        "INSERT INTO cloud_media_cache(asset_id,variant,fingerprint,path,size,last_used) VALUES(?1,?2,?3,?4,?5,?6) "
        "ON CONFLICT(asset_id,variant) DO UPDATE SET fingerprint=excluded.fingerprint,path=excluded.path,"
        "size=excluded.size,last_used=excluded.last_used",
        asset_id, variant, fingerprint, cache_path.string(), static_cast<std::int64_t>(written), unix_time_ms());
    temporary.keep_file();
    if (previous && fs::path(*previous) != cache_path && fs::path(*previous).parent_path() == dir) {
      ::unlink(previous->c_str());
    }
    return {};
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// Originals found larger than their source's limit allows although the feed's size said they
// would fit, by asset id: the fingerprint they were measured under and their real size. The
// prefetch counts them at that size, or it would pick the same original again after every
// download it could not keep.
struct MeasuredSize {
  std::string fingerprint;
  std::uint64_t size = 0;
};
std::mutex g_measured_mutex;
std::map<std::string, MeasuredSize> g_measured;

void remember_measured_size(const std::string& asset_id, const std::string& fingerprint, std::uint64_t size) {
  std::lock_guard lock(g_measured_mutex);
  g_measured[asset_id] = MeasuredSize{fingerprint, size};
}

// {"asset id": {"fingerprint": …, "size": …}, …} for the prefetch query.
std::string measured_sizes_json() {
  nlohmann::json out = nlohmann::json::object();
  std::lock_guard lock(g_measured_mutex);
  for (const auto& [asset_id, measured] : g_measured) {
    out[asset_id] = {{"fingerprint", measured.fingerprint}, {"size", measured.size}};
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Outcome<void> ignore_progress(std::uint64_t, std::optional<std::uint64_t>) { return {}; }

std::string cloud_media_extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "media";
  const std::string_view ext = filename.substr(dot + 1);
  if (ext.empty() || ext.size() > 9) return "media";
  for (unsigned char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "media";
  }
  return std::string(ext);
}

std::string cloud_media_cache_name(std::string_view asset_id, std::string_view variant, std::string_view fingerprint,
                                   std::string_view extension) {
  const std::string text = std::string(asset_id) + "\n" + std::string(variant) + "\n" + std::string(fingerprint);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex) + "." + std::string(extension);
}

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Outcome<std::uint64_t> copy_cloud_media_stream(const BodyReader& body, int fd, std::optional<std::uint64_t> total,
                                               std::uint64_t limit, const CloudMediaProgress& progress) {
  if (auto reported = progress(0, total); !reported.ok()) return std::move(reported).error();
  std::vector<char> buffer(kCloudMediaBufferSize);
  StreamingWriter writer(fd);
  std::uint64_t count = 0;
  for (bool end = false; !end;) {
    // The client hands over what one network read brought (often 16 KiB); the buffer is filled
    // before it is written, so the file sees one write per 256 KiB.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      if (auto reported = progress(count, total); !reported.ok()) return std::move(reported).error();
      auto read = body(buffer.data() + filled, buffer.size() - filled);
      if (!read.ok()) return std::move(read).error();
      const std::size_t n = read.value();
      if (n == 0) {
        end = true;
        break;
      }
      count += n;
      if (count > limit) return ContextError("Cloud media exceeds the download limit");
      filled += n;
    }
    if (filled > 0 && !writer.write(buffer.data(), filled)) return fetch_failure("failed to write cloud media", errno);
  }
  if (count == 0 || (total && count != *total)) return ContextError("Cloud media download is incomplete");
  if (auto reported = progress(count, total); !reported.ok()) return std::move(reported).error();
  return count;
}

Outcome<MediaFileLease> fetch_cloud_media(const fs::path& library_dir, const std::string& asset_id,
                                          const std::string& variant, const CloudMediaProgress& progress) {
  const auto request = variant_request(variant);
  if (!request) return ContextError("Invalid media variant");

  HeldLock playback_lock;
  if (variant == "playback") {
    // Polled, so a viewer closed while another video downloads stops waiting within 50 ms.
    playback_lock.lock = named_lock("playback-cache");
    for (;;) {
      if (auto reported = progress(0, std::nullopt); !reported.ok()) return std::move(reported).error();
      std::unique_lock<std::shared_mutex> guard(*playback_lock.lock, std::try_to_lock);
      if (guard.owns_lock()) {
        playback_lock.guard = std::move(guard);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A hit of a preview or an original does not wait for the asset lock: that lock only keeps two
  // downloads of the pair apart, and a hit is looked up and leased under the source's policy lock
  // whichever way it comes, so no commit or eviction can come between. Waiting for it made the
  // hits of one picture queue behind each other, one open, query and link at a time. A miss goes
  // the whole road below and looks again once it holds the asset lock. Playback goes that road
  // for hits too: its reservation evicts copies under "playback-cache", not under the policy.
  if (variant != "playback") {
    auto opened = db::open_library_database(library_dir);
    if (!opened.ok()) {
      return ContextError(opened.error().display_message).context("Cloud media is not in this active library");
    }
    auto found = cloud_media_record(opened.value(), asset_id);
    if (!found.ok()) return std::move(found).error();
    SharedLock policy = take_shared("policy:" + found->source_id);
    auto hit = lease_hit(opened.value(), library_dir, asset_id, variant, found.value());
    if (!hit.ok()) return std::move(hit).error();
    if (hit.value()) return std::move(*hit.value());
  }

  HeldLock asset_lock = take("asset:" + asset_id + ":" + variant);

  std::optional<CloudMediaRecord> record;
  {
    // One connection for the record and the lookup: a cache hit costs one open, not two.
    auto opened = db::open_library_database(library_dir);
    if (!opened.ok()) {
      return ContextError(opened.error().display_message).context("Cloud media is not in this active library");
    }
    auto found = cloud_media_record(opened.value(), asset_id);
    if (!found.ok()) return std::move(found).error();
    record = std::move(found).value();
    if (variant == "playback" && record->media_type != "video") return ContextError("Select a video for playback");
    SharedLock policy = take_shared("policy:" + record->source_id);
    auto hit = lease_hit(opened.value(), library_dir, asset_id, variant, *record);
    if (!hit.ok()) return std::move(hit).error();
    if (hit.value()) return std::move(*hit.value());
  }

  auto dir = cloud_media_cache_dir(library_dir);
  if (!dir.ok()) return std::move(dir).error();
  const std::string ext = variant == "preview" ? "jpg" : cloud_media_extension(record->filename);
  MediaFileLease temporary(-1, dir.value() / transient_media_name(ext), std::nullopt, true);

  if (auto reported = progress(0, std::nullopt); !reported.ok()) return std::move(reported).error();
  auto reply = network::request_cloud_media_stream(asset_id, request->asked, oauth::resolve_remote_credential);
  if (!reply.ok()) return std::move(reply).error();
  std::shared_ptr<http::Reply> body = std::move(reply).value();
  if (body->status() != 200) return ContextError("Incomplete cloud media response");
  const auto total = parse_content_length(body->header("Content-Length"));
  if (total && *total > request->limit) return ContextError("Cloud media exceeds the download limit");

  if (variant == "playback") {
    auto opened = db::open_library_database(library_dir);
    if (!opened.ok()) return ContextError(opened.error().display_message);
    auto reserved = reserve_playback_cache(opened.value(), dir.value(), total.value_or(kPlaybackCacheLimit));
    if (!reserved.ok()) return std::move(reserved).error();
  }

  const int fd = ::open(temporary.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    temporary.keep_file();  // never delete what this fetch did not create
    return fetch_failure("failed to create the cloud media file", errno);
  }
  if (::flock(fd, LOCK_SH) != 0) {
    const int err = errno;
    ::close(fd);
    return fetch_failure("failed to lock the cloud media file", err);
  }
  temporary.set_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  auto copied = copy_cloud_media_stream(
      [&body](char* buffer, std::size_t size) { return body->read(buffer, size); }, fd, total,
      total.value_or(request->limit), progress);
  if (!copied.ok()) {
    ::close(fd);
    return std::move(copied).error();
  }
  std::uint64_t written = copied.value();
  body.reset();
  if (variant == "preview") {
    auto encoded = reencode_preview(temporary.path(), fd);
    if (!encoded.ok()) {
      ::close(fd);
      return std::move(encoded).error();
    }
    written = encoded.value();
  }
  ::close(fd);

  HeldLock policy = take("policy:" + record->source_id);
  auto fresh = cloud_media_record(library_dir, asset_id);
  if (!fresh.ok()) return std::move(fresh).error();
  if (fresh->fingerprint != record->fingerprint) return ContextError("Cloud media changed during download");
  if (variant == "original") {
    if (!fresh->retain_originals) return temporary;
    auto opened = db::open_library_database(library_dir);
    if (!opened.ok()) return ContextError(opened.error().display_message);
    auto fits = evict_cloud_originals(opened.value(), library_dir, fresh->source_id, fresh->max_bytes, written);
    if (!fits.ok()) return std::move(fits).error();
    if (!fits.value()) {
      remember_measured_size(asset_id, fresh->fingerprint, written);
      return temporary;
    }
  }

  const fs::path cache_path = dir.value() / cloud_media_cache_name(asset_id, variant, record->fingerprint, ext);
  if (::rename(temporary.path().c_str(), cache_path.c_str()) != 0) {
    return fetch_failure("failed to move cloud media into the cache", errno);
  }
  temporary.repoint(cache_path);
  recovery::fault_point("cache.file_renamed");
  if (auto committed =
          commit_row(library_dir, dir.value(), asset_id, variant, record->fingerprint, cache_path, written, temporary);
      !committed.ok()) {
    return std::move(committed).error();
  }
  return lease_cached_media_file(cache_path);
}

Outcome<bool> prefetch_retained_originals(const fs::path& library_dir) {
  // An original measured under its current fingerprint counts at its measured size.
  static constexpr std::string_view kSql =
      "SELECT a.id FROM media_assets a JOIN media_sources s ON s.id=a.source_id "
      "JOIN cloud_source_cache p ON p.source_id=a.source_id "
      "JOIN cloud_asset_index_state i ON i.asset_id=a.id "
      "LEFT JOIN json_each(?1) m ON m.key=a.id AND json_extract(m.value,'$.fingerprint')=COALESCE(a.fingerprint,'') "
      "WHERE a.deleted_at IS NULL AND s.deleted_at IS NULL AND p.retain_originals=1 "
      "AND i.size>0 AND COALESCE(json_extract(m.value,'$.size'),i.size)<=2147483648 "
      "AND NOT EXISTS(SELECT 1 FROM cloud_media_cache c WHERE c.asset_id=a.id AND c.variant='original' "
      "AND c.fingerprint=COALESCE(a.fingerprint,'')) "
      "AND (SELECT COALESCE(SUM(c.size),0) FROM cloud_media_cache c JOIN media_assets b ON b.id=c.asset_id "
      "WHERE b.source_id=a.source_id AND c.variant='original')+COALESCE(json_extract(m.value,'$.size'),i.size)"
      "<=p.max_bytes "
      "ORDER BY a.updated_at DESC LIMIT 1";
  std::optional<std::string> asset_id;
  {
    auto opened = db::open_library_database(library_dir);
    if (!opened.ok()) return ContextError(opened.error().display_message);
    try {
      asset_id = opened.value().query_text(kSql, measured_sizes_json());
    } catch (const db::Error& e) {
      return ContextError(e.what());
    }
  }
  if (!asset_id) return false;
  auto lease = fetch_cloud_media(library_dir, *asset_id, "original", ignore_progress);
  if (!lease.ok()) return std::move(lease).error();
  return true;
}

}  // namespace kestrova::onedrive
