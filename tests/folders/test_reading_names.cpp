// The directories of descriptor names that processes make in the temporary folder: those of a
// process killed before it could remove its own go when the next set of names is made, and
// nothing of a running process, of another kind or of another user is touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "folders/library_services.h"
#include "support/paths.h"

namespace kestrova::library_services {
namespace {
namespace fs = std::filesystem;

// TMPDIR pointed at a directory of the test's own for as long as it lives.
class OwnTempDir {
 public:
  explicit OwnTempDir(const fs::path& dir) {
    if (const char* old = ::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~OwnTempDir() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

std::set<fs::path> entries_of(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path());
  return out;
}

// A child that makes two sets of names, one with a link and one without, and is killed with
// them in place. The directories it left.
std::vector<fs::path> killed_reader(const fs::path& temp) {
  const auto before = entries_of(temp);
  const pid_t pid = ::fork();
  if (pid == 0) {
    DescriptorNames linked;
    if (linked.name(0, "a.jpg").empty()) ::_exit(3);
    DescriptorNames empty;
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  std::vector<fs::path> left;
  for (const auto& e : entries_of(temp))
    if (!before.count(e)) left.push_back(e);
  return left;
}

TEST(ReadingNames, DirectoriesOfKilledProcessesGoAndEverythingElseStays) {
  test::TempDir tmp;
  const fs::path temp = tmp.path();
  OwnTempDir own(temp);

  DescriptorNames live;  // this process's own, in use
  const std::string live_name = live.name(0, "b.png");
  ASSERT_FALSE(live_name.empty());

  const auto left = killed_reader(temp);
  ASSERT_EQ(left.size(), 2u) << "the killed child left no directories to remove";
  const bool first_linked = !fs::is_empty(left[0]);
  const fs::path linked_dir = left[first_linked ? 0 : 1], empty_dir = left[first_linked ? 1 : 0];
  ASSERT_FALSE(fs::is_empty(linked_dir));
  ASSERT_TRUE(fs::is_empty(empty_dir));
  const std::string dead_link = fs::read_symlink(fs::directory_iterator(linked_dir)->path()).string();

  // Named before the process id was part of the name: only their links tell whose they are.
  const fs::path old_dead = temp / "kestrova-reading-Ab12Cd";
  fs::create_directory(old_dead);
  fs::create_symlink(dead_link, old_dead / "0.jpg");
  const fs::path old_empty = temp / "kestrova-reading-Qr56St";
  fs::create_directory(old_empty);
  const fs::path old_live = temp / "kestrova-reading-Xy34Zw";
  fs::create_directory(old_live);
  fs::create_symlink("/proc/" + std::to_string(::getpid()) + "/fd/0", old_live / "0.jpg");
  // Not directories of names: a file and a link under the prefix, and another program's folder.
  const fs::path file = temp / "kestrova-reading-note";
  test::TempDir elsewhere;
  { std::ofstream(file) << "x"; }
  const fs::path link = temp / "kestrova-reading-1-link";
  fs::create_directory_symlink(elsewhere.path(), link);
  const fs::path other = temp / "other-program-1";
  fs::create_directory(other);

  DescriptorNames next;
  ASSERT_FALSE(next.name(0, "c.jpg").empty());

  const struct {
    const char* what;
    fs::path path;
    bool stays;
  } cases[] = {
      {"a killed process's directory with a link", linked_dir, false},
      {"a killed process's empty directory", empty_dir, false},
      {"an older directory whose links name a gone process", old_dead, false},
      {"an older directory whose links name this process", old_live, true},
      {"an older directory without links, whose owner is unknown", old_empty, true},
      {"this process's directory in use", fs::path(live_name).parent_path(), true},
      {"a file under the prefix", file, true},
      {"a link under the prefix", link, true},
      {"another program's directory", other, true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::symlink_status(c.path).type() != fs::file_type::not_found, c.stays) << c.what;
  EXPECT_TRUE(fs::is_symlink(live_name)) << "the live directory kept its link";
  EXPECT_TRUE(fs::is_directory(elsewhere.path()));
}

// The queue keeps one set of names for as long as it runs; a cleaner of the temporary folder
// may remove its directory meanwhile, after which every file would go unread.
TEST(ReadingNames, ASetWhoseDirectoryWasRemovedNamesDescriptorsAgain) {
  test::TempDir tmp;
  OwnTempDir own(tmp.path());
  DescriptorNames names;
  const std::string first = names.name(0, "a.jpg");
  ASSERT_FALSE(first.empty());
  fs::remove_all(fs::path(first).parent_path());

  const std::string second = names.name(0, "b.jpg");
  ASSERT_FALSE(second.empty()) << "no name once the directory was gone";
  EXPECT_TRUE(fs::is_symlink(second));
  EXPECT_EQ(fs::read_symlink(second).string(), "/proc/" + std::to_string(::getpid()) + "/fd/0");
  EXPECT_EQ(fs::path(second).extension(), ".jpg");
  EXPECT_TRUE(is_descriptor_path(second));
  names.forget(second);
  EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
}

// A name taken back leads nowhere, even where its link is kept for the next name of the same
// descriptor; each name given leads to the descriptor it was asked for.
TEST(ReadingNames, ANameTakenBackLeadsNowhereAndEachNewNameToItsOwnDescriptor) {
  test::TempDir tmp;
  OwnTempDir own(tmp.path());
  DescriptorNames names;
  const std::string fd_path = "/proc/" + std::to_string(::getpid()) + "/fd/";
  std::set<std::string> given;
  const struct {
    int fd;
    const char* path;
  } asks[] = {{0, "a.jpg"}, {0, "b.jpg"}, {1, "c.jpg"}, {0, "d.mp4"}, {0, "e.jpg"}, {1, "f.jpg"}};
  for (const auto& ask : asks) {
    const std::string name = names.name(ask.fd, ask.path);
    ASSERT_FALSE(name.empty()) << ask.path;
    EXPECT_TRUE(given.insert(name).second) << "a name given twice: " << name;
    EXPECT_EQ(fs::read_symlink(name).string(), fd_path + std::to_string(ask.fd)) << ask.path;
    EXPECT_EQ(fs::path(name).extension(), fs::path(ask.path).extension()) << ask.path;
    names.forget(name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "a name taken back still leads somewhere: " << ask.path;
  }
}

}  // namespace
}  // namespace kestrova::library_services
