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
std::optional<DecodedImage> decode_by_extension(const std::string& path, const std::string& ext,
                                                const DecodeHint& hint) {
  // The encoded bytes are only needed while decoding: a per-thread buffer spares the page faults
  // of a fresh allocation for every picture.
  thread_local std::vector<uint8_t> bytes;
  struct Trim {
    ~Trim() {
      if (bytes.capacity() > (64u << 20)) {
        bytes.clear();
        bytes.shrink_to_fit();
      }
    }
  } trim;
  std::string error;
  if (!read_regular_file(path, bytes, error)) return std::nullopt;
  imaging::Image image;
  std::optional<exif::ExifData> exif_data;
  uint32_t full_w = 0, full_h = 0;
  if (ext == "jpg" || ext == "jpeg") {
    if (!imaging::jpeg_dimensions(bytes.data(), bytes.size(), full_w, full_h)) return std::nullopt;
    const unsigned scale = jpeg_scale_for(full_w, full_h, hint.min_short_side, hint.oversample);
    if (!imaging::decode_jpeg(bytes.data(), bytes.size(), image, error, scale)) return std::nullopt;
    const auto block = exif::exif_block_from_jpeg(bytes.data(), bytes.size());
    if (!block.empty()) exif_data = exif::parse_exif_block(block);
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
    // libtiff's RGBA reader already honours the TIFF orientation; PNG and WebP carry EXIF chunks.
    if (ext == "png" || ext == "webp") exif_data = exif::read_exif_from_file(path);
  }
  const int orientation = exif_data ? exif::orientation(*exif_data).value_or(1) : 1;
  DecodedImage out;
  out.image = imaging::apply_orientation(std::move(image), orientation);
  const bool swap = orientation >= 5;
  out.source_width = swap ? full_h : full_w;
  out.source_height = swap ? full_w : full_h;
  return out;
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

Result<DecodedImage> decode_heif(const std::string& path, const ErrorMetadata& meta) {
  const auto fail = [&](const std::string& cause) -> AppError { return heif_failure(cause, meta); };
  auto opened = open_heif(path);
  if (auto* cause = std::get_if<std::string>(&opened)) return fail(*cause);
  heif_image_handle* handle = std::get<OpenedHeif>(opened).primary.get();
  const bool alpha = heif_image_handle_has_alpha_channel(handle);
  const uint32_t channels = alpha ? 4 : 3;
  if (!imaging::fits_allocation_limit(uint32_t(heif_image_handle_get_width(handle)),
                                      uint32_t(heif_image_handle_get_height(handle)), channels))
    return fail("image exceeds the decoder's memory limit");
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
  imaging::Image out{uint32_t(w), uint32_t(h), channels, {}};
  out.pixels.resize(out.row_bytes() * out.height);
  for (int y = 0; y < h; ++y)
    std::memcpy(out.pixels.data() + size_t(y) * out.row_bytes(), plane + size_t(y) * size_t(stride), out.row_bytes());
  return upright(std::move(out));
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

Result<DecodedImage> decode_through_ffmpeg(const std::string& path, const ErrorMetadata& meta) {
  const auto fail = [&](const std::string& cause) -> AppError {
    return app_error_from_string(cause, kOp, meta, "Could not decode image", "Could not decode image",
                                 "Ensure the file is readable and ffmpeg is available");
  };
  auto captured = ffmpeg::run_ffmpeg_capture(
      path, {"-frames:v", "1", "-threads", "1", "-f", "image2pipe", "-c:v", "png", "pipe:1"},
      ffmpeg::kDecoderOutputLimit);
  if (auto* e = std::get_if<ffmpeg::RunnerError>(&captured)) return fail(e->message);
  const auto& png = std::get<std::vector<uint8_t>>(captured);
  imaging::Image image;
  std::string error;
  if (!imaging::decode_png(png.data(), png.size(), image, error)) return fail(error);
  return upright(std::move(image));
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

bool read_regular_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  // O_NONBLOCK so that opening a FIFO cannot hang; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::generic_category().message(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return false;
  }
  // Read straight into the buffer; the size from fstat is a hint (the file may grow or shrink).
  size_t filled = 0;
  out.resize(std::max<size_t>(size_t(st.st_size), 1) + 1);
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::generic_category().message(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    filled += size_t(n);
  }
  out.resize(filled);
  ::close(fd);
  return true;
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
  const ErrorMetadata meta{{"path", locator}};
  if (auto first = decode_by_extension(locator, ext, hint)) return std::move(*first);

  if (ext == "heic" || ext == "heif") return decode_heif(locator, meta);
  if (ext == "avif") return decode_through_ffmpeg(locator, meta);

  std::vector<uint8_t> bytes;
  std::string error;
  if (!read_regular_file(locator, bytes, error))
    return app_error_from_io(error, kOp, meta, "Failed to read image file", "Could not open image",
                             "Please check if the file exists and try again");
  // The format the extension names has had its attempt: a second one would only pay again for a
  // picture it refused.
  const std::string named = ext == "jpg" ? "jpeg" : ext == "tif" ? "tiff" : ext;
  for (const Format& format : kTrialFormats) {
    if (named == format.name) continue;
    imaging::Image image;
    if (format.decode(bytes.data(), bytes.size(), image, error)) return upright(std::move(image));
  }
  return app_error_from_str("Unsupported or corrupted image format", kOp, meta, "Could not decode image",
                            "Could not decode image",
                            "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image");
}

}  // namespace kestrova::image_decoding
