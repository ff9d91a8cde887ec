// What a folder scan leaves behind for coverage and for the pushed source record: the files it
// failed to handle (`scan_issues`, one row per path with the latest reason) and, on the source,
// when the last scan finished and how many issues it left.
#pragma once

#include <cstdint>
#include <string>

#include "library/db.h"

namespace kestrova::sync {

// Throws db::Error.
void record_scan_issue(db::Db& db, std::int64_t folder_id, const std::string& path, const std::string& reason);
// A complete walk drops the issues it did not meet again; the source's figures move either way
// (its revision too, so the source is pushed). Throws db::Error.
void finish_scan_coverage(db::Db& db, std::int64_t folder_id, std::int64_t scan_start_ms, bool walk_complete);

}  // namespace kestrova::sync
