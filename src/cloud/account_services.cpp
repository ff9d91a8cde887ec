/*
 * Forwards the work queue's questions about the account to the sign-in, developer key and
 * user-info code, and keeps no state of its own.
 */
#include "cloud/account_services.h"

#include "cloud/api.h"
#include "cloud/oauth.h"
#include "cloud/user.h"

namespace kestrova::account_services {
namespace {

class ConnectedAccount final : public library_services::AccountServices {
 public:
  bool has_oauth_session() override { return oauth::has_oauth_session(); }
  bool app_key_available() override { return api::app_key_available(); }
  bool app_key_configured() override { return api::app_key_configured(); }
  Result<std::int64_t> indexing_credits_remaining() override {
    auto info = user::await_user_info_task();
    // Passed on as an error, so a failed lookup is not mistaken for having no credits left.
    if (!info.ok()) return info.error();
    return info.value().indexing_credits_remaining;
  }
};

}  // namespace

std::shared_ptr<library_services::AccountServices> make_account_services() {
  return std::make_shared<ConnectedAccount>();
}

}  // namespace kestrova::account_services
