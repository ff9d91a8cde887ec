// The desktop's own organisation edits (collections, groups, keywords, people, favourites) on a
// OneDrive library. Replicated rows are never changed locally: an edit that names a OneDrive
// object becomes a cloud library command, and the change comes back through the feed. The
// command bodies offer every edit here first, outside any transaction, and run their local
// transaction only when the answer is "not handled".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "base/types.h"
#include "library/db.h"

namespace kestrova::onedrive {

// `arguments` hold decimal row ids (`folder_id`, `collection_id`, `group_id`, `face_id`,
// `image_id`, `video_id`, `keyword_id`, `embedding_id`), free texts (`name`, `keyword`) and JSON
// texts (`start_timestamp`, `end_timestamp`, `embedding`, `additions`, `removals`).
// nullopt: nothing named is a OneDrive object. A value: null, or for "save_image_face_assignments"
// the image's faces as a JSON list, read after the command was sent (even while it is pending).
Outcome<std::optional<nlohmann::json>> cloud_library_edit(db::Db& db, const std::string& operation,
                                                          const ErrorMetadata& arguments);

// true: the item is a OneDrive item and "media.set_favorite" was sent; false: it is not one.
Outcome<bool> set_cloud_favorite(db::Db& db, const std::string& media_type, std::int64_t legacy_id, bool favorite);

}  // namespace kestrova::onedrive
