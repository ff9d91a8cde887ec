#include "media/image_decoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <libheif/heif.h>

#include "media/decode_budget.h"
#include "media/exif.h"
#include "media/ffmpeg.h"

namespace kestrova::image_decoding {

namespace {

constexpr std::string_view kOp = "read_image";

std::mutex g_resolver_mutex;
RemoteOriginalResolver g_resolver;
RemoteOriginalResolver g_photos_resolver;
RemoteOriginalResolver g_cloud_resolver;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Largest DCT reduction (1, 2, 4, 8) that keeps the shorter side at least `oversample` times
// `min_short`.
unsigned jpeg_scale_for(uint32_t width, uint32_t height, uint32_t min_short, uint32_t oversample) {
  if (min_short == 0) return 1;
  const uint64_t short_side = std::min(width, height);
  const uint64_t floor_side = uint64_t{min_short} * std::max<uint32_t>(oversample, 1);
  unsigned best = 1;
  for (unsigned d : {2u, 4u, 8u})
    if ((short_side + d - 1) / d >= floor_side) best = d;
  return best;
}

using Decoder = bool (*)(const uint8_t*, size_t, imaging::Image&, std::string&);

bool decode_jpeg_full(const uint8_t* d, size_t n, imaging::Image& out, std::string& e) {
  return imaging::decode_jpeg(d, n, out, e, 1);
}

struct Format {
  const char* name;
  Decoder decode;
};

constexpr Format kTrialFormats[] = {
    {"jpeg", decode_jpeg_full},         {"png", imaging::decode_png},
    {"webp", imaging::decode_webp},     {"gif", imaging::decode_gif},
    {"bmp", imaging::decode_bmp},       {"tiff", imaging::decode_tiff},
};

DecodedImage upright(imaging::Image image) {
  DecodedImage d;
  d.source_width = image.width;
  d.source_height = image.height;
  d.image = std::move(image);
  return d;
}

// The first attempt: the decoder the extension names, with the EXIF orientation applied.
std::optional<DecodedImage> decode_by_extension(const std::vector<uint8_t>& bytes, const std::string& ext,
                                                const DecodeHint& hint) {
  std::string error;
  imaging::Image image;
  std::optional<exif::ExifData> exif_data;
  uint32_t full_w = 0, full_h = 0;
  if (ext == "jpg" || ext == "jpeg") {
    if (!imaging::jpeg_dimensions(bytes.data(), bytes.size(), full_w, full_h)) return std::nullopt;
    const unsigned scale = jpeg_scale_for(full_w, full_h, hint.min_short_side, hint.oversample);
    if (!imaging::decode_jpeg(bytes.data(), bytes.size(), image, error, scale)) return std::nullopt;
  } else {
    Decoder decoder = nullptr;
    if (ext == "png") decoder = imaging::decode_png;
    else if (ext == "webp") decoder = imaging::decode_webp;
    else if (ext == "gif") decoder = imaging::decode_gif;
    else if (ext == "bmp") decoder = imaging::decode_bmp;
    else if (ext == "tif" || ext == "tiff") decoder = imaging::decode_tiff;
    if (!decoder || !decoder(bytes.data(), bytes.size(), image, error)) return std::nullopt;
    full_w = image.width;
    full_h = image.height;
  }
  // libtiff's RGBA reader already honours the TIFF orientation; JPEG, PNG and WebP carry EXIF.
  if (ext != "gif" && ext != "bmp" && ext != "tif" && ext != "tiff") {
    const auto block = exif::exif_block_from_memory(bytes.data(), bytes.size());
    if (!block.empty()) exif_data = exif::parse_exif_block(block);
  }
  const int orientation = exif_data ? exif::orientation(*exif_data).value_or(1) : 1;
  DecodedImage out;
  out.image = imaging::apply_orientation(std::move(image), orientation);
  const bool swap = orientation >= 5;
  out.source_width = swap ? full_h : full_w;
  out.source_height = swap ? full_w : full_h;
  return out;
}

// What a caller's picture keeps of the budget: itself and one copy at four channels.
uint64_t kept_bytes(const imaging::Image& image) {
  return uint64_t(image.pixels.size()) + uint64_t{image.width} * image.height * 4;
}

// Hands the picture the part of `reservation` it keeps while it lives.
DecodedImage with_budget(DecodedImage decoded, decode_budget::Reservation reservation) {
  reservation.shrink_to(kept_bytes(decoded.image));
  decoded.budget = std::make_shared<decode_budget::Reservation>(std::move(reservation));
  return decoded;
}

std::string descriptor_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

AppError too_large(const ErrorMetadata& meta) {
  return app_error_from_str(decode_budget::kTooLargeMessage, kOp, meta, "Could not decode image",
                            "Could not decode image", "The picture needs more memory than may be used to decode it");
}

AppError heif_failure(const std::string& cause, const ErrorMetadata& meta) {
  return app_error_from_string(cause, kOp, meta, "Could not decode image", "Could not decode image",
                               "Ensure the file is readable and ffmpeg is available");
}

using HeifContext = std::unique_ptr<heif_context, void (*)(heif_context*)>;
using HeifHandle = std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)>;
using HeifImage = std::unique_ptr<heif_image, void (*)(const heif_image*)>;

struct OpenedHeif {
  HeifContext context{nullptr, heif_context_free};
  HeifHandle primary{nullptr, heif_image_handle_release};
};

// The file's primary picture, or the reason it cannot be read.
std::variant<OpenedHeif, std::string> open_heif(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::generic_category().message(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  OpenedHeif opened;
  opened.context.reset(heif_context_alloc());
  heif_error err = heif_context_read_from_file(opened.context.get(), path.c_str(), nullptr);
  if (err.code != heif_error_Ok) return std::string(err.message);
  heif_image_handle* handle = nullptr;
  err = heif_context_get_primary_image_handle(opened.context.get(), &handle);
  if (err.code != heif_error_Ok) return std::string(err.message);
  opened.primary.reset(handle);
  return opened;
}

// Whether the picture's samples are JPEG's YCbCr: BT.601 over the full range. A file without
// colour coding is read that way by libheif's own conversion too.
bool codes_colour_as_jpeg(const heif_image_handle* handle) {
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || nclx == nullptr) return true;
  const auto matrix = nclx->matrix_coefficients;
  const bool same = nclx->full_range_flag != 0 &&
                    (matrix == heif_matrix_coefficients_ITU_R_BT_601_6 ||
                     matrix == heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G ||
                     matrix == heif_matrix_coefficients_unspecified);
  heif_nclx_color_profile_free(nclx);
  return same;
}

// What libheif holds while it decodes a picture of `width` × `height`: the coded planes (two bytes
// a sample past 8 bits), its interleaved conversion at `channels`, and ours.
uint64_t heif_decode_bytes(const heif_image_handle* handle, uint64_t width, uint64_t height, uint64_t channels) {
  const uint64_t pixels = width * height;
  const uint64_t plane_bytes = heif_image_handle_get_luma_bits_per_pixel(handle) > 8 ? 2 : 1;
  return pixels * plane_bytes * 3 + pixels * channels * 2 + pixels * 4;
}

// The picture a decoder made against the size its container claims for it: a claim the picture
// does not bear out (an `ispe` box that lies) is the file's fault, not a reason to guess. A
// quarter turn of the container's own may swap the two.
bool matches_claim(uint32_t width, uint32_t height, uint32_t claimed_width, uint32_t claimed_height) {
  return (width == claimed_width && height == claimed_height) || (width == claimed_height && height == claimed_width);
}
constexpr const char* kClaimMismatch = "the picture's size differs from the size its container claims";

Result<DecodedImage> decode_heif(const std::string& path, uint64_t file_bytes, const ErrorMetadata& meta) {
  const auto fail = [&](const std::string& cause) -> AppError { return heif_failure(cause, meta); };
  auto opened = open_heif(path);
  if (auto* cause = std::get_if<std::string>(&opened)) return fail(*cause);
  heif_image_handle* handle = std::get<OpenedHeif>(opened).primary.get();
  const bool alpha = heif_image_handle_has_alpha_channel(handle);
  const uint32_t channels = alpha ? 4 : 3;
  const int claimed_w = heif_image_handle_get_width(handle), claimed_h = heif_image_handle_get_height(handle);
  if (claimed_w <= 0 || claimed_h <= 0) return fail("HEIF image has no size");
  // libheif reads the coded picture from the file as it decodes: the file's bytes count as well.
  auto reservation = decode_budget::reserve(
      file_bytes + heif_decode_bytes(handle, uint64_t(claimed_w), uint64_t(claimed_h), channels));
  if (!reservation) return too_large(meta);
  heif_image* img = nullptr;
  const heif_error err = heif_decode_image(handle, &img, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) return fail(err.message);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img_guard(img, heif_image_release);
  const int w = heif_image_get_width(img, heif_channel_interleaved);
  const int h = heif_image_get_height(img, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  if (!plane || w <= 0 || h <= 0) return fail("HEIF image has no pixel plane");
  if (!matches_claim(uint32_t(w), uint32_t(h), uint32_t(claimed_w), uint32_t(claimed_h))) return fail(kClaimMismatch);
  imaging::Image out{uint32_t(w), uint32_t(h), channels, {}};
  out.pixels.resize(out.row_bytes() * out.height);
  for (int y = 0; y < h; ++y)
    std::memcpy(out.pixels.data() + size_t(y) * out.row_bytes(), plane + size_t(y) * size_t(stride), out.row_bytes());
  img_guard.reset();
  return with_budget(upright(std::move(out)), std::move(*reservation));
}

}  // namespace

std::optional<Result<std::vector<uint8_t>>> heif_as_jpeg(const std::string& path, uint32_t max_side, int quality) {
  const ErrorMetadata meta{{"path", path}};
  auto opened = open_heif(path);
  if (auto* cause = std::get_if<std::string>(&opened)) return Result<std::vector<uint8_t>>(heif_failure(*cause, meta));
  OpenedHeif& heif = std::get<OpenedHeif>(opened);
  const heif_image_handle* handle = heif.primary.get();
  const int width = heif_image_handle_get_width(handle);
  const int height = heif_image_handle_get_height(handle);
  if (heif_image_handle_has_alpha_channel(handle) || heif_image_handle_get_luma_bits_per_pixel(handle) != 8 ||
      heif_image_handle_get_chroma_bits_per_pixel(handle) != 8 || width <= 0 || height <= 0 ||
      uint32_t(width) > max_side || uint32_t(height) > max_side || !codes_colour_as_jpeg(handle)) {
    return std::nullopt;
  }
  // The planes, and the encoder's output, which is smaller than they are.
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  auto reservation = decode_budget::reserve(pixels * 3);
  if (!reservation) return Result<std::vector<uint8_t>>(heif_failure(decode_budget::kTooLargeMessage, meta));
  // A phone's photo is a grid of tiles that decode independently: one per core.
  heif_context_set_max_decoding_threads(heif.context.get(), int(std::max(1u, std::thread::hardware_concurrency())));
  heif_image* decoded = nullptr;
  const heif_error err = heif_decode_image(handle, &decoded, heif_colorspace_YCbCr, heif_chroma_420, nullptr);
  if (err.code != heif_error_Ok) return Result<std::vector<uint8_t>>(heif_failure(err.message, meta));
  HeifImage image(decoded, heif_image_release);
  imaging::YCbCr420View view;
  view.width = uint32_t(heif_image_get_width(decoded, heif_channel_Y));
  view.height = uint32_t(heif_image_get_height(decoded, heif_channel_Y));
  int y_stride = 0, cb_stride = 0, cr_stride = 0;
  view.y = heif_image_get_plane_readonly(decoded, heif_channel_Y, &y_stride);
  view.cb = heif_image_get_plane_readonly(decoded, heif_channel_Cb, &cb_stride);
  view.cr = heif_image_get_plane_readonly(decoded, heif_channel_Cr, &cr_stride);
  view.y_stride = size_t(y_stride);
  view.cb_stride = size_t(cb_stride);
  view.cr_stride = size_t(cr_stride);
  const auto chroma_fits = [&](heif_channel channel) {
    return heif_image_get_width(decoded, channel) == int((view.width + 1) / 2) &&
           heif_image_get_height(decoded, channel) == int((view.height + 1) / 2) &&
           heif_image_get_bits_per_pixel_range(decoded, channel) == 8;
  };
  if (!view.y || !view.cb || !view.cr || heif_image_get_bits_per_pixel_range(decoded, heif_channel_Y) != 8 ||
      !chroma_fits(heif_channel_Cb) || !chroma_fits(heif_channel_Cr)) {
    return std::nullopt;
  }
  std::vector<uint8_t> jpeg;
  std::string error;
  if (!imaging::encode_jpeg_ycbcr420(view, quality, jpeg, error)) {
    return Result<std::vector<uint8_t>>(
        app_error_from_string(error, kOp, meta, "Could not encode image", "Could not encode image", ""));
  }
  return Result<std::vector<uint8_t>>(std::move(jpeg));
}

namespace {

// Decodes `bytes` with `decode` inside a scope of `reservation`; when the decoder needed more
// than the budget had free, everything is given back and the whole need waited for once.
// `in_use` of the reservation is the caller's (the encoded bytes being decoded).
template <class Decode>
std::optional<DecodedImage> decode_reserved(decode_budget::Reservation& reservation, uint64_t in_use, Decode&& decode) {
  for (int round = 0; round < 2; ++round) {
    uint64_t busy = 0;
    {
      decode_budget::DecodeScope scope(reservation, in_use);
      if (auto decoded = decode()) return decoded;
      busy = scope.busy_need();
    }
    if (busy == 0 || round == 1) return std::nullopt;
    const uint64_t held = reservation.bytes();
    reservation.release();
    auto whole = decode_budget::reserve(held + busy);
    if (!whole) return std::nullopt;
    reservation = std::move(*whole);
  }
  return std::nullopt;
}

Result<DecodedImage> decode_through_ffmpeg(const std::string& path, const ErrorMetadata& meta) {
  const auto fail = [&](const std::string& cause) -> AppError {
    return app_error_from_string(cause, kOp, meta, "Could not decode image", "Could not decode image",
                                 "Ensure the file is readable and ffmpeg is available");
  };
  // The size the container claims, where libheif can read its boxes. It refuses to read a
  // container that claims more than its own security limit allows (32,768 a side), which no
  // picture FFmpeg could make of the file would bear out either.
  std::optional<std::pair<uint32_t, uint32_t>> claimed;
  {
    HeifContext context(heif_context_alloc(), heif_context_free);
    const heif_error read = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (read.code == heif_error_Memory_allocation_error) return fail(kClaimMismatch);
    heif_image_handle* handle = nullptr;
    if (read.code == heif_error_Ok && heif_context_get_primary_image_handle(context.get(), &handle).code == heif_error_Ok) {
      HeifHandle primary(handle, heif_image_handle_release);
      const int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
      if (w > 0 && h > 0) claimed.emplace(uint32_t(w), uint32_t(h));
    }
  }
  auto reservation = decode_budget::reserve(ffmpeg::kDecoderOutputLimit);
  if (!reservation) return too_large(meta);
  auto captured = ffmpeg::run_ffmpeg_capture(
      path, {"-frames:v", "1", "-threads", "1", "-f", "image2pipe", "-c:v", "png", "pipe:1"},
      ffmpeg::kDecoderOutputLimit);
  if (auto* e = std::get_if<ffmpeg::RunnerError>(&captured)) return fail(e->message);
  const auto& png = std::get<std::vector<uint8_t>>(captured);
  reservation->shrink_to(png.size());
  std::string error = "PNG decoding failed";
  auto decoded = decode_reserved(*reservation, png.size(), [&]() -> std::optional<DecodedImage> {
    imaging::Image image;
    if (!imaging::decode_png(png.data(), png.size(), image, error)) return std::nullopt;
    return upright(std::move(image));
  });
  if (!decoded) return fail(error);
  if (claimed && !matches_claim(decoded->image.width, decoded->image.height, claimed->first, claimed->second))
    return fail(kClaimMismatch);
  return with_budget(std::move(*decoded), std::move(*reservation));
}

}  // namespace

void set_remote_original_resolver(RemoteOriginalResolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

void set_photos_original_resolver(RemoteOriginalResolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_photos_resolver = std::move(resolver);
}

void set_cloud_original_resolver(RemoteOriginalResolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_cloud_resolver = std::move(resolver);
}

RemoteOriginalResolver remote_original_resolver() {
  std::lock_guard lock(g_resolver_mutex);
  if (!g_photos_resolver && !g_cloud_resolver) return g_resolver;
  return [photos = g_photos_resolver, cloud = g_cloud_resolver,
          other = g_resolver](const std::string& locator) -> Result<LocalCopy> {
    if (photos && locator.rfind("apple-photos:", 0) == 0) return photos(locator);
    if (cloud && locator.rfind("zelm-cloud:", 0) == 0) return cloud(locator);
    if (!other) return AppError{std::nullopt, "read_image", "remote originals are not available in this build", ""};
    return other(locator);
  };
}

namespace {

// Reads at most `size` bytes from the start of `fd` in one pass: a file that a writer keeps
// appending to is read as far as the size it had, not followed for ever; one that shrinks ends
// where its data does.
bool read_prefix(int fd, uint64_t size, std::vector<uint8_t>& out, std::string& error) {
  out.resize(size_t(size));
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, off_t(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::generic_category().message(errno);
      return false;
    }
    if (n == 0) break;
    filled += size_t(n);
  }
  out.resize(filled);
  return true;
}

}  // namespace

bool read_regular_file(int fd, std::vector<uint8_t>& out, std::string& error, uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (uint64_t(st.st_size) > limit) {
    error = kFileTooLargeMessage;
    return false;
  }
  return read_prefix(fd, uint64_t(st.st_size), out, error);
}

bool read_regular_file(const std::string& path, std::vector<uint8_t>& out, std::string& error, uint64_t limit) {
  // O_NONBLOCK so that opening a FIFO cannot hang; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::generic_category().message(errno);
    return false;
  }
  const bool read = read_regular_file(fd, out, error, limit);
  ::close(fd);
  return read;
}

std::string lowercase_extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A leading dot alone names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c < 0x80 ? char(std::tolower(c)) : char(c);
  });
  return ext;
}

bool is_remote_locator(std::string_view locator) {
  return locator.starts_with("apple-photos:") || locator.starts_with("zelm-cloud:");
}

Result<DecodedImage> read_image(const std::string& locator, const DecodeHint& hint) {
  const bool photos = starts_with(locator, "apple-photos:");
  if (is_remote_locator(locator)) {
    const std::string display = photos ? "Apple Photos image is unavailable" : "Cloud image is unavailable";
    const std::string action = photos ? "Check Photos access and your internet connection, then retry"
                                      : "Reconnect or use a cached original";
    RemoteOriginalResolver resolver = remote_original_resolver();
    if (!resolver)
      return make_app_error("remote originals are not available in this build", kOp, {}, "Remote request failed",
                            display, action);
    auto copy = resolver(locator);
    if (!copy.ok()) {
      if (copy.error().code) return copy.error();
      return make_app_error(copy.error().display_message, kOp, {}, "Remote request failed", display, action);
    }
    return read_image(copy->path, hint);
  }

  return read_local_image(locator, lowercase_extension(locator), hint);
}

Result<DecodedImage> read_local_image(const std::string& locator, const std::string& ext, const DecodeHint& hint) {
  // O_NONBLOCK so that opening a FIFO cannot hang; the descriptor form refuses it.
  const int fd = ::open(locator.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const ErrorMetadata meta{{"path", locator}};
    const std::string cause = std::generic_category().message(errno);
    // As before: the decoder of these opens the file itself and names its own failure.
    if (ext == "heic" || ext == "heif" || ext == "avif") return heif_failure(cause, meta);
    return app_error_from_io(cause, kOp, meta, "Failed to read image file", "Could not open image",
                             "Please check if the file exists and try again");
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  return read_local_image(fd, locator, ext, hint);
}

Result<DecodedImage> read_local_image(int fd, const std::string& locator, const std::string& ext,
                                      const DecodeHint& hint) {
  const ErrorMetadata meta{{"path", locator}};
  struct stat st {};
  const bool own_reader = ext == "heic" || ext == "heif" || ext == "avif";
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (own_reader) return heif_failure("not a regular file", meta);
    return app_error_from_io("not a regular file", kOp, meta, "Failed to read image file", "Could not open image",
                             "Please check if the file exists and try again");
  }
  if (uint64_t(st.st_size) > kMaxImageFileBytes) {
    return app_error_from_io(kFileTooLargeMessage, kOp, meta, "Failed to read image file", "File too large",
                             "Pictures larger than 256 MiB are not read");
  }
  // These decoders read the file themselves, through the descriptor's name.
  if (ext == "heic" || ext == "heif") return decode_heif(descriptor_path(fd), uint64_t(st.st_size), meta);
  if (ext == "avif") return decode_through_ffmpeg(descriptor_path(fd), meta);

  // The file's bytes are the first part of the decode's reservation; each decoder adds what it
  // needs from its header before allocating.
  auto reservation = decode_budget::reserve(uint64_t(st.st_size));
  if (!reservation) return too_large(meta);
  std::vector<uint8_t> bytes;
  std::string error;
  // No further than the size just reserved, however the file has grown since.
  if (!read_prefix(fd, uint64_t(st.st_size), bytes, error)) {
    return app_error_from_io(error, kOp, meta, "Failed to read image file", "Could not open image",
                             "Please check if the file exists and try again");
  }
  auto decoded = decode_reserved(*reservation, bytes.size(), [&]() -> std::optional<DecodedImage> {
    if (auto first = decode_by_extension(bytes, ext, hint)) return first;
    // The format the extension names has had its attempt: a second one would only pay again for
    // a picture it refused.
    const std::string named = ext == "jpg" ? "jpeg" : ext == "tif" ? "tiff" : ext;
    for (const Format& format : kTrialFormats) {
      if (named == format.name) continue;
      imaging::Image image;
      if (format.decode(bytes.data(), bytes.size(), image, error)) return upright(std::move(image));
    }
    return std::nullopt;
  });
  bytes = {};  // the encoded file is no longer needed once the picture is made
  if (decoded) return with_budget(std::move(*decoded), std::move(*reservation));
  return app_error_from_str("Unsupported or corrupted image format", kOp, meta, "Could not decode image",
                            "Could not decode image",
                            "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image");
}

}  // namespace kestrova::image_decoding
