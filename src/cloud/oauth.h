// Browser sign-in to the maker's cloud: OAuth 2.0 authorization code with PKCE (S256) and a
// loopback redirect, the saved session (refresh credential and scopes) in the credential vault,
// the in-memory access token, the credential every cloud call uses, sign-out, and the callback
// listener on 127.0.0.1:47893/oauth/callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/events.h"
#include "base/types.h"
#include "cloud/network.h"

namespace kestrova::oauth {

// ---- configuration and token request --------------------------------------------------------

inline constexpr const char* kDefaultAuthorizationUrl = "https://auth.lumenfold.com/oauth/authorize";
inline constexpr const char* kDefaultTokenUrl = "https://auth.lumenfold.com/oauth/token";
inline constexpr const char* kDefaultClientId = "KestrovaDesktop1";
inline constexpr const char* kDefaultScopes =
    "openid offline_access media:search media:read library:read library:write library:delete sync:read "
    "sync:write inference:use";
inline constexpr std::uint16_t kCallbackPort = 47893;
inline constexpr const char* kSessionRecord = "oauth-refresh-session-v1";

struct OAuthConfig {
  std::string authorization_url;
  std::string token_url;
  std::string client_id;
  std::string scopes;
  std::string redirect_uri;
};

// Read anew on every call from the ZELM_OAUTH_* variables (trimmed; set but blank is missing,
// except the scopes, which then fall back to the built-in list).
Outcome<OAuthConfig> oauth_config();
// "http://127.0.0.1:{port}/oauth/callback" with the listener's port.
std::string redirect_uri();

// 32 random bytes (two version-4 UUIDs) in base64url without padding: 43 characters.
std::string random_url_safe_token();
// base64url (no padding) of SHA-256 of the verifier's text.
std::string code_challenge(const std::string& verifier);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;
};
Outcome<TokenResponse> parse_token_response(std::string_view body);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
Outcome<TokenResponse> request_oauth_token(const std::string& token_url, const FormPairs& pairs);

// The cause of a missing callback listener (for the log and the status) and what the user is told
// about it (a display text and hint of the dictionary); clearing the cause clears both.
void set_oauth_callback_error(std::optional<std::string> text, std::optional<AppError> problem = std::nullopt);
std::optional<std::string> oauth_callback_error();
std::optional<AppError> oauth_callback_problem();
bool callback_listener_running();

// ---- session --------------------------------------------------------------------------------

struct StoredOAuthSession {
  std::string refresh_token;
  std::vector<std::string> scopes;
  bool operator==(const StoredOAuthSession&) const = default;
};
std::string serialize_session(const StoredOAuthSession& session);
Outcome<StoredOAuthSession> parse_session(std::string_view text);

Outcome<void> load_oauth_session();
Outcome<std::optional<StoredOAuthSession>> saved_oauth_session();
Outcome<void> set_oauth_session_cache(std::optional<StoredOAuthSession> session);
Outcome<void> save_oauth_session(const StoredOAuthSession& session);
bool has_oauth_session();
void store_oauth_access_token(const TokenResponse& reply);
std::optional<std::string> cached_oauth_access_token();

// The credential of a cloud call: the cached access token while more than 60 s of it remain,
// else one refreshed with the saved session (one refresh at a time), else the developer key
// when no session is saved. A failing refresh never falls back to the key.
Outcome<network::RemoteCredential> resolve_remote_credential();

struct OAuthSessionStatus {
  bool available = false;
  bool connected = false;
  std::optional<std::string> method;
  std::vector<std::string> scopes;
  std::optional<std::string> setup_error;
  // Set when the setup error has a text for the user: the account box shows this instead.
  std::optional<AppError> setup_problem;
  // Which store keeps the vault's key ("secret_service" or "key_file"), so the account box can
  // say when the secrets are protected by file permissions only.
  std::optional<std::string> credential_store;
  // A saved vault this computer cannot open (its key is gone or another's): nothing can be saved
  // until the user agrees to start a new one.
  bool vault_unreadable = false;
};
nlohmann::json to_json(const OAuthSessionStatus& status);
OAuthSessionStatus oauth_session_status();

// Sign-out; revocation of the refresh credential runs on a thread of its own.
Result<OAuthSessionStatus> disconnect_oauth_session();
void revoke_oauth_session(std::optional<std::string> access_token, std::string refresh_token);

// ---- sign-in --------------------------------------------------------------------------------

// With `replace_unreadable_vault` (the user confirmed it), an unreadable vault is first moved
// aside so the session can be saved in a new one.
Result<std::string> begin_oauth_login(bool replace_unreadable_vault = false);
Result<OAuthSessionStatus> complete_oauth_login(const std::string& callback_url);

// ---- callback listener ----------------------------------------------------------------------

// What the listener needs of the shell: the event sink and the window focus.
struct CallbackShell {
  std::shared_ptr<EventSink> events;
  std::function<void()> focus_main_window;
};

class OAuthCallbackListener {
 public:
  OAuthCallbackListener(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  ~OAuthCallbackListener();
  OAuthCallbackListener(const OAuthCallbackListener&) = delete;
  OAuthCallbackListener& operator=(const OAuthCallbackListener&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

Outcome<std::unique_ptr<OAuthCallbackListener>> start_oauth_callback_listener(CallbackShell shell);
// One request on an accepted connection (the socket is closed on return).
Outcome<void> handle_oauth_callback(int connection, const CallbackShell& shell);

// Tests bind the listener to another port (0: any free port); the redirect URI follows it.
void set_callback_port_for_tests(std::uint16_t port);
std::uint16_t callback_port();

// ---- set-up hooks ---------------------------------------------------------------------------

// The setup step's sign-in preparation: starts the listener and keeps its handle for the life
// of the process; the failure text (causes joined by ": ") for the shell to log, or nothing.
std::optional<std::string> start_application_callback_listener(CallbackShell shell);
// Body of thread zelm-credential-preload: the developer key, then the saved session.
void preload_saved_credentials();
// Starts zelm-credential-preload (detached).
void start_credential_preload_thread();

// Commands "get_oauth_session_status", "disconnect_oauth_session", "begin_oauth_login",
// "complete_oauth_login".
void register_oauth_commands(CommandBodies& bodies);

// ---- tests ----------------------------------------------------------------------------------
// Wall clock in Unix seconds (tests move it); null restores the real clock.
void set_wall_clock_for_tests(std::function<std::int64_t()> clock);
// A process restart of the session, token and pending-authorization state.
void reset_oauth_state_for_tests();

}  // namespace kestrova::oauth
