// The account against the fake cloud: the developer key (check, vault, legacy migration),
// account information with local counts, and OAuth sign-in end to end through the callback
// listener, the saved session, the one-at-a-time refresh and sign-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "cloud/user.h"
#include "cloud/vault.h"
#include "library/db.h"
#include "support/cloud_env.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once even
// with a zero timeout, and once more after the last sleep; the call can therefore overrun the
// timeout slightly.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Collects emitted events in order. The listener may emit from its own threads while the test
// reads, so both sides take the mutex.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  // Returns a copy, so the caller can look through the events without holding the lock.
  std::vector<std::pair<std::string, nlohmann::json>> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Stands in for the command registry: registration stores each body by name and call() runs it
// directly. Every call gets a fresh AppServices, so nothing carries over through it, and an
// unknown name throws from map.at and fails the test.
class Bodies final : public CommandBodies {
 public:
  void add(std::string_view command, CommandBody body) override { map[std::string(command)] = std::move(body); }
  Result<nlohmann::json> call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    AppServices services;
    return map.at(name)(services, args);
  }
  std::map<std::string, CommandBody> map;
};

struct HttpAnswer {
  // Stays 0 when the transfer itself failed, which no expected status matches.
  long status = 0;
  std::string location;
  std::string body;
};

// The libcurl write callback. It must return the full byte count, since any other number makes
// libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The browser: one GET, redirects not followed.
HttpAnswer browser_get(const std::string& url) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // libcurl fills this with the redirect target when it does not follow redirects, and leaves it
    // null when there is none. The string belongs to the handle, so it is copied before the
    // cleanup.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) answer.location = location;
  }
  curl_easy_cleanup(curl);
  return answer;
}

// Sends raw bytes to the callback listener and reads the answer until the connection closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Returned as the answer, so that the caller's comparison fails with a readable text.
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection the
    // listener has already closed into an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means the listener closed the connection and a negative value means an error. Both end the
    // reading, and what arrived before is kept.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Gives each test its own fake cloud and vault directory, with the api, oauth and user commands
// registered in `bodies`. The callback listener is not running by default; tests that need it call
// start_listener() first. What the application would do to its window and its cloud replica is
// reduced to the two counters.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("good-key");
    api::register_api_commands(bodies);
    oauth::register_oauth_commands(bodies);
    user::register_user_commands(bodies);
    // The hook captures `this`, so TearDown has to take it out again before the fixture is
    // destroyed.
    api::set_cloud_replica_reset([this](db::Db&) { ++replica_resets; });
  }
  void TearDown() override {
    // The listener goes first: its callback increments `focused`, which is declared after it and
    // so would be destroyed before it if this were left to the members' own destruction.
    listener.reset();
    api::set_cloud_replica_reset(nullptr);
  }

  void start_listener() {
    // Port 0 lets the system choose a free port; tests learn the real one from callback_port() or
    // redirect_uri().
    oauth::set_callback_port_for_tests(0);
    auto started = oauth::start_oauth_callback_listener({sink, [this] { ++focused; }});
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    listener = std::move(started).value();
  }

  // begin → the provider signs in and redirects → the browser follows to the listener.
  HttpAnswer sign_in() {
    auto url = bodies.call("begin_oauth_login");
    EXPECT_TRUE(url.ok());
    HttpAnswer authorize = browser_get(url.value().get<std::string>());
    // browser_get does not follow redirects, so the 302 is checked here and its target, the
    // callback listener, is fetched as a second request.
    EXPECT_EQ(authorize.status, 302);
    return browser_get(authorize.location);
  }

  // Makes the fake service know the refresh token, then saves a session that holds it. Without the
  // first half a refresh would be rejected, which is what tests wanting a failing refresh use by
  // saving an unregistered token. The lock is released before the save.
  void save_session(const std::string& refresh) {
    {
      std::lock_guard lock(env.cloud.state().mutex);
      env.cloud.state().refresh_tokens.insert(refresh);
    }
    ASSERT_TRUE(oauth::save_oauth_session({refresh, {"openid", "offline_access"}}).ok());
  }

  // Declared first and so destroyed last: the fake cloud and the directory outlive everything
  // below that uses them.
  test::CloudEnv env;
  Bodies bodies;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<oauth::OAuthCallbackListener> listener;
  // Atomic because the listener's threads change the counters while the test thread reads them.
  std::atomic<int> focused{0};
  std::atomic<int> replica_resets{0};
};

// ---- developer key -----------------------------------------------------------------------------

TEST_F(AccountTest, FreshLibraryHasNoKeyAndCreatesNoVaultOrStoreEntry) {
  // Asking whether there is a key must stay a pure read: neither the vault file nor the vault key
  // in the credential store may appear because of it.
  EXPECT_EQ(bodies.call("has_app_key").value(), false);
  EXPECT_FALSE(api::app_key_configured());
  EXPECT_FALSE(fs::exists(env.dir.path() / "credentials.hold"));
  EXPECT_FALSE(env.store->get(credential_store::kServiceName, credential_store::kVaultKeyAccount).value());
}

// A key file from before the vault is moved into the vault only if no record is there yet. The
// four cases are a plain key, a blank file, a file beside an existing record, and a record that
// holds a line break. The file is gone afterwards in each of them.
TEST_F(AccountTest, LegacyKeyFileIsMigratedOnce) {
  struct Case {
    std::optional<std::string> vault_key;
    std::string file;
    std::optional<std::string> expected_record;
    bool available;
    std::optional<std::string> cached;
  };
  // The cached key is trimmed, also when an earlier version left a line break in the vault.
  for (const Case& c : std::vector<Case>{{std::nullopt, "legacy-key\n", "legacy-key", true, "legacy-key"},
                                         {std::nullopt, "  \n", std::nullopt, false, std::nullopt},
                                         {std::string("vault-key"), "legacy-key", "vault-key", true, "vault-key"},
                                         {std::string("old-key\r\n"), "legacy-key", "old-key\r\n", true, "old-key"}}) {
    SCOPED_TRACE(c.file);
    test::CloudEnv local;
    if (c.vault_key) {
      ASSERT_TRUE(vault::write_vault_record("remote-api-key", *c.vault_key).ok());
    }
    local.restart();
    std::ofstream(local.dir.path() / "app_key.txt") << c.file;
    // Before the migration a key counts as configured even for the blank file; only afterwards
    // does app_key_available() tell whether there is a usable one.
    EXPECT_TRUE(api::app_key_configured());
    ASSERT_TRUE(api::initialize_app_key_cache().ok());
    EXPECT_FALSE(fs::exists(local.dir.path() / "app_key.txt"));
    EXPECT_EQ(api::app_key_available(), c.available);
    EXPECT_EQ(api::cached_app_key(), c.cached);
    local.restart();
    // The vault record itself is not rewritten: in the last case it still reads "old-key\r\n"
    // while the cached key is "old-key".
    EXPECT_EQ(vault::read_vault_record("remote-api-key").value(), c.expected_record);
  }
}

TEST_F(AccountTest, SetAppKeyStoresOnlyKeysTheServiceAccepts) {
  struct Case {
    const char* key;
    std::optional<fake_cloud::Reply> scripted;
    std::optional<AppError> error;
    bool contacted;
  };
  const AppError invalid{std::nullopt, "set_app_key", "The provided key is invalid",
                         "Check the key, try again and contact support if the valid key doesn't work"};
  // A key the service does not know and a 403 both mean an invalid key. A 400 means the check
  // itself could not be made, and a 500 is reported as the service being unavailable. A key with a
  // line break inside, or a blank one, is refused before any request, because the key travels in a
  // header line.
  const std::vector<Case> cases = {
      {"wrong-key", std::nullopt, invalid, true},
      {"good-key", fake_cloud::Reply::json(403, {}), invalid, true},
      {"good-key", fake_cloud::Reply::json(400, {}),
       AppError{std::nullopt, "check_app_key", "Unable to validate the account", "Please try again later"}, true},
      {"good-key", fake_cloud::Reply::json(500, {}), network::remote_unavailable_error("check_app_key"), true},
      {"good\r\nX-Injected: 1", std::nullopt, invalid, false},
      {"  ", std::nullopt, invalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A failure reply can put an endpoint into back-off, and then the request count of one case
    // would depend on the case before it.
    network::reset_backoff_for_tests();
    env.cloud.clear_requests();
    if (c.scripted) env.cloud.script("POST", "/api/auth/validate", *c.scripted);
    auto result = bodies.call("set_app_key", {{"appKey", c.key}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_EQ(env.cloud.count("/api/auth/validate"), c.contacted ? 1u : 0u);
    EXPECT_EQ(bodies.call("has_app_key").value(), false);
    // A refused key must not clear the cloud replica, which still belongs to the current account.
    EXPECT_EQ(replica_resets.load(), 0);
  }
  // After all six refusals the vault has still not been created.
  EXPECT_FALSE(fs::exists(env.dir.path() / "credentials.hold"));
}

// The surrounding space and line break are removed before the check, so the header, the vault and
// the resolved credential all carry the same "good-key".
TEST_F(AccountTest, AcceptedKeyIsTrimmedStoredAndUsedForTheNextRequest) {
  auto result = bodies.call("set_app_key", {{"appKey", " good-key\n"}});
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  // Success is a JSON null, not an object.
  EXPECT_EQ(result.value(), nullptr);
  EXPECT_EQ(replica_resets.load(), 1);
  auto validate = env.cloud.requests_to("/api/auth/validate").at(0);
  EXPECT_EQ(validate.header("x-app-key"), "good-key");
  EXPECT_EQ(validate.body, "{}");
  EXPECT_EQ(bodies.call("has_app_key").value(), true);

  // After a restart the key has to come from the vault file, not from the memory of the call
  // above.
  env.restart();
  EXPECT_EQ(vault::read_vault_record("remote-api-key").value(), "good-key");
  auto credential = oauth::resolve_remote_credential();
  ASSERT_TRUE(credential.ok());
  // With no saved OAuth session, the developer key is the credential used for requests.
  EXPECT_EQ(credential.value().kind, network::RemoteCredential::Kind::DeveloperKey);
  EXPECT_EQ(credential.value().secret, "good-key");
  EXPECT_EQ(oauth::oauth_session_status().method, "developer_key");
}

// ---- account information -------------------------------------------------------------------------

TEST_F(AccountTest, UserInfoShowsTheServiceCreditsWithLocalCounts) {
  ASSERT_TRUE(bodies.call("set_app_key", {{"appKey", "good-key"}}).ok());
  {
    // This connection lives only in the inner block, so it is closed before get_user_info reads
    // the same database.
    auto opened = db::open_library_database(env.dir.path());
    ASSERT_TRUE(opened.ok());
    // 1152 * 4 = 4608 zero bytes per vector; only the number of rows matters to this test.
    std::vector<std::uint8_t> vector(1152 * 4, 0);
    auto& conn = opened.value();
    conn.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, 1).bind_blob(2, vector).run();
    // Four rows but only two different video ids, so the expected videos_indexed is 2: videos are
    // counted, not their embeddings.
    for (int video : {7, 7, 7, 8}) {
      conn.prepare("INSERT INTO video_embeddings(video_id, vector) VALUES (?1, ?2)").bind(1, video).bind_blob(2, vector).run();
    }
  }
  {
    std::lock_guard lock(env.cloud.state().mutex);
    // The service's own figure is made clearly different, so a result of 1 proves that the local
    // count replaces it.
    env.cloud.state().user_info["images_indexed"] = 9999;
  }
  auto info = bodies.call("get_user_info");
  ASSERT_TRUE(info.ok()) << info.error().display_message;
  EXPECT_EQ(info.value()["images_indexed"], 1);
  EXPECT_EQ(info.value()["videos_indexed"], 2);
  EXPECT_EQ(info.value()["search_credits_remaining"], 340);
  EXPECT_EQ(info.value()["indexing_credits_remaining"], 1200);
  EXPECT_EQ(info.value()["reimagines_remaining"], 25);
  EXPECT_EQ(info.value()["cloud_access"], true);
  EXPECT_EQ(env.cloud.requests_to("/api/user").at(0).header("x-app-key"), "good-key");
}

// Goes through the failures in order: no credential, a reply missing a field, a reply that is too
// large, and an unavailable service. Each has its own error, so the user is told to connect, to
// contact support or to try later.
TEST_F(AccountTest, UserInfoFailures) {
  // No credential at all: the database is not even opened.
  auto none = user::load_user_info();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), (AppError{std::nullopt, "get_user_info", "Account information is unavailable",
                                    "Connect your Zelm account in App Settings"}));
  // A missing data.db shows that the credential is checked before the library is opened.
  EXPECT_FALSE(fs::exists(env.dir.path() / "data.db"));

  ASSERT_TRUE(api::store_app_key("good-key").ok());
  nlohmann::json missing = env.cloud.state().user_info;
  missing.erase("reimagines_remaining");
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(200, missing));
  auto parse = user::load_user_info();
  ASSERT_FALSE(parse.ok());
  // A text of the dictionary: the parser's own words (the missing field) go to the log only.
  EXPECT_EQ(parse.error().display_message, "Could not read the subscription information");
  EXPECT_EQ(parse.error().display_message.find("reimagines_remaining"), std::string::npos);
  EXPECT_EQ(parse.error().action, "Please contact support");

  // The filler alone is 10 MiB and the JSON around it adds 8 bytes. The reply must fail as
  // unreadable, not as a parse error.
  env.cloud.script("GET", "/api/user",
                   fake_cloud::Reply::text(200, R"({"a":")" + std::string(10 * 1024 * 1024, 'x') + R"("})"));
  auto big = user::load_user_info();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display_message, "Unable to read account information");

  // A 503 is mapped to the shared "unavailable" error, carrying the name of the command that met
  // it.
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(503, {}));
  auto down = user::load_user_info();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), network::remote_unavailable_error("get_user_info"));
}

TEST(UserInfoRecord, ReaderRefusesDuplicatesAndTrailingData) {
  const std::string good =
      R"({"images_indexed":1,"videos_indexed":2,"cloud_access":false,"indexing_credits_remaining":3,"search_credits_remaining":4,"reimagines_remaining":5,"plan":"x"})";
  // The unknown field "plan" is ignored, so the service can add fields without breaking the
  // reader.
  ASSERT_TRUE(user::parse_user_info(good).ok());
  EXPECT_EQ(user::parse_user_info(good).value().reimagines_remaining, 5);
  EXPECT_FALSE(user::parse_user_info(good + " 1").ok());
  std::string twice = good;
  // Position 1 is just after the opening brace, so cloud_access now appears twice with different
  // values. Refusing this avoids having to choose which value counts.
  twice.insert(1, R"("cloud_access":true,)");
  EXPECT_FALSE(user::parse_user_info(twice).ok());
  // The written form has a fixed field order and leaves out anything the record does not know.
  EXPECT_EQ(user::to_json(user::UserInfo{}).dump(),
            R"({"images_indexed":0,"videos_indexed":0,"cloud_access":false,"indexing_credits_remaining":0,"search_credits_remaining":0,"reimagines_remaining":0})");
}

// ---- OAuth configuration and tokens -----------------------------------------------------------

TEST_F(AccountTest, ConfigurationReadsTheEnvironmentAnew) {
  ::setenv("ZELM_OAUTH_CLIENT_ID", " abc ", 1);
  // The environment is read again on each call and values are trimmed. For the client id, blank
  // and unset differ: blank is an error that names the variable, unset falls back to the default.
  EXPECT_EQ(oauth::oauth_config().value().client_id, "abc");
  ::setenv("ZELM_OAUTH_CLIENT_ID", "   ", 1);
  EXPECT_EQ(oauth::oauth_config().error().message(), "ZELM_OAUTH_CLIENT_ID is not configured");
  ::unsetenv("ZELM_OAUTH_CLIENT_ID");
  EXPECT_EQ(oauth::oauth_config().value().client_id, oauth::kDefaultClientId);
  ::setenv("ZELM_OAUTH_SCOPES", "  ", 1);
  // Scopes are more lenient: a blank value gives the default list instead of an error.
  EXPECT_EQ(oauth::oauth_config().value().scopes, oauth::kDefaultScopes);
  ::unsetenv("ZELM_OAUTH_SCOPES");
  ::setenv("ZELM_OAUTH_TOKEN_URL", " ", 1);
  // A broken configuration does not make the status call fail; it shows as unavailable, with the
  // reason in setup_error.
  auto status = oauth::oauth_session_status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.setup_error, "ZELM_OAUTH_TOKEN_URL is not configured");
}

TEST(OAuthTokens, RandomTokensAndTheS256Challenge) {
  auto a = oauth::random_url_safe_token();
  auto b = oauth::random_url_safe_token();
  EXPECT_NE(a, b);
  // 43 characters is what 32 bytes give in unpadded base64url: 256 bits at 6 bits a character,
  // rounded up. The same length is expected of the verifier and the challenge in the sign-in
  // tests.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// access_token and expires_in are required, and the lifetime must be a whole number that is not
// negative. refresh_token and scope may be absent or null. A repeated field is refused, as in the
// user info reader.
TEST(OAuthTokens, TokenReplyReader) {
  EXPECT_TRUE(oauth::parse_token_response(R"({"access_token":"a","expires_in":10})").ok());
  EXPECT_TRUE(oauth::parse_token_response(R"({"access_token":"a","expires_in":10,"refresh_token":null,"scope":null})").ok());
  EXPECT_FALSE(oauth::parse_token_response(R"({"access_token":"a"})").ok());
  EXPECT_FALSE(oauth::parse_token_response(R"({"access_token":"a","expires_in":-1})").ok());
  EXPECT_FALSE(oauth::parse_token_response(R"({"access_token":"a","expires_in":1.5})").ok());
  EXPECT_FALSE(oauth::parse_token_response(R"({"access_token":"a","access_token":"b","expires_in":1})").ok());
}

TEST_F(AccountTest, TokenEndpointFailuresAndItsBackoff) {
  const oauth::FormPairs pairs = {{"grant_type", "refresh_token"}, {"client_id", "KestrovaDesktop1"}, {"refresh_token", "x"}};
  // The fake does not know the refresh token "x" and refuses it. A refusal is a definite answer,
  // so it must not be reported as the service being unavailable.
  auto rejected = oauth::request_oauth_token(env.cloud.token_url(), pairs);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "the OAuth token endpoint rejected the request");
  EXPECT_FALSE(network::is_remote_unavailable_error(rejected.error()));
  EXPECT_EQ(env.cloud.requests_to("/oauth/token").at(0).header("Accept"), "application/json");
  // The pairs are sent in the order given, which allows the whole body to be compared as one
  // string.
  EXPECT_EQ(env.cloud.requests_to("/oauth/token").at(0).body, "grant_type=refresh_token&client_id=KestrovaDesktop1&refresh_token=x");

  env.cloud.script("POST", "/oauth/token", fake_cloud::Reply::json(503, {}));
  auto down = oauth::request_oauth_token(env.cloud.token_url(), pairs);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(network::is_remote_unavailable_error(down.error()));
  // The 503 starts a back-off for this address. The third call then fails without leaving the
  // process, so the count stays at 2: the refusal and the 503.
  EXPECT_TRUE(network::backoff_entry(env.cloud.token_url()));
  auto held = oauth::request_oauth_token(env.cloud.token_url(), pairs);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(env.cloud.count("/oauth/token"), 2u);
}

// ---- sign-in -----------------------------------------------------------------------------------

TEST_F(AccountTest, BeginRefusesWithoutTheListenerAndBuildsTheAuthorizationUrl) {
  // Without a listener the redirect would have nowhere to arrive, so the sign-in is refused before
  // a URL is built.
  auto refused = bodies.call("begin_oauth_login");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display_message, "Unable to connect the Zelm account");

  start_listener();
  ::setenv("ZELM_OAUTH_AUTHORIZATION_URL", (env.cloud.authorize_url() + "?tenant=a%20b").c_str(), 1);
  // The configured address already has a query, ?tenant=a%20b, so the sign-in parameters must be
  // appended to it without replacing it.
  auto url = oauth::begin_oauth_login();
  ASSERT_TRUE(url.ok());
  auto parsed = http::parse_url(url.value());
  ASSERT_TRUE(parsed);
  auto pairs = http::form_decode(parsed->query);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  // The order is part of the check: the lines below pick values by index, here one higher than in
  // a URL without "tenant".
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method"}));
  // Form encoding: spaces between scopes become plus signs and the colon becomes %3A.
  EXPECT_NE(url.value().find("scope=openid+offline_access+media%3Asearch"), std::string::npos);
  EXPECT_EQ(pairs[3].second, oauth::redirect_uri());
  EXPECT_EQ(pairs[6].second.size(), 43u);
  EXPECT_EQ(pairs[7].second, "S256");
}

// Follows one sign-in through all its stages: the page the browser sees, the code exchange, the
// event for the front end, the cached access token, and the session that survives a restart.
TEST_F(AccountTest, EndToEndSignInThroughTheCallbackListener) {
  start_listener();
  HttpAnswer page = sign_in();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Account connected"), std::string::npos);

  // The fake checked the verifier against the challenge; the exchange carried it.
  auto exchange = env.cloud.requests_to("/oauth/token").at(0).form_body();
  EXPECT_EQ(exchange["grant_type"], "authorization_code");
  // The verifier is sent only in this exchange; the authorization URL carries just its challenge.
  EXPECT_EQ(exchange["code_verifier"].size(), 43u);
  EXPECT_EQ(exchange["redirect_uri"], oauth::redirect_uri());

  auto events = sink->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zelm-auth-changed");
  EXPECT_EQ(events[0].second["connected"], true);
  EXPECT_EQ(events[0].second["method"], "oauth");
  EXPECT_EQ(events[0].second["available"], true);
  // A completed sign-in brings the window forward once and clears the cloud replica once, since
  // the account may have changed.
  EXPECT_EQ(focused.load(), 1);
  EXPECT_EQ(replica_resets.load(), 1);

  // The access token is usable at once, without another token request.
  auto credential = oauth::resolve_remote_credential();
  ASSERT_TRUE(credential.ok());
  EXPECT_EQ(credential.value().kind, network::RemoteCredential::Kind::OAuthAccessToken);
  // Still one token request: the access token from the code exchange was cached and serves as the
  // credential.
  EXPECT_EQ(env.cloud.count("/oauth/token"), 1u);
  EXPECT_TRUE(network::request_user_info(network::server_url() + "/user", credential.value()).ok());

  // A restart: the session comes back from the vault and one refresh gives a new token.
  env.restart();
  auto status = bodies.call("get_oauth_session_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["connected"], true);
  auto refreshed = oauth::resolve_remote_credential();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().full_text();
  // Access tokens are not kept across a restart, so the secret differs and the second token
  // request is a refresh.
  EXPECT_NE(refreshed.value().secret, credential.value().secret);
  EXPECT_EQ(env.cloud.count("/oauth/token"), 2u);
  EXPECT_EQ(env.cloud.requests_to("/oauth/token").at(1).form_body()["grant_type"], "refresh_token");
}

TEST_F(AccountTest, FailedCallbackAnswers400AndTellsTheFrontEnd) {
  start_listener();
  // A sign-in is pending here, so it is the wrong state, not a lack of anything to complete, that
  // makes the callback fail.
  ASSERT_TRUE(oauth::begin_oauth_login().ok());
  HttpAnswer page = browser_get(oauth::redirect_uri() + "?code=c&state=wrong");
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("Sign-in could not be completed"), std::string::npos);
  auto events = sink->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zelm-auth-error");
  // The error event carries the display message as a bare JSON string, unlike the success event,
  // whose payload is the status object.
  EXPECT_EQ(events[0].second, "Unable to connect the Zelm account");
  // The state is checked before the exchange, so the code was never sent on.
  EXPECT_EQ(env.cloud.count("/oauth/token"), 0u);
}

// Every failure here gives the same display message, so the number of token requests is what tells
// them apart: it rises only when a callback got past the state, address and age checks to the
// exchange.
TEST_F(AccountTest, CallbackChecks) {
  start_listener();
  std::int64_t now = 1'800'000'000;
  // The clock reads `now` by reference, so changing the variable ages the pending sign-in without
  // waiting.
  oauth::set_wall_clock_for_tests([&now] { return now; });
  auto begin = [&] {
    auto url = oauth::begin_oauth_login().value();
    // Index 4 is the state, after response_type, client_id, redirect_uri and scope; the
    // authorization address has no query of its own in this test.
    return http::form_decode(http::parse_url(url)->query)[4].second;  // the state
  };
  auto complete = [&](const std::string& url) {
    auto result = oauth::complete_oauth_login(url);
    return result.ok() ? std::string("ok") : result.error().display_message;
  };
  const std::string redirect = oauth::redirect_uri();

  EXPECT_EQ(complete(redirect + "?code=c&state=x"), "Unable to connect the Zelm account");  // nothing pending
  // This one state is used for the whole list below: a refusal from the provider, a wrong port, no
  // port, a longer path, a wrong state, no state and a blank code. None of them may use up the
  // pending sign-in, or a stray request could cancel the one the user started.
  std::string state = begin();
  // Failures that leave the pending authorization in place.
  for (const std::string& url : {redirect + "?error=access_denied&state=" + state,
                                 "http://127.0.0.1:1/oauth/callback?code=c&state=" + state,
                                 "http://127.0.0.1/oauth/callback?code=c&state=" + state,
                                 redirect + "x?code=c&state=" + state, redirect + "?code=c&state=other",
                                 redirect + "?code=c", redirect + "?code=%20%20&state=" + state}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(complete(url), "Unable to connect the Zelm account");
  }
  // A repeated state: the last one counts. The fake refuses the unknown code, but the exchange
  // was attempted, so the state check passed.
  EXPECT_EQ(complete(redirect + "?code=%20abc%20&state=other&state=" + state), "Unable to connect the Zelm account");
  ASSERT_EQ(env.cloud.count("/oauth/token"), 1u);
  // The code is decoded but not trimmed, although one made only of blanks was refused above.
  EXPECT_EQ(env.cloud.requests_to("/oauth/token").at(0).form_body()["code"], " abc ");
  // ... and that consumed the authorization.
  EXPECT_EQ(complete(redirect + "?code=c&state=" + state), "Unable to connect the Zelm account");
  // The count has not moved, so a second callback with the right state no longer finds a pending
  // sign-in, even though the first exchange failed.
  EXPECT_EQ(env.cloud.count("/oauth/token"), 1u);

  // 600 s is still in time, 601 s is not.
  state = begin();
  // One second too old: the callback is refused and the pending sign-in is dropped. Going back to
  // 600 s afterwards does not revive it, which is why the next attempt fails as well.
  now += 601;
  EXPECT_EQ(complete(redirect + "?code=c&state=" + state), "Unable to connect the Zelm account");
  now -= 1;
  EXPECT_EQ(complete(redirect + "?code=c&state=" + state), "Unable to connect the Zelm account");
  EXPECT_EQ(env.cloud.count("/oauth/token"), 1u);  // the expired one was dropped, nothing pending
  state = begin();
  // Exactly 600 s after a new begin, the limit still counts as in time.
  now += 600;
  HttpAnswer authorize;
  EXPECT_EQ(complete(redirect + "?code=c&state=" + state), "Unable to connect the Zelm account");
  EXPECT_EQ(env.cloud.count("/oauth/token"), 2u);  // accepted at exactly 600 s; the fake refused the code
}

TEST_F(AccountTest, ANewerSignInReplacesTheFirstAndNeedsARefreshToken) {
  start_listener();
  auto first = oauth::begin_oauth_login().value();
  // The first redirect is fetched but held back. sign_in() then starts and completes a second
  // sign-in, which replaces the pending state, so the held redirect arrives with a state that no
  // longer matches.
  HttpAnswer first_authorize = browser_get(first);
  HttpAnswer second_page = sign_in();
  EXPECT_EQ(second_page.status, 200);
  HttpAnswer first_page = browser_get(first_authorize.location);
  EXPECT_EQ(first_page.status, 400);

  {
    std::lock_guard lock(env.cloud.state().mutex);
    // From here the token reply has no refresh token. Such a sign-in could not survive a restart
    // and is refused with a 400.
    env.cloud.state().issue_refresh_token = false;
  }
  HttpAnswer no_refresh = sign_in();
  EXPECT_EQ(no_refresh.status, 400);
  // The earlier session stays.
  EXPECT_TRUE(oauth::oauth_session_status().connected);
}

TEST_F(AccountTest, SignInClearsThePreviousAccountsDataBeforeSavingTheNewSession) {
  save_session("old-refresh");
  std::optional<std::string> seen_at_reset;
  // Replaces the counting hook with one that reads the session record at the moment of the reset.
  // Finding the old refresh token there proves the order: first the previous account's data is
  // cleared, then the new session is saved. The other way round, an interruption could leave the
  // new account with the old one's data.
  api::set_cloud_replica_reset([&](db::Db&) {
    auto record = vault::read_vault_record(oauth::kSessionRecord);
    if (record.ok() && record.value()) seen_at_reset = *record.value();
  });
  start_listener();
  EXPECT_EQ(sign_in().status, 200);
  ASSERT_TRUE(seen_at_reset);
  EXPECT_NE(seen_at_reset->find("old-refresh"), std::string::npos);
  // Once the sign-in has finished, nothing of the old session is left in the record.
  EXPECT_EQ(vault::read_vault_record(oauth::kSessionRecord).value()->find("old-refresh"), std::string::npos);
}

// ---- session, refresh and sign-out -------------------------------------------------------------

TEST_F(AccountTest, TenThreadsWithAStaleTokenCauseOneRefresh) {
  save_session("refresh-1");
  {
    std::lock_guard lock(env.cloud.state().mutex);
    // The slow reply keeps the first refresh open long enough for the other threads to arrive
    // while it is running.
    env.cloud.state().token_delay = std::chrono::milliseconds(200);
  }
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes only its own element and needs no lock.
  std::vector<std::string> tokens(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto credential = oauth::resolve_remote_credential();
      if (credential.ok()) tokens[i] = credential.value().secret;
    });
  }
  for (auto& t : threads) t.join();
  // One thread refreshes while the others wait and take its result; ten requests with a rotating
  // refresh token could otherwise invalidate one another.
  EXPECT_EQ(env.cloud.count("/oauth/token"), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  // Needed because ten failed calls would leave ten equal empty strings and pass the comparison
  // above.
  EXPECT_FALSE(tokens[0].empty());
}

TEST_F(AccountTest, TokenLifetimeMarginAndRotation) {
  std::int64_t now = 1'800'000'000;
  oauth::set_wall_clock_for_tests([&now] { return now; });
  // A token counts as expired 60 s before its real end, so one that lives only 60 s is never
  // handed out.
  oauth::store_oauth_access_token({"short", std::nullopt, 60, std::nullopt});
  EXPECT_FALSE(oauth::cached_oauth_access_token());
  oauth::store_oauth_access_token({"long", std::nullopt, 3600, std::nullopt});
  // With a lifetime of 3600 s the usable time is 3600 - 60 = 3540 s: at 3539 the token is still
  // returned, at 3540 it is not.
  now += 3539;
  EXPECT_EQ(oauth::cached_oauth_access_token(), "long");
  now += 1;
  EXPECT_FALSE(oauth::cached_oauth_access_token());

  save_session("initial-refresh");
  {
    std::lock_guard lock(env.cloud.state().mutex);
    // The service now issues a new refresh token with each refresh. It has to be written back to
    // the vault, because after a restart the old one may no longer be accepted; the scopes stay as
    // they were.
    env.cloud.state().rotate_refresh_token = true;
  }
  auto rotated = oauth::resolve_remote_credential();
  ASSERT_TRUE(rotated.ok()) << rotated.error().full_text();
  EXPECT_EQ(env.cloud.count("/oauth/token"), 1u) << rotated.value().secret;
  env.restart();
  auto session = oauth::saved_oauth_session();
  ASSERT_TRUE(session.ok() && session.value());
  EXPECT_NE(session.value()->refresh_token, "initial-refresh");
  EXPECT_EQ(session.value()->scopes, (std::vector<std::string>{"openid", "offline_access"}));
}

TEST_F(AccountTest, FailingRefreshNeverFallsBackToTheDeveloperKey) {
  ASSERT_TRUE(api::store_app_key("good-key").ok());
  // The fake was never told about this refresh token, so the refresh is rejected while a valid
  // developer key is available. Falling back to that key would silently act as a different
  // account.
  ASSERT_TRUE(oauth::save_oauth_session({"unknown-refresh", {"openid"}}).ok());
  auto credential = oauth::resolve_remote_credential();
  ASSERT_FALSE(credential.ok());
  EXPECT_EQ(credential.error().message(), "the OAuth token endpoint rejected the request");
  auto status = oauth::oauth_session_status();
  // A failed refresh does not end the session: it stays saved and remains the chosen method until
  // the user signs out.
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.method, "oauth");
}

TEST_F(AccountTest, UnreadableSessionIsAnErrorNotASignOut) {
  // Valid JSON, but without the scopes a session record needs. The status shows this as a setup
  // error, and resolving a credential fails instead of acting as if nobody had signed in.
  ASSERT_TRUE(vault::write_vault_record(oauth::kSessionRecord, R"({"refresh_token":"r"})").ok());
  EXPECT_FALSE(oauth::has_oauth_session());
  EXPECT_FALSE(oauth::resolve_remote_credential().ok());
  auto status = oauth::oauth_session_status();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.setup_error->rfind("Failed to unlock saved credentials: ", 0), 0u);
  // The error may explain that the record cannot be read, but it must not quote it.
  EXPECT_EQ(oauth::resolve_remote_credential().error().full_text().find("refresh_token\":\"r"), std::string::npos);

  // A damaged record never shows its content (a secret) in the status or the error.
  env.restart();
  // Cut off in the middle of a string, so here the JSON parser itself fails, and its message must
  // not carry the surrounding text along.
  ASSERT_TRUE(vault::write_vault_record(oauth::kSessionRecord, R"({"refresh_token":"secret-abc)").ok());
  auto damaged = oauth::oauth_session_status();
  ASSERT_TRUE(damaged.setup_error);
  EXPECT_EQ(damaged.setup_error->find("secret-abc"), std::string::npos) << *damaged.setup_error;
  EXPECT_EQ(oauth::resolve_remote_credential().error().full_text().find("secret-abc"), std::string::npos);

  env.restart();
  ASSERT_TRUE(vault::write_vault_record(oauth::kSessionRecord, "{}").ok());
  // A record can be removed without being readable. With it gone and only a blank developer key
  // stored, the error becomes the plain "nothing configured" one.
  ASSERT_TRUE(vault::remove_stored_credential(oauth::kSessionRecord).ok());
  ASSERT_TRUE(api::store_app_key("  ").ok());
  EXPECT_EQ(oauth::resolve_remote_credential().error().message(), "No Zelm account or developer key is configured");
}

// The library moved to another computer or user, its key folder emptied or the keyring reset: the
// vault stays unreadable, so nothing can be saved again until the user agrees to start a new one.
TEST_F(AccountTest, AnUnreadableVaultIsShownAndReplacedOnlyOnRequest) {
  struct Case {
    const char* what;
    // Changes only the credential store and leaves the vault file alone, so the file is intact but
    // can no longer be opened.
    std::function<void(credential_store::InMemoryCredentialStore&)> lose_key;
    bool browser;  // start the new vault with a browser sign-in rather than a developer key
  } cases[] = {
      {"key folder emptied",
       [](auto& store) { store.erase(credential_store::kServiceName, credential_store::kVaultKeyAccount); }, false},
      {"another computer's key",
       [](auto& store) {
         // Right length but a different key, unlike the 16-byte value in the last case, which has
         // the wrong length. Both must count as an unreadable vault.
         ASSERT_TRUE(store.set(credential_store::kServiceName, credential_store::kVaultKeyAccount,
                               std::vector<unsigned char>(32, 9)).ok());
       },
       true},
      {"malformed key",
       [](auto& store) {
         ASSERT_TRUE(store.set(credential_store::kServiceName, credential_store::kVaultKeyAccount,
                               std::vector<unsigned char>(16, 9)).ok());
       },
       false},
  };
  start_listener();
  const fs::path vault_file = env.dir.path() / vault::kVaultFile;
  // Finds the files that a replaced vault was renamed to, by the fixed start of their name.
  auto set_aside = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(env.dir.path())) {
      if (entry.path().filename().string().rfind("credentials.hold.unreadable-", 0) == 0) out.push_back(entry.path());
    }
    return out;
  };
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing: the set-aside files, the vault and its key are removed, and
    // the restart then drops what the process still remembers of them. A key left in memory would
    // keep the removed vault in use.
    for (const auto& old : set_aside()) fs::remove(old);
    fs::remove(vault_file);
    env.store->erase(credential_store::kServiceName, credential_store::kVaultKeyAccount);
    env.restart();
    ASSERT_TRUE(bodies.call("set_app_key", {{"appKey", "good-key"}}).ok());
    EXPECT_EQ(bodies.call("get_oauth_session_status").value()["vault_unreadable"], false);
    // Asking for a new vault while the old one opens changes nothing.
    ASSERT_TRUE(bodies.call("set_app_key", {{"appKey", "good-key"}, {"replaceUnreadableVault", true}}).ok());
    EXPECT_TRUE(set_aside().empty());

    // The restart must follow the loss of the key; until then the process could go on with the key
    // it had already loaded.
    c.lose_key(*env.store);
    env.restart();
    const std::string before = read(vault_file);
    const auto locked = bodies.call("get_oauth_session_status").value();
    EXPECT_EQ(locked["vault_unreadable"], true);
    EXPECT_EQ(locked["setup_error"], nullptr);  // the box's own line says it; sign-in itself is set up
    // Without the flag the command has to fail and leave the file as it was, byte for byte, since
    // the user may still recover the old key.
    auto refused = bodies.call("set_app_key", {{"appKey", "good-key"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_message, "Failed to secure the app key");
    EXPECT_EQ(read(vault_file), before);

    if (c.browser) {
      // The consent is given when the sign-in begins, and the new vault is in place once the
      // callback has been answered.
      auto url = bodies.call("begin_oauth_login", {{"replaceUnreadableVault", true}});
      ASSERT_TRUE(url.ok()) << url.error().display_message;
      HttpAnswer authorize = browser_get(url.value().get<std::string>());
      ASSERT_EQ(authorize.status, 302);
      EXPECT_EQ(browser_get(authorize.location).status, 200);
    } else {
      auto stored = bodies.call("set_app_key", {{"appKey", "good-key"}, {"replaceUnreadableVault", true}});
      ASSERT_TRUE(stored.ok()) << stored.error().display_message;
    }
    const auto aside = set_aside();
    // Exactly one file is set aside, and comparing it with `before` shows that the old vault was
    // moved whole, not rewritten.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), before);  // kept, not deleted

    // Shows that the new vault can be opened from the disk and the credential store alone.
    env.restart();
    const auto status = bodies.call("get_oauth_session_status").value();
    EXPECT_EQ(status["vault_unreadable"], false);
    if (c.browser) {
      EXPECT_EQ(status["connected"], true);
    } else {
      EXPECT_EQ(bodies.call("has_app_key").value(), true);
      EXPECT_EQ(api::load_app_key().value(), "good-key");
    }
  }
}

// Signs out once with a cached access token and once without. Local sign-out is immediate, while
// the revocation is sent in the background and needs an access token, which the second round must
// first obtain with the refresh token.
TEST_F(AccountTest, SignOutRevokesTheRefreshTokenWithOrWithoutAFreshAccessToken) {
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh);
    env.restart();
    env.cloud.clear_requests();
    std::string refresh = fresh ? "refresh-fresh" : "refresh-stale";
    save_session(refresh);
    // The token comes from the fake itself, so the revocation request made with it is accepted.
    if (fresh) oauth::store_oauth_access_token({env.cloud.issue_access_token(), std::nullopt, 3600, std::nullopt});
    auto status = bodies.call("disconnect_oauth_session");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value()["connected"], false);
    // The session and the cached token are gone as soon as the command returns, whether or not the
    // service has been reached.
    EXPECT_FALSE(vault::read_vault_record(oauth::kSessionRecord).value());
    EXPECT_FALSE(oauth::cached_oauth_access_token());
    // Waits up to 1000 * 10 ms = 10 s for the background request.
    for (int i = 0; i < 1000 && env.cloud.count("/api/auth/revoke") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto revokes = env.cloud.requests_to("/api/auth/revoke");
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].body, R"({"refresh_token":")" + refresh + R"("})");
    // Both rounds must authorize the revocation with an access token, not with the refresh token
    // being revoked.
    EXPECT_EQ(revokes[0].header("Authorization").value_or("").rfind("Bearer access-", 0), 0u);
    std::lock_guard lock(env.cloud.state().mutex);
    EXPECT_TRUE(env.cloud.state().revoked_refresh_tokens.count(refresh));
  }
  // One replica reset for each of the two rounds.
  EXPECT_EQ(replica_resets.load(), 2);
  // Without a session it still succeeds.
  EXPECT_TRUE(bodies.call("disconnect_oauth_session").ok());
}

// A refresh already waiting on the token endpoint when the user signs out, or signs in again,
// must not save the session it started from: sign-out would be undone, or the new account
// replaced by the old one.
TEST_F(AccountTest, ARefreshInFlightNeverUndoesASignOutOrANewSignIn) {
  for (bool sign_in_again : {false, true}) {
    SCOPED_TRACE(sign_in_again ? "new sign-in" : "sign-out");
    env.restart();
    env.cloud.clear_requests();
    save_session("old-refresh");
    {
      std::lock_guard lock(env.cloud.state().mutex);
      // Long enough for a whole sign-out or sign-in to finish while the refresh is still waiting
      // for its reply.
      env.cloud.state().token_delay = std::chrono::milliseconds(1500);
    }
    // A plain optional, written by the refresh thread and read only after the join. The atomic
    // flag beside it is the one that may be read earlier.
    std::optional<Outcome<network::RemoteCredential>> refreshed;
    std::atomic<bool> refresh_done{false};
    std::thread refresh([&] {
      refreshed.emplace(oauth::resolve_remote_credential());
      refresh_done = true;
    });
    // Waits up to 500 * 2 ms = 1 s until the refresh has reached the endpoint. Signing out before
    // that would test a refresh that had not started.
    for (int i = 0; i < 500 && env.cloud.count("/oauth/token") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(env.cloud.count("/oauth/token"), 1u);
    {
      std::lock_guard lock(env.cloud.state().mutex);
      // The delay is meant only for the refresh already waiting. Left in place, it would also slow
      // the code exchange, and the refresh could then finish first.
      env.cloud.state().token_delay = std::chrono::milliseconds(0);
    }
    if (sign_in_again) {
      // The listener stays up once started; only the round that signs in needs it.
      if (!listener) start_listener();
      EXPECT_EQ(sign_in().status, 200);
    } else {
      auto status = bodies.call("disconnect_oauth_session");
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(status.value()["connected"], false);
    }
    // The case needs the refresh still waiting on the token endpoint here.
    EXPECT_FALSE(refresh_done.load()) << "the refresh ended before the sign-out or sign-in";
    refresh.join();

    auto record = vault::read_vault_record(oauth::kSessionRecord);
    ASSERT_TRUE(record.ok());
    if (sign_in_again) {
      ASSERT_TRUE(record.value());
      // The late reply belongs to the old session and must not overwrite the one saved in the
      // meantime.
      EXPECT_EQ(record.value()->find("old-refresh"), std::string::npos) << *record.value();
      // The caller of the voided refresh gets the new account's token.
      ASSERT_TRUE(refreshed && refreshed->ok());
      EXPECT_EQ(refreshed->value().secret, oauth::cached_oauth_access_token().value_or("none"));
      EXPECT_TRUE(oauth::oauth_session_status().connected);
    } else {
      EXPECT_FALSE(record.value());
      EXPECT_FALSE(oauth::cached_oauth_access_token());
      EXPECT_FALSE(oauth::oauth_session_status().connected);
      ASSERT_TRUE(refreshed);
      // After a sign-out there is no session to hand a token for, so the waiting caller gets an
      // error even though the service answered.
      EXPECT_FALSE(refreshed->ok());
      // The sign-out's revocation asks the token endpoint too: let it finish before the next round.
      for (int i = 0; i < 500 && env.cloud.count("/api/auth/revoke") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

// ---- the listener --------------------------------------------------------------------------------

TEST_F(AccountTest, ListenerAnswersOnlyWellFormedCallbackRequestLines) {
  start_listener();
  const std::uint16_t port = oauth::callback_port();
  struct Case {
    std::string bytes;
    const char* status;
  };
  // "GET " + target + " HTTP/1.1\n" is exactly 8192 bytes.
  std::string long_target = "/oauth/callback?x=" + std::string(8192 - 4 - 18 - 10, 'a');
  // The Host header the listener expects, followed by the blank line that ends the headers.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n\r\n", port);
  // A 404 means the request was not taken for a callback at all. A 400 means it was, and then
  // failed because no sign-in is pending. So HTTP/1.0 and 1.1 pass and HTTP/2 does not, the header
  // name may have any letter case with blanks around its value, and a request line of 8192 bytes
  // is accepted while 8193 is too long.
  const std::vector<Case> cases = {
      {"POST /oauth/callback HTTP/1.1\r\n" + host, "HTTP/1.1 404 Not Found"},
      {"GET /oauth/callbackx HTTP/1.1\r\n" + host, "HTTP/1.1 404 Not Found"},
      {"GET /favicon.ico HTTP/1.1\r\n" + host, "HTTP/1.1 404 Not Found"},
      {"GET /oauth/callback HTTP/2\r\n" + host, "HTTP/1.1 404 Not Found"},
      {"GET /oauth/callback HTTP/1.0\r\n" + host, "HTTP/1.1 400 Bad Request"},
      {"GET /oauth/callback?code=x&state=y HTTP/1.1\r\nAccept: */*\r\nhOsT:\t127.0.0.1:" + std::to_string(port) +
           " \r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET " + long_target + " HTTP/1.1\n" + host, "HTTP/1.1 400 Bad Request"},
      {"GET " + long_target + "a HTTP/1.1\n" + host, "HTTP/1.1 404 Not Found"},
      {"GET /oauth/callback HTTP/1.1", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    std::string answer;
    // raw_exchange never closes its sending side, so this incomplete line would only be answered
    // after the read timeout.
    if (c.bytes.back() != '\n') {
      // A line without its line feed: the client half-closes so the listener sees the end.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_GT(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), 0);
      ::shutdown(fd, SHUT_WR);
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    } else {
      answer = raw_exchange(port, c.bytes);
    }
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 80);
    // Both headers must be on every answer, refusals included: callback addresses carry codes that
    // no cache should keep.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
  }
}

// A web page can make the browser send the callback request under another name for loopback,
// or a local program under none: it is refused without asking for a token, telling the front
// end or bringing the window forward.
TEST_F(AccountTest, ACallbackForAnotherHostNeverReachesTheWindow) {
  start_listener();
  // A pending sign-in makes the test stronger: a request let through by mistake would have
  // something to act on.
  ASSERT_TRUE(oauth::begin_oauth_login().ok());
  const std::uint16_t port = oauth::callback_port();
  const std::string line = "GET /oauth/callback?error=access_denied HTTP/1.1\r\n";
  // The request line is the same and valid each time, so the Host header alone decides. Refused
  // are another name, the right address without its port, localhost, no Host at all, a second Host
  // after a correct one, and a header whose name merely ends in Host.
  for (const std::string& headers :
       {std::string("Host: attacker.example:") + std::to_string(port) + "\r\n", std::string("Host: 127.0.0.1\r\n"),
        std::string("Host: localhost:") + std::to_string(port) + "\r\n", std::string("User-Agent: x\r\n"),
        fmt::format("Host: 127.0.0.1:{}\r\nHost: attacker.example\r\n", port),
        fmt::format("X-Host: 127.0.0.1:{}\r\n", port)}) {
    SCOPED_TRACE(headers);
    const std::string answer = raw_exchange(port, line + headers + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found", 0), 0u) << answer.substr(0, 80);
  }
  EXPECT_EQ(sink->snapshot().size(), 0u);
  EXPECT_EQ(focused.load(), 0);
  // The sign-in the user started is still pending: the browser's real redirect completes it.
  const std::string real = raw_exchange(port, line + fmt::format("Host: 127.0.0.1:{}\r\n\r\n", port));
  // With the right Host the same line gives a 400, because it reports access_denied. It was
  // handled as a real callback this time, so the window came forward once.
  EXPECT_EQ(real.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << real.substr(0, 80);
  EXPECT_EQ(focused.load(), 1);
}

// Connections that trickle a byte now and then, as many as a local program likes: the listener
// keeps to a few threads, ends each connection at its deadline however it trickles, still
// answers the browser, and its failures leave the log's history in place.
TEST_F(AccountTest, SlowAndFailingConnectionsCostAFewThreadsAndAFewLogLines) {
  auto log_lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000);
  logging::add_sink_for_tests(log_lines);
  start_listener();
  const std::uint16_t port = oauth::callback_port();
  // Linux lists one entry per thread of the process in this directory.
  auto thread_count = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto connect_to_listener = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // True once the listener has closed (or answered) `fd`.
  auto ended = [](int fd) {
    // A zero timeout makes this a check without waiting. POLLRDHUP reports that the other side
    // closed, and POLLIN that there is an answer or the end of the stream to read.
    pollfd waiting{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&waiting, 1, 0) > 0;
  };
  // Taken after the listener has started, so its own waiting thread is already part of the figure.
  const std::size_t before = thread_count();

  std::vector<int> slow;
  // Far more connections than the listener may serve at once; with a thread for each, the count
  // would rise by about 60.
  for (int i = 0; i < 60; ++i) slow.push_back(connect_to_listener());
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    // The result is ignored because the listener may already have closed some of these
    // connections.
    for (int fd : slow) (void)::send(fd, "G", 1, MSG_NOSIGNAL);
    most = std::max(most, thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Allows 8 + 2 = 10 threads above the starting figure, however many connections are open.
  EXPECT_LE(most, before + 8 + 2) << "threads before: " << before;
  // While they hold every place, the browser's request is still answered.
  const std::string answer =
      raw_exchange(port, fmt::format("GET /oauth/callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  // A 400 is the normal callback answer with no sign-in pending, so the request was read and
  // handled despite the slow ones.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << answer.substr(0, 80);
  for (int fd : slow) ::close(fd);

  // One connection alone, trickling a byte every 200 ms, is closed at its deadline all the same.
  const int trickling = connect_to_listener();
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // The bytes keep coming, so a timeout that restarted with each read would never fire. The
  // deadline has to cover the connection as a whole; 20 s is only the point at which the test
  // gives up.
  while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    (void)::send(trickling, "G", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed = ended(trickling);
  }
  ::close(trickling);
  EXPECT_TRUE(closed) << "still open after 20 s of trickling";
  // Threads end in their own time after their connection closes, hence a wait and not a single
  // check.
  EXPECT_TRUE(wait_until([&] { return thread_count() <= before + 1; }, std::chrono::seconds(10)));

  // A hundred failed requests and unused connections: a handful of lines, none of which calls
  // an unused connection too long.
  for (int i = 0; i < 120; ++i) {
    raw_exchange(port, fmt::format("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    ::close(connect_to_listener());
  }
  EXPECT_TRUE(wait_until([&] { return thread_count() <= before + 1; }, std::chrono::seconds(10)));
  // Removed before the lines are read, so nothing is added to the buffer during the count.
  logging::remove_sink_for_tests(log_lines);
  int failures = 0;
  for (const std::string& line : log_lines->last_formatted()) {
    failures += line.find("OAuth callback request failed") != std::string::npos;
    EXPECT_EQ(line.find("too long"), std::string::npos) << line;
  }
  // At most 6 lines for 120 refused requests: repeated failures must be held back, or they would
  // push older entries out of the log.
  EXPECT_LE(failures, 6);
}

TEST_F(AccountTest, SilentClientGets404AfterTheReadTimeout) {
  start_listener();
  auto started = std::chrono::steady_clock::now();
  // Sends nothing and keeps the connection open, so raw_exchange sits in recv until the listener
  // gives up and answers.
  std::string answer = raw_exchange(oauth::callback_port(), "");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found", 0), 0u);
  // The lower bound shows that the answer came from the timeout and not from an immediate refusal.
  // A slow machine can only lengthen the wait.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST_F(AccountTest, SecretsNeverReachTheLog) {
  // This local name hides the fixture's event sink; start_listener() still uses the fixture's own.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  logging::add_sink_for_tests(sink);
  start_listener();
  ASSERT_EQ(sign_in().status, 200);
  // The key is refused, so it never becomes a stored secret, yet it must not show up in the log of
  // the failure either.
  ASSERT_EQ(bodies.call("set_app_key", {{"appKey", "secret-developer-key"}}).ok(), false);
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(500, {}));
  EXPECT_FALSE(bodies.call("get_user_info").ok());
  env.restart();  // also forgets the back-off, so the refresh below goes out
  env.cloud.script("POST", "/oauth/token", fake_cloud::Reply::json(400, {{"error", "invalid_grant"}}));
  EXPECT_FALSE(oauth::resolve_remote_credential().ok());
  ASSERT_TRUE(bodies.call("disconnect_oauth_session").ok());
  // Leaves time for the background revocation to write its log lines before the sink is removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  logging::remove_sink_for_tests(sink);

  std::vector<std::string> secrets = {"secret-developer-key"};
  {
    // Gathers what the fake issued or revoked during the test, including tokens the test itself
    // never saw.
    std::lock_guard lock(env.cloud.state().mutex);
    for (const auto& [token, lifetime] : env.cloud.state().access_tokens) secrets.push_back(token);
    for (const auto& token : env.cloud.state().refresh_tokens) secrets.push_back(token);
    for (const auto& token : env.cloud.state().revoked_refresh_tokens) secrets.push_back(token);
  }
  // The first token request is the code exchange, the only one that carries the verifier.
  auto exchange = env.cloud.requests_to("/oauth/token").at(0).form_body();
  secrets.push_back(exchange["code_verifier"]);
  auto lines = sink->last_formatted();
  // Without this an empty log would pass the search below.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(AccountTest, PortHeldByAnotherProcessMakesSignInUnavailable) {
  // Binds a socket to a port chosen by the system and listens on it, to play another program that
  // holds the callback port. getsockname then tells which port that is.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  // Asks for the occupied port, so starting the listener has to fail.
  oauth::set_callback_port_for_tests(ntohs(address.sin_port));
  auto started = oauth::start_oauth_callback_listener({sink, nullptr});
  ::close(holder);
  ASSERT_FALSE(started.ok());
  std::string expected_start = "Zelm cannot own its sign-in callback at " + oauth::redirect_uri() + ": ";
  // Only the start and the end of the message are fixed; the system's own error text stands
  // between them.
  EXPECT_EQ(started.error().message().rfind(expected_start, 0), 0u);
  EXPECT_TRUE(started.error().message().ends_with(". Close another Zelm instance and restart this app."));
  auto status = oauth::oauth_session_status();
  EXPECT_FALSE(status.available);
  // The failure is remembered for later status calls, so the settings can explain it although the
  // start happened long before.
  EXPECT_EQ(status.setup_error, started.error().message());
  // The user is told in words of the dictionary, without the system's own.
  ASSERT_TRUE(status.setup_problem);
  EXPECT_EQ(status.setup_problem->display_message,
            "Browser sign-in is unavailable: another running copy of Zelm holds its sign-in callback.");
  EXPECT_EQ(status.setup_problem->action, "Close the other copy of Zelm and restart this app.");
  // The front end gets the user's wording under setup_message and setup_action, apart from the
  // technical setup_error.
  const auto json = oauth::to_json(status);
  EXPECT_EQ(json["setup_message"], status.setup_problem->display_message);
  EXPECT_EQ(json["setup_action"], status.setup_problem->action);
  EXPECT_FALSE(oauth::begin_oauth_login().ok());
  // The stored problem is process-wide state, not part of the fixture, so it is cleared here to
  // keep it from later tests.
  oauth::set_oauth_callback_error(std::nullopt);
  EXPECT_FALSE(oauth::oauth_callback_problem());
}

}  // namespace
}  // namespace kestrova
