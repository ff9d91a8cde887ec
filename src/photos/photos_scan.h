// The Photos scan: the bridge's full inventory of a source is stored in `apple_photos_assets`,
// the assets whose content revision was not yet imported are imported (exported into the Photos
// cache, indexed as image or video rows stored under the asset locator, thumbnailed), and the
// assets Photos no longer lists go with their library rows. A scan that stops early removes
// nothing, so a partial inventory never deletes library rows.
//
// Identity: an asset's key is the SHA-256 of "{folder id}\0{local id}" (so one Photos asset in
// two sources is two library items); its locator is "apple-photos://{key}"; its content revision
// hashes the modification time, type, size and duration, so only those changes re-import it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "library/db.h"
#include "photos/photos_records.h"

namespace kestrova::photos {

std::string photos_asset_key(std::int64_t folder_id, const Asset& asset);
std::string photos_asset_revision(const Asset& asset);
// The modification-time part of the revision: "None" or "Some({shortest round-trip float})".
std::string photos_revision_time_text(const std::optional<double>& modified_at);

// Each throws PhotosError (database failures with their own text).
void upsert_apple_photos_asset(db::Db& db, std::int64_t folder_id, const std::vector<Asset>& assets);
void sync_photos_media_rows(db::Db& db, std::int64_t folder_id, const Asset& asset);
void remove_apple_photos_assets(db::Db& db, std::int64_t folder_id, const std::set<std::string>& kept_keys);
void import_photos_asset(const std::filesystem::path& library_dir, db::Db& db, std::int64_t folder_id,
                         const Asset& asset, const std::string& locator);

// The whole scan of one source; `cancelled` is asked before the inventory is stored, before
// each asset and before removal. Throws PhotosError.
void scan_apple_photos_source(const std::filesystem::path& library_dir, std::int64_t folder_id,
                              const std::function<bool()>& cancelled);

}  // namespace kestrova::photos
