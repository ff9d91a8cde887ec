// The settings' checks of the saved credential against the fake cloud: a good, a refused and a
// missing credential, an unreachable service, and a sign-in whose refresh is refused.
#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/credential_checks.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "cloud/vault.h"
#include "support/cloud_env.h"

namespace kestrova::credential_checks {
namespace {

using nlohmann::json;

// Runs the registered credential commands directly and compares their whole JSON answer with an
// expected one. The fixture registers the commands into a map, and each test saves credentials,
// calls a command by name, then inspects what the fake cloud received. The first test walks a
// table of keys and scripted replies through both commands; the second shows that they differ once
// a sign-in is saved beside the key.
struct Bodies final : CommandBodies {
  std::map<std::string, CommandBody> map;
  void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
  json call(const std::string& name) {
    AppServices services;
    auto answer = map.at(name)(services, json::object());
    EXPECT_TRUE(answer.ok()) << name;
    return answer.ok() ? answer.value() : json();
  }
};

// The error defaults to JSON null, so a match needs the "error" key present and null, not left
// out.
json reply(bool valid, bool offline, json error = nullptr) {
  return json{{"valid", valid}, {"offline", offline}, {"error", std::move(error)}};
}

class CredentialChecksTest : public testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("good-key");
    register_credential_check_commands(bodies);
  }
  test::CloudEnv env;
  Bodies bodies;
};

TEST_F(CredentialChecksTest, TheSavedDeveloperKeyIsCheckedWithTheService) {
  struct Case {
    std::optional<std::string> key;
    std::optional<fake_cloud::Reply> scripted;
    json expected;
  };
  // The row without a key must stay first: saved credentials outlive env.restart(), as the second
  // test relies on, and no row removes a key. A 503 counts as offline with no error, while a 400
  // counts as online with an error text.
  const Case cases[] = {
      {std::nullopt, std::nullopt, reply(false, false)},  // nothing saved: nothing is asked
      {"good-key", std::nullopt, reply(true, false)},
      {"old-key", std::nullopt, reply(false, false)},      // the service refuses it
      {"good-key", fake_cloud::Reply::json(503, {}), reply(false, true)},
      {"good-key", fake_cloud::Reply::json(400, {}), reply(false, false, "Unable to validate the account")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value_or("(none)"));
    env.restart();
    network::reset_backoff_for_tests();
    env.cloud.clear_requests();
    if (c.key) {
      ASSERT_TRUE(api::store_app_key(*c.key).ok());
    }
    if (c.scripted) env.cloud.script("POST", "/api/auth/validate", *c.scripted);
    EXPECT_EQ(bodies.call("validate_remote_app_key"), c.expected);
    // The 503 row would otherwise carry its backoff into the second command, which must reach the
    // service too for the count below to be 2.
    network::reset_backoff_for_tests();
    if (c.scripted) env.cloud.script("POST", "/api/auth/validate", *c.scripted);
    EXPECT_EQ(bodies.call("validate_app_key"), c.expected);
    // One request per command makes 2; without a key neither command may send any.
    EXPECT_EQ(env.cloud.count("/api/auth/validate"), c.key ? 2u : 0u);
    if (c.key) {
      EXPECT_EQ(env.cloud.requests_to("/api/auth/validate").at(0).header("x-app-key"), *c.key);
    }
  }
}

TEST_F(CredentialChecksTest, ASignInIsCheckedInsteadOfTheKeyAndARefusedRefreshIsNotValid) {
  ASSERT_TRUE(api::store_app_key("good-key").ok());
  {
    // The inner block releases the lock before the calls below make the fake cloud use this state.
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().refresh_tokens.insert("live-refresh");
  }
  ASSERT_TRUE(oauth::save_oauth_session({"live-refresh", {"openid"}}).ok());
  EXPECT_EQ(bodies.call("validate_remote_app_key"), reply(true, false));
  auto checked = env.cloud.requests_to("/api/auth/validate").at(0);
  EXPECT_TRUE(checked.header("Authorization").value_or("").starts_with("Bearer "));
  EXPECT_FALSE(checked.header("x-app-key").has_value());

  // The sign-in's refresh is refused: the account is no longer valid, whatever the key says.
  env.restart();
  // This token was never added to refresh_tokens, so the fake cloud refuses it, while "good-key"
  // is still saved from the start of the test.
  ASSERT_TRUE(oauth::save_oauth_session({"revoked-refresh", {"openid"}}).ok());
  EXPECT_EQ(bodies.call("validate_remote_app_key"), reply(false, false));
  // The developer key on its own is still good.
  EXPECT_EQ(bodies.call("validate_app_key"), reply(true, false));
}

}  // namespace
}  // namespace kestrova::credential_checks
