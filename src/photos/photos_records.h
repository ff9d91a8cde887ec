// The two shapes in which the bridge describes the Photos library: an asset (one photo or video)
// and an album. Both decode from a JSON object (unknown keys ignored, a repeated key refused) or
// from an array of their values in field order. A list decodes whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"

namespace kestrova::photos {

struct Album {
  std::string id;
  std::string title;
  bool operator==(const Album&) const = default;
};

struct Asset {
  std::string id;  // the Photos local identifier
  std::string media_type;
  std::string filename;
  std::optional<double> created_at;
  std::optional<double> modified_at;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t duration_ms = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool favorite = false;
  bool is_live_photo = false;
  std::vector<Album> albums;
  bool operator==(const Asset&) const = default;
};

// Failures name the field, or the expected kind and length ("missing field `title`",
// "duplicate field `id`", "invalid value for `width`: …", "invalid length 9, expected 10 to 13
// elements").
Outcome<Asset> decode_asset(const nlohmann::json& value);
Outcome<Album> decode_album(const nlohmann::json& value);
Outcome<std::vector<Asset>> decode_assets(const nlohmann::json& value);
Outcome<std::vector<Album>> decode_albums(const nlohmann::json& value);

// The first object of `albums` whose "id" is a string equal to `id`; other elements are passed over.
const nlohmann::json* find_album_by_id(const nlohmann::json& albums, const std::string& id);

}  // namespace kestrova::photos
