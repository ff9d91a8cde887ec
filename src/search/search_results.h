// The one record in which every media search hands over a hit: the asset's identity and file
// facts, the match distance, where it can be reached from, its device and media source. The row
// mapper reads the fifteen leading columns every search statement selects, in this order:
//
//   0 a.id  1 a.media_type  2 a.filename  3 a.locator  4 CAST(a.captured_at AS TEXT)
//   5 a.duration_ms  6 distance  7 d.id  8 d.name  9 d.platform  10 d.last_seen_at
//   11 s.id  12 s.display_name  13 s.kind  14 CAST(a.modified_at AS TEXT)
//
// Statements may select more columns after these (the video passes add the frame time and the
// video id); the mapper ignores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"
#include "library/records.h"

namespace kestrova::search {

struct DeviceResult {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen_at;
  bool operator==(const DeviceResult&) const = default;
};

struct SourceResult {
  std::string id;
  std::string display_name;
  std::string kind;
  bool operator==(const SourceResult&) const = default;
};

struct MediaSearchResult {
  std::string asset_id;
  std::string media_type;
  std::string filename;
  std::string locator;
  std::optional<std::string> captured_at;
  std::optional<std::string> modified_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> segment_start_ms;
  double distance = 0.0;
  bool available = false;
  std::string availability;
  DeviceResult device;
  SourceResult source;
  std::string open_uri;
  // The image's or video's id: given only with a hit that comes without its row (hit_rows off),
  // from the read the search decided it in.
  std::optional<std::int64_t> legacy_id;
  bool operator==(const MediaSearchResult&) const = default;
};

// One row of `list_videos`: the video record plus the time of its best-matching frame.
using VideoMatchRecord = VideoListItem;

// The last component of a Windows-style path ("\" and "/" both separate; drive and UNC prefixes,
// "." and empty components are skipped); the whole text when that component is not a plain name.
std::string file_name_of(std::string_view text);

// "local_device" or "device_unspecified" from the device id and the locator.
std::string availability_of(std::string_view device_id, std::string_view locator);
// Photos and OneDrive locators count as reachable without touching the disk; a local path must
// have readable metadata (links followed; a directory counts).
bool is_available(std::string_view locator);

// Maps the current row; throws db::Error naming the first column that cannot be read.
// The fifteen result columns over `a` (the asset), `d` (its device) and `s` (its source), with
// `distance` as column 6: what media_search_result_from_row reads.
std::string result_columns(std::string_view distance);
// The joins that keep a live source's asset with its device and source rows.
inline constexpr std::string_view kLiveJoins =
    "JOIN devices d ON d.id = a.device_id JOIN media_sources s ON s.id = a.source_id AND s.deleted_at IS NULL";

MediaSearchResult media_search_result_from_row(const db::Statement& row, std::optional<std::int64_t> segment_start_ms);

// The twelve-key object the MCP tools show (keys in ascending order; a non-finite distance is null).
nlohmann::json media_search_result_json(const MediaSearchResult& result);

// Tolerant decoding of a hosted reply: a record is an object read by field name or an array of
// the field values in declaration order. Throws std::runtime_error with the reader's text.
DeviceResult device_result_from_json(const nlohmann::json& value);
SourceResult source_result_from_json(const nlohmann::json& value);
MediaSearchResult media_search_result_from_json(const nlohmann::json& value);
std::vector<MediaSearchResult> media_search_results_from_json(const nlohmann::json& value);

}  // namespace kestrova::search
