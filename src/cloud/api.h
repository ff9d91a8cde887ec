// The developer key (app key): checked with the service before it is accepted, kept in the
// credential vault under "remote-api-key" with an in-memory copy that every cloud request
// reads, migrated once from the plain-text `app_key.txt` of earlier versions; the commands
// `set_app_key` and `has_app_key`; and the reset of the OneDrive replica that every change of
// the account credential runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/types.h"
#include "cloud/network.h"
#include "library/db.h"

namespace kestrova::api {

inline constexpr const char* kAppKeyRecord = "remote-api-key";
inline constexpr const char* kLegacyAppKeyFile = "app_key.txt";

// Loads the cache once (vault, or the legacy file migrated into the vault). A machine without
// either file never gets a vault key.
Outcome<void> initialize_app_key_cache();
// Writes the key, trimmed, to the vault, verifies it by reading it back, then updates the cache.
Outcome<void> store_app_key(const std::string& key);
// The key (may be blank) from memory, loading it on first use.
Outcome<std::string> load_app_key();
// As load_app_key; a failure is logged and reads as "".
std::string app_key_or_empty();
bool app_key_available();
// The key (trimmed, as every cached copy is) when loaded and not blank; never touches the vault.
std::optional<std::string> cached_app_key();
// Cheap start-up test: a loaded non-blank key, else whether credentials.hold or app_key.txt exist.
bool app_key_configured();

enum class KeyCheck { Accepted, Refused };
Result<KeyCheck> check_app_key(const network::RemoteCredential& credential);
// The body of set_app_key. The key is trimmed; a key with a control character is refused.
// With `replace_unreadable_vault` (the user confirmed it), a vault this computer cannot open is
// moved aside once the key has been accepted, so the key can be saved in a new one.
Result<void> verify_and_store_app_key(std::string key, bool replace_unreadable_vault = false);
// The argument "replaceUnreadableVault" of set_app_key and begin_oauth_login: true only as JSON true.
bool replace_unreadable_vault_requested(const nlohmann::json& args);

// Unicode white space trimmed from both ends.
std::string trim(std::string_view text);

// ---- the OneDrive replica reset --------------------------------------------------------------
// `reset_cloud_replica` belongs to the OneDrive library; it installs itself here. Every change
// of account credential (developer key saved, sign-in, sign-out) runs it in one transaction.
using CloudReplicaReset = std::function<void(db::Db& connection)>;  // throws db::Error
void set_cloud_replica_reset(CloudReplicaReset reset);

struct ReplicaResetFailure {
  std::optional<AppError> open_error;    // the opener's record, returned unchanged by callers
  std::optional<ContextError> reset_error;  // the transaction's failure, mapped by callers
};
std::optional<ReplicaResetFailure> reset_cloud_replica_in_library();

// Commands "set_app_key" and "has_app_key".
void register_api_commands(CommandBodies& bodies);

// Tests: a process restart of the key cache.
void reset_app_key_cache_for_tests();

}  // namespace kestrova::api
