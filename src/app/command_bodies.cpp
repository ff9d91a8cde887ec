// The one place that lists every subsystem whose commands have bodies in this build.
#include "app/desktop.h"
#include "base/command_registry.h"
#include "cloud/api.h"
#include "cloud/credential_checks.h"
#include "cloud/oauth.h"
#include "cloud/user.h"
#include "exports/media_exports.h"
#include "exports/reimagine.h"
#include "exports/watermarks.h"
#include "folders/folders.h"
#include "folders/queue.h"
#include "inference/local_embeddings.h"
#include "media/images.h"
#include "mcp/mcp_integrations.h"
#include "organise/face_commands.h"
#include "media/media_links.h"
#include "onedrive/commands.h"
#include "organise/collections.h"
#include "organise/favorites.h"
#include "organise/group_queries.h"
#include "organise/groups.h"
#include "photos/photos_requests.h"
#include "recovery/recovery_commands.h"
#include "shell/settings_commands.h"
#include "shell/sync_status.h"
#include "shell/updater.h"
#include "sync/library_coverage.h"

namespace kestrova {
namespace {

// The export dialog reads one folder's record by id.
void register_folder_reads(CommandBodies& bodies) {
  // The library directory is read from services at each call, so registration needs no open
  // library. A missing "folderId", or one that is not a number, makes at() or get() throw a json
  // exception out of the body, while a failed folder lookup comes back as the Result's error.
  bodies.add("get_folder", [](AppServices& services, const nlohmann::json& args) -> Result<nlohmann::json> {
    auto folder = folders::get_folder(services.library_dir, args.at("folderId").get<std::int64_t>());
    if (!folder) return folder.error();
    return folders::folder_record_to_json(folder.value());
  });
}

}  // namespace

// Each call hands the same registry to one subsystem, which adds its bodies under their command
// names, as register_shell_commands does with open_log_file. No services are passed, so a
// registration cannot rely on a library directory, a session or a running queue: a body receives
// AppServices only when its command is called. A subsystem that gains commands needs its line here
// as well as its header above, otherwise its bodies are never added by this function.
void register_all_command_bodies(CommandBodies& bodies) {
  desktop::register_shell_commands(bodies);
  updater::register_updater_commands(bodies);
  local_embeddings::register_local_model_commands(bodies);
  register_queue_commands(bodies);
  register_folder_commands(bodies);
  // get_folder is defined in this file, apart from the folder commands registered on the line
  // before.
  register_folder_reads(bodies);
  register_settings_commands(bodies);
  api::register_api_commands(bodies);
  oauth::register_oauth_commands(bodies);
  user::register_user_commands(bodies);
  credential_checks::register_credential_check_commands(bodies);
  sync_status::register_sync_status_commands(bodies);
  sync::register_library_coverage_command(bodies);
  mcp_integrations::register_integration_commands(bodies);
  images::register_media_commands(bodies);
  media_links::register_media_access_commands(bodies);
  watermarks::register_watermark_commands(bodies);
  media_exports::register_export_commands(bodies);
  reimagine::register_reimagine_commands(bodies);
  recovery::register_recovery_commands(bodies);
  onedrive::register_onedrive_commands(bodies);
  organise::register_collection_commands(bodies);
  organise::register_favorite_commands(bodies);
  organise::register_group_commands(bodies);
  organise::register_group_query_commands(bodies);
  faces::register_face_commands(bodies);
  photos::register_photos_commands(bodies);
}

}  // namespace kestrova
