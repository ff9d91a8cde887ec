#include "exports/watermark_rendering.h"

#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include <hb.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/utf8.h"

namespace kestrova::watermark_font {
extern const unsigned char kData[];
extern const std::size_t kSize;
}  // namespace kestrova::watermark_font

namespace kestrova::watermark_rendering {
namespace {

using imaging::Image;
using watermarks::Watermark;
using watermarks::WatermarkPosition;

// Truncation toward zero, saturating to the target's range; NaN gives 0.
std::uint32_t to_size(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::int32_t to_offset(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::uint8_t to_channel(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

// Decodes UTF-8, replacing each malformed byte with U+FFFD (the text comes from JSON and is
// normally well formed).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool good = length > 0 && i + length <= text.size();
    for (int k = 1; good && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!good) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint8_t read_pair(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return 255;
  const int hi = hex_digit(text[at]);
  const int lo = hex_digit(text[at + 1]);
  if (hi < 0 || lo < 0) return 255;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

// Blends one stamp over the picture's colour channels; pixels outside the picture are skipped.
void blend(Image& image, const Image& stamp, std::int64_t x, std::int64_t y) {
  const std::int64_t W = image.width, H = image.height;
  const std::int64_t w = stamp.width, h = stamp.height;
  const std::int64_t i0 = std::max<std::int64_t>(0, -x), i1 = std::min<std::int64_t>(w, W - x);
  const std::int64_t j0 = std::max<std::int64_t>(0, -y), j1 = std::min<std::int64_t>(h, H - y);
  if (i0 >= i1 || j0 >= j1) return;
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::uint8_t* s = stamp.pixels.data() + (static_cast<std::size_t>(j * w + i0) * 4);
    std::uint8_t* d = image.pixels.data() + (static_cast<std::size_t>((y + j) * W + x + i0) * 4);
    for (std::int64_t i = i0; i < i1; ++i, s += 4, d += 4) {
      if (s[3] == 0) continue;  // a transparent stamp pixel changes nothing
      const float a = static_cast<float>(s[3]) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        d[c] = to_channel(static_cast<float>(d[c]) * (1.0f - a) + static_cast<float>(s[c]) * a);
      }
    }
  }
}

Result<Image> image_stamp(const Watermark& watermark, std::uint32_t size) {
  const auto& preset = watermark.fields;
  if (!preset.image_data) {
    return AppError{std::nullopt, "apply_watermark", "No watermark image data", "Please provide a watermark image"};
  }
  Image picture;
  std::string error;
  if (!decode_picture(*preset.image_data, picture, error)) {
    return app_error_from_image(error, "load_image_watermark", {}, "Failed to load watermark image",
                                "Unable to load watermark image", "Please try a different image format");
  }
  Image rgba = imaging::to_rgba8(picture);
  const double factor = preset.opacity / 100.0;
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) {
    rgba.pixels[i] = to_channel(static_cast<float>(rgba.pixels[i] * factor));
  }
  const double f = static_cast<double>(size) / std::max(rgba.width, rgba.height);
  // A picture of extreme shape may reduce to nothing along its short side; one pixel stays.
  const std::uint32_t w = std::max<std::uint32_t>(1, to_size(rgba.width * f));
  const std::uint32_t h = std::max<std::uint32_t>(1, to_size(rgba.height * f));
  return imaging::resize(rgba, w, h, imaging::Filter::Lanczos3);
}

// The typefaces of one call: the built-in one first, then those fontconfig named for characters
// it lacks. Each is held twice over the same bytes: by FreeType for outlines and by HarfBuzz for
// shaping, so glyph ids agree.
struct TextFonts {
  struct Font {
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;
    double to_primary = 1.0;  // font units to the built-in typeface's units at the same em size
    std::string file;         // empty for the built-in typeface
    int index = 0;
  };
  FT_Library library = nullptr;
  std::vector<Font> fonts;

  TextFonts() = default;
  TextFonts(const TextFonts&) = delete;
  TextFonts& operator=(const TextFonts&) = delete;
  ~TextFonts() {
    for (Font& font : fonts) {
      if (font.shaper != nullptr) hb_font_destroy(font.shaper);
      if (font.face != nullptr) FT_Done_Face(font.face);
    }
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

hb_font_t* shaper_over(hb_blob_t* blob, int index) {
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(index));
  hb_blob_destroy(blob);
  hb_font_t* font = hb_font_create(face);
  const int upem = static_cast<int>(hb_face_get_upem(face));
  hb_face_destroy(face);
  hb_font_set_scale(font, upem, upem);  // positions in font units
  return font;
}

// FreeType's status when the built-in typeface does not load; 0 when it does.
FT_Error open_text_fonts(TextFonts& fonts) {
  FT_Error status = FT_Init_FreeType(&fonts.library);
  if (status != 0) return status;
  TextFonts::Font primary;
  status = FT_New_Memory_Face(fonts.library, watermark_font::kData, static_cast<FT_Long>(watermark_font::kSize), 0,
                              &primary.face);
  if (status != 0) return status;
  if (!FT_IS_SCALABLE(primary.face)) {
    FT_Done_Face(primary.face);
    return FT_Err_Invalid_File_Format;
  }
  primary.shaper =
      shaper_over(hb_blob_create(reinterpret_cast<const char*>(watermark_font::kData),
                                 static_cast<unsigned>(watermark_font::kSize), HB_MEMORY_MODE_READONLY, nullptr, nullptr),
                  0);
  fonts.fonts.push_back(primary);
  return 0;
}

bool has_glyph(FT_Face face, char32_t cp) { return FT_Get_Char_Index(face, cp) != 0; }

// Adds the typeface fontconfig ranks first among the scalable ones that have `cp`; its index, or
// nullopt when the system has none.
std::optional<std::size_t> add_fallback_font(TextFonts& fonts, char32_t cp) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, cp);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcCharSetDestroy(wanted);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (sorted == nullptr) return std::nullopt;
  std::optional<std::size_t> added;
  for (int k = 0; k < sorted->nfont && !added; ++k) {
    FcCharSet* charset = nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    FcBool scalable = FcFalse;
    if (FcPatternGetCharSet(sorted->fonts[k], FC_CHARSET, 0, &charset) != FcResultMatch ||
        !FcCharSetHasChar(charset, cp) || FcPatternGetString(sorted->fonts[k], FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetBool(sorted->fonts[k], FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) {
      continue;
    }
    FcPatternGetInteger(sorted->fonts[k], FC_INDEX, 0, &index);
    const std::string path(reinterpret_cast<const char*>(file));
    const bool known = std::any_of(fonts.fonts.begin(), fonts.fonts.end(), [&](const TextFonts::Font& font) {
      return font.file == path && font.index == index;
    });
    if (known) continue;  // already asked, and it did not have the glyph after all
    TextFonts::Font font;
    if (FT_New_Face(fonts.library, path.c_str(), index, &font.face) != 0) continue;
    // Colour bitmap typefaces (emoji) have no outlines to draw.
    if (!FT_IS_SCALABLE(font.face) || !has_glyph(font.face, cp) || font.face->units_per_EM == 0) {
      FT_Done_Face(font.face);
      continue;
    }
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (blob == nullptr) {
      FT_Done_Face(font.face);
      continue;
    }
    font.shaper = shaper_over(blob, index);
    font.file = path;
    font.index = index;
    font.to_primary = static_cast<double>(fonts.fonts.front().face->units_per_EM) / font.face->units_per_EM;
    fonts.fonts.push_back(font);
    added = fonts.fonts.size() - 1;
  }
  FcFontSetDestroy(sorted);
  return added;
}

// Characters that take the typeface of the character before them: marks, joiners, variation
// selectors and the invisible controls, so a cluster is shaped by one font.
bool follows_previous(char32_t cp) {
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT:
    case HB_UNICODE_GENERAL_CATEGORY_CONTROL: return true;
    default: break;
  }
  return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool is_space(char32_t cp) {
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR:
    case HB_UNICODE_GENERAL_CATEGORY_LINE_SEPARATOR:
    case HB_UNICODE_GENERAL_CATEGORY_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

struct PlacedGlyph {
  std::size_t font = 0;
  FT_UInt glyph = 0;
  double x = 0;  // origin from the text's start, built-in typeface units
  double y = 0;  // up from the baseline, same units
};

struct TextLayout {
  std::vector<PlacedGlyph> glyphs;  // in visual order, left to right
  double width = 0;                 // sum of the advances, built-in typeface units
  std::vector<char32_t> missing;    // characters no typeface has, first appearance order
};

// One line of text shaped and ordered for display: each character gets the first typeface that
// has it, the paragraph's directions come from the bidirectional algorithm (its direction from
// the first strong character), and runs of one level, typeface and script are shaped by
// HarfBuzz and placed in visual order.
TextLayout lay_out(TextFonts& fonts, std::string_view text) {
  TextLayout layout;
  const std::vector<char32_t> cps = code_points(utf8::prefix_within(text, kMaxTextBytes));
  const std::size_t n = cps.size();
  if (n == 0) return layout;

  std::vector<std::size_t> font_of(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t cp = cps[i];
    if (follows_previous(cp)) {
      font_of[i] = i > 0 ? font_of[i - 1] : 0;
      continue;
    }
    std::optional<std::size_t> chosen;
    for (std::size_t f = 0; f < fonts.fonts.size() && !chosen; ++f)
      if (has_glyph(fonts.fonts[f].face, cp)) chosen = f;
    if (!chosen && !is_space(cp)) chosen = add_fallback_font(fonts, cp);
    if (!chosen) {
      if (!is_space(cp) && std::find(layout.missing.begin(), layout.missing.end(), cp) == layout.missing.end())
        layout.missing.push_back(cp);
      chosen = 0;  // drawn as the built-in typeface's box
    }
    font_of[i] = *chosen;
  }

  // Embedding levels, then rule L1: trailing spaces and controls take the paragraph's level.
  std::vector<FriBidiChar> chars(cps.begin(), cps.end());
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n, 0);
  fribidi_get_bidi_types(chars.data(), static_cast<FriBidiStrIndex>(n), types.data());
  fribidi_get_bracket_types(chars.data(), static_cast<FriBidiStrIndex>(n), types.data(), brackets.data());
  FriBidiParType direction = FRIBIDI_PAR_ON;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(n), &direction,
                                          levels.data()) == 0) {
    std::fill(levels.begin(), levels.end(), FriBidiLevel{0});
    direction = FRIBIDI_PAR_LTR;
  }
  const FriBidiLevel base_level = FRIBIDI_DIR_TO_LEVEL(direction);
  for (std::size_t i = n; i-- > 0;) {
    if (!FRIBIDI_IS_EXPLICIT_OR_BN_OR_WS(types[i]) && !FRIBIDI_IS_ISOLATE(types[i])) break;
    levels[i] = base_level;
  }

  // Scripts: characters common to several scripts take their neighbour's, the earlier first.
  hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
  std::vector<hb_script_t> scripts(n);
  for (std::size_t i = 0; i < n; ++i) scripts[i] = hb_unicode_script(unicode, cps[i]);
  const auto shared = [](hb_script_t s) {
    return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
  };
  for (std::size_t i = 1; i < n; ++i)
    if (shared(scripts[i]) && !shared(scripts[i - 1])) scripts[i] = scripts[i - 1];
  for (std::size_t i = n - 1; i-- > 0;)
    if (shared(scripts[i]) && !shared(scripts[i + 1])) scripts[i] = scripts[i + 1];

  struct Run {
    std::size_t start, length;
    FriBidiLevel level;
    std::vector<PlacedGlyph> glyphs;  // visual order, x from the run's start
    double advance = 0;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && levels[j] == levels[i] && font_of[j] == font_of[i] && scripts[j] == scripts[i]) ++j;
    runs.push_back(Run{i, j - i, levels[i], {}, 0});
    i = j;
  }

  hb_buffer_t* buffer = hb_buffer_create();
  for (Run& run : runs) {
    const TextFonts::Font& font = fonts.fonts[font_of[run.start]];
    hb_buffer_clear_contents(buffer);
    // The whole text is the context, so letters join across a change of typeface.
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(cps.data()), static_cast<int>(n),
                        static_cast<unsigned>(run.start), static_cast<int>(run.length));
    hb_buffer_set_direction(buffer, run.level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, scripts[run.start]);
    hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
    // No language: the process's locale must not change a preset's picture.
    hb_buffer_set_language(buffer, hb_language_from_string("und", -1));
    hb_shape(font.shaper, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned g = 0; g < count; ++g) {
      run.glyphs.push_back(PlacedGlyph{font_of[run.start], info[g].codepoint,
                                       run.advance + position[g].x_offset * font.to_primary,
                                       position[g].y_offset * font.to_primary});
      run.advance += position[g].x_advance * font.to_primary;
    }
  }
  hb_buffer_destroy(buffer);

  // Rule L2: from the highest level down to the lowest odd one, reverse every stretch of runs at
  // that level or above.
  FriBidiLevel highest = 0, lowest_odd = 255;
  for (const Run& run : runs) {
    highest = std::max(highest, run.level);
    if (run.level % 2 == 1) lowest_odd = std::min(lowest_odd, run.level);
  }
  for (FriBidiLevel level = highest; level >= lowest_odd && level > 0; --level) {
    for (std::size_t i = 0; i < runs.size();) {
      if (runs[i].level < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < runs.size() && runs[j].level >= level) ++j;
      std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  for (const Run& run : runs) {
    for (PlacedGlyph glyph : run.glyphs) {
      glyph.x += layout.width;
      layout.glyphs.push_back(glyph);
    }
    layout.width += run.advance;
  }
  return layout;
}

struct SpanTarget {
  Image* canvas = nullptr;
  float color[4] = {0, 0, 0, 0};
};

// FreeType hands coverage spans in y-up rows; canvas row = height − 1 − y.
void draw_spans(int y, int count, const FT_Span* spans, void* user) {
  auto* target = static_cast<SpanTarget*>(user);
  Image& canvas = *target->canvas;
  const std::int64_t row = static_cast<std::int64_t>(canvas.height) - 1 - y;
  if (row < 0 || row >= canvas.height) return;
  for (int k = 0; k < count; ++k) {
    const float c = std::min(1.0f, static_cast<float>(spans[k].coverage) / 255.0f);
    const std::int64_t x0 = std::max<std::int64_t>(0, spans[k].x);
    const std::int64_t x1 = std::min<std::int64_t>(canvas.width, std::int64_t{spans[k].x} + spans[k].len);
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* p = canvas.pixels.data() + (static_cast<std::size_t>(row) * canvas.width + x) * 4;
      for (int ch = 0; ch < 4; ++ch) {
        p[ch] = to_channel(target->color[ch] * c + static_cast<float>(p[ch]) * (1.0f - c));
      }
    }
  }
}

}  // namespace

std::uint32_t base_size(std::uint32_t width, std::uint32_t height, double size_percent) {
  const std::uint32_t shorter = std::min(width, height);
  std::uint32_t size = to_size(static_cast<double>(shorter) * size_percent / 100.0);
  if (size < 10) size = 10;
  return std::max<std::uint32_t>(1, std::min(size, shorter));
}

Rgb parse_color(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  return Rgb{read_pair(text, 0), read_pair(text, 2), read_pair(text, 4)};
}

Point place(WatermarkPosition position, std::uint32_t width, std::uint32_t height, std::uint32_t w, std::uint32_t h,
            double margin_percent) {
  const std::int64_t W = width, H = height;
  const std::int64_t mx = to_offset(margin_percent * W / 100.0);
  const std::int64_t my = to_offset(margin_percent * H / 100.0);
  const std::int64_t cx = clamp_i32((W - std::int64_t{w}) / 2);
  const std::int64_t cy = clamp_i32((H - std::int64_t{h}) / 2);
  const std::int64_t right = W - w - mx, bottom = H - h - my;
  std::int64_t x = 0, y = 0;
  switch (position) {
    case WatermarkPosition::TopLeft: x = mx, y = my; break;
    case WatermarkPosition::TopCenter: x = cx, y = my; break;
    case WatermarkPosition::TopRight: x = right, y = my; break;
    case WatermarkPosition::MiddleLeft: x = mx, y = cy; break;
    case WatermarkPosition::MiddleCenter: x = cx, y = cy; break;
    case WatermarkPosition::MiddleRight: x = right, y = cy; break;
    case WatermarkPosition::BottomLeft: x = mx, y = bottom; break;
    case WatermarkPosition::BottomCenter: x = cx, y = bottom; break;
    case WatermarkPosition::BottomRight: x = right, y = bottom; break;
  }
  return Point{clamp_i32(x), clamp_i32(y)};
}

namespace {

// Calls `visit` with each tile's corner in blending order, without keeping them: a tiny stamp on
// a large picture has millions of tiles.
template <typename Visit>
void for_each_tile(std::uint32_t width, std::uint32_t height, std::uint32_t w, std::uint32_t h, double spacing_x,
                   double spacing_y, Visit&& visit) {
  if (w == 0 || h == 0) return;
  // Negative gaps count as none: the steps stay at least one stamp wide, so the loops end and
  // the stamps blended stay within the picture's area plus one stamp on each side.
  const std::int64_t gx = std::max<std::int32_t>(0, to_offset(spacing_x * width / 100.0));
  const std::int64_t gy = std::max<std::int32_t>(0, to_offset(spacing_y * height / 100.0));
  const std::int64_t step_x = std::int64_t{w} + gx, step_y = std::int64_t{h} + gy;
  const std::int64_t W = width, H = height;
  std::int64_t row = 0;
  for (std::int64_t y = -std::int64_t{h}; y < H + h; y += step_y, ++row) {
    const std::int64_t first = row % 2 == 0 ? -std::int64_t{w} : gx / 2 - w;
    for (std::int64_t x = first; x < W + w; x += step_x) visit(x, y);
  }
}

}  // namespace

std::vector<Point> tile_origins(std::uint32_t width, std::uint32_t height, std::uint32_t w, std::uint32_t h,
                                double spacing_x, double spacing_y) {
  std::vector<Point> out;
  for_each_tile(width, height, w, h, spacing_x, spacing_y,
                [&](std::int64_t x, std::int64_t y) { out.push_back(Point{clamp_i32(x), clamp_i32(y)}); });
  return out;
}

Image rotate_stamp(const Image& stamp, double degrees) {
  if (!(std::fabs(degrees) > 0.1)) return stamp;
  const double theta = degrees * static_cast<double>(static_cast<float>(M_PI)) / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  const double w = stamp.width, h = stamp.height;
  std::uint32_t nw = to_size(std::ceil(std::fabs(c) * w + std::fabs(s) * h));
  std::uint32_t nh = to_size(std::ceil(std::fabs(s) * w + std::fabs(c) * h));
  const std::uint64_t area = std::uint64_t{nw} * nh;
  if (area > kMaxStampPixels) {
    // Only the centre of an oversized turned canvas is kept.
    const double shrink = std::sqrt(static_cast<double>(kMaxStampPixels) / static_cast<double>(area));
    nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(nw * shrink));
    nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(nh * shrink));
  }
  Image out{nw, nh, 4, std::vector<std::uint8_t>(std::size_t{nw} * nh * 4, 0)};
  for (std::uint32_t y = 0; y < nh; ++y) {
    const double dy = y - nh / 2.0;
    for (std::uint32_t x = 0; x < nw; ++x) {
      const double dx = x - nw / 2.0;
      const std::int32_t sx = to_offset(c * dx + s * dy + w / 2.0);
      const std::int32_t sy = to_offset(c * dy - s * dx + h / 2.0);
      if (sx < 0 || sy < 0 || sx >= static_cast<std::int64_t>(stamp.width) ||
          sy >= static_cast<std::int64_t>(stamp.height)) {
        continue;
      }
      std::memcpy(out.pixels.data() + (std::size_t{y} * nw + x) * 4,
                  stamp.pixels.data() + (static_cast<std::size_t>(sy) * stamp.width + sx) * 4, 4);
    }
  }
  return out;
}

Result<Image> text_stamp(std::string_view text, Rgb color, double opacity, std::uint32_t size) {
  TextFonts fonts;
  if (const FT_Error status = open_text_fonts(fonts); status != 0) {
    make_app_error(fmt::format("FreeType error {}", status), "create_text_watermark", {}, "Failed to load font", "", "");
    return AppError{std::nullopt, "create_text_watermark", "Unable to create text watermark", "Please try again"};
  }
  FT_Face face = fonts.fonts.front().face;
  const double L = size;
  const double ascent = face->ascender, descent = face->descender;
  const double line_gap = face->height - (face->ascender - face->descender);
  const double s = L / (ascent - descent);
  const std::uint32_t pad = std::max<std::uint32_t>(size / 4, 4);

  const TextLayout layout = lay_out(fonts, text);
  const double tw = std::ceil(layout.width * s);
  std::uint32_t cw = std::max<std::uint32_t>(1, to_size(tw + 2.0 * pad));
  const std::uint32_t ch = std::max<std::uint32_t>(1, to_size(std::ceil(L + line_gap * s) + 2.0 * pad));
  // A very long text is cut at the canvas cap: glyphs past the edge are dropped like any other
  // glyph pixels outside the canvas.
  cw = static_cast<std::uint32_t>(std::min<std::uint64_t>(cw, std::max<std::uint64_t>(1, kMaxStampPixels / ch)));
  Image canvas{cw, ch, 4, std::vector<std::uint8_t>(std::size_t{cw} * ch * 4, 0)};

  SpanTarget target;
  target.canvas = &canvas;
  const double alpha = std::clamp(opacity / 100.0 * 255.0, 0.0, 255.0);
  target.color[0] = color.r;
  target.color[1] = color.g;
  target.color[2] = color.b;
  target.color[3] = std::isnan(alpha) ? 0.0f : std::trunc(static_cast<float>(alpha));
  const double baseline = pad + ascent * s;  // canvas rows from the top
  FT_Raster_Params params{};
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = draw_spans;
  params.user = &target;
  params.clip_box = FT_BBox{0, 0, static_cast<FT_Pos>(cw), static_cast<FT_Pos>(ch)};
  for (const PlacedGlyph& placed : layout.glyphs) {
    const double origin_x = pad + placed.x * s;
    if (origin_x >= cw) break;
    const TextFonts::Font& font = fonts.fonts[placed.font];
    if (FT_Load_Glyph(font.face, placed.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    if (font.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    const FT_Fixed scale = static_cast<FT_Fixed>(std::llround(s * font.to_primary * 64.0 * 65536.0));
    const FT_Matrix matrix{scale, 0, 0, scale};
    FT_Outline* outline = &font.face->glyph->outline;
    FT_Outline_Transform(outline, &matrix);
    FT_Outline_Translate(outline, static_cast<FT_Pos>(std::llround(origin_x * 64.0)),
                         static_cast<FT_Pos>(std::llround((ch - baseline + placed.y * s) * 64.0)));
    FT_Outline_Render(fonts.library, outline, &params);
  }
  return canvas;
}

std::vector<std::string> missing_glyphs(std::string_view text) {
  TextFonts fonts;
  if (open_text_fonts(fonts) != 0) return {};  // text_stamp reports the typeface's failure
  std::vector<std::string> out;
  for (char32_t cp : lay_out(fonts, text).missing) {
    out.emplace_back();
    utf8::append(out.back(), cp);
  }
  return out;
}

bool decode_picture(const std::vector<std::uint8_t>& bytes, Image& out, std::string& error) {
  const std::uint8_t* d = bytes.data();
  const std::size_t n = bytes.size();
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return n >= at + magic.size() && std::memcmp(d + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return imaging::decode_jpeg(d, n, out, error);
  if (starts("\x89PNG\r\n\x1A\n")) return imaging::decode_png(d, n, out, error);
  if (starts("RIFF") && starts("WEBP", 8)) return imaging::decode_webp(d, n, out, error);
  if (starts("GIF87a") || starts("GIF89a")) return imaging::decode_gif(d, n, out, error);
  if (starts("BM")) return imaging::decode_bmp(d, n, out, error);
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
    return imaging::decode_tiff(d, n, out, error);
  }
  error = "The image format could not be determined";
  return false;
}

namespace {

// Whether a text stamp of pixel size `size`, turned by `degrees`, fits a box of the given size;
// the canvas arithmetic is text_stamp's and rotate_stamp's. `units` is the text's width in font
// units, (ascent - descent) and the line gap in font units too.
bool text_fits(double units, double em, double line_gap, std::uint32_t size, double degrees, double box_w,
               double box_h) {
  const double L = size;
  const double s = L / em;
  const std::uint32_t pad = std::max<std::uint32_t>(size / 4, 4);
  // One pixel of slack for the rounding of text_stamp's own sum of advances.
  const double w = std::max(1.0, std::ceil(units * s) + 1.0 + 2.0 * pad);
  const double h = std::max(1.0, std::ceil(L + line_gap * s) + 2.0 * pad);
  double turned_w = w, turned_h = h;
  if (std::fabs(degrees) > 0.1) {
    const double theta = degrees * static_cast<double>(static_cast<float>(M_PI)) / 180.0;
    const double c = std::fabs(std::cos(theta)), sn = std::fabs(std::sin(theta));
    turned_w = std::ceil(c * w + sn * h);
    turned_h = std::ceil(sn * w + c * h);
  }
  return turned_w <= box_w && turned_h <= box_h;
}

}  // namespace

std::uint32_t fitted_text_size(std::string_view text, std::uint32_t size, double degrees, std::uint32_t box_width,
                               std::uint32_t box_height) {
  TextFonts fonts;
  if (open_text_fonts(fonts) != 0) return size;  // text_stamp reports the typeface's failure
  FT_Face face = fonts.fonts.front().face;
  const double units = lay_out(fonts, text).width;
  const double em = static_cast<double>(face->ascender) - face->descender;
  const double line_gap = face->height - em;
  if (text_fits(units, em, line_gap, size, degrees, box_width, box_height)) return size;
  // The largest size whose stamp fits (the stamp grows with the size); 1 when none does.
  std::uint32_t low = 1, high = size;
  while (low + 1 < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (text_fits(units, em, line_gap, mid, degrees, box_width, box_height)) low = mid;
    else high = mid;
  }
  return low;
}

std::uint32_t laid_out_text_size(const Watermark& watermark, std::uint32_t width, std::uint32_t height) {
  const auto& preset = watermark.fields;
  const std::uint32_t size = base_size(width, height, preset.size_percent);
  // The room the stamp has: the picture less the margins on the sides it is placed against; a
  // tile holds the whole text when it fits the picture.
  std::int64_t box_w = width, box_h = height;
  if (preset.mode != watermarks::WatermarkMode::Tiled) {
    const std::int64_t mx = std::max<std::int32_t>(0, to_offset(preset.margin_percent * width / 100.0));
    const std::int64_t my = std::max<std::int32_t>(0, to_offset(preset.margin_percent * height / 100.0));
    switch (preset.position) {
      case WatermarkPosition::TopCenter:
      case WatermarkPosition::MiddleCenter:
      case WatermarkPosition::BottomCenter: break;
      default: box_w -= mx;
    }
    switch (preset.position) {
      case WatermarkPosition::MiddleLeft:
      case WatermarkPosition::MiddleCenter:
      case WatermarkPosition::MiddleRight: break;
      default: box_h -= my;
    }
  }
  return fitted_text_size(preset.text_content.value_or("Watermark"), size, preset.rotation,
                          static_cast<std::uint32_t>(std::max<std::int64_t>(1, box_w)),
                          static_cast<std::uint32_t>(std::max<std::int64_t>(1, box_h)));
}

Result<Image> apply_watermark(const Image& image, const Watermark& watermark) {
  const auto& preset = watermark.fields;
  Image out = imaging::to_rgba8(image);
  if (out.empty()) return out;
  const std::uint32_t size = base_size(out.width, out.height, preset.size_percent);
  Result<Image> made = preset.watermark_type == watermarks::WatermarkType::Image
                           ? image_stamp(watermark, size)
                           : text_stamp(preset.text_content.value_or("Watermark"),
                                        parse_color(preset.text_color.value_or("#FFFFFF")), preset.opacity,
                                        laid_out_text_size(watermark, out.width, out.height));
  if (!made.ok()) return made.error();
  const Image stamp = rotate_stamp(made.value(), preset.rotation);
  if (stamp.empty()) return out;
  if (preset.mode == watermarks::WatermarkMode::Tiled) {
    for_each_tile(out.width, out.height, stamp.width, stamp.height, preset.tile_spacing_x, preset.tile_spacing_y,
                  [&](std::int64_t x, std::int64_t y) { blend(out, stamp, x, y); });
  } else {
    const Point at = place(preset.position, out.width, out.height, stamp.width, stamp.height, preset.margin_percent);
    blend(out, stamp, at.x, at.y);
  }
  return out;
}

}  // namespace kestrova::watermark_rendering
