/*
 * Turns a request for a local file into a status, headers and a slice of an open file, and
 * separately pumps such a slice into a sink. serve_file settles the method, then the path, then
 * the opened file, and looks at the range last, so a forbidden or missing file is answered alike
 * with or without one. Of the outcomes of parse_range, nothing leaves the whole file as the
 * answer, Unsatisfiable becomes 416 and a ByteRange becomes 206. The response shares ownership of
 * the open file, so streaming can go on after serve_file has returned.
 */
#include "media/media_schemes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace kestrova::media_schemes {
namespace fs = std::filesystem;

namespace {

// Digits only. A number too large for 64 bits saturates: it lies past the end of any file, so
// an end is clamped to the last byte and a start is unsatisfiable, as for any other large value.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars moves ptr past all the digits even on overflow, so this test comes first: twenty
  // nines saturate on the next line, while twenty nines and a letter are rejected here. A sign is
  // rejected too, as an unsigned parse takes none.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Strips only spaces and tabs. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Response text_response(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

}  // namespace

std::optional<std::variant<ByteRange, Unsatisfiable>> parse_range(const std::string& header, std::uint64_t size) {
  std::string_view h = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (h.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  h.remove_prefix(kUnit.size());
  // Several ranges would need a multipart body; the first one is what media players ask for.
  h = trim(h.substr(0, h.find(',')));
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first_text = trim(h.substr(0, dash));
  std::string_view last_text = trim(h.substr(dash + 1));
  // No first number means a suffix length: "bytes=-500" gives 500 to 999 of 1000 bytes, and 0 to
  // 199 of 200 bytes. A lone "-" has no number on either side and counts as malformed.
  if (first_text.empty()) {
    auto suffix = parse_number(last_text);
    if (!suffix) return std::nullopt;
    // Past this line both n and size are at least 1, so neither subtraction below can wrap.
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    std::uint64_t n = std::min(*suffix, size);
    return ByteRange{size - n, size - 1};
  }
  auto first = parse_number(first_text);
  if (!first) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_number(last_text);
    // A reversed range such as "bytes=5-2" is malformed rather than unsatisfiable, so serve_file
    // ignores it and sends the whole file.
    if (!last || *last < *first) return std::nullopt;
  }
  // This also catches an empty file, which keeps size - 1 from wrapping below. With 1000 bytes,
  // "bytes=900-2000" becomes 900 to 999, and "bytes=1000-" is unsatisfiable.
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last ? std::min(*last, size - 1) : size - 1};
}

// Goes by the extension alone, in any letter case; the content is not read. A name such as ".jpg"
// has no extension for std::filesystem and gets the fallback type.
std::string content_type_for(const fs::path& path) {
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".webp", "image/webp"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},   {".tif", "image/tiff"},  {".tiff", "image/tiff"},
      {".heic", "image/heic"}, {".heif", "image/heif"}, {".avif", "image/avif"}, {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"}, {".json", "application/json"}, {".txt", "text/plain"},
      {".log", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  // Never sniffed into a document: SVG and HTML from outside must not run as the app's page.
  return "application/octet-stream";
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A"; a second call on the result would
// change it again. A plus sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // Both digits must be consumed: "%4g" parses as 4 without an error code, and only the position
    // of ptr shows that it is malformed.
    if (ec != std::errc() || ptr != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Compares whole path elements, so "/media/ab" is not inside "/media/a" although the text begins
// alike. The root counts as inside itself. The path need not exist, and a path that cannot be
// resolved is reported as outside.
bool path_is_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto [root_end, path_it] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  // A trailing empty element of the root ("dir/") matches anything below it.
  return root_end == r.end() || (std::next(root_end) == r.end() && root_end->empty());
}

Response serve_file(const Request& request, const std::function<bool(const fs::path&)>& allowed) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = text_response(405, "Method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  fs::path path(request.argument);
  // A relative path is refused before `allowed` is asked, since its meaning would depend on the
  // working directory.
  if (!path.is_absolute() || !allowed(path)) return text_response(403, "Forbidden");
  // The name was only a first sieve: a link or directory swapped after it was checked could lead
  // anywhere, so what counts is the file this one open reached.
  auto opened = file_io::open_checked(path, allowed);
  if (!opened) return opened.error().outside ? text_response(403, "Forbidden") : text_response(404, "Not found");
  auto file = std::make_shared<const file_io::ReadOnlyFile>(std::move(opened).value());
  const std::uint64_t size = file->size();

  Response r;
  r.headers = {{"Content-Type", content_type_for(path)}, {"Accept-Ranges", "bytes"}};
  r.file = std::move(file);
  r.offset = 0;
  r.length = size;
  if (request.range) {
    if (auto range = parse_range(*request.range, size)) {
      if (std::holds_alternative<Unsatisfiable>(*range)) {
        Response refused = text_response(416, "Range not satisfiable");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        // Returning a fresh response drops r and its share of the open file, so a 416 carries only
        // text.
        return refused;
      }
      auto br = std::get<ByteRange>(*range);
      r.status = 206;
      r.offset = br.first;
      // `last` is inclusive, hence the added 1: 900 to 999 is 100 bytes.
      r.length = br.last - br.first + 1;
      r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", br.first, br.last, size));
    }
  }
  return r;
}

std::uint64_t stream_file_range(const file_io::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t length,
                                const std::function<bool(const char*, std::size_t)>& sink) {
  const int fd = file.fd();
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
  std::vector<char> chunk(256 * 1024);
  std::uint64_t sent = 0;
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
    // pread leaves the descriptor's own position alone, so several streams can share one open
    // file. A short read is fine, as the next offset follows from what was actually read.
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset + sent));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file has become shorter than the requested slice. The loop ends then, as it
    // does on a read error, and the caller sees a count below `length`.
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
    if (!sink(chunk.data(), static_cast<std::size_t>(n))) break;
  }
  return sent;
}

Response not_available(const Request& request) {
  return text_response(503, fmt::format("The {} scheme is not available yet", request.scheme));
}

}  // namespace kestrova::media_schemes
