// A child process applies or restores and is killed with SIGKILL at each named step; the next
// start must leave every original either in its place or in its recovery folder, byte for
// byte, with rows and journal that say which.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "support/paths.h"
#include "support/recovery_library.h"
#include "support/refused_moves.h"

// POSIX leaves the declaration to the program. It is passed to the spawn so the child runs with
// the same environment.
extern char** environ;

namespace kestrova::recovery {
namespace {
namespace fs = std::filesystem;
using test::RecoveryLibrary;

// Exit status, or 128 + signal.
int run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers but does not write through them. They point into args,
  // which outlives the call, and the list must end with a null.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A child that could not be started gives -1, which matches none of the results the tests
  // expect.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // SIGKILL is signal 9, so a killed child gives 137, while one that ran to its end gives its own
  // exit code.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The contents differ, so a file restored under the wrong name is noticed. add_files relies on the
// positions: the first two are images and the third is a video.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"a.jpg", "first original"}, {"b.jpg", "second original"}, {"c.mp4", "third original"}};

// Every original is in exactly one of its two places with its exact content, and the rows and
// the journal agree with where it is.
void expect_consistent(RecoveryLibrary& lib, const std::string& label) {
  for (const auto& [name, content] : kFiles) {
    const fs::path original = lib.path_of(name);
    const bool in_place = fs::exists(original);
    // Entries already restored are left out, since their file belongs at the original path.
    // Prepared ones are included because a kill can come after the move but before the state is
    // updated.
    auto journal = lib.db().prepare(
        "SELECT trash_path, state FROM media_trash WHERE original_path=?1 AND state IN ('prepared','trashed') "
        "ORDER BY created_at DESC");
    journal.bind(1, original.string());
    std::vector<std::pair<fs::path, std::string>> entries;
    while (journal.step()) entries.emplace_back(journal.column_text(0), journal.column_text(1));
    const auto trashed = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.second == "trashed"; });
    // Counts the places that hold the file: 0 means it was lost, 2 means a move stopped halfway
    // and left both source and target.
    int copies = in_place ? 1 : 0;
    for (const auto& e : entries) copies += fs::exists(e.first) ? 1 : 0;
    EXPECT_EQ(copies, 1) << label << ": " << name;
    const bool has_row =
        lib.db().query_int64("SELECT COUNT(*) FROM media_assets WHERE locator=?1 AND deleted_at IS NULL",
                             original.string()) == 1;
    if (in_place) {
      EXPECT_EQ(test::read_text_file(original), content) << label << ": " << name;
      EXPECT_TRUE(has_row) << label << ": " << name;
      EXPECT_TRUE(trashed == entries.end()) << label << ": " << name;
    } else {
      // Has to be an ASSERT, because the next line dereferences the iterator. It leaves only this
      // helper, so the calling test carries on.
      ASSERT_TRUE(trashed != entries.end()) << label << ": " << name << " is neither in place nor trashed";
      EXPECT_EQ(test::read_text_file(trashed->first), content) << label << ": " << name;
      EXPECT_FALSE(has_row) << label << ": " << name;
    }
  }
  // No entry is left 'prepared', which the history would list as deleted for ever, and every
  // entry folder belongs to a trashed entry.
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM media_trash WHERE state='prepared'"), 0) << label;
  if (fs::exists(lib.folder() / kTrashDirName)) {
    // Each folder in the trash directory is named after the id of its media_trash row, so the name
    // alone is enough to look up its owner.
    for (const auto& e : fs::directory_iterator(lib.folder() / kTrashDirName)) {
      EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM media_trash WHERE id=?1 AND state='trashed'",
                                     e.path().filename().string()),
                1)
          << label << ": " << e.path().string() << " is left over";
    }
  }
  // The stored counters must follow the rows through both the deletion and its repair. Reading
  // folders without a filter works because the library has a single folder.
  EXPECT_EQ(lib.db().query_int64("SELECT images_count FROM folders"), lib.db().query_int64("SELECT COUNT(*) FROM images"))
      << label;
  EXPECT_EQ(lib.db().query_int64("SELECT videos_count FROM folders"), lib.db().query_int64("SELECT COUNT(*) FROM videos"))
      << label;
}

void add_files(RecoveryLibrary& lib) {
  lib.add_image_file(kFiles[0].first, kFiles[0].second, true);
  lib.add_image_file(kFiles[1].first, kFiles[1].second);
  lib.add_video_file(kFiles[2].first, kFiles[2].second);
}

// Returns the plan id, which the child or apply_media_delete later needs to carry out the
// deletion.
std::string preview_all(RecoveryLibrary& lib) {
  std::vector<std::string> assets;
  for (const auto& f : kFiles) assets.push_back(lib.asset_of_path(f.first));
  auto plan = preview_media_delete(lib.db(), assets);
  if (!plan) throw std::runtime_error(plan.error().full_text());
  return plan.value()["plan_id"];
}

// What the start of the library runs, then a restore of everything still trashed: the library
// must come back exactly as it was before the deletion.
void expect_everything_restorable(RecoveryLibrary& lib, const std::string& before, const std::string& label) {
  // The ids are collected and the statement closed before the first restore, since each restore
  // changes the table being read.
  std::vector<std::string> trashed;
  {
    auto rows = lib.db().prepare("SELECT id FROM media_trash WHERE state='trashed'");
    while (rows.step()) trashed.push_back(rows.column_text(0));
  }
  for (const auto& id : trashed) {
    auto r = restore_recovery_entry(lib.db(), id);
    EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().full_text());
  }
  EXPECT_EQ(lib.dump(), before) << label;
  for (const auto& [name, content] : kFiles) EXPECT_EQ(test::read_text_file(lib.path_of(name)), content) << label;
  std::vector<std::string> left;
  // Empty directories may remain, but any file still here would be a second copy of an original
  // that is already back.
  if (fs::exists(lib.folder() / kTrashDirName)) {
    for (const auto& e : fs::recursive_directory_iterator(lib.folder() / kTrashDirName))
      if (!e.is_directory()) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << label << ": a copy stayed behind, first " << (left.empty() ? "" : left[0]);
}

// Takes the library directory, the operation, a plan id or recovery id, the crash point and which
// arrival at that point ends it. The name of a refused move may follow.
const fs::path kChild = test::bin_dir() / "kestrova_recovery_crash_child";

TEST(KilledApply, LeavesEveryOriginalInPlaceOrInTheTrashAtEveryStep) {
  // apply.file_moved is reached once per file, so 1, 2 and 3 stop the child after each of the
  // three moves.
  const struct {
    const char* point;
    int nth;
  } points[] = {{"apply.journal_committed", 1}, {"apply.file_moved", 1},        {"apply.file_moved", 2},
                {"apply.file_moved", 3},        {"apply.before_move_commit", 1}, {"apply.after_move_commit", 1}};
  for (const auto& p : points) {
    const std::string label = std::string(p.point) + " #" + std::to_string(p.nth);
    RecoveryLibrary lib;
    add_files(lib);
    const std::string before = lib.dump();
    const std::string plan = preview_all(lib);
    // Without this check a child that ran to its end would pass the rest without testing any
    // recovery.
    ASSERT_EQ(run_child({kChild.string(), lib.library_dir().string(), "apply", plan, p.point, std::to_string(p.nth)}),
              128 + SIGKILL)
        << label;
    // A fresh connection stands for the next start. The checks below read through lib.db(), so
    // they see what the repair committed to the database.
    auto db = db::open_library_database(lib.library_dir());
    ASSERT_TRUE(db);
    recover_interrupted_operations(db.value());
    expect_consistent(lib, label);
    expect_everything_restorable(lib, before, label);
  }
}

TEST(KilledRestore, AfterItsRenameIsFinishedAtTheNextStart) {
  RecoveryLibrary lib;
  add_files(lib);
  const std::string before = lib.dump();
  auto applied = apply_media_delete(lib.db(), preview_all(lib), true);
  ASSERT_TRUE(applied) << applied.error().full_text();
  // Only one of the three deletions is restored, so the consistency check afterwards meets both
  // cases: one original in place and two in the trash.
  const std::string id = applied.value()["recovery_ids"][1];
  ASSERT_EQ(run_child({kChild.string(), lib.library_dir().string(), "restore", id, "restore.file_renamed", "1"}),
            128 + SIGKILL);
  // The kill left the file back in place with its rows still gone.
  EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", id), "trashed");
  auto db = db::open_library_database(lib.library_dir());
  ASSERT_TRUE(db);
  const auto repaired = recover_interrupted_operations(db.value());
  // The file had already been moved back, so the repair completes the rows instead of returning it
  // to the trash.
  EXPECT_EQ(repaired.restores_finished, 1);
  EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", id), "restored");
  expect_consistent(lib, "restore.file_renamed");
  expect_everything_restorable(lib, before, "restore.file_renamed");
}

// On a drive that refuses the no-replace rename a move is a hard link or a copy, then the
// removal of the source: a kill between those steps leaves the file at both places.
TEST(KilledOnARefusingDrive, EveryStepOfAMoveLeavesOneWholeOriginalAfterTheNextStart) {
  using test::RefusedMoves;
  // An empty only_on runs the step under every refusal. The link step is reached only when just
  // the flag is refused; the create and copy steps need links refused as well. For apply, nth 2
  // stops inside the second move, with one file already moved.
  const struct {
    const char* operation;
    const char* point;
    int nth;
    std::optional<RefusedMoves> only_on;
  } points[] = {
      {"apply", "file_move.linked", 2, RefusedMoves::Flag},
      {"apply", "file_move.created", 2, RefusedMoves::FlagAndLinks},
      {"apply", "file_move.copied", 2, RefusedMoves::FlagAndLinks},
      {"apply", "apply.file_moved", 2, std::nullopt},
      {"apply", "apply.before_move_commit", 1, std::nullopt},
      {"restore", "file_move.linked", 1, RefusedMoves::Flag},
      {"restore", "file_move.created", 1, RefusedMoves::FlagAndLinks},
      {"restore", "file_move.copied", 1, RefusedMoves::FlagAndLinks},
      {"restore", "restore.file_renamed", 1, std::nullopt},
  };
  for (const auto refused : test::kEveryRefusal) {
    for (const auto& p : points) {
      if (p.only_on && *p.only_on != refused) continue;
      const std::string label =
          fmt::format("{} {} #{} on a drive refusing the {}", p.operation, p.point, p.nth, test::name_of(refused));
      RecoveryLibrary lib;
      add_files(lib);
      const std::string before = lib.dump();
      // Holds the plan id for an apply. For a restore, the deletion is carried out here first and
      // id becomes one of its recovery ids.
      std::string id = preview_all(lib);
      if (std::string(p.operation) == "restore") {
        test::RefusingDrive drive(refused);
        auto applied = apply_media_delete(lib.db(), id, true);
        ASSERT_TRUE(applied) << label << ": " << applied.error().full_text();
        id = applied.value()["recovery_ids"][1];
      }
      // Steps inside a move end the child with a special exit code, the others with SIGKILL, so
      // the expected status depends on the prefix of the point.
      const bool inside_move = std::string(p.point).rfind("file_move.", 0) == 0;
      ASSERT_EQ(run_child({kChild.string(), lib.library_dir().string(), p.operation, id, p.point, std::to_string(p.nth),
                           test::name_of(refused)}),
                inside_move ? crash_point::kCrashPointExitCode : 128 + SIGKILL)
          << label;
      // The child is a separate process and was told of the refusal by name. It is set again here
      // so that the repair and the later restores also have to manage without the refused calls.
      test::RefusingDrive drive(refused);
      auto db = db::open_library_database(lib.library_dir());
      ASSERT_TRUE(db);
      recover_interrupted_operations(db.value());
      expect_consistent(lib, label);
      expect_everything_restorable(lib, before, label);
    }
  }
}

TEST(KilledApply, TheChildFinishesWhenTheStepIsNeverReached) {
  RecoveryLibrary lib;
  add_files(lib);
  const std::string plan = preview_all(lib);
  // Three files give three arrivals at this step, so a fourth is not reached and the child must
  // exit with 0. No repair runs before the check: a completed deletion has to be consistent by
  // itself.
  ASSERT_EQ(run_child({kChild.string(), lib.library_dir().string(), "apply", plan, "apply.file_moved", "4"}), 0);
  expect_consistent(lib, "no kill");
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM media_trash WHERE state='trashed'"), 3);
}

}  // namespace
}  // namespace kestrova::recovery
