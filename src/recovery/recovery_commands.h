// The front-end face of recoverable deletion: `preview_media_deletion`,
// `apply_media_deletion`, `recovery_history`, `restore_recovery`, and the one-shot deletion
// behind `delete_image` / `delete_video`. Bodies run on the bridge's blocking pool, each with
// its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/types.h"
#include "library/db.h"

namespace kestrova::recovery {

// "media_recovery" / the failure's outermost message / "Check if the folder exists and you
// have access permissions"; the whole chain goes to the log.
AppError media_recovery_error(const ContextError& error);

// Preview and apply of one image or video ("image"/"video", its row id), favourites included.
Outcome<nlohmann::json> delete_single_media(db::Db& db, const std::string& media_kind, std::int64_t id);

// The blocking work of `delete_image` / `delete_video`: success with no value, or the
// "delete_image"/"delete_video" record ("Could not complete deletion operation").
Result<void> delete_legacy_media(const std::filesystem::path& library_dir, const std::string& media_kind,
                                 std::int64_t id);

// Registers the four recovery commands and makes `delete_image`/`delete_video` delete
// recoverably in the library directory recorded at set-up.
void register_recovery_commands(CommandBodies& bodies);

}  // namespace kestrova::recovery
