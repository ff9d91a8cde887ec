/*
 * Converts search hits between three forms: a row of a result query, a MediaSearchResult, and
 * JSON. Rows pass through checked column readers that raise db::Error where SQLite would quietly
 * convert a value, while JSON passes through strict typed readers and a field lookup that raise
 * std::runtime_error. The column list built here and the row decoder agree by position alone, and
 * browse_media spells out the same fifteen columns, so a change to one must be made in all three.
 * Nothing is shared between calls.
 */
#include "search/search_results.h"

#include <sqlite3.h>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "base/file_io.h"

namespace kestrova::search {
namespace {

using nlohmann::json;

// ---- row reading -----------------------------------------------------------------------------

[[noreturn]] void column_error(int column, std::string_view what) {
  throw db::Error(fmt::format("Invalid column type {} at index: {}", what, column));
}

// The range is tested first because SQLite leaves the result undefined for an index outside the
// row. The type must also be asked before the value is read, since a converting read can change
// what SQLite reports.
int checked_type(const db::Statement& row, int column) {
  if (column < 0 || column >= row.column_count()) throw db::Error(fmt::format("Invalid column index: {}", column));
  return sqlite3_column_type(row.raw(), column);
}

// An integer is refused, not turned into digits, which is why the queries cast their time columns
// to TEXT.
std::string text_column(const db::Statement& row, int column) {
  int type = checked_type(row, column);
  if (type != SQLITE_TEXT) column_error(column, type == SQLITE_NULL ? "Null" : "non-text");
  return row.column_text(column);
}

std::optional<std::string> optional_text_column(const db::Statement& row, int column) {
  if (checked_type(row, column) == SQLITE_NULL) return std::nullopt;
  return text_column(row, column);
}

std::optional<std::int64_t> optional_int_column(const db::Statement& row, int column) {
  int type = checked_type(row, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) column_error(column, "non-integer");
  return row.column_int64(column);
}

// SQLite may hand back a whole number as INTEGER, so a distance of 0 is accepted as 0.0; NULL and
// text raise an error.
double real_column(const db::Statement& row, int column) {
  int type = checked_type(row, column);
  if (type == SQLITE_FLOAT) return row.column_double(column);
  if (type == SQLITE_INTEGER) return static_cast<double>(row.column_int64(column));
  column_error(column, type == SQLITE_NULL ? "Null" : "non-real");
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- JSON decoding ---------------------------------------------------------------------------

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw std::runtime_error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

std::string as_string(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

// The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
// literals as unsigned. So -5 takes the signed branch and 5 the unsigned one, where
// 9223372036854775808 is refused instead of wrapping to a negative value. A float such as 5.0 is
// refused as well.
std::optional<std::int64_t> as_optional_i64(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw std::runtime_error(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  invalid_type(v, "i64");
}

std::optional<std::string> as_optional_string(const json& v) {
  if (v.is_null()) return std::nullopt;
  return as_string(v);
}

double as_f64(const json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

bool as_bool(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// A record's fields by name (object form) or by position (array form), in declaration order.
class Fields {
 public:
  // The array form needs exactly one element per name, so an optional field may be missing from an
  // object but not from an array: a DeviceResult of three elements fails although last_seen_at is
  // optional. Unknown keys of an object are ignored.
  Fields(const json& value, std::string_view record, std::vector<std::string_view> names)
      : value_(value), names_(std::move(names)) {
    if (value.is_array()) {
      if (value.size() < names_.size()) {
        throw std::runtime_error(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                             record, names_.size()));
      }
      if (value.size() > names_.size()) {
        throw std::runtime_error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
      }
    } else if (!value.is_object()) {
      invalid_type(value, fmt::format("struct {}", record));
    }
  }

  // The field's value, or nullptr when an object lacks it.
  const json* find(std::string_view name) const {
    // The constructor has matched the array's size to the names, so the index is in range.
    if (value_.is_array()) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return &value_[i];
      }
      return nullptr;
    }
    auto it = value_.find(std::string(name));
    return it == value_.end() ? nullptr : &*it;
  }

  // Only absence fails here; a field present as null is passed on, and the typed reader decides.
  const json& required(std::string_view name) const {
    if (const json* v = find(name)) return *v;
    throw std::runtime_error(fmt::format("missing field `{}`", name));
  }

 private:
  // Held by reference: the JSON value must outlive this object and the pointers it hands out.
  const json& value_;
  std::vector<std::string_view> names_;
};

}  // namespace

// Takes the last real component, with both slashes as separators on every platform:
// "C:\photos\a.jpg" gives "a.jpg" and "a/b/." gives "b". Where no name remains, as for "C:\" or
// "a/..", the whole text comes back unchanged.
std::string file_name_of(std::string_view text) {
  std::string_view rest = text;
  // A drive ("C:") or UNC ("\\server\share") prefix is not a component.
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    // Each pass drops one part and the separators after it: "\\srv\share\x.jpg" loses "srv\", then
    // "share\". Without this, a bare share would yield its share name as a file name.
    for (int part = 0; part < 2; ++part) {  // server and share
      std::size_t end = 0;
      while (end < rest.size() && !is_sep(rest[end])) ++end;
      rest.remove_prefix(end);
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    }
  }
  std::string_view last;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    // A trailing separator produces one empty part at the end, which must not replace the name
    // already found.
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return std::string(text);
  return std::string(last);
}

// The device test comes first, so it outranks the locator: a "zelm-cloud:" locator is unspecified
// only on other devices.
std::string availability_of(std::string_view device_id, std::string_view locator) {
  if (device_id == "cloud:onedrive") return "local_device";
  if (has_prefix(locator, "apple-photos:")) return "local_device";
  if (has_prefix(locator, "zelm-cloud:")) return "device_unspecified";
  return "local_device";
}

// These two kinds of locator are not file paths, so they are answered by prefix without a file
// lookup.
bool is_available(std::string_view locator) {
  if (has_prefix(locator, "apple-photos:") || has_prefix(locator, "zelm-cloud:")) return true;
  return file_io::reaches(std::string(locator));
}

// The distance becomes SQL text at index 6, not a bound value, so it must be an expression written
// by the program. The query has to supply the aliases a, d and s.
std::string result_columns(std::string_view distance) {
  return fmt::format(
      "a.id, a.media_type, a.filename, a.locator, CAST(a.captured_at AS TEXT), a.duration_ms, {}, d.id, d.name, "
      "d.platform, d.last_seen_at, s.id, s.display_name, s.kind, CAST(a.modified_at AS TEXT)",
      distance);
}

// The locator and device id are read before the availability fields that are worked out from them.
// The segment start comes from the caller, as no column carries it.
MediaSearchResult media_search_result_from_row(const db::Statement& row, std::optional<std::int64_t> segment_start_ms) {
  MediaSearchResult r;
  r.asset_id = text_column(row, 0);
  r.locator = text_column(row, 3);
  r.filename = file_name_of(text_column(row, 2));
  r.device.id = text_column(row, 7);
  r.open_uri = "kestrova://asset/" + r.asset_id;
  r.media_type = text_column(row, 1);
  r.available = is_available(r.locator);
  r.availability = availability_of(r.device.id, r.locator);
  r.captured_at = optional_text_column(row, 4);
  r.modified_at = optional_text_column(row, 14);
  r.duration_ms = optional_int_column(row, 5);
  r.distance = real_column(row, 6);
  r.device.name = text_column(row, 8);
  r.device.platform = text_column(row, 9);
  r.device.last_seen_at = optional_int_column(row, 10);
  r.source.id = text_column(row, 11);
  r.source.display_name = text_column(row, 12);
  r.source.kind = text_column(row, 13);
  r.segment_start_ms = segment_start_ms;
  return r;
}

nlohmann::json media_search_result_json(const MediaSearchResult& r) {
  auto or_null = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  // The library makes an object of a list whose elements are all pairs starting with a string; any
  // other element would turn it into an array.
  json device = {{"id", r.device.id},
                 {"name", r.device.name},
                 {"platform", r.device.platform},
                 {"last_seen_at", or_null(r.device.last_seen_at)}};
  json source = {{"id", r.source.id}, {"display_name", r.source.display_name}, {"kind", r.source.kind}};
  // Empty optionals are written as null, so their keys stay present. A distance that is infinite
  // or NaN also becomes null, as JSON has no such numbers.
  return json{{"asset_id", r.asset_id},
              {"availability", r.availability},
              {"captured_at", or_null(r.captured_at)},
              {"device", device},
              {"distance", std::isfinite(r.distance) ? json(r.distance) : json(nullptr)},
              {"duration_ms", or_null(r.duration_ms)},
              {"filename", r.filename},
              {"locator", r.locator},
              {"media_type", r.media_type},
              {"open_uri", r.open_uri},
              {"segment_start_ms", or_null(r.segment_start_ms)},
              {"source", source}};
}

DeviceResult device_result_from_json(const json& value) {
  Fields f(value, "DeviceResult", {"id", "name", "platform", "last_seen_at"});
  DeviceResult d;
  d.id = as_string(f.required("id"));
  d.name = as_string(f.required("name"));
  d.platform = as_string(f.required("platform"));
  if (const json* v = f.find("last_seen_at")) d.last_seen_at = as_optional_i64(*v);
  return d;
}

SourceResult source_result_from_json(const json& value) {
  Fields f(value, "SourceResult", {"id", "display_name", "kind"});
  // Filled by position with three strings, so a swapped pair would still compile.
  return {as_string(f.required("id")), as_string(f.required("display_name")), as_string(f.required("kind"))};
}

MediaSearchResult media_search_result_from_json(const json& value) {
  // The order of these names is the array form's layout; inserting one shifts every later
  // position.
  Fields f(value, "MediaSearchResult",
           {"asset_id", "media_type", "filename", "locator", "captured_at", "modified_at", "duration_ms",
            "segment_start_ms", "distance", "available", "availability", "device", "source", "open_uri"});
  MediaSearchResult r;
  r.asset_id = as_string(f.required("asset_id"));
  r.media_type = as_string(f.required("media_type"));
  r.filename = as_string(f.required("filename"));
  r.locator = as_string(f.required("locator"));
  if (const json* v = f.find("captured_at")) r.captured_at = as_optional_string(*v);
  if (const json* v = f.find("modified_at")) r.modified_at = as_optional_string(*v);
  if (const json* v = f.find("duration_ms")) r.duration_ms = as_optional_i64(*v);
  if (const json* v = f.find("segment_start_ms")) r.segment_start_ms = as_optional_i64(*v);
  r.distance = as_f64(f.required("distance"));
  // An absent key keeps the member's default, but null is refused here, unlike in the optional
  // fields above.
  if (const json* v = f.find("available")) r.available = as_bool(*v);
  if (const json* v = f.find("availability")) r.availability = as_string(*v);
  r.device = device_result_from_json(f.required("device"));
  r.source = source_result_from_json(f.required("source"));
  r.open_uri = as_string(f.required("open_uri"));
  return r;
}

std::vector<MediaSearchResult> media_search_results_from_json(const json& value) {
  // Without this test null would decode as an empty list and an object as the list of its values.
  // One bad element fails the whole list.
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<MediaSearchResult> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(media_search_result_from_json(element));
  return out;
}

}  // namespace kestrova::search
