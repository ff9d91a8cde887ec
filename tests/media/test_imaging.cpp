/*
 * Exercises the picture code through sizing rules, resizing, layout conversion, orientation,
 * codecs and memory limits. Expected values come from three places: small tables worked out by
 * hand, pictures and deliberately odd files written by Python scripts into a temporary directory,
 * and a slow resampler kept here in plain form. That resampler runs from kernel to taps to a
 * two-pass resize, and its output is compared with resize() on generated noise. Codec results
 * travel through a byte vector, an Image and an error string that the tests reuse from one call to
 * the next.
 */
#include "media/imaging.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::imaging {
namespace {

using test::TempDir;

// The thumbnail rule brings the shorter side to 256 and scales the other by the same factor,
// dropping the fraction: 4000x3000 gives 256 * 4000 / 3000 = 341.33, so 341x256. Small pictures
// grow (100x50 becomes 512x256), and the longer side has no cap, as 1x10000 shows.
TEST(ImagingSizes, ThumbnailAndOptimiseSizesFollowFloatRules) {
  struct Case {
    uint32_t w, h;
    Size thumb;
  } cases[] = {
      {4000, 3000, {341, 256}}, {3000, 4000, {256, 341}}, {500, 500, {256, 256}},
      {100, 50, {512, 256}},    {1, 10000, {256, 2560000}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.thumb) << c.w << "x" << c.h;

  // Here the longer side becomes m and the shorter follows in proportion: 1000x3000 with m = 1920
  // gives 1000 * 1920 / 3000 = 640.
  struct Fit {
    uint32_t w, h, m;
    Size out;
  } fits[] = {
      {4000, 3000, 1920, {1920, 1440}},
      {1000, 3000, 1920, {640, 1920}},
      {3000, 1000, 1920, {1920, 640}},
  };
  for (const auto& f : fits) EXPECT_EQ(fit_longer_side(f.w, f.h, f.m), f.out) << f.w << "x" << f.h;

  // Converting a NaN, negative or too large float straight to an unsigned integer is undefined in
  // C++, so these inputs need defined answers: 0 for NaN and negatives, the maximum for 2^33.
  // Values in range lose their fraction.
  EXPECT_EQ(saturating_u32(std::nanf("")), 0u);
  EXPECT_EQ(saturating_u32(-3.5f), 0u);
  EXPECT_EQ(saturating_u32(4294967296.0f * 2), 4294967295u);
  EXPECT_EQ(saturating_u32(341.33f), 341u);
}

// Pillow's LANCZOS, BICUBIC (Catmull-Rom), BILINEAR and BOX are the same filter families; on a
// smooth picture (no clipping of the intermediate) both resamplers agree within two levels.
TEST(ImagingResize, MatchesPillowReferencesWithinTwoLevels) {
  // The script writes one source and eight references, four filters at two sizes. From 173x121,
  // the size 61x43 shrinks both axes and 301x199 enlarges both, so the stretched and the
  // unstretched kernel are each compared. PNG is lossless, so the only differences measured are
  // those of the resamplers.
  TempDir dir("imaging");
  const auto src = dir.path() / "src.png";
  test::run_python(R"PY(
import sys, math
from PIL import Image
out = sys.argv[1]
w, h = 173, 121
img = Image.new("RGB", (w, h))
px = img.load()
for y in range(h):
    for x in range(w):
        r = 128 + 100 * math.sin(x / 17.0) * math.cos(y / 23.0)
        g = 40 + 170 * x / w
        b = 60 + 150 * (y / h) ** 2
        px[x, y] = (int(r), int(g), int(b))
img.save(out + "/src.png")
filters = {"lanczos": Image.LANCZOS, "catmull": Image.BICUBIC, "triangle": Image.BILINEAR, "box": Image.BOX}
for name, f in filters.items():
    for (tw, th) in [(61, 43), (301, 199)]:
        img.resize((tw, th), f).save(f"{out}/{name}_{tw}x{th}.png")
)PY",
                   {dir.path().string()});
  Image source;
  std::string error;
  auto bytes = test::read_file_bytes(src);
  ASSERT_TRUE(decode_png(bytes.data(), bytes.size(), source, error)) << error;

  // These names are also part of the file names the script writes, such as lanczos_61x43.png, so
  // the two lists of names and sizes must change together.
  const std::pair<const char*, Filter> filters[] = {
      {"lanczos", Filter::Lanczos3}, {"catmull", Filter::CatmullRom}, {"triangle", Filter::Triangle}, {"box", Filter::Box}};
  for (const auto& [name, filter] : filters) {
    for (const Size size : {Size{61, 43}, Size{301, 199}}) {
      const auto ref_path = dir.path() / (std::string(name) + "_" + std::to_string(size.width) + "x" +
                                          std::to_string(size.height) + ".png");
      Image ref;
      auto ref_bytes = test::read_file_bytes(ref_path);
      ASSERT_TRUE(decode_png(ref_bytes.data(), ref_bytes.size(), ref, error)) << error;
      const Image ours = resize(source, size.width, size.height, filter);
      // The shapes are asserted before the pixel loop because it indexes ref.pixels with positions
      // taken from ours.
      ASSERT_EQ(ours.width, ref.width);
      ASSERT_EQ(ours.height, ref.height);
      ASSERT_EQ(ours.channels, ref.channels);
      // Keeping only the largest difference gives one failure message per picture instead of one
      // per byte.
      int worst = 0;
      for (size_t i = 0; i < ours.pixels.size(); ++i) worst = std::max(worst, std::abs(int(ours.pixels[i]) - int(ref.pixels[i])));
      EXPECT_LE(worst, 2) << name << " " << size.width << "x" << size.height;
    }
  }
}

// The plain resampler the fast one must equal byte for byte: weights worked out per output
// position in doubles, stored as floats, a vertical pass over whole rows into a float picture,
// then a horizontal pass, each sum taken tap by tap from the first tap. Written for clarity, not
// speed; any change of arithmetic order in the fast path shows up here.
double reference_kernel(Filter f, double x) {
  switch (f) {
    case Filter::Box:
      // The interval is open on one side so that a pixel edge belongs to one neighbour only: x =
      // 0.5 counts and x = -0.5 does not.
      return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
    case Filter::Triangle:
      x = std::fabs(x);
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::CatmullRom:
      x = std::fabs(x);
      // The two cubic pieces meet at 0 when x is 1, and the second returns to 0 at x = 2. Between
      // them it is negative, for example -0.0625 at x = 1.5, which is how results can overshoot
      // the 0 to 255 range.
      if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
      if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * -0.5;
      return 0.0;
    case Filter::Lanczos3: {
      if (!(x > -3.0 && x < 3.0)) return 0.0;
      // The test for zero avoids 0/0 at the kernel's centre, where the limit is 1.
      const auto sinc = [](double v) { return v == 0.0 ? 1.0 : std::sin(v * M_PI) / (v * M_PI); };
      return sinc(x) * sinc(x / 3.0);
    }
  }
  return 0.0;
}

// Weights for one output position: weights[i] applies to source index first + i, so the taps are
// one unbroken run along an axis.
struct ReferenceTaps {
  int64_t first = 0;
  std::vector<float> weights;
};

// Finds which source pixels feed output position o along one axis, and their weights. Example with
// Triangle, 4 pixels to 2, o = 0: scale 2, support 2, center 1, so lo = 0 and hi = int(3.5) = 3.
// The kernel gives 0.75, 0.75 and 0.25, which divided by their total of 1.75 become about 0.43,
// 0.43 and 0.14.
ReferenceTaps reference_taps(uint32_t in_size, uint32_t out_size, uint32_t o, Filter f) {
  const double radius = f == Filter::Box ? 0.5 : f == Filter::Triangle ? 1.0 : f == Filter::CatmullRom ? 2.0 : 3.0;
  const double scale = double(in_size) / double(out_size);
  // Shrinking widens the kernel by the scale so that the source pixels between output positions
  // still contribute; enlarging keeps its natural width.
  const double stretch = std::max(scale, 1.0);
  const double support = radius * stretch;
  const int64_t most = int64_t(std::ceil(support)) * 2 + 1;
  // Pixel centres lie at half positions, hence the 0.5 here and again where each tap's distance is
  // taken.
  const double center = (o + 0.5) * scale;
  // Clamping to the picture means taps beyond an edge are left out, not repeated. With n above 0
  // this keeps first + i inside the source, which reference_resize relies on when it indexes
  // without checks.
  const int64_t lo = std::max<int64_t>(int64_t(center - support + 0.5), 0);
  const int64_t hi = std::min<int64_t>(int64_t(center + support + 0.5), in_size);
  const int64_t n = std::min(hi - lo, most);
  ReferenceTaps taps;
  // An empty window falls back to the source pixel under the centre at full weight, held to the
  // last valid index.
  if (n <= 0) {
    taps.first = std::min<int64_t>(int64_t(center), in_size - 1);
    taps.weights = {1.0f};
    return taps;
  }
  std::vector<double> w(static_cast<size_t>(n));
  double total = 0.0;
  // Each weight is stored and added to the total in one expression, in tap order. The total stays
  // in double, because a different order or precision could change the last bit of a weight.
  for (int64_t i = 0; i < n; ++i) total += w[size_t(i)] = reference_kernel(f, (double(i + lo) - center + 0.5) / stretch);
  taps.first = lo;
  // Dividing by the total makes the weights add up to 1, so flat areas keep their level even where
  // an edge cut the window short. A total of zero would divide by zero, so the taps then share
  // equally. Narrowing to float comes after the division.
  for (double v : w) taps.weights.push_back(float(total == 0.0 ? 1.0 / double(n) : v / total));
  return taps;
}

// Resizes rows first and columns second, taking the taps for each axis from reference_taps. An
// unchanged size returns the input as it is, but if only one axis changes, the other still goes
// through its pass at scale 1.
Image reference_resize(const Image& in, uint32_t width, uint32_t height, Filter f) {
  if (width == in.width && height == in.height) return in;
  const uint32_t C = in.channels;
  // Holds the new height at the old width. It is float and unclamped, so overshoot from the
  // vertical pass reaches the horizontal one. Starting the product with size_t keeps it from
  // wrapping at 32 bits.
  std::vector<float> mid(size_t{height} * in.width * C);
  for (uint32_t y = 0; y < height; ++y) {
    const ReferenceTaps t = reference_taps(in.height, height, y, f);
    // The vertical pass never mixes columns, so k can run over all samples of a row without
    // telling pixels from channels.
    for (size_t k = 0; k < size_t{in.width} * C; ++k) {
      // The sum stays in float on purpose: a double accumulator would round differently and the
      // byte-for-byte comparison would no longer hold.
      float sum = 0.0f;
      for (size_t i = 0; i < t.weights.size(); ++i)
        sum += t.weights[i] * float(in.pixels[(size_t(t.first) + i) * in.width * C + k]);
      mid[size_t{y} * in.width * C + k] = sum;
    }
  }
  Image out{width, height, C, std::vector<uint8_t>(size_t{width} * height * C)};
  for (uint32_t x = 0; x < width; ++x) {
    const ReferenceTaps t = reference_taps(in.width, width, x, f);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t c = 0; c < C; ++c) {
        float sum = 0.0f;
        for (size_t i = 0; i < t.weights.size(); ++i)
          sum += t.weights[i] * mid[(size_t{y} * in.width + size_t(t.first) + i) * C + c];
        // Writing the first test as a negated comparison sends NaN to 0 along with negatives.
        // Other values round half up: 99.5 becomes 100, and anything just below 255 ends at 255
        // without overflowing the byte.
        out.pixels[(size_t{y} * width + x) * C + c] =
            !(sum > 0.0f) ? 0 : sum >= 255.0f ? 255 : uint8_t(sum + 0.5f);
      }
    }
  }
  return out;
}

// Noise with runs of 0 and 255, so that the negative lobes overshoot and clipping is exercised.
Image noise_picture(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  Image img{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
  uint32_t state = seed * 2654435761u + 1;
  for (auto& p : img.pixels) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 24;
    p = r < 40 ? 0 : r > 215 ? 255 : uint8_t(r);
  }
  return img;
}

// Fifteen size changes, four channel counts and four filters make 240 comparisons. The sizes
// include shrinking, enlarging, one axis only (90x90 to 90x37), a single source pixel, and outputs
// one pixel wide or high, where windows are cut by the edges.
TEST(ImagingResize, EqualsThePlainReferenceByteForByte) {
  struct Case {
    uint32_t in_w, in_h, out_w, out_h;
  } cases[] = {
      {173, 121, 61, 43},  {61, 43, 173, 121}, {200, 150, 512, 512}, {517, 389, 512, 512}, {1000, 750, 341, 256},
      {90, 90, 90, 37},    {90, 90, 37, 90},   {300, 7, 1, 1},       {1, 1, 17, 9},        {5, 301, 2, 600},
      {640, 3, 64, 1},     {33, 65, 33, 64},   {4, 4, 3, 5},         {2000, 9, 13, 9},     {800, 3000, 2, 1},
  };
  const Filter filters[] = {Filter::Box, Filter::Triangle, Filter::CatmullRom, Filter::Lanczos3};
  uint32_t seed = 0;
  for (const auto& c : cases) {
    for (uint32_t channels = 1; channels <= 4; ++channels) {
      // The seed advances for each picture, not for each filter, so all four filters see the same
      // noise.
      const Image src = noise_picture(c.in_w, c.in_h, channels, ++seed);
      for (const Filter f : filters) {
        const Image expected = reference_resize(src, c.out_w, c.out_h, f);
        const Image ours = resize(src, c.out_w, c.out_h, f);
        ASSERT_EQ(ours.width, c.out_w);
        ASSERT_EQ(ours.height, c.out_h);
        ASSERT_EQ(ours.channels, channels);
        size_t mismatches = 0;
        for (size_t i = 0; i < ours.pixels.size(); ++i) mismatches += ours.pixels[i] != expected.pixels[i];
        EXPECT_EQ(mismatches, 0u) << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h << " channels "
                                  << channels << " filter " << int(f);
      }
    }
  }
}

// Two pixels in every layout: grey is copied into the colours, alpha is dropped (not blended) or
// becomes 255 where there was none.
TEST(ImagingConversions, EveryLayoutToRgbAndRgba) {
  struct Case {
    uint32_t channels;
    std::vector<uint8_t> pixels, rgb, rgba;
  };
  // The colours under alpha 0 and 9 tell dropping from blending: {1, 2, 3, 0} must give 1, 2, 3 in
  // RGB, where blending would change it.
  const std::vector<Case> cases = {
      {1, {7, 200}, {7, 7, 7, 200, 200, 200}, {7, 7, 7, 255, 200, 200, 200, 255}},
      {2, {7, 0, 200, 9}, {7, 7, 7, 200, 200, 200}, {7, 7, 7, 0, 200, 200, 200, 9}},
      {3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {4, {1, 2, 3, 0, 4, 5, 6, 9}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 4, 5, 6, 9}},
  };
  for (const auto& c : cases) {
    const Image in{2, 1, c.channels, c.pixels};
    const Image rgb = to_rgb8(in);
    const Image rgba = to_rgba8(in);
    EXPECT_EQ(rgb.channels, 3u);
    EXPECT_EQ(rgb.pixels, c.rgb) << c.channels << " channels";
    EXPECT_EQ(rgba.channels, 4u);
    EXPECT_EQ(rgba.pixels, c.rgba) << c.channels << " channels";
  }
}

// Width and height differ and the six values are distinct, so a wrong turn or mirror changes the
// output. Orientations 5 to 8 swap the sides; in 6, a clockwise quarter turn, the lower left value
// 3 moves to the upper left. The value 9 is outside the range and leaves the picture as it is.
TEST(ImagingOrientation, RotationsAndMirrorsMoveTheCorners) {
  // 3 × 2 grey picture: values are their row-major index.
  Image img{3, 2, 1, {0, 1, 2, 3, 4, 5}};
  struct Case {
    int orientation;
    uint32_t w, h;
    std::vector<uint8_t> pixels;
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}},
      {2, 3, 2, {2, 1, 0, 5, 4, 3}},
      {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}},
      {5, 2, 3, {0, 3, 1, 4, 2, 5}},
      {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}},
      {8, 2, 3, {2, 5, 1, 4, 0, 3}},
      {9, 3, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const Image out = apply_orientation(img, c.orientation);
    EXPECT_EQ(out.width, c.w) << c.orientation;
    EXPECT_EQ(out.height, c.h) << c.orientation;
    EXPECT_EQ(out.pixels, c.pixels) << c.orientation;
  }
}

// Pictures wider and taller than the copy's tiles, every channel count: each output pixel is the
// source pixel that the orientation's mapping names.
TEST(ImagingOrientation, LargePicturesFollowThePixelMapping) {
  for (uint32_t channels = 1; channels <= 4; ++channels) {
    const Image img = noise_picture(131, 67, channels, channels);
    for (int orientation = 2; orientation <= 8; ++orientation) {
      const Image out = apply_orientation(img, orientation);
      const bool swap = orientation >= 5;
      ASSERT_EQ(out.width, swap ? 67u : 131u);
      ASSERT_EQ(out.height, swap ? 131u : 67u);
      const uint32_t W = img.width, H = img.height;
      size_t mismatches = 0;
      for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
          // Both tables are indexed by orientation, with two unused entries in front. Output (0,
          // 0) under orientation 6 reads source (0, 66). Entries for the other orientations may
          // wrap below zero, which is defined for unsigned values and harmless since only the
          // selected one is used.
          const uint32_t sx[] = {0, 0, W - 1 - x, W - 1 - x, x, y, y, W - 1 - y, W - 1 - y};
          const uint32_t sy[] = {0, 0, y, H - 1 - y, H - 1 - y, x, H - 1 - x, H - 1 - x, x};
          for (uint32_t c = 0; c < channels; ++c)
            mismatches += out.pixels[(size_t{y} * out.width + x) * channels + c] !=
                          img.pixels[(size_t{sy[orientation]} * W + sx[orientation]) * channels + c];
        }
      }
      EXPECT_EQ(mismatches, 0u) << "orientation " << orientation << " channels " << channels;
    }
  }
}

TEST(ImagingCodecs, EncodersRoundTripAndJpegScalesDown) {
  // The samples wrap modulo 256 to give varied bytes. Alpha is 10 or 255 and never 0, so comparing
  // exact colours does not depend on what an encoder does with fully transparent pixels.
  Image rgba{37, 23, 4, {}};
  for (uint32_t i = 0; i < 37 * 23; ++i) {
    rgba.pixels.push_back(uint8_t(i * 7));
    rgba.pixels.push_back(uint8_t(i * 3));
    rgba.pixels.push_back(uint8_t(255 - i));
    rgba.pixels.push_back(uint8_t(i % 2 ? 255 : 10));
  }
  std::vector<uint8_t> bytes;
  std::string error;
  Image back;

  ASSERT_TRUE(encode_png(rgba, bytes, error)) << error;
  ASSERT_TRUE(decode_png(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.pixels, rgba.pixels);

  ASSERT_TRUE(encode_webp_lossless(rgba, bytes, error)) << error;
  ASSERT_TRUE(decode_webp(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.pixels, rgba.pixels);

  // Lossy coding changes pixel values, so only the shape is checked here.
  ASSERT_TRUE(encode_webp_lossy(rgba, 95.0f, bytes, error)) << error;
  ASSERT_TRUE(decode_webp(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.width, 37u);
  EXPECT_EQ(back.channels, 4u);  // alpha kept

  Image big{400, 300, 3, std::vector<uint8_t>(400 * 300 * 3, 128)};
  ASSERT_TRUE(encode_jpeg(big, 75, bytes, error)) << error;
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  // The last argument divides the decoded size, rounding up: at 8, 400x300 gives 50x38, since 300
  // / 8 is 37.5. The flat grey picture keeps its level at each scale, give or take the coding
  // loss.
  for (unsigned d : {1u, 2u, 4u, 8u}) {
    ASSERT_TRUE(decode_jpeg(bytes.data(), bytes.size(), back, error, d)) << error;
    EXPECT_EQ(back.width, (400 + d - 1) / d);
    EXPECT_EQ(back.height, (300 + d - 1) / d);
    EXPECT_NEAR(back.pixels[0], 128, 2);
  }
}

// The decoders' C libraries report damage by jumping back out of the middle of a decode: the
// failure comes back as an error text, the output is left alone, and the next decode works.
TEST(ImagingCodecs, DamagedDataFailsThroughTheErrorJumpAndLeavesTheOutputAlone) {
  Image picture{48, 32, 3, {}};
  for (uint32_t i = 0; i < 48 * 32 * 3; ++i) picture.pixels.push_back(uint8_t(i * 13));
  std::vector<uint8_t> png, jpeg;
  std::string error;
  ASSERT_TRUE(encode_png(picture, png, error)) << error;
  ASSERT_TRUE(encode_jpeg(picture, 90, jpeg, error)) << error;

  std::vector<uint8_t> png_bad_crc = png;
  // Offset 29 follows 8 signature bytes, 4 of length, 4 of type and 13 of header data, so the
  // flipped byte is the first of the stored CRC and the header fields stay intact.
  png_bad_crc[29] ^= 0xFF;  // inside the header chunk: its CRC no longer matches
  std::vector<uint8_t> jpeg_bad_marker = jpeg;
  jpeg_bad_marker[1] = 0x00;  // no start-of-image marker
  struct Case {
    const char* name;
    // Two cases bind this reference to a temporary vector. Brace initialisation of an aggregate
    // extends the temporary's life to that of the array; giving Case a constructor would end that
    // and leave the references dangling.
    const std::vector<uint8_t>& bytes;
    bool (*decode)(const uint8_t*, size_t, Image&, std::string&);
  };
  // The function pointer has four parameters, while decode_jpeg also accepts a size divisor, so a
  // lambda without captures adapts it.
  const auto jpeg_full = [](const uint8_t* d, size_t n, Image& out, std::string& e) { return decode_jpeg(d, n, out, e); };
  // The PNG's first 40 bytes hold the signature and the whole header chunk, 33 bytes, then stop
  // inside the next chunk's length and type.
  const Case cases[] = {
      {"png, damaged header", png_bad_crc, decode_png},
      {"png, cut short", std::vector<uint8_t>(png.begin(), png.begin() + 40), decode_png},
      {"jpeg, no start marker", jpeg_bad_marker, jpeg_full},
      {"jpeg, cut after SOI", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 4), jpeg_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value 42 marks the output, so a decoder that cleared or resized it before failing would
    // be noticed. Clearing the error first ensures the text found afterwards comes from this case.
    Image out{1, 1, 1, {42}};
    error.clear();
    EXPECT_FALSE(c.decode(c.bytes.data(), c.bytes.size(), out, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(out.pixels, std::vector<uint8_t>{42});
  }
  Image back;
  ASSERT_TRUE(decode_png(png.data(), png.size(), back, error)) << error;
  EXPECT_EQ(back.pixels, picture.pixels);
  ASSERT_TRUE(decode_jpeg(jpeg.data(), jpeg.size(), back, error)) << error;
  EXPECT_EQ(back.width, 48u);
}

TEST(ImagingLimits, AllocationLimitIsCheckedBeforeDecoding) {
  EXPECT_TRUE(fits_allocation_limit(16384, 8192, 4));   // exactly 512 MiB
  EXPECT_FALSE(fits_allocation_limit(16384, 8193, 4));
  // This product is close to 2^66, more than 64 bits can hold, and must still be refused.
  EXPECT_FALSE(fits_allocation_limit(UINT32_MAX, UINT32_MAX, 4));
}

// Headers of a few bytes that claim more than may be allocated are refused from the claim: the
// decoder's own row buffers for the claimed width never come into being.
TEST(ImagingLimits, ClaimedSizesAreRefusedBeforeTheDecoderAllocates) {
  TempDir dir("limits");
  // The chunks carry correct checksums, so a refusal cannot be put down to damage. Each single-row
  // picture claims 600,000,000 bytes once decoded, above the 536,870,912 allowed, though its data
  // chunk unpacks to four bytes.
  test::run_python(R"PY(
import struct, sys, zlib
d = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def png(name, w, h, colour, extra=b""):
    header = struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0)
    body = chunk(b"IHDR", header) + extra + chunk(b"IDAT", zlib.compress(b"\0" * 4)) + chunk(b"IEND", b"")
    open(f"{d}/{name}", "wb").write(b"\x89PNG\r\n\x1a\n" + body)
png("rgba_square.png", 2_000_000_000, 2_000_000_000, 6)
png("rgba_row.png", 150_000_000, 1, 6)
png("grey_row.png", 600_000_000, 1, 0)
# A palette picture with transparency grows to four channels: 150 M pixels are 600 MB.
png("palette_row.png", 150_000_000, 1, 3, chunk(b"PLTE", b"\0\0\0") + chunk(b"tRNS", b"\0"))
)PY",
                   {dir.path().string()});
  // ru_maxrss is the process's peak memory, in KiB on Linux, and never falls, so the difference
  // shows how far these decodes raised it. The bound is 64 MiB, far below the 600 MB that one
  // claimed row would need.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const char* name : {"rgba_square.png", "rgba_row.png", "grey_row.png", "palette_row.png"}) {
    SCOPED_TRACE(name);
    const auto bytes = test::read_file_bytes(dir.path() / name);
    Image out;
    std::string error;
    EXPECT_FALSE(decode_png(bytes.data(), bytes.size(), out, error));
    EXPECT_EQ(error, "image exceeds the decoder's memory limit");
    EXPECT_TRUE(out.pixels.empty());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak growth";
}

// An encoder's progressive JPEG (ten scans) decodes; the same picture with its smallest scan
// repeated to a thousand is refused for its scans, not decoded a thousand times over.
TEST(ImagingLimits, AJpegOfFarMoreScansThanAnyEncoderWritesIsRefused) {
  TempDir dir("scans");
  // The script splits the file at its scan headers. Coded data ends at an 0xFF not followed by
  // 0x00 or a restart marker, and tables found between scans stay with the scan they precede, so a
  // repeated scan brings its own. Copies of the smallest scan go before the end marker until the
  // total is 100 or 1000.
  test::run_python(R"PY(
import io, struct, sys
from PIL import Image
d = sys.argv[1]
out = io.BytesIO()
Image.new("RGB", (640, 480), (90, 120, 200)).save(out, "JPEG", quality=90, progressive=True)
data = out.getvalue()
open(d + "/progressive.jpg", "wb").write(data)
scans, at = [], data.index(b"\xff\xda")
head, tables = data[:at], b""
while data[at:at + 2] != b"\xff\xd9":
    end = at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    if data[at + 1] != 0xDA:
        tables += data[at:end]
        at = end
        continue
    while not (data[end] == 0xFF and data[end + 1] not in (0x00, *range(0xD0, 0xD8))):
        end += 1
    scans.append(tables + data[at:end])
    tables, at = b"", end
smallest = min(scans, key=len)
for count in (100, 1000):
    extra = smallest * (count - len(scans))
    open(f"{d}/scans_{count}.jpg", "wb").write(head + b"".join(scans) + extra + b"\xff\xd9")
)PY",
                   {dir.path().string()});
  struct Case {
    const char* name;
    bool decodes;
  };
  // The limit is only bracketed: 100 scans must decode and 1000 must not, so it can move between
  // those without breaking the test.
  for (const Case& c : {Case{"progressive.jpg", true}, Case{"scans_100.jpg", true}, Case{"scans_1000.jpg", false}}) {
    SCOPED_TRACE(c.name);
    const auto bytes = test::read_file_bytes(dir.path() / c.name);
    Image out;
    std::string error;
    EXPECT_EQ(decode_jpeg(bytes.data(), bytes.size(), out, error), c.decodes) << error;
    if (c.decodes) {
      EXPECT_EQ(out.width, 640u);
    } else {
      EXPECT_EQ(error, "JPEG has more scans than any encoder writes");
    }
  }
}

}  // namespace
}  // namespace kestrova::imaging
