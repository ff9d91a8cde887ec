/*
 * Points the process's account code at a fake cloud for the life of one object, through
 * environment variables and test hooks that are process-wide, so two such objects must not
 * overlap.
 */
#include "support/cloud_env.h"

#include <cstdlib>

#include "cloud/api.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "cloud/vault.h"

namespace kestrova::test {

CloudEnv::CloudEnv() {
  ::setenv("SERVER_URL", cloud.api_url().c_str(), 1);
  ::setenv("INDEX_SERVER_URL", cloud.index_url().c_str(), 1);
  ::setenv("ZELM_OAUTH_AUTHORIZATION_URL", cloud.authorize_url().c_str(), 1);
  ::setenv("ZELM_OAUTH_TOKEN_URL", cloud.token_url().c_str(), 1);
  ::unsetenv("ZELM_OAUTH_CLIENT_ID");
  ::unsetenv("ZELM_OAUTH_SCOPES");
  vault::set_app_data_dir_for_tests(dir.path());
  credential_store::set_store_for_tests(store);
  // Comes last, so that nothing cached under an earlier directory or store outlives the switch.
  restart();
}

CloudEnv::~CloudEnv() {
  restart();
  network::set_backoff_clock_for_tests(nullptr);
  oauth::set_wall_clock_for_tests(nullptr);
  credential_store::set_store_for_tests(nullptr);
  vault::set_app_data_dir_for_tests({});
  // The variables are removed, not set back to what they held before.
  for (const char* name : {"SERVER_URL", "INDEX_SERVER_URL", "ZELM_OAUTH_AUTHORIZATION_URL", "ZELM_OAUTH_TOKEN_URL"}) {
    ::unsetenv(name);
  }
}

void CloudEnv::restart() {
  network::reset_backoff_for_tests();
  vault::reset_unlock_key_cache_for_tests();
  api::reset_app_key_cache_for_tests();
  oauth::reset_oauth_state_for_tests();
}

}  // namespace kestrova::test
