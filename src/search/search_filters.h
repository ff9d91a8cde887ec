// The filter record of every media query, its translation into a sub-select of candidate assets
// with bound values (never spliced into the text), the gallery's filters, the legacy-id lookup,
// the metadata-only browse page and the probe whether anything can be searched by meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "library/db.h"
#include "search/search_results.h"

namespace kestrova::search {

// A failure of a search step: its message is the chain "context: cause" as the log shows it.
// `credits_exhausted` survives wrapping, so callers recognise exhausted hosted search credits.
class SearchError : public std::runtime_error {
 public:
  explicit SearchError(const std::string& message, bool credits_exhausted = false)
      : std::runtime_error(message), credits_exhausted_(credits_exhausted) {}
  // "context: cause", keeping the cause's kind.
  static SearchError wrap(const std::string& context, const std::exception& cause);
  bool credits_exhausted() const { return credits_exhausted_; }

 private:
  bool credits_exhausted_;
};

enum class MediaSearchSort { Relevance, Newest, Oldest };

struct MediaSearchFilters {
  std::optional<std::int64_t> captured_from;
  std::optional<std::int64_t> captured_to;
  std::vector<std::vector<std::int64_t>> people;  // each inner list: one person's face ids
  std::vector<std::int64_t> collection_ids;
  std::vector<std::int64_t> group_ids;
  std::string indexing_state = "any";
  std::optional<std::string> media_type;
  std::optional<std::string> device_id;
  std::optional<std::string> source_id;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  bool favorites_only = false;
  bool duplicates_only = false;
  bool has_reimagines_only = false;
  MediaSearchSort sort = MediaSearchSort::Relevance;
  // False for a caller that reads the hits' rows itself: a search in relevance order from the
  // local copies then gives each hit its asset id, media type, distance and frame time only,
  // without reading its row or looking for its file. Other searches fill the rows anyway.
  bool hit_rows = true;
};

using BoundValue = std::variant<std::int64_t, double, std::string, std::vector<std::uint8_t>>;

struct FilterSql {
  std::string sql;
  std::vector<BoundValue> values;
};

// "?,?,…,?" with `count` parameters, for an IN list.
std::string placeholders(std::size_t count);

// Binds `values` to consecutive parameters starting at `first`; returns the next free index.
int bind_values(db::Statement& statement, int first, const std::vector<BoundValue>& values);

// "SELECT {column} FROM media_assets a WHERE …" with one clause per active filter, in a fixed
// order. `column` is one of "a.legacy_image_id", "a.legacy_video_id", "a.id".
FilterSql search_filter_sql(const MediaSearchFilters& filters, const std::string& column);

// The conditions of search_filter_sql over `media_assets a` alone (no select, no column test),
// for a query that reads the assets itself.
FilterSql search_filter_conditions(const MediaSearchFilters& filters);

// The filters of one gallery page. Throws SearchError ("media type must be image or video",
// "gallery offset must be non-negative", "gallery limit must be non-negative",
// "folder {id} is not available").
MediaSearchFilters gallery_media_query(db::Db& db, std::int64_t folder_id, const std::string& media_type,
                                       std::int64_t offset, std::int64_t limit, std::optional<std::int64_t> start,
                                       std::optional<std::int64_t> end, const std::vector<std::int64_t>& person_ids);

// Throws SearchError "{kind} {id} has no media identity" (or the media-type message).
std::string asset_id_for_legacy_media(db::Db& db, const std::string& media_type, std::int64_t legacy_id);

// One page of candidates by modification (else capture) time, then asset id, in the same
// direction (oldest ascending; newest and relevance descending). Throws db::Error.
std::vector<MediaSearchResult> browse_media(db::Db& db, const MediaSearchFilters& filters);

// Whether any candidate has a local vector or a ready cloud index. Throws db::Error.
bool has_searchable_candidates(db::Db& db, const MediaSearchFilters& filters);

}  // namespace kestrova::search
