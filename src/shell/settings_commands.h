// The settings and onboarding commands, the storage-mode switch, and the typed reads of
// `app_settings` they and the queue rely on (flags read fresh each time; nothing is cached).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.h"
#include "folders/library_services.h"
#include "library/app_settings.h"
#include "library/db.h"

namespace kestrova {

class CommandBodies;
class PersistentQueueHandle;

namespace settings_commands {

// The record, its JSON forms, the stored values and the flags are those of app_settings.h.

// The `settings` argument decoded, or the text of why it was refused.
std::variant<AppSettings, std::string> app_settings_from_json(const nlohmann::json& value);

// The stored settings with the backends the inference services offer.
Result<AppSettings> read_app_settings(const library_services::LibraryServices& services);
// `queue` may be null (no follow-ups are queued then).
Result<void> save_app_settings(const library_services::LibraryServices& services, PersistentQueueHandle* queue,
                               const AppSettings& settings);
Result<bool> should_show_onboarding(const library_services::LibraryServices& services);
Result<void> complete_onboarding(const std::filesystem::path& library_dir);
Result<void> resume_pending_indexing(const library_services::LibraryServices& services, PersistentQueueHandle* queue);

// The storage-mode switch on the caller's connection; throws db::Error with the context chain.
void switch_remote_sync_on(db::Db& db, const library_services::LibraryServices& services);
void switch_remote_sync_off(db::Db& db);

}  // namespace settings_commands

// get_app_settings, update_app_settings, should_show_onboarding, complete_onboarding,
// resume_pending_indexing.
void register_settings_commands(CommandBodies& bodies);

}  // namespace kestrova
