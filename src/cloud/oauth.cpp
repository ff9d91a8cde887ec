/*
 * Signs the user in to the Zelm account with the OAuth authorization code flow and PKCE, and
 * supplies the credential that remote requests carry. A sign-in builds the browser URL and
 * remembers one pending attempt; a loopback listener receives the redirect, checks it against that
 * attempt and trades the code for tokens. The refresh credential goes to the vault with a copy in
 * memory, while the access token lives in memory only. Process-wide state holds all of this, with
 * a generation counter that keeps a slow refresh from undoing a sign-out or sign-in.
 */
#include "cloud/oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "base/logging.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "cloud/api.h"
#include "cloud/credential_store.h"
#include "cloud/vault.h"

namespace kestrova::oauth {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("oauth");
  return logger;
}

// One browser sign-in that has been started but not finished. The state value ties the redirect to
// this attempt, and the verifier stays here until the code is exchanged, since only its hash went
// out in the authorization URL.
struct PendingAuthorization {
  std::string state;
  std::string code_verifier;
  std::uint64_t created_at = 0;
};

// The expiry is an absolute Unix time in seconds, worked out when the reply arrived, so a reader
// needs only the current time to judge it.
struct CachedAccessToken {
  std::string access_token;
  std::uint64_t expires_at = 0;
};

// Locks nest in the order refresh_mutex, session_write_mutex, init_mutex, session_mutex or
// token_mutex. Taking them the other way round could deadlock a token refresh against a sign-out.
struct OAuthState {
  // sign-in availability
  std::atomic<bool> running{false};
  std::shared_mutex callback_error_mutex;
  std::optional<std::string> callback_error;
  std::optional<AppError> callback_problem;
  // Read again for every redirect address and Host check, because binding to port 0 replaces it
  // with the port the kernel chose.
  std::atomic<std::uint16_t> port{kCallbackPort};
  // session
  std::mutex init_mutex;
  std::shared_mutex session_mutex;
  std::optional<StoredOAuthSession> session;
  // True once the answer is known, including the answer that there is no session. An empty session
  // with this flag false means the vault has not been read successfully yet.
  std::atomic<bool> session_loaded{false};
  // access token
  std::shared_mutex token_mutex;
  std::optional<CachedAccessToken> token;
  // Lets one refresh run at a time. Callers that waited for it look at the token cache again
  // before sending a request of their own.
  std::mutex refresh_mutex;
  // Sign-out and sign-in move the generation; a refresh that began under another one belongs to a
  // session that no longer exists and must not save it back. The write lock makes "check the
  // generation, save" and "move the generation, replace or remove the session" exclusive without
  // holding the refresh lock, which a slow token endpoint keeps for seconds.
  std::mutex session_write_mutex;
  std::uint64_t session_generation = 0;  // under session_write_mutex
  // pending authorization
  std::mutex pending_mutex;
  // There is a single slot, so starting another sign-in replaces the earlier one, whose redirect
  // then fails the state check.
  std::optional<PendingAuthorization> pending;
  // clock
  std::mutex clock_mutex;
  std::function<std::int64_t()> clock;
};

// Allocated once and not destroyed at exit, so detached threads that are still running then do not
// touch a dead object.
OAuthState& state() {
  static OAuthState* s = new OAuthState();
  return *s;
}

// Unix time in seconds. The replacement clock is copied out and called after the lock is released,
// so a clock that itself sets a new one does not deadlock. The result may be negative, and callers
// clamp that to zero before converting to unsigned.
std::int64_t unix_now() {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(state().clock_mutex);
    clock = state().clock;
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string base64url(const unsigned char* bytes, std::size_t size) {
  // The encoded length counts the closing NUL that libsodium writes: 32 bytes give 43 characters
  // plus the NUL, so 44 are reserved and the resize below cuts the string back to 43.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The fallback stands in for a variable that is unset or not valid UTF-8. A variable that is set
// but blank is different: it trims to nothing and yields nullopt, so the caller can tell "cleared
// on purpose" from "not given".
std::optional<std::string> oauth_setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string text = value != nullptr && utf8::is_valid(value) ? std::string(value) : std::string(fallback);
  text = api::trim(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// Runs of separators produce no empty entries: "read  write " with its double and trailing spaces
// gives exactly "read" and "write".
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared explicitly before the next
      // word is collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

void clear_access_token() {
  std::unique_lock lock(state().token_mutex);
  state().token.reset();
}

// What the account box says when this run has no callback listener; the cause (with the
// system's own words) is the setup error, which only the log shows.
const AppError& callback_port_taken() {
  static const AppError texts{std::nullopt, "start_oauth_callback_listener",
                              "Browser sign-in is unavailable: another running copy of Zelm holds its sign-in callback.",
                              "Close the other copy of Zelm and restart this app."};
  return texts;
}

const AppError& callback_listener_failed() {
  static const AppError texts{std::nullopt, "start_oauth_callback_listener",
                              "Browser sign-in stopped working in this session.", "Restart this app to sign in."};
  return texts;
}

const AppError& sign_in_error_texts() {
  static const AppError texts{std::nullopt, "", "Unable to connect the Zelm account",
                              "Try again, or use a developer key from Advanced settings"};
  return texts;
}

// Gives every sign-in failure the same user-facing message and action, while the error passed in
// carries the particular cause.
AppError sign_in_error(ContextError error, std::string_view method) {
  return network::remote_request_error(std::move(error), method, sign_in_error_texts().display_message,
                                       sign_in_error_texts().action);
}

// Linux refuses a longer name outright instead of shortening it, hence the cut.
// "zelm-oauth-callback" and "zelm-oauth-callback-connection" both become "zelm-oauth-call", so
// these two cannot be told apart by the kernel's thread name.
void name_thread(const char* name) {
  // The kernel keeps 15 bytes of a thread name; the full name stays in the log records.
  std::string truncated = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace

// ---- configuration ----

std::string redirect_uri() { return fmt::format("http://127.0.0.1:{}/oauth/callback", state().port.load()); }

// Reads the environment afresh on each call and takes the redirect address from the current port,
// so nothing here is cached. A blank URL or client id is an error that names its variable.
Outcome<OAuthConfig> oauth_config() {
  OAuthConfig config;
  auto authorization = oauth_setting("ZELM_OAUTH_AUTHORIZATION_URL", kDefaultAuthorizationUrl);
  if (!authorization) return ContextError("ZELM_OAUTH_AUTHORIZATION_URL is not configured");
  auto token = oauth_setting("ZELM_OAUTH_TOKEN_URL", kDefaultTokenUrl);
  if (!token) return ContextError("ZELM_OAUTH_TOKEN_URL is not configured");
  auto client = oauth_setting("ZELM_OAUTH_CLIENT_ID", kDefaultClientId);
  if (!client) return ContextError("ZELM_OAUTH_CLIENT_ID is not configured");
  auto scopes = oauth_setting("ZELM_OAUTH_SCOPES", kDefaultScopes);
  config.authorization_url = *authorization;
  config.token_url = *token;
  config.client_id = *client;
  // Unlike the other settings, blank scopes fall back to the defaults instead of failing.
  config.scopes = scopes.value_or(kDefaultScopes);
  config.redirect_uri = redirect_uri();
  return config;
}

// Joins two 16-byte random values and encodes them as 43 URL-safe characters. That is also the
// shortest length PKCE permits for a code verifier, so using fewer bytes here would break the
// sign-in.
std::string random_url_safe_token() {
  auto first = network::random_uuid_bytes();
  auto second = network::random_uuid_bytes();
  std::array<unsigned char, 32> joined{};
  std::memcpy(joined.data(), first.data(), 16);
  std::memcpy(joined.data() + 16, second.data(), 16);
  return base64url(joined.data(), joined.size());
}

// The S256 method hashes the verifier's text as it will be sent, not the 32 bytes it was encoded
// from. Hashing the decoded bytes would make the server's comparison fail.
std::string code_challenge(const std::string& verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

// Checks each field before filling the result, so a caller gets either a complete reply or an
// error. A missing refresh token or scope is allowed here, and each caller decides what its
// absence means; a missing expiry is refused because the cache depends on it.
Outcome<TokenResponse> parse_token_response(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error();
  const auto& object = parsed.value();
  if (!object.is_object()) return ContextError("expected a JSON object");
  TokenResponse out;
  auto access = strict_json::required_string(object, "access_token");
  if (!access.ok()) return std::move(access).error();
  auto refresh = strict_json::optional_string(object, "refresh_token");
  if (!refresh.ok()) return std::move(refresh).error();
  auto expires = strict_json::required_u64(object, "expires_in");
  if (!expires.ok()) return std::move(expires).error();
  auto scope = strict_json::optional_string(object, "scope");
  if (!scope.ok()) return std::move(scope).error();
  out.access_token = std::move(access).value();
  out.refresh_token = std::move(refresh).value();
  out.expires_in = expires.value();
  out.scope = std::move(scope).value();
  return out;
}

// Shared by the code exchange, the refresh and the sign-out revocation. The back-off check comes
// first, so an endpoint in back-off gets no request, and the result of the send is recorded under
// the same URL.
Outcome<TokenResponse> request_oauth_token(const std::string& token_url, const FormPairs& pairs) {
  constexpr const char* kRejected = "the OAuth token endpoint rejected the request";
  if (auto allowed = network::check_remote_backoff(token_url); !allowed.ok()) {
    return std::move(allowed).error().context(kRejected);
  }
  http::ClientConfig client;
  client.connect_timeout = std::chrono::seconds(10);
  client.read_timeout = std::chrono::seconds(20);
  client.write_timeout = std::chrono::seconds(20);
  // The form body carries a refresh token or an authorization code, so it goes to the configured
  // endpoint only and is not repeated to wherever a redirect points.
  client.follow_redirects = false;
  client.pooled = false;
  http::Request request;
  request.method = "POST";
  request.url = token_url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = http::form_encode_pairs(pairs);
  auto reply = network::record_remote_outcome(token_url, http::send(client, std::move(request)));
  if (!reply.ok()) return std::move(reply).error().context(kRejected);
  // Reads at most 1 << 20 bytes, which is 1 MiB, so a runaway answer cannot fill memory.
  auto body = reply.value()->read_all(1 << 20);
  if (!body.ok()) return std::move(body).error().context("the OAuth token endpoint returned an invalid response");
  auto parsed = parse_token_response(body.value());
  if (!parsed.ok()) return std::move(parsed).error().context("the OAuth token endpoint returned an invalid response");
  return parsed;
}

// The text is the technical cause and the problem is what the account box shows. Both change under
// one lock, and clearing the text drops the problem too, so a problem is not left behind without
// its cause.
void set_oauth_callback_error(std::optional<std::string> text, std::optional<AppError> problem) {
  std::unique_lock lock(state().callback_error_mutex);
  state().callback_error = std::move(text);
  state().callback_problem = state().callback_error ? std::move(problem) : std::nullopt;
}

std::optional<AppError> oauth_callback_problem() {
  std::shared_lock lock(state().callback_error_mutex);
  return state().callback_problem;
}

std::optional<std::string> oauth_callback_error() {
  std::shared_lock lock(state().callback_error_mutex);
  return state().callback_error;
}

bool callback_listener_running() { return state().running.load(); }

// ---- session ----

std::string serialize_session(const StoredOAuthSession& session) {
  nlohmann::ordered_json out;
  out["refresh_token"] = session.refresh_token;
  out["scopes"] = session.scopes;
  // The replace handler turns invalid UTF-8 into the replacement character. With the default
  // handler, dump would throw and the session would not be saved.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads back what serialize_session writes. One scope that is not a string fails the whole record,
// so a damaged session is reported instead of being loaded in part.
Outcome<StoredOAuthSession> parse_session(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  StoredOAuthSession session;
  auto refresh = strict_json::required_string(parsed.value(), "refresh_token");
  if (!refresh.ok()) return std::move(refresh).error();
  auto scopes = strict_json::required(parsed.value(), "scopes");
  if (!scopes.ok()) return std::move(scopes).error();
  if (!scopes.value()->is_array()) return ContextError("invalid type for `scopes`: expected an array");
  for (const auto& scope : *scopes.value()) {
    if (!scope.is_string()) return ContextError("invalid type in `scopes`: expected a string");
    session.scopes.push_back(scope.get<std::string>());
  }
  session.refresh_token = std::move(refresh).value();
  return session;
}

// Passing nullopt records "signed out" as a known answer, and later lookups then skip the vault.
// The flag is set while the lock is held, after the value is in place, so a reader that sees it
// true finds the matching session.
Outcome<void> set_oauth_session_cache(std::optional<StoredOAuthSession> session) {
  std::unique_lock lock(state().session_mutex);
  state().session = std::move(session);
  state().session_loaded.store(true);
  return {};
}

// Reads the vault until one attempt succeeds, then answers from memory. The flag is tested again
// under init_mutex because another thread may have finished loading while this one waited. Errors
// leave the flag false, so the next caller tries again.
Outcome<void> load_oauth_session() {
  auto& s = state();
  if (s.session_loaded.load()) return {};
  std::lock_guard init(s.init_mutex);
  if (s.session_loaded.load()) return {};
  // Without a vault file there is no session to read; the credential store is left alone, so a
  // machine that never signed in is never asked for (or given) a vault key at start-up.
  if (!std::filesystem::exists(vault::app_data_dir() / vault::kVaultFile)) return set_oauth_session_cache(std::nullopt);
  auto record = vault::read_vault_record(kSessionRecord);
  if (!record.ok()) return std::move(record).error();
  if (!record.value()) return set_oauth_session_cache(std::nullopt);
  auto session = parse_session(*record.value());
  if (!session.ok()) return std::move(session).error().context("failed to read the saved OAuth session");
  return set_oauth_session_cache(std::move(session).value());
}

// Returns a copy, so the caller can use the session without holding the lock. An error means the
// saved state could not be read, which is not the same as an empty result, meaning nobody is
// signed in.
Outcome<std::optional<StoredOAuthSession>> saved_oauth_session() {
  if (auto loaded = load_oauth_session(); !loaded.ok()) return std::move(loaded).error();
  std::shared_lock lock(state().session_mutex);
  return state().session;
}

// The vault is written first and memory follows only if that worked, so memory does not claim a
// session that a restart would lose. Callers in this file hold session_write_mutex around it.
Outcome<void> save_oauth_session(const StoredOAuthSession& session) {
  if (auto written = vault::write_vault_record(kSessionRecord, serialize_session(session)); !written.ok()) {
    return written;
  }
  return set_oauth_session_cache(session);
}

// A session that cannot be read counts as none here; callers that need the reason use
// saved_oauth_session.
bool has_oauth_session() {
  auto session = saved_oauth_session();
  return session.ok() && session.value().has_value();
}

void store_oauth_access_token(const TokenResponse& reply) {
  std::int64_t now = unix_now();
  std::uint64_t base = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  // Tests for overflow before adding and caps at the largest value. At time 1000 with a lifetime
  // of 3600 the token expires at 4600, while a lifetime near the 64-bit limit gives the cap
  // instead of wrapping round to a moment already past.
  std::uint64_t expires_at = reply.expires_in > std::numeric_limits<std::uint64_t>::max() - base
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : base + reply.expires_in;
  std::unique_lock lock(state().token_mutex);
  state().token = CachedAccessToken{reply.access_token, expires_at};
}

std::optional<std::string> cached_oauth_access_token() {
  std::int64_t now = unix_now();
  // A token must have more than 60 seconds left, so that it does not run out during the request it
  // is meant for. One that expires at 4600 is still returned at 4539 but not at 4540, where the
  // threshold is exactly 4600.
  std::uint64_t threshold = (now < 0 ? 0 : static_cast<std::uint64_t>(now)) + 60;
  std::shared_lock lock(state().token_mutex);
  if (!state().token || state().token->expires_at <= threshold) return std::nullopt;
  return state().token->access_token;
}

namespace {
std::uint64_t session_generation() {
  std::lock_guard lock(state().session_write_mutex);
  return state().session_generation;
}
}  // namespace

// Picks the credential in order: cached access token, refreshed access token, then the developer
// key. The key is used only when there is no session at all. A failed refresh is returned as an
// error, so a signed-in user is not switched silently to another identity.
Outcome<network::RemoteCredential> resolve_remote_credential() {
  // The common case is answered here without waiting behind a refresh that may be in progress.
  if (auto token = cached_oauth_access_token()) return network::RemoteCredential::access_token(*token);
  {
    std::lock_guard refresh(state().refresh_mutex);
    // A sign-out or sign-in during the request voids its answer; the next round reads the session
    // (or the token) that replaced it. Each round needs another sign-in or sign-out to repeat.
    while (true) {
      // Whoever held the lock before may just have stored a token, and using it saves a second
      // request with the same refresh credential.
      if (auto token = cached_oauth_access_token()) return network::RemoteCredential::access_token(*token);
      // Must be read before the session. If a sign-out falls between the two reads, the numbers
      // differ later and the reply is dropped; in the opposite order an old session could pass for
      // the current one.
      const std::uint64_t generation = session_generation();
      auto saved = saved_oauth_session();
      if (!saved.ok()) return std::move(saved).error();
      if (!saved.value()) break;
      StoredOAuthSession session = *saved.value();
      auto config = oauth_config();
      if (!config.ok()) return std::move(config).error();
      auto reply = request_oauth_token(config.value().token_url, {{"grant_type", "refresh_token"},
                                                                  {"client_id", config.value().client_id},
                                                                  {"refresh_token", session.refresh_token}});
      // Taken only after the network call and held until the new session and token are stored, so
      // no sign-out can slip in between the check and the save.
      std::lock_guard write(state().session_write_mutex);
      // Comes before the reply's own error is looked at, because a failure that belongs to a
      // session already replaced says nothing about the current one.
      if (state().session_generation != generation) {
        log()->info("A token refresh that began before a sign-out or sign-in was discarded");
        continue;
      }
      if (!reply.ok()) return std::move(reply).error();
      // The server may replace the refresh token on use. If it sends none, the old one stays valid
      // and is saved again.
      if (reply.value().refresh_token) session.refresh_token = *reply.value().refresh_token;
      if (reply.value().scope) session.scopes = split_whitespace(*reply.value().scope);
      // A failed save returns before the access token is cached, so the cache holds no token whose
      // session was not stored.
      if (auto saved_now = save_oauth_session(session); !saved_now.ok()) return std::move(saved_now).error();
      store_oauth_access_token(reply.value());
      return network::RemoteCredential::access_token(reply.value().access_token);
    }
  }
  auto key = api::load_app_key();
  if (!key.ok()) return std::move(key).error();
  // The key is sent trimmed: a legacy key file kept its trailing line break, which must not
  // end up inside a request header.
  std::string trimmed = api::trim(key.value());
  if (trimmed.empty()) return ContextError("No Zelm account or developer key is configured");
  return network::RemoteCredential::developer_key(trimmed);
}

// Missing values are written as null instead of being left out, so the interface finds the same
// keys in every answer.
nlohmann::json to_json(const OAuthSessionStatus& status) {
  nlohmann::json out;
  out["available"] = status.available;
  out["connected"] = status.connected;
  out["method"] = status.method ? nlohmann::json(*status.method) : nlohmann::json(nullptr);
  out["scopes"] = status.scopes;
  out["setup_error"] = status.setup_error ? nlohmann::json(*status.setup_error) : nlohmann::json(nullptr);
  out["setup_message"] = status.setup_problem ? nlohmann::json(status.setup_problem->display_message) : nlohmann::json(nullptr);
  out["setup_action"] = status.setup_problem ? nlohmann::json(status.setup_problem->action) : nlohmann::json(nullptr);
  out["credential_store"] = status.credential_store ? nlohmann::json(*status.credential_store) : nlohmann::json(nullptr);
  out["vault_unreadable"] = status.vault_unreadable;
  return out;
}

// Gathers configuration, listener, vault and session into one answer. It does not fail: problems
// become fields of the status.
OAuthSessionStatus oauth_session_status() {
  OAuthSessionStatus status;
  auto config = oauth_config();
  // A configuration error hides any listener error, since sign-in cannot begin until the settings
  // are right. The friendlier problem text is attached only when the error comes from the
  // listener.
  status.setup_error = config.ok() ? oauth_callback_error() : std::optional<std::string>(config.error().message());
  if (config.ok()) status.setup_problem = oauth_callback_problem();
  // Decided before the saved session is looked at. A failure to unlock saved credentials sets
  // setup_error further down but leaves browser sign-in marked as available.
  status.available = !status.setup_error.has_value();
  status.vault_unreadable = vault::inspect_credential_vault() == vault::VaultHealth::Unreadable;
  auto saved = saved_oauth_session();
  if (!saved.ok()) {
    // An unreadable vault has its own line in the account box; this one would only repeat it
    // and hide why browser sign-in may be unavailable.
    if (!status.vault_unreadable) status.setup_error = "Failed to unlock saved credentials: " + saved.error().full_text();
  } else if (!saved.value()) {
    // The developer key is reported only without a session, matching the order in which
    // resolve_remote_credential chooses.
    if (!api::trim(api::app_key_or_empty()).empty()) status.method = "developer_key";
  } else {
    status.connected = true;
    status.method = "oauth";
    status.scopes = saved.value()->scopes;
  }
  status.credential_store = credential_store::store_kind();
  return status;
}

// Removes the local cloud replica first and stops if that fails, leaving the session as it was.
// Only then does it drop the session and the token, and it tells the server last, in the
// background.
Result<OAuthSessionStatus> disconnect_oauth_session() {
  constexpr const char* kMethod = "disconnect_oauth_session";
  if (auto failure = api::reset_cloud_replica_in_library()) {
    if (failure->open_error) return *failure->open_error;
    return sign_in_error(std::move(*failure->reset_error), kMethod);
  }
  std::optional<StoredOAuthSession> session;
  std::optional<std::string> access_token;
  {
    std::lock_guard write(state().session_write_mutex);
    // From here on, a refresh already waiting for its answer is void, even if removing the stored
    // record fails below.
    ++state().session_generation;
    // Both credentials are copied before they are erased, because the revocation needs them
    // afterwards. An unreadable session does not stop the sign-out; it only means there is nothing
    // to revoke.
    auto saved = saved_oauth_session();
    session = saved.ok() ? saved.value() : std::nullopt;
    access_token = cached_oauth_access_token();
    if (auto removed = vault::remove_stored_credential(kSessionRecord); !removed.ok()) {
      return sign_in_error(std::move(removed).error(), kMethod);
    }
    if (auto cleared = set_oauth_session_cache(std::nullopt); !cleared.ok()) {
      return sign_in_error(std::move(cleared).error(), kMethod);
    }
    clear_access_token();
  }
  if (session) {
    // The refresh credential is revoked even without a fresh access token: the thread then
    // asks for one with the refresh credential first.
    try {
      // Detached so that signing out does not wait for the network. The thread gets its own copies
      // of both values and does not depend on the session erased above.
      std::thread(revoke_oauth_session, access_token, session->refresh_token).detach();
    } catch (const std::system_error& e) {
      log()->warn("Could not start the sign-out revocation: {}", e.what());
    }
  }
  return oauth_session_status();
}

// Works only from its arguments, since the local session is already gone. Any failure ends it
// quietly: the user is signed out on this machine whether or not the server heard about it.
void revoke_oauth_session(std::optional<std::string> access_token, std::string refresh_token) {
  if (!access_token) {
    auto config = oauth_config();
    if (!config.ok()) return;
    auto reply = request_oauth_token(config.value().token_url, {{"grant_type", "refresh_token"},
                                                                {"client_id", config.value().client_id},
                                                                {"refresh_token", refresh_token}});
    if (!reply.ok()) return;
    access_token = reply.value().access_token;
    // If that refresh replaced the credential, the new one is what must be revoked.
    if (reply.value().refresh_token) refresh_token = *reply.value().refresh_token;
  }
  (void)network::request_auth_revoke(network::server_url() + "/auth/revoke",
                                     network::RemoteCredential::access_token(*access_token), refresh_token);
}

// ---- sign-in ----

Result<std::string> begin_oauth_login(bool replace_unreadable_vault) {
  constexpr const char* kMethod = "begin_oauth_login";
  // Without the listener the browser's redirect would reach nobody, so the attempt is refused here
  // with the listener's own error if there is one.
  if (!state().running.load()) {
    return sign_in_error(ContextError(oauth_callback_error().value_or("the OAuth callback listener is not running")),
                         kMethod);
  }
  auto config = oauth_config();
  if (!config.ok()) return sign_in_error(std::move(config).error(), kMethod);
  // Otherwise the sign-in would end in a session that cannot be saved, as every one before it.
  if (replace_unreadable_vault) {
    if (auto aside = vault::set_aside_unreadable_vault(); !aside.ok()) {
      return sign_in_error(std::move(aside).error(), kMethod);
    }
  }
  PendingAuthorization pending;
  pending.state = random_url_safe_token();
  pending.code_verifier = random_url_safe_token();
  std::int64_t now = unix_now();
  pending.created_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::string& base = config.value().authorization_url;
  if (!http::parse_url(base)) return sign_in_error(ContextError("the OAuth authorization URL is invalid"), kMethod);
  std::string url = base;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  std::string pairs = http::form_encode_pairs({{"response_type", "code"},
                                               {"client_id", config.value().client_id},
                                               {"redirect_uri", config.value().redirect_uri},
                                               {"scope", config.value().scopes},
                                               {"state", pending.state},
                                               {"code_challenge", code_challenge(pending.code_verifier)},
                                               {"code_challenge_method", "S256"}});
  // Adds just the separator that is missing: "/auth" gets "?", "/auth?x=1" gets "&", while
  // "/auth?" and "/auth?x=1&" need nothing.
  if (auto question = url.find('?'); question == std::string::npos) {
    url += "?";
  } else if (question + 1 < url.size() && url.back() != '&') {
    url += "&";
  }
  url += pairs + fragment;
  {
    // Stored only after the URL has been built, so a failed start leaves an earlier pending
    // sign-in untouched.
    std::lock_guard lock(state().pending_mutex);
    state().pending = std::move(pending);
  }
  return url;
}

// Reached both from the listener and from the interface command, so the whole URL is checked here.
// The pending attempt is copied first and used up only once state and code have passed; a stray
// request with the wrong state therefore does not end a real sign-in.
Result<OAuthSessionStatus> complete_oauth_login(const std::string& callback_url) {
  constexpr const char* kMethod = "complete_oauth_login";
  auto fail = [&](std::string message) { return sign_in_error(ContextError(std::move(message)), kMethod); };
  auto config = oauth_config();
  if (!config.ok()) return sign_in_error(std::move(config).error(), kMethod);
  PendingAuthorization pending;
  {
    std::lock_guard lock(state().pending_mutex);
    if (!state().pending) return fail("No OAuth authorization is currently pending");
    pending = *state().pending;
  }
  std::int64_t now = unix_now();
  if (now >= 0) {
    // A clock that moved backwards counts as age zero instead of wrapping to a huge number. An
    // attempt exactly 600 seconds old is still accepted, and one of 601 is not.
    std::uint64_t age = static_cast<std::uint64_t>(now) > pending.created_at ? static_cast<std::uint64_t>(now) - pending.created_at : 0;
    if (age > 600) {
      std::lock_guard lock(state().pending_mutex);
      state().pending.reset();
      return fail("The OAuth authorization request expired");
    }
  }
  auto callback = http::parse_url(callback_url);
  if (!callback) return fail("the OAuth callback URL is invalid");
  auto redirect = http::parse_url(config.value().redirect_uri);
  if (!redirect) return fail("the OAuth redirect URL is invalid");
  auto port_of = [](const http::ParsedUrl& url) { return url.port ? url.port : http::default_port(url.scheme); };
  if (callback->scheme != redirect->scheme || callback->host != redirect->host || port_of(*callback) != port_of(*redirect) ||
      callback->path != redirect->path) {
    return fail("the callback was not intended for Zelm authentication");
  }
  std::map<std::string, std::string> query;
  // If a parameter is repeated, the last value wins.
  for (auto& [key, value] : http::form_decode(callback->query)) query[key] = value;
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    return fail(fmt::format("OAuth authorization failed ({}): {}", error->second,
                            description != query.end() ? description->second : "authorization was denied"));
  }
  auto received_state = query.find("state");
  if (received_state == query.end() || received_state->second != pending.state) {
    return fail("OAuth state verification failed");
  }
  auto code = query.find("code");
  if (code == query.end() || api::trim(code->second).empty()) {
    return fail("the OAuth callback did not contain an authorization code");
  }
  {
    std::lock_guard lock(state().pending_mutex);
    // Time has passed since the copy was made, so the slot is compared again and emptied under the
    // same lock. Two callbacks with the same state cannot both reach the exchange, and a newer
    // sign-in is not consumed by an older redirect.
    if (!state().pending || state().pending->state != pending.state) {
      return fail("The OAuth authorization request was replaced by a newer sign-in");
    }
    state().pending.reset();
  }
  // The redirect address must be the one sent with the authorization request, and the verifier
  // must hash to the challenge sent then. The attempt is already used up, so a failure here means
  // starting again from begin_oauth_login.
  auto reply = request_oauth_token(config.value().token_url, {{"grant_type", "authorization_code"},
                                                              {"client_id", config.value().client_id},
                                                              {"code", code->second},
                                                              {"code_verifier", pending.code_verifier},
                                                              {"redirect_uri", config.value().redirect_uri}});
  if (!reply.ok()) return sign_in_error(std::move(reply).error(), kMethod);
  // The stored session consists of this credential and its scopes. Without it the sign-in could
  // not outlast the first access token.
  if (!reply.value().refresh_token) return fail("The OAuth server did not issue an offline refresh credential");
  StoredOAuthSession session;
  session.refresh_token = *reply.value().refresh_token;
  // OAuth lets the server leave out the scope when it granted what was asked for, so the requested
  // scopes are recorded in that case.
  session.scopes = split_whitespace(reply.value().scope.value_or(config.value().scopes));
  // The previous account's cloud replica goes before the new session is saved, so no moment
  // exists in which the new account sees the old account's data.
  if (auto failure = api::reset_cloud_replica_in_library()) {
    if (failure->open_error) return *failure->open_error;
    return sign_in_error(std::move(*failure->reset_error), kMethod);
  }
  {
    std::lock_guard write(state().session_write_mutex);
    // Voids any refresh still running for the previous account, whose answer would otherwise
    // overwrite the session saved next.
    ++state().session_generation;
    if (auto saved = save_oauth_session(session); !saved.ok()) return sign_in_error(std::move(saved).error(), kMethod);
    store_oauth_access_token(reply.value());
  }
  return oauth_session_status();
}

// ---- callback listener ----

namespace {

constexpr std::size_t kMaxRequestLine = 8192;

// Only fixed text goes into the page, nothing from the request or the error. Doubled braces in the
// template are how fmt writes a literal brace in the CSS.
std::string page(bool success) {
  const char* border = success ? "#dfe3ea" : "#fecaca";
  const char* heading = success ? "Account connected" : "Sign-in could not be completed";
  const char* paragraph = success ? "Return to Kestrova. You can close this tab." : "Return to Kestrova and try again.";
  const char* script = success ? "<script>setTimeout(function(){window.close();},1200);</script>" : "";
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Kestrova</title><style>"
      "body{{margin:0;min-height:100vh;display:grid;place-items:center;font:16px system-ui,sans-serif;"
      "background:#f8fafc;color:#172033}}"
      ".card{{max-width:34rem;margin:1.5rem;padding:2rem;border:1px solid {};border-radius:1rem;background:#fff;"
      "box-shadow:0 12px 32px #17203318}}"
      "h1{{margin:0 0 .75rem;font-size:1.5rem}}p{{margin:0;color:#566176;line-height:1.5}}"
      "</style></head><body><main class=\"card\"><h1>{}</h1><p>{}</p></main>{}</body></html>",
      border, heading, paragraph, script);
}

// Sends until nothing is left, since a single send may take only part of the data.
Outcome<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // If the browser has already closed the connection, MSG_NOSIGNAL makes this an EPIPE error
    // instead of a SIGPIPE, which by default would end the application.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return ContextError::io(err == EPIPE ? IoKind::BrokenPipe : err == ECONNRESET ? IoKind::ConnectionReset : IoKind::Other,
                              err, fmt::format("{} (os error {})", std::strerror(err), err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// The policy permits inline style and script because the page uses both, and blocks every other
// source. The referrer header matters because the page's own address contains the authorization
// code.
Outcome<void> write_callback_response(int fd, std::string_view status, const std::string& body) {
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
      "base-uri 'none'; frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n",
      status, body.size());
  if (auto written = write_all(fd, head); !written.ok()) return written;
  return write_all(fd, body);
}

namespace {

// The listener is open to every local program (and every web page, through the browser) for as
// long as the application runs, so what one connection may cost is bounded: at most
// kMaxCallbackConnections threads, each with kCallbackRequestDeadline for its whole request head.
constexpr std::size_t kMaxCallbackConnections = 8;
// Covers reading the request only. The token exchange that follows has its own timeouts and may
// take longer.
constexpr auto kCallbackRequestDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxRequestHead = 32 * 1024;
// Failed requests are anyone's to cause: a few are logged per minute and the rest counted into
// the next line, so that they cannot push the log's history out.
constexpr int kLoggedFailuresPerMinute = 5;

// Counts in windows of one minute. With 12 failures in a window, five are logged and seven
// counted; the first failure of a later window is logged together with that seven. The count is
// kept when a window ends and cleared only once it has been written.
class CallbackFailureLog {
 public:
  void failed(const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::minutes(1)) {
      window_start_ = now;
      logged_ = 0;
    }
    if (logged_ >= kLoggedFailuresPerMinute) {
      ++unlogged_;
      return;
    }
    ++logged_;
    if (unlogged_ > 0) {
      log()->warn("OAuth callback request failed: {} ({} earlier failed requests were not logged)", text, unlogged_);
      unlogged_ = 0;
    } else {
      log()->warn("OAuth callback request failed: {}", text);
    }
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  int logged_ = 0;
  std::uint64_t unlogged_ = 0;
};

CallbackFailureLog& failure_log() {
  static CallbackFailureLog* kept = new CallbackFailureLog();
  return *kept;
}

// serve_connection recognises this case by comparing the full error text, so adding context to the
// error would turn harmless closed connections into logged failures.
constexpr std::string_view kClosedWithoutRequest = "the OAuth callback connection closed without a request";

// The request head (its line and headers) as far as its blank line, the end of the stream or the
// limits; the error when the read failed or the deadline passed first.
Outcome<std::string> read_request_head(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string head;
  char buffer[kMaxRequestLine];
  for (;;) {
    const auto lf = head.find('\n');
    // Stops as soon as the request line is known to be too long, whether its end has been seen or
    // not. The caller repeats the test to choose the right error.
    if (lf == std::string::npos ? head.size() > kMaxRequestLine : lf + 1 > kMaxRequestLine) return head;
    // The search starts at the request line's own line feed, so a request without headers, "GET
    // ... HTTP/1.1" followed at once by a blank line, is also seen as complete.
    if (lf != std::string::npos && (head.find("\n\r\n", lf) != std::string::npos || head.find("\n\n", lf) != std::string::npos)) {
      return head;
    }
    if (head.size() >= kMaxRequestHead) return head;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    // The remaining time was cut down to whole milliseconds, so one is added back to avoid waking
    // just before the deadline. The deadline is absolute: a client that sends one byte at a time
    // gains no extra time.
    const int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count()) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return ContextError::io(IoKind::TimedOut, ETIMEDOUT, "the request was not complete in time")
          .context("failed to read the OAuth callback request");
    }
    // A descriptor reported as ready can still have nothing to read, and MSG_DONTWAIT then returns
    // to the loop instead of blocking past the deadline. The size cap keeps the head within
    // kMaxRequestHead.
    ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer, std::min(sizeof buffer, kMaxRequestHead - head.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      int err = errno;
      return ContextError::io(IoKind::Other, err, std::strerror(err)).context("failed to read the OAuth callback request");
    }
    // The peer has finished, or admit shut the connection down to make room. What arrived so far
    // is returned, and the caller judges whether it is enough.
    if (n == 0) return head;
    head.append(buffer, static_cast<std::size_t>(n));
  }
}

// Steps 1 to 5, then the Host header: the target, or the error for the 404 answer.
Outcome<std::string> read_callback_target(int fd, std::chrono::steady_clock::time_point deadline) {
  timeval timeout{5, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    int err = errno;
    return ContextError::io(IoKind::Other, err, std::strerror(err)).context("failed to configure the OAuth callback connection");
  }
  auto read = read_request_head(fd, deadline);
  if (!read.ok()) return std::move(read).error();
  const std::string& head = read.value();
  if (head.empty()) return ContextError(std::string(kClosedWithoutRequest));
  auto lf = head.find('\n');
  // A short head without a line feed means the peer stopped early; the next test handles the one
  // that ran past the limit.
  if (lf == std::string::npos && head.size() <= kMaxRequestLine) {
    return ContextError("the OAuth callback connection ended before its request line did");
  }
  if (lf == std::string::npos || lf + 1 > kMaxRequestLine) {
    return ContextError("the OAuth callback request line is too long");
  }
  const std::string line = head.substr(0, lf + 1);
  std::vector<std::string> parts;
  {
    std::string current;
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!current.empty()) parts.push_back(std::move(current));
        current.clear();
      } else {
        current += c;
      }
    }
    if (!current.empty()) parts.push_back(std::move(current));
  }
  if (parts.size() != 3 || parts[0] != "GET" || parts[2].size() < 7 || !parts[2].starts_with("HTTP/1.")) {
    return ContextError("the OAuth callback request is malformed");
  }
  const std::string& target = parts[1];
  // The path must end there or continue with a query, so "/oauth/callbacks" is refused even though
  // it begins the same way.
  if (target != "/oauth/callback" && !target.starts_with("/oauth/callback?")) {
    return ContextError("the request was not intended for the OAuth callback");
  }
  // The browser that follows the redirect names this listener's address; a request naming any
  // other host (a web page's, through a name that resolves to loopback) is none of the sign-in's.
  const std::string expected = fmt::format("127.0.0.1:{}", state().port.load());
  // Exactly one Host header is required. Counting them refuses a request that names a foreign host
  // and this one together.
  int hosts = 0;
  bool ours = false;
  for (std::size_t at = lf + 1; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string_view header(head.data() + at, end - at);
    at = end + 1;
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    if (header.empty()) break;
    const auto colon = header.find(':');
    // "Host" has four letters, so its colon must be at index 4. Other headers are skipped without
    // copying their names.
    if (colon == std::string_view::npos || colon != 4) continue;
    std::string name(header.substr(0, 4));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "host") continue;
    std::string_view value = header.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ++hosts;
    // An exact comparison with the port included, so "localhost" with the same port is refused.
    ours = value == expected;
  }
  if (hosts != 1 || !ours) return ContextError(fmt::format("the OAuth callback request was not addressed to {}", expected));
  return target;
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// One request on `connection`, which stays open for the caller to close. `request_read` is told
// once the request head has been read, before the sign-in is completed.
Outcome<void> serve_callback(int connection, const CallbackShell& shell, std::chrono::steady_clock::time_point deadline,
                             const std::function<void()>& request_read) {
  auto target = read_callback_target(connection, deadline);
  // Called for a failed read as well. From this point the connection can no longer be chosen to
  // make room for another.
  if (request_read) request_read();
  if (!target.ok()) {
    (void)write_callback_response(connection, "404 Not Found", page(false));
    return std::move(target).error();
  }
  // The address is rebuilt from the listener's own host and port, and only the path and query come
  // from the request.
  auto status = complete_oauth_login(fmt::format("http://127.0.0.1:{}{}", state().port.load(), target.value()));
  // A refused sign-in is reported to the interface and the browser, but the function's result then
  // depends only on writing the page, so it does not appear as a failed request in the log.
  if (!status.ok()) {
    if (shell.events) shell.events->emit("zelm-auth-error", nlohmann::json(status.error().display_message));
    if (shell.focus_main_window) shell.focus_main_window();
    return write_callback_response(connection, "400 Bad Request", page(false));
  }
  // The interface is told before the page is written, so the application shows the new account
  // even if the browser tab has already gone.
  if (shell.events) shell.events->emit("zelm-auth-changed", to_json(status.value()));
  if (shell.focus_main_window) shell.focus_main_window();
  return write_callback_response(connection, "200 OK", page(true));
}

// The connections being served, each on a thread of its own. While a connection still reads its
// request it may be dropped to make room for a newer one, the oldest first: the browser's real
// redirect is the newest. One that completes a sign-in keeps its place.
struct CallbackConnections {
  struct Entry {
    int fd;
    // Guarded by the mutex of the enclosing object. While it is true, the connection may be
    // dropped for a newer one.
    bool reading = true;
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::list<std::shared_ptr<Entry>> live;

  // A place for `fd`, or nothing when every place is taken by a sign-in being completed.
  std::shared_ptr<Entry> admit(int fd) {
    std::unique_lock lock(mutex);
    if (live.size() >= kMaxCallbackConnections) {
      // New entries are added at the back, so the first one still reading is the oldest.
      for (const auto& entry : live) {
        if (!entry->reading) continue;
        // Ends its wait for bytes; the descriptor stays open, and its own, until its thread ends.
        ::shutdown(entry->fd, SHUT_RDWR);
        // Marks it as already dropped. Otherwise the next call would pick the same entry again
        // while its thread is still ending.
        entry->reading = false;
        break;
      }
      // The shutdown only wakes the other thread, so the place becomes free a little later, when
      // release runs. The wait also helps when nobody could be dropped, as a sign-in may finish
      // within the second.
      ended.wait_for(lock, std::chrono::seconds(1), [&] { return live.size() < kMaxCallbackConnections; });
      if (live.size() >= kMaxCallbackConnections) return nullptr;
    }
    auto entry = std::make_shared<Entry>(Entry{fd});
    live.push_back(entry);
    return entry;
  }
  void request_read(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex);
    entry->reading = false;
  }
  // Forgets `entry`, then closes its descriptor: never shut down once its number can be reused.
  void release(const std::shared_ptr<Entry>& entry) {
    {
      std::lock_guard lock(mutex);
      live.remove(entry);
    }
    ended.notify_all();
    ::close(entry->fd);
  }
};

// Runs on a detached thread. Its shared pointer keeps the connection table alive even after the
// accept loop has returned.
void serve_connection(const std::shared_ptr<CallbackConnections>& connections,
                      const std::shared_ptr<CallbackConnections::Entry>& entry, const CallbackShell& shell) {
  name_thread("zelm-oauth-callback-connection");
  auto handled = serve_callback(entry->fd, shell, std::chrono::steady_clock::now() + kCallbackRequestDeadline,
                                [&] { connections->request_read(entry); });
  if (!handled.ok()) {
    const std::string text = handled.error().full_text();
    // A browser opens spare connections and closes them unused: nothing failed.
    if (text == kClosedWithoutRequest) {
      log()->debug("OAuth callback connection closed without a request");
    } else {
      failure_log().failed(text);
    }
  }
  // Has to come last, because it closes the descriptor the answer was written to.
  connections->release(entry);
}

// Accepts connections until told to stop, and owns the listening socket, which it closes on the
// way out. Only the thread start happens here; the requests are served elsewhere, so a slow token
// endpoint does not hold up this loop directly.
void run_oauth_callback_listener(int listener, std::shared_ptr<std::atomic<bool>> stop, CallbackShell shell) {
  name_thread("zelm-oauth-callback");
  auto connections = std::make_shared<CallbackConnections>();
  while (!stop->load()) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      // Nothing is waiting, a signal arrived, or the peer left before being accepted. The socket
      // does not block, so the short sleep sets how soon the stop flag is noticed and keeps the
      // loop from spinning.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        continue;
      }
      int err = errno;
      // Any other error ends the listener for this session. The text is stored before running
      // turns false, so a sign-in refused because of that flag can already show the reason.
      set_oauth_callback_error(
          fmt::format("The Zelm sign-in callback listener stopped: {} (os error {})", std::strerror(err), err),
          callback_listener_failed());
      state().running.store(false);
      break;
    }
    if (!is_loopback_peer(peer)) {
      ::close(fd);
      continue;
    }
    auto entry = connections->admit(fd);
    if (!entry) {
      ::close(fd);
      continue;
    }
    try {
      std::thread(serve_connection, connections, entry, shell).detach();
    } catch (const std::system_error&) {
      // No thread could be started, so the place and the descriptor are given back here and the
      // loop carries on.
      connections->release(entry);
    }
  }
  ::close(listener);
}

}  // namespace

// Takes over the descriptor and closes it on every way out, after the answer has been written.
// There is no connection table in this path, so no callback is passed for the finished read.
Outcome<void> handle_oauth_callback(int connection, const CallbackShell& shell) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{connection};
  return serve_callback(connection, shell, std::chrono::steady_clock::now() + kCallbackRequestDeadline, nullptr);
}

OAuthCallbackListener::OAuthCallbackListener(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

// Refuses new sign-ins first, then stops the accept loop and waits for its thread. Connections
// being served run on detached threads and are not waited for.
OAuthCallbackListener::~OAuthCallbackListener() {
  state().running.store(false);
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

Outcome<std::unique_ptr<OAuthCallbackListener>> start_oauth_callback_listener(CallbackShell shell) {
  // Stores the failure for the account box and returns the same text to the caller. The error
  // number is passed in because closing the socket may overwrite errno.
  auto bind_failure = [](int err) {
    std::string text = fmt::format(
        "Zelm cannot own its sign-in callback at {}: {} (os error {}). Close another Zelm instance and restart this app.",
        redirect_uri(), std::strerror(err), err);
    set_oauth_callback_error(text, callback_port_taken());
    return ContextError(text);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bind_failure(errno);
  // On Linux this only lets the port be bound again while old connections sit in TIME_WAIT;
  // unlike Windows, it never lets a second listener share the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(state().port.load());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return bind_failure(err);
  }
  // With port 0 the kernel picks a free one. It is stored before the thread starts, so the
  // redirect address and the Host check use the real port.
  if (state().port.load() == 0) {
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    state().port.store(ntohs(address.sin_port));
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  // The accept loop depends on this: with a blocking socket it would sit in accept4 and not see
  // the stop flag until the next connection came.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return ContextError::io(IoKind::Other, err, std::strerror(err)).context("failed to configure the OAuth callback listener");
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // Once the thread has started, it owns the socket. If it cannot start, the handler below still
    // has to close it.
    thread = std::thread(run_oauth_callback_listener, fd, stop, std::move(shell));
  } catch (const std::system_error& e) {
    ::close(fd);
    std::string text = fmt::format("failed to start the OAuth callback listener: {}", e.what());
    set_oauth_callback_error(text, callback_listener_failed());
    return ContextError(text);
  }
  // Clears what an earlier failed start left behind, which would otherwise keep sign-in marked as
  // unavailable.
  set_oauth_callback_error(std::nullopt);
  state().running.store(true);
  log()->info("OAuth callback service ready on 127.0.0.1:{}", state().port.load());
  return std::make_unique<OAuthCallbackListener>(std::move(stop), std::move(thread));
}

void set_callback_port_for_tests(std::uint16_t port) { state().port.store(port); }
std::uint16_t callback_port() { return state().port.load(); }

// ---- set-up hooks ----

std::optional<std::string> start_application_callback_listener(CallbackShell shell) {
  // Never released: the listener lives as long as the application.
  static std::mutex mutex;
  static std::unique_ptr<OAuthCallbackListener>* kept = new std::unique_ptr<OAuthCallbackListener>();
  std::lock_guard lock(mutex);
  // A repeated call is a success that changes nothing, and its shell goes unused. After a failure
  // nothing is kept, so the start can be tried again. The result is nullopt on success and the
  // error text otherwise.
  if (*kept) return std::nullopt;
  auto listener = start_oauth_callback_listener(std::move(shell));
  if (!listener.ok()) return listener.error().full_text();
  *kept = std::move(listener).value();
  return std::nullopt;
}

// The two loads are independent, and a failure of either is only logged. A session that failed to
// load is read again when it is next needed.
void preload_saved_credentials() {
  if (auto key = api::initialize_app_key_cache(); !key.ok()) {
    logging::module_logger("")->warn("Failed to preload the saved developer key: {}", key.error().full_text());
  }
  if (auto session = load_oauth_session(); !session.ok()) {
    logging::module_logger("")->warn("Failed to preload the saved OAuth session: {}", session.error().full_text());
  }
}

// Reading the vault may take time, so it happens on a detached thread and start-up does not wait
// for it.
void start_credential_preload_thread() {
  std::thread([] {
    name_thread("zelm-credential-preload");
    preload_saved_credentials();
  }).detach();
}

void register_oauth_commands(CommandBodies& bodies) {
  bodies.add("get_oauth_session_status", [](AppServices&, const nlohmann::json&) -> Result<nlohmann::json> {
    try {
      return to_json(oauth_session_status());
    } catch (const std::exception& e) {
      // Even an exception yields an ordinary status object, with the reason in setup_error, so the
      // interface has something to show.
      OAuthSessionStatus status;
      status.setup_error = fmt::format("Failed to join the saved account lookup: {}", e.what());
      return to_json(status);
    }
  });
  bodies.add("disconnect_oauth_session", [](AppServices&, const nlohmann::json&) -> Result<nlohmann::json> {
    auto status = disconnect_oauth_session();
    if (!status.ok()) return status.error();
    return to_json(status.value());
  });
  bodies.add("begin_oauth_login", [](AppServices&, const nlohmann::json& args) -> Result<nlohmann::json> {
    auto url = begin_oauth_login(api::replace_unreadable_vault_requested(args));
    if (!url.ok()) return url.error();
    return nlohmann::json(url.value());
  });
  bodies.add("complete_oauth_login", [](AppServices&, const nlohmann::json& args) -> Result<nlohmann::json> {
    // A missing callbackUrl is passed on as an empty string, and complete_oauth_login decides what
    // to do with it.
    auto status = complete_oauth_login(args.value("callbackUrl", std::string()));
    if (!status.ok()) return status.error();
    return to_json(status.value());
  });
}

// ---- tests ----

void set_wall_clock_for_tests(std::function<std::int64_t()> clock) {
  // An empty function brings back the system clock.
  std::lock_guard lock(state().clock_mutex);
  state().clock = std::move(clock);
}

// Returns the session, token and pending attempt to their state at start-up, so the next lookup
// reads the vault again. The port, the listener's state, the generation and a replaced clock stay
// as they are.
void reset_oauth_state_for_tests() {
  auto& s = state();
  {
    std::lock_guard init(s.init_mutex);
    std::unique_lock lock(s.session_mutex);
    s.session.reset();
    s.session_loaded.store(false);
  }
  clear_access_token();
  std::lock_guard pending(s.pending_mutex);
  s.pending.reset();
}

}  // namespace kestrova::oauth
