/*
 * Turns a request for an image into a response, and lends local files to two readers elsewhere in
 * the media code. A request path is decoded and checked, its record looked up and a lease taken on
 * the local file; then the stored bytes are sent, or the image is decoded, fitted to a square and
 * sent as JPEG. Failures travel as exceptions up to serve_cloud_media, which turns them into a
 * 503. A lease has to outlive the use of its path, so serve keeps it as a local, while the hooks
 * share it with whoever receives the path.
 */
#include "onedrive/cloud_media_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/library_dir.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "media/media_content.h"
#include "media/media_routes.h"
#include "onedrive/cloud_media_fetch.h"

namespace kestrova::onedrive {
namespace fs = std::filesystem;
namespace {

const std::shared_ptr<spdlog::logger>& scheme_log() {
  static const auto logger = logging::module_logger("onedrive::content");
  return logger;
}

// A failure of one request; becomes the 503.
struct SchemeFailure {
  std::string message;
};

// Returns 0 to 15 for a hex digit of either case. The -1 for other characters is how
// form_decode_value tells a real escape from a plain percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the pair "path={text}" read as application/x-www-form-urlencoded: it ends at the
// first "&", "+" is a space, and an escape that is not one stays as written.
std::string form_decode_value(std::string_view text) {
  text = text.substr(0, text.find('&'));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%252F" becomes
      // the text "%2F" and does not act as a separator.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Dots and slashes are refused, so an id can never hold a path segment such as "..".
bool is_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The comparison is exact: a type in another spelling, such as "image/JPEG", takes the conversion
// road in serve instead.
bool served_as_stored(const std::string& mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/svg+xml" || mime == "image/jpeg" ||
         mime == "image/webp";
}

// A header with a byte other than tab or printable ASCII is dropped, not refused: the request goes
// on as if it had asked for the whole file.
std::optional<std::string> usable_range(const std::optional<std::string>& range) {
  if (!range) return std::nullopt;
  for (unsigned char c : *range) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  return range;
}

// pread may return less than asked, so the loop continues from what it has. A file that ends early
// is a failure, which keeps the body as long as the announced Content-Length.
std::string read_exactly(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SchemeFailure{std::string("failed to open cloud media: ") + std::strerror(errno)};
  std::string body(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, body.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw SchemeFailure{"failed to read cloud media"};
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return body;
}

// Scales both sides by one factor so that the longer becomes `side`. With side 8192, 16384x4096
// has factor 0.5 and gives 8192x2048, while 100x50 grows to 8192x4096. The lower clamp matters for
// thin images: 20000x1 would otherwise round to a height of 0.
imaging::Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  const double factor = std::min(double(side) / width, double(side) / height);
  auto scale = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v * factor), 1.0, double(side)));
  };
  return {scale(width), scale(height)};
}

media_schemes::Response serve(const fs::path& library_dir, const media_schemes::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") throw SchemeFailure{"Unsupported media method"};
  std::string_view path = request.argument;
  // The query is cut before decoding, so an encoded "%3F" stays in the path and fails the checks
  // below.
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string decoded = form_decode_value(path);
  // Splits at the first slash. A further slash lands in the variant, which then matches neither
  // accepted name.
  const auto slash = decoded.find('/');
  if (slash == std::string::npos) throw SchemeFailure{"Invalid media path"};
  const std::string asset_id = decoded.substr(0, slash);
  const std::string variant = decoded.substr(slash + 1);
  if (!is_asset_id(asset_id) || (variant != "preview" && variant != "original")) {
    throw SchemeFailure{"Invalid media request"};
  }
  auto record = cloud_media_record(library_dir, asset_id);
  if (!record.ok()) throw SchemeFailure{record.error().full_text()};
  const auto range = usable_range(request.range);
  // Tested before the fetch, so asking for the original of a video starts no download.
  if (variant == "original" && record->media_type != "image") {
    throw SchemeFailure{"Open videos through the playback endpoint"};
  }
  // The lease stays in scope until the response is built, because the file is read by path further
  // down. HEAD fetches too, since the size comes from the local file.
  auto lease = fetch_cloud_media(library_dir, asset_id, variant, ignore_progress);
  if (!lease.ok()) throw SchemeFailure{lease.error().full_text()};
  struct stat st {};
  if (::stat(lease->path().c_str(), &st) != 0) throw SchemeFailure{std::string("failed to open cloud media: ") + std::strerror(errno)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool head = request.method == "HEAD";

  media_schemes::Response response;
  if (variant == "preview" || served_as_stored(record->mime_type)) {
    media_content::ByteRange bytes;
    try {
      bytes = media_content::parse_byte_range(range, size);
    } catch (const media_content::MediaError& e) {
      throw SchemeFailure{e.what()};
    }
    // Both ends are inclusive, hence the - 1. For "bytes=0-" on a 20 MiB file the end becomes
    // 8388607 and the length 8388608; the client asks again for the rest, guided by Content-Range.
    if (range) bytes.end = std::min(bytes.end, bytes.start + (kRangeResponseLimit - 1));
    const std::uint64_t length = bytes.end - bytes.start + 1;
    // A ranged request was already cut to 8 MiB above, so this stops only whole-file requests.
    if (length > kResponseLimit) throw SchemeFailure{"Use an explicit download for images larger than 64 MiB"};
    if (!head) response.body = read_exactly(lease->path(), bytes.start, length);
    response.status = range ? 206 : 200;
    const std::string type = variant == "preview" ? "image/jpeg" : record->mime_type;
    response.headers = {{"Content-Type", type},
                        {"Content-Length", std::to_string(length)},
                        {"Accept-Ranges", "bytes"},
                        {"Cache-Control", "no-store"}};
    if (range) response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", bytes.start, bytes.end, size));
    if (type == "image/svg+xml") {
      response.headers.emplace_back("Content-Security-Policy", "sandbox; default-src 'none'");
      response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    }
    return response;
  }

  // Conversion needs the whole image, so the range is ignored and the reply is a 200. The limit
  // applies to the stored size and is checked before any decoding.
  if (size > kResponseLimit) throw SchemeFailure{"Use an explicit download for images larger than 64 MiB"};
  const std::string text = lease->path().string();
  if (!utf8::is_valid(text)) throw SchemeFailure{"Invalid media path"};
  auto decoded_image = image_decoding::read_image(text);
  if (!decoded_image.ok()) throw SchemeFailure{decoded_image.error().display_message};
  const imaging::Image& image = decoded_image->image;
  const auto fit = fit_within(image.width, image.height, kConvertedSide);
  imaging::Image scaled = image;
  if (fit.width != image.width || fit.height != image.height) {
    // The factor is shared, so both sides shrink or both grow; Box is used for shrinking and
    // Triangle for enlarging.
    const bool reducing = fit.width < image.width || fit.height < image.height;
    scaled = imaging::resize(image, fit.width, fit.height, reducing ? imaging::Filter::Box : imaging::Filter::Triangle);
  }
  std::vector<std::uint8_t> jpeg;
  std::string error;
  // JPEG has no alpha channel, so transparent areas are laid over white first.
  if (!imaging::encode_jpeg(imaging::flatten(scaled, imaging::kWhite), kConvertedQuality, jpeg, error)) throw SchemeFailure{error};
  response.status = 200;
  response.headers = {{"Content-Type", "image/jpeg"},
                      {"Content-Length", std::to_string(jpeg.size())},
                      {"Cache-Control", "no-store"}};
  if (!head) response.body.assign(jpeg.begin(), jpeg.end());
  return response;
}

}  // namespace

media_schemes::Response serve_cloud_media(const fs::path& library_dir, const media_schemes::Request& request) {
  // SchemeFailure does not derive from std::exception, so each needs its own handler to keep
  // failures from reaching the caller.
  try {
    return serve(library_dir, request);
  } catch (const SchemeFailure& failure) {
    scheme_log()->debug("Cloud media read unavailable: {}", failure.message);
  } catch (const std::exception& e) {
    scheme_log()->debug("Cloud media read unavailable: {}", e.what());
  }
  media_schemes::Response unavailable;
  unavailable.status = 503;
  unavailable.headers = {{"Cache-Control", "no-store"}};
  return unavailable;
}

void install_cloud_media_hooks() {
  // The library directory is asked for on each call here and in the hooks below, not captured once
  // at installation.
  media_routes::set_scheme_handler("zelm", [](const media_schemes::Request& request) {
    return serve_cloud_media(library_dir::app_data_dir(), request);
  });
  media_content::set_cloud_media_hook([](const std::string& asset_id, const std::string& variant) {
    auto lease = fetch_cloud_media(library_dir::app_data_dir(), asset_id, variant, ignore_progress);
    if (!lease.ok()) throw media_content::MediaError(lease.error().message(), lease.error().full_text());
    // The shared pointer goes out together with the path: the file stays leased for as long as the
    // receiver keeps a copy of it.
    auto held = std::make_shared<MediaFileLease>(std::move(lease).value());
    return media_content::HeldFile{held->path().string(), held};
  });
  image_decoding::set_cloud_original_resolver([](const std::string& locator) -> Result<image_decoding::LocalCopy> {
    // read_image puts its own display text and hint over this failure; the message is the cause.
    auto failure = [](std::string message) { return AppError{std::nullopt, "read_image", std::move(message), ""}; };
    std::optional<std::string> asset_id;
    try {
      asset_id = media_content::parse_cloud_media_uri(locator);
    } catch (const media_content::MediaError& e) {
      return failure(e.what());
    }
    // A locator that parses to no asset id is reported with the locator itself as the cause.
    if (!asset_id) return failure(locator);
    auto lease = fetch_cloud_media(library_dir::app_data_dir(), *asset_id, "original", ignore_progress);
    if (!lease.ok()) return failure(lease.error().message());
    auto held = std::make_shared<MediaFileLease>(std::move(lease).value());
    return image_decoding::LocalCopy{held->path().string(), held};
  });
}

}  // namespace kestrova::onedrive
