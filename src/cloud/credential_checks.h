// The two checks of a saved account credential with the maker's service (POST /auth/validate):
// `validate_remote_app_key`, which the settings ask about whichever credential cloud calls would
// use (the sign-in's access token, else the developer key), and `validate_app_key`, which asks
// about the stored developer key alone.
#pragma once

#include <optional>
#include <string>

#include "base/command_registry.h"

namespace kestrova::credential_checks {

struct CredentialValidation {
  bool valid = false;
  bool offline = false;               // the service could not be reached
  std::optional<std::string> error;   // a user-facing reason, when there is one
};

// Never fails: an unreachable service is `offline`, a refused or missing credential is not
// `valid`, and any other failure carries its display text in `error`.
CredentialValidation validate_saved_credential();

// Commands "validate_remote_app_key" and "validate_app_key".
void register_credential_check_commands(CommandBodies& bodies);

}  // namespace kestrova::credential_checks
