// Stamping presets onto pictures: the geometry and colour rules, tiling origins, turning, the
// picture stamp's scaling and opacity, and presets whose numbers would loop or exhaust memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "exports/watermark_rendering.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using namespace watermark_rendering;
using watermarks::Watermark;
using watermarks::WatermarkMode;
using watermarks::WatermarkPosition;
using watermarks::WatermarkType;

imaging::Image solid(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint8_t value) {
  return imaging::Image{w, h, channels, std::vector<std::uint8_t>(std::size_t{w} * h * channels, value)};
}

std::vector<std::uint8_t> png_bytes(const imaging::Image& image) {
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(imaging::encode_png(image, out, error)) << error;
  return out;
}

Watermark text_preset(std::string text = "Watermark") {
  Watermark w;
  w.fields.watermark_type = WatermarkType::Text;
  w.fields.text_content = std::move(text);
  w.fields.text_color = "#FFFFFF";
  w.fields.opacity = 100;
  w.fields.size_percent = 20;
  w.fields.margin_percent = 0;
  w.fields.position = WatermarkPosition::MiddleCenter;
  return w;
}

Watermark image_preset(const imaging::Image& picture) {
  Watermark w;
  w.fields.watermark_type = WatermarkType::Image;
  w.fields.image_data = png_bytes(picture);
  w.fields.opacity = 100;
  return w;
}

std::size_t changed_pixels(const imaging::Image& before_rgba, const imaging::Image& after) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < after.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      if (after.pixels[i + c] != before_rgba.pixels[i + c]) {
        ++changed;
        break;
      }
    }
  }
  return changed;
}

TEST(WatermarkGeometry, BaseSizeFollowsTheShorterSideWithItsFloorAndCap) {
  struct Case {
    std::uint32_t w, h;
    double percent;
    std::uint32_t expected;
  } cases[] = {
      {1000, 600, 10, 60}, {1000, 600, 1, 10},  {100, 50, 10, 10},  {1000, 600, 100, 600},
      {1000, 600, 1e9, 600}, {1000, 600, -5, 10}, {1000, 600, std::nan(""), 10}, {6, 4, 10, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_size(c.w, c.h, c.percent), c.expected) << c.w << "x" << c.h << " at " << c.percent;
  }
}

TEST(WatermarkGeometry, ColourTextsReadPairByPair) {
  struct Case {
    const char* text;
    Rgb expected;
  } cases[] = {
      {"##00FF00", {0, 255, 0}},   {"#12345678", {0x12, 0x34, 0x56}}, {"#ZZ0000", {255, 0, 0}},
      {"#FFFFFF", {255, 255, 255}}, {"#abc", {0xab, 255, 255}},        {"", {255, 255, 255}},
      {"#\xC3\xA9\xC3\xA9" "00", {255, 255, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_color(c.text), c.expected) << c.text;
}

TEST(WatermarkGeometry, NinePositionsWithMargins) {
  // 1000 × 600, stamp 100 × 40, margin 5 %: mx = 50, my = 30, cx = 450, cy = 280.
  struct Case {
    WatermarkPosition position;
    Point expected;
  } cases[] = {
      {WatermarkPosition::TopLeft, {50, 30}},       {WatermarkPosition::TopCenter, {450, 30}},
      {WatermarkPosition::TopRight, {850, 30}},     {WatermarkPosition::MiddleLeft, {50, 280}},
      {WatermarkPosition::MiddleCenter, {450, 280}}, {WatermarkPosition::MiddleRight, {850, 280}},
      {WatermarkPosition::BottomLeft, {50, 530}},   {WatermarkPosition::BottomCenter, {450, 530}},
      {WatermarkPosition::BottomRight, {850, 530}},
  };
  for (const auto& c : cases) EXPECT_EQ(place(c.position, 1000, 600, 100, 40, 5), c.expected);
  // A stamp wider than the picture is centred with a negative x (odd difference truncates toward 0).
  EXPECT_EQ(place(WatermarkPosition::TopCenter, 100, 100, 301, 10, 0), (Point{-100, 0}));
}

TEST(WatermarkGeometry, TilingStartsOutsideAndOffsetsOddRowsByHalfTheGap) {
  // 400 × 200, stamp 40 × 20, spacing 25 %: gx = 100, gy = 50, steps 140 and 70.
  const auto tiles = tile_origins(400, 200, 40, 20, 25, 25);
  ASSERT_FALSE(tiles.empty());
  EXPECT_EQ(tiles.front(), (Point{-40, -20}));
  std::vector<std::int32_t> rows;
  for (const auto& t : tiles) {
    if (rows.empty() || rows.back() != t.y) rows.push_back(t.y);
  }
  EXPECT_EQ(rows, (std::vector<std::int32_t>{-20, 50, 120, 190}));
  std::vector<std::int32_t> even, odd, later;
  for (const auto& t : tiles) (t.y == -20 ? even : t.y == 50 ? odd : later).push_back(t.x);
  EXPECT_EQ(even, (std::vector<std::int32_t>{-40, 100, 240, 380}));
  EXPECT_EQ(odd, (std::vector<std::int32_t>{10, 150, 290, 430}));  // 50 − 40, then every 140 while < 440
}

TEST(WatermarkGeometry, NegativeOrZeroGapsNeverOverlapOrLoop) {
  const auto tiles = tile_origins(100, 100, 10, 10, -500, 0);
  // Steps of one stamp: 12 columns (−10 … 100) × 12 rows.
  EXPECT_EQ(tiles.size(), 144u);
  EXPECT_EQ(tiles[1].x - tiles[0].x, 10);
}

TEST(WatermarkRotation, QuarterTurnSwapsSidesClockwiseAndSmallAnglesDoNothing) {
  imaging::Image stamp = solid(40, 10, 4, 0);
  // Mark the left end of the bar; a clockwise quarter turn moves it to the top.
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) stamp.pixels[(y * 40 + x) * 4 + 3] = 255;
  }
  EXPECT_EQ(rotate_stamp(stamp, 0.05).pixels, stamp.pixels);
  const auto turned = rotate_stamp(stamp, 90);
  EXPECT_NEAR(turned.width, 10, 1);
  EXPECT_NEAR(turned.height, 40, 1);
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return turned.pixels[(y * turned.width + x) * 4 + 3]; };
  EXPECT_EQ(alpha(turned.width / 2, 1), 255);
  EXPECT_EQ(alpha(turned.width / 2, turned.height - 2), 0);
  const auto diagonal = rotate_stamp(solid(40, 40, 4, 255), 45);
  EXPECT_EQ(diagonal.pixels[3], 0) << "the corners of a turned stamp are transparent";
}

TEST(WatermarkRendering, OutputKeepsSizeAndAlphaAndOnlyColoursChange) {
  imaging::Image rgba = solid(120, 80, 4, 0);
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 77;
  auto out = apply_watermark(rgba, text_preset());
  ASSERT_TRUE(out.ok()) << out.error().display_message;
  EXPECT_EQ(out->width, 120u);
  EXPECT_EQ(out->height, 80u);
  EXPECT_EQ(out->channels, 4u);
  for (std::size_t i = 3; i < out->pixels.size(); i += 4) ASSERT_EQ(out->pixels[i], 77);
  EXPECT_GT(changed_pixels(rgba, out.value()), 0u);

  auto from_rgb = apply_watermark(solid(50, 50, 3, 10), text_preset());
  ASSERT_TRUE(from_rgb.ok());
  for (std::size_t i = 3; i < from_rgb->pixels.size(); i += 4) ASSERT_EQ(from_rgb->pixels[i], 255);
}

TEST(WatermarkRendering, TextIsDrawnInItsColourAndAnEmptyTextDrawsNothing) {
  const imaging::Image black = solid(200, 100, 3, 0);
  Watermark green = text_preset("Kestrova");
  green.fields.text_color = "##00FF00";
  auto out = apply_watermark(black, green);
  ASSERT_TRUE(out.ok());
  std::size_t lit = 0;
  for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
    ASSERT_EQ(out->pixels[i], 0);
    ASSERT_EQ(out->pixels[i + 2], 0);
    if (out->pixels[i + 1] > 0) ++lit;
  }
  EXPECT_GT(lit, 50u);

  auto empty = apply_watermark(black, text_preset(""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(changed_pixels(imaging::to_rgba8(black), empty.value()), 0u);
  Watermark invisible = text_preset();
  invisible.fields.opacity = 0;
  auto none = apply_watermark(black, invisible);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(changed_pixels(imaging::to_rgba8(black), none.value()), 0u);
}

TEST(WatermarkRendering, TextStampUsesTheTypefaceMetricsAndKerning) {
  const std::uint32_t size = 200;
  const std::uint32_t pad = 50;
  auto a = text_stamp("A", {}, 100, size);
  auto v = text_stamp("V", {}, 100, size);
  auto av = text_stamp("AV", {}, 100, size);
  ASSERT_TRUE(a.ok() && v.ok() && av.ok());
  // Height: the pixel size plus the (zero) line gap, padded on both sides.
  EXPECT_EQ(a->height, size + 2 * pad);
  // "A" then "V" is kerned closer than the two glyphs laid side by side.
  EXPECT_LT(av->width - 2 * pad + 5, (a->width - 2 * pad) + (v->width - 2 * pad));
  // Edge pixels carry partial coverage: the colour and the alpha scaled alike.
  bool partial = false;
  for (std::size_t i = 0; i < a->pixels.size(); i += 4) {
    const auto alpha = a->pixels[i + 3];
    if (alpha > 0 && alpha < 255) {
      partial = true;
      EXPECT_EQ(a->pixels[i], alpha);
    }
  }
  EXPECT_TRUE(partial);
}

// The box of a picture's pixels that pass `lit`, as {x0, y0, x1, y1} (exclusive ends); all
// zeros when none does.
template <typename Lit>
std::array<std::int64_t, 4> ink_box(const imaging::Image& image, Lit&& lit) {
  std::array<std::int64_t, 4> box{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 0,
                                  0};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (!lit(image.pixels.data() + (std::size_t{y} * image.width + x) * image.channels)) continue;
      box = {std::min<std::int64_t>(box[0], x), std::min<std::int64_t>(box[1], y), std::max<std::int64_t>(box[2], x + 1),
             std::max<std::int64_t>(box[3], y + 1)};
    }
  }
  return box[2] == 0 ? std::array<std::int64_t, 4>{} : box;
}

// White text on black: every glyph pixel the text drawn alone has lands on the picture, at every
// position, size and turn the editor offers, with and without the largest margin.
TEST(WatermarkRendering, TheStampHoldsTheWholeTextWhereverItIsPlaced) {
  const std::string text = "\xC2\xA9 Kestrova Test 2026";
  const WatermarkPosition positions[] = {
      WatermarkPosition::TopLeft,     WatermarkPosition::TopCenter,    WatermarkPosition::TopRight,
      WatermarkPosition::MiddleLeft,  WatermarkPosition::MiddleCenter, WatermarkPosition::MiddleRight,
      WatermarkPosition::BottomLeft,  WatermarkPosition::BottomCenter, WatermarkPosition::BottomRight,
  };
  struct Picture {
    std::uint32_t width, height;
  };
  for (const Picture picture : {Picture{640, 480}, Picture{360, 540}}) {
    const imaging::Image black = solid(picture.width, picture.height, 3, 0);
    for (double size : {1.0, 20.0, 50.0}) {
      for (double degrees : {0.0, 30.0, -90.0, 135.0, 180.0}) {
        for (double margin : {0.0, 20.0}) {
          for (WatermarkPosition position : positions) {
            Watermark preset = text_preset(text);
            preset.fields.size_percent = size;
            preset.fields.rotation = degrees;
            preset.fields.margin_percent = margin;
            preset.fields.position = position;
            const std::string where = fmt::format("{}x{} size {} turn {} margin {} position {}", picture.width,
                                                  picture.height, size, degrees, margin, static_cast<int>(position));
            // The same text alone, at the size the preset is laid out with.
            const std::uint32_t pixel_size = laid_out_text_size(preset, picture.width, picture.height);
            auto flat = text_stamp(text, {}, 100, pixel_size);
            ASSERT_TRUE(flat.ok());
            const auto flat_box = ink_box(flat.value(), [](const std::uint8_t* p) { return p[3] > 0; });
            // No glyph reaches the canvas edge, so none was cut there.
            ASSERT_GT(flat_box[0], 0) << where;
            ASSERT_GT(flat_box[1], 0) << where;
            ASSERT_LT(flat_box[2], flat->width) << where;
            ASSERT_LT(flat_box[3], flat->height) << where;
            const imaging::Image alone = rotate_stamp(flat.value(), degrees);
            // The pixels that brighten black when the stamp is blended over it.
            const auto alone_box = ink_box(alone, [](const std::uint8_t* p) {
              const float a = static_cast<float>(p[3]) / 255.0f;
              return 0.0f * (1.0f - a) + static_cast<float>(p[0]) * a >= 1.0f;
            });

            auto out = apply_watermark(black, preset);
            ASSERT_TRUE(out.ok());
            const auto out_box = ink_box(out.value(), [](const std::uint8_t* p) { return p[0] > 0; });
            const Point at = place(position, picture.width, picture.height, alone.width, alone.height, margin);
            EXPECT_EQ(out_box, (std::array<std::int64_t, 4>{at.x + alone_box[0], at.y + alone_box[1], at.x + alone_box[2],
                                                            at.y + alone_box[3]}))
                << where;
          }
        }
      }
    }
  }
  // The size is cut only as far as needed: a short text keeps the base size.
  Watermark short_text = text_preset("Ab");
  EXPECT_EQ(laid_out_text_size(short_text, 640, 480), base_size(640, 480, 20));
}

// Text in other scripts, each against a reference that needs no shaping or reordering: the
// font's own presentation forms for joined Arabic letters, and letters written in display order
// under a left-to-right override for right-to-left and mixed text. Drawn pixel for pixel alike,
// the shaped and ordered text matches what those libraries give for the reference.
TEST(WatermarkText, ScriptsAreShapedAndShownInDisplayOrder) {
  const struct {
    const char* what;
    const char* text;
    const char* reference;
  } cases[] = {
      {"Arabic letters join (beh beh: initial, final)", "\u0628\u0628", "\uFE91\uFE90"},
      {"Arabic word, right to left and joined", "\u0633\u0644\u0627\u0645", "\uFEB3\uFEFC\uFEE1"},
      {"lam alef becomes one ligature", "\u0644\u0627", "\uFEFB"},
      {"Hebrew reads right to left", "\u05E9\u05DC\u05D5\u05DD", "\u202D\u05DD\u05D5\u05DC\u05E9\u202C"},
      {"Hebrew inside Latin text", "Photo 2026 \u05E9\u05DC\u05D5\u05DD",
       "Photo 2026 \u202D\u05DD\u05D5\u05DC\u05E9\u202C"},
      {"Latin inside Hebrew text", "\u05E9\u05DC\u05D5\u05DD Kestrova",
       "\u202DKestrova \u05DD\u05D5\u05DC\u05E9\u202C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shaped = text_stamp(c.text, {}, 100, 64);
    auto reference = text_stamp(c.reference, {}, 100, 64);
    ASSERT_TRUE(shaped.ok() && reference.ok());
    EXPECT_EQ(shaped->width, reference->width);
    EXPECT_TRUE(shaped->pixels == reference->pixels);
    EXPECT_TRUE(missing_glyphs(c.text).empty());
  }
  // The letters in the order they are typed, forced left to right, are another picture.
  auto forward = text_stamp("\u05E9\u05DC\u05D5\u05DD", {}, 100, 64);
  auto backward = text_stamp("\u202D\u05E9\u05DC\u05D5\u05DD\u202C", {}, 100, 64);
  ASSERT_TRUE(forward.ok() && backward.ok());
  EXPECT_FALSE(forward->pixels == backward->pixels);

  // The same through a whole preset on a picture.
  const imaging::Image black = solid(400, 200, 3, 0);
  auto arabic = apply_watermark(black, text_preset("\u0633\u0644\u0627\u0645 2026"));
  auto forms = apply_watermark(black, text_preset("\uFEB3\uFEFC\uFEE1 2026"));
  ASSERT_TRUE(arabic.ok() && forms.ok());
  EXPECT_TRUE(arabic->pixels == forms->pixels);
  EXPECT_GT(changed_pixels(imaging::to_rgba8(black), arabic.value()), 100u);
}

// Whatever the user types in the interface's own languages has glyphs: every translated text of
// each of the 20 languages, read from the front end's tables, draws without a box.
TEST(WatermarkText, EveryInterfaceLanguageDraws) {
  std::size_t languages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() / "frontend/src/i18n/locales")) {
    if (entry.path().extension() != ".json") continue;
    ++languages;
    std::ifstream in(entry.path());
    const auto table = nlohmann::json::parse(in);
    std::string all;
    for (const auto& [key, value] : table.items())
      if (value.is_string()) all += value.get<std::string>() + " ";
    EXPECT_EQ(missing_glyphs(all), std::vector<std::string>{}) << entry.path().filename();
  }
  EXPECT_EQ(languages, 20u);
}

// Characters the built-in typeface lacks come from an installed one; those no typeface has are
// boxes, and are named.
TEST(WatermarkText, OtherTypefacesFillInAndWhatNoneHasIsNamed) {
  const std::string none = "\U0010FFFD";  // private use: no typeface draws it
  auto box = text_stamp(none, {}, 100, 64);
  ASSERT_TRUE(box.ok());
  std::vector<std::vector<std::uint8_t>> seen{box->pixels};
  for (const char* text : {"\u6771", "\u4EAC", "\u3042", "\uD55C", "\U0001F600", "\U0001F680"}) {
    SCOPED_TRACE(text);
    auto stamp = text_stamp(text, {}, 100, 64);
    ASSERT_TRUE(stamp.ok());
    // Each character its own glyph: neither the box nor any other one's.
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), stamp->pixels) == seen.end());
    seen.push_back(stamp->pixels);
    EXPECT_EQ(missing_glyphs(text), std::vector<std::string>{});
  }
  EXPECT_EQ(missing_glyphs("a" + none + " \u6771" + none + "\U0010FFFC"),
            (std::vector<std::string>{none, "\U0010FFFC"}));
  EXPECT_EQ(missing_glyphs(""), std::vector<std::string>{});
  EXPECT_EQ(missing_glyphs("Kestrova \u00A9 2026"), std::vector<std::string>{});
}

// A text of megabytes is looked at as far as a watermark's text goes, by the check as by the
// stamp: a character past the cap is neither named nor drawn, one within it is both.
TEST(WatermarkText, TheMissingCharacterCheckStopsWhereTheStampsTextDoes) {
  const std::string none = "\U0010FFFD";
  struct Case {
    std::size_t filler;
    std::vector<std::string> missing;
  };
  for (const Case& c : {Case{kMaxTextBytes - none.size(), {none}}, Case{kMaxTextBytes - none.size() + 1, {}},
                        Case{16u << 20, {}}}) {
    SCOPED_TRACE(c.filler);
    const std::string text = std::string(c.filler, 'a') + none;
    EXPECT_EQ(missing_glyphs(text), c.missing);
    EXPECT_EQ(missing_glyphs(text + "b"), c.missing);
  }
  // The stamp of the capped text and of the whole one are the same picture.
  const std::string long_text = std::string(kMaxTextBytes, 'a') + std::string(1u << 20, 'W');
  auto capped = text_stamp(long_text.substr(0, kMaxTextBytes), {}, 100, 12);
  auto whole = text_stamp(long_text, {}, 100, 12);
  ASSERT_TRUE(capped.ok() && whole.ok());
  EXPECT_EQ(capped->width, whole->width);
  EXPECT_TRUE(capped->pixels == whole->pixels);
}

TEST(WatermarkRendering, PictureStampScalesItsLongerSideAndTakesTheOpacity) {
  struct Case {
    std::uint32_t pw, ph;
    std::uint32_t expected_w, expected_h;
  } cases[] = {{200, 100, 50, 25}, {20, 20, 50, 50}};
  for (const auto& c : cases) {
    // Base size 50 on a 500 × 500 picture; the stamp is found by the pixels it covers.
    imaging::Image target = solid(500, 500, 3, 0);
    Watermark w = image_preset(solid(c.pw, c.ph, 3, 255));
    w.fields.position = WatermarkPosition::TopLeft;
    w.fields.margin_percent = 0;
    auto out = apply_watermark(target, w);
    ASSERT_TRUE(out.ok());
    std::uint32_t max_x = 0, max_y = 0;
    for (std::uint32_t y = 0; y < 500; ++y) {
      for (std::uint32_t x = 0; x < 500; ++x) {
        if (out->pixels[(y * 500 + x) * 4] > 0) max_x = std::max(max_x, x + 1), max_y = std::max(max_y, y + 1);
      }
    }
    EXPECT_EQ(max_x, c.expected_w) << c.pw << "x" << c.ph;
    EXPECT_EQ(max_y, c.expected_h) << c.pw << "x" << c.ph;
  }
  Watermark opaque = image_preset(solid(10, 10, 3, 200));
  opaque.fields.opacity = 250;
  opaque.fields.position = WatermarkPosition::TopLeft;
  opaque.fields.margin_percent = 0;
  auto out = apply_watermark(solid(100, 100, 3, 0), opaque);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->pixels[0], 200) << "opacity above 100 saturates to a fully opaque stamp";
}

TEST(WatermarkRendering, PicturePresetFailures) {
  Watermark missing;
  missing.fields.watermark_type = WatermarkType::Image;
  auto no_data = apply_watermark(solid(10, 10, 3, 0), missing);
  ASSERT_FALSE(no_data.ok());
  EXPECT_EQ(no_data.error(), (AppError{std::nullopt, "apply_watermark", "No watermark image data",
                                       "Please provide a watermark image"}));
  missing.fields.image_data = std::vector<std::uint8_t>{'n', 'o', 't'};
  auto bad = apply_watermark(solid(10, 10, 3, 0), missing);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (AppError{std::nullopt, "load_image_watermark", "Unable to load watermark image",
                                   "Please try a different image format"}));
}

TEST(WatermarkRendering, DegeneratePresetsFinishQuickly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double size, spacing_x, spacing_y, rotation, margin;
    std::string text;
    WatermarkMode mode;
  } cases[] = {
      {"huge size", 1e12, 25, 25, 0, 5, "Watermark", WatermarkMode::Tiled},
      {"negative spacing", 1, -1e6, -1e6, 0, 5, "W", WatermarkMode::Tiled},
      {"zero spacing, tiny stamp", 0, 0, 0, 0, 0, "", WatermarkMode::Tiled},
      {"non-finite numbers", nan, inf, -inf, inf, nan, "Watermark", WatermarkMode::Tiled},
      {"huge rotation", 50, 5, 5, 1e300, 1e300, "Watermark", WatermarkMode::Position},
      {"long text, turned", 50, 5, 5, 45, 0, std::string(20000, 'W'), WatermarkMode::Tiled},
  };
  for (const auto& c : cases) {
    Watermark w = text_preset(c.text);
    w.fields.size_percent = c.size;
    w.fields.tile_spacing_x = c.spacing_x;
    w.fields.tile_spacing_y = c.spacing_y;
    w.fields.rotation = c.rotation;
    w.fields.margin_percent = c.margin;
    w.fields.mode = c.mode;
    auto run = std::async(std::launch::async, [w] { return apply_watermark(solid(640, 480, 3, 0), w).ok(); });
    // The guard: a preset that loops or grinds through gigabytes fails here instead of hanging. A
    // bounded preset takes well under a second; the margin is for a loaded test machine.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.what;
    EXPECT_TRUE(run.get()) << c.what;
  }
}

}  // namespace
}  // namespace kestrova
