// The one move that never replaces a file, on a drive that renames with the no-replace flag and
// on drives that refuse the flag (and hard links): the same outcome, the same refusals.
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "support/paths.h"
#include "support/recovery_library.h"
#include "support/refused_moves.h"

namespace kestrova::file_io {
namespace {
namespace fs = std::filesystem;
using test::RefusedMoves;

// Runs the file helpers against real temporary folders and compares what is on disk afterwards
// with what was arranged before. The move tests repeat one arrangement for each entry of a drive
// table, and the simulated refusals are in place only around the call under test, so setup and
// checks use ordinary file operations. The remaining tests feed tables of cases to the prefix
// comparison and to the opening of a path below a root.
struct Drive {
  const char* name;
  // No value means that no refusing drive is set up and the move meets the real file system.
  std::optional<RefusedMoves> refused;
};
const Drive kDrives[] = {{"plain", std::nullopt},
                         {"no flag", RefusedMoves::Flag},
                         {"no flag, no links", RefusedMoves::FlagAndLinks}};

// Holds the refusing drive for one scope. The plain entry leaves the optional empty, so the same
// test body serves all three drives.
struct OnDrive {
  explicit OnDrive(const Drive& d) {
    if (d.refused) drive.emplace(*d.refused);
  }
  std::optional<test::RefusingDrive> drive;
};

TEST(MoveNoReplace, MovesAFileWithItsBytesModeAndTimeOnEveryDrive) {
  for (const auto& d : kDrives) {
    test::TempDir dir;
    const fs::path from = dir.path() / "a.jpg", to = dir.path() / "sub" / "a.jpg";
    fs::create_directory(dir.path() / "sub");
    const std::string content(3 << 20, 'x');  // more than one piece of the copy
    // The tail makes the file 3,145,728 + 3 bytes long, so a copy that drops its last short piece
    // fails the comparison below.
    test::write_text_file(from, content + "end");
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
    // The first entry is the access time, the second the modification time. The 7 nanoseconds
    // expose a copy that keeps whole seconds only.
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    // The times are read back rather than taken from the constants, because a file system may
    // store them more coarsely.
    struct stat before {};
    ASSERT_EQ(::stat(from.c_str(), &before), 0);

    // The counter runs on across drives and tests, so only its growth during this move says
    // anything.
    const int refused_before = test::refused_renames.load();
    {
      OnDrive drive(d);
      EXPECT_EQ(move_no_replace(from, to), 0) << d.name;
    }
    // Proves that the intended route was taken: the plain drive must add no refusal and the others
    // at least one. Without this, a drive that refused nothing would pass as an ordinary rename.
    EXPECT_EQ(test::refused_renames.load() > refused_before, d.refused.has_value()) << d.name;
    EXPECT_FALSE(fs::exists(from)) << d.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MB.
    EXPECT_TRUE(test::read_text_file(to) == content + "end") << d.name;
    struct stat after {};
    ASSERT_EQ(::stat(to.c_str(), &after), 0) << d.name;
    EXPECT_EQ(after.st_mode & 07777, 0640u) << d.name;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << d.name;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << d.name;
    // A second link would mean that the file is still reachable under another name after the move.
    EXPECT_EQ(after.st_nlink, 1u) << d.name;
  }
}

TEST(MoveNoReplace, RefusalsChangeNothingOnEveryDrive) {
  const struct {
    const char* name;
    // Builds the starting state before the drive begins to refuse calls.
    std::function<void(const fs::path& from, const fs::path& to)> arrange;
    int expected;
    const char* source_after;  // nullptr: no source
    const char* target_after;  // nullptr: no target
  } cases[] = {
      {"target taken", [](const fs::path& from, const fs::path& to) {
         test::write_text_file(from, "mine");
         test::write_text_file(to, "theirs");
       }, EEXIST, "mine", "theirs"},
      {"target is a link to nowhere", [](const fs::path& from, const fs::path& to) {
         test::write_text_file(from, "mine");
         fs::create_symlink("nowhere", to);
       }, EEXIST, "mine", nullptr},
      {"no source", [](const fs::path&, const fs::path&) {}, ENOENT, nullptr, nullptr},
      {"no target folder", [](const fs::path& from, const fs::path&) { test::write_text_file(from, "mine"); }, ENOENT,
       "mine", nullptr},
  };
  for (const auto& d : kDrives) {
    for (const auto& c : cases) {
      test::TempDir dir;
      const fs::path from = dir.path() / "a.jpg";
      // The case name selects the path here, so renaming that case changes the test. The folder
      // "gone" is never created, which leaves the target without a parent.
      const fs::path to = std::string(c.name) == "no target folder" ? dir.path() / "gone" / "a.jpg" : dir.path() / "b.jpg";
      c.arrange(from, to);
      {
        OnDrive drive(d);
        EXPECT_EQ(move_no_replace(from, to), c.expected) << d.name << ", " << c.name;
      }
      if (c.source_after) {
        EXPECT_EQ(test::read_text_file(from), c.source_after) << d.name << ", " << c.name;
      } else {
        // The status of the entry itself is asked for, so even a dangling link at the source would
        // count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << d.name << ", " << c.name;
      }
      if (c.target_after) {
        EXPECT_EQ(test::read_text_file(to), c.target_after) << d.name << ", " << c.name;
      }
      std::size_t entries = 0;
      // Counts everything except folders, at any depth, so a temporary copy under an unexpected
      // name is found too.
      for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
        entries += it->is_directory() ? 0 : 1;
      // A dangling link counts as an entry on both sides: "target is a link to nowhere" expects 1
      // for the source plus 1 for the link, while "no source" expects 0.
      EXPECT_EQ(entries, (c.source_after ? 1u : 0u) + (fs::exists(fs::symlink_status(to)) ? 1u : 0u))
          << d.name << ", " << c.name << ": no copy is left behind";
    }
  }
}

// With flag and links both refused, a file could still be moved by copying. A folder must instead
// come back with EINVAL, its content in place and no target begun.
TEST(MoveNoReplace, ADirectoryIsNeverCopiedWhenTheFlagIsRefused) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "album");
  test::write_text_file(dir.path() / "album" / "a.jpg", "a");
  test::RefusingDrive drive(RefusedMoves::FlagAndLinks);
  EXPECT_EQ(move_no_replace(dir.path() / "album", dir.path() / "moved"), EINVAL);
  EXPECT_EQ(test::read_text_file(dir.path() / "album" / "a.jpg"), "a");
  EXPECT_FALSE(fs::exists(dir.path() / "moved"));
}

TEST(IsPrefixOfFile, TellsAnUnfinishedCopyFromAnotherFile) {
  // Long enough that a difference can sit far from the start: big + "x" and big + "y" agree for
  // 200,000 bytes, and big.substr(1) + "q" has the length of big but differs in its last byte.
  const std::string big(200000, 'p');
  const struct {
    std::string shorter, longer;
    bool expected;
  } cases[] = {
      {"", "anything", true},         {"abc", "abc", true},          {"ab", "abc", true},
      {"abd", "abc", false},          {"abcd", "abc", false},        {big, big + "tail", true},
      {big + "x", big + "y", false},  {big.substr(1) + "q", big, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_text_file(dir.path() / "s", c.shorter);
    test::write_text_file(dir.path() / "l", c.longer);
    EXPECT_EQ(is_prefix_of_file(dir.path() / "s", dir.path() / "l"), c.expected)
        << c.shorter.size() << " / " << c.longer.size() << " bytes";
  }
  test::TempDir dir;
  // Files that cannot be read give false, even when both are missing and so might seem equal.
  EXPECT_FALSE(is_prefix_of_file(dir.path() / "missing", dir.path() / "missing too"));
}

// Only a regular file below the root, reached without a link under the root, is opened; the root
// itself may be reached through one.
TEST(OpenBeneath, OpensOnlyAFileBelowTheRootWithoutALinkBelowIt) {
  test::TempDir dir;
  const fs::path root = dir.path() / "photos";
  fs::create_directories(root / "2024");
  fs::create_directories(dir.path() / "private");
  // ASSERT macros need a function returning void, and on failure they leave this lambda, not the
  // test.
  auto write = [](const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, text.data(), text.size()));
    ::close(fd);
  };
  write(root / "2024" / "a.jpg", "inside");
  write(dir.path() / "private" / "secret.jpg", "secret");
  fs::create_symlink(dir.path() / "private" / "secret.jpg", root / "file-link.jpg");
  fs::create_symlink(dir.path() / "private", root / "dir-link");
  fs::create_symlink(root, dir.path() / "root-link");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang here instead
  // of being refused.
  ASSERT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);

  struct Case {
    fs::path root;
    fs::path path;
    const char* outcome;  // "open", "outside" or "refused"
  };
  // "outside" covers paths rejected for their form or for a link on the way, even
  // root/./2024/a.jpg, which names an existing file. "photos2" shares the root's leading
  // characters but is a different folder. "refused" is for paths properly below the root that lead
  // to no regular file: a folder, a FIFO, a missing name.
  const Case cases[] = {
      {root, root / "2024" / "a.jpg", "open"},
      {root.string() + "/", root / "2024" / "a.jpg", "open"},
      {dir.path() / "root-link", dir.path() / "root-link" / "2024" / "a.jpg", "open"},
      {root, root / "file-link.jpg", "outside"},
      {root, root / "dir-link" / "secret.jpg", "outside"},
      {root, root / "2024" / ".." / ".." / "private" / "secret.jpg", "outside"},
      {root, root / "." / "2024" / "a.jpg", "outside"},
      {root, dir.path() / "private" / "secret.jpg", "outside"},
      {root, dir.path() / "photos2" / "a.jpg", "outside"},
      {root, root, "outside"},
      {fs::path("photos"), fs::path("photos") / "2024" / "a.jpg", "outside"},
      {root, root / "2024", "refused"},
      {root, root / "fifo.jpg", "refused"},
      {root, root / "2024" / "missing.jpg", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = open_beneath(c.root, c.path);
    const std::string outcome = opened ? "open" : opened.error().outside ? "outside" : "refused";
    EXPECT_EQ(outcome, c.outcome) << (opened ? "" : opened.error().cause);
    if (!opened) continue;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(read_whole(opened.value(), bytes, error)) << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "inside");
    // All the opened cases must report the same resolved path, whether the root was given plainly,
    // with a trailing slash or through a link.
    EXPECT_EQ(opened.value().path(), fs::canonical(root / "2024" / "a.jpg"));
  }
}

}  // namespace
}  // namespace kestrova::file_io
