// The three media schemes of the front end (`asset`, `zelm`, `zelm-photos`), independent of the
// transport: the GTK window and the test host both turn a request into a MediaRequest, call
// serve_media_scheme on a worker thread, and send back the MediaResponse (status, headers and a
// body that is either bytes or an open file range to stream).
//
// `asset` serves local files, but only those under the library directory, the library's
// folders and the paths the user picked in a dialog; everything else is 403. It answers GET
// and HEAD with byte ranges (206, 416 for a range past the end). `zelm` and `zelm-photos`
// are answered by the handlers their subsystems install; without one they answer 503.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::media_schemes {

struct MediaRequest {
  std::string method = "GET";
  // The part of the URL after "<scheme>://localhost/", still percent-encoded.
  std::string argument;
  std::optional<std::string> range;  // the Range header, when present
};

// An open file to stream from `offset`, `length` bytes. The descriptor belongs to the response.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  FileBody(FileBody&& other) noexcept;
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  // Gives the descriptor to the caller, who closes it.
  int release();

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

struct MediaResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;               // used when `file` is empty
  std::optional<FileBody> file;   // streamed body (GET of a local file)
  std::uint64_t content_length() const { return file ? file->length() : body.size(); }
};

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };
// One "bytes=" range against a file of `size` bytes. Syntax this server does not serve
// (several ranges, other units, garbage) yields Whole, as if no Range had been sent.
std::pair<RangeOutcome, ByteRange> parse_range(std::string_view header, std::uint64_t size);

// Percent-decodes a URL component; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// Where `asset` may read. Process-wide; safe from any thread.
class AssetScope {
 public:
  // The library directory and paths picked in dialogs (files or directories).
  void allow(const std::filesystem::path& path);
  // The library's folders, asked on every request so that added and removed folders count at once.
  void set_folder_source(std::function<std::vector<std::filesystem::path>()> source);
  // True when the canonical path lies at or below an allowed path (compared by component,
  // after resolving links of both sides).
  bool allows(const std::filesystem::path& canonical) const;
  void clear_for_tests();
};
AssetScope& asset_scope();

using SchemeHandler = std::function<MediaResponse(const MediaRequest&)>;
// Installs the content handler of `zelm` or `zelm-photos` (the OneDrive and Photos subsystems).
void set_scheme_handler(std::string_view scheme, SchemeHandler handler);

// Answers one request of `scheme` ("asset", "zelm" or "zelm-photos"). Blocking: call it on a
// worker thread, never on the UI thread.
MediaResponse serve_media_scheme(std::string_view scheme, const MediaRequest& request);

// The `asset` scheme alone.
MediaResponse serve_asset(const MediaRequest& request);

// The content type of a media file by its extension.
std::string_view media_content_type(const std::filesystem::path& path);

}  // namespace kestrova::media_schemes
