// The operating system's credential store, which keeps the 32-byte unlock key of the credential
// vault outside the library directory: the Secret Service (libsecret) when a session bus with a
// secret service answers, else a 0600 key file under $XDG_DATA_HOME/com.lumenfold.client.app-keys/;
// tests install an in-memory store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context_error.h"

namespace kestrova::credential_store {

inline constexpr const char* kServiceName = "com.lumenfold.client.app";
inline constexpr const char* kVaultKeyAccount = "credential-vault-unlock-key";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of (service, account), none when there is no such entry.
  virtual Outcome<std::optional<std::vector<unsigned char>>> get(const std::string& service,
                                                                 const std::string& account) = 0;
  virtual Outcome<void> set(const std::string& service, const std::string& account,
                            const std::vector<unsigned char>& secret) = 0;
};

class InMemoryCredentialStore final : public CredentialStore {
 public:
  Outcome<std::optional<std::vector<unsigned char>>> get(const std::string& service,
                                                         const std::string& account) override;
  Outcome<void> set(const std::string& service, const std::string& account,
                    const std::vector<unsigned char>& secret) override;
  void erase(const std::string& service, const std::string& account);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

// The process's store, prepared once on first need (the outcome, success or failure, is kept).
Outcome<std::shared_ptr<CredentialStore>> system_store();

// Where the vault's key is kept: "key_file" when the key file holds it or no Secret Service
// answered (the vault's secrets are then protected by file permissions only), else
// "secret_service"; none when the store could not be prepared or is a test's own.
std::optional<std::string> store_kind();

// Tests: replaces the process's store (null: prepare the system store again on next use).
void set_store_for_tests(std::shared_ptr<CredentialStore> store);

// The key-file store, usable on its own (the directory is created 0700, files 0600).
std::shared_ptr<CredentialStore> make_key_file_store(const std::string& directory);

}  // namespace kestrova::credential_store
