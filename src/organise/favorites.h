// Favourites: one row in `favorite_images` or `favorite_videos` per favourite item, the shared
// change routine other subsystems call inside their own transactions, and the six commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command_registry.h"
#include "base/types.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova::organise {

// Inside the caller's transaction. `media_type` is "image" or "video" ("unsupported favorite
// media type"); a missing item fails with "media item does not exist". Adding keeps at most one
// row, removing deletes every row of the item; true when a row was inserted or deleted. Writes
// the history entry only on a change. Throws StoreError or db::Error.
bool apply_favorite_change(db::Db& db, const std::string& media_type, std::int64_t item_id, bool favorite);

// The blocking task of the four changing commands.
Result<void> set_favorite_task(const std::filesystem::path& library_dir, const std::string& media_type,
                               std::int64_t item_id, bool favorite);

// One page of the folder's favourites, newest modification first (ties by id, newest first).
Result<std::vector<ImageRecord>> get_favorite_images(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                     std::int64_t offset, std::int64_t limit);
Result<std::vector<VideoRecord>> get_favorite_videos(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                     std::int64_t offset, std::int64_t limit);

void register_favorite_commands(CommandBodies& bodies);

}  // namespace kestrova::organise
