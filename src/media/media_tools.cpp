/*
 * Prepares library media for a tool: pictures as bytes within a size budget, videos as a file URL
 * with an expiry time. For a picture, read_media_for_tool opens the original once and sends its
 * bytes unchanged if type, size, dimensions and a trial decode allow; too large or unsuitable ones
 * go through read_adapted_image, which re-encodes and shrinks. For a video, open_video_resource
 * stores a hold in a process-wide table, where a mutex guards the entries and a background thread
 * erases expired ones. Failures found here are thrown as MediaError.
 */
#include "media/media_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <webp/decode.h>

#include "base/file_io.h"
#include "base/utf8.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "media/media_content.h"

namespace kestrova::media_tools {
namespace fs = std::filesystem;
using media_content::MediaError;

namespace {

// `quality` matters only for JPEG; the PNG branch ignores it, which is why callers can pass 0 or
// 85 there.
std::vector<std::uint8_t> encode(const imaging::Image& image, bool png, int quality) {
  std::vector<std::uint8_t> out;
  std::string error;
  bool ok = png ? imaging::encode_png(image, out, error) : imaging::encode_jpeg(image, quality, out, error);
  if (!ok) throw MediaError(error);
  return out;
}

// The lower bound keeps a thin picture from vanishing: a side of 1 at scale 0.25 rounds to 0 and
// is raised to 1. The upper bound keeps the cast to 32 bits defined.
std::uint32_t scaled_side(double s, std::uint32_t side) {
  double v = std::round(s * side);
  return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
}

// Reads big-endian, as PNG stores its numbers: the bytes 00 00 04 00 give 1024. The caller must
// have checked that four bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The size a picture's header states, when the bytes begin as a picture of type `mime` does.
std::optional<imaging::Size> header_size(const std::vector<std::uint8_t>& b, std::string_view mime) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  imaging::Size size;
  if (mime == "image/jpeg") {
    if (!starts("\xff\xd8\xff") || !imaging::jpeg_dimensions(b.data(), b.size(), size.width, size.height)) {
      return std::nullopt;
    }
  } else if (mime == "image/png") {
    // IHDR must be the first chunk, its name at byte 12, followed by width at 16 and height at 20.
    // The 24 bytes demanded here cover both reads.
    if (!starts("\x89PNG\r\n\x1a\n") || !starts("IHDR", 12) || b.size() < 24) return std::nullopt;
    size = {be32(b.data() + 16), be32(b.data() + 20)};
  } else if (mime == "image/gif") {
    if ((!starts("GIF87a") && !starts("GIF89a")) || b.size() < 10) return std::nullopt;
    // GIF stores its sides as 16-bit little-endian numbers, so the bytes 40 01 (hex) give 320.
    size = {std::uint32_t(b[6] | b[7] << 8), std::uint32_t(b[8] | b[9] << 8)};
  } else if (mime == "image/webp") {
    int w = 0, h = 0;
    if (!starts("RIFF") || !starts("WEBP", 8) || !WebPGetInfo(b.data(), b.size(), &w, &h)) return std::nullopt;
    size = {std::uint32_t(w), std::uint32_t(h)};
  } else {
    return std::nullopt;
  }
  // A header that states a zero side is treated like no header at all, which sends the caller to
  // the re-encoding path.
  if (size.width == 0 || size.height == 0) return std::nullopt;
  return size;
}

// file_io's cause for a directory, a FIFO or a device where a file was expected.
constexpr std::string_view kNotRegular = "not a regular file";

constexpr std::string_view kSelectAsset =
    "SELECT a.media_type,a.locator FROM media_assets a JOIN media_sources s ON s.id=a.source_id\n"
    "         WHERE a.id=?1 AND a.deleted_at IS NULL AND s.deleted_at IS NULL";

// Deleting either the asset or its source hides the asset. A database error gets the same message
// as an absent row, with the database's own text passed along as the cause.
std::pair<std::string, std::string> read_active_asset(db::Db& db, const std::string& asset_id) {
  try {
    auto q = db.prepare(kSelectAsset);
    q.bind(1, asset_id);
    if (!q.step()) throw MediaError("media asset was not found in an active source");
    return {q.column_text(0), q.column_text(1)};
  } catch (const db::Error& e) {
    throw MediaError("media asset was not found in an active source", e.what());
  }
}

// This device's id, as the sync status reports it.
std::string local_device_id(db::Db& db) {
  auto id = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
  if (!id) throw MediaError("local device identity is missing");
  // The stored id alone is not enough: it must also name a row of `devices`, so a stale setting
  // fails here and not later in the lookup of the original.
  if (!db.query_int64("SELECT 1 FROM devices WHERE id = ?1", *id)) throw MediaError("local device record is missing");
  return *id;
}

// What keeps one handed-out video available until `deadline`. A cloud video fills cloud_file and a
// local one fills local_original; erasing the entry destroys whichever is set.
struct VideoResourceHold {
  std::shared_ptr<void> cloud_file;
  std::optional<media_content::ResolvedOriginal> local_original;
  std::chrono::steady_clock::time_point deadline;
};

// `mutex` guards every access to `entries`. The count of entries is also the measure of capacity,
// so an expired hold takes up a place until a sweep erases it.
struct ResourceTable {
  std::mutex mutex;
  std::list<VideoResourceHold> entries;
};

void sweeper_loop(ResourceTable* table);

ResourceTable& resource_table() {
  // Created on first use together with its sweeper; neither is ever torn down, as holds may
  // outlive every caller.
  static ResourceTable* table = [] {
    auto* t = new ResourceTable();
    // The thread is given the pointer directly; going through resource_table() would make it wait
    // for the very initialisation that is starting it.
    std::thread(sweeper_loop, t).detach();
    return t;
  }();
  return *table;
}

std::size_t sweep(ResourceTable& table, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(table.mutex);
  // A deadline equal to `now` has expired. The holds are destroyed while the mutex is held, so
  // nothing they release may call back into this table: the mutex is not recursive and would
  // deadlock.
  table.entries.remove_if([&](const VideoResourceHold& hold) { return hold.deadline <= now; });
  return table.entries.size();
}

void sweeper_loop(ResourceTable* table) {
  for (;;) {
    std::this_thread::sleep_for(kVideoResourceSweepPeriod);
    sweep(*table, std::chrono::steady_clock::now());
  }
}

}  // namespace

// Decodes, limits the longer side to kToolImageMaxSide, then looks for an encoding within `budget`
// bytes. Pictures with alpha become PNG, since JPEG cannot keep transparency, and the rest become
// JPEG. Quality is lowered before size: 90, then 85, and only then is the picture scaled down.
// `ext`, when given, tells the decoder the file type apart from the path.
ToolMedia read_adapted_image(const std::string& path, std::uint64_t budget, const std::optional<std::string>& ext) {
  if (!utf8::is_valid(path)) throw MediaError("invalid image path");
  auto decoded = ext ? image_decoding::read_local_image(path, *ext) : image_decoding::read_image(path);
  if (!decoded.ok()) throw MediaError(fmt::format("could not read original image: {}", decoded.error().display_message));
  const imaging::Image& source = decoded->image;
  // Two channels are grey with alpha and four are colour with alpha; one and three have none.
  const bool alpha = source.channels == 2 || source.channels == 4;
  imaging::Image converted = alpha ? imaging::to_rgba8(source) : imaging::to_rgb8(source);
  if (converted.width > kToolImageMaxSide || converted.height > kToolImageMaxSide) {
    // One factor for both sides keeps the proportions: a picture twice as wide as the limit has s
    // = 0.5, and its height is halved too. The min calls below hold the result to the limit
    // whatever the rounding does.
    const double s = double(kToolImageMaxSide) / double(std::max(converted.width, converted.height));
    converted = imaging::resize(converted, std::min(scaled_side(s, converted.width), kToolImageMaxSide),
                                std::min(scaled_side(s, converted.height), kToolImageMaxSide), imaging::Filter::Triangle);
  }
  const std::string_view mime = alpha ? "image/png" : "image/jpeg";
  auto fits = [&](const std::vector<std::uint8_t>& bytes) { return bytes.size() <= budget; };

  if (alpha) {
    auto full = encode(converted, true, 0);
    if (fits(full)) return {std::move(full), mime, "adapted_image"};
  } else {
    auto q90 = encode(converted, false, 90);
    if (fits(q90)) return {std::move(q90), mime, "adapted_image"};
    auto q85 = encode(converted, false, 85);
    if (fits(q85)) return {std::move(q85), mime, "adapted_image"};
  }
  // The smallest possible picture is tried first. If even one pixel exceeds the budget, no scale
  // can help; otherwise it is a valid answer should all eight trials below fail.
  auto floor = encode(imaging::resize(converted, 1, 1, imaging::Filter::Triangle), alpha, 85);
  if (!fits(floor)) throw MediaError("inline image budget is too small");
  std::vector<std::uint8_t> best = std::move(floor);
  // Bisects the scale: `lo` is the largest scale found to fit, or 0, and `hi` the smallest found
  // too large; full size has already failed. If scales up to 0.6 fit, the trials run 0.5, 0.75,
  // 0.625, 0.5625 and so on, and end with about 0.598.
  double lo = 0.0, hi = 1.0;
  for (int step = 0; step < 8; ++step) {
    double s = (lo + hi) * 0.5;
    // Each trial starts from `converted` and not from the previous trial, so the loss of repeated
    // resizing does not add up.
    auto resized = imaging::resize(converted, scaled_side(s, converted.width), scaled_side(s, converted.height),
                                   imaging::Filter::Triangle);
    auto bytes = encode(resized, alpha, 85);
    if (fits(bytes)) {
      best = std::move(bytes);
      lo = s;
    } else {
      hi = s;
    }
  }
  return {std::move(best), mime, "adapted_image"};
}

// Resolves the locator to a path, opens it once and decides between the original bytes and an
// adapted copy. For a video, the answer is its preview picture.
ToolMedia read_media_for_tool(db::Db& db, const std::string& asset_id, const fs::path& library_dir) {
  auto [media_type, locator] = read_active_asset(db, asset_id);
  if (media_type == "video") {
    return {media_content::read_media_preview(db, asset_id, library_dir), "image/jpeg", "video_still"};
  }
  std::string path;
  // Keeps a fetched remote file held until the function returns, so it must stay in scope for all
  // the reads and decodes below.
  std::shared_ptr<void> hold;
  bool photos = false;
  auto hooks = media_content::remote_media_hooks();
  if (auto cloud_id = media_content::parse_cloud_media_uri(locator)) {
    if (!hooks.fetch_cloud_media) throw MediaError("OneDrive library is not available");
    auto held = hooks.fetch_cloud_media(*cloud_id, "original");
    path = held.path;
    hold = held.hold;
  } else if (locator.rfind("apple-photos:", 0) == 0) {
    if (!media_content::is_apple_photos_reference(locator)) throw MediaError("Invalid Apple Photos reference");
    if (!hooks.fetch_apple_photos_resource) throw MediaError("Apple Photos library is not available");
    auto held = hooks.fetch_apple_photos_resource(locator);
    path = held.path;
    hold = held.hold;
    photos = true;
  } else {
    path = locator;
  }

  // Opened once: a locator is data from the database and only a file inside its own folder is
  // handed out; the cached copies of the other libraries are the application's own files. Every
  // read and decode below goes through this descriptor, so the file checked is the file sent.
  auto opened = hold || photos ? file_io::open_checked(path, [](const fs::path&) { return true; })
                                : media_content::open_asset_original(db, asset_id, path);
  if (!opened) {
    if (opened.error().outside) throw MediaError("original is outside its indexed folder or not a regular file");
    if (opened.error().cause == kNotRegular) throw MediaError("original image is not a regular file");
    throw MediaError("original image is unavailable; no thumbnail was substituted", opened.error().cause);
  }
  // `through` names this descriptor, so `file` must stay open for as long as that path is used.
  const file_io::ReadOnlyFile file = std::move(opened.value());
  const std::string through = media_content::descriptor_path(file.fd());
  // The extension comes from the resolved path and is passed along separately, because the
  // decoders are given the descriptor path instead.
  const std::string ext = image_decoding::lowercase_extension(path);
  if (file.size() > kInlineImageBudget) return read_adapted_image(through, kInlineImageBudget, ext);
  std::string_view mime = media_content::mime_type_for_path(path);
  // Only these four types can go out unchanged; any other is decoded and encoded again as PNG or
  // JPEG.
  if (mime != "image/png" && mime != "image/gif" && mime != "image/jpeg" && mime != "image/webp") {
    return read_adapted_image(through, kInlineImageBudget, ext);
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  while (bytes.size() <= kInlineImageBudget) {
    ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw MediaError(fmt::format("failed to read original image: {}", std::strerror(errno)));
    if (n == 0) break;
    // The buffer stops at one byte over the budget. That extra byte is how a file that grew after
    // its size was checked is noticed, without reading all of it; it then goes to
    // read_adapted_image.
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kInlineImageBudget + 1 - bytes.size());
    bytes.insert(bytes.end(), chunk, chunk + keep);
  }
  if (bytes.size() > kInlineImageBudget) return read_adapted_image(through, kInlineImageBudget, ext);
  if (bytes.empty()) throw MediaError("original image is empty; no thumbnail was substituted");
  // The name only claims a type: bytes of another kind (or of none) would reach the assistant as
  // a picture it cannot show, and a picture too large for it would be refused whole.
  const auto stated = header_size(bytes, mime);
  if (!stated || stated->width > kToolImageMaxSide || stated->height > kToolImageMaxSide) {
    return read_adapted_image(through, kInlineImageBudget, ext);
  }
  // A header of the right kind over data that does not decode is still no picture to send.
  if (auto decoded = image_decoding::read_local_image(through, ext, image_decoding::DecodeHint{64, 1}); !decoded.ok()) {
    throw MediaError(fmt::format("could not read original image: {}", decoded.error().display_message));
  }
  // Bytes from the Apple Photos branch are labelled "adapted_image" even when they are sent
  // unchanged; other unchanged pictures are labelled "original_image".
  return {std::move(bytes), mime, photos ? "adapted_image" : "original_image"};
}

std::string file_url_for_path(const fs::path& path) {
  const std::string text = path.string();
  if (!path.is_absolute() || text.empty() || text.front() != '/') throw MediaError("Invalid video resource path");
  std::string url = "file://";
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    url += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return url;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before the epoch leaves a negative fraction. For -1.5
  // seconds, -1 and -500000000 become -2 and 500000000, which prints as
  // 1969-12-31T23:59:58.500+00:00.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Prints no fraction, or the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives
  // ".120" and 1500 ns gives ".000001500".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "+00:00";
}

// Finds the video's file, checks that it has content and registers a hold for
// kVideoResourceLifetime. Until the hold is moved into the table it is a local variable, so any
// exception on the way releases it.
VideoResource open_video_resource(db::Db& db, const std::string& asset_id) {
  auto [media_type, locator] = read_active_asset(db, asset_id);
  if (media_type != "video") throw MediaError("Video access requires a video asset");
  ResourceTable& table = resource_table();
  {
    std::lock_guard lock(table.mutex);
    // An early refusal that saves fetching a file when the table is already full. It reserves
    // nothing, as the lock is dropped before the fetch.
    if (table.entries.size() > kVideoResourceCapacity - 1) {
      throw MediaError("Too many video resources are active; retry after a resource expires");
    }
  }
  VideoResourceHold hold;
  std::string path;
  if (auto cloud_id = media_content::parse_cloud_media_uri(locator)) {
    auto hooks = media_content::remote_media_hooks();
    if (!hooks.fetch_cloud_media) throw MediaError("OneDrive library is not available");
    auto held = hooks.fetch_cloud_media(*cloud_id, "playback");
    path = held.path;
    // A fetch that returns no hold still gets a non-null placeholder, so cloud_file is set for
    // every cloud video.
    hold.cloud_file = held.hold ? held.hold : std::make_shared<int>(0);
  } else {
    std::string device_id = local_device_id(db);
    hold.local_original = media_content::resolve_local_original(db, asset_id, device_id);
    path = hold.local_original->path;
  }
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) throw MediaError("Video file is empty or unavailable", ec.message());
  // A directory or device is given size 0 and so fails on the next line just like an empty file.
  std::uint64_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (ec || size == 0) throw MediaError("Video file is empty or unavailable");
  VideoResource resource;
  resource.uri = file_url_for_path(path);
  resource.mime_type = media_content::mime_type_for_path(path);
  resource.size = size;
  // The caller is told a wall-clock time, while the sweeper goes by the steady clock, so setting
  // the system clock neither shortens nor prolongs a hold.
  resource.expires_at = rfc3339_utc(std::chrono::system_clock::now() + kVideoResourceLifetime);
  {
    std::lock_guard lock(table.mutex);
    // Checked again because other callers may have added holds while this one was fetching. This
    // test and the push_back must stay under one lock, or two callers could both take the last
    // place.
    if (table.entries.size() > kVideoResourceCapacity - 1) {
      throw MediaError("Too many video resources are active; retry later");
    }
    hold.deadline = std::chrono::steady_clock::now() + kVideoResourceLifetime;
    table.entries.push_back(std::move(hold));
  }
  return resource;
}

// The time is a parameter, so a caller can sweep as of a chosen moment instead of waiting for the
// background thread. Returns how many holds remain.
std::size_t sweep_video_resources(std::chrono::steady_clock::time_point now) { return sweep(resource_table(), now); }

// Counts the holds in the table, including expired ones that no sweep has reached yet.
std::size_t active_video_resource_count() {
  ResourceTable& table = resource_table();
  std::lock_guard lock(table.mutex);
  return table.entries.size();
}

}  // namespace kestrova::media_tools
