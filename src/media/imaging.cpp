#include "media/imaging.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "media/decode_budget.h"

// The resampler's row loops are the hot path of thumbnails and optimisation; -O2's very cheap
// vectoriser leaves them scalar.
#pragma GCC optimize("tree-vectorize")

namespace kestrova::imaging {

bool fits_allocation_limit(uint64_t width, uint64_t height, uint64_t channels) {
  if (width == 0 || height == 0 || channels == 0) return true;
  if (width > kDecodeAllocationLimit || height > kDecodeAllocationLimit) return false;
  uint64_t n = width * height;  // both ≤ 2^29, no overflow
  if (n > kDecodeAllocationLimit) return false;
  return n * channels <= kDecodeAllocationLimit;
}

namespace {

// Takes what a decoder needs of the decode budget before it allocates; false with `error` set
// when it is refused (for good, or only for now inside a DecodeScope).
bool take_allowance(std::optional<decode_budget::Allowance>& allowance, uint64_t bytes, std::string& error) {
  allowance.emplace(bytes);
  if (allowance->granted()) return true;
  error = allowance->never_fits() ? decode_budget::kTooLargeMessage : decode_budget::kBusyMessage;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversions and orientation

Image to_rgb8(const Image& in) {
  if (in.channels == 3) return in;
  Image out{in.width, in.height, 3, {}};
  const size_t n = size_t{in.width} * in.height;
  out.pixels.resize(n * 3);
  const uint8_t* s = in.pixels.data();
  uint8_t* d = out.pixels.data();
  // One loop per layout, so that the per-pixel work is a few moves.
  if (in.channels <= 2) {
    const uint32_t C = in.channels;
    for (size_t i = 0; i < n; ++i, d += 3, s += C) d[0] = d[1] = d[2] = s[0];
  } else {
    const uint32_t C = in.channels;
    for (size_t i = 0; i < n; ++i, d += 3, s += C) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return out;
}

Image to_rgb8(Image&& in) {
  if (in.channels == 3) return std::move(in);
  return to_rgb8(static_cast<const Image&>(in));
}

Image flatten(const Image& in, Rgb background) {
  if (in.channels != 2 && in.channels != 4) return to_rgb8(in);
  Image out{in.width, in.height, 3, {}};
  const size_t n = size_t{in.width} * in.height;
  out.pixels.resize(n * 3);
  const uint32_t C = in.channels;
  const uint8_t* s = in.pixels.data();
  uint8_t* d = out.pixels.data();
  const uint32_t bg[3] = {background.r, background.g, background.b};
  for (size_t i = 0; i < n; ++i, d += 3, s += C) {
    const uint32_t a = s[C - 1];
    for (uint32_t c = 0; c < 3; ++c) {
      const uint32_t v = C == 2 ? s[0] : s[c];
      d[c] = uint8_t((v * a + bg[c] * (255 - a) + 127) / 255);
    }
  }
  return out;
}

Image flatten(Image&& in, Rgb background) {
  if (in.channels == 3) return std::move(in);
  return flatten(static_cast<const Image&>(in), background);
}

Image apply_orientation(Image&& in, int orientation) {
  if (orientation < 2 || orientation > 8 || in.empty()) return std::move(in);
  return apply_orientation(static_cast<const Image&>(in), orientation);
}

Image to_rgba8(const Image& in) {
  if (in.channels == 4) return in;
  Image out{in.width, in.height, 4, {}};
  const size_t n = size_t{in.width} * in.height;
  out.pixels.resize(n * 4);
  const uint8_t* s = in.pixels.data();
  uint8_t* d = out.pixels.data();
  switch (in.channels) {
    case 1:
      for (size_t i = 0; i < n; ++i, d += 4, s += 1) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = 255;
      }
      break;
    case 2:
      for (size_t i = 0; i < n; ++i, d += 4, s += 2) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
      }
      break;
    default: {
      const uint32_t C = in.channels;
      for (size_t i = 0; i < n; ++i, d += 4, s += C) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    }
  }
  return out;
}

namespace {

// Copies `count` pixels of C channels, reading from `src` with a step of `step` bytes (negative
// for mirrored runs). C is a template argument so that each copy is a few plain moves.
template <uint32_t C>
void copy_run(uint8_t* dst, const uint8_t* src, ptrdiff_t step, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, dst += C, src += step) std::memcpy(dst, src, C);
}

void copy_run(uint32_t C, uint8_t* dst, const uint8_t* src, ptrdiff_t step, uint32_t count) {
  switch (C) {
    case 1: return copy_run<1>(dst, src, step, count);
    case 2: return copy_run<2>(dst, src, step, count);
    case 3: return copy_run<3>(dst, src, step, count);
    case 4: return copy_run<4>(dst, src, step, count);
    default:
      for (uint32_t i = 0; i < count; ++i, dst += C, src += step) std::memcpy(dst, src, C);
  }
}

}  // namespace

Image apply_orientation(const Image& in, int orientation) {
  if (orientation < 2 || orientation > 8 || in.empty()) return in;
  const uint32_t W = in.width, H = in.height, C = in.channels;
  const bool swap = orientation >= 5;
  Image out{swap ? H : W, swap ? W : H, C, {}};
  out.pixels.resize(in.pixels.size());
  const ptrdiff_t px = ptrdiff_t(C), row = ptrdiff_t(W) * px;
  // Output pixel (x, y) reads source pixel (sx, sy); along an output row sx, sy move by one pixel
  // or one row. Each case gives the source of (0, y) and the step for x + 1.
  const auto source = [&](uint32_t y, ptrdiff_t& start, ptrdiff_t& step) {
    const ptrdiff_t yy = y;
    switch (orientation) {
      case 2: start = yy * row + (ptrdiff_t(W) - 1) * px; step = -px; break;                      // (W−1−x, y)
      case 3: start = (ptrdiff_t(H) - 1 - yy) * row + (ptrdiff_t(W) - 1) * px; step = -px; break;  // (W−1−x, H−1−y)
      case 4: start = (ptrdiff_t(H) - 1 - yy) * row; step = px; break;                             // (x, H−1−y)
      case 5: start = yy * px; step = row; break;                                                 // (y, x)
      case 6: start = (ptrdiff_t(H) - 1) * row + yy * px; step = -row; break;                     // (y, H−1−x)
      case 7: start = (ptrdiff_t(H) - 1) * row + (ptrdiff_t(W) - 1 - yy) * px; step = -row; break;  // (W−1−y, H−1−x)
      default: start = (ptrdiff_t(W) - 1 - yy) * px; step = row; break;                           // 8: (W−1−y, x)
    }
  };
  // Transposing orientations walk the source down its columns; tiles keep the source lines of a
  // tile in cache while its output rows are written.
  const uint32_t tile = swap ? 16 : out.width;
  for (uint32_t x0 = 0; x0 < out.width; x0 += tile) {
    const uint32_t count = std::min(tile, out.width - x0);
    for (uint32_t y = 0; y < out.height; ++y) {
      ptrdiff_t start = 0, step = 0;
      source(y, start, step);
      copy_run(C, out.pixels.data() + size_t{y} * out.row_bytes() + size_t{x0} * C,
               in.pixels.data() + start + ptrdiff_t(x0) * step, step, count);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Resampling

namespace {

double filter_support(Filter f) {
  switch (f) {
    case Filter::Box: return 0.5;
    case Filter::Triangle: return 1.0;
    case Filter::CatmullRom: return 2.0;
    case Filter::Lanczos3: return 3.0;
  }
  return 1.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double filter_value(Filter f, double x) {
  switch (f) {
    case Filter::Box:
      return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
    case Filter::Triangle:
      x = std::fabs(x);
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::CatmullRom: {
      constexpr double a = -0.5;
      x = std::fabs(x);
      if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
      if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
      return 0.0;
    }
    case Filter::Lanczos3:
      return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

// For every output position, the first input index and the normalised weights that cover it.
// Worked out once per resize; the pixel loops only read them.
struct Coefficients {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // `stride` per output position, zero past `count`
  size_t stride = 0;
  uint32_t max_count = 0;
};

Coefficients make_coefficients(uint32_t in_size, uint32_t out_size, Filter filter) {
  Coefficients c;
  const double scale = double(in_size) / double(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_support(filter) * filter_scale;
  c.stride = size_t(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(size_t{out_size} * c.stride, 0.0f);
  std::vector<double> w(c.stride);
  for (uint32_t o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    int64_t lo = int64_t(center - support + 0.5);
    if (lo < 0) lo = 0;
    int64_t hi = int64_t(center + support + 0.5);
    if (hi > int64_t(in_size)) hi = in_size;
    int64_t n = hi - lo;
    if (n > int64_t(c.stride)) n = int64_t(c.stride);
    if (n <= 0) {  // degenerate: take the nearest sample
      lo = std::min<int64_t>(int64_t(center), in_size - 1);
      n = 1;
      w[0] = 1.0;
    } else {
      double total = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        w[i] = filter_value(filter, (double(i + lo) - center + 0.5) / filter_scale);
        total += w[i];
      }
      if (total == 0.0) {
        for (int64_t i = 0; i < n; ++i) w[i] = 1.0 / double(n);
      } else {
        for (int64_t i = 0; i < n; ++i) w[i] /= total;
      }
    }
    c.first[o] = uint32_t(lo);
    c.count[o] = uint32_t(n);
    c.max_count = std::max(c.max_count, uint32_t(n));
    for (int64_t i = 0; i < n; ++i) c.weights[o * c.stride + i] = float(w[i]);
  }
  return c;
}

inline uint8_t to_u8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(v + 0.5f);
}

// Four floats in one SSE register on the x86-64 baseline. Every sum below is still taken per
// sample, tap after tap from 0.0f, with separate multiply and add (no contraction): the lanes only
// run several samples' sums side by side, so the results are those of the plain scalar loops.
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));

inline f4 load4(const float* p) {
  f4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }
inline f4 splat(float w) { return f4{w, w, w, w}; }

// to_u8 on four lanes: NaN and ≤ 0 give 0, ≥ 255 gives 255, else v + 0.5 truncated.
inline i4 to_u8x4(f4 v) {
  const f4 zero = splat(0.0f), top = splat(255.0f);
  v = v > zero ? v : zero;
  v = v < top ? v : top;
  return __builtin_convertvector(v + splat(0.5f), i4);
}

// Columns of the vertical pass done per block: eight registers of sums stay live across the taps.
constexpr size_t kBlock = 32;

size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Buffers kept per thread: fresh multi-megabyte buffers cost a page fault per 4 KiB on every call.
struct ResizeScratch {
  std::vector<float> ring;         // input rows as floats, `ring_stride` apart
  std::vector<int64_t> ring_row;   // which input row each ring slot holds, −1 for none
  std::vector<const float*> taps;  // the ring rows of the current output row
  std::vector<float> row;          // one vertically filtered row, zero-padded for the taps
  void trim() {
    constexpr size_t kKeep = (64u << 20) / sizeof(float);
    if (ring.capacity() > kKeep) std::vector<float>().swap(ring);
    if (row.capacity() > kKeep) std::vector<float>().swap(row);
  }
};

// The ring holds every input row that one output row needs, converted to float once however many
// output rows use it. Past this many floats (extreme reductions) rows are converted per use.
constexpr size_t kRingBudget = (16u << 20) / sizeof(float);

// One output row of the vertical pass: row[k] = Σ w[i] · in[first + i][k] over the taps in order.
void vertical_row_from_ring(const Image& in, const Coefficients& vc, uint32_t y, size_t ring_stride,
                            ResizeScratch& s) {
  const size_t in_row = in.row_bytes();
  const uint32_t first = vc.first[y], n = vc.count[y];
  const uint32_t slots = uint32_t(s.ring_row.size());
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t r = int64_t{first} + i;
    const size_t slot = size_t(r % slots);
    float* dst = s.ring.data() + slot * ring_stride;
    if (s.ring_row[slot] != r) {
      const uint8_t* src = in.pixels.data() + size_t(r) * in_row;
      for (size_t k = 0; k < in_row; ++k) dst[k] = float(src[k]);
      s.ring_row[slot] = r;
    }
    s.taps[i] = dst;
  }
  const float* w = vc.weights.data() + size_t{y} * vc.stride;
  float* out = s.row.data();
  for (size_t k = 0; k < ring_stride; k += kBlock) {
    f4 a0 = splat(0.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (uint32_t i = 0; i < n; ++i) {
      const f4 wi = splat(w[i]);
      const float* p = s.taps[i] + k;
      a0 = a0 + wi * load4(p);
      a1 = a1 + wi * load4(p + 4);
      a2 = a2 + wi * load4(p + 8);
      a3 = a3 + wi * load4(p + 12);
      a4 = a4 + wi * load4(p + 16);
      a5 = a5 + wi * load4(p + 20);
      a6 = a6 + wi * load4(p + 24);
      a7 = a7 + wi * load4(p + 28);
    }
    store4(out + k, a0);
    store4(out + k + 4, a1);
    store4(out + k + 8, a2);
    store4(out + k + 12, a3);
    store4(out + k + 16, a4);
    store4(out + k + 20, a5);
    store4(out + k + 24, a6);
    store4(out + k + 28, a7);
  }
}

// The same sums for reductions too steep for the ring: one pass over the row per tap.
void vertical_row_direct(const Image& in, const Coefficients& vc, uint32_t y, ResizeScratch& s) {
  const size_t in_row = in.row_bytes();
  float* acc = s.row.data();
  std::fill(acc, acc + in_row, 0.0f);
  const float* w = vc.weights.data() + size_t{y} * vc.stride;
  for (uint32_t i = 0; i < vc.count[y]; ++i) {
    const uint8_t* src = in.pixels.data() + size_t{vc.first[y] + i} * in_row;
    const float wi = w[i];
    for (size_t k = 0; k < in_row; ++k) acc[k] += wi * float(src[k]);
  }
}

// One output row of the horizontal pass, for 1 to 4 channels: a pixel's channels share one
// register, and four pixels are summed side by side so that their additions overlap. The four
// run to the longest of their tap counts; the extra taps have weight 0 and only add zeros after
// the real ones, which leaves every sum as it was.
void horizontal_row(const float* src, const Coefficients& hc, uint32_t width, uint32_t C, uint8_t* dst) {
  const size_t stride = hc.stride;
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const uint32_t n = std::max(std::max(hc.count[x], hc.count[x + 1]), std::max(hc.count[x + 2], hc.count[x + 3]));
    const float* w0 = hc.weights.data() + size_t{x} * stride;
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    const float* s0 = src + size_t{hc.first[x]} * C;
    const float* s1 = src + size_t{hc.first[x + 1]} * C;
    const float* s2 = src + size_t{hc.first[x + 2]} * C;
    const float* s3 = src + size_t{hc.first[x + 3]} * C;
    f4 a0 = splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t at = size_t{i} * C;
      a0 = a0 + splat(w0[i]) * load4(s0 + at);
      a1 = a1 + splat(w1[i]) * load4(s1 + at);
      a2 = a2 + splat(w2[i]) * load4(s2 + at);
      a3 = a3 + splat(w3[i]) * load4(s3 + at);
    }
    const i4 q[4] = {to_u8x4(a0), to_u8x4(a1), to_u8x4(a2), to_u8x4(a3)};
    uint8_t* d = dst + size_t{x} * C;
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t ch = 0; ch < C; ++ch) d[p * C + ch] = uint8_t(q[p][ch]);
  }
  for (; x < width; ++x) {
    const float* w = hc.weights.data() + size_t{x} * stride;
    const float* s = src + size_t{hc.first[x]} * C;
    f4 a = splat(0.0f);
    for (uint32_t i = 0; i < hc.count[x]; ++i) a = a + splat(w[i]) * load4(s + size_t{i} * C);
    const i4 q = to_u8x4(a);
    for (uint32_t ch = 0; ch < C; ++ch) dst[size_t{x} * C + ch] = uint8_t(q[ch]);
  }
}

// Any channel count, one sample at a time.
void horizontal_row_scalar(const float* src, const Coefficients& hc, uint32_t width, uint32_t C, uint8_t* dst) {
  for (uint32_t x = 0; x < width; ++x) {
    const float* w = hc.weights.data() + size_t{x} * hc.stride;
    for (uint32_t ch = 0; ch < C; ++ch) {
      const float* s = src + size_t{hc.first[x]} * C + ch;
      float a = 0.0f;
      for (uint32_t i = 0; i < hc.count[x]; ++i) a += w[i] * s[size_t{i} * C];
      dst[size_t{x} * C + ch] = to_u8(a);
    }
  }
}

}  // namespace

Image resize(const Image& in, uint32_t width, uint32_t height, Filter filter) {
  Image out{width, height, in.channels, {}};
  if (width == 0 || height == 0 || in.empty()) {
    out.pixels.assign(size_t{width} * height * in.channels, 0);
    return out;
  }
  if (width == in.width && height == in.height) return in;
  const uint32_t C = in.channels;
  const Coefficients hc = make_coefficients(in.width, width, filter);
  const Coefficients vc = make_coefficients(in.height, height, filter);

  // Vertical pass first, one output row at a time, each row handed straight to the horizontal
  // pass while it is still in cache: its inner loop runs along whole rows and vectorises, and a
  // reduction leaves the horizontal pass only the output rows to do.
  const size_t in_row = in.row_bytes();
  const size_t ring_stride = round_up(in_row, kBlock);
  const bool use_ring = size_t{vc.max_count} * ring_stride <= kRingBudget;
  // The horizontal taps of the last pixels (and the four-pixel groups' extra zero-weight taps)
  // read up to `stride` pixels plus one register past the row; the padding stays 0.
  const size_t row_floats = std::max(ring_stride, (size_t{in.width} + hc.stride) * C + 4);

  thread_local ResizeScratch s;
  s.row.assign(row_floats, 0.0f);
  if (use_ring) {
    s.ring.assign(size_t{vc.max_count} * ring_stride, 0.0f);
    s.ring_row.assign(vc.max_count, -1);
    s.taps.resize(vc.max_count);
  }

  out.pixels.resize(size_t{width} * height * C);
  for (uint32_t y = 0; y < height; ++y) {
    if (use_ring) {
      vertical_row_from_ring(in, vc, y, ring_stride, s);
    } else {
      vertical_row_direct(in, vc, y, s);
    }
    uint8_t* dst = out.pixels.data() + size_t{y} * out.row_bytes();
    if (C <= 4) {
      horizontal_row(s.row.data(), hc, width, C, dst);
    } else {
      horizontal_row_scalar(s.row.data(), hc, width, C, dst);
    }
  }
  s.trim();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Size rules

uint32_t saturating_u32(float value) {
  if (!(value > 0.0f)) return 0;  // negative and NaN
  if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(value);
}

Size thumbnail_size(uint32_t width, uint32_t height, uint32_t side) {
  const float ratio = float(width) / float(height);
  const float s = float(side);
  if (ratio > 1.0f) return {saturating_u32(ratio * s), side};
  return {side, saturating_u32(s / ratio)};
}

Size fit_longer_side(uint32_t width, uint32_t height, uint32_t max_side) {
  const float ratio = float(width) / float(height);
  const float m = float(max_side);
  if (ratio > 1.0f) return {max_side, saturating_u32(m / ratio)};
  return {saturating_u32(m * ratio), max_side};
}

// ---------------------------------------------------------------------------------------------
// JPEG

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

// libjpeg's errors come back through `err` (its message kept) and its warnings go nowhere.
template <class Codec>
void route_jpeg_errors(Codec& cinfo, JpegError& err) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_silent;
  err.message[0] = '\0';
  cinfo.mem = nullptr;  // what jpeg_destroy_* checks when creating it failed
}

}  // namespace

bool jpeg_dimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  route_jpeg_errors(cinfo, err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  width = cinfo.image_width;
  height = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

namespace {

// libjpeg and libpng report errors by longjmp back to a setjmp. The frame that calls setjmp keeps
// no C++ object of its own and changes no local after it: what the decoder fills (the picture,
// the row table, the message) lives in the caller's frame and is reached through a reference, so
// nothing is left with an indeterminate value when the jump arrives.
// A progressive encoder writes about ten scans, a hand-made scan script a few dozen; a file of
// hundreds repeats scans to make every decode cost seconds of CPU.
constexpr int kMaxJpegScans = 100;
// The work of one decode, in coefficients visited: each scan visits its band of every block of its
// components, and the output pass all 64 of every block once more. A 100-megapixel camera JPEG
// visits about 300 million (baseline) to 450 million (progressive, 4:2:0); a header or a scan
// script that would need more than this is refused before the work, so that no file costs more
// than a second or two of one core.
constexpr uint64_t kMaxJpegCoefficientVisits = 640'000'000;

struct JpegScanLimit {
  jpeg_progress_mgr mgr;  // first, so libjpeg's pointer to it is a pointer to the whole
  bool exceeded = false;
  int counted_scan = 0;  // the last scan whose visits were added
  uint64_t visits = 0;
};

// Called before every row of input libjpeg consumes: a new scan adds its visits before any of its
// data is decoded.
void jpeg_count_scans(j_common_ptr cinfo) {
  auto* limit = reinterpret_cast<JpegScanLimit*>(cinfo->progress);
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number != limit->counted_scan) {
    limit->counted_scan = d->input_scan_number;
    uint64_t blocks = 0;
    for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
      blocks += uint64_t(d->cur_comp_info[i]->width_in_blocks) * d->cur_comp_info[i]->height_in_blocks;
    const uint64_t band = d->progressive_mode ? uint64_t(std::max(d->Se - d->Ss + 1, 1)) : DCTSIZE2;
    limit->visits += blocks * band;
  }
  if (d->input_scan_number <= kMaxJpegScans && limit->visits <= kMaxJpegCoefficientVisits) return;
  limit->exceeded = true;
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

struct JpegDecoding {
  Image image;
  bool cmyk = false;
  bool adobe_inverted = false;
  bool over_limit = false;
  bool busy = false;
  JpegScanLimit scans{};
  std::optional<decode_budget::Allowance> allowance;
};

// What libjpeg will allocate for the picture's coefficients and rows, from its header: a file of
// several scans keeps every block's 64 coefficients (2 bytes each) whatever the output scale.
uint64_t jpeg_working_bytes(const jpeg_decompress_struct& cinfo) {
  const bool buffered = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  uint64_t bytes = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    const uint64_t v = std::max(c.v_samp_factor, 1);
    const uint64_t rows = buffered ? (uint64_t(c.height_in_blocks) + v - 1) / v * v : v * 2;
    bytes += uint64_t(c.width_in_blocks) * rows * DCTSIZE2 * sizeof(JCOEF);
  }
  // Row groups of the upsampler and colour converter, a few output rows each.
  return bytes + uint64_t(cinfo.output_width) * uint64_t(cinfo.output_components) * 64 + (1u << 20);
}

uint64_t jpeg_blocks(const jpeg_decompress_struct& cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo.num_components; ++i)
    blocks += uint64_t(cinfo.comp_info[i].width_in_blocks) * cinfo.comp_info[i].height_in_blocks;
  return blocks;
}

bool run_jpeg_decode(jpeg_decompress_struct& cinfo, JpegError& err, const uint8_t* data, size_t size,
                     unsigned scale_denominator, JpegDecoding& job) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  job.scans.mgr.progress_monitor = jpeg_count_scans;
  cinfo.progress = &job.scans.mgr;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  job.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (job.cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  if (scale_denominator == 2 || scale_denominator == 4 || scale_denominator == 8) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = scale_denominator;
  }
  jpeg_calc_output_dimensions(&cinfo);
  const uint32_t comps = cinfo.output_components;
  // Every block is visited by at least one scan and by the output pass.
  if (jpeg_blocks(cinfo) * (DCTSIZE2 + 1) > kMaxJpegCoefficientVisits) {
    job.scans.exceeded = true;
    return false;
  }
  job.scans.visits = jpeg_blocks(cinfo) * DCTSIZE2;
  if (!fits_allocation_limit(cinfo.output_width, cinfo.output_height, comps)) {
    job.over_limit = true;
    return false;
  }
  const uint64_t working = jpeg_working_bytes(cinfo);
  const uint64_t picture = uint64_t(cinfo.output_width) * cinfo.output_height * comps;
  // The picture, one copy at four channels (the CMYK conversion, the orientation's turn or the
  // caller's), and the coefficients and rows; libjpeg is held to its part, failing rather than
  // allocating past it.
  job.allowance.emplace(working + picture + uint64_t(cinfo.output_width) * cinfo.output_height * 4);
  if (!job.allowance->granted()) {
    job.over_limit = job.allowance->never_fits();
    job.busy = !job.over_limit;
    return false;
  }
  cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(working, uint64_t(std::numeric_limits<long>::max())));
  jpeg_start_decompress(&cinfo);
  Image& img = job.image;
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.channels = comps;
  img.pixels.resize(size_t{img.width} * img.height * comps);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.pixels.data() + size_t{cinfo.output_scanline} * img.row_bytes();
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  job.adobe_inverted = cinfo.saw_Adobe_marker;
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace

bool decode_jpeg(const uint8_t* data, size_t size, Image& out, std::string& error,
                 unsigned scale_denominator) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  route_jpeg_errors(cinfo, err);
  JpegDecoding job;
  bool decoded = false;
  try {
    decoded = run_jpeg_decode(cinfo, err, data, size, scale_denominator, job);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
  if (!decoded) {
    error = job.over_limit       ? decode_budget::kTooLargeMessage
            : job.busy           ? decode_budget::kBusyMessage
            : job.scans.exceeded ? (job.scans.counted_scan > kMaxJpegScans ? "JPEG has more scans than any encoder writes"
                                                                       : "JPEG needs more decoding work than any camera's")
                                 : err.message;
    return false;
  }
  Image& img = job.image;
  const bool cmyk = job.cmyk;
  const bool adobe_inverted = job.adobe_inverted;
  if (cmyk) {
    Image rgb{img.width, img.height, 3, {}};
    const size_t n = size_t{img.width} * img.height;
    rgb.pixels.resize(n * 3);
    for (size_t i = 0; i < n; ++i) {
      int c = img.pixels[i * 4], m = img.pixels[i * 4 + 1], y = img.pixels[i * 4 + 2],
          k = img.pixels[i * 4 + 3];
      if (!adobe_inverted) {
        c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k;
      }
      rgb.pixels[i * 3] = uint8_t(c * k / 255);
      rgb.pixels[i * 3 + 1] = uint8_t(m * k / 255);
      rgb.pixels[i * 3 + 2] = uint8_t(y * k / 255);
    }
    img = std::move(rgb);
  }
  out = std::move(img);
  return true;
}

namespace {

// See run_jpeg_decode: the output buffer libjpeg grows lives in the caller's frame.
struct JpegEncoding {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// Releases the encoder and hands over what it wrote, or its error.
bool finish_jpeg_encode(jpeg_compress_struct& cinfo, const JpegError& err, JpegEncoding& job, bool encoded,
                        std::vector<uint8_t>& out, std::string& error) {
  jpeg_destroy_compress(&cinfo);
  if (encoded) out.assign(job.buffer, job.buffer + job.size);
  else error = err.message;
  std::free(job.buffer);
  return encoded;
}

bool run_jpeg_encode(jpeg_compress_struct& cinfo, JpegError& err, const Image& rgb, int quality, JpegEncoding& job) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &job.buffer, &job.size);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = int(rgb.channels);
  cinfo.in_color_space = rgb.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.pixels.data()) + size_t{cinfo.next_scanline} * rgb.row_bytes();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

bool encode_jpeg(const Image& image, int quality, std::vector<uint8_t>& out, std::string& error) {
  // A picture already in a JPEG layout is read where it lies: a copy of a camera-sized picture
  // costs as much as a tenth of its encode.
  const bool as_is = image.channels == 3 || image.channels == 1;
  Image converted;
  if (!as_is) converted = to_rgb8(image);
  const Image& rgb = as_is ? image : converted;
  jpeg_compress_struct cinfo;
  JpegError err;
  route_jpeg_errors(cinfo, err);
  JpegEncoding job;
  const bool encoded = run_jpeg_encode(cinfo, err, rgb, quality, job);
  return finish_jpeg_encode(cinfo, err, job, encoded, out, error);
}

namespace {

// The rows of one band of a plane, `rows` high and `width` samples wide padded to `padded`:
// libjpeg reads whole 8 x 8 blocks and whole bands, so the picture's last column and row are
// repeated into the padding rather than reading past the caller's plane.
struct PlaneBand {
  std::vector<uint8_t> samples;
  std::vector<JSAMPROW> rows;
  PlaneBand(size_t padded, size_t count) : samples(padded * count), rows(count) {
    for (size_t i = 0; i < count; ++i) rows[i] = samples.data() + i * padded;
  }
  void fill(const uint8_t* plane, size_t stride, uint32_t width, uint32_t height, uint32_t first) {
    const size_t padded = samples.size() / rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint32_t source = std::min<uint32_t>(first + uint32_t(i), height - 1);
      std::memcpy(rows[i], plane + size_t(source) * stride, width);
      std::memset(rows[i] + width, rows[i][width - 1], padded - width);
    }
  }
};

// One band is a row of 16 x 16 MCUs: 16 luma rows and 8 of each chroma plane.
struct Bands420 {
  PlaneBand y, cb, cr;
  explicit Bands420(uint32_t width)
      : y((size_t(width) + 15) / 16 * 16, 16), cb((size_t(width) + 15) / 16 * 8, 8), cr((size_t(width) + 15) / 16 * 8, 8) {}
};

// The bands are the caller's: a libjpeg error jumps out of this frame past any destructor.
bool run_jpeg_encode_ycbcr420(jpeg_compress_struct& cinfo, JpegError& err, const YCbCr420View& image, int quality,
                              Bands420& bands, JpegEncoding& job) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &job.buffer, &job.size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.raw_data_in = TRUE;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const uint32_t chroma_width = (image.width + 1) / 2;
  const uint32_t chroma_height = (image.height + 1) / 2;
  JSAMPARRAY planes[3] = {bands.y.rows.data(), bands.cb.rows.data(), bands.cr.rows.data()};
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t line = cinfo.next_scanline;
    bands.y.fill(image.y, image.y_stride, image.width, image.height, line);
    bands.cb.fill(image.cb, image.cb_stride, chroma_width, chroma_height, line / 2);
    bands.cr.fill(image.cr, image.cr_stride, chroma_width, chroma_height, line / 2);
    jpeg_write_raw_data(&cinfo, planes, 16);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

bool encode_jpeg_ycbcr420(const YCbCr420View& image, int quality, std::vector<uint8_t>& out, std::string& error) {
  if (image.width == 0 || image.height == 0 || !image.y || !image.cb || !image.cr) {
    error = "no picture to encode";
    return false;
  }
  jpeg_compress_struct cinfo;
  JpegError err;
  route_jpeg_errors(cinfo, err);
  Bands420 bands(image.width);
  JpegEncoding job;
  const bool encoded = run_jpeg_encode_ycbcr420(cinfo, err, image, quality, bands, job);
  return finish_jpeg_encode(cinfo, err, job, encoded, out, error);
}

// ---------------------------------------------------------------------------------------------
// PNG

namespace {

struct PngReadState {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (n > st->size - st->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void png_error_fn(png_structp png, png_const_charp message) {
  auto* msg = static_cast<std::string*>(png_get_error_ptr(png));
  if (msg) *msg = message;
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

void png_write_vector(png_structp png, png_bytep data, png_size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  v->insert(v->end(), data, data + n);
}

void png_flush_noop(png_structp) {}

}  // namespace

namespace {

// See run_jpeg_decode: the setjmp frame keeps its C++ objects in the caller's frame.
struct PngDecoding {
  PngReadState input;
  std::string message;
  Image image;
  std::vector<png_bytep> rows;
  bool over_limit = false;
  bool busy = false;
  std::optional<decode_budget::Allowance> allowance;
};

bool run_png_decode(png_structp png, png_infop info, PngDecoding& job) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &job.input, png_read_memory);
  // No limit on width or height of its own: the allocation check below is the bound.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Only the pixels are read here (the EXIF block is found in the file's bytes by its reader):
  // metadata chunks are skipped unread, without a checksum of ancillary data, and any other
  // ancillary chunk libpng keeps is held to 8 MiB, so that a chunk of 100 MB costs a skip.
  static constexpr png_byte kSkipped[] = {'e', 'X', 'I', 'f', '\0', 'i', 'T', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0',
                                          't', 'E', 'X', 't', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_QUIET_USE);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The claimed size is checked before png_read_update_info: that call allocates and clears a
  // row buffer for the claimed width, gigabytes for a header of a few bytes.
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const uint32_t channels = color == PNG_COLOR_TYPE_PALETTE ? (transparency ? 4 : 3)
                            : (color & PNG_COLOR_MASK_ALPHA) ? png_get_channels(png, info)
                                                             : png_get_channels(png, info) + (transparency ? 1 : 0);
  if (!fits_allocation_limit(w, h, channels)) {
    job.over_limit = true;
    return false;
  }
  // The picture and one copy of it at four channels, libpng's rows (twice the widest at 16 bits)
  // and the row table.
  const uint64_t row_bytes = uint64_t{w} * std::max<uint64_t>(png_get_channels(png, info) + 1, channels) * 2;
  job.allowance.emplace(uint64_t{w} * h * (channels + 4) + row_bytes * 4 + uint64_t{h} * sizeof(png_bytep));
  if (!job.allowance->granted()) {
    job.over_limit = job.allowance->never_fits();
    job.busy = !job.over_limit;
    return false;
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != channels) png_error(png, "unexpected PNG channel count");
  Image& img = job.image;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.resize(size_t{w} * h * channels);
  job.rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) job.rows[y] = img.pixels.data() + size_t{y} * img.row_bytes();
  png_read_image(png, job.rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

bool decode_png(const uint8_t* data, size_t size, Image& out, std::string& error) {
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    error = "not a PNG file";
    return false;
  }
  PngDecoding job{{data, size, 0}, {}, {}, {}, false, false, std::nullopt};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job.message, png_error_fn, png_warning_fn);
  if (!png) {
    error = "PNG decoder unavailable";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  bool decoded = false;
  try {
    decoded = info != nullptr && run_png_decode(png, info, job);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!decoded) {
    error = job.over_limit        ? decode_budget::kTooLargeMessage
            : job.busy            ? decode_budget::kBusyMessage
            : job.message.empty() ? "PNG decoding failed"
                                  : job.message;
    return false;
  }
  out = std::move(job.image);
  return true;
}

bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error) {
  std::string message;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_error_fn, png_warning_fn);
  if (!png) {
    error = "PNG encoder unavailable";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  out.clear();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = message.empty() ? "PNG encoding failed" : message;
    return false;
  }
  static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, &out, png_write_vector, png_flush_noop);
  png_set_IHDR(png, info, image.width, image.height, 8, kColorTypes[std::clamp(image.channels, 1u, 4u)],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + size_t{y} * image.row_bytes()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---------------------------------------------------------------------------------------------
// WebP

namespace {

// The first frame of an animated WebP as it shows on the canvas (RGBA), as animated GIFs and PNGs
// give their first frame: the still decoder refuses animations.
bool decode_animated_webp(const uint8_t* data, size_t size, Image& out, std::string& error) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    error = "WebP decoding failed";
    return false;
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData bytes{data, size};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&bytes, &options),
                                                                       WebPAnimDecoderDelete);
  WebPAnimInfo info;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
      !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
    error = "WebP decoding failed";
    return false;
  }
  out = Image{info.canvas_width, info.canvas_height, 4, {}};
  out.pixels.assign(canvas, canvas + size_t{info.canvas_width} * info.canvas_height * 4);
  return true;
}

}  // namespace

bool decode_webp(const uint8_t* data, size_t size, Image& out, std::string& error) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
    error = "not a WebP file";
    return false;
  }
  std::optional<decode_budget::Allowance> allowance;
  const uint64_t pixels = uint64_t(features.width) * uint64_t(features.height);
  if (features.has_animation) {
    if (!fits_allocation_limit(features.width, features.height, 4)) {
      error = decode_budget::kTooLargeMessage;
      return false;
    }
    // The decoder's canvas and the previous one, a frame, our copy and the caller's.
    if (!take_allowance(allowance, pixels * 4 * 5, error)) return false;
    return decode_animated_webp(data, size, out, error);
  }
  const uint32_t channels = features.has_alpha ? 4 : 3;
  if (!fits_allocation_limit(features.width, features.height, channels)) {
    error = decode_budget::kTooLargeMessage;
    return false;
  }
  if (!take_allowance(allowance, pixels * (channels + 4), error)) return false;
  Image img{uint32_t(features.width), uint32_t(features.height), channels, {}};
  img.pixels.resize(size_t{img.width} * img.height * channels);
  const int stride = int(img.row_bytes());
  const uint8_t* ok = channels == 4
                          ? WebPDecodeRGBAInto(data, size, img.pixels.data(), img.pixels.size(), stride)
                          : WebPDecodeRGBInto(data, size, img.pixels.data(), img.pixels.size(), stride);
  if (!ok) {
    error = "WebP decoding failed";
    return false;
  }
  out = std::move(img);
  return true;
}

namespace {

bool webp_encode(const Image& image, bool lossless, float quality, std::vector<uint8_t>& out,
                 std::string& error) {
  if (image.empty()) {
    error = "empty picture";
    return false;
  }
  Image src = image;
  if (src.channels < 3) src = to_rgba8(src);
  uint8_t* buffer = nullptr;
  size_t n = 0;
  const int stride = int(src.row_bytes());
  const int w = int(src.width), h = int(src.height);
  if (lossless) {
    n = src.channels == 4 ? WebPEncodeLosslessRGBA(src.pixels.data(), w, h, stride, &buffer)
                          : WebPEncodeLosslessRGB(src.pixels.data(), w, h, stride, &buffer);
  } else {
    n = src.channels == 4 ? WebPEncodeRGBA(src.pixels.data(), w, h, stride, quality, &buffer)
                          : WebPEncodeRGB(src.pixels.data(), w, h, stride, quality, &buffer);
  }
  if (n == 0 || buffer == nullptr) {
    WebPFree(buffer);
    error = "WebP encoding failed";
    return false;
  }
  out.assign(buffer, buffer + n);
  WebPFree(buffer);
  return true;
}

}  // namespace

bool encode_webp_lossless(const Image& image, std::vector<uint8_t>& out, std::string& error) {
  return webp_encode(image, true, 100.0f, out, error);
}

bool encode_webp_lossy(const Image& image, float quality, std::vector<uint8_t>& out,
                       std::string& error) {
  return webp_encode(image, false, quality, out, error);
}

// ---------------------------------------------------------------------------------------------
// GIF (first frame, composed on a transparent canvas)

namespace {

struct GifReadState {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* st = static_cast<GifReadState*>(gif->UserData);
  const size_t take = std::min(size_t(std::max(n, 0)), st->size - st->pos);
  std::memcpy(out, st->data + st->pos, take);
  st->pos += take;
  return int(take);
}

}  // namespace

bool decode_gif(const uint8_t* data, size_t size, Image& out, std::string& error) {
  if (size < 6 || std::memcmp(data, "GIF", 3) != 0) {
    error = "not a GIF file";
    return false;
  }
  GifReadState st{data, size, 0};
  int status = 0;
  GifFileType* gif = DGifOpen(&st, gif_read_memory, &status);
  if (!gif) {
    error = "GIF decoding failed";
    return false;
  }
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  const uint32_t W = uint32_t(std::max(gif->SWidth, 0)), H = uint32_t(std::max(gif->SHeight, 0));
  // The picture is the logical screen: one of no width or height has nothing to show, and an
  // empty picture must never pass for a decoded one.
  if (W == 0 || H == 0) {
    error = "GIF decoding failed";
    return false;
  }
  if (!fits_allocation_limit(W, H, 4)) {
    error = decode_budget::kTooLargeMessage;
    return false;
  }
  // The screen and one copy of it; a frame costs a line.
  std::optional<decode_budget::Allowance> allowance;
  if (!take_allowance(allowance, uint64_t{W} * H * 4 * 2 + (1u << 16), error)) return false;
  // Read records only up to the first image, so a long animation costs nothing more.
  int transparent = -1;
  GifRecordType record;
  do {
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) {
      error = "GIF decoding failed";
      return false;
    }
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
        error = "GIF decoding failed";
        return false;
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        transparent = gcb.TransparentColor;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
          error = "GIF decoding failed";
          return false;
        }
      }
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) {
        error = "GIF decoding failed";
        return false;
      }
      const GifImageDesc& d = gif->Image;
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      if (!map || d.Width <= 0 || d.Height <= 0 ||
          !fits_allocation_limit(uint64_t(d.Width), uint64_t(d.Height), 1)) {
        error = "GIF decoding failed";
        return false;
      }
      // Only the logical screen is kept, so the frame is painted a line at a time as it is read:
      // a frame declared far larger than the screen costs one line of memory, not its own size.
      Image img{W, H, 4, std::vector<uint8_t>(size_t{W} * H * 4, 0)};
      std::vector<GifByteType> line(size_t(d.Width));
      const auto paint = [&](int y) {
        const int cy = d.Top + y;
        if (cy < 0 || uint32_t(cy) >= H) return;
        for (int x = 0; x < d.Width; ++x) {
          const int cx = d.Left + x;
          if (cx < 0 || uint32_t(cx) >= W) continue;
          const int idx = line[size_t(x)];
          if (idx == transparent || idx >= map->ColorCount) continue;
          uint8_t* p = img.pixels.data() + (size_t(cy) * W + cx) * 4;
          p[0] = map->Colors[idx].Red;
          p[1] = map->Colors[idx].Green;
          p[2] = map->Colors[idx].Blue;
          p[3] = 255;
        }
      };
      if (d.Interlace) {
        static constexpr int kOffsets[] = {0, 4, 2, 1}, kSteps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
          for (int y = kOffsets[pass]; y < d.Height; y += kSteps[pass]) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) {
              error = "GIF decoding failed";
              return false;
            }
            paint(y);
          }
      } else {
        for (int y = 0; y < d.Height; ++y) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) {
            error = "GIF decoding failed";
            return false;
          }
          paint(y);
        }
      }
      out = std::move(img);
      return true;
    }
  } while (record != TERMINATE_RECORD_TYPE);
  error = "GIF has no image";
  return false;
}

// ---------------------------------------------------------------------------------------------
// BMP (uncompressed 1/4/8-bit palette, 16/24/32-bit; bitfields)

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

int mask_shift(uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) { mask >>= 1; ++s; }
  return s;
}
int mask_bits(uint32_t mask) {
  mask >>= mask_shift(mask);
  int n = 0;
  while (mask & 1) { mask >>= 1; ++n; }
  return n;
}
uint8_t mask_sample(uint32_t v, uint32_t mask) {
  if (!mask) return 0;
  const int bits = mask_bits(mask);
  const uint32_t x = (v & mask) >> mask_shift(mask);
  const uint32_t max = (bits >= 32) ? 0xffffffffu : ((1u << bits) - 1);
  return uint8_t((uint64_t(x) * 255 + max / 2) / max);
}

}  // namespace

bool decode_bmp(const uint8_t* data, size_t size, Image& out, std::string& error) {
  error = "not a supported BMP file";
  if (size < 26 || data[0] != 'B' || data[1] != 'M') return false;
  const uint32_t pixel_offset = le32(data + 10);
  const uint32_t header_size = le32(data + 14);
  if (header_size < 40 || 14 + size_t{header_size} > size) return false;
  const int32_t w = int32_t(le32(data + 18));
  const int32_t h_raw = int32_t(le32(data + 22));
  const uint16_t bpp = le16(data + 28);
  const uint32_t compression = le32(data + 30);
  uint32_t colors_used = le32(data + 46);
  if (w <= 0 || h_raw == 0 || h_raw == INT32_MIN) return false;
  const bool top_down = h_raw < 0;
  const uint32_t W = uint32_t(w), H = uint32_t(top_down ? -h_raw : h_raw);
  uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
  if (compression == 3 || compression == 6) {  // BI_BITFIELDS / BI_ALPHABITFIELDS
    const size_t at = header_size >= 52 ? 54 : 14 + header_size;
    if (at + 12 > size) return false;
    rmask = le32(data + at);
    gmask = le32(data + at + 4);
    bmask = le32(data + at + 8);
    if (header_size >= 56 || compression == 6) amask = at + 16 <= size ? le32(data + at + 12) : 0;
  } else if (compression != 0) {
    return false;
  } else if (bpp == 16) {
    rmask = 0x7c00; gmask = 0x03e0; bmask = 0x001f;
  } else if (bpp == 32) {
    rmask = 0x00ff0000; gmask = 0x0000ff00; bmask = 0x000000ff;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  const bool alpha = amask != 0;
  const uint32_t channels = alpha ? 4 : 3;
  if (!fits_allocation_limit(W, H, channels)) {
    error = decode_budget::kTooLargeMessage;
    return false;
  }
  std::optional<decode_budget::Allowance> allowance;
  if (!take_allowance(allowance, uint64_t{W} * H * (channels + 4), error)) return false;
  const uint64_t stride = ((uint64_t{W} * bpp + 31) / 32) * 4;
  if (pixel_offset > size || stride * H > size - pixel_offset) return false;
  std::vector<uint8_t> palette;
  if (bpp <= 8) {
    if (colors_used == 0 || colors_used > (1u << bpp)) colors_used = 1u << bpp;
    const size_t at = 14 + size_t{header_size};
    if (at + size_t{colors_used} * 4 > size) return false;
    palette.assign(data + at, data + at + size_t{colors_used} * 4);
  }
  Image img{W, H, channels, std::vector<uint8_t>(size_t{W} * H * channels)};
  for (uint32_t row = 0; row < H; ++row) {
    const uint8_t* s = data + pixel_offset + stride * row;
    const uint32_t y = top_down ? row : H - 1 - row;
    uint8_t* d = img.pixels.data() + size_t{y} * img.row_bytes();
    for (uint32_t x = 0; x < W; ++x, d += channels) {
      if (bpp <= 8) {
        const uint32_t bit = x * bpp;
        uint32_t idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (idx >= colors_used) idx = 0;
        d[0] = palette[idx * 4 + 2];
        d[1] = palette[idx * 4 + 1];
        d[2] = palette[idx * 4];
      } else if (bpp == 24) {
        d[0] = s[x * 3 + 2];
        d[1] = s[x * 3 + 1];
        d[2] = s[x * 3];
      } else {
        const uint32_t v = bpp == 16 ? le16(s + x * 2) : le32(s + x * 4);
        d[0] = mask_sample(v, rmask);
        d[1] = mask_sample(v, gmask);
        d[2] = mask_sample(v, bmask);
        if (alpha) d[3] = mask_sample(v, amask);
      }
    }
  }
  out = std::move(img);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TIFF (first directory, through libtiff's RGBA reader)

namespace {

struct TiffMemory {
  const uint8_t* data;
  toff_t size;
  toff_t pos;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n <= 0 || m->pos >= m->size) return 0;
  const toff_t take = std::min<toff_t>(toff_t(n), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, take);
  m->pos += take;
  return tmsize_t(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->size; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// The factor that brings float samples whose largest value is `peak` to 0–255: values within
// [0, 1] are fractions of full scale, values within [0, 255] are already levels of 8 bits, and
// only a larger range (an HDR export) is scaled by its own largest value instead of showing white.
float float_sample_scale(float peak) {
  if (peak <= 1.0f) return 255.0f;
  if (peak <= 255.0f) return 1.0f;
  return 255.0f / peak;
}

// 32-bit float samples (scientific and HDR exports), which libtiff's RGBA reader refuses: grey,
// RGB or RGBA, rows in stored order, colour and alpha each brought to 0–255 by the range of its
// own values (float_sample_scale).
bool read_float_tiff(TIFF* tif, uint32_t w, uint32_t h, Image& img) {
  uint16_t spp = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if ((spp != 1 && spp != 3 && spp != 4) || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif)) return false;
  if (!fits_allocation_limit(w, h, uint64_t{spp} * sizeof(float))) return false;
  if (TIFFScanlineSize(tif) < tmsize_t(sizeof(float)) * tmsize_t(w) * spp) return false;
  std::vector<float> samples(size_t{w} * h * spp);
  std::vector<float> row(size_t(TIFFScanlineSize(tif)) / sizeof(float) + 1);
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return false;
    std::copy_n(row.data(), size_t{w} * spp, samples.data() + size_t{y} * w * spp);
  }
  float colour_peak = 0.0f, alpha_peak = 0.0f;
  for (size_t i = 0; i < samples.size(); ++i) {
    float& peak = spp == 4 && i % 4 == 3 ? alpha_peak : colour_peak;
    if (std::isfinite(samples[i]) && samples[i] > peak) peak = samples[i];
  }
  const float colour_scale = float_sample_scale(colour_peak);
  const float alpha_scale = float_sample_scale(alpha_peak);
  img = Image{w, h, spp == 1 ? 1u : uint32_t(spp), std::vector<uint8_t>(samples.size())};
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool alpha = spp == 4 && i % 4 == 3;
    float v = std::isfinite(samples[i]) ? samples[i] * (alpha ? alpha_scale : colour_scale) : 0.0f;
    v = std::clamp(v, 0.0f, 255.0f);
    img.pixels[i] = uint8_t(std::lround(v));
  }
  return true;
}

}  // namespace

bool decode_tiff(const uint8_t* data, size_t size, Image& out, std::string& error) {
  if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
    error = "not a TIFF file";
    return false;
  }
  static const bool handlers_silenced = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)handlers_silenced;
  TiffMemory mem{data, toff_t(size), 0};
  TIFF* tif = TIFFClientOpen("memory", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close,
                             tiff_size, tiff_map, tiff_unmap);
  if (!tif) {
    error = "TIFF decoding failed";
    return false;
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0 || !fits_allocation_limit(w, h, 4)) {
    TIFFClose(tif);
    error = w == 0 || h == 0 ? "TIFF decoding failed" : decode_budget::kTooLargeMessage;
    return false;
  }
  uint16_t orientation = ORIENTATION_TOPLEFT, format = SAMPLEFORMAT_UINT, bits = 8, spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  // libtiff decompresses a whole strip or tile at a time (a single strip of a deflate bomb is the
  // whole picture); the float route keeps every sample as a float before the 8-bit picture.
  const bool floats = format == SAMPLEFORMAT_IEEEFP && bits == 32;
  const uint64_t pixels = uint64_t{w} * h;
  const uint64_t chunk = uint64_t(std::max<int64_t>(TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif), 0));
  const uint64_t need = chunk * 2 + (floats ? pixels * spp * (sizeof(float) + 1) + pixels * 4 : pixels * 4 * 2);
  std::optional<decode_budget::Allowance> allowance;
  if (!take_allowance(allowance, need, error)) {
    TIFFClose(tif);
    return false;
  }
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
  Image img;
  bool ok = false;
  if (floats) {
    ok = read_float_tiff(tif, w, h, img);
  } else {
    // Asked for the file's own orientation, libtiff leaves the rows and columns as stored: it
    // only knows how to flip, and would draw orientations 5–8 (which turn by a quarter) mirrored
    // instead of turned. The shared orientation code below turns them as it does JPEG's.
    img = Image{w, h, 4, std::vector<uint8_t>(size_t{w} * h * 4)};
    ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(img.pixels.data()), orientation, 0) != 0;
    // libtiff packs ABGR in a native uint32: on little-endian hosts the bytes are already R,G,B,A.
  }
  TIFFClose(tif);
  if (!ok) {
    error = "TIFF decoding failed";
    return false;
  }
  out = apply_orientation(std::move(img), orientation);
  return true;
}

}  // namespace kestrova::imaging
