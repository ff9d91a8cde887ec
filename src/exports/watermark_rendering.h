// Stamping a watermark preset onto a decoded picture, in memory: make the stamp (a line of text
// drawn with the built-in typeface and the installed ones for what it lacks, or the preset's
// picture), turn it, place it once or tile it, and blend it over red, green and blue. The
// picture's alpha is kept. No shared state of our own: the typefaces are opened and the preset's
// picture decoded on every call, so calls run on any thread (fontconfig, asked for fallback
// typefaces, is thread-safe).
//
// The presets accept any numbers, so every size here is bounded: the stamp's base size is at
// most the picture's shorter side, a stamp canvas (text or turned) holds at most
// kMaxStampPixels, and the gaps between tiles are never negative, so the tiles of one call never
// overlap and their number is bounded by the picture's area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "exports/watermarks.h"
#include "media/imaging.h"

namespace kestrova::watermark_rendering {

// 16 Mpx (64 MiB of RGBA): larger text or turned canvases are cut around their centre line.
inline constexpr std::uint64_t kMaxStampPixels = 16'777'216;
// A watermark is one line: its text is laid out, drawn, fitted and checked for missing
// characters up to this many bytes (whole characters), so a text of megabytes costs no more.
inline constexpr std::size_t kMaxTextBytes = 16'384;

// The picture converted to RGBA with the preset stamped on it; the same width and height.
Result<imaging::Image> apply_watermark(const imaging::Image& image, const watermarks::Watermark& watermark);

// ---- the steps, for callers that measure or test them ------------------------------------------

// min(W, H) × size_percent / 100, truncated, at least 10, at most the shorter side.
std::uint32_t base_size(std::uint32_t width, std::uint32_t height, double size_percent);

struct Rgb {
  std::uint8_t r = 255, g = 255, b = 255;
  bool operator==(const Rgb&) const = default;
};
// Leading number signs dropped; each of the first three pairs read as hexadecimal, a pair that
// is missing or does not read gives 255.
Rgb parse_color(std::string_view text);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};
// The top-left corner of a w × h stamp placed at `position` with the margin on a W × H picture.
Point place(watermarks::WatermarkPosition position, std::uint32_t width, std::uint32_t height, std::uint32_t w,
            std::uint32_t h, double margin_percent);
// Every tile's top-left corner in blending order (rows top to bottom, left to right).
std::vector<Point> tile_origins(std::uint32_t width, std::uint32_t height, std::uint32_t w, std::uint32_t h,
                                double spacing_x, double spacing_y);

// Nearest-neighbour turn about the centre (positive is clockwise on screen); |degrees| ≤ 0.1
// returns the stamp unchanged.
imaging::Image rotate_stamp(const imaging::Image& stamp, double degrees);

// The largest pixel size up to `size` at which the text's stamp, turned by `degrees`, fits a
// box_width × box_height box, so no part of the text falls outside the picture; 1 when none fits.
std::uint32_t fitted_text_size(std::string_view text, std::uint32_t size, double degrees, std::uint32_t box_width,
                               std::uint32_t box_height);
// The pixel size of a text preset's stamp on a width × height picture: the base size, made
// smaller when the turned stamp would not fit between the margins it is placed against.
std::uint32_t laid_out_text_size(const watermarks::Watermark& watermark, std::uint32_t width, std::uint32_t height);

// The stamp of a text preset (RGBA); fails only when the typeface does not parse. The text is
// shaped (joined letters, ligatures, marks) and laid out in display order (right-to-left scripts
// and mixed directions); a character the built-in typeface lacks is drawn from the first
// installed typeface fontconfig finds with it, and one that no typeface has as a box.
Result<imaging::Image> text_stamp(std::string_view text, Rgb color, double opacity, std::uint32_t size);

// The distinct characters of the text that no typeface can draw (spaces aside), each as UTF-8,
// in order of first appearance: they show as boxes.
std::vector<std::string> missing_glyphs(std::string_view text);

// Decodes picture bytes whose format is recognised from their content (JPEG, PNG, WebP, GIF,
// BMP, TIFF), with the decoders' 512 MiB limit. False with `error` set otherwise.
bool decode_picture(const std::vector<std::uint8_t>& bytes, imaging::Image& out, std::string& error);

}  // namespace kestrova::watermark_rendering
