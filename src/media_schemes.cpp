/*
 * Turns a media request into a status, headers and a body. A request for `asset` is decoded,
 * resolved to a canonical path, checked against the process-wide scope and only then opened, so a
 * refused path never gets a descriptor; the range header then picks the bytes to stream. Other
 * schemes are looked up in a table of installed handlers. The scope and the table each have a
 * shared mutex, which is released before a callback runs.
 */
#include "media_schemes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "logging.h"

namespace kestrova::media_schemes {
namespace {

namespace fs = std::filesystem;

MediaResponse text_response(int status, std::string text) {
  MediaResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

// Accepts digits and nothing else: an empty string, a sign, a trailing character as in "12x" or a
// value above 64 bits gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compares whole components, not characters: root "/data/lib" covers "/data/lib/a.jpg" but not
// "/data/library/a.jpg". Neither side is resolved here, so both must already be canonical.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Shared by all AssetScope objects, which hold no data themselves. The mutex guards both fields.
struct ScopeState {
  mutable std::shared_mutex mutex;
  std::vector<fs::path> allowed;  // canonical
  std::function<std::vector<fs::path>()> folder_source;
};

ScopeState& scope_state() {
  static ScopeState state;
  return state;
}

struct HandlerTable {
  std::shared_mutex mutex;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, SchemeHandler, std::less<>> handlers;
};

HandlerTable& handler_table() {
  static HandlerTable table;
  return table;
}

}  // namespace

FileBody::FileBody(FileBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

// Closes the descriptor held so far before taking the other one. The source is left with -1, so
// its destructor closes nothing; the self-check keeps an object from closing its own file.
FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

int FileBody::release() { return std::exchange(fd_, -1); }

// With size 1000, "bytes=0-499" gives 0 to 499 and "bytes=500-" gives 500 to 999. The returned
// range counts only with Partial.
std::pair<RangeOutcome, ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  const ByteRange whole{0, size ? size - 1 : 0};
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return {RangeOutcome::Whole, whole};
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return {RangeOutcome::Whole, whole};
  }
  std::string_view spec = trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return {RangeOutcome::Whole, whole};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {RangeOutcome::Whole, whole};
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));

  if (first_text.empty()) {  // "bytes=-N": the last N bytes
    const auto suffix = parse_u64(last_text);
    if (!suffix) return {RangeOutcome::Whole, whole};
    if (*suffix == 0 || size == 0) return {RangeOutcome::Unsatisfiable, whole};
    // A suffix longer than the file means the whole file: "bytes=-500" with size 200 gives 0 to
    // 199, still as Partial. Without the min, size - n would wrap around.
    const std::uint64_t n = std::min(*suffix, size);
    return {RangeOutcome::Partial, {size - n, size - 1}};
  }
  const auto first = parse_u64(first_text);
  if (!first) return {RangeOutcome::Whole, whole};
  std::uint64_t last = size ? size - 1 : 0;
  if (!last_text.empty()) {
    const auto parsed = parse_u64(last_text);
    // A reversed range such as "bytes=500-100" counts as bad syntax and is ignored, not refused.
    // An end past the file is cut to the last byte below.
    if (!parsed || *parsed < *first) return {RangeOutcome::Whole, whole};
    last = std::min(*parsed, last);
  }
  // Also catches the empty file, where even first = 0 is not below size.
  if (*first >= size) return {RangeOutcome::Unsatisfiable, whole};
  return {RangeOutcome::Partial, {*first, last}};
}

// Only percent escapes change, so "a%20b+c" becomes "a b+c" with its plus sign kept. The result is
// raw bytes and may contain NUL, which serve_asset rejects itself.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int v = 0;
    for (int k = 1; k <= 2; ++k) {
      const char c = text[i + k];
      v *= 16;
      if (c >= '0' && c <= '9') v += c - '0';
      else if (c >= 'a' && c <= 'f') v += c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v += c - 'A' + 10;
      else return std::nullopt;
    }
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

void AssetScope::allow(const fs::path& path) {
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist yet. A path that cannot be
  // resolved is dropped silently and the scope stays as it was.
  fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || canonical.empty()) return;
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  if (std::find(s.allowed.begin(), s.allowed.end(), canonical) == s.allowed.end()) s.allowed.push_back(canonical);
}

void AssetScope::set_folder_source(std::function<std::vector<fs::path>()> source) {
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.folder_source = std::move(source);
}

bool AssetScope::allows(const fs::path& canonical) const {
  ScopeState& s = scope_state();
  std::function<std::vector<fs::path>()> source;
  {
    std::shared_lock lock(s.mutex);
    for (const fs::path& root : s.allowed) {
      if (is_within(canonical, root)) return true;
    }
    // The callback is copied under the lock and called after it is released. Run under the shared
    // lock, a slow source would hold up writers, and one that called allow() would deadlock.
    source = s.folder_source;
  }
  if (!source) return false;
  for (const fs::path& folder : source()) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (!ec && !root.empty() && is_within(canonical, root)) return true;
  }
  return false;
}

void AssetScope::clear_for_tests() {
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.allowed.clear();
  s.folder_source = nullptr;
}

AssetScope& asset_scope() {
  static AssetScope scope;
  return scope;
}

// Replaces an earlier handler of the same scheme. Installing an empty function brings back the 503
// answer.
void set_scheme_handler(std::string_view scheme, SchemeHandler handler) {
  HandlerTable& t = handler_table();
  std::unique_lock lock(t.mutex);
  t.handlers[std::string(scheme)] = std::move(handler);
}

std::string_view media_content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},        {".gif", "image/gif"},
      {".webp", "image/webp"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},        {".tif", "image/tiff"},
      {".tiff", "image/tiff"}, {".heic", "image/heic"}, {".heif", "image/heif"},      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"}, {".json", "application/json"}, {".txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  // SVG and HTML deliberately fall here: served as opaque bytes they never run as documents.
  return "application/octet-stream";
}

MediaResponse serve_asset(const MediaRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    MediaResponse r = text_response(405, "Method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string_view encoded = request.argument;
  // The cut comes before decoding so that an escaped question mark stays part of the name:
  // "a%3Fb.jpg?v=1" yields "a?b.jpg".
  if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos) encoded = encoded.substr(0, cut);
  const auto decoded = percent_decode(encoded);
  // open() takes a C string, which would end at an embedded NUL and name a different path than the
  // one decoded.
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) {
    return text_response(400, "Bad asset path");
  }
  fs::path requested(*decoded);
  if (!requested.is_absolute()) requested = fs::path("/") / requested;  // "asset://localhost/home/…"

  std::error_code ec;
  // Resolves links and "..", so a link inside an allowed folder is judged by its target. The file
  // must exist, which is why a missing path answers 404 before the scope is asked.
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return text_response(404, "Not found");
  if (!asset_scope().allows(canonical)) {
    logging::module_logger("media_schemes")->warn("Refused an asset request outside the library: {}", canonical.string());
    return text_response(403, "Forbidden");
  }

  const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text_response(404, "Not found");
  // Owns the descriptor from here on, so the early returns below close it.
  FileBody file(fd, 0, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return text_response(404, "Not found");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  MediaResponse r;
  r.content_type = std::string(media_content_type(canonical));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  ByteRange range{0, size ? size - 1 : 0};
  if (request.range) {
    auto [outcome, parsed] = parse_range(*request.range, size);
    if (outcome == RangeOutcome::Unsatisfiable) {
      MediaResponse refused = text_response(416, "Range not satisfiable");
      refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      refused.headers.emplace_back("Accept-Ranges", "bytes");
      return refused;
    }
    if (outcome == RangeOutcome::Partial) {
      range = parsed;
      r.status = 206;
      r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    }
  }
  // Both ends are inclusive, hence the + 1: 0 to 499 is 500 bytes. An empty file needs its own
  // case, since its 0 to 0 range would count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  r.headers.emplace_back("Content-Length", std::to_string(length));
  // A HEAD answer carries the same headers but no file; the descriptor is then closed when `file`
  // goes out of scope.
  if (request.method == "GET") r.file.emplace(file.release(), range.first, length);
  return r;
}

MediaResponse serve_media_scheme(std::string_view scheme, const MediaRequest& request) {
  // Handled ahead of the table, so a handler installed under "asset" is never reached.
  if (scheme == "asset") return serve_asset(request);
  SchemeHandler handler;
  {
    HandlerTable& t = handler_table();
    std::shared_lock lock(t.mutex);
    // The handler is copied so that it runs without the lock: a long request does not block
    // set_scheme_handler, and a replacement leaves the running copy intact.
    if (auto it = t.handlers.find(scheme); it != t.handlers.end()) handler = it->second;
  }
  if (!handler) return text_response(503, "This feature is not available yet");
  return handler(request);
}

}  // namespace kestrova::media_schemes
