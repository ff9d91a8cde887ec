// The credential vault and its key store: records survive, the unlock key is made once and
// only when nothing is saved yet, the file lock serialises writers, and a crash mid-save never
// loses the previous vault.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/credential_store.h"
#include "cloud/oauth.h"
#include "cloud/vault.h"
#include "support/cloud_env.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Fixture for the vault tests. GoogleTest builds a new one for each test, so each starts with its
// own environment: the first test relies on finding neither a vault file nor a key.
class VaultTest : public ::testing::Test {
 protected:
  fs::path vault_file() const { return env.dir.path() / "credentials.hold"; }
  // Asks the key store directly, not through the vault, because a vault read makes a key when
  // nothing is saved yet and would spoil a check that none exists. The outer result tells whether
  // the store could be read, the inner optional whether it has an entry.
  std::optional<std::vector<unsigned char>> entry() {
    return env.store->get(credential_store::kServiceName, credential_store::kVaultKeyAccount).value();
  }
  test::CloudEnv env;
};

TEST_F(VaultTest, FirstReadMakesTheKeyButNoFileAndAWriteReadsBack) {
  auto absent = vault::read_vault_record("remote-api-key");
  ASSERT_TRUE(absent.ok()) << absent.error().full_text();
  // A successful result holding an empty optional means "no such record"; it is kept apart from a
  // failed read.
  EXPECT_FALSE(absent.value());
  EXPECT_FALSE(fs::exists(vault_file()));
  ASSERT_TRUE(entry());
  EXPECT_EQ(entry()->size(), 32u);

  // The length is passed because the text holds a zero byte: built from the literal alone, the
  // string would end after "k" instead of holding all five bytes.
  const std::string bytes("k\0ey\n", 5);
  ASSERT_TRUE(vault::write_vault_record("remote-api-key", bytes).ok());
  EXPECT_TRUE(fs::exists(vault_file()));
  EXPECT_EQ(fs::status(vault_file()).permissions() & fs::perms::others_all, fs::perms::none);
  // The file and the stored key both have to outlast the restart, as the read below needs the two
  // together.
  env.restart();
  EXPECT_EQ(vault::read_vault_record("remote-api-key").value(), bytes);

  // The file holds no record in clear.
  std::ifstream in(vault_file(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  // Searching backwards from position 0 can match only at position 0, so this is a test for the
  // nine-byte prefix.
  EXPECT_EQ(raw.rfind("KSTVAULT\x01", 0), 0u);
  EXPECT_EQ(raw.find("remote-api-key"), std::string::npos);
  // The count of 4 carries the search past the zero byte. Without it the search would be for a
  // lone "k", which encrypted bytes may well contain by chance.
  EXPECT_EQ(raw.find("k\0ey", 0, 4), std::string::npos);
}

TEST_F(VaultTest, ExistingEntryIsUsedForTheFirstSave) {
  std::vector<unsigned char> key(32, 7);
  ASSERT_TRUE(env.store->set(credential_store::kServiceName, credential_store::kVaultKeyAccount, key).ok());
  ASSERT_TRUE(vault::write_vault_record("a", "1").ok());
  // The entry is still the 32 sevens, so the save took the key it found and did not put a new one
  // over it.
  EXPECT_EQ(entry(), key);
}

TEST_F(VaultTest, VaultWithoutItsKeyFailsEveryOperationAndMakesNoKey) {
  ASSERT_TRUE(vault::write_vault_record("a", "1").ok());
  env.store->erase(credential_store::kServiceName, credential_store::kVaultKeyAccount);
  env.restart();
  // Taken after the only successful write, so an equal time at the end shows that none of the
  // three refused calls rewrote the file.
  auto before = fs::last_write_time(vault_file());
  auto read = vault::read_vault_record("a");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().full_text().find("unlock key is missing"), std::string::npos);
  EXPECT_FALSE(vault::write_vault_record("a", "2").ok());
  EXPECT_FALSE(vault::remove_stored_credential("a").ok());
  // A read without a vault file would have made a key here. With a file present it must not: a new
  // key could not open the old records and would only hide that the real one is gone.
  EXPECT_FALSE(entry());
  EXPECT_EQ(fs::last_write_time(vault_file()), before);
}

TEST_F(VaultTest, KeysOfTheWrongLengthAndWrongKeysAreRefused) {
  // One length is below the required 32 bytes and one just above it. No vault file exists in these
  // rounds, so the length has to be checked even when there is nothing to decrypt.
  for (std::size_t length : {16u, 33u}) {
    SCOPED_TRACE(length);
    env.restart();
    ASSERT_TRUE(env.store->set(credential_store::kServiceName, credential_store::kVaultKeyAccount,
                               std::vector<unsigned char>(length, 1)).ok());
    auto read = vault::read_vault_record("a");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().full_text().find("invalid length"), std::string::npos);
  }
  env.restart();
  ASSERT_TRUE(env.store->set(credential_store::kServiceName, credential_store::kVaultKeyAccount,
                             std::vector<unsigned char>(32, 1)).ok());
  ASSERT_TRUE(vault::write_vault_record("a", "1").ok());
  env.restart();
  // This key has the right length but is not the one the vault was saved with, so the length check
  // passes and the read must fail on the file's content.
  ASSERT_TRUE(env.store->set(credential_store::kServiceName, credential_store::kVaultKeyAccount,
                             std::vector<unsigned char>(32, 2)).ok());
  EXPECT_FALSE(vault::read_vault_record("a").ok());
}

TEST_F(VaultTest, RemovalWithoutFileWritesNothingAndOfAMissingRecordSucceeds) {
  ASSERT_TRUE(vault::remove_stored_credential("oauth-refresh-session-v1").ok());
  EXPECT_FALSE(fs::exists(vault_file()));
  ASSERT_TRUE(vault::write_vault_record("a", "1").ok());
  ASSERT_TRUE(vault::remove_stored_credential("missing").ok());
  ASSERT_TRUE(vault::remove_stored_credential("a").ok());
  // Removing the last record leaves a vault that still opens: value() needs a successful read, and
  // the optional inside it is empty.
  EXPECT_FALSE(vault::read_vault_record("a").value());
}

// All records share one file, so a save has to carry over what the others wrote. Two unserialised
// writers could both start from the same old content, and the later save would drop the earlier
// one's record. No key exists at the start either, so the threads also compete to make it.
TEST_F(VaultTest, ConcurrentWritersAndKeyCreationNeverLoseEachOther) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { ASSERT_TRUE(vault::write_vault_record("record-" + std::to_string(i), std::to_string(i)).ok()); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(vault::read_vault_record("record-" + std::to_string(i)).value(), std::to_string(i));
}

// Wraps an in-memory store, slowing lookups and counting stored keys, so that a second key made by
// a racing thread shows up as a second set().
class CountingStore final : public credential_store::CredentialStore {
 public:
  // Threads that get here together all sleep and then look up at nearly the same moment, before
  // any has stored a key. Unless opening is serialised, several would find nothing and each would
  // make its own.
  Outcome<std::optional<std::vector<unsigned char>>> get(const std::string& s, const std::string& a) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
    return inner.get(s, a);
  }
  Outcome<void> set(const std::string& s, const std::string& a, const std::vector<unsigned char>& v) override {
    ++sets;
    return inner.set(s, a, v);
  }
  credential_store::InMemoryCredentialStore inner;
  // Atomic because set() may be entered by several threads at once if the opens are not
  // serialised.
  std::atomic<int> sets{0};
};

TEST_F(VaultTest, ConcurrentFirstOpensCreateExactlyOneKey) {
  auto counting = std::make_shared<CountingStore>();
  credential_store::set_store_for_tests(counting);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element.
  std::vector<std::string> keys(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto access = vault::open_credential_vault();
      if (access.ok()) keys[i] = std::string(reinterpret_cast<const char*>(access.value().key.data()), 32);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counting->sets.load(), 1);
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  // A failed open leaves its string empty. Six failures would all compare equal above, so the
  // length is checked too.
  EXPECT_EQ(keys[0].size(), 32u);
}

TEST_F(VaultTest, DamagedFileIsAnErrorAndLeftAsItWas) {
  ASSERT_TRUE(vault::write_vault_record("a", "1").ok());
  {
    // Opening for both input and output keeps the content; output alone would truncate the file.
    std::fstream f(vault_file(), std::ios::in | std::ios::out | std::ios::binary);
    // Flip the byte rather than overwrite it: a random nonce or ciphertext byte can already hold any value.
    f.seekg(40);
    const char original = static_cast<char>(f.get());
    // Reading moved the position on to 41. Seeking back aims at the same byte again and is also
    // required when a file stream turns from reading to writing.
    f.seekp(40);
    f.put(static_cast<char>(original ^ 0xFF));
  }
  auto size = fs::file_size(vault_file());
  EXPECT_FALSE(vault::read_vault_record("a").ok());
  EXPECT_FALSE(vault::write_vault_record("b", "2").ok());
  EXPECT_EQ(fs::file_size(vault_file()), size);
}

TEST_F(VaultTest, KillingAWriterMidSaveNeverLosesTheVault) {
  const std::string big(64 * 1024, 'x');  // long enough that saves are often caught halfway
  ASSERT_TRUE(vault::write_vault_record("session", "old" + big).ok());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // The parent lets the child write for 20 ms in round 0 and 7 ms longer each round, up to 55
    // ms, so the kills land at different points of a save.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // _exit leaves without running the test program's own cleanup in the forked copy. Status 3
        // is a normal exit, which the WIFSIGNALED check below tells apart from the kill.
        if (!vault::write_vault_record("session", "new" + std::to_string(i) + big).ok()) ::_exit(3);
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    auto read = vault::read_vault_record("session");
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    ASSERT_TRUE(read.value());
    EXPECT_TRUE(read.value()->starts_with("old") || read.value()->starts_with("new"));
    // The prefix shows which save survived, the full tail that it was not cut short.
    EXPECT_TRUE(read.value()->ends_with(big));
  }
  // And the lock a killed holder had is free again.
  EXPECT_TRUE(vault::write_vault_record("after", "1").ok());
}

TEST(KeyFileStore, EntriesAreOwnerOnlyFilesThatSurviveReopening) {
  test::TempDir dir;
  auto store = credential_store::make_key_file_store((dir.path() / "com.lumenfold.client.app-keys").string());
  EXPECT_FALSE(store->get("svc", "acct").value());
  std::vector<unsigned char> secret(32);
  // The values run from 0 to 217 (31 * 7), all different, so a lost, moved or zero-terminated byte
  // would be noticed.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(store->set("svc", "acct", secret).ok());
  auto reopened = credential_store::make_key_file_store((dir.path() / "com.lumenfold.client.app-keys").string());
  EXPECT_EQ(reopened->get("svc", "acct").value(), secret);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "com.lumenfold.client.app-keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "com.lumenfold.client.app-keys" / "svc.acct").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The key folder's mode is all that guards the key without a keyring: one left readable by others
// (an earlier run under another umask, or made by hand) is narrowed before a key goes in.
TEST(KeyFileStore, AWiderKeyFolderIsNarrowedBeforeAKeyGoesIn) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "com.lumenfold.client.app-keys";
  // With a stricter umask such as 077, mkdir would already give 0700 and the test would prove
  // nothing. The umask belongs to the whole process, so it is put back before any assertion can
  // leave the test.
  const mode_t previous = ::umask(022);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto store = credential_store::make_key_file_store(folder.string());
  const bool stored = store->set("svc", "acct", std::vector<unsigned char>(32, 7)).ok();
  ::umask(previous);
  ASSERT_TRUE(stored);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "svc.acct").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

TEST(SystemCredentialStore, WithoutASessionBusTheKeyLivesInAnOwnerOnlyKeyFile) {
  test::TempDir data;
  test::TempDir library;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  credential_store::set_store_for_tests(nullptr);
  vault::reset_unlock_key_cache_for_tests();
  vault::set_app_data_dir_for_tests(library.path());
  ASSERT_TRUE(vault::write_vault_record("a", "1").ok());
  auto key_file = data.path() / "com.lumenfold.client.app-keys" /
                  (std::string(credential_store::kServiceName) + "." + credential_store::kVaultKeyAccount);
  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(fs::status(key_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key_file.parent_path()).permissions(), fs::perms::owner_all);
  // The account box is told, so it can say that file permissions alone guard the secrets.
  EXPECT_EQ(credential_store::store_kind(), "key_file");
  EXPECT_EQ(oauth::to_json(oauth::oauth_session_status())["credential_store"], "key_file");
  // Dropping the cached key and the store makes the next read fetch the key from its file again.
  vault::reset_unlock_key_cache_for_tests();
  credential_store::set_store_for_tests(nullptr);
  EXPECT_EQ(vault::read_vault_record("a").value(), "1");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrova
