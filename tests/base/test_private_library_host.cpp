// A library is its owner's alone: paths, places, people's names and thumbnails are in it. Through
// the test host, under the usual umask 022, a fresh library after a scan and a deletion holds no
// file or folder that another local user could read, while the user's own originals, in the
// media folder and moved into the recovery folder, keep the modes they had.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/host_process.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Puts the umask back however the test ends.
struct UmaskFor {
  explicit UmaskFor(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskFor() { ::umask(previous); }
  mode_t previous;
};

TEST(PrivateLibrary, AFreshLibraryIsItsOwnersAloneWhateverTheUmask) {
  UmaskFor usual(022);
  test::TempDir dir;
  const fs::path library = dir.path() / "library";  // made by the application itself
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < 3; ++i) {
    test::write_jpeg(photos / ("photo_" + std::to_string(i) + ".jpg"), test::noise_image(40 + i, 30, 3, i + 1));
  }
  ASSERT_EQ(mode_of(photos / "photo_0.jpg"), 0644u);

  HostProcess host(library);
  const json folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                       {"folderName", nullptr},
                                                       {"toOptimize", false},
                                                       {"detectFaces", false},
                                                       {"maxSideSize", 1920}}),
                               "add_folder");
  const auto list = [&] {
    return value_of(host.ipc("list_images", {{"folderId", folder["id"]}, {"offset", 0}, {"limit", 100}}), "list_images");
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (list().size() < 3 || !fs::exists(library / "thumbnails") || fs::is_empty(library / "thumbnails")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
    std::this_thread::sleep_for(100ms);
  }
  const std::int64_t first = list()[0]["id"];
  const json plan = value_of(host.ipc("preview_media_deletion", {{"imageIds", {first}}, {"videoIds", json::array()}}),
                             "preview_media_deletion");
  value_of(host.ipc("apply_media_deletion", {{"planId", plan["plan_id"]}, {"includeFavorites", false}}),
           "apply_media_deletion");

  // Checked while the host runs, so the database's WAL and shared-memory files are there too.
  for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
    EXPECT_TRUE(fs::exists(library / name)) << name;
  }
  EXPECT_EQ(mode_of(library), 0700u);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    const mode_t mode = mode_of(entry.path());
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      EXPECT_EQ(mode, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(mode & 077, 0u) << entry.path() << " is " << std::oct << mode;
    }
  }
  EXPECT_GT(files, 3u);

  // The recovery folder beside the originals is the application's; what it holds is the user's.
  const fs::path trash = photos / ".zelm-trash";
  ASSERT_TRUE(fs::is_directory(trash));
  EXPECT_EQ(mode_of(trash), 0700u);
  std::size_t trashed = 0;
  for (const auto& entry : fs::directory_iterator(trash)) {
    EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    for (const auto& original : fs::directory_iterator(entry.path())) {
      ++trashed;
      EXPECT_EQ(mode_of(original.path()), 0644u) << original.path();
    }
  }
  EXPECT_EQ(trashed, 1u);
  for (const auto& entry : fs::directory_iterator(photos)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(mode_of(entry.path()), 0644u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace kestrova
