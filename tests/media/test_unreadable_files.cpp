// Files and listings that start failing after a folder's first scan: each later scan records
// every one of them under its own path with the reason the system gave (an input/output error is
// named as one), and the folder's record carries the count and the list for its card.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "folders/folder_notices.h"
#include "media/images.h"
#include "media/media_indexer.h"
#include "support/media_library.h"
#include "support/queue_test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::string_view kIoReason = "calculate_file_hash: The file could not be read: the disk reported an input/output error";

// The calling thread without the capabilities that let root read any directory, while it lives:
// permissions then hold for root as for anyone. Threads started meanwhile inherit the same.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutReadOverride() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool lowered() const { return lowered_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// Files whose reads fail with EIO: this process's memory file, read at address 0, stands at them.
class FailingReads {
 public:
  bool add(const fs::path& file) {
    if (!fs::exists(file)) std::ofstream(file) << "";
    if (::mount("/proc/self/mem", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    mounted_.push_back(file);
    return true;
  }
  ~FailingReads() {
    for (const auto& file : mounted_) ::umount2(file.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::vector<fs::path> mounted_;
  std::string error_;
};

std::map<std::string, std::string> issues_of(const fs::path& dir, std::int64_t folder) {
  auto conn = open_db(dir);
  auto rows = conn.prepare("SELECT path, reason FROM scan_issues WHERE folder_id = ?1");
  rows.bind(1, folder);
  std::map<std::string, std::string> out;
  while (rows.step()) out[rows.column_text(0)] = rows.column_text(1);
  return out;
}

TEST(UnreadableFiles, FilesAndListingsThatStartFailingAreEachRecordedAndShownWithTheFolder) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  for (const auto& name : {"a.jpg", "b.jpg", "Day/c.jpg", "Night/d.jpg"}) {
    fs::create_directories((root / name).parent_path());
    test::write_jpeg(root / name, test::noise_image(24, 16, 3, static_cast<std::uint32_t>(std::strlen(name))));
  }
  fs::create_directories(lib.library_dir() / "thumbnails");
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto dir = lib.library_dir();
  const auto folder = insert_folder(dir, root.string());
  auto queue = lib.start();
  ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
  ASSERT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 4);
  ASSERT_TRUE(issues_of(dir, folder).empty());

  FailingReads failing;
  if (!failing.add(root / "a.jpg")) GTEST_SKIP() << "cannot bind a failing file here: " << failing.error();
  ASSERT_TRUE(failing.add(root / "new.jpg"));
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool without_read_override;
    std::map<std::string, std::string> expected;  // every issue of the folder, reason by path
  } steps[] = {
      {"a known file and a new one read with input/output errors", [] {}, false,
       {{(root / "a.jpg").string(), std::string(kIoReason)}, {(root / "new.jpg").string(), std::string(kIoReason)}}},
      {"then two directories whose listings are refused",
       [&] {
         fs::permissions(root / "Day", fs::perms::none);
         fs::permissions(root / "Night", fs::perms::none);
       },
       true,
       {{(root / "a.jpg").string(), std::string(kIoReason)},
        {(root / "new.jpg").string(), std::string(kIoReason)},
        {(root / "Day").string(), (root / "Day").string() + ": Permission denied"},
        {(root / "Night").string(), (root / "Night").string() + ": Permission denied"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.arrange();
    {
      std::optional<WithoutReadOverride> lowered;
      if (step.without_read_override) {
        lowered.emplace();
        if (!lowered->lowered()) GTEST_SKIP() << "cannot lower this thread's capabilities: " << std::strerror(errno);
      }
      auto scanned = folders::check_folder_initial(*queue, folder);
      ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
    }
    EXPECT_EQ(issues_of(dir, folder), step.expected);
    // The rows of files that cannot be read, or are out of sight, are kept.
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 4);

    auto conn = open_db(dir);
    nlohmann::json list = nlohmann::json::array({{{"id", folder}}});
    folders::add_folder_notices(conn, queue.get(), list);
    EXPECT_EQ(list[0]["scan_issue_count"], step.expected.size());
    std::map<std::string, std::string> shown;
    for (const auto& issue : list[0]["scan_issues"]) shown[issue["path"]] = issue["reason"];
    EXPECT_EQ(shown, step.expected);
  }
  fs::permissions(root / "Day", fs::perms::owner_all);
  fs::permissions(root / "Night", fs::perms::owner_all);
  EXPECT_TRUE(queue->shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kestrova
