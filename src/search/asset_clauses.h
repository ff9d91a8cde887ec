// The clauses of a search or browse over an asset's own columns (media type, source, device,
// capture range) and the browse order, each described once: the SQL the statements append and
// the tests the in-memory pages make (on the catalogue's entries, on the browse order's entries,
// on the rows a walk of the browse index reads) are all made from this description, so they
// cannot drift apart.
//
// What must stay true, as the statements decide it:
// - a media type, source or device clause is an equality on the column's text; a source or device
//   the catalogue does not name matches no entry;
// - a capture bound compares CAST(captured_at AS INTEGER), and NULL satisfies no bound;
// - the browse order is the time key (COALESCE of the integer modified and captured times, NULL
//   below every integer), then the asset id's bytes; "newest" is that order reversed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_filters.h"

namespace kestrova::search {

namespace vector_index {
struct Catalogue;
struct CatalogueEntry;
}  // namespace vector_index

// Clauses the catalogue cannot decide: the membership and index-state tables.
bool needs_membership_sql(const MediaSearchFilters& f);

struct AssetClauses {
  std::optional<std::string> media_type, source_id, device_id;
  std::optional<std::int64_t> captured_from, captured_to;

  static AssetClauses of(const MediaSearchFilters& f);

  bool captured() const { return captured_from || captured_to; }
  // NULL satisfies no bound.
  bool admits_captured(std::optional<std::int64_t> at) const {
    if (captured_from && !(at && *at >= *captured_from)) return false;
    if (captured_to && !(at && *at <= *captured_to)) return false;
    return true;
  }
  // The source and device clauses on a row's text ids.
  bool admits_names(std::string_view source, std::string_view device) const {
    return (!source_id || source == *source_id) && (!device_id || device == *device_id);
  }
  // " AND …" for each clause, its values appended in order; `type_off_index` keeps the type test
  // off the indexes ("+a.media_type").
  void append_sql(std::string& sql, std::vector<BoundValue>& values, bool type_off_index) const;
};

// The same clauses on the catalogue's entries, their source and device looked up once.
class CatalogueClauses {
 public:
  static constexpr std::uint32_t kNoName = 0xffffffffu;  // a name the catalogue does not hold

  CatalogueClauses(const vector_index::Catalogue& catalogue, const AssetClauses& clauses);

  // On the parts of an entry the browse order keeps beside it (the capture range aside).
  bool admits_kind(bool video, std::uint32_t source, std::uint32_t device) const {
    if (video_ && video != *video_) return false;
    if (source_ && source != *source_) return false;
    if (device_ && device != *device_) return false;
    return true;
  }
  bool admits(const vector_index::CatalogueEntry& e) const;
  const AssetClauses& clauses() const { return c_; }
  // No entry can pass (a type no asset has, or a name the catalogue does not hold).
  bool impossible() const { return impossible_; }

 private:
  AssetClauses c_;
  std::optional<bool> video_;
  std::optional<std::uint32_t> source_, device_;
  bool impossible_ = false;
};

// The browse order's comparison: the time key (untimed below every integer), then the asset id.
inline bool browse_before(bool a_timed, std::int64_t a_time, std::string_view a_id, bool b_timed, std::int64_t b_time,
                          std::string_view b_id) {
  if (a_timed != b_timed) return !a_timed;
  if (a_timed && a_time != b_time) return a_time < b_time;
  return a_id < b_id;
}
inline bool browse_before(const std::optional<std::int64_t>& a_time, std::string_view a_id,
                          const std::optional<std::int64_t>& b_time, std::string_view b_id) {
  return browse_before(a_time.has_value(), a_time.value_or(0), a_id, b_time.has_value(), b_time.value_or(0), b_id);
}

}  // namespace kestrova::search
