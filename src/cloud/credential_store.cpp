/*
 * Saves and finds small binary secrets by service and account, in the desktop's Secret Service, in
 * private key files or in memory. The first system_store call probes the session bus, wraps what
 * it found in a LayeredStore and keeps that choice for later calls. Lookups through it try the
 * Secret Service and then the key file; writes go to one of them without falling back. A missing
 * entry is an empty optional and not an error, so callers can tell "no key yet" from "could not
 * read the key".
 */
#include "cloud/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include "base/file_io.h"
#include "base/logging.h"

namespace kestrova::credential_store {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("api");
  return logger;
}

// Keeps the error number and sorts it into a kind: ENOENT is NotFound, EACCES and EPERM are
// PermissionDenied, the rest Other. Callers save errno first when a close or unlink in between
// could overwrite it.
ContextError os_error(const std::string& what, int err) {
  IoKind kind = err == ENOENT ? IoKind::NotFound : err == EACCES || err == EPERM ? IoKind::PermissionDenied : IoKind::Other;
  return ContextError::io(kind, err, fmt::format("{} (os error {})", std::strerror(err), err)).context(what);
}

// ---- key file store ----

class KeyFileStore final : public CredentialStore {
 public:
  explicit KeyFileStore(std::string directory) : directory_(std::move(directory)) {}

  Outcome<std::optional<std::vector<unsigned char>>> get(const std::string& service,
                                                         const std::string& account) override {
    std::lock_guard lock(mutex_);
    // O_NOFOLLOW makes a symbolic link in place of the key file fail to open, which is reported as
    // an error and not as a missing key.
    int fd = ::open(path(service, account).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Only ENOENT means that no key was saved. Treating other failures the same way could make a
      // caller create a new key while the old one still exists.
      if (errno == ENOENT) return std::optional<std::vector<unsigned char>>{};
      return os_error("failed to open the credential key file", errno);
    }
    std::vector<unsigned char> secret;
    unsigned char buffer[256];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal interrupted the read before any data came; this is no failure, so it is tried
        // again.
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return os_error("failed to read the credential key file", err);
      }
      if (n == 0) break;
      secret.insert(secret.end(), buffer, buffer + n);
    }
    ::close(fd);
    return std::optional<std::vector<unsigned char>>(std::move(secret));
  }

  Outcome<void> set(const std::string& service, const std::string& account,
                    const std::vector<unsigned char>& secret) override {
    std::lock_guard lock(mutex_);
    // Without a keyring the folder's mode is all that guards the key: one left wider by an
    // earlier run or by hand is narrowed before a key goes in.
    std::error_code ec;
    file_io::create_private_directory(directory_, ec);
    if (ec) return os_error("failed to create the credential key directory", ec.value());
    std::string target = path(service, account);
    // Placed beside the target because rename replaces a file atomically only within one
    // filesystem. The process id keeps two processes from writing the same temporary, while the
    // mutex orders threads using this store.
    std::string temp = target + fmt::format(".tmp-{}", ::getpid());
    // The mode given here applies only when the file is created. A temporary left by an earlier
    // run keeps its old mode until the fchmod below, and O_TRUNC drops its content.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error("failed to create the credential key file", errno);
    ::fchmod(fd, 0600);
    if (!file_io::write_all(fd, secret.data(), secret.size())) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return os_error("failed to write the credential key file", err);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return os_error("failed to flush the credential key file", err);
    }
    // The new key appears under its final name in one step and after its data was flushed, so a
    // reader finds the old key or the new one, not part of one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return os_error("failed to install the credential key file", err);
    }
    return {};
  }

 private:
  std::string path(const std::string& service, const std::string& account) const {
    return directory_ + "/" + service + "." + account;
  }
  std::string directory_;
  std::mutex mutex_;
};

// ---- Secret Service store ----

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in matching along with the attributes, so
  // changing the name or an attribute would hide entries already saved. The nullptr pair ends the
  // attribute list.
  static const SecretSchema s = {
      "com.lumenfold.client.app.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The secret is binary; the password API carries text, so it travels as base64.
class SecretServiceStore final : public CredentialStore {
 public:
  Outcome<std::optional<std::vector<unsigned char>>> get(const std::string& service,
                                                         const std::string& account) override {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
    // Tested before the text, since a null text alone means only that there is no such entry.
    if (error != nullptr) {
      ContextError out(fmt::format("Secret Service lookup failed: {}", error->message));
      g_error_free(error);
      return out;
    }
    if (text == nullptr) return std::optional<std::vector<unsigned char>>{};
    // The text length is an upper limit for the decoded size, as four base64 characters hold at
    // most three bytes. A 32-byte secret arrives as 44 characters, gets a 44-byte buffer and is
    // cut to 32 by the resize below.
    std::vector<unsigned char> secret(std::strlen(text));
    std::size_t length = 0;
    // No characters are ignored and no end pointer is passed, so a line break or trailing text
    // makes the decoding fail instead of giving a shortened key.
    int decoded = sodium_base642bin(secret.data(), secret.size(), text, std::strlen(text), nullptr, &length, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL);
    // Wipes the text as well as freeing it, and comes before the result is tested so that a failed
    // decoding does not leave it behind.
    secret_password_free(text);
    if (decoded != 0) return ContextError("the Secret Service entry is not valid base64");
    secret.resize(length);
    return std::optional<std::vector<unsigned char>>(std::move(secret));
  }

  Outcome<void> set(const std::string& service, const std::string& account,
                    const std::vector<unsigned char>& secret) override {
    // The macro counts the ending zero byte: 32 bytes of secret need 44 characters plus one. The
    // text passed on through c_str() ends at that zero.
    std::string encoded(sodium_base64_ENCODED_LEN(secret.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), secret.data(), secret.size(), sodium_base64_VARIANT_ORIGINAL);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrova credential vault key",
                                                 encoded.c_str(), nullptr, &error, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr);
    // Done before either failure is looked at, so the encoded secret is wiped on each path out.
    sodium_memzero(encoded.data(), encoded.size());
    if (error != nullptr) {
      ContextError out(fmt::format("Secret Service store failed: {}", error->message));
      g_error_free(error);
      return out;
    }
    if (!stored) return ContextError("Secret Service store failed");
    return {};
  }
};

// A secret service answers when the session bus has (or can start) org.freedesktop.secrets.
bool secret_service_answers() {
  // Without this test GLib could look for a session bus by other means or try to start one.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  bool answers = false;
  // NameHasOwner asks the bus daemon whether the name is owned at this moment and does not start a
  // service. The call gives up after 2000 milliseconds, so a silent bus cannot hold up the first
  // use of the store for long.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    answers = owned;
    g_variant_unref(reply);
  } else if (error) {
    g_error_free(error);
    error = nullptr;
  }
  if (answers) {
    // An owned name is not enough: a session for passing secrets must open too, else the key file
    // is used.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
      answers = false;
      if (error) g_error_free(error);
    } else {
      g_object_unref(service);
    }
  }
  g_object_unref(bus);
  return answers;
}

// The Secret Service may answer in one session and not in the next (no keyring daemon yet), so
// an entry is looked up in both places: a key saved to the key file while no Secret Service
// answered is still found once one does, and no second key is ever made for an existing vault.
class LayeredStore final : public CredentialStore {
 public:
  // `secret_service` may be null, which means that none answered; `key_file` is used without a
  // test and must be set.
  LayeredStore(std::shared_ptr<CredentialStore> secret_service, std::shared_ptr<CredentialStore> key_file)
      : secret_service_(std::move(secret_service)), key_file_(std::move(key_file)) {}

  Outcome<std::optional<std::vector<unsigned char>>> get(const std::string& service,
                                                         const std::string& account) override {
    if (secret_service_) {
      auto found = secret_service_->get(service, account);
      // An entry found here ends the search. A missing entry goes on to the key file silently, a
      // failed lookup with a warning.
      if (found.ok() && found.value()) return found;
      if (!found.ok()) log()->warn("Secret Service lookup failed; trying the key file: {}", found.error().full_text());
    }
    return key_file_->get(service, account);
  }

  Outcome<void> set(const std::string& service, const std::string& account,
                    const std::vector<unsigned char>& secret) override {
    // A failed Secret Service write is returned to the caller and not retried in the key file.
    return secret_service_ ? secret_service_->set(service, account, secret) : key_file_->set(service, account, secret);
  }

  // A key once written to the key file stays there when a keyring appears later (see above), so
  // the key file counts whenever it holds the vault's key.
  const char* kind() {
    // Reads the key file on each call. If that read fails while a Secret Service is in use, the
    // answer is "secret_service".
    auto in_file = key_file_->get(kServiceName, kVaultKeyAccount);
    if (!secret_service_ || (in_file.ok() && in_file.value())) return "key_file";
    return "secret_service";
  }

 private:
  std::shared_ptr<CredentialStore> secret_service_;
  std::shared_ptr<CredentialStore> key_file_;
};

std::string key_file_directory() {
  std::string base;
  // A relative XDG_DATA_HOME is ignored, as the base directory convention requires, and HOME is
  // tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    base = std::string(home) + "/.local/share";
  } else {
    base = ".";
  }
  std::error_code ec;
  // An error is dropped here because set reports its own failure to create the key directory below
  // this base.
  std::filesystem::create_directories(base, ec);
  return base + "/" + kServiceName + "-keys";
}

struct Selected {
  std::mutex mutex;
  // Empty until the first system_store call, and again after a test resets it.
  std::optional<Outcome<std::shared_ptr<CredentialStore>>> store;
};

Selected& selected() {
  static Selected* s = new Selected();
  return *s;
}

}  // namespace

struct InMemoryCredentialStore::Impl {
  std::mutex mutex;
  // Keyed by the pair and not by a joined string, so ("a", "b.c") and ("a.b", "c") stay separate
  // entries.
  std::map<std::pair<std::string, std::string>, std::vector<unsigned char>> entries;
};

std::shared_ptr<InMemoryCredentialStore::Impl> InMemoryCredentialStore::make_impl() {
  return std::make_shared<Impl>();
}

Outcome<std::optional<std::vector<unsigned char>>> InMemoryCredentialStore::get(const std::string& service,
                                                                                const std::string& account) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find({service, account});
  if (it == impl_->entries.end()) return std::optional<std::vector<unsigned char>>{};
  // Returns a copy, so a later set or erase does not change what the caller holds.
  return std::optional<std::vector<unsigned char>>(it->second);
}

Outcome<void> InMemoryCredentialStore::set(const std::string& service, const std::string& account,
                                           const std::vector<unsigned char>& secret) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries[{service, account}] = secret;
  return {};
}

void InMemoryCredentialStore::erase(const std::string& service, const std::string& account) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.erase({service, account});
}

Outcome<std::shared_ptr<CredentialStore>> system_store() {
  auto& s = selected();
  // Held during the probe, so threads arriving together wait for one result instead of each
  // probing the bus. The choice then stays: a keyring that appears later is not used until the
  // process restarts.
  std::lock_guard lock(s.mutex);
  if (!s.store) {
    std::shared_ptr<CredentialStore> secret_service;
    if (secret_service_answers()) {
      log()->info("Credential store: Secret Service");
      secret_service = std::make_shared<SecretServiceStore>();
    } else {
      log()->info("Credential store: key file");
    }
    s.store = Outcome<std::shared_ptr<CredentialStore>>(
        std::make_shared<LayeredStore>(std::move(secret_service), make_key_file_store(key_file_directory())));
  }
  return *s.store;
}

std::optional<std::string> store_kind() {
  auto store = system_store();
  if (!store.ok()) return std::nullopt;
  // A store installed by set_store_for_tests need not be layered; it then has no kind to report.
  auto* layered = dynamic_cast<LayeredStore*>(store.value().get());
  if (layered == nullptr) return std::nullopt;
  return std::string(layered->kind());
}

void set_store_for_tests(std::shared_ptr<CredentialStore> store) {
  auto& s = selected();
  std::lock_guard lock(s.mutex);
  if (store) {
    s.store = Outcome<std::shared_ptr<CredentialStore>>(std::move(store));
  } else {
    // The next system_store call probes again. Callers still holding the earlier store keep it
    // alive through their shared_ptr.
    s.store.reset();
  }
}

// Touches no disk: the directory is created by the first set, and a get before that finds no
// entry.
std::shared_ptr<CredentialStore> make_key_file_store(const std::string& directory) {
  return std::make_shared<KeyFileStore>(directory);
}

}  // namespace kestrova::credential_store
