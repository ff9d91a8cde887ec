// A small image pipeline of our own: 8-bit pictures, pixel conversions, a separable resampler
// with the usual filter families, the size rules of thumbnails and optimisation, and the JPEG,
// PNG and WebP codecs. Nothing here knows about the library; decoding of library files with
// their fallbacks and limits lives in image_decoding.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::imaging {

// Interleaved 8-bit samples, rows top to bottom, no padding. channels: 1 grey, 2 grey+alpha,
// 3 RGB, 4 RGBA.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;

  size_t row_bytes() const { return size_t{width} * channels; }
  bool empty() const { return width == 0 || height == 0; }
};

// Decoders refuse a picture whose pixel buffer would exceed this many bytes, before allocating.
// Each also takes what it will allocate from the process's decode budget first
// (media/decode_budget.h), and fails with that header's messages when it is refused.
inline constexpr uint64_t kDecodeAllocationLimit = 536'870'912;  // 512 MiB

// True when width × height × channels fits under kDecodeAllocationLimit (no overflow).
bool fits_allocation_limit(uint64_t width, uint64_t height, uint64_t channels);

// Conversions. An alpha channel is dropped (not blended); grey is replicated.
Image to_rgb8(const Image& image);
Image to_rgb8(Image&& image);
// Missing alpha becomes fully opaque.
Image to_rgba8(const Image& image);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Rgb kWhite{255, 255, 255};
// 8-bit RGB for pictures that are shown or saved without alpha: a picture with alpha is
// composited over `background`, so what lies hidden under transparent pixels never shows.
// Pictures without alpha convert as to_rgb8.
Image flatten(const Image& image, Rgb background);
Image flatten(Image&& image, Rgb background);

// EXIF orientation 1..8; other values leave the picture as it is. 5..8 swap width and height.
Image apply_orientation(const Image& image, int orientation);
// The same, reusing the picture's buffer when there is nothing to do.
Image apply_orientation(Image&& image, int orientation);

enum class Filter {
  Box,         // area average
  Triangle,    // bilinear
  CatmullRom,  // bicubic, a = -0.5
  Lanczos3,
};

// Resamples to exactly width × height with the filter scaled to the reduction factor, working
// in 32-bit floats per channel, separable (vertical then horizontal). Any channel count.
Image resize(const Image& image, uint32_t width, uint32_t height, Filter filter);

// A float converted to an unsigned 32-bit size: truncated toward zero, negative and NaN give 0,
// values beyond the range give 4294967295.
uint32_t saturating_u32(float value);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Thumbnail size: the shorter side becomes `side` (256), the other keeps the aspect ratio,
// computed in 32-bit floats (4000 × 3000 → 341 × 256).
Size thumbnail_size(uint32_t width, uint32_t height, uint32_t side = 256);

// The longer side becomes max_side, the other keeps the aspect ratio in 32-bit floats
// (4000 × 3000 at 1920 → 1920 × 1440). Callers decide whether a resize is needed at all.
Size fit_longer_side(uint32_t width, uint32_t height, uint32_t max_side);

// Encoders. Each returns false with `error` set on failure. JPEG and lossy WebP take RGB8 or
// RGBA8 (JPEG drops alpha); PNG takes any channel count.
bool encode_jpeg(const Image& image, int quality, std::vector<uint8_t>& out, std::string& error);

// A picture held as full-range BT.601 YCbCr planes, the chroma halved both ways (4:2:0): what
// phone photos decode to and what a JPEG stores. The planes are borrowed, not owned.
struct YCbCr420View {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* y = nullptr;
  size_t y_stride = 0;
  const uint8_t* cb = nullptr;  // (width + 1) / 2 by (height + 1) / 2
  size_t cb_stride = 0;
  const uint8_t* cr = nullptr;
  size_t cr_stride = 0;
};
// The planes go to the JPEG as they are, with no colour conversion and no RGB copy of the picture.
bool encode_jpeg_ycbcr420(const YCbCr420View& image, int quality, std::vector<uint8_t>& out, std::string& error);
bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error);
bool encode_webp_lossless(const Image& image, std::vector<uint8_t>& out, std::string& error);
bool encode_webp_lossy(const Image& image, float quality, std::vector<uint8_t>& out,
                       std::string& error);

// Decoders from memory. `scale_denominator` (JPEG only: 1, 2, 4 or 8) decodes at a reduced DCT
// scale; the result is then ceil(width / d) × ceil(height / d).
bool decode_jpeg(const uint8_t* data, size_t size, Image& out, std::string& error,
                 unsigned scale_denominator = 1);
bool decode_png(const uint8_t* data, size_t size, Image& out, std::string& error);
bool decode_webp(const uint8_t* data, size_t size, Image& out, std::string& error);
bool decode_gif(const uint8_t* data, size_t size, Image& out, std::string& error);
bool decode_bmp(const uint8_t* data, size_t size, Image& out, std::string& error);
bool decode_tiff(const uint8_t* data, size_t size, Image& out, std::string& error);

// JPEG header only: full-scale size. False when the data is not a readable JPEG header.
bool jpeg_dimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

}  // namespace kestrova::imaging
