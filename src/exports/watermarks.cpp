/*
 * Keeps watermark presets in the library's SQLite database and renders JPEG previews of them on a
 * picture. A command's JSON arguments are decoded into a CreateWatermarkInput, bound to an INSERT
 * or UPDATE, and the row is read back and returned as JSON. Previews take a stored preset or an
 * unsaved input, read the picture through a path check, stamp it and encode it. Each database
 * function opens its own connection and closes it before returning a result, so no connection is
 * shared between calls. The tables of names and the column list below tie JSON, enums and SQL
 * together by position.
 */
#include "exports/watermarks.h"

#include <sqlite3.h>

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/strict_json.h"
#include "exports/watermark_rendering.h"
#include "folders/folders.h"
#include "library/db.h"
#include "media/image_decoding.h"
#include "media/media_routes.h"

namespace kestrova::watermarks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Indexed by the enum's numeric value: type_name looks a name up with a cast, and read_field casts
// the found index back. Each of these three tables must therefore list its names in the order of
// its enum.
constexpr std::string_view kTypeNames[] = {"text", "image"};
constexpr std::string_view kModeNames[] = {"position", "tiled"};
constexpr std::string_view kPositionNames[] = {"top_left",    "top_center",    "top_right",
                                               "middle_left", "middle_center", "middle_right",
                                               "bottom_left", "bottom_center", "bottom_right"};
// The order is a contract: an input given as an array is read in it, and read_field and
// field_is_optional know the fields by these indices (0 is name, 7 position, 8 tile_spacing_x, 13
// margin_percent). Moving or inserting a name means changing both functions too.
constexpr const char* kFieldNames[] = {"name",           "watermark_type", "text_content",   "text_color",
                                       "image_data",     "image_format",   "mode",           "position",
                                       "tile_spacing_x", "tile_spacing_y", "size_percent",   "opacity",
                                       "rotation",       "margin_percent"};
constexpr std::size_t kFieldCount = std::size(kFieldNames);

// map_row reads these columns by number, with id as column 0, so each field sits one place after
// its index in kFieldNames: position is field 7 and column 8.
constexpr std::string_view kColumns =
    "id, name, watermark_type, text_content, text_color, image_data, image_format, mode, position, "
    "tile_spacing_x, tile_spacing_y, size_percent, opacity, rotation, margin_percent";

// ---- reading an input -----------------------------------------------------------------------

std::string describe(const json& v) {
  // Numbers go through dump() so that they show as JSON writes them, whereas a string is put
  // between quotes as it is, without escaping.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

ContextError invalid_type(const json& v, std::string_view expected) {
  return ContextError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Finds the index of a variant's name in a table. Besides a plain string it accepts an object with
// a single key whose value is null, so "tiled" and {"tiled": null} both give index 1 of
// kModeNames. Names are compared exactly, including case.
template <std::size_t N>
Outcome<std::size_t> read_variant(const json& v, const std::string_view (&names)[N]) {
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = &v.begin().key();
  } else {
    return invalid_type(v, "string or map");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (*text == names[i]) return i;
  }
  // The wording depends on the table's size: two names give "expected `text` or `image`", while
  // the nine positions give "expected one of `top_left`, `top_center`, ...".
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += N == 2 ? " or " : ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  return ContextError(
      fmt::format("unknown variant `{}`, expected {}{}", *text, N == 2 ? "" : "one of ", expected));
}

Outcome<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

// Whole numbers are accepted as well, so 10 reads as 10.0. No range is checked here; the rendering
// side bounds the sizes it derives from these values.
Outcome<double> read_number(const json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

// Reads a byte array written as JSON numbers; null gives an empty optional, whereas [] gives a
// present but empty vector. The first element that does not fit ends the reading with an error.
Outcome<std::optional<std::vector<std::uint8_t>>> read_bytes(const json& v) {
  if (v.is_null()) return std::optional<std::vector<std::uint8_t>>();
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v.size());
  for (const auto& e : v) {
    // nlohmann counts unsigned numbers as integers too, so the second test also sees them. A huge
    // unsigned value fails both: 18446744073709551615 is above 255 in the first and turns into -1
    // in the second.
    const bool in_range = (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) ||
                          (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255);
    if (!in_range) {
      // A whole number out of range, such as 256 or -1, is reported as an invalid value; 1.5 or
      // "7" is reported as an invalid type.
      return e.is_number_integer() ? ContextError(fmt::format("invalid value: {}, expected u8", describe(e)))
                                   : invalid_type(e, "u8");
    }
    bytes.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Fills one field from its value; nothing when it reads.
std::optional<ContextError> read_field(std::size_t index, const json& v, CreateWatermarkInput& out) {
  // Turns a reader's outcome into this function's answer. Each case takes the value out before
  // handing the outcome over, because the outcome is moved from here.
  auto fail = [](auto&& outcome) -> std::optional<ContextError> {
    if (outcome.ok()) return std::nullopt;
    return std::move(outcome).error();
  };
  switch (index) {
    case 0:
      if (!v.is_string()) return invalid_type(v, "a string");
      out.name = v.get<std::string>();
      return std::nullopt;
    case 1: {
      auto r = read_variant(v, kTypeNames);
      if (r.ok()) out.watermark_type = static_cast<WatermarkType>(r.value());
      return fail(std::move(r));
    }
    case 2: {
      auto r = read_optional_text(v);
      if (r.ok()) out.text_content = r.value();
      return fail(std::move(r));
    }
    case 3: {
      auto r = read_optional_text(v);
      if (r.ok()) out.text_color = r.value();
      return fail(std::move(r));
    }
    case 4: {
      auto r = read_bytes(v);
      if (r.ok()) out.image_data = std::move(r.value());
      return fail(std::move(r));
    }
    case 5: {
      auto r = read_optional_text(v);
      if (r.ok()) out.image_format = r.value();
      return fail(std::move(r));
    }
    case 6: {
      auto r = read_variant(v, kModeNames);
      if (r.ok()) out.mode = static_cast<WatermarkMode>(r.value());
      return fail(std::move(r));
    }
    case 7: {
      auto r = read_variant(v, kPositionNames);
      if (r.ok()) out.position = static_cast<WatermarkPosition>(r.value());
      return fail(std::move(r));
    }
    default: {
      auto r = read_number(v);
      if (!r.ok()) return std::move(r).error();
      // The six numbers take the indices 8 to 13 and are stored through this array, so index 10
      // lands in numbers[2], size_percent. The order must follow kFieldNames, and a new field that
      // is not a number needs its own case, or it would end up here.
      double* numbers[] = {&out.tile_spacing_x, &out.tile_spacing_y, &out.size_percent,
                           &out.opacity,        &out.rotation,       &out.margin_percent};
      *numbers[index - 8] = r.value();
      return std::nullopt;
    }
  }
}

// Indices 2 to 5 are text_content, text_color, image_data and image_format. Their readers accept
// null as well, so leaving one out of an object is not an error.
bool field_is_optional(std::size_t index) { return index >= 2 && index <= 5; }

// ---- rows -----------------------------------------------------------------------------------

// Maps one row of the fifteen columns; throws db::Error for a value of the wrong storage class.
Watermark map_row(const db::Statement& row) {
  sqlite3_stmt* raw = row.raw();
  // Every check of the storage class comes before the value is read: SQLite leaves the result of
  // sqlite3_column_type undefined once a read has converted the column.
  auto type = [&](int column) { return sqlite3_column_type(raw, column); };
  auto text = [&](int column) {
    if (type(column) == SQLITE_NULL) throw db::Error(fmt::format("column {} is NULL", column));
    return row.column_text(column);
  };
  auto number = [&](int column) {
    // Integers pass as well, since SQLite may hand back a whole number such as 50 as INTEGER,
    // depending on the column's declared type. Text and NULL are refused, where SQLite's own
    // conversion would quietly give 0.
    if (type(column) != SQLITE_FLOAT && type(column) != SQLITE_INTEGER) {
      throw db::Error(fmt::format("column {} is not a number", column));
    }
    return row.column_double(column);
  };
  Watermark w;
  if (type(0) != SQLITE_INTEGER) throw db::Error("column 0 is not an integer");
  w.id = row.column_int64(0);
  auto& f = w.fields;
  f.name = text(1);
  // An unknown name in the three enum columns is not an error: the type falls back to text, the
  // mode to position and the position to bottom right. A NULL there does throw.
  f.watermark_type = text(2) == "image" ? WatermarkType::Image : WatermarkType::Text;
  f.text_content = row.column_optional_text(3);
  f.text_color = row.column_optional_text(4);
  // NULL leaves image_data unset. A value of another class, such as text, is refused and not taken
  // for picture bytes.
  if (type(5) == SQLITE_BLOB) {
    f.image_data = row.column_blob(5);
  } else if (type(5) != SQLITE_NULL) {
    throw db::Error("column 5 is not a blob");
  }
  f.image_format = row.column_optional_text(6);
  f.mode = text(7) == "tiled" ? WatermarkMode::Tiled : WatermarkMode::Position;
  const std::string position = text(8);
  f.position = WatermarkPosition::BottomRight;
  for (std::size_t i = 0; i < std::size(kPositionNames); ++i) {
    if (position == kPositionNames[i]) f.position = static_cast<WatermarkPosition>(i);
  }
  f.tile_spacing_x = number(9);
  f.tile_spacing_y = number(10);
  f.size_percent = number(11);
  f.opacity = number(12);
  f.rotation = number(13);
  f.margin_percent = number(14);
  return w;
}

// Binds parameters 1 to 14, which INSERT and UPDATE both number in the same field order. UPDATE
// adds the id as parameter 15 after this call, so a new field here shifts that number and must be
// added to both statements.
void bind_input(db::Statement& statement, const CreateWatermarkInput& input) {
  statement.bind(1, input.name)
      .bind(2, type_name(input.watermark_type))
      .bind(3, input.text_content)
      .bind(4, input.text_color);
  // Without picture bytes the column becomes NULL, which map_row reads back as an unset optional,
  // so a text preset keeps no blob.
  if (input.image_data) {
    statement.bind_blob(5, *input.image_data);
  } else {
    statement.bind_null(5);
  }
  statement.bind(6, input.image_format)
      .bind(7, mode_name(input.mode))
      .bind(8, position_name(input.position))
      .bind(9, input.tile_spacing_x)
      .bind(10, input.tile_spacing_y)
      .bind(11, input.size_percent)
      .bind(12, input.opacity)
      .bind(13, input.rotation)
      .bind(14, input.margin_percent);
}

ErrorMetadata id_metadata(std::int64_t id) { return {{"watermark_id", std::to_string(id)}}; }

// JSON has no way to write NaN or infinity, so such a value is given out as null.
json number_json(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json bytes_json(const std::vector<std::uint8_t>& bytes) {
  json out = json::array();
  // The reserve goes to the underlying vector because json itself offers none. Each byte becomes
  // its own JSON number, so a large picture would otherwise make the array grow many times.
  out.get_ref<json::array_t&>().reserve(bytes.size());
  for (auto b : bytes) out.push_back(b);
  return out;
}

}  // namespace

std::string_view type_name(WatermarkType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view mode_name(WatermarkMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view position_name(WatermarkPosition position) {
  return kPositionNames[static_cast<std::size_t>(position)];
}

// Accepts an object keyed by field name or an array of all fourteen values in the order of
// kFieldNames. Stops at the first field that does not read.
Outcome<CreateWatermarkInput> decode_create_watermark_input(const json& value) {
  CreateWatermarkInput out;
  if (value.is_object()) {
    bool seen[kFieldCount] = {};
    // Keys that match no field are skipped without an error. json keeps its object keys sorted, so
    // when several fields are wrong, the one reported is the first by name and not the first in
    // the caller's text.
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (key != kFieldNames[i]) continue;
        if (auto failure = read_field(i, v, out)) return std::move(*failure);
        seen[i] = true;
      }
    }
    // Runs after the fields present have been read, so a wrong value is reported before a missing
    // field. Here the order is that of kFieldNames: an empty object is reported as missing `name`.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (!seen[i] && !field_is_optional(i)) return ContextError(fmt::format("missing field `{}`", kFieldNames[i]));
    }
    return out;
  }
  if (value.is_array()) {
    // In an array no field can be left out, so an unset optional one must be written as null.
    // Thirteen elements give the message with the expected count, fifteen the one asking for
    // fewer.
    if (value.size() != kFieldCount) {
      return ContextError(value.size() < kFieldCount
                              ? fmt::format("invalid length {}, expected struct CreateWatermarkInput with 14 elements",
                                            value.size())
                              : fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (auto failure = read_field(i, value[i], out)) return std::move(*failure);
    }
    return out;
  }
  return invalid_type(value, "struct CreateWatermarkInput");
}

Outcome<CreateWatermarkInput> parse_create_watermark_input(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  return decode_create_watermark_input(parsed.value());
}

// The ordered type writes the fields in the order they are set here. The picture's bytes are
// included in full, so a list of presets carries every stored picture.
nlohmann::ordered_json to_json(const Watermark& watermark) {
  const auto& f = watermark.fields;
  auto optional_text = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
  nlohmann::ordered_json out;
  out["id"] = watermark.id;
  out["name"] = f.name;
  out["watermark_type"] = type_name(f.watermark_type);
  out["text_content"] = optional_text(f.text_content);
  out["text_color"] = optional_text(f.text_color);
  out["image_data"] = f.image_data ? bytes_json(*f.image_data) : json(nullptr);
  out["image_format"] = optional_text(f.image_format);
  out["mode"] = mode_name(f.mode);
  out["position"] = position_name(f.position);
  out["tile_spacing_x"] = number_json(f.tile_spacing_x);
  out["tile_spacing_y"] = number_json(f.tile_spacing_y);
  out["size_percent"] = number_json(f.size_percent);
  out["opacity"] = number_json(f.opacity);
  out["rotation"] = number_json(f.rotation);
  out["margin_percent"] = number_json(f.margin_percent);
  return out;
}

Result<Watermark> get_watermark(const fs::path& library_dir, std::int64_t watermark_id) {
  constexpr std::string_view kMethod = "get_watermark";
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  // Kept in an optional so that it can be finalized before the connection closes, as sqlite3_close
  // refuses while a statement is still alive. On the early returns the order of declaration does
  // the same: the statement is destroyed before the connection.
  std::optional<db::Statement> select;
  try {
    select.emplace(conn.prepare(fmt::format("SELECT {} FROM watermarks WHERE id = ?1", kColumns)));
  } catch (const db::Error& e) {
    return db::to_app_error(e, kMethod, id_metadata(watermark_id), "Failed to prepare watermark query",
                            "Unable to get watermark");
  }
  Watermark found;
  // Preparing and reading have separate try blocks so that their failures carry different
  // messages. A missing row is thrown as db::Error to share the path of an unreadable one: both
  // answer "Watermark not found".
  try {
    select->bind(1, watermark_id);
    if (!select->step()) throw db::Error("Query returned no rows");
    found = map_row(*select);
  } catch (const db::Error& e) {
    return db::to_app_error(e, kMethod, id_metadata(watermark_id), "Failed to get watermark", "Watermark not found",
                            "Please try again or select a different watermark");
  }
  select.reset();
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return found;
}

Result<std::vector<Watermark>> list_watermarks(const fs::path& library_dir) {
  constexpr std::string_view kMethod = "list_watermarks";
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::optional<db::Statement> select;
  try {
    // Newest first. Rows with the same created_at come in no fixed order, as there is no second
    // sort key.
    select.emplace(conn.prepare(fmt::format("SELECT {} FROM watermarks ORDER BY created_at DESC", kColumns)));
  } catch (const db::Error& e) {
    return db::to_app_error(e, kMethod, {}, "Failed to prepare watermarks query", "Unable to list watermarks");
  }
  std::vector<Watermark> out;
  // One row that map_row refuses fails the whole list; the rows read before it are dropped.
  try {
    while (select->step()) out.push_back(map_row(*select));
  } catch (const db::Error& e) {
    return db::to_app_error(e, kMethod, {}, "Failed to read watermark data", "Unable to process watermark information");
  }
  select.reset();
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return out;
}

// Returns the row as it was stored, by reading it back through get_watermark on a second
// connection, and not a copy of the input. The name is not checked here; the command does that.
Result<Watermark> create_watermark(const fs::path& library_dir, const CreateWatermarkInput& input) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::int64_t id = 0;
  try {
    auto insert = conn.prepare(
        "INSERT INTO watermarks (name, watermark_type, text_content, text_color, image_data, image_format, mode, "
        "position, tile_spacing_x, tile_spacing_y, size_percent, opacity, rotation, margin_percent) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    bind_input(insert, input);
    insert.run();
    // The id belongs to the connection that did the insert, so it must be taken before that
    // connection closes.
    id = conn.last_insert_rowid();
  } catch (const db::Error& e) {
    return db::to_app_error(e, "create_watermark", {}, "Failed to create watermark", "Unable to create watermark");
  }
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return get_watermark(library_dir, id);
}

// Replaces every field, so an optional one left unset in the input clears the stored value. An id
// without a row changes nothing in the UPDATE and shows up in the read that follows, as "Watermark
// not found".
Result<Watermark> update_watermark(const fs::path& library_dir, std::int64_t watermark_id,
                                   const CreateWatermarkInput& input) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  try {
    auto update = conn.prepare(
        "UPDATE watermarks SET name = ?1, watermark_type = ?2, text_content = ?3, text_color = ?4, image_data = ?5, "
        "image_format = ?6, mode = ?7, position = ?8, tile_spacing_x = ?9, tile_spacing_y = ?10, size_percent = ?11, "
        "opacity = ?12, rotation = ?13, margin_percent = ?14 WHERE id = ?15");
    bind_input(update, input);
    update.bind(15, watermark_id);
    update.run();
  } catch (const db::Error& e) {
    return db::to_app_error(e, "update_watermark", id_metadata(watermark_id), "Failed to update watermark",
                            "Unable to update watermark");
  }
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return get_watermark(library_dir, watermark_id);
}

Result<void> delete_watermark(const fs::path& library_dir, std::int64_t watermark_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  try {
    // The number of rows removed is not looked at here, so an id that no row has is not reported
    // by this function itself.
    conn.execute("DELETE FROM watermarks WHERE id = ?1", watermark_id);
  } catch (const db::Error& e) {
    return db::to_app_error(e, "delete_watermark", id_metadata(watermark_id), "Failed to delete watermark",
                            "Unable to delete watermark");
  }
  return db::close_database(std::move(conn));
}

// Runs the whole preview in memory: read the picture, stamp it, flatten it, encode it as JPEG.
// Nothing is written to the library. The method name is passed in because two commands share this
// function and their errors should name the right one.
Result<std::vector<std::uint8_t>> render_preview(const fs::path& library_dir, const std::string& image_path,
                                                 const Watermark& watermark, std::string_view method_name) {
  try {
    ErrorMetadata read_metadata{{"image_path", image_path}};
    // An id of 0 marks an input that has not been saved, so the error details leave the id out.
    if (watermark.id != 0) read_metadata["watermark_id"] = std::to_string(watermark.id);
    auto decoded = read_page_image(library_dir, image_path, method_name, std::move(read_metadata));
    if (!decoded.ok()) return decoded.error();
    auto stamped = watermark_rendering::apply_watermark(decoded->image, watermark);
    if (!stamped.ok()) return stamped.error();
    // JPEG holds no transparency, so the alpha that apply_watermark keeps is resolved against
    // white first.
    const imaging::Image rgb = imaging::flatten(std::move(stamped.value()), imaging::kWhite);
    std::vector<std::uint8_t> jpeg;
    std::string error;
    if (!imaging::encode_jpeg(rgb, 75, jpeg, error)) {
      ErrorMetadata metadata{{"image_path", image_path}};
      if (watermark.id != 0) metadata["watermark_id"] = std::to_string(watermark.id);
      return app_error_from_image(error, method_name, std::move(metadata), "Failed to encode preview",
                                  "Unable to generate preview", "Please try again");
    }
    return jpeg;
  } catch (const std::exception& e) {
    // The worker did not finish normally (out of memory, a fault of a decoder): nothing changed.
    return app_error_from_join(e.what(), method_name, {}, "Task failed", "Preview generation failed",
                               "Please try again");
  }
}

Result<std::optional<std::string>> get_random_preview_image(const fs::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::optional<std::string> path;
  try {
    // Sorts all rows by a random key to pick one, so the cost grows with the table. Unlike a
    // failed query, a failure to open or close the database is still returned as an error.
    path = conn.query_text("SELECT path FROM images ORDER BY RANDOM() LIMIT 1");
  } catch (const db::Error&) {
    path.reset();  // an unreadable table answers "no picture", like an empty one
  }
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return path;
}

namespace {

constexpr std::string_view kOutside = "the path is neither in a library folder nor picked in a dialog";

// Gives a refused path and a failed read the same user messages; the cause text is what tells them
// apart.
AppError refuse_page_file(std::string_view cause, std::string_view method, ErrorMetadata metadata) {
  return app_error_from_io(cause, method, std::move(metadata), "Failed to read image file",
                           "Unable to read the selected image", "Please try a different image");
}

// The page may name files in the library's folders and the paths picked in a dialog, never one of
// the library directory itself (the database, the vault), even though the asset scheme serves
// thumbnails from it. The name is checked before the open and what was opened after it: the name
// may lead elsewhere by the time it is opened.
BasicOutcome<file_io::ReadOnlyFile, std::string> open_page_file(const fs::path& library_dir, const std::string& path) {
  std::error_code ec;
  const fs::path library = fs::weakly_canonical(library_dir, ec);
  // Decides on the resolved path, so a link in an allowed folder that leads into the library
  // directory is refused. The same test is handed to open_checked, which keeps the check by name
  // and the one after opening in step.
  const auto readable = [&](const fs::path& candidate) {
    if (!media_routes::asset_scope().allows(candidate)) return false;
    std::error_code resolve_error;
    const fs::path resolved = fs::weakly_canonical(candidate, resolve_error);
    if (resolve_error) return false;
    auto rel = resolved.lexically_relative(library);
    // Compares whole path parts. With the library at /a/lib, /a/lib/x gives "x" and is refused, as
    // is the directory itself, which gives "."; /a/lib2/x gives "../lib2/x" and passes, though it
    // begins with the same characters.
    return rel.empty() || *rel.begin() == "..";
  };
  if (path.empty() || !readable(path)) return std::string(kOutside);
  auto opened = file_io::open_checked(path, readable);
  if (!opened) return opened.error().outside ? std::string(kOutside) : opened.error().cause;
  return std::move(opened.value());
}

}  // namespace

// A remote locator goes straight to read_image, without the path check and without the metadata,
// which serves the refusal of local files.
Result<image_decoding::DecodedImage> read_page_image(const fs::path& library_dir, const std::string& path,
                                                     std::string_view method, ErrorMetadata metadata) {
  if (image_decoding::is_remote_locator(path)) return image_decoding::read_image(path);
  auto opened = open_page_file(library_dir, path);
  if (!opened) return refuse_page_file(opened.error(), method, std::move(metadata));
  // Decoded through the checked descriptor, by the format the asked name gives.
  return image_decoding::read_local_image(fmt::format("/proc/self/fd/{}", opened.value().fd()),
                                          image_decoding::lowercase_extension(path));
}

// Returns the file's bytes undecoded, after the same path check as previews. Remote locators get
// no special treatment here and are handled as file paths.
Result<std::vector<std::uint8_t>> read_image_file(const fs::path& library_dir, const std::string& path) {
  auto opened = open_page_file(library_dir, path);
  if (!opened) return refuse_page_file(opened.error(), "read_image_file", {{"file_path", path}});
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!file_io::read_whole(opened.value(), bytes, error)) {
    return refuse_page_file(error, "read_image_file", {{"file_path", path}});
  }
  return bytes;
}

// Adds the command bodies, which turn JSON arguments into calls of the functions above and their
// results back into JSON. A missing or wrongly typed argument makes at() or get() throw, and the
// bodies do not catch that themselves.
void register_watermark_commands(CommandBodies& bodies) {
  // Shared by the three commands that take an input, which copy it into their captures because the
  // bodies are kept after this function returns.
  auto input_of = [](const json& args, std::string_view method) -> Result<CreateWatermarkInput> {
    auto decoded = decode_create_watermark_input(args.at("input"));
    if (!decoded.ok()) {
      return app_error_from_str(decoded.error().full_text(), method, {}, "Invalid watermark input",
                                "Invalid watermark settings", "Please try again");
    }
    return std::move(decoded.value());
  };
  bodies.add("list_watermarks", [](AppServices& app, const json&) -> Result<json> {
    auto list = list_watermarks(app.library_dir);
    if (!list.ok()) return list.error();
    json out = json::array();
    // Converting to plain json sorts the keys, so the field order of to_json is not kept in a
    // command's answer.
    for (const auto& w : list.value()) out.push_back(json(to_json(w)));
    return out;
  });
  bodies.add("get_watermark", [](AppServices& app, const json& args) -> Result<json> {
    auto found = get_watermark(app.library_dir, args.at("watermarkId").get<std::int64_t>());
    if (!found.ok()) return found.error();
    return json(to_json(found.value()));
  });
  bodies.add("create_watermark", [input_of](AppServices& app, const json& args) -> Result<json> {
    auto input = input_of(args, "create_watermark");
    if (!input.ok()) return input.error();
    // The name rules are applied before the database is opened, length first. They stand in the
    // command bodies, so code that calls create_watermark directly has to apply them itself.
    if (folders::name_too_long(input->name)) {
      return app_error_from_str(kWatermarkNameTooLong, "create_watermark", {}, kWatermarkNameTooLong,
                                kWatermarkNameTooLong, "Choose a shorter watermark name");
    }
    // An empty name also gives npos, so this one test covers both "" and a name of blanks. The
    // name is stored as typed, without trimming.
    if (input->name.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      return app_error_from_str("watermark name is empty", "create_watermark", {}, "Watermark name is empty",
                                kWatermarkNameEmpty, "Enter a name and try again");
    }
    auto created = create_watermark(app.library_dir, input.value());
    if (!created.ok()) return created.error();
    return json(to_json(created.value()));
  });
  bodies.add("update_watermark", [input_of](AppServices& app, const json& args) -> Result<json> {
    auto input = input_of(args, "update_watermark");
    if (!input.ok()) return input.error();
    if (folders::name_too_long(input->name)) {
      return app_error_from_str(kWatermarkNameTooLong, "update_watermark", {}, kWatermarkNameTooLong,
                                kWatermarkNameTooLong, "Choose a shorter watermark name");
    }
    if (input->name.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      return app_error_from_str("watermark name is empty", "update_watermark", {}, "Watermark name is empty",
                                kWatermarkNameEmpty, "Enter a name and try again");
    }
    auto updated = update_watermark(app.library_dir, args.at("watermarkId").get<std::int64_t>(), input.value());
    if (!updated.ok()) return updated.error();
    return json(to_json(updated.value()));
  });
  bodies.add("delete_watermark", [](AppServices& app, const json& args) -> Result<json> {
    auto deleted = delete_watermark(app.library_dir, args.at("watermarkId").get<std::int64_t>());
    if (!deleted.ok()) return deleted.error();
    return json(nullptr);
  });
  bodies.add("generate_watermark_preview", [](AppServices& app, const json& args) -> Result<json> {
    auto preset = get_watermark(app.library_dir, args.at("watermarkId").get<std::int64_t>());
    if (!preset.ok()) return preset.error();
    auto jpeg = render_preview(app.library_dir, args.at("imagePath").get<std::string>(), preset.value(),
                               "generate_watermark_preview");
    if (!jpeg.ok()) return jpeg.error();
    return bytes_json(jpeg.value());
  });
  // Previews settings that are still being edited. The name rules of create and update are not
  // applied, so a blank name is accepted, but the name field itself must be present for the input
  // to decode.
  bodies.add("generate_watermark_preview_from_input", [input_of](AppServices& app, const json& args) -> Result<json> {
    constexpr std::string_view kMethod = "generate_watermark_preview_from_input";
    auto input = input_of(args, kMethod);
    if (!input.ok()) return input.error();
    auto jpeg = render_preview(app.library_dir, args.at("imagePath").get<std::string>(),
                               Watermark{0, std::move(input.value())}, kMethod);
    if (!jpeg.ok()) return jpeg.error();
    return bytes_json(jpeg.value());
  });
  // The watermark editor names the characters a text preset would draw as boxes.
  bodies.add("find_missing_watermark_glyphs", [](AppServices&, const json& args) -> Result<json> {
    return json(watermark_rendering::missing_glyphs(args.at("text").get<std::string>()));
  });
  bodies.add("get_random_preview_image", [](AppServices& app, const json&) -> Result<json> {
    auto path = get_random_preview_image(app.library_dir);
    if (!path.ok()) return path.error();
    // With no picture to offer the answer is null and not an error.
    return path.value() ? json(*path.value()) : json(nullptr);
  });
  bodies.add("read_image_file", [](AppServices& app, const json& args) -> Result<json> {
    auto bytes = read_image_file(app.library_dir, args.at("filePath").get<std::string>());
    if (!bytes.ok()) return bytes.error();
    return bytes_json(bytes.value());
  });
}

}  // namespace kestrova::watermarks
