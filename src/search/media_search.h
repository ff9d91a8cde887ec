// Semantic search over the vector tables: query-vector checks, the relevance cut-off, image hits
// (KNN, or the exact scan for time orders and windows the KNN bound cannot hold), the video passes
// with one hit per video at its best frame, the merge with hosted OneDrive hits, the orders and the
// page, and the loader of one asset as a hit.
//
// Every local statement fetches at most the window (offset + limit); the page is cut at the end.
// With the in-memory copy of the vectors (vector_index.h) enabled, the image and video scans run
// over that copy and SQL reads only the candidates and the rows of the hits; the result is the one
// the statements give (pinned by the equivalence tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/db.h"
#include "search/search_filters.h"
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

// browse_media's page for filters whose only clauses beyond the asset's own columns are group and
// collection membership (or none), decided on the members, the catalogue of live assets and its
// browse order instead of on each candidate's asset row; nothing when the filters have other
// clauses, the catalogue is off or cannot hold every candidate, or a write landed meanwhile
// (browse_media then runs its statement). A page does not wait for a catalogue another
// thread is building: it walks the browse index instead, unless the page
// lies too deep for that to pay. Throws db::Error.
std::optional<std::vector<MediaSearchResult>> browse_in_memory(db::Db& db, const MediaSearchFilters& filters);

// One row of a page decided in memory: the asset and its image or video id.
struct BrowseEntry {
  std::string asset_id;
  std::int64_t legacy_id = 0;
};

// The gallery's plain page of one folder: the live assets of `filters.source_id` of one media
// type within the capture range (no other clause), walked in the browse order, each with its
// image or video id. The read starts here (in the caller's transaction when one is open, which
// must not have read yet), so rows the caller reads afterwards in that transaction are the ones
// the page was decided on. Nothing when the filters have other clauses, the catalogue is off, not
// made yet (its first build is not waited for) or cannot hold every row the plain statement
// returns, or a write of this process committed meanwhile (the caller then runs its statement).
// Throws db::Error.
std::optional<std::vector<BrowseEntry>> browse_source_in_memory(db::Db& db, const MediaSearchFilters& filters);

// Makes the catalogue with its browse order and then the copy of the vectors of the library at
// `database` (its data.db) on a thread of its own, so the first search or browse after the
// application starts finds them made instead of making them while an assistant or the window
// waits. Once per process; a search that comes first makes what it needs itself (a build under
// way is waited for, not repeated, except by browse pages and the device listing, which do
// without it meanwhile). The thread's read is interrupted when the process ends.
void prepare_in_background(const std::filesystem::path& database);
// Interrupts the preparation and waits for its thread; none runs once it returns (a later
// prepare_in_background starts afresh). The exit calls it
// before it waits for the saves: the preparation builds copies that start saves, and uses the
// copies, their saver and the stamps, which a static destructor of their own would take away.
void stop_background_preparation();

// One live asset of a live source, distance 0 and no segment; nothing when absent.
std::optional<MediaSearchResult> load_media_search_result(db::Db& db, const std::string& asset_id);

}  // namespace kestrova::search
