// Search of OneDrive libraries through the service's hosted search (POST /search): the vectors of
// OneDrive assets live on the service, not in the local vector tables.
//
// The local ids of people, collections and groups in the filters are translated into the stable
// identities the service knows (or, when the aliases share no identity, one shared name); pages
// of at most 100 hits are fetched one after another; each hit takes the local view of its asset
// (modified time and availability) when this library has a row for it. Requests run on the
// caller's thread with the caller's connection, one at a time; any failure fails the whole search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"
#include "search/search_filters.h"
#include "search/search_results.h"

namespace kestrova::onedrive {

inline constexpr std::uint64_t kSearchPageLimit = 100;

// The filters narrowed to one OneDrive source; nothing when a person group, or a non-empty
// collection or group list, has no member there.
Outcome<std::optional<search::MediaSearchFilters>> scope_search_filters_to_source(
    db::Db& db, const search::MediaSearchFilters& filters, const std::string& source_id);

// `threshold` is the lowest finite double for an image query (no relevance cut), anything else
// for a keyword query; it is never sent.
Outcome<std::vector<search::MediaSearchResult>> onedrive_semantic_search(db::Db& db, const std::vector<float>& vector,
                                                                         const search::MediaSearchFilters& filters,
                                                                         double threshold);

// Asks every device with live sources (or the one the filters name) for the whole window, merges
// without repeats, and cuts the caller's page after sorting.
Outcome<std::vector<search::MediaSearchResult>> onedrive_similar_search(db::Db& db, const std::string& asset_id,
                                                                        const search::MediaSearchFilters& filters);

// The request body without the query keys.
Outcome<nlohmann::json> build_onedrive_search_body(db::Db& db, const search::MediaSearchFilters& filters);

// Pages through POST /search until `wanted` hits came back or a page came back short.
Outcome<std::vector<search::MediaSearchResult>> onedrive_search_request(db::Db& db, nlohmann::json body,
                                                                        std::uint64_t wanted);

// (sorted distinct identities, sorted names without case-insensitive repeats) of the rows of
// `table` ("faces", "collections" or "groups") behind the local ids.
Outcome<std::pair<std::vector<std::string>, std::vector<std::string>>> resolve_alias_identities(
    db::Db& db, const std::string& table, const std::string& identity_column, std::vector<std::int64_t> ids);

}  // namespace kestrova::onedrive
