#include "cloud/credential_checks.h"

#include "base/logging.h"
#include "base/types.h"
#include "cloud/api.h"
#include "cloud/network.h"
#include "cloud/oauth.h"

namespace kestrova::credential_checks {
namespace {

using nlohmann::json;

json to_json(const CredentialValidation& v) {
  return json{{"valid", v.valid}, {"offline", v.offline}, {"error", v.error ? json(*v.error) : json(nullptr)}};
}

CredentialValidation from_check(const Result<api::KeyCheck>& check) {
  CredentialValidation out;
  if (check.ok()) {
    out.valid = check.value() == api::KeyCheck::Accepted;
  } else if (check.error().code == AppErrorCode::RemoteUnavailable) {
    out.offline = true;
  } else {
    out.error = check.error().display_message;
  }
  return out;
}

}  // namespace

CredentialValidation validate_saved_credential() {
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) {
    // No credential, a sign-in whose refresh the service refused, or a vault that cannot be
    // unlocked: none of them is a credential the service would accept.
    CredentialValidation out;
    out.offline = network::is_remote_unavailable_error(credential.error());
    logging::module_logger("api")->warn("The saved account credential could not be checked: {}",
                                        credential.error().full_text());
    return out;
  }
  return from_check(api::check_app_key(credential.value()));
}

void register_credential_check_commands(CommandBodies& bodies) {
  bodies.add("validate_remote_app_key",
             [](AppServices&, const json&) -> Result<json> { return to_json(validate_saved_credential()); });
  bodies.add("validate_app_key", [](AppServices&, const json&) -> Result<json> {
    // The developer key only: a sign-in session does not answer for it.
    std::string key = api::trim(api::app_key_or_empty());
    if (key.empty()) return to_json(CredentialValidation{});
    return to_json(from_check(api::check_app_key(network::RemoteCredential::developer_key(key))));
  });
}

}  // namespace kestrova::credential_checks
