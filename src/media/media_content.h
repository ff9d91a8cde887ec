// Media bytes for clients that are not the gallery: byte ranges of an HTTP Range header, the
// local original of an asset of this device, a bounded JPEG preview, MIME types by extension,
// and the `asset` scheme's answer for a local file (streamed by the transport, never loaded whole).
//
// Failures inside this module travel as MediaError (a message the callers match, plus the lower
// layer's text as cause); database failures pass through as db::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "library/db.h"
#include "media/imaging.h"

namespace kestrova::media_content {

class MediaError : public std::runtime_error {
 public:
  explicit MediaError(std::string message, std::string cause = {})
      : std::runtime_error(std::move(message)), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

inline constexpr std::uint64_t kPreviewByteLimit = 5 * 1024 * 1024;
inline constexpr std::uint32_t kPreviewSide = 1600;
inline constexpr int kPreviewQuality = 82;

// Inclusive on both ends, 0 ≤ start ≤ end ≤ size − 1.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") against a file of `size`
// bytes; no header is the whole file. Throws MediaError "empty media file", "invalid byte range",
// "invalid start", "invalid end", "unsatisfiable byte range", "invalid suffix" or
// "empty byte range". Lists of ranges are not supported (their end part is invalid).
ByteRange parse_byte_range(const std::optional<std::string>& header, std::uint64_t size);

// "image/jpeg", "video/mp4", … by the extension (ASCII case ignored); "application/octet-stream"
// for anything else or no extension.
std::string_view mime_type_for_path(const std::filesystem::path& path);

// A local copy of a cloud or Photos resource, kept in use while `hold` lives.
struct HeldFile {
  std::string path;
  std::shared_ptr<void> hold;
};

// The neighbouring libraries this module reads through. Their subsystems install them; until
// then OneDrive and Apple Photos assets fail with "… library is not available".
struct RemoteMediaHooks {
  // OneDrive: (cloud asset id, variant "original" | "preview" | "playback") → cached copy.
  std::function<HeldFile(const std::string& cloud_asset_id, const std::string& variant)> fetch_cloud_media;
  // Apple Photos: "apple-photos://<64 hex>" → cached copy of the asset's resource.
  std::function<HeldFile(const std::string& locator)> fetch_apple_photos_resource;
  // Apple Photos: authorisation and active-source check of the 64-digit id (throws on refusal).
  std::function<void(db::Db& db, const std::string& hex_id)> check_apple_photos_asset;
};
void set_remote_media_hooks(RemoteMediaHooks hooks);
// Sets only the two Apple Photos hooks, leaving the others as they are.
void set_apple_photos_hooks(decltype(RemoteMediaHooks::fetch_apple_photos_resource) fetch,
                            decltype(RemoteMediaHooks::check_apple_photos_asset) check);
// Sets only the OneDrive hook, leaving the others as they are.
void set_cloud_media_hook(decltype(RemoteMediaHooks::fetch_cloud_media) fetch);
RemoteMediaHooks remote_media_hooks();

// The cloud asset id of a "zelm-cloud://<id>/<file name>" locator (the host, kept as written; the
// path, query and fragment are not read); nothing for text that does not begin with "zelm-cloud:".
// Throws MediaError "Cloud media has no asset ID", "Invalid cloud asset ID", "Invalid cloud media
// URI" (a user name, password or port), or the URL parser's own text ("invalid port number",
// "invalid domain character").
std::optional<std::string> parse_cloud_media_uri(std::string_view locator);

// True for "apple-photos://" followed by exactly 64 lower-case hexadecimal digits.
bool is_apple_photos_reference(std::string_view locator);

struct ResolvedOriginal {
  std::string path;                  // canonical for a filesystem original
  std::shared_ptr<void> photos_hold;  // the Photos cached copy, when there is one
};

// The original of a live asset of device `device_id`, proven to be a regular file inside its
// indexed folder after every link is resolved.
ResolvedOriginal resolve_local_original(db::Db& db, const std::string& asset_id, const std::string& device_id);

// The file `path` of the filesystem asset `asset_id`, opened once inside its source's folder
// without following a link below the folder (file_io::open_beneath). `outside` when the path is
// not in that folder, leads through a link, or the asset has no live filesystem source.
BasicOutcome<file_io::ReadOnlyFile, file_io::OpenFailure> open_asset_original(db::Db& db, const std::string& asset_id,
                                                                              const std::string& path);

// The file `path` opened once inside the library folder (a row of `folders`) whose path it begins
// with, as open_asset_original opens an asset's original; `outside` when it lies in none of them.
BasicOutcome<file_io::ReadOnlyFile, file_io::OpenFailure> open_in_library_folder(const std::filesystem::path& library_dir,
                                                                                 const std::string& path);

// The name an open descriptor is read by again ("/proc/self/fd/N"): the same open file, whatever
// its path names by now.
std::string descriptor_path(int fd);

// A JPEG of at most 5 MiB: the stored thumbnail when valid, else a fresh rendition fitted to
// 1600 × 1600 at quality 82.
std::vector<std::uint8_t> read_media_preview(db::Db& db, const std::string& asset_id,
                                             const std::filesystem::path& library_dir);

// The rendition step on its own: fit 1600 × 1600 (area average when reducing, linear when
// enlarging), RGB, baseline JPEG q82, refused above 5 MiB.
std::vector<std::uint8_t> encode_preview(const imaging::Image& image);
imaging::Size preview_size(std::uint32_t width, std::uint32_t height);

// True when `path`, with every link resolved, is an existing file inside one of the library's
// folders (rows of `folders`). The library directory itself is no root: its database, vault and
// caches are nobody's media.
bool is_library_media_path(const std::filesystem::path& library_dir, const std::filesystem::path& path);

}  // namespace kestrova::media_content
