// The walk gathered on several threads gives what the single walk gives, in its order: the scan
// hands files to the indexer in that order, so new rows keep ids in the order of the tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "folders/directory_walk.h"
#include "support/paths.h"

namespace kestrova::folders {
namespace {

namespace fs = std::filesystem;

// What a walk met, one line per file or error, in the order met.
using Met = std::vector<std::string>;

struct SingleWalk {
  Met met;
  bool skips(std::string_view name) const { return name == "skipped"; }
  bool enters(const fs::path& dir) const { return dir.filename() != "not-entered"; }
  void on_file(const WalkedFile& file) { met.push_back(file.path); }
  void on_error(const WalkError& error) { met.push_back("error " + error.path); }
};

struct GatheredWalk {
  bool skips(std::string_view name) const { return name == "skipped"; }
  bool enters(const fs::path& dir) const { return dir.filename() != "not-entered"; }
  void on_file(const WalkedFile& file, Met& met) const { met.push_back(file.path); }
  void on_error(const WalkError& error, Met& met) const { met.push_back("error " + error.path); }
  void join(Met& into, Met&& part) const { into.insert(into.end(), part.begin(), part.end()); }
};

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

Met single_walk(const fs::path& root) {
  SingleWalk walk;
  walk_directory_tree(root, walk);
  return walk.met;
}

TEST(GatheredWalk, MeetsWhatTheSingleWalkMeetsInItsOrder) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  // Files beside and between directories, nesting deeper than one level, empty directories, more
  // directories at one level than may wait for a thread, and what the walk passes over.
  touch(root / "top.jpg");
  for (int d = 0; d < 90; ++d) {
    const fs::path dir = root / fmt::format("d{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < d % 4; ++f) touch(dir / fmt::format("f{}.jpg", f));
    if (d % 10 == 0) {
      touch(dir / "inner" / "deeper" / "a.jpg");
      touch(dir / "inner" / "b.jpg");
      fs::create_directories(dir / "inner" / "empty");
    }
  }
  touch(root / "skipped" / "hidden.jpg");
  touch(root / "d3" / "not-entered" / "kept-out.jpg");
  fs::create_directory_symlink(root / "d1", root / "link-to-d1");
  fs::create_symlink(root / "top.jpg", root / "link.jpg");

  const Met expected = single_walk(root);
  ASSERT_GT(expected.size(), 150u);
  for (const auto& line : expected) {
    ASSERT_EQ(line.find("hidden"), std::string::npos);
    ASSERT_EQ(line.find("kept-out"), std::string::npos);
    ASSERT_EQ(line.find("link"), std::string::npos);
  }
  for (const unsigned threads : {1u, 2u, 4u, 16u}) {
    for (int run = 0; run < 5; ++run) {
      EXPECT_EQ(gather_directory_tree<Met>(root, GatheredWalk{}, threads), expected) << threads << " threads";
    }
  }
}

TEST(GatheredWalk, ARootThatCannotBeOpenedIsItsOnlyError) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "gone";
  const Met met = gather_directory_tree<Met>(root, GatheredWalk{}, 4);
  EXPECT_EQ(met, single_walk(root));
  ASSERT_EQ(met.size(), 1u);
  EXPECT_EQ(met[0], "error " + root.string());
}

}  // namespace
}  // namespace kestrova::folders
