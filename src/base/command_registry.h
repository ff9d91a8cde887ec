// How a subsystem plugs the body of a command into the command table.
//
// The dispatcher owns the table (names, argument kinds, decoding failures, inline/task mode).
// It hands a body only a payload that has already passed decoding, so a body may read its
// arguments from the JSON object without re-checking their types: an integer argument is a JSON
// integer, an optional one is absent or null, a record is an object or an array as decoded.
// A command without a registered body answers "This feature is not available yet".
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_services.h"
#include "base/types.h"

namespace kestrova {

using CommandBody = std::function<Result<nlohmann::json>(AppServices& services, const nlohmann::json& args)>;

class CommandBodies {
 public:
  // Replaces any body already registered under the name.
  virtual void add(std::string_view command, CommandBody body) = 0;

 protected:
  ~CommandBodies() = default;
};

// One function per subsystem, each defined in that subsystem's own file (folders.cpp defines
// register_folder_commands, …); command_bodies.cpp calls every one of them.
void register_all_command_bodies(CommandBodies& bodies);

}  // namespace kestrova
