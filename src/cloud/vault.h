// The encrypted credential vault `credentials.hold` in the library directory: named records of
// the client "kestrova", unlocked by a 32-byte key kept in the operating system's credential
// store. Every read, write and removal runs under an exclusive flock on `credentials.lock`, so
// threads of this process and other processes using the same library never interleave their
// load-modify-save cycles.
//
// File format (ours): "KSTVAULT", a version byte (1), a 24-byte nonce, then the
// XChaCha20-Poly1305 sealing of a JSON document {"clients": {name: {record(b64): value(b64)}}}
// with the first nine bytes as associated data. A save writes a temporary file, fsyncs it and
// renames it over the vault, so a crash mid-save leaves the previous vault whole.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/context_error.h"

namespace kestrova::vault {

inline constexpr const char* kVaultFile = "credentials.hold";
inline constexpr const char* kLockFile = "credentials.lock";
inline constexpr const char* kClientName = "kestrova";

// The library directory the shell recorded at set-up (library_dir::app_data_dir), unless a
// test put its own in place (an empty path removes the override).
void set_app_data_dir_for_tests(const std::filesystem::path& dir);
std::filesystem::path app_data_dir();

// A 32-byte key that wipes itself.
class UnlockKey {
 public:
  UnlockKey() = default;
  explicit UnlockKey(const unsigned char* bytes);
  UnlockKey(const UnlockKey& other);
  UnlockKey& operator=(const UnlockKey& other);
  ~UnlockKey();
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_{};
};

struct VaultAccess {
  std::filesystem::path vault_path;
  UnlockKey key;
};

// An exclusive flock on credentials.lock; released (unlock, then close) on destruction.
class VaultLock {
 public:
  explicit VaultLock(int fd) : fd_(fd) {}
  VaultLock(VaultLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  VaultLock& operator=(VaultLock&&) = delete;
  VaultLock(const VaultLock&) = delete;
  ~VaultLock();

 private:
  int fd_;
};

// The records of one client, in memory for the length of one operation.
struct VaultClient {
  std::map<std::string, std::string> records;
};

Outcome<VaultAccess> open_credential_vault();
Outcome<VaultLock> lock_credential_vault(const std::filesystem::path& library_dir);
Outcome<VaultClient> load_vault_client(const VaultAccess& access);

// Without the file lock: the caller holds it.
Outcome<std::optional<std::string>> get_vault_record(const VaultAccess& access, const std::string& name);
Outcome<void> put_vault_record(const VaultAccess& access, const std::string& name, const std::string& bytes);

// Locked operations.
Outcome<std::optional<std::string>> read_vault_record(const std::string& name);
Outcome<void> write_vault_record(const std::string& name, const std::string& bytes);
Outcome<void> remove_stored_credential(const std::string& name);

// The developer key record "remote-api-key" as UTF-8 text.
Outcome<std::optional<std::string>> get_saved_app_key(const VaultAccess& access);

// Whether the saved vault can be opened: Readable also when there is none yet; Unreadable when
// the file is there but this computer's key for it is missing or malformed, or does not open it
// (the library came from another computer or user, or the keyring was reset); Unknown when the
// credential store or the file cannot be asked now.
enum class VaultHealth { Readable, Unreadable, Unknown };
VaultHealth inspect_credential_vault();

// Only for an unreadable vault, on the user's explicit request: moves it aside, dated
// ("credentials.hold.unreadable-{UTC yyyymmdd-hhmmss}", nothing is deleted), and writes a new
// unlock key, so the next save starts a new vault. False (nothing done) when the vault is not
// unreadable.
Outcome<bool> set_aside_unreadable_vault();

// Tests: forget the cached unlock key (a process restart).
void reset_unlock_key_cache_for_tests();

}  // namespace kestrova::vault
