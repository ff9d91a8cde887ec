// The path this process was started from.
#pragma once

#include <filesystem>

namespace kestrova {

// The running executable's path, read from /proc/self/exe once, on the first call (empty when
// it cannot be read). Call it at start-up: once a package upgrade or an update renames a new
// build over the file, /proc/self/exe names the replaced old file ("… (deleted)"), which must
// neither be run again nor written into anyone's settings.
const std::filesystem::path& running_executable();

}  // namespace kestrova
