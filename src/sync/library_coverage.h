// How far the library knows and has visually indexed each live media source: asset counts, the
// last scan's completion and issues (with a sample of 20), and whether the source can be reached
// now. A source without a folder (a replica, or a source whose folder went) is listed with its
// counts, no scan figures and not present, rather than failing the whole answer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "library/db.h"

namespace kestrova::sync {

// The coverage object of one live source. Throws db::Error (no such live source included).
nlohmann::json source_coverage(db::Db& db, const std::string& source_id);

// Command "library_coverage".
void register_library_coverage_command(CommandBodies& bodies);

}  // namespace kestrova::sync
