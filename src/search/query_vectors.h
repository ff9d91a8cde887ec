// Query vectors: a search text turned into a vector on this machine or by the hosted service,
// and the similar-media search from the stored vector of a picked asset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "library/db.h"
#include "search/search_filters.h"
#include "search/search_results.h"

namespace kestrova::search {

// "search-" + hex SHA-256 of "{text} {unix seconds / 300}" (bucket 0 before the epoch), so the
// same text asks the service with the same id within one five-minute bucket.
std::string text_search_request_id(std::string_view text, std::int64_t unix_seconds);

// The first 50 characters (not bytes) followed by "..." when the text is longer.
std::string text_preview(std::string_view text);

// Every failure has method_name "get_text_embedding"; the local model's own load failure is
// returned unchanged. The vector is not checked here (the search checks it).
Result<std::vector<float>> get_text_embedding(const std::string& text, bool use_local);

// The nearest media to a picked asset, never the asset itself. `in_read`, when given, gets the
// hits inside the read they were decided in, before that read ends (again if the search is made
// again); not at all when the search takes more than one read (hosted sources). Throws SearchError
// or db::Error, or what `in_read` throws.
std::vector<MediaSearchResult> search_similar_media(
    db::Db& db, const std::string& asset_id, const MediaSearchFilters& filters,
    const std::function<void(const std::vector<MediaSearchResult>&)>& in_read = {});

}  // namespace kestrova::search
