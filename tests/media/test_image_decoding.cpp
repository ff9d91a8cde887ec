/*
 * Draws small pictures of known colours with Pillow, libheif, FFmpeg or raw bytes, decodes them
 * through read_image and compares the size and a few sampled pixels with what was drawn. The
 * sampling goes through pixel and expect_near, whose tolerance allows for lossy formats. The HEIC
 * cases also set the direct JPEG route, heif_as_jpeg, against the general decoder on the same
 * file. Later tests pin the exact error texts and the sizes chosen for reduced decoding. Each test
 * that needs files writes them into its own temporary directory, so none depends on another's.
 */
#include "media/image_decoding.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include "media/media_metadata.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::image_decoding {
namespace {

using test::TempDir;

// Left half red, right half blue, 40 × 20, saved as JPEG with EXIF orientation 6 and without.
void make_oriented_jpegs(const std::filesystem::path& dir) {
  // Tag 274 is the EXIF orientation. The third file has PNG content under a .jpg name, so a
  // decoder that trusts the extension fails on it.
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (40, 20), (0, 0, 255))
img.paste((255, 0, 0), (0, 0, 20, 20))
exif = Image.Exif()
exif[274] = 6
img.save(d + "/rotated.jpg", quality=95, exif=exif.tobytes())
img.save(d + "/plain.jpg", quality=95)
img.save(d + "/png_named.jpg", format="PNG")
)PY",
                   {dir.string()});
}

// Converts the picture to packed RGB first, so the same offset works whatever the decoded format:
// pixel (10, 5) of a picture 20 wide starts at byte (5 × 20 + 10) × 3 = 330. The caller must keep
// x and y inside the picture, as nothing here checks them.
std::array<int, 3> pixel(const imaging::Image& img, uint32_t x, uint32_t y) {
  const imaging::Image rgb = imaging::to_rgb8(img);
  const uint8_t* p = rgb.pixels.data() + (size_t{y} * rgb.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// Forty levels absorb JPEG, HEVC and AV1 loss and rounding, yet stay far below the distance
// between the colours drawn here, so swapped channels or a missed rotation still fail.
void expect_near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 40) << "channel " << i;
}

TEST(ReadImage, ExifOrientationSixRotatesClockwiseAndMisnamedPngDecodes) {
  TempDir dir("decode");
  make_oriented_jpegs(dir.path());

  auto rotated = read_image((dir.path() / "rotated.jpg").string());
  ASSERT_TRUE(rotated.ok()) << rotated.error().display_message;
  // The stored picture is 40 × 20, so swapped sides show that the turn was made. The colours then
  // tell its direction: a counter-clockwise turn would give the same size with blue on top.
  EXPECT_EQ(rotated->image.width, 20u);
  EXPECT_EQ(rotated->image.height, 40u);
  expect_near(pixel(rotated->image, 10, 5), {255, 0, 0});   // the left edge is now on top
  expect_near(pixel(rotated->image, 10, 35), {0, 0, 255});

  auto plain = read_image((dir.path() / "plain.jpg").string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->image.width, 40u);
  EXPECT_EQ(plain->image.height, 20u);

  auto misnamed = read_image((dir.path() / "png_named.jpg").string());
  ASSERT_TRUE(misnamed.ok()) << misnamed.error().display_message;
  EXPECT_EQ(misnamed->image.width, 40u);
  expect_near(pixel(misnamed->image, 5, 5), {255, 0, 0});
}

// Each format is saved twice, once under its own extension and once under another one: PNG data as
// .bmp, the others as .png. The ten files hold the same picture, so one set of checks serves them
// all.
TEST(ReadImage, EveryTrialFormatDecodesFromItsExtensionAndFromAWrongOne) {
  TempDir dir("decode");
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (30, 16), (0, 200, 0))
img.paste((250, 250, 0), (0, 0, 10, 16))
for ext, fmt in [("png", "PNG"), ("webp", "WEBP"), ("gif", "GIF"), ("bmp", "BMP"), ("tif", "TIFF")]:
    kw = {"lossless": True} if fmt == "WEBP" else {}
    img.save(f"{d}/pic.{ext}", format=fmt, **kw)
    img.save(f"{d}/wrong_{ext}.png" if fmt != "PNG" else f"{d}/wrong_png.bmp", format=fmt, **kw)
)PY",
                   {dir.path().string()});
  for (const char* name : {"pic.png", "pic.webp", "pic.gif", "pic.bmp", "pic.tif", "wrong_png.bmp", "wrong_webp.png",
                           "wrong_gif.png", "wrong_bmp.png", "wrong_tif.png"}) {
    SCOPED_TRACE(name);
    auto decoded = read_image((dir.path() / name).string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
    EXPECT_EQ(decoded->image.width, 30u);
    EXPECT_EQ(decoded->image.height, 16u);
    // The yellow band covers x from 0 to 9, so x = 2 lies inside it and x = 25 well inside the
    // green.
    expect_near(pixel(decoded->image, 2, 2), {250, 250, 0});
    expect_near(pixel(decoded->image, 25, 8), {0, 200, 0});
  }
}

// A TIFF's orientation tag turns and mirrors the picture as EXIF does a JPEG's: each file holds
// the same upright 3 × 2 picture stored the way its tag says, so every decode must give it back.
TEST(ReadImage, TiffOrientationsOneToEightAllGiveTheUprightPicture) {
  TempDir dir("decode");
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
upright = Image.new("RGB", (3, 2))
upright.putdata([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0), (255, 255, 0)])
# The transpose that stores the upright picture under each tag (the inverse of the one that shows it).
store = {2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180, 4: Image.Transpose.FLIP_TOP_BOTTOM, 5: Image.Transpose.TRANSPOSE,
         6: Image.Transpose.ROTATE_90, 7: Image.Transpose.TRANSVERSE, 8: Image.Transpose.ROTATE_270}
for o in range(1, 9):
    stored = upright.transpose(store[o]) if o in store else upright
    stored.save(f"{d}/o{o}.tif", tiffinfo={274: o})
)PY",
                   {dir.path().string()});
  // Six different colours, listed row by row, so each of the eight turns and mirrorings puts at
  // least one pixel in a different place.
  const std::array<std::array<int, 3>, 6> upright = {
      {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {255, 255, 0}}};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    auto decoded = read_image((dir.path() / ("o" + std::to_string(o) + ".tif")).string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
    // Tags 5 to 8 store the picture as 2 × 3, so 3 × 2 here means the sides were swapped back. The
    // source size is expected in upright terms as well.
    ASSERT_EQ(decoded->image.width, 3u);
    ASSERT_EQ(decoded->image.height, 2u);
    EXPECT_EQ(decoded->source_width, 3u);
    EXPECT_EQ(decoded->source_height, 2u);
    // Index 4 is x = 4 % 3 = 1, y = 4 / 3 = 1, the black pixel. The comparison is exact because
    // these TIFFs are lossless.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(pixel(decoded->image, i % 3, i / 3), upright[i]) << "pixel " << i;
  }
}

// Pictures the plain decoders refuse but a user's ordinary files hold: the first frame of an
// animated WebP (as for GIF and PNG), and 32-bit float TIFFs in [0, 1] or in 0–255.
TEST(ReadImage, AnimatedWebpAndFloatTiffGiveTheirPicture) {
  TempDir dir("decode");
  // The second WebP frame is green all over, so decoding the wrong frame cannot pass. Each float
  // TIFF has a dark band on the left and its largest value on the right.
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
first = Image.new("RGB", (30, 16), (0, 0, 255))
first.paste((255, 0, 0), (0, 0, 10, 16))
second = Image.new("RGB", (30, 16), (0, 255, 0))
first.save(d + "/anim.webp", save_all=True, append_images=[second], duration=100, loop=0, lossless=True)
for name, low, high in (("unit", 0.25, 1.0), ("bytes", 64.0, 255.0), ("levels", 50.0, 200.0), ("hdr", 250.0, 1000.0)):
    f = Image.new("F", (30, 16), high)
    f.paste(low, (0, 0, 10, 16))
    f.save(f"{d}/{name}_float.tif")
)PY",
                   {dir.path().string()});
  struct Case {
    const char* name;
    std::array<int, 3> left, right;
  };
  // 0.25 of 1.0 and 250 of 1000 both come to 63.75 of 255, hence 64. If the "levels" file were
  // scaled by its largest value, its right side would be 255 instead of 200, which is 55 off and
  // beyond the tolerance of 40.
  const Case cases[] = {
      {"anim.webp", {255, 0, 0}, {0, 0, 255}},
      {"unit_float.tif", {64, 64, 64}, {255, 255, 255}},
      {"bytes_float.tif", {64, 64, 64}, {255, 255, 255}},
      // Levels of 8 bits stay as they are, whatever the brightest one; only a wider range is
      // scaled by its largest value.
      {"levels_float.tif", {50, 50, 50}, {200, 200, 200}},
      {"hdr_float.tif", {64, 64, 64}, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = read_image((dir.path() / c.name).string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
    EXPECT_EQ(decoded->image.width, 30u);
    EXPECT_EQ(decoded->image.height, 16u);
    expect_near(pixel(decoded->image, 2, 8), c.left);
    expect_near(pixel(decoded->image, 25, 8), c.right);
  }
}

// The picture of a GIF is its logical screen. A frame may be declared far larger than the screen
// (a 38-byte file can declare 7,176 × 20,552); only the part on the screen is kept, and memory
// follows the screen, not the declaration.
TEST(ReadImage, AGifFrameLargerThanItsScreenIsCutToTheScreen) {
  TempDir dir("decode");
  // Only the header is patched after saving; the frame keeps its own size and data. The red strip
  // is two pixels wide, so the 4 × 3 screen shows both colours.
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (3000, 2000), (0, 0, 250))
img.paste((250, 0, 0), (0, 0, 2, 3000))
img.save(f"{d}/wide.gif", format="GIF")
data = bytearray(open(f"{d}/wide.gif", "rb").read())
data[6:10] = bytes([4, 0, 3, 0])  # logical screen 4 x 3; the frame stays 3000 x 2000
open(f"{d}/wide.gif", "wb").write(data)
)PY",
                   {dir.path().string()});
  // The same declaration with the frame's data cut short after a few bytes.
  test::write_file_bytes(dir.path() / "cut.gif", {'G', 'I', 'F', '8', '7', 'a', 4, 0, 3, 0, 0x81, 0, 0, 0xc8, 0x29,
                                                  0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0x2c, 0, 0,
                                                  0, 0, 0x08, 0x1c, 0x48, 0x50, 0x60, 0x40, 0, 0x3b});
  // ru_maxrss is the peak of this process and never falls, so the difference shows growth beyond
  // the highest use so far. It is read after the files are written, to leave that work out.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  auto decoded = read_image((dir.path() / "wide.gif").string());
  ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
  EXPECT_EQ(decoded->image.width, 4u);
  EXPECT_EQ(decoded->image.height, 3u);
  expect_near(pixel(decoded->image, 0, 0), {250, 0, 0});
  expect_near(pixel(decoded->image, 3, 2), {0, 0, 250});
  EXPECT_FALSE(read_image((dir.path() / "cut.gif").string()).ok());

  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Holding the declared frames would have taken 6 MB and 147 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4 * 1024) << "KiB of peak growth";
}

TEST(ReadImage, HeicDecodesThroughLibheifWhateverTheExtensionCase) {
  TempDir dir("decode");
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // HEVC encoding is an optional part of libheif, so its absence skips the test instead of failing
  // it. The context is freed by hand because the skip returns at once.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    GTEST_SKIP() << "libheif has no HEVC encoder here";
  }
  heif_image* img = nullptr;
  ASSERT_EQ(heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img).code, heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(img, heif_channel_interleaved, 64, 32, 8).code, heif_error_Ok);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      // Rows are `stride` bytes apart, which may be more than 64 × 3, so the offset must use the
      // stride and not the width.
      uint8_t* p = plane + y * stride + x * 3;
      p[0] = x < 32 ? 240 : 10;
      p[1] = 20;
      p[2] = x < 32 ? 20 : 230;
    }
  heif_encoder_set_lossy_quality(encoder, 90);
  ASSERT_EQ(heif_context_encode_image(ctx, img, encoder, nullptr, nullptr).code, heif_error_Ok);
  // The upper-case extension is the point of the name: a case-sensitive match on "heic" would send
  // the file to the wrong decoder.
  const auto path = dir.path() / "photo.HEIC";
  ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);

  auto decoded = read_image(path.string());
  ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
  EXPECT_EQ(decoded->image.width, 64u);
  EXPECT_EQ(decoded->image.height, 32u);
  // Both samples lie 24 pixels from the colour edge at x = 32, where the encoder's blurring cannot
  // reach them.
  expect_near(pixel(decoded->image, 8, 16), {240, 20, 20});
  expect_near(pixel(decoded->image, 56, 16), {10, 20, 230});
}

// A HEIC written by libheif from a picture with smooth ramps and saturated blocks, so that a
// wrong matrix, range, plane order or orientation shows in the pixels. False without an encoder.
struct HeicCase {
  const char* name;
  int width, height;
  // Written into the file as a property while the pixels stay as drawn, so a decoder must apply it
  // to show the upright picture.
  heif_orientation orientation;
  bool alpha;
  int full_range;  // -1: no colour coding written, as libheif and phones leave it out
  bool direct;     // whether heif_as_jpeg makes it itself rather than leaving it to the general path
};

// Fills the picture, encodes it at high quality and writes the file, releasing all libheif objects
// on both ways out. It also returns false when encoding or writing fails, and callers treat any
// false as a reason to skip.
bool write_textured_heic(const std::filesystem::path& path, const HeicCase& c) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return false;
  }
  heif_image* img = nullptr;
  const heif_chroma chroma = c.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
  const int channels = c.alpha ? 4 : 3;
  heif_image_create(c.width, c.height, heif_colorspace_RGB, chroma, &img);
  heif_image_add_plane(img, heif_channel_interleaved, c.width, c.height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      uint8_t* p = plane + y * stride + x * channels;
      // Squares of 16 pixels form diagonal stripes: the sum of column and row index is 0 at the
      // top left, which gives a block, then 1 and 2, which give ramp, then 3, a block again.
      const bool block = (x / 16 + y / 16) % 3 == 0;
      // Red rises to the right, green downwards, and blue falls to the right, so a swap of
      // channels or axes changes the picture. As x stays below the width, the value stays below
      // 255 and fits the byte: 255 × 255 / 256 is 254.
      p[0] = block ? 230 : uint8_t(x * 255 / c.width);
      p[1] = block ? 30 : uint8_t(y * 255 / c.height);
      p[2] = block ? 60 : uint8_t(255 - x * 255 / c.width);
      // Fully opaque, so the colours are those of the other cases and only the presence of an
      // alpha channel differs.
      if (c.alpha) p[3] = 255;
    }
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = c.orientation;
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  // With -1 neither the picture nor the options get a colour profile. Otherwise the range flag is
  // 0 or 1, and the profile goes on the input picture as well as into the output options.
  if (c.full_range >= 0) {
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = uint8_t(c.full_range);
    heif_image_set_nclx_color_profile(img, nclx);
    // The options only point to the profile, so it must not be freed before encoding is over.
    options->output_nclx_profile = nclx;
    // While this workaround is on, libheif may leave the colour profile out of the file, and the
    // coded cases would then be no different from the uncoded ones.
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
  }
  // The file is written only if encoding succeeded, because && stops at the first failure.
  const bool written = heif_context_encode_image(ctx, img, encoder, options, nullptr).code == heif_error_Ok &&
                       heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
  heif_nclx_color_profile_free(nclx);
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);
  return written;
}

imaging::Image decode_jpeg_bytes(const std::vector<uint8_t>& jpeg) {
  imaging::Image out;
  std::string error;
  // An ASSERT cannot be used in a function that returns a value. A failed decode is therefore
  // recorded and the function goes on, leaving the caller's size checks to end the test.
  EXPECT_TRUE(imaging::decode_jpeg(jpeg.data(), jpeg.size(), out, error)) << error;
  return imaging::to_rgb8(std::move(out));
}

// The direct HEIC-to-JPEG path shows the same picture as decoding to RGB and encoding that: same
// upright size, and on average within two levels of it, whatever the size (odd sizes pad the
// encoder's blocks), the orientation or the colour coding. Pictures it cannot take as they are
// (alpha, a limited range) are left to the general path.
TEST(ReadImage, HeicMadeDirectlyIntoAJpegMatchesTheRgbPath) {
  TempDir dir("decode");
  const HeicCase cases[] = {
      {"plain", 256, 128, heif_orientation_normal, false, -1, true},
      {"odd size", 203, 117, heif_orientation_normal, false, -1, true},
      {"turned", 96, 48, heif_orientation_rotate_90_cw, false, -1, true},
      {"mirrored, odd", 77, 45, heif_orientation_rotate_90_cw_then_flip_horizontally, false, -1, true},
      {"full range coded", 128, 64, heif_orientation_normal, false, 1, true},
      {"limited range coded", 128, 64, heif_orientation_normal, false, 0, false},
      {"alpha", 64, 64, heif_orientation_normal, true, -1, false},
  };
  for (const HeicCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".heic");
    // The skip returns from the whole test, not just from this case.
    if (!write_textured_heic(path, c)) GTEST_SKIP() << "libheif has no HEVC encoder here";
    auto general = read_local_image(path.string(), "heic");
    ASSERT_TRUE(general.ok()) << general.error().display_message;
    std::vector<uint8_t> reference_jpeg;
    std::string error;
    // The reference goes through JPEG at the same quality of 90, so both sides carry similar
    // compression loss and what remains is the difference between the two routes.
    ASSERT_TRUE(imaging::encode_jpeg(imaging::to_rgb8(general->image), 90, reference_jpeg, error)) << error;
    const imaging::Image reference = decode_jpeg_bytes(reference_jpeg);

    auto direct = heif_as_jpeg(path.string(), 8192, 90);
    // An empty result means the picture is left to the general path; a filled one holds either the
    // JPEG or an error. Checking both directions also catches a direct route that accepts a
    // picture it should leave alone.
    ASSERT_EQ(direct.has_value(), c.direct);
    if (!direct) continue;
    ASSERT_TRUE(direct->ok()) << direct->error().display_message;
    const imaging::Image made = decode_jpeg_bytes(direct->value());
    // Equal sizes must be asserted before the loop, since it indexes both pixel arrays with the
    // same i.
    ASSERT_EQ(made.width, reference.width);
    ASSERT_EQ(made.height, reference.height);
    double difference = 0;
    // The mean is taken over channel values, not pixels: 256 × 128 × 3 = 98,304 of them in the
    // first case, so the differences may add up to just under 196,608. A wrong matrix or range
    // shifts large areas and exceeds that.
    for (size_t i = 0; i < made.pixels.size(); ++i) difference += std::abs(int(made.pixels[i]) - int(reference.pixels[i]));
    EXPECT_LT(difference / double(made.pixels.size()), 2.0);
  }
}

TEST(ReadImage, AHeicTooLargeForTheDisplayOrUnreadableIsNotMadeDirectly) {
  TempDir dir("decode");
  const auto path = dir.path() / "wide.heic";
  if (!write_textured_heic(path, {"wide", 300, 100, heif_orientation_normal, false, -1, true}))
    GTEST_SKIP() << "libheif has no HEVC encoder here";
  // The limit is inclusive: a picture 300 wide is refused at 299 and made at 300.
  EXPECT_FALSE(heif_as_jpeg(path.string(), 299, 90).has_value());
  EXPECT_TRUE(heif_as_jpeg(path.string(), 300, 90).has_value());
  test::write_file_bytes(dir.path() / "broken.heic", {'n', 'o', 'p', 'e'});
  auto broken = heif_as_jpeg((dir.path() / "broken.heic").string(), 8192, 90);
  // An unreadable file gives a filled result with an error, unlike the empty one for a picture
  // that is merely too large, so callers can tell the two apart.
  ASSERT_TRUE(broken.has_value());
  ASSERT_FALSE(broken->ok());
  EXPECT_EQ(broken->error().display_message, "Could not decode image");
}

TEST(ReadImage, AvifTakesTheFfmpegRoute) {
  TempDir dir("decode");
  const auto path = dir.path() / "still.avif";
  // A single red frame encoded as AV1. Red also reveals exchanged colour channels, which grey
  // would hide.
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", "-c:v", "libaom-av1",
                    "-still-picture", "1", path.string()});
  auto decoded = read_image(path.string());
  ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
  EXPECT_EQ(decoded->image.width, 64u);
  EXPECT_EQ(decoded->image.height, 48u);
  expect_near(pixel(decoded->image, 30, 20), {255, 0, 0});
}

TEST(ReadImage, BrokenMissingAndSpecialFilesGiveTheirRecords) {
  TempDir dir("decode");
  test::write_file_bytes(dir.path() / "empty.jpg", {});
  test::write_file_bytes(dir.path() / "garbage.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  test::write_file_bytes(dir.path() / "truncated.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F'});
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The file type must therefore be noticed without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jpg").c_str(), 0600), 0);

  // A PNG whose header announces 30000 × 30000 RGBA (3.6 GB): refused before allocating.
  std::vector<uint8_t> huge = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 6, 0, 0, 0};
  // The header chunk needs a correct checksum, or a decoder could refuse the file for that and
  // never reach the announced size. The sum starts at byte 12, after the 8-byte signature and the
  // 4-byte length, and covers the chunk type and its 13 data bytes.
  uint32_t crc = 0xffffffffu;
  for (size_t i = 12; i < huge.size(); ++i) {
    crc ^= huge[i];
    // Works without a branch: 0 minus the lowest bit is all ones when that bit is set and zero
    // otherwise, so the polynomial is mixed in only when a one is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  // PNG stores numbers with the highest byte first, hence the shifts 24, 16, 8 and 0.
  for (int s = 24; s >= 0; s -= 8) huge.push_back(uint8_t(crc >> s));
  huge.insert(huge.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  test::write_file_bytes(dir.path() / "huge.png", huge);
  // A whole 1 × 1 GIF whose logical screen has no height: nothing to show, so no picture.
  test::write_file_bytes(dir.path() / "no_height.gif", {'G', 'I', 'F', '8', '7', 'a', 1, 0, 0, 0, 0x80, 0, 0, 0xff, 0xff,
                                                        0xff, 0, 0, 0, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1,
                                                        0, 0x3b});

  struct Case {
    const char* name;
    const char* display;
    const char* action;
  } cases[] = {
      {"empty.jpg", "Could not decode image", "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image"},
      {"garbage.png", "Could not decode image", "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image"},
      {"truncated.jpg", "Could not decode image", "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image"},
      {"huge.png", "Could not decode image", "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image"},
      {"no_height.gif", "Could not decode image", "Please ensure the file is a valid (JPEG, PNG, WebP, GIF, BMP or TIFF) image"},
      {"missing.png", "Could not open image", "Please check if the file exists and try again"},
      {"pipe.jpg", "Could not open image", "Please check if the file exists and try again"},
      {"missing.heic", "Could not decode image", "Ensure the file is readable and ffmpeg is available"},
      {"missing.avif", "Could not decode image", "Ensure the file is readable and ffmpeg is available"},
  };
  // Three kinds of answer are told apart: content that cannot be decoded, a path that cannot be
  // opened as a regular file, and HEIC or AVIF, where even a missing file is reported as a
  // decoding failure that mentions ffmpeg. The texts are compared whole, so rewording one in the
  // decoder means changing it here too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_image((dir.path() / c.name).string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().method_name, "read_image");
    EXPECT_EQ(r.error().display_message, c.display);
    EXPECT_EQ(r.error().action, c.action);
  }
}

// Nothing is cached for either locator, so each must end in the message of its own source and not
// in the general one for a missing file.
TEST(ReadImage, RemoteLocatorsWithoutTheirCacheAreUnavailable) {
  auto cloud = read_image("zelm-cloud://asset_1");
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error().display_message, "Cloud image is unavailable");
  auto photos = read_image("apple-photos://" + std::string(64, 'a'));
  ASSERT_FALSE(photos.ok());
  EXPECT_EQ(photos.error().display_message, "Apple Photos image is unavailable");
}

// Reduced decoding picks the smallest scale whose short side still covers the hinted size times a
// factor, which is 2 unless the hint says otherwise. For 4000 × 3000 and 512 that asks for 1024:
// half gives 1500, while a quarter gives only 750.
TEST(ReadImage, ReducedScaleKeepsTheSourceSizeForExactFinalSizes) {
  TempDir dir("decode");
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (2000, 1500), (90, 90, 90)).save(sys.argv[1] + "/big.jpg", quality=80)
Image.new("RGB", (4000, 3000), (90, 90, 90)).save(sys.argv[1] + "/camera.jpg", quality=80)
)PY",
                   {dir.path().string()});
  struct Case {
    const char* file;
    DecodeHint hint;
    std::uint32_t source_width, width, height;  // the stored picture's width, and the decoded size
  };
  const Case cases[] = {
      {"big.jpg", DecodeHint{256}, 2000, 1000, 750},       // 1/4 would give 375 < 2 × 256 on the short side
      {"camera.jpg", DecodeHint{512}, 4000, 2000, 1500},   // twice 512 kept
      {"camera.jpg", DecodeHint{512, 1}, 4000, 1000, 750}, // 512 kept once: 1/8 would give 375
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = read_image((dir.path() / c.file).string(), c.hint);
    ASSERT_TRUE(decoded.ok());
    // The source width must stay that of the file even though the pixels are fewer, since later
    // sizes are worked out from it and not from the reduced picture.
    EXPECT_EQ(decoded->source_width, c.source_width);
    EXPECT_EQ(decoded->image.width, c.width);
    EXPECT_EQ(decoded->image.height, c.height);
  }
}

}  // namespace
}  // namespace kestrova::image_decoding
