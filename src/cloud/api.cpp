/*
 * Keeps one in-memory copy of the developer key in front of the credential vault and controls when
 * either changes. Reads fill the copy on first use; writes go to the vault first and reach the
 * copy only after the stored value reads back the same. A new key from the user is trimmed,
 * checked with the service, and stored only after the cloud replica has been reset. Loading and
 * storing exclude each other through init_mutex, while value_mutex guards the string itself for
 * readers.
 */
#include "cloud/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "cloud/vault.h"

namespace kestrova::api {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("api");
  return logger;
}

// `loaded` separates "looked and found no key" from "not looked yet", which an empty value alone
// could not. Where both are needed, init_mutex is taken before value_mutex; keep that order to
// avoid a deadlock.
struct KeyCache {
  std::mutex init_mutex;
  std::shared_mutex value_mutex;
  std::string value;
  std::atomic<bool> loaded{false};
  std::mutex reset_mutex;
  CloudReplicaReset replica_reset;
};

// Allocated once and never freed, so threads still running while the process exits can use it
// after static objects are destroyed.
KeyCache& cache() {
  static KeyCache* c = new KeyCache();
  return *c;
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The key is kept trimmed, whatever the vault holds: a key migrated by earlier versions kept the
// key file's trailing line break, and the sessions send it trimmed, so an untrimmed copy here
// would look like another credential to everyone comparing the two (the relay reconnected for
// ever on it).
void set_cache(std::string value) {
  {
    std::unique_lock lock(cache().value_mutex);
    cache().value = trim(value);
  }
  // Set after the value is in place: a reader that sees `loaded` as true must not find the string
  // still unfilled.
  cache().loaded.store(true);
}

// Testing single bytes is enough for ASCII controls, since the bytes of a multi-byte UTF-8
// sequence are all 0x80 or above.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Decodes one UTF-8 code point at `i`; returns its length (1 for a stray byte).
std::size_t code_point_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
  // inside the text.
  if (i + length > text.size()) length = 1;
  // The mask strips the length bits from the lead. For C2 A0 the length is 2, the mask 0x1F and cp
  // starts as 2; the loop then makes (2 << 6) | 0x20 = 0xA0, a no-break space.
  cp = length == 1 ? c : c & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return length;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Runs the body on the calling thread. An error the body returns passes through unchanged; only a
// thrown exception is turned into an error with the given texts.
Result<void> run_blocking_guarded(const std::function<Result<void>()>& body, std::string_view method,
                                  std::string_view display, std::string_view action) {
  try {
    return body();
  } catch (const std::exception& e) {
    return network::remote_request_error(ContextError(e.what()), method, display, action);
  }
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::uint32_t cp = 0;
    std::size_t length = code_point_at(text, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += length;
  }
  // Walk forward to find the last non-space code point (UTF-8 cannot be walked back safely
  // without re-synchronising, and keys are short).
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < end;) {
    std::uint32_t cp = 0;
    std::size_t length = code_point_at(text, i, cp);
    i += length;
    if (!is_unicode_space(cp)) last_end = i;
  }
  return std::string(text.substr(begin, last_end - begin));
}

Outcome<void> initialize_app_key_cache() {
  auto& c = cache();
  if (c.loaded.load()) return {};
  std::lock_guard init(c.init_mutex);
  // Tested again because another thread may have finished loading while this one waited for the
  // mutex.
  if (c.loaded.load()) return {};
  const auto dir = vault::app_data_dir();
  const auto legacy = dir / kLegacyAppKeyFile;
  // Returns before the vault is opened. The empty key still marks the cache as loaded, so later
  // reads do not look at the disk again.
  if (!file_exists(dir / vault::kVaultFile) && !file_exists(legacy)) {
    set_cache("");
    return {};
  }
  auto access = vault::open_credential_vault();
  if (!access.ok()) return std::move(access).error();
  // Held to the end of the function, so that the read, the migration write and the check of it
  // form one step under the vault's lock.
  auto lock = vault::lock_credential_vault(dir);
  if (!lock.ok()) return std::move(lock).error();
  auto saved = vault::get_saved_app_key(access.value());
  if (!saved.ok()) return std::move(saved).error();
  std::string key;
  // A key already in the vault wins over the legacy file, whose content is then not read, only
  // removed further down.
  if (saved.value()) {
    key = *saved.value();
  } else if (file_exists(legacy)) {
    std::ifstream in(legacy, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof()) {
      return ContextError::io(IoKind::Other, std::nullopt, "read failed").context("failed to read the legacy plaintext app key");
    }
    std::string text = content.str();
    if (!utf8::is_valid(text)) {
      return ContextError::io(IoKind::InvalidData, std::nullopt, "stream did not contain valid UTF-8")
          .context("failed to read the legacy plaintext app key");
    }
    text = trim(text);
    // A blank legacy file writes nothing to the vault; the key stays empty and the file is removed
    // like any other.
    if (!text.empty()) {
      if (auto put = vault::put_vault_record(access.value(), kAppKeyRecord, text); !put.ok()) return put;
      // The plain-text file is about to be deleted and may be the only other copy, so the vault
      // must first prove that it returns the same key.
      auto back = vault::get_saved_app_key(access.value());
      if (!back.ok()) return std::move(back).error();
      if (!back.value()) return ContextError("the credential vault did not return the migrated app key");
      if (*back.value() != text) return ContextError("the migrated app key verification failed");
    }
    key = std::move(text);
  }
  // Also reached when the key came from the vault, which clears a file left by an earlier failed
  // removal. On failure the cache stays unloaded, so the next load tries the removal again.
  if (file_exists(legacy) && ::unlink(legacy.c_str()) != 0) {
    int err = errno;
    return ContextError::io(IoKind::Other, err, fmt::format("{} (os error {})", std::strerror(err), err))
        .context("app key was secured but the legacy plaintext file could not be removed");
  }
  set_cache(std::move(key));
  return {};
}

Outcome<void> store_app_key(const std::string& given) {
  const std::string key = trim(given);
  auto& c = cache();
  // Keeps a first load on another thread from reading the old key and putting it in the cache over
  // the new one. The mutex is not recursive, so callers must not hold it.
  std::lock_guard init(c.init_mutex);
  auto access = vault::open_credential_vault();
  if (!access.ok()) return std::move(access).error();
  auto lock = vault::lock_credential_vault(vault::app_data_dir());
  if (!lock.ok()) return std::move(lock).error();
  if (auto put = vault::put_vault_record(access.value(), kAppKeyRecord, key); !put.ok()) return put;
  auto back = vault::get_saved_app_key(access.value());
  if (!back.ok()) return std::move(back).error();
  if (!back.value()) return ContextError("the credential vault did not return the saved app key");
  if (*back.value() != key) return ContextError("the app key verification failed");
  // Each failure above returns before this line and leaves the cached key as it was.
  set_cache(key);
  return {};
}

Outcome<std::string> load_app_key() {
  if (auto init = initialize_app_key_cache(); !init.ok()) return std::move(init).error();
  std::shared_lock lock(cache().value_mutex);
  // The copy is made before the shared lock is released, so the caller's string is unaffected by
  // later changes.
  return cache().value;
}

std::string app_key_or_empty() {
  auto key = load_app_key();
  if (!key.ok()) {
    log()->error("Failed to unlock the saved developer key: {}", key.error().full_text());
    return "";
  }
  return std::move(key).value();
}

bool app_key_available() { return !trim(app_key_or_empty()).empty(); }

std::optional<std::string> cached_app_key() {
  // Not loaded and loaded but blank both give nullopt; a caller that must tell them apart needs
  // load_app_key.
  if (!cache().loaded.load()) return std::nullopt;
  std::shared_lock lock(cache().value_mutex);
  if (trim(cache().value).empty()) return std::nullopt;
  return cache().value;
}

bool app_key_configured() {
  if (cache().loaded.load()) {
    std::shared_lock lock(cache().value_mutex);
    if (!trim(cache().value).empty()) return true;
  }
  // Also reached when the loaded key is blank. A vault file counts whatever records it holds, so
  // true here means that a key may exist, not that one does.
  const auto dir = vault::app_data_dir();
  return file_exists(dir / vault::kVaultFile) || file_exists(dir / kLegacyAppKeyFile);
}

Result<KeyCheck> check_app_key(const network::RemoteCredential& credential) {
  auto reply = network::request_auth_validate(network::server_url() + "/auth/validate", credential);
  if (reply.ok()) return KeyCheck::Accepted;
  const auto& error = reply.error();
  // 401 and 403 are the service's verdict on the key and come back as a value. Everything else
  // stays an error, so an outage is not reported as a bad key.
  if (error.outer().kind == ErrorCause::Kind::Status && (error.outer().status == 401 || error.outer().status == 403)) {
    return KeyCheck::Refused;
  }
  return network::remote_request_error(std::move(reply).error(), "check_app_key", "Unable to validate the account",
                                       "Please try again later");
}

Result<void> verify_and_store_app_key(std::string key, bool replace_unreadable_vault) {
  const AppError invalid{std::nullopt, "set_app_key", "The provided key is invalid",
                         "Check the key, try again and contact support if the valid key doesn't work"};
  // Stray white space from a paste is dropped; a control character could open a header of its
  // own in the request, so such a key never reaches the service or the vault.
  key = trim(key);
  if (key.empty() || has_control_character(key)) return invalid;
  // Asked before anything is changed: a refused key or an unreachable service leaves the vault,
  // the replica and the cache as they were.
  auto check = check_app_key(network::RemoteCredential::developer_key(key));
  if (!check.ok()) return check.error();
  if (check.value() == KeyCheck::Refused) return invalid;
  const auto vault_error = [](const ContextError& cause) {
    return app_error_from_context_error(cause.full_text(), "set_app_key", {},
                                        "Failed to save the app key in the credential vault",
                                        "Failed to secure the app key",
                                        "Check access to the operating system credential store and try again");
  };
  // Only once the key is known to be good: the vault set aside is the user's saved sign-in.
  if (replace_unreadable_vault) {
    if (auto aside = vault::set_aside_unreadable_vault(); !aside.ok()) return vault_error(aside.error());
  }
  // Comes before the store, so when the reset fails the new key is not saved.
  if (auto failure = reset_cloud_replica_in_library()) {
    if (failure->open_error) return *failure->open_error;
    return network::remote_request_error(std::move(*failure->reset_error), "cloud_library_edit",
                                         "Could not update the OneDrive library",
                                         "Reconnect and refresh the library before retrying");
  }
  if (auto stored = store_app_key(key); !stored.ok()) return vault_error(stored.error());
  return {};
}

bool replace_unreadable_vault_requested(const nlohmann::json& args) {
  if (!args.is_object()) return false;
  const auto flag = args.find("replaceUnreadableVault");
  // The type is tested before get<bool>, which would throw on another type; the string "true" and
  // the number 1 both read as false.
  return flag != args.end() && flag->is_boolean() && flag->get<bool>();
}

void set_cloud_replica_reset(CloudReplicaReset reset) {
  std::lock_guard lock(cache().reset_mutex);
  cache().replica_reset = std::move(reset);
}

std::optional<ReplicaResetFailure> reset_cloud_replica_in_library() {
  auto opened = db::open_library_database(vault::app_data_dir());
  if (!opened.ok()) return ReplicaResetFailure{opened.error(), std::nullopt};
  CloudReplicaReset reset;
  {
    std::lock_guard lock(cache().reset_mutex);
    // Copied so that the callback runs without reset_mutex: database work then does not block
    // set_cloud_replica_reset, and the callback may call it without deadlock.
    reset = cache().replica_reset;
  }
  try {
    db::Transaction tx(opened.value());
    // With no callback installed the transaction commits empty and the reset counts as done.
    if (reset) reset(opened.value());
    tx.commit();
  } catch (const db::Error& e) {
    return ReplicaResetFailure{std::nullopt, ContextError(e.what()).context("failed to reset the cloud replica")};
  }
  return std::nullopt;
}

void register_api_commands(CommandBodies& bodies) {
  bodies.add("set_app_key", [](AppServices&, const nlohmann::json& args) -> Result<nlohmann::json> {
    // A missing appKey becomes an empty string, which verify_and_store_app_key refuses as an
    // invalid key.
    std::string key = args.value("appKey", std::string());
    const bool replace = replace_unreadable_vault_requested(args);
    auto stored = run_blocking_guarded([&] { return verify_and_store_app_key(key, replace); }, "set_app_key",
                                       "Could not save the account", "Please try again");
    if (!stored.ok()) return stored.error();
    return nlohmann::json(nullptr);
  });
  bodies.add("has_app_key", [](AppServices&, const nlohmann::json&) -> Result<nlohmann::json> {
    try {
      // A vault that cannot be unlocked also answers false, because app_key_or_empty logs the
      // failure and returns an empty key.
      return nlohmann::json(app_key_available());
    } catch (const std::exception& e) {
      log()->error("Failed to join the saved developer-key lookup: {}", e.what());
      return nlohmann::json(false);
    }
  });
}

void reset_app_key_cache_for_tests() {
  // Takes the locks in the same order as a load. The vault is left alone, so the next load reads
  // it afresh.
  std::lock_guard init(cache().init_mutex);
  std::unique_lock lock(cache().value_mutex);
  cache().value.clear();
  cache().loaded.store(false);
}

}  // namespace kestrova::api
