// Semantic search over the vector tables: query-vector checks, the relevance cut-off, image hits
// (KNN, or the exact scan for time orders and windows the KNN bound cannot hold), the video passes
// with one hit per video at its best frame, the merge with hosted OneDrive hits, the orders and the
// page, and the loader of one asset as a hit.
//
// Every local statement fetches at most the window (offset + limit); the page is cut at the end.
// With the in-memory copy of the vectors (vector_index.h) enabled, the image and video scans run
// over that copy and SQL reads only the candidates and the rows of the hits; the result is the one
// the statements give (pinned by the equivalence tests). A search decided on the copies runs in one
// read that holds what they hold (vector_index::in_one_read), so its hits name only rows that read
// finds. The browse pages are in browse_pages.h, the start's preparation in search_preparation.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/db.h"
#include "search/browse_pages.h"
#include "search/search_filters.h"
#include "search/search_preparation.h"
#include "search/search_results.h"

namespace kestrova::search {

inline constexpr std::size_t kQueryDimensions = 1152;
inline constexpr std::int64_t kKnnLimit = 4096;
// The similar-media search's cut-off: every row passes.
inline constexpr double kNoCutoff = -1.7976931348623157e308;

// 108.5813867407896 × (1 − d²/2) − 15.9375, in the operation order of the SQL expression.
double relevance_logit(double distance);

// The shared search policy's cut-off (−6.0), read once per process.
double search_policy_threshold();

// Throws SearchError "search embedding must contain 1152 dimensions", "… only finite values" or
// "… must be normalized".
void check_query_vector(const std::vector<float>& vector);

// offset + limit, saturating.
std::uint64_t search_window(const MediaSearchFilters& filters);

// The hosted search of OneDrive libraries. The default answers that there is no OneDrive source;
// the OneDrive subsystem installs its own.
class OneDriveSearch {
 public:
  virtual ~OneDriveSearch() = default;
  // A copy narrowed to the source, or nothing when the filters cannot match anything there.
  virtual std::optional<MediaSearchFilters> scope_search_filters_to_source(db::Db& db, const MediaSearchFilters& filters,
                                                                           const std::string& source_id);
  virtual std::vector<MediaSearchResult> onedrive_semantic_search(db::Db& db, const std::vector<float>& vector,
                                                                  const MediaSearchFilters& filters, double cutoff);
  virtual std::vector<MediaSearchResult> onedrive_similar_search(db::Db& db, const std::string& asset_id,
                                                                 const MediaSearchFilters& filters);
};
void set_onedrive_search(std::shared_ptr<OneDriveSearch> search);
std::shared_ptr<OneDriveSearch> onedrive_search();

// All of these throw SearchError or db::Error; none returns a partial list.
std::vector<MediaSearchResult> search_media_with_policy(db::Db& db, const std::vector<float>& vector,
                                                        const MediaSearchFilters& filters);
std::vector<MediaSearchResult> search_media_by_vector(db::Db& db, const std::vector<float>& vector,
                                                      const MediaSearchFilters& filters, double cutoff);
std::vector<MediaSearchResult> search_local_media_by_vector(db::Db& db, const std::vector<float>& vector,
                                                            const MediaSearchFilters& filters, double cutoff);
std::vector<MediaSearchResult> search_media_exact(db::Db& db, const std::vector<float>& vector,
                                                  const MediaSearchFilters& filters, double cutoff,
                                                  std::uint64_t row_limit);

// Ascending by distance (IEEE total order), segment start (absent = 0), asset id bytes.
bool relevance_less(const MediaSearchResult& a, const MediaSearchResult& b);
// modified_at, else captured_at, as a signed decimal integer; else the smallest value.
std::int64_t time_key(const MediaSearchResult& result);
std::vector<MediaSearchResult> sort_search_results(std::vector<MediaSearchResult> results,
                                                   const MediaSearchFilters& filters);

// One live asset of a live source, distance 0 and no segment; nothing when absent.
std::optional<MediaSearchResult> load_media_search_result(db::Db& db, const std::string& asset_id);

}  // namespace kestrova::search
