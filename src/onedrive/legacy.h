// Legacy OneDrive folders, and the OneDrive library as the work queue sees it.
//
// An earlier design filled a OneDrive source as an ordinary folder from OneDrive itself (tables
// `onedrive_sources` and `onedrive_items`). This build neither syncs nor writes such folders: their
// scan fails with a reconnect message and leaves every file and row in place. A folder of a cloud
// source is synced through the service and the replica instead of being scanned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "folders/library_services.h"
#include "library/db.h"

namespace kestrova::onedrive {

inline constexpr const char* kLegacyFolderText =
    "Reconnect this legacy OneDrive source using the cloud integration. Downloaded files have been preserved.";

// Throws db::Error.
bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id);

// The folder-sync step of a queued scan: true when the folder is an ordinary local folder that
// still needs its scan; false when it is a cloud folder that was synced (the service's "sync" and
// one pull). An error is a message: the legacy refusal, or the sync's failure.
std::variant<bool, std::string> sync_onedrive_folder(const std::filesystem::path& library_dir, std::int64_t folder_id);

// The queue's CloudLibraryServices for the library at `library_dir`.
std::shared_ptr<library_services::CloudLibraryServices> make_cloud_library_services(
    const std::filesystem::path& library_dir);

}  // namespace kestrova::onedrive
