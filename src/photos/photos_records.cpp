/*
 * Turns JSON asset and album records into typed values, or into an error that names what did not
 * fit. An asset or album may arrive as an object with named fields or as an array whose positions
 * carry the same fields. Both asset forms pass through one setter driven by the field table, and
 * an asset's nested albums go through the same list decoder as a top-level album list. Decoding
 * stops at the first failure and hands back no partial result. The lookup at the end works on the
 * raw JSON and needs no decoding first.
 */
#include "photos/photos_records.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kestrova::photos {
namespace {

using nlohmann::json;

// The order is a contract: an index here is the element's position in the array form, the case
// number in set_asset_field and the index in the required-field check of decode_asset. Moving or
// inserting a name means changing all three.
constexpr std::array<std::string_view, 13> kAssetFields = {
    "id",       "media_type", "filename", "created_at", "modified_at",   "width", "height",
    "duration_ms", "latitude", "longitude", "favorite", "is_live_photo", "albums"};

// The library's type_name() says "number" for every numeric value, so integers and floats are told
// apart first.
std::string kind_of(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "floating point";
  return v.type_name();
}

ContextError invalid_type(std::string_view field, const json& v, std::string_view expected) {
  return ContextError(fmt::format("invalid type for `{}`: {}, expected {}", field, kind_of(v), expected));
}

// Tests one value against field `index` of the asset table and stores it.
std::optional<ContextError> set_asset_field(Asset& a, std::size_t index, const json& v) {
  const std::string_view field = kAssetFields[index];
  auto text = [&](std::string& out) -> std::optional<ContextError> {
    if (!v.is_string()) return invalid_type(field, v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
  // Null clears the value, and integers are accepted and widened to double.
  auto number = [&](std::optional<double>& out) -> std::optional<ContextError> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!v.is_number()) return invalid_type(field, v, "a number or null");
    out = v.get<double>();
    return std::nullopt;
  };
  auto unsigned_int = [&](std::uint64_t& out) -> std::optional<ContextError> {
    // The unsigned test must come first, because is_number_integer() is true for unsigned values
    // too. Read as signed, 18446744073709551615 would become -1 and be refused as negative.
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return std::nullopt;
    }
    // Reached by values stored as signed, such as JSON built in code from an int; 5 passes, -5 is
    // refused by value, and 5.0 falls through to the type error.
    if (v.is_number_integer()) {
      if (v.get<std::int64_t>() < 0) {
        return ContextError(fmt::format("invalid value for `{}`: {}, expected a non-negative integer", field,
                                        v.get<std::int64_t>()));
      }
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return std::nullopt;
    }
    return invalid_type(field, v, "an unsigned integer");
  };
  auto boolean = [&](bool& out) -> std::optional<ContextError> {
    if (!v.is_boolean()) return invalid_type(field, v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  };
  switch (index) {
    case 0: return text(a.id);
    case 1: return text(a.media_type);
    case 2: return text(a.filename);
    case 3: return number(a.created_at);
    case 4: return number(a.modified_at);
    case 5: return unsigned_int(a.width);
    case 6: return unsigned_int(a.height);
    case 7: return unsigned_int(a.duration_ms);
    case 8: return number(a.latitude);
    case 9: return number(a.longitude);
    case 10: return boolean(a.favorite);
    case 11: return boolean(a.is_live_photo);
    default: {
      if (!v.is_array()) return invalid_type(field, v, "an array of albums");
      // The asset's albums are replaced only once the whole nested list has decoded.
      auto albums = decode_albums(v);
      if (!albums) return albums.error();
      a.albums = std::move(albums).value();
      return std::nullopt;
    }
  }
}

}  // namespace

Outcome<Asset> decode_asset(const json& value) {
  Asset asset;
  if (value.is_array()) {
    // Positions 0 to 9, up to `longitude`, must be present; the last three may be left off and
    // keep the defaults of Asset. The upper bound also keeps the index inside the field table.
    if (value.size() < 10 || value.size() > 13) {
      return ContextError(fmt::format("invalid length {}, expected an asset of 10 to 13 elements", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto failed = set_asset_field(asset, i, value[i])) return *failed;
    }
    return asset;
  }
  if (!value.is_object()) return ContextError(fmt::format("invalid type: {}, expected an asset", kind_of(value)));
  // A parsed object cannot hold a key twice; the strict reader of the reply refuses those first.
  std::array<bool, kAssetFields.size()> seen{};
  // Keys outside the table match nothing and are ignored.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < kAssetFields.size(); ++i) {
      if (it.key() != kAssetFields[i]) continue;
      if (seen[i]) return ContextError(fmt::format("duplicate field `{}`", it.key()));
      seen[i] = true;
      if (auto failed = set_asset_field(asset, i, it.value())) return *failed;
    }
  }
  // These are id, media_type, filename, width and height. The object form may thus omit
  // `duration_ms`, which the array form has to supply.
  for (std::size_t i : {0u, 1u, 2u, 5u, 6u}) {
    if (!seen[i]) return ContextError(fmt::format("missing field `{}`", kAssetFields[i]));
  }
  return asset;
}

Outcome<Album> decode_album(const json& value) {
  Album album;
  if (value.is_array()) {
    if (value.size() != 2) {
      return ContextError(fmt::format("invalid length {}, expected an album of 2 elements", value.size()));
    }
    if (!value[0].is_string()) return invalid_type("id", value[0], "a string");
    if (!value[1].is_string()) return invalid_type("title", value[1], "a string");
    return Album{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return ContextError(fmt::format("invalid type: {}, expected an album", kind_of(value)));
  auto id = value.find("id");
  auto title = value.find("title");
  // Types are checked before presence, so {"id": 5} reports the wrong type of `id`, not the
  // missing `title`.
  if (id != value.end() && !id->is_string()) return invalid_type("id", *id, "a string");
  if (title != value.end() && !title->is_string()) return invalid_type("title", *title, "a string");
  if (id == value.end()) return ContextError("missing field `id`");
  if (title == value.end()) return ContextError("missing field `title`");
  return Album{id->get<std::string>(), title->get<std::string>()};
}

// The first bad element fails the whole list with that element's own error. An empty array gives
// an empty list, while null is refused as not being a sequence.
template <typename T, typename Decode>
Outcome<std::vector<T>> decode_list(const json& value, Decode decode, std::string_view what) {
  if (!value.is_array()) return ContextError(fmt::format("invalid type: {}, expected a sequence of {}", kind_of(value), what));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto decoded = decode(element);
    if (!decoded) return decoded.error();
    out.push_back(std::move(decoded).value());
  }
  return out;
}

Outcome<std::vector<Asset>> decode_assets(const json& value) { return decode_list<Asset>(value, decode_asset, "assets"); }
Outcome<std::vector<Album>> decode_albums(const json& value) { return decode_list<Album>(value, decode_album, "albums"); }

// Returns a pointer into `albums`, valid only while that JSON lives unchanged, or null when
// nothing matches. The first match wins, and albums in the two-element array form are skipped even
// though decode_album accepts them.
const json* find_album_by_id(const json& albums, const std::string& id) {
  if (!albums.is_array()) return nullptr;
  for (const auto& album : albums) {
    if (!album.is_object()) continue;
    auto it = album.find("id");
    if (it != album.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &album;
  }
  return nullptr;
}

}  // namespace kestrova::photos
