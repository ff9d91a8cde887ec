// The one place that lists every subsystem whose commands have bodies in this build.
#include "command_registry.h"
#include "desktop.h"
#include "api.h"
#include "folders.h"
#include "images.h"
#include "local_embeddings.h"
#include "media_links.h"
#include "oauth.h"
#include "queue.h"
#include "settings_commands.h"
#include "user.h"
#include "updater.h"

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
}

}  // namespace kestrova
