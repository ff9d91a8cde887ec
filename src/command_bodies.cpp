// The one place that lists every subsystem whose commands have bodies in this build.
#include "command_registry.h"
#include "desktop.h"

namespace kestrova {

void register_all_command_bodies(CommandBodies& bodies) { desktop::register_shell_commands(bodies); }

}  // namespace kestrova
