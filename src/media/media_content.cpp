/*
 * Turns asset rows and locators into media bytes or opened files, and reads the two pieces of
 * request text that lead there, Range headers and cloud URIs. A locator's form picks the route:
 * Apple Photos and cloud locators go through installed hooks, while a plain path is checked
 * against the folder it was indexed from. Previews take one of those routes or a stored thumbnail,
 * and a freshly decoded picture passes through encode_preview. The hooks are the module's only
 * shared mutable state; they sit behind a mutex and must be installed before a remote asset can be
 * fetched.
 */
#include "media/media_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "media/image_decoding.h"
#include "media/videos.h"

namespace kestrova::media_content {
namespace fs = std::filesystem;

namespace {

// Guards g_hooks and is held only while hooks are copied or assigned, not while one runs.
std::mutex g_hooks_mutex;
RemoteMediaHooks g_hooks;

// Unsigned decimal with the usual strict rules: digits only after one optional '+', no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With value 1844674407370955161,
    // digit 5 gives exactly UINT64_MAX and passes; digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Component-wise containment of two canonical paths: /photos does not contain /photos2/a.jpg.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  // The four-iterator mismatch stops at the end of the shorter path, so a path shorter than root
  // is handled too. An empty root has no elements and would contain everything, so callers must
  // not pass one.
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end == root.end()) return true;
  // "/photos/" ends with an empty element that matches anything below it.
  return std::next(root_end) == root.end() && root_end->empty();
}

// Reads at most `limit` bytes from an open descriptor.
std::vector<std::uint8_t> read_at_most(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[64 * 1024];
  while (out.size() < limit) {
    // Capping each read at what is left keeps the result from ever exceeding limit. A caller that
    // must tell "exactly full" from "too big" therefore asks for one byte more than it accepts.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - out.size()));
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      throw MediaError(fmt::format("failed to read file: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

HeldFile fetch_cloud(const std::string& cloud_id, const std::string& variant) {
  // Works on a copy of the hooks, so a slow fetch holds no lock and a hook may itself call the
  // setters without deadlock.
  auto hooks = remote_media_hooks();
  if (!hooks.fetch_cloud_media) throw MediaError("OneDrive library is not available");
  return hooks.fetch_cloud_media(cloud_id, variant);
}

HeldFile fetch_photos(const std::string& locator) {
  // Checked before the hook is looked up, so a malformed reference gives the same message whether
  // or not Photos is installed.
  if (!is_apple_photos_reference(locator)) throw MediaError("Invalid Apple Photos reference");
  auto hooks = remote_media_hooks();
  if (!hooks.fetch_apple_photos_resource) throw MediaError("Apple Photos library is not available");
  return hooks.fetch_apple_photos_resource(locator);
}

}  // namespace

// Replaces the whole set: a hook left empty in the argument removes the one installed before. The
// two setters below change only their own members.
void set_remote_media_hooks(RemoteMediaHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void set_apple_photos_hooks(decltype(RemoteMediaHooks::fetch_apple_photos_resource) fetch,
                            decltype(RemoteMediaHooks::check_apple_photos_asset) check) {
  // Both members change under one lock, so a reader cannot pair a new fetch with an old check.
  std::lock_guard lock(g_hooks_mutex);
  g_hooks.fetch_apple_photos_resource = std::move(fetch);
  g_hooks.check_apple_photos_asset = std::move(check);
}

void set_cloud_media_hook(decltype(RemoteMediaHooks::fetch_cloud_media) fetch) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks.fetch_cloud_media = std::move(fetch);
}

// Returns a copy taken under the lock; it stays callable even if the hooks are replaced meanwhile.
RemoteMediaHooks remote_media_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

ByteRange parse_byte_range(const std::optional<std::string>& header, std::uint64_t size) {
  // Must come first: every later size - 1 would wrap around for an empty file.
  if (size == 0) throw MediaError("empty media file");
  if (!header) return {0, size - 1};
  std::string_view h = *header;
  // The unit is matched exactly, so "Bytes=0-9" is refused, as is a space before the equals sign.
  if (h.size() < 6 || h.substr(0, 6) != "bytes=") throw MediaError("invalid byte range");
  h.remove_prefix(6);
  // Splits at the first dash. For "bytes=0-1,5-6" the end text becomes "1,5-6", which parse_u64
  // rejects, and so a list ends as "invalid end".
  auto dash = h.find('-');
  if (dash == std::string_view::npos) throw MediaError("invalid byte range");
  std::string_view start_text = h.substr(0, dash);
  std::string_view end_text = h.substr(dash + 1);
  if (!start_text.empty()) {
    auto start = parse_u64(start_text);
    if (!start) throw MediaError("invalid start");
    std::uint64_t end = size - 1;
    if (!end_text.empty()) {
      auto parsed = parse_u64(end_text);
      if (!parsed) throw MediaError("invalid end");
      end = *parsed;
    }
    // A start equal to size is already past the last byte: for 1000 bytes "bytes=1000-" fails
    // while "bytes=999-" yields {999, 999}.
    if (*start >= size || end < *start) throw MediaError("unsatisfiable byte range");
    // An end beyond the file is shortened, not refused: "bytes=900-5000" on 1000 bytes gives {900,
    // 999}.
    return {*start, std::min(end, size - 1)};
  }
  // Reached only when nothing precedes the dash, so the number counts bytes from the end. A bare
  // "bytes=-" has no number and is an invalid suffix.
  auto suffix = end_text.empty() ? std::nullopt : parse_u64(end_text);
  if (!suffix) throw MediaError("invalid suffix");
  if (*suffix == 0) throw MediaError("empty byte range");
  // On 1000 bytes "bytes=-200" gives {800, 999}; "bytes=-5000" exceeds the file and gives all of
  // it, with the comparison keeping the subtraction from wrapping.
  return {*suffix > size ? 0 : size - *suffix, size - 1};
}

// The returned view points at a string literal, so it stays valid after path is gone.
std::string_view mime_type_for_path(const fs::path& path) {
  static constexpr std::string_view kOctet = "application/octet-stream";
  // The extension of the last component; a name whose only dot leads it has none.
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctet;
  // A name ending in a dot yields an empty extension, which matches no entry below and falls back
  // to the octet type.
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return kOctet;
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"}, {"heic", "image/heic"}, {"heif", "image/heif"},      {"avif", "image/avif"},
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return kOctet;
}

// Nothing returned means "not a cloud locator", and callers go on to other routes; a locator with
// the scheme but a bad remainder throws instead, so it is never mistaken for a file path. The
// order of the checks decides which message a locator with several defects gets.
std::optional<std::string> parse_cloud_media_uri(std::string_view locator) {
  constexpr std::string_view kScheme = "zelm-cloud:";
  if (locator.size() < kScheme.size() || locator.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  // URL parsing drops tabs and line breaks anywhere and trims C0 controls and spaces at the ends.
  std::string text;
  for (char c : locator.substr(kScheme.size())) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  std::string_view rest = text;
  // Without "//" the locator has an opaque path and no host at all.
  if (rest.substr(0, 2) != "//") throw MediaError("Cloud media has no asset ID");
  rest.remove_prefix(2);
  // Ends at the first slash, question mark or hash; when there is none, substr with npos takes the
  // whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  bool credentials = false;
  // The last '@' separates the host, so "a@b@id" has host "id". An empty part before it, as in
  // "@id", does not count as credentials.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    // A password alone ("zelm-cloud://:pw@id") counts as much as a user name.
    credentials = !userinfo.empty();
  }
  bool explicit_port = false;
  // A host that opens with a bracket may contain colons of its own, so it is not searched for a
  // port.
  if (auto colon = host.find(':'); colon != std::string_view::npos && host.substr(0, 1) != "[") {
    std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    for (char c : port) {
      if (c < '0' || c > '9') throw MediaError("invalid port number");
    }
    // A bare colon, as in "id:", is dropped from the host and does not count as a port.
    if (!port.empty()) {
      std::uint64_t value = 0;
      for (char c : port) {
        value = value * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so value stays small however long the text is; leading zeros
        // are harmless.
        if (value > 65535) throw MediaError("invalid port number");
      }
      explicit_port = true;
    }
  }
  if (host.empty()) throw MediaError("Cloud media has no asset ID");
  for (char c : host) {
    // The explicit length 14 keeps the final NUL in the set; built from the literal alone, the
    // view would stop before it.
    constexpr std::string_view kForbidden = std::string_view(" #/:<>?@[\\]^|\0", 14);
    if (kForbidden.find(c) != std::string_view::npos && !(host.front() == '[' && (c == '[' || c == ']' || c == ':'))) {
      throw MediaError("invalid domain character");
    }
  }
  if (host.size() > 200) throw MediaError("Invalid cloud asset ID");
  for (char c : host) {
    // Narrower than the test above: a dot or a bracketed host gets through there and is refused
    // here, with the asset ID message.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw MediaError("Invalid cloud asset ID");
  }
  if (credentials || explicit_port) throw MediaError("Invalid cloud media URI");
  // Copies the host, because the views above point into the local text.
  return std::string(host);
}

bool is_apple_photos_reference(std::string_view locator) {
  constexpr std::string_view kPrefix = "apple-photos://";
  // The length test runs first and fixes the total at 79 characters, 15 of prefix and 64 of
  // digits, so the digit scan need not count.
  if (locator.size() != kPrefix.size() + 64 || locator.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(locator.begin() + kPrefix.size(), locator.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ResolvedOriginal resolve_local_original(db::Db& db, const std::string& asset_id, const std::string& device_id) {
  static constexpr std::string_view kSql =
      "SELECT a.locator,s.locator FROM media_assets a JOIN media_sources s ON s.id=a.source_id\n"
      "         WHERE a.id=?1 AND a.device_id=?2 AND a.deleted_at IS NULL AND s.deleted_at IS NULL";
  std::string locator, source_locator;
  try {
    auto q = db.prepare(kSql);
    q.bind_all(asset_id, device_id);
    // A missing row, a deleted asset or source, and another device's asset all give this one
    // message.
    if (!q.step()) throw MediaError("media asset does not belong to this device");
    locator = q.column_text(0);
    source_locator = q.column_text(1);
  } catch (const db::Error& e) {
    throw MediaError("media asset does not belong to this device", e.what());
  }
  // Matches the short prefix on purpose-neutral terms: a malformed Photos reference also goes to
  // fetch_photos and is refused there, instead of being tried as a file path.
  if (locator.rfind("apple-photos:", 0) == 0) {
    HeldFile held = fetch_photos(locator);
    // The hold travels with the path; the caller must keep it for as long as it reads the cached
    // copy.
    return {held.path, held.hold};
  }
  std::error_code ec;
  // Both paths are made canonical before they are compared, so a link inside the folder that
  // points elsewhere is judged by its target. A path that does not exist fails here.
  fs::path original = fs::canonical(locator, ec);
  if (ec) throw MediaError("original file is unavailable", ec.message());
  fs::path folder = fs::canonical(source_locator, ec);
  if (ec) throw MediaError("source folder is unavailable", ec.message());
  // If the file type cannot be determined, is_regular_file returns false, so that case is refused
  // as well.
  if (!starts_with_components(original, folder) || !fs::is_regular_file(original, ec)) {
    throw MediaError("original is outside its indexed folder or not a regular file");
  }
  return {original.string(), nullptr};
}

BasicOutcome<file_io::ReadOnlyFile, file_io::OpenFailure> open_asset_original(db::Db& db, const std::string& asset_id,
                                                                              const std::string& path) {
  static constexpr std::string_view kSql =
      "SELECT s.locator FROM media_assets a JOIN media_sources s ON s.id=a.source_id\n"
      "         WHERE a.id=?1 AND a.deleted_at IS NULL AND s.deleted_at IS NULL AND s.kind='filesystem'";
  // The query admits only 'filesystem' sources, so a cloud or Photos asset leaves this unset and
  // is reported as outside. A database error is returned as a failure with the flag false, not
  // thrown.
  std::optional<std::string> folder;
  try {
    folder = db.query_text(kSql, asset_id);
  } catch (const db::Error& e) {
    return file_io::OpenFailure{false, e.what()};
  }
  if (!folder || folder->empty()) return file_io::OpenFailure{true, "the asset has no folder on this device"};
  return file_io::open_beneath(*folder, path);
}

BasicOutcome<file_io::ReadOnlyFile, file_io::OpenFailure> open_in_library_folder(const fs::path& library_dir,
                                                                                 const std::string& path) {
  std::vector<std::string> roots;
  try {
    auto conn = db::open_database_reader(library_dir / "data.db");
    auto q = conn.prepare("SELECT path FROM folders");
    while (q.step()) roots.push_back(q.column_text(0));
  } catch (const db::Error& e) {
    return file_io::OpenFailure{false, e.what()};
  }
  for (const std::string& root : roots) {
    // Compares the paths as written, without resolving links; open_beneath then does the confined
    // opening. The first folder that contains the path decides, and its result is returned even if
    // it is a failure. The empty check matters because an empty root would match every path.
    if (!root.empty() && starts_with_components(fs::path(path), fs::path(root))) return file_io::open_beneath(root, path);
  }
  return file_io::OpenFailure{true, "the path is not inside a library folder"};
}

// The name works only while the descriptor is open, so its owner must outlive whatever reads
// through it.
std::string descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

imaging::Size preview_size(std::uint32_t width, std::uint32_t height) {
  // The smaller ratio makes the longer side 1600: 4000 × 3000 gives 0.4 and 1600 × 1200. A factor
  // above 1 enlarges, so 800 × 600 also becomes 1600 × 1200. Both sides must be non-zero;
  // encode_preview turns empty pictures away before calling.
  double factor = std::min(double{kPreviewSide} / width, double{kPreviewSide} / height);
  auto side = [&](std::uint32_t v) {
    double scaled = std::round(v * factor);
    // Keeps very thin pictures from losing a side: 100000 × 10 has factor 0.016, its height rounds
    // from 0.16 to 0, and the clamp makes it 1.
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

std::vector<std::uint8_t> encode_preview(const imaging::Image& image) {
  if (image.empty()) throw MediaError("could not read image: empty picture");
  imaging::Size size = preview_size(image.width, image.height);
  imaging::Image scaled = image;
  if (size.width != image.width || size.height != image.height) {
    // One smaller side is enough to count as reducing, since rounding or the clamp can leave the
    // other unchanged: 4000 × 1 becomes 1600 × 1.
    bool reducing = size.width < image.width || size.height < image.height;
    scaled = imaging::resize(image, size.width, size.height,
                             reducing ? imaging::Filter::Box : imaging::Filter::Triangle);
  }
  // JPEG stores no alpha, so transparent areas are composited onto white here; after scaling, this
  // touches only the final pixels.
  imaging::Image rgb = imaging::flatten(scaled, imaging::kWhite);
  std::vector<std::uint8_t> jpeg;
  std::string error;
  if (!imaging::encode_jpeg(rgb, kPreviewQuality, jpeg, error)) throw MediaError(error);
  if (jpeg.size() > kPreviewByteLimit) throw MediaError("preview exceeds the 5 MiB limit");
  return jpeg;
}

std::vector<std::uint8_t> read_media_preview(db::Db& db, const std::string& asset_id, const fs::path& library_dir) {
  static constexpr std::string_view kSql =
      "SELECT a.media_type, a.locator, COALESCE(a.legacy_image_id, a.legacy_video_id)\n"
      "         FROM media_assets a JOIN media_sources s ON s.id=a.source_id\n"
      "         WHERE a.id=?1 AND a.deleted_at IS NULL AND s.deleted_at IS NULL";
  std::string media_type, locator;
  std::int64_t legacy_id = 0;
  try {
    auto q = db.prepare(kSql);
    q.bind(1, asset_id);
    // The third column is the id that names the thumbnail file; an asset with neither id is
    // treated as not found.
    if (!q.step() || q.column_is_null(2)) throw MediaError("media asset was not found");
    media_type = q.column_text(0);
    locator = q.column_text(1);
    legacy_id = q.column_int64(2);
  } catch (const db::Error& e) {
    throw MediaError("media asset was not found", e.what());
  }
  const bool is_video = media_type == "video";
  const bool photos = locator.size() >= 13 && locator.rfind("apple-photos:", 0) == 0;
  if (photos) {
    if (!is_apple_photos_reference(locator)) throw MediaError("Invalid Apple Photos reference");
    auto hooks = remote_media_hooks();
    // This check runs before the thumbnail is looked up, so a refusal by the hook also withholds a
    // preview already stored on disk.
    if (!hooks.check_apple_photos_asset) throw MediaError("Apple Photos library is not available");
    hooks.check_apple_photos_asset(db, locator.substr(15));
  }
  if (auto cloud_id = parse_cloud_media_uri(locator)) {
    // held must stay in scope until decoding is done, since it keeps the cached copy in use. Cloud
    // assets return from this block and never consult the thumbnail folder.
    HeldFile held = fetch_cloud(*cloud_id, "preview");
    auto decoded = image_decoding::read_image(held.path);
    if (!decoded.ok()) throw MediaError(decoded.error().display_message);
    return encode_preview(decoded->image);
  }

  fs::path thumb = library_dir.empty() ? fs::path("app_data") : library_dir;
  thumb /= "thumbnails";
  // The "video_" prefix keeps image 7 (7.jpg) and video 7 (video_7.jpg) apart in the shared
  // folder.
  thumb /= is_video ? fmt::format("video_{}.jpg", legacy_id) : fmt::format("{}.jpg", legacy_id);
  int fd = ::open(thumb.c_str(), O_RDONLY | O_CLOEXEC);
  // Any failure to open, not just a missing file, falls through to the routes that make a preview
  // from the media itself.
  if (fd >= 0) {
    std::vector<std::uint8_t> bytes;
    try {
      // One byte over the limit is enough to prove the file too large without reading the rest.
      bytes = read_at_most(fd, kPreviewByteLimit + 1);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (bytes.size() > kPreviewByteLimit) throw MediaError("preview exceeds the 5 MiB limit");
    // The size test guards the three index reads, which look for the opening bytes of a JPEG;
    // nothing further is decoded.
    if (bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return bytes;
    throw MediaError("invalid cached JPEG preview");
  }

  if (!is_video && photos) {
    auto decoded = image_decoding::read_image(locator);
    if (!decoded.ok()) throw MediaError(fmt::format("could not read image: {}", decoded.error().display_message));
    return encode_preview(decoded->image);
  }
  if (!is_video) {
    // A row's locator, read only inside its own folder and through the one descriptor.
    auto opened = open_asset_original(db, asset_id, locator);
    if (!opened) {
      throw MediaError(fmt::format("could not read image: {}", opened.error().outside
                                                                     ? "the file is outside its indexed folder"
                                                                     : opened.error().cause));
    }
    // opened stays alive through the decoding, which keeps the descriptor path valid. That path
    // has no extension, so the locator's is passed separately.
    auto decoded = image_decoding::read_local_image(descriptor_path(opened.value().fd()),
                                                    image_decoding::lowercase_extension(locator));
    if (!decoded.ok()) throw MediaError(fmt::format("could not read image: {}", decoded.error().display_message));
    return encode_preview(decoded->image);
  }
  // Only videos get this far. One from a folder relies on its stored thumbnail alone, while a
  // Photos video can still supply its first frame.
  if (!photos) throw MediaError("no local thumbnail is available for this video");
  auto frame = videos::read_first_video_frame(locator);
  if (!frame.ok()) throw MediaError(fmt::format("could not read video: {}", frame.error().display_message));
  // A successful read may still hold no frame, so this is tested apart from the error above.
  if (!frame.value()) throw MediaError("no video frame is available");
  return encode_preview(frame.value()->image);
}

bool is_library_media_path(const fs::path& library_dir, const fs::path& path) {
  std::error_code ec;
  // Needs the path to exist; any failure to resolve it counts as not being library media.
  fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  std::vector<fs::path> roots;
  try {
    auto conn = db::open_database_reader(library_dir / "data.db");
    auto q = conn.prepare("SELECT path FROM folders");
    while (q.step()) roots.emplace_back(q.column_text(0));
  } catch (const db::Error&) {
    // A library without a readable database has no folders, so nothing of it is media.
  }
  for (const auto& root : roots) {
    // Roots are resolved like the target, so a folder registered through a link still matches. One
    // that cannot be resolved, such as an unplugged drive, is skipped and the others are still
    // tried.
    fs::path canonical_root = fs::canonical(root, ec);
    if (!ec && starts_with_components(target, canonical_root)) return true;
  }
  return false;
}

}  // namespace kestrova::media_content
