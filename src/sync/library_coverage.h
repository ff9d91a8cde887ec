// How far the library knows and has visually indexed each live media source: asset counts, the
// last scan's completion and issues (with a sample of 20), and whether the source can be reached
// now. A source without a folder (a replica, or a source whose folder went) is listed with its
// counts, no scan figures and not present, rather than failing the whole answer.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "library/db.h"

namespace kestrova::sync {

// The coverage object of one live source. Throws db::Error (no such live source included).
nlohmann::json source_coverage(db::Db& db, const std::string& source_id);

// What a scan issue is about, for the page to say in the user's language: "empty_file",
// "video_unreadable" or "picture_unreadable" by the file's kind; nothing for other issues (a
// folder that could not be walked, a format this build does not read).
std::optional<std::string> scan_issue_kind(const std::string& path, const std::string& reason);

// Command "library_coverage": each sample issue also carries its `kind` (or null).
void register_library_coverage_command(CommandBodies& bodies);

}  // namespace kestrova::sync
