// The read-only inspection views a library command can ask for ("library.inspect").
#pragma once

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::remote {

// `view`: "structure" (also when absent or not a string), "duplicates" or "face_candidates";
// any other text fails "unsupported library inspection view {view}".
nlohmann::json inspect_library(db::Db& db, const nlohmann::json& payload);

// {"sources": [...]}: every live source (or the one `source_id` names) with its device, its
// active asset count, and its collections, groups (keywords, time range) and people; coverage
// with `include_coverage` true; only one device's sources with `device_id`. Reads only.
nlohmann::json inspect_library_structure(db::Db& db, const nlohmann::json& payload);

// One page of a source's duplicate sets ({"source", "duplicate_sets", "page"}), each set with
// the stable id the sync rows give it. Reads only.
nlohmann::json inspect_library_duplicates(db::Db& db, const nlohmann::json& payload);
// One page of a source's face detections that no person holds ({"source", "face_candidates",
// "page"}), images before videos, each by detection id. Reads only.
nlohmann::json inspect_library_face_candidates(db::Db& db, const nlohmann::json& payload);

}  // namespace kestrova::remote
