/*
 * Keeps named secrets in one encrypted file by loading the whole JSON document, changing it in
 * memory and writing a complete replacement. The operations by record name first get the unlock
 * key, which is cached for the whole process, and then take the file lock. Inside the lock, data
 * runs from read_file through load_vault and load_document to client_from, which yields raw bytes;
 * store_client and save_vault lead back to disk. The key mutex has to come before the file lock,
 * or two threads could wait for each other. The last part tells an unreadable vault from one that
 * cannot be checked now.
 */
#include "cloud/vault.h"

#include "base/library_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/crash_point.h"
#include "base/file_io.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "cloud/credential_store.h"
#include "cloud/network.h"

namespace kestrova::vault {
namespace {

constexpr std::string_view kMagic = "KSTVAULT";
constexpr unsigned char kVersion = 1;
// The magic and the version byte together. Sealing and opening both pass exactly these nine bytes
// as associated data, so a change to either one makes decryption fail.
constexpr std::size_t kHeaderSize = 8 + 1;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// key_mutex is held through the slow work of finding or making the key; cache_mutex covers one
// access to `cached`. A thread that finds the key cached therefore never waits for the credential
// store.
struct ProcessState {
  std::mutex dir_mutex;
  std::filesystem::path test_dir;
  std::mutex key_mutex;
  std::mutex cache_mutex;  // guards `cached` only for one read or write
  std::optional<UnlockKey> cached;
};

// The object is allocated once and never destroyed, so its mutexes stay valid for threads that
// still run while the process exits.
ProcessState& state() {
  static ProcessState* s = new ProcessState();
  return *s;
}

// The error number is an argument because a later close or unlink may overwrite errno; callers
// that clean up first save it before they do.
ContextError os_error(const std::string& what, int err) {
  IoKind kind = err == ENOENT ? IoKind::NotFound : err == EACCES || err == EPERM ? IoKind::PermissionDenied : IoKind::Other;
  return ContextError::io(kind, err, fmt::format("{} (os error {})", std::strerror(err), err)).context(what);
}

// True only when stat succeeds. stat follows symbolic links, so a dangling link counts as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The length macro counts the terminating NUL: 3 bytes need room for 5 characters, and the resize
// cuts the result to the 4 of the text.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decoding never yields more bytes than there are characters, so text.size() is room enough. No
// characters are ignored and no end pointer is passed, so white space or trailing junk makes the
// whole text invalid.
std::optional<std::string> unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

Outcome<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("failed to open the credential vault", errno);
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that arrives before any byte was read is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("failed to read the credential vault", err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Loads every client of the vault file.
Outcome<nlohmann::json> load_vault(const VaultAccess& access) {
  auto file = read_file(access.vault_path);
  if (!file.ok()) return std::move(file).error();
  const std::string& data = file.value();
  // The smallest possible file is 9 header bytes, 24 of nonce and a 16-byte tag, 49 in all. This
  // check comes first because the offsets and the subtraction below rely on it.
  if (data.size() < kHeaderSize + kNonceSize + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      std::string_view(data).substr(0, kMagic.size()) != kMagic) {
    return ContextError("the credential vault file is damaged or not a vault");
  }
  // The cast matters where char is signed: a stored byte of 200 would otherwise be read as -56.
  if (static_cast<unsigned char>(data[kMagic.size()]) != kVersion) {
    return ContextError(fmt::format("the credential vault has an unsupported version {}",
                                    static_cast<unsigned>(static_cast<unsigned char>(data[kMagic.size()]))));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(data.data() + kHeaderSize);
  const auto* sealed = reinterpret_cast<const unsigned char*>(data.data() + kHeaderSize + kNonceSize);
  std::size_t sealed_size = data.size() - kHeaderSize - kNonceSize;
  std::vector<unsigned char> plain(sealed_size);
  unsigned long long plain_size = 0;
  // A wrong key and altered bytes give the same failure here, so the message cannot tell them
  // apart. On success plain_size is 16 less than sealed_size, because the tag is not part of the
  // text.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed, sealed_size,
                                                 reinterpret_cast<const unsigned char*>(data.data()), kHeaderSize,
                                                 nonce, access.key.data()) != 0) {
    return ContextError("the credential vault cannot be decrypted with its unlock key");
  }
  auto parsed = strict_json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain_size));
  // The wipe stands before the check of the parse result, so the decrypted text is cleared on both
  // outcomes.
  sodium_memzero(plain.data(), plain.size());
  if (!parsed.ok()) return std::move(parsed).error().context("the credential vault content is damaged");
  // Later code indexes "clients" without asking again, so its presence and type are settled here.
  if (!parsed.value().is_object() || !parsed.value().contains("clients") || !parsed.value()["clients"].is_object()) {
    return ContextError("the credential vault content is damaged");
  }
  return std::move(parsed).value();
}

// A rename changes the directory, not the file, so flushing the file alone does not make the new
// name durable.
Outcome<void> fsync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("failed to open the library directory", errno);
  ::fsync(fd);
  ::close(fd);
  return {};
}

// A save that was killed between writing its temporary file and the rename leaves that file
// behind, with the vault's key material sealed inside. The next save removes the temporary files
// of writers that no longer run (the writer's pid is part of the name).
void remove_stale_temporaries(const std::filesystem::path& vault_path) {
  const std::string prefix = vault_path.filename().string() + ".tmp-";
  const auto dir = vault_path.parent_path().empty() ? std::filesystem::path(".") : vault_path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // The loop ends quietly on a directory error: clean-up is a side task and must not stop the save
  // that called it.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    // For "credentials.hold.tmp-4321-" and a UUID, parsing stops at the second hyphen with pid
    // 4321. A name without digits or without that hyphen is left alone.
    const auto [end, parse_error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parse_error != std::errc() || end == rest.data() + rest.size() || *end != '-' || pid <= 0) continue;
    // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves that it
    // is gone; EPERM means it runs under another user, so its file stays.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

// The caller must hold the file lock, since the document replaces the vault entirely and a change
// saved by someone else in between would be lost.
Outcome<void> save_vault(const VaultAccess& access, const nlohmann::json& document) {
  remove_stale_temporaries(access.vault_path);
  std::string plain = document.dump();
  std::string out(kMagic);
  out += static_cast<char>(kVersion);
  // One key seals many saves, and this cipher must never see the same nonce twice under one key.
  // 24 random bytes make a repeat practically impossible without a stored counter.
  std::array<unsigned char, kNonceSize> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::vector<unsigned char> sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_size = 0;
  // `out` already holds the nonce as well, but only its first kHeaderSize bytes are associated
  // data, which is what load_vault passes.
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             reinterpret_cast<const unsigned char*>(out.data()), kHeaderSize, nullptr,
                                             nonce.data(), access.key.data());
  sodium_memzero(plain.data(), plain.size());
  out.append(reinterpret_cast<const char*>(sealed.data()), sealed_size);

  const auto dir = access.vault_path.parent_path().empty() ? std::filesystem::path(".") : access.vault_path.parent_path();
  // The name extends the vault's own path, so both lie in one directory and the rename can replace
  // the vault atomically. The pid in it is what remove_stale_temporaries reads.
  std::string temp = access.vault_path.string() + fmt::format(".tmp-{}-{}", ::getpid(), network::random_uuid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("failed to create the temporary credential vault", errno);
  if (!file_io::write_all(fd, out.data(), out.size())) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error("failed to write the credential vault", err);
  }
  // The data must reach the disk before the rename, or a power loss could leave the vault's name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error("failed to flush the credential vault", err);
  }
  ::close(fd);
  crash_point::reach("vault.before_rename");
  if (::rename(temp.c_str(), access.vault_path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error("failed to replace the credential vault", err);
  }
  return fsync_directory(dir);
}

// The vault document with the client's records replaced.
Outcome<nlohmann::json> load_document(const VaultAccess& access) {
  // No file means an empty vault, so the first write needs no special case. A file that lacks the
  // client is an error instead, and is not filled in.
  if (!path_exists(access.vault_path)) {
    nlohmann::json doc;
    doc["clients"] = nlohmann::json::object();
    doc["clients"][kClientName] = nlohmann::json::object();
    return doc;
  }
  auto doc = load_vault(access);
  if (!doc.ok()) return std::move(doc).error();
  if (!doc.value()["clients"].contains(kClientName)) {
    return ContextError(fmt::format("the credential vault has no client `{}`", kClientName));
  }
  return doc;
}

Outcome<VaultClient> client_from(const nlohmann::json& doc) {
  VaultClient client;
  // The const operator[] must not be given a missing key; load_document has made sure that the
  // client is there.
  const auto& records = doc["clients"][kClientName];
  if (!records.is_object()) return ContextError("the credential vault content is damaged");
  // Names and values are both base64 because they may hold bytes that a JSON string cannot carry.
  // One bad entry fails the whole load, so a later save cannot drop it silently.
  for (const auto& [name, value] : records.items()) {
    auto key = unb64(name);
    if (!key || !value.is_string()) return ContextError("the credential vault content is damaged");
    auto bytes = unb64(value.get<std::string>());
    if (!bytes) return ContextError("the credential vault content is damaged");
    client.records[*key] = std::move(*bytes);
  }
  return client;
}

// Only this client's records are replaced; other clients in the document are written back as they
// were loaded.
Outcome<void> store_client(const VaultAccess& access, nlohmann::json doc, const VaultClient& client) {
  nlohmann::json records = nlohmann::json::object();
  for (const auto& [name, value] : client.records) records[b64(name)] = b64(value);
  doc["clients"][kClientName] = std::move(records);
  return save_vault(access, doc);
}

// A new key, written to the credential store (over any entry there): the SHA-256 digest of two
// random version-4 UUIDs.
Outcome<UnlockKey> make_unlock_key(credential_store::CredentialStore& store) {
  auto first = network::random_uuid_bytes();
  auto second = network::random_uuid_bytes();
  // A version-4 UUID has 122 random bits, its other 6 being fixed, so the two give 244 random
  // bits, which the hash spreads over 32 bytes.
  std::array<unsigned char, 32> joined{};
  std::memcpy(joined.data(), first.data(), 16);
  std::memcpy(joined.data() + 16, second.data(), 16);
  std::vector<unsigned char> digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), joined.data(), joined.size());
  sodium_memzero(joined.data(), joined.size());
  // The key is handed out only after the store has taken it. A vault sealed with an unsaved key
  // could not be opened after a restart.
  auto written = store.set(credential_store::kServiceName, credential_store::kVaultKeyAccount, digest);
  if (!written.ok()) {
    sodium_memzero(digest.data(), digest.size());
    return std::move(written).error().context("failed to save the credential vault unlock key");
  }
  UnlockKey key(digest.data());
  sodium_memzero(digest.data(), digest.size());
  return key;
}

std::optional<UnlockKey> cached_key() {
  std::lock_guard lock(state().cache_mutex);
  return state().cached;
}

}  // namespace

// The pointer must lead to at least 32 readable bytes; callers check the length first.
UnlockKey::UnlockKey(const unsigned char* bytes) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }
UnlockKey::UnlockKey(const UnlockKey& other) : bytes_(other.bytes_) {}
UnlockKey& UnlockKey::operator=(const UnlockKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
// Each copy wipes its own bytes. As the copy operations are declared, a move is a copy too, and
// the source is wiped when it dies.
UnlockKey::~UnlockKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// A moved-from lock holds -1 and does nothing. The explicit unlock frees the lock even if a forked
// child still has the same open file.
VaultLock::~VaultLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

void set_app_data_dir_for_tests(const std::filesystem::path& dir) {
  std::lock_guard lock(state().dir_mutex);
  state().test_dir = dir;
}

std::filesystem::path app_data_dir() {
  {
    std::lock_guard lock(state().dir_mutex);
    if (!state().test_dir.empty()) return state().test_dir;
  }
  return library_dir::app_data_dir();
}

// A cached key is returned at once. Otherwise the credential store is asked, and a new key is made
// only when it has no entry and no vault file exists. The file lock is not taken here.
Outcome<VaultAccess> open_credential_vault() {
  if (sodium_init() < 0) return ContextError("failed to initialise libsodium");
  VaultAccess access;
  access.vault_path = app_data_dir() / kVaultFile;
  if (auto key = cached_key()) {
    access.key = *key;
    return access;
  }
  std::lock_guard key_lock(state().key_mutex);
  // Another thread may have filled the cache while this one waited for the mutex. Without the
  // second look, each of them would go to the store.
  if (auto key = cached_key()) {
    access.key = *key;
    return access;
  }
  auto store = credential_store::system_store();
  if (!store.ok()) {
    return std::move(store).error().context("failed to initialize the operating-system credential store");
  }
  auto entry = store.value()->get(credential_store::kServiceName, credential_store::kVaultKeyAccount);
  if (!entry.ok()) return std::move(entry).error().context("failed to read the credential vault unlock key");
  UnlockKey key;
  if (entry.value()) {
    auto& secret = *entry.value();
    if (secret.size() != 32) {
      sodium_memzero(secret.data(), secret.size());
      return ContextError(fmt::format("the credential vault unlock key has an invalid length of {} bytes", secret.size()));
    }
    key = UnlockKey(secret.data());
    sodium_memzero(secret.data(), secret.size());
  } else {
    // A new key could not open the existing file, so the missing entry is reported and nothing is
    // written to the store.
    if (path_exists(access.vault_path)) {
      return ContextError("the credential vault exists but its operating-system unlock key is missing");
    }
    auto made = make_unlock_key(*store.value());
    if (!made.ok()) return std::move(made).error();
    key = made.value();
  }
  {
    std::lock_guard lock(state().cache_mutex);
    state().cached = key;
  }
  access.key = key;
  return access;
}

// Each call opens the lock file anew, and flock treats separate opens as rivals, even in one
// thread. Taking the lock again while holding it would therefore block forever. A separate file is
// needed because each save replaces the vault file itself.
Outcome<VaultLock> lock_credential_vault(const std::filesystem::path& library_dir) {
  auto path = library_dir / kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("failed to open the credential vault lock file", errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return os_error("failed to lock the credential vault", err);
  }
  return VaultLock(fd);
}

Outcome<VaultClient> load_vault_client(const VaultAccess& access) {
  auto doc = load_document(access);
  if (!doc.ok()) return std::move(doc).error();
  return client_from(doc.value());
}

// An absent file and an absent record both give an empty optional; an error means that the vault
// could not be read.
Outcome<std::optional<std::string>> get_vault_record(const VaultAccess& access, const std::string& name) {
  if (!path_exists(access.vault_path)) return std::optional<std::string>{};
  auto client = load_vault_client(access);
  if (!client.ok()) return std::move(client).error();
  auto it = client.value().records.find(name);
  if (it == client.value().records.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

// Load, change and save are one unit, so the same lock must cover the whole call.
Outcome<void> put_vault_record(const VaultAccess& access, const std::string& name, const std::string& bytes) {
  auto doc = load_document(access);
  if (!doc.ok()) return std::move(doc).error();
  auto client = client_from(doc.value());
  if (!client.ok()) return std::move(client).error();
  client.value().records[name] = bytes;
  return store_client(access, std::move(doc).value(), client.value());
}

Outcome<std::optional<std::string>> read_vault_record(const std::string& name) {
  auto access = open_credential_vault();
  if (!access.ok()) return std::move(access).error();
  auto lock = lock_credential_vault(app_data_dir());
  if (!lock.ok()) return std::move(lock).error();
  return get_vault_record(access.value(), name);
}

Outcome<void> write_vault_record(const std::string& name, const std::string& bytes) {
  auto access = open_credential_vault();
  if (!access.ok()) return std::move(access).error();
  auto lock = lock_credential_vault(app_data_dir());
  if (!lock.ok()) return std::move(lock).error();
  if (auto put = put_vault_record(access.value(), name, bytes); !put.ok()) return put;
  // The record is read back from the file, decrypted and compared before success is reported,
  // still under the lock, so no other writer can step in between.
  auto back = get_vault_record(access.value(), name);
  if (!back.ok()) return std::move(back).error();
  if (!back.value()) return ContextError(fmt::format("the credential vault did not return `{}` after saving", name));
  if (*back.value() != bytes) return ContextError(fmt::format("credential verification failed for `{}`", name));
  return {};
}

Outcome<void> remove_stored_credential(const std::string& name) {
  auto access = open_credential_vault();
  if (!access.ok()) return std::move(access).error();
  auto lock = lock_credential_vault(app_data_dir());
  if (!lock.ok()) return std::move(lock).error();
  // With no vault there is nothing to remove, and returning here avoids creating an empty one. A
  // name that is not in an existing vault also counts as success.
  if (!path_exists(access.value().vault_path)) return {};
  auto doc = load_document(access.value());
  if (!doc.ok()) return std::move(doc).error();
  auto client = client_from(doc.value());
  if (!client.ok()) return std::move(client).error();
  client.value().records.erase(name);
  return store_client(access.value(), std::move(doc).value(), client.value());
}

Outcome<std::optional<std::string>> get_saved_app_key(const VaultAccess& access) {
  auto record = get_vault_record(access, "remote-api-key");
  if (!record.ok()) return std::move(record).error();
  if (record.value() && !utf8::is_valid(*record.value())) {
    return ContextError("the saved app key is not valid UTF-8");
  }
  return record;
}

namespace {

// Under the vault's file lock. Unknown when the question cannot be put now: the credential store
// does not answer, or the file cannot be read.
VaultHealth inspect_locked(const std::filesystem::path& vault_path) {
  // This cannot call open_credential_vault: set_aside_unreadable_vault already holds key_mutex,
  // which is not recursive, and an inspection must not create a key. It therefore looks the key up
  // itself and leaves the cache alone.
  if (!path_exists(vault_path)) return VaultHealth::Readable;
  VaultAccess access;
  access.vault_path = vault_path;
  if (auto key = cached_key()) {
    access.key = *key;
  } else {
    auto store = credential_store::system_store();
    if (!store.ok()) return VaultHealth::Unknown;
    auto entry = store.value()->get(credential_store::kServiceName, credential_store::kVaultKeyAccount);
    if (!entry.ok()) return VaultHealth::Unknown;
    if (!entry.value()) return VaultHealth::Unreadable;
    auto& secret = *entry.value();
    const bool usable = secret.size() == 32;
    if (usable) access.key = UnlockKey(secret.data());
    sodium_memzero(secret.data(), secret.size());
    if (!usable) return VaultHealth::Unreadable;
  }
  // The plain read comes first to separate the causes: a file that cannot be read gives Unknown,
  // while one that can be read but not decrypted or parsed gives Unreadable.
  if (!read_file(vault_path).ok()) return VaultHealth::Unknown;
  return load_vault_client(access).ok() ? VaultHealth::Readable : VaultHealth::Unreadable;
}

// "credentials.hold.unreadable-20261218-084500" (UTC), with "-2", "-3" … when taken.
std::filesystem::path set_aside_name(const std::filesystem::path& vault_path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = vault_path.string() + ".unreadable-" + stamp;
  std::filesystem::path candidate = base;
  // The stamp is exact to one second, and rename would replace an existing target, so a second
  // vault set aside in that second gets "-2".
  for (int n = 2; path_exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace

VaultHealth inspect_credential_vault() {
  const auto dir = app_data_dir();
  auto lock = lock_credential_vault(dir);
  if (!lock.ok()) return VaultHealth::Unknown;
  return inspect_locked(dir / kVaultFile);
}

Outcome<bool> set_aside_unreadable_vault() {
  if (sodium_init() < 0) return ContextError("failed to initialise libsodium");
  // The key mutex first, as every vault operation takes it before the file lock: no other thread
  // can compute a key for the file being moved.
  std::lock_guard key_lock(state().key_mutex);
  const auto dir = app_data_dir();
  auto lock = lock_credential_vault(dir);
  if (!lock.ok()) return std::move(lock).error();
  const auto vault_path = dir / kVaultFile;
  // Unknown stops here as well as Readable: a credential store that is briefly out of reach must
  // not cost the user a working vault.
  if (inspect_locked(vault_path) != VaultHealth::Unreadable) return false;
  const auto aside = set_aside_name(vault_path);
  if (::rename(vault_path.c_str(), aside.c_str()) != 0) {
    return os_error("failed to move the unreadable credential vault aside", errno);
  }
  // The move is flushed before the old key entry is overwritten below.
  if (auto synced = fsync_directory(dir); !synced.ok()) return std::move(synced).error();
  auto store = credential_store::system_store();
  if (!store.ok()) {
    return std::move(store).error().context("failed to initialize the operating-system credential store");
  }
  // A new key for the new vault: the old entry may be malformed, or belong to the vault set aside.
  auto key = make_unlock_key(*store.value());
  if (!key.ok()) return std::move(key).error();
  {
    // The cache must change with the store. With the old key still cached, the next save would
    // seal the new vault under a key that is no longer stored.
    std::lock_guard cache_lock(state().cache_mutex);
    state().cached = key.value();
  }
  return true;
}

void reset_unlock_key_cache_for_tests() {
  std::lock_guard lock(state().cache_mutex);
  state().cached.reset();
}

}  // namespace kestrova::vault
