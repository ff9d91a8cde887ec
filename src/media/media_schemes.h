// The media URL schemes as transport-neutral requests and responses: the `asset` scheme
// (local files, with byte ranges so video can seek) and the hand-off of `zelm` and
// `zelm-photos` to their subsystems. The GTK window and the test host only carry these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/file_io.h"

namespace kestrova::media_schemes {

struct Request {
  std::string method;    // "GET" or "HEAD"
  std::string scheme;    // "asset", "zelm", "zelm-photos"
  // Percent-decoded for asset and zelm-photos (a local path, "<id>/original"). For zelm it is the
  // path as sent, still encoded: that handler decodes it once itself, so a malformed escape
  // reaches it instead of failing in the transport.
  std::string argument;
  std::optional<std::string> range;  // the Range header, if any
};

// A response either carries its body in memory or a slice of an open file to stream. The file
// is the one that was checked: a transport streams from it and never opens a path again.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const file_io::ReadOnlyFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // bytes of `file` from `offset`
};

using Handler = std::function<Response(const Request&)>;

// "bytes=a-b", "bytes=a-", "bytes=-n" against a resource of `size` bytes (first range only).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
struct Unsatisfiable {};
// Nothing when the header is absent or not a byte range (serve the whole resource).
std::optional<std::variant<ByteRange, Unsatisfiable>> parse_range(const std::string& header, std::uint64_t size);

std::string content_type_for(const std::filesystem::path& path);

// Percent-decodes one URL path segment; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// Serves a local file when `allowed` says so both of the path asked for and of the file that
// opening it reached: 200 with the whole body, 206 with a byte range, 416 for a range past the
// end, 403 for a path outside the scope, 404 for a missing file, 405 for other methods. The
// answer holds that open file; its length and bytes both come from it.
Response serve_file(const Request& request, const std::function<bool(const std::filesystem::path&)>& allowed);

// Streams `length` bytes of `file` from `offset` to `sink` in fixed chunks (positioned reads,
// nothing before `offset` is read). `sink` returns false to stop. Returns the bytes delivered.
std::uint64_t stream_file_range(const file_io::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t length,
                                const std::function<bool(const char* data, std::size_t size)>& sink);

// The answer of a scheme whose subsystem is not part of this build.
Response not_available(const Request& request);

// True when `path` (symlinks resolved) lies inside `root` (symlinks resolved).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kestrova::media_schemes
