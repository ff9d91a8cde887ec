// Collections: named, hand-made sets of images and videos of one library folder. The store
// operations (inside the caller's transaction), the listing behind `list_collections`, and the
// front end's commands.
//
// Invariants the operations keep (the schema does not): at most one membership row per
// collection and medium (a change deletes the pair's rows before it inserts), members lie in
// the collection's folder, and every membership change moves `updated_at`, the listing order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_registry.h"
#include "base/types.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova::organise {

// The names of the commands are capped as folder names are (folders::name_too_long).
inline constexpr std::string_view kCollectionNameTooLong = "Collection names must contain at most 200 characters";

// Store operations: throw StoreError (the message of the refusal) or db::Error.
// The name is stored trimmed ("collection name must not be empty"); with a uuid that exists
// already nothing is inserted and that collection's id is returned.
std::int64_t insert_collection(db::Db& db, std::int64_t folder_id, const std::string& name,
                               const std::optional<std::string>& collection_uuid = std::nullopt);
// Removes the collection with its memberships ("collection {id} does not exist").
void delete_collection_rows(db::Db& db, std::int64_t collection_id);
// Adds (member) or removes one image or video, with its organisation history entry.
void set_collection_image(db::Db& db, std::int64_t collection_id, std::int64_t image_id, bool member);
void set_collection_video(db::Db& db, std::int64_t collection_id, std::int64_t video_id, bool member);
// `table` is "images" or "videos".
void check_collection_asset_folder(db::Db& db, std::int64_t collection_id, const std::string& table,
                                   std::int64_t asset_id);

// One page of the folder's collections, most recently changed first (ties by id, newest first,
// so pages never overlap), with their members when asked.
Result<std::vector<CollectionRecord>> load_collections(const std::filesystem::path& library_dir,
                                                       std::int64_t folder_id, bool load_images, std::int64_t limit,
                                                       std::int64_t offset);

void register_collection_commands(CommandBodies& bodies);

}  // namespace kestrova::organise
