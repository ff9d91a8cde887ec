// The one place that lists every subsystem whose commands have bodies in this build.
#include "app/desktop.h"
#include "base/command_registry.h"
#include "cloud/api.h"
#include "cloud/oauth.h"
#include "cloud/user.h"
#include "exports/media_exports.h"
#include "exports/reimagine.h"
#include "exports/watermarks.h"
#include "folders/folders.h"
#include "folders/queue.h"
#include "inference/local_embeddings.h"
#include "media/images.h"
#include "media/media_links.h"
#include "onedrive/commands.h"
#include "shell/settings_commands.h"
#include "shell/updater.h"

namespace kestrova {

void register_all_command_bodies(CommandBodies& bodies) {
  desktop::register_shell_commands(bodies);
  updater::register_updater_commands(bodies);
  local_embeddings::register_local_model_commands(bodies);
  register_queue_commands(bodies);
  register_folder_commands(bodies);
  register_settings_commands(bodies);
  api::register_api_commands(bodies);
  oauth::register_oauth_commands(bodies);
  user::register_user_commands(bodies);
  images::register_media_commands(bodies);
  media_links::register_media_access_commands(bodies);
  watermarks::register_watermark_commands(bodies);
  media_exports::register_export_commands(bodies);
  reimagine::register_reimagine_commands(bodies);
  onedrive::register_onedrive_commands(bodies);
}

}  // namespace kestrova
