/*
 * Checks image size rules, resizing, orientation, codecs and the allocation limit. Each test
 * builds its own input, so none depends on another having run. Most expectations are exact numbers
 * in tables, but the resize test gets its references from a Python script that needs Pillow and
 * writes PNG files, which are read back through decode_png. A failure in that decoder therefore
 * stops the resize test too.
 */
#include "imaging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::imaging {
namespace {

using test::TempDir;

// The shorter side becomes 256 and the longer one scales along: 4000 × 3000 gives 4000 · 256 /
// 3000 = 341.33, so 341. Small pictures grow (100 × 50 becomes 512 × 256), and the longer side has
// no cap, as 1 × 10000 shows.
TEST(ImagingSizes, ThumbnailAndOptimiseSizesFollowFloatRules) {
  struct Case {
    uint32_t w, h;
    Size thumb;
  } cases[] = {
      {4000, 3000, {341, 256}}, {3000, 4000, {256, 341}}, {500, 500, {256, 256}},
      {100, 50, {512, 256}},    {1, 10000, {256, 2560000}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.thumb) << c.w << "x" << c.h;

  // Here m bounds the longer side instead: 3000 × 1000 at 1920 scales by 0.64 to 1920 × 640. A
  // float product that fell just short and was cut off would show up as 639.
  struct Fit {
    uint32_t w, h, m;
    Size out;
  } fits[] = {
      {4000, 3000, 1920, {1920, 1440}},
      {1000, 3000, 1920, {640, 1920}},
      {3000, 1000, 1920, {1920, 640}},
  };
  for (const auto& f : fits) EXPECT_EQ(fit_longer_side(f.w, f.h, f.m), f.out) << f.w << "x" << f.h;

  // A plain cast of NaN, a negative number or 2^33 to uint32_t is undefined in C++, so the helper
  // has to pin them: the first two to 0, the last to the maximum.
  EXPECT_EQ(saturating_u32(std::nanf("")), 0u);
  EXPECT_EQ(saturating_u32(-3.5f), 0u);
  EXPECT_EQ(saturating_u32(4294967296.0f * 2), 4294967295u);
  EXPECT_EQ(saturating_u32(341.33f), 341u);
}

// Pillow's LANCZOS, BICUBIC (Catmull-Rom), BILINEAR and BOX are the same filter families; on a
// smooth picture (no clipping of the intermediate) both resamplers agree within two levels.
TEST(ImagingResize, MatchesPillowReferencesWithinTwoLevels) {
  TempDir dir("imaging");
  const auto src = dir.path() / "src.png";
  // The red channel stays within 28 to 228, and green and blue keep clear of 0 and 255 too, so
  // filters with negative lobes have room to overshoot. From 173 × 121, one target size shrinks
  // the picture and the other enlarges it.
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

  // The strings must equal the keys of the script's filters table, because they form the reference
  // file names, such as lanczos_61x43.png.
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
      // These must be fatal: the loop below indexes ref.pixels by the length of ours.pixels, so a
      // smaller reference would be read past its end.
      ASSERT_EQ(ours.width, ref.width);
      ASSERT_EQ(ours.height, ref.height);
      ASSERT_EQ(ours.channels, ref.channels);
      // Keeps the largest difference of any single channel value, so one bad byte fails the case
      // where an average would hide it.
      int worst = 0;
      for (size_t i = 0; i < ours.pixels.size(); ++i) worst = std::max(worst, std::abs(int(ours.pixels[i]) - int(ref.pixels[i])));
      EXPECT_LE(worst, 2) << name << " " << size.width << "x" << size.height;
    }
  }
}

TEST(ImagingOrientation, RotationsAndMirrorsMoveTheCorners) {
  // 3 × 2 grey picture: values are their row-major index.
  Image img{3, 2, 1, {0, 1, 2, 3, 4, 5}};
  // Orientations 5 to 8 swap width and height. For 6, a clockwise quarter turn, the left column
  // read upwards (3, 0) becomes the top row. The value 9 is outside the EXIF range 1 to 8 and
  // leaves the picture as it is.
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

TEST(ImagingCodecs, EncodersRoundTripAndJpegScalesDown) {
  Image rgba{37, 23, 4, {}};
  // The casts wrap modulo 256, so i = 37 stores 259 as 3. Alpha alternates between 10 and 255 and
  // is never 0, so no pixel is fully transparent and every colour has to survive the lossless
  // codecs.
  for (uint32_t i = 0; i < 37 * 23; ++i) {
    rgba.pixels.push_back(uint8_t(i * 7));
    rgba.pixels.push_back(uint8_t(i * 3));
    rgba.pixels.push_back(uint8_t(255 - i));
    rgba.pixels.push_back(uint8_t(i % 2 ? 255 : 10));
  }
  std::vector<uint8_t> bytes;
  std::string error;
  Image back;

  // All codecs below reuse bytes and back, so each call has to replace what the previous one left
  // there.
  ASSERT_TRUE(encode_png(rgba, bytes, error)) << error;
  ASSERT_TRUE(decode_png(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.pixels, rgba.pixels);

  ASSERT_TRUE(encode_webp_lossless(rgba, bytes, error)) << error;
  ASSERT_TRUE(decode_webp(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.pixels, rgba.pixels);

  // Lossy coding changes pixel values, so only the shape is compared.
  ASSERT_TRUE(encode_webp_lossy(rgba, 95.0f, bytes, error)) << error;
  ASSERT_TRUE(decode_webp(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.width, 37u);
  EXPECT_EQ(back.channels, 4u);  // alpha kept

  Image big{400, 300, 3, std::vector<uint8_t>(400 * 300 * 3, 128)};
  ASSERT_TRUE(encode_jpeg(big, 75, bytes, error)) << error;
  // FF D8 is the marker that starts every JPEG stream.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  // The last argument divides the decoded size, rounding up: 300 / 8 = 37.5 gives (300 + 7) / 8 =
  // 38 rows. The picture is flat grey, so its first pixel stays near 128 at any scale.
  for (unsigned d : {1u, 2u, 4u, 8u}) {
    ASSERT_TRUE(decode_jpeg(bytes.data(), bytes.size(), back, error, d)) << error;
    EXPECT_EQ(back.width, (400 + d - 1) / d);
    EXPECT_EQ(back.height, (300 + d - 1) / d);
    EXPECT_NEAR(back.pixels[0], 128, 2);
  }
}

TEST(ImagingLimits, AllocationLimitIsCheckedBeforeDecoding) {
  EXPECT_TRUE(fits_allocation_limit(16384, 8192, 4));   // exactly 512 MiB
  EXPECT_FALSE(fits_allocation_limit(16384, 8193, 4));
  // In 32-bit arithmetic this product would wrap to 4 and pass.
  EXPECT_FALSE(fits_allocation_limit(UINT32_MAX, UINT32_MAX, 4));
}

}  // namespace
}  // namespace kestrova::imaging
