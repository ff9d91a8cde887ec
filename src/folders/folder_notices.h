// What a folder card says besides its counts: the files and listings its scans could not read,
// and why the folder's work does not go on.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova {

class PersistentQueueHandle;

namespace folders {

// The most issues one folder's record carries; the count says how many there are in all.
inline constexpr int kScanIssuesShown = 50;

// Adds to each record of `folders` (the JSON of list_folders) "scan_issue_count", "scan_issues"
// ({"path", "reason"}, by path, at most kScanIssuesShown) and "problem" (an error record, or
// null): the queue's own view first (a library it cannot write, a failure that waits for another
// try), else the failure of the folder's last finished job of a kind that has not completed
// since. Throws db::Error.
void add_folder_notices(db::Db& db, PersistentQueueHandle* queue, nlohmann::json& folders);

}  // namespace folders
}  // namespace kestrova
