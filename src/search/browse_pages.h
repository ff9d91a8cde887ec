// The pages a browse (no search text) decides in memory: browse_media's page of every type, one
// type or a group or collection, and the gallery's page of one folder, cut from the asset
// catalogue's browse order (or, while the catalogue is first built, walked from the browse index)
// and read by the rows' ids.
//
// What must stay true: a page is the one the plain statement gives over the read it is decided
// in. The catalogue is taken before that read reads anything and kept only while no write of its
// tables was made since (vector_index::unchanged_since); otherwise, or when the caller's read
// began before, the page is left to the statement (nothing is returned).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/db.h"
#include "search/search_filters.h"
#include "search/search_results.h"

namespace kestrova::search {

namespace vector_index {
struct Catalogue;
}  // namespace vector_index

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

// Sorts the browse order of `catalogue` now (the start's preparation), so the first page finds it.
void make_browse_order(const std::shared_ptr<const vector_index::Catalogue>& catalogue);

}  // namespace kestrova::search
