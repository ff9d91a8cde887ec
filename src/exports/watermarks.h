// Watermark presets: the rows of `watermarks`, their records and JSON forms, the five preset
// commands, and the previews that render a preset (stored or not yet saved) onto a library
// picture. The rendering itself is watermark_rendering.h.
//
// Every operation opens its own connection and runs one statement in autocommit: a preset
// command can never leave anything half done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/types.h"
#include "media/image_decoding.h"

namespace kestrova::watermarks {

// The names of the commands are capped as folder names are (folders::name_too_long).
inline constexpr std::string_view kWatermarkNameTooLong = "Watermark names must contain at most 200 characters";
inline constexpr std::string_view kWatermarkNameEmpty = "Please enter a name for the watermark";

enum class WatermarkType { Text, Image };
enum class WatermarkMode { Position, Tiled };
enum class WatermarkPosition {
  TopLeft,
  TopCenter,
  TopRight,
  MiddleLeft,
  MiddleCenter,
  MiddleRight,
  BottomLeft,
  BottomCenter,
  BottomRight,
};

std::string_view type_name(WatermarkType type);
std::string_view mode_name(WatermarkMode mode);
std::string_view position_name(WatermarkPosition position);

// What the front end sends to create or update a preset; the commands store it as given.
struct CreateWatermarkInput {
  std::string name;
  WatermarkType watermark_type = WatermarkType::Text;
  std::optional<std::string> text_content;
  std::optional<std::string> text_color;
  std::optional<std::vector<std::uint8_t>> image_data;
  std::optional<std::string> image_format;
  WatermarkMode mode = WatermarkMode::Position;
  WatermarkPosition position = WatermarkPosition::BottomRight;
  double tile_spacing_x = 25.0;
  double tile_spacing_y = 25.0;
  double size_percent = 10.0;
  double opacity = 80.0;
  double rotation = 0.0;
  double margin_percent = 5.0;

  bool operator==(const CreateWatermarkInput&) const = default;
};

// A stored preset; the preview of unsaved settings uses id 0.
struct Watermark {
  std::int64_t id = 0;
  CreateWatermarkInput fields;

  bool operator==(const Watermark&) const = default;
};

// Reads an input from a JSON value: an object by key (unknown keys ignored, optional texts and
// bytes absent or null) or an array of the fourteen values in field order; an enumeration is
// its variant's name, or an object whose one key is that name. Failures use the reader's texts
// ("missing field `opacity`", "invalid length 3, expected struct CreateWatermarkInput with 14
// elements", "unknown variant `x`, expected `text` or `image`").
Outcome<CreateWatermarkInput> decode_create_watermark_input(const nlohmann::json& value);
// The same from JSON text, where a key given twice is refused ("duplicate field `name`").
Outcome<CreateWatermarkInput> parse_create_watermark_input(std::string_view text);

// {"id", "name", "watermark_type", …, "margin_percent"} in this order; absent values are null,
// image_data an array of byte values, a number that is not finite is null.
nlohmann::ordered_json to_json(const Watermark& watermark);

Result<Watermark> get_watermark(const std::filesystem::path& library_dir, std::int64_t watermark_id);
Result<std::vector<Watermark>> list_watermarks(const std::filesystem::path& library_dir);
Result<Watermark> create_watermark(const std::filesystem::path& library_dir, const CreateWatermarkInput& input);
// An id without a row changes nothing and fails with the lookup's "Watermark not found".
Result<Watermark> update_watermark(const std::filesystem::path& library_dir, std::int64_t watermark_id,
                                   const CreateWatermarkInput& input);
// An id without a row is no error.
Result<void> delete_watermark(const std::filesystem::path& library_dir, std::int64_t watermark_id);

// The preview: the picture at its full size, stamped, alpha dropped, JPEG quality 75. The
// operation name of the records built here is `method_name` ("generate_watermark_preview" or
// "generate_watermark_preview_from_input"). The picture is read by read_page_image.
Result<std::vector<std::uint8_t>> render_preview(const std::filesystem::path& library_dir,
                                                 const std::string& image_path, const Watermark& watermark,
                                                 std::string_view method_name);

// A path of any `images` row, chosen at random; nothing when the library has none.
Result<std::optional<std::string>> get_random_preview_image(const std::filesystem::path& library_dir);

// The whole file, for a path inside a library folder or one the user picked in a dialog; any
// other path is refused like an unreadable file, so the page cannot read arbitrary files.
Result<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& library_dir, const std::string& path);

// A picture a command of the page names (a preview's or a reimagine's source), decoded. A cloud or
// Photos locator is read through its resolver; a local path is refused as read_image_file refuses
// it, with operation `method` and `metadata`, and the file decoded is the very file checked.
Result<image_decoding::DecodedImage> read_page_image(const std::filesystem::path& library_dir,
                                                     const std::string& path, std::string_view method,
                                                     ErrorMetadata metadata);

void register_watermark_commands(CommandBodies& bodies);

}  // namespace kestrova::watermarks
