// Photos sources: the whole Photos library, or one album of it, kept as a library folder whose
// path is the locator "apple-photos://source-{source_uuid}". Adding, registering, testing and
// reporting them. Every function opens its own connection unless it is handed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova {
class PersistentQueueHandle;
}

namespace kestrova::photos {

// Throws db::Error.
bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id);

// Registers the source row and points the folder and its media source at the source locator,
// in one transaction. Throws PhotosError with the database's text.
void register_apple_photos_source(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                  const std::string& album_id);

// The action "add": needs full authorisation, refuses a source added twice, creates the folder
// and queues its first scan. Returns {"folder_id"}; throws PhotosError.
nlohmann::json add_apple_photos_source(const std::filesystem::path& library_dir, const nlohmann::json& args,
                                       PersistentQueueHandle* queue);

// The bridge's status reply with "sources" (one object per source, by folder id). Throws PhotosError.
nlohmann::json apple_photos_status(const std::filesystem::path& library_dir);

// The folder ids of every source, in the database's order. Throws PhotosError.
std::vector<std::int64_t> list_apple_photos_source_ids(const std::filesystem::path& library_dir);

// Records why the last scan of a source failed; another folder changes nothing. Throws db::Error.
void set_photos_source_error(db::Db& db, std::int64_t folder_id, const std::string& text);

// Queues the scan of a source as the "sync" action and the periodic check do.
void queue_photos_scan(PersistentQueueHandle& queue, std::int64_t folder_id);

}  // namespace kestrova::photos
