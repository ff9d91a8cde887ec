/*
 * Connects the gallery's list commands to the searches by filling a set of hooks and handing it to
 * media_listing. Each search hook turns the gallery's query into search filters, runs the search
 * and cuts the hits down to the four fields the gallery takes. Browsing without a query vector
 * takes the same filters but answers from memory, or gives nothing when it cannot.
 */
#include "search/gallery_search.h"

#include "media/media_listing.h"
#include "search/media_search.h"
#include "search/query_vectors.h"
#include "search/vector_index.h"

namespace kestrova::search {
namespace {

MediaSearchFilters filters_of(const media_listing::MediaQuery& query) {
  MediaSearchFilters f;
  f.captured_from = query.start_timestamp;
  f.captured_to = query.end_timestamp;
  // Each person becomes a group of their own, and the search intersects the groups: ids 3 and 5
  // give [3] and [5], which admits only media showing both. One group [3,5] would admit media
  // showing either.
  for (std::int64_t id : query.people_ids) f.people.push_back({id});
  f.media_type = query.media_type;
  f.source_id = query.source_id;
  f.offset = static_cast<std::uint64_t>(query.offset);
  f.limit = static_cast<std::uint64_t>(query.limit);
  f.sort = MediaSearchSort::Relevance;
  // The gallery reads its own rows of the hits (media_listing's projection).
  f.hit_rows = false;
  return f;
}

std::vector<media_listing::MediaSearchResult> gallery_hits(const std::vector<MediaSearchResult>& hits) {
  std::vector<media_listing::MediaSearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.asset_id, h.distance, h.segment_start_ms, h.legacy_id});
  return out;
}

// The same from hits no one reads after: their asset ids are moved, not copied.
std::vector<media_listing::MediaSearchResult> gallery_hits(std::vector<MediaSearchResult>&& hits) {
  std::vector<media_listing::MediaSearchResult> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back({std::move(h.asset_id), h.distance, h.segment_start_ms, h.legacy_id});
  return out;
}

}  // namespace

void install_gallery_search() {
  vector_index::install_vector_change_tracking();
  media_listing::SearchHooks hooks;
  hooks.search_media_with_policy = [](db::Db& db, const std::vector<float>& vector,
                                      const media_listing::MediaQuery& query) {
    return gallery_hits(search_media_with_policy(db, vector, filters_of(query)));
  };
  hooks.search_similar_media = [](db::Db& db, const std::string& asset_id, const media_listing::MediaQuery& query,
                                  const media_listing::HitsInRead& in_read) {
    std::function<void(const std::vector<MediaSearchResult>&)> then;
    // Stays empty when the gallery passed no callback. It refers to in_read rather than copying
    // it, so it must not be kept past this call.
    if (in_read) then = [&](const std::vector<MediaSearchResult>& hits) { in_read(gallery_hits(hits)); };
    return gallery_hits(search_similar_media(db, asset_id, filters_of(query), then));
  };
  hooks.get_text_embedding = [](const std::string& text, bool local) { return get_text_embedding(text, local); };
  hooks.browse_media_rows = [](db::Db& db, const media_listing::MediaQuery& query)
      -> std::optional<std::vector<media_listing::BrowseRow>> {
    if (!query.people_ids.empty()) return std::nullopt;
    MediaSearchFilters f = filters_of(query);
    // Replaces the relevance order set by filters_of, which means nothing without a query vector:
    // 2 is oldest first, any other value newest first.
    f.sort = query.sort == 2 ? MediaSearchSort::Oldest : MediaSearchSort::Newest;
    auto entries = browse_source_in_memory(db, f);
    if (!entries) return std::nullopt;
    std::vector<media_listing::BrowseRow> rows;
    rows.reserve(entries->size());
    // The asset id is moved out, so the entries are spent after this loop. The distance is a plain
    // 0.0, as nothing was measured.
    for (auto& e : *entries) rows.push_back({{std::move(e.asset_id), 0.0, std::nullopt, e.legacy_id}, e.legacy_id});
    return rows;
  };
  media_listing::set_search_hooks(std::move(hooks));
}

}  // namespace kestrova::search
