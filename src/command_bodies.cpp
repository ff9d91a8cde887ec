// The one place that lists every subsystem whose commands have bodies in this build.
#include "command_registry.h"
#include "desktop.h"
#include "local_embeddings.h"
#include "updater.h"

namespace kestrova {

void register_all_command_bodies(CommandBodies& bodies) {
  desktop::register_shell_commands(bodies);
  updater::register_updater_commands(bodies);
  local_embeddings::register_local_model_commands(bodies);
}

}  // namespace kestrova
