// The catalogue of the live assets a search can return (asset id, media type, source, device,
// capture time and time key), so the common filter shapes (media type, source, device, capture
// range) are decided in memory and SQL reads only the membership clauses and the rows of the
// hits. It follows writes to the asset, image and video tables by their row ids (the change log,
// change_log.h), and is rebuilt after a write to the source or device tables.
//
// What must stay true: the entries are exactly the rows the search statements' joins keep, one per
// image or video id; `live_assets` counts every live asset of each device as the device listing
// does (entries and `others` together); `unlinked` holds the live assets with neither id. A
// catalogue is never changed once handed out: bringing it up to date makes a new one. It is only
// marked as having seen a commit when the read it was made from began after that commit was
// visible (the cache's rule).
// Threads: any thread may ask for it; one build or refresh runs at a time, and the others wait
// for it or go without, as the caller asks.
// Memory: about 100 bytes per asset; one catalogue is kept, for the file searched last, besides
// those still held by searches in flight; a refresh copies the catalogue it brings up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/db.h"

namespace kestrova::search::vector_index {

struct CatalogueEntry {
  std::int64_t legacy_id = 0;  // the image or video id
  std::string asset_id;
  std::string media_type;
  std::uint32_t source = 0;  // index into Catalogue::names
  std::uint32_t device = 0;  // index into Catalogue::names
  std::optional<std::int64_t> captured;  // CAST(captured_at AS INTEGER)
  std::optional<std::int64_t> time;      // modified_at, else captured_at, as an integer
  std::int64_t asset_rowid = 0;
};

// Live assets of live sources with their image or video row and their device row: exactly the
// rows the search statements' joins keep.
struct Catalogue {
  std::vector<CatalogueEntry> images;
  std::vector<CatalogueEntry> videos;
  std::unordered_map<std::int64_t, std::uint32_t> image_at;  // legacy id -> index into images
  std::unordered_map<std::int64_t, std::uint32_t> video_at;
  std::vector<std::string> names;  // source and device ids
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> name_at;
  // Row ids of live assets with neither an image nor a video id: a browse returns them, the
  // entries above cannot hold them. Deleting an image or video row deletes its asset too, so this
  // stays empty unless a row was written by other means.
  std::unordered_set<std::int64_t> unlinked;
  // Every live asset of each device (by index into `names`), whatever its source and whether or
  // not an entry holds it, as the device listing counts them; and the live assets no entry holds,
  // by row id, with their device (almost always none).
  std::vector<std::int64_t> live_assets;
  std::unordered_map<std::int64_t, std::uint32_t> others;
};

// The statement the catalogue reads its `video` or picture entries with, `where` appended to its
// WHERE clause. The whole read walks the narrow media_assets_image_catalogue_idx or
// media_assets_video_catalogue_idx, and images_catalogue_idx or videos_catalogue_idx, instead of
// the tables' wide rows.
std::string catalogue_sql(bool video, const char* where);

// The catalogue for `db`'s file, built (or rebuilt) when missing or stale. Throws db::Error.
std::shared_ptr<const Catalogue> catalogue_for(db::Db& db);
// The same when one was made for the file before (brought up to date as above); nothing when none
// was: the first build, which may be under way, is neither made nor waited for.
std::shared_ptr<const Catalogue> catalogue_if_made(db::Db& db);
// The same, or nullptr at once while another thread builds or brings it up to date (the build at
// start takes a few hundred milliseconds at 100,000 pictures). Throws db::Error.
std::shared_ptr<const Catalogue> catalogue_unless_building(db::Db& db);
// The same, or nullptr instead of a whole build too: only a catalogue that is fresh or that the
// rows written since bring up to date. Throws db::Error.
std::shared_ptr<const Catalogue> catalogue_at_hand(db::Db& db);

// Drops the catalogue, and what the change log kept for it (clear_vector_index).
void clear_catalogues();

// For tests: runs `hook` at the start of every whole build of the catalogue, on the building
// thread, which holds the catalogue's build meanwhile (nullptr: none).
void set_before_catalogue_build_for_tests(std::function<void()> hook);

}  // namespace kestrova::search::vector_index
