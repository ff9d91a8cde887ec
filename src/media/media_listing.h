// The gallery's pages: `list_images` and `list_videos` (a text search, a similar-to search or a
// plain page of one folder, newest first), their plain forms for the folder scan, and the
// projection of search hits into the records the front end receives.
//
// The plain query pieces of the search service (the media query, the browse page, the
// candidate test, the legacy-id lookup) are built here on SQL; the vector searches and the text
// vector come from the search subsystem through SearchHooks and fail "semantic search
// unavailable" until it installs them. A browse page deep in a folder is asked of the search
// subsystem's order of the live assets first, and read here when it cannot give it exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/app_services.h"
#include "base/types.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova {
class CommandBodies;
}

namespace kestrova::media_listing {

struct MediaQuery {
  std::string media_type;  // "image" or "video"
  std::string source_id;   // the folder's media source
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::vector<std::int64_t> people_ids;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  int sort = 0;  // 0: newest first in a browse; 2: oldest first
};

struct MediaSearchResult {
  std::string asset_id;
  double distance = 0.0;
  std::optional<std::int64_t> segment_start_ms;
  // The image's or video's id, where the search had it at hand.
  std::optional<std::int64_t> legacy_id;
};

// Gets a search's hits inside the read the search decided them in; a hit with a legacy id is then
// a live asset whose row and vector that read holds.
using HitsInRead = std::function<void(const std::vector<MediaSearchResult>& hits)>;

// A failure of a search-service step, with its message (the cause of the error record).
class SearchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SearchError "media type must be image or video", "gallery offset must be non-negative",
// "gallery limit must be non-negative" or "folder {id} is not available".
MediaQuery gallery_media_query(db::Db& db, std::int64_t folder_id, const std::string& media_type, std::int64_t offset,
                               std::int64_t limit, std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                               const std::optional<std::vector<std::int64_t>>& people_ids);

// True when an asset under the query has a local embedding or a 'ready' cloud index state.
bool has_searchable_candidates(db::Db& db, const MediaQuery& query);

// The page of live assets under the query, each with distance 0 and no segment, ordered by
// modification (else capture) time and then asset id, descending (ascending for sort 2).
std::vector<MediaSearchResult> browse_media(db::Db& db, const MediaQuery& query);

// The browse page with each asset's `images` (`videos`) row id as the index holds it (nothing
// when the asset has none). Within one read transaction the id still names the row of a live
// asset, so the projection can read that row directly instead of finding the asset again.
struct BrowseRow {
  MediaSearchResult hit;
  std::optional<std::int64_t> legacy_id;
};
std::vector<BrowseRow> browse_media_rows(db::Db& db, const MediaQuery& query);

// The browse statement for a query's shape (for the benchmark's query plan).
std::string browse_media_sql(const MediaQuery& query);

// The live media asset of an `images` / `videos` row; throws SearchError "{type} {id} has no
// media identity" or "media type must be image or video".
std::string asset_id_for_legacy_media(db::Db& db, const std::string& media_type, std::int64_t legacy_id);

// The vector side of the search service.
struct SearchHooks {
  std::function<std::vector<MediaSearchResult>(db::Db&, const std::vector<float>&, const MediaQuery&)>
      search_media_with_policy;
  // `in_read` (may be empty) as search_similar_media's on the search side.
  std::function<std::vector<MediaSearchResult>(db::Db&, const std::string& asset_id, const MediaQuery&,
                                               const HitsInRead& in_read)>
      search_similar_media;
  std::function<Result<std::vector<float>>(const std::string& text, bool local)> get_text_embedding;
  // browse_media_rows's page decided on the search side's catalogue of live assets, beginning the
  // page's read; nothing when it cannot decide it exactly (the statement then runs). Asked only
  // for pages deep enough that the statement would step over many rows, where no read is open.
  std::function<std::optional<std::vector<BrowseRow>>(db::Db&, const MediaQuery&)> browse_media_rows;
};
void set_search_hooks(SearchHooks hooks);

// One hit's row; a hit without a live row throws db::Error "Query returned no rows".
ImageRecord load_gallery_image(db::Db& db, const std::filesystem::path& library_dir, const MediaSearchResult& hit);
VideoListItem load_gallery_video(db::Db& db, const std::filesystem::path& library_dir, const MediaSearchResult& hit);
// Every hit's row from one statement, in hit order (a point query per hit was most of a
// 96-hit page); one hit without a live row fails the page as above.
std::vector<ImageRecord> project_image_hits(db::Db& db, const std::filesystem::path& library_dir,
                                            const std::vector<MediaSearchResult>& hits);
std::vector<VideoListItem> project_video_hits(db::Db& db, const std::filesystem::path& library_dir,
                                              const std::vector<MediaSearchResult>& hits);
// The same inside the read a search decided the hits in (HitsInRead): each hit's image row read by
// its legacy id, the asset being live and its vector stored in that read; nothing when a hit has
// no legacy id or no row there (project_image_hits then decides the page).
std::optional<std::vector<ImageRecord>> project_image_hits_in_read(db::Db& db, const std::filesystem::path& library_dir,
                                                                   const std::vector<MediaSearchResult>& hits);
// The same for rows of browse_media_rows read in the caller's current read transaction, read by
// their legacy ids in one statement (a row without one by its asset id); a row without a live row
// fails the page as above.
std::vector<ImageRecord> project_image_rows(db::Db& db, const std::filesystem::path& library_dir,
                                            const std::vector<BrowseRow>& rows);
std::vector<VideoListItem> project_video_rows(db::Db& db, const std::filesystem::path& library_dir,
                                              const std::vector<BrowseRow>& rows);

struct ListArgs {
  std::int64_t folder_id = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::optional<std::string> search_term;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<std::int64_t> media_id;  // imageId / videoId
  std::optional<std::vector<std::int64_t>> people_ids;
};

// The search-text vectors of this process, keyed "{local|api}:{trimmed term}"; the map lives in
// the shell's AppState under its mutex.
Result<std::vector<ImageRecord>> list_images(AppServices& services, const ListArgs& args);
Result<std::vector<VideoListItem>> list_videos(AppServices& services, const ListArgs& args);
Result<std::vector<ImageRecord>> list_images_simple(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                    std::int64_t offset, std::int64_t limit,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::int64_t>>& people_ids);
Result<std::vector<VideoRecord>> list_videos_simple(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                    std::int64_t offset, std::int64_t limit,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::int64_t>>& people_ids);

// The reply of list_images and list_videos: the value the records' JSON text (to_json_text)
// reads back as, written without that text.
nlohmann::json listing_json(const std::vector<ImageRecord>& records);
nlohmann::json listing_json(const std::vector<VideoListItem>& records);

// list_images, list_videos.
void register_media_listing_commands(CommandBodies& bodies);

}  // namespace kestrova::media_listing
