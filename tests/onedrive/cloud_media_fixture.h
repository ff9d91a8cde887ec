// A replicated OneDrive library against the fake cloud, for the media tests: one source with the
// assets a test adds, pulled into a fresh library directory, and the bytes the fake serves.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "library/db.h"
#include "onedrive/cloud_media_cache.h"
#include "onedrive/cloud_media_fetch.h"
#include "onedrive/replica.h"
#include "support/cloud_env.h"

namespace kestrova::test {

// Seeds a fake cloud, pulls it into a library under a temporary directory, and gives tests the
// means to shape media replies and inspect the cache. SetUp() stores the same key that the fake
// accepts, since the pulls that follow talk to that fake. add_source() and change_fingerprint()
// edit the fake under its mutex and then pull, so the replica reflects the edit on return. serve()
// and knob() set what the fake answers for an asset and variant, while rows(), transients() and
// content_requests() show what a fetch left behind or asked for.
class CloudMediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("dev-key");
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
    // The sweep clock lives outside the fixture, so it is reset here for each test.
    onedrive::reset_cloud_media_sweep_clock();
  }
  // The remover is set through a free function and would outlast the fixture; an empty one drops
  // whatever a test installed.
  void TearDown() override { onedrive::set_cloud_media_remover({}); }

  std::filesystem::path library() const { return env.dir.path(); }
  db::Db open() {
    auto opened = db::open_library_database(library());
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }

  struct Asset {
    // In the initialiser list the inner name is the parameter and the outer one the member.
    // Asset("a1", "a.jpg") gives an image of 1000 bytes with no mime type.
    Asset(std::string id, std::string filename, std::string media_type = "image", std::string mime_type = "",
          std::int64_t size = 1000)
        : id(std::move(id)), filename(std::move(filename)), media_type(std::move(media_type)),
          mime_type(std::move(mime_type)), size(size) {}
    std::string id;
    std::string filename;
    std::string media_type;
    std::string mime_type;
    std::int64_t size;
  };
  // One source holding `assets`, replicated.
  std::string add_source(const std::vector<Asset>& assets, const std::string& folder = "f1") {
    std::string source;
    {
      // The lock ends with this block, so pull() runs without this thread holding the fake's
      // state.
      std::lock_guard lock(env.cloud.state().mutex);
      auto& account = env.cloud.state().onedrive;
      std::vector<fake_cloud::OneDriveAsset> files;
      for (const auto& a : assets) {
        fake_cloud::OneDriveAsset file;
        file.id = a.id;
        file.filename = a.filename;
        file.media_type = a.media_type;
        file.mime_type = a.mime_type;
        file.size = a.size;
        file.fingerprint = "fp-" + a.id;
        files.push_back(file);
      }
      account.add_folder(folder, "Folder " + folder, account.root, files);
      source = account.add_source(folder, false, "remote");
    }
    pull();
    return source;
  }
  void pull() {
    auto db = open();
    // A pull that writes nothing means the replica has caught up. The cap of 20 keeps the loop
    // finite.
    for (int i = 0; i < 20; ++i) {
      auto written = onedrive::pull_cloud_replica(db);
      ASSERT_TRUE(written.ok()) << written.error().full_text();
      if (written.value() == 0) return;
    }
  }
  void change_fingerprint(const std::string& id, const std::string& fingerprint) {
    {
      std::lock_guard lock(env.cloud.state().mutex);
      env.cloud.state().onedrive.change_fingerprint(id, fingerprint);
    }
    pull();
  }
  fake_cloud::Reply& serve(const std::string& id, const std::string& variant, std::string body) {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& reply = env.cloud.state().media[id + ":" + variant];
    // A fresh Reply drops whatever knob() set earlier for the same pair, so knobs go on after
    // serve().
    reply = fake_cloud::Reply{};
    reply.body = std::move(body);
    return reply;
  }
  // Edits the reply the fake holds for the pair.
  template <typename F>
  void knob(const std::string& id, const std::string& variant, F&& edit) {
    std::lock_guard lock(env.cloud.state().mutex);
    // The index creates a default reply for a pair not served yet, so an edit may come first.
    edit(env.cloud.state().media[id + ":" + variant]);
  }
  std::size_t content_requests(const std::string& id) { return env.cloud.count("/assets/" + id + "/content"); }

  void retain(const std::string& source, bool retain_originals, std::int64_t max_bytes) {
    auto set = onedrive::set_cloud_cache_limits(library(), source, retain_originals, max_bytes);
    ASSERT_TRUE(set.ok()) << set.error().full_text();
  }
  std::filesystem::path cache_dir() {
    auto dir = onedrive::cloud_media_cache_dir(library());
    EXPECT_TRUE(dir.ok());
    return dir.ok() ? dir.value() : std::filesystem::path();
  }
  std::vector<std::string> transients() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir())) {
      const auto name = entry.path().filename().string();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (name.rfind("tmp-v2-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  std::int64_t rows(const std::string& where = "1") {
    auto db = open();
    // The default condition 1 holds for each row. A query without a value gives -1, which no count
    // can equal.
    return db.query_int64("SELECT COUNT(*) FROM cloud_media_cache WHERE " + where).value_or(-1);
  }
  std::string fetch_error(const std::string& id, const std::string& variant) {
    auto lease = onedrive::fetch_cloud_media(library(), id, variant, onedrive::ignore_progress);
    EXPECT_FALSE(lease.ok()) << id << " " << variant;
    return lease.ok() ? std::string() : lease.error().message();
  }

  CloudEnv env;
};

// Reads in binary, in chunks of up to 64 KiB. A file that can't be opened gives an empty string,
// just as an empty file does.
inline std::string read_all(const std::filesystem::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline std::string generated(std::uint64_t size) {
  std::string out(size, '\0');
  fake_cloud::generated_media_bytes(0, out.data(), out.size());
  return out;
}

}  // namespace kestrova::test
