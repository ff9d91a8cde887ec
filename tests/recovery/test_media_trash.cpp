/*
 * Follows deleted media through their whole life: a preview makes a plan, applying it moves the
 * files into a recovery folder and removes their library rows, and an entry is later restored or
 * purged. The media_trash table is the journal of this, with states that go from prepared to
 * trashed and then to restored or purged. Many tests take a dump of the library before a step and
 * compare it afterwards, to show that a round trip or a failed step left the rows as they were.
 * The test clock and the fault hook are shared by the whole process, so a test that sets one must
 * clear it again.
 */
#include "recovery/media_trash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

#include "folders/jobs.h"
#include "inference/duplicate_clusters.h"
#include "media/images.h"
#include "organise/duplicates.h"
#include "recovery/deletion_plans.h"
#include "recovery/fault_points.h"
#include "recovery/recovery_commands.h"
#include "recovery/retention.h"
#include "support/recovery_library.h"
#include "support/refused_moves.h"

namespace kestrova::recovery {
namespace {
namespace fs = std::filesystem;
using test::RecoveryLibrary;
using test::failure_of;
using test::read_text_file;
using test::write_text_file;

// Throws when the preview is refused, so a broken setup ends the test at once instead of passing
// an unusable plan to the step under test.
nlohmann::json preview(RecoveryLibrary& lib, const std::vector<std::string>& assets) {
  auto r = preview_media_delete(lib.db(), assets);
  if (!r) throw std::runtime_error("preview failed: " + r.error().full_text());
  return r.value();
}

// A query without a value gives -1, which no real count can equal, so it cannot pass for zero
// rows.
std::int64_t count(RecoveryLibrary& lib, const std::string& sql) { return lib.db().query_int64(sql).value_or(-1); }

// Holds the job clock at one instant for as long as the object lives. The destructor installs an
// empty function and not the previous clock, so after an inner FixedClock ends, an outer one no
// longer has any effect.
struct FixedClock {
  explicit FixedClock(std::int64_t now) { jobs::set_clock_for_tests([now] { return now; }); }
  ~FixedClock() { jobs::set_clock_for_tests({}); }
};

TEST(ApplyAndRestore, GiveBackByteIdenticalFilesAndTheSameRowsAndCounts) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "first picture", true);
  // The explicit length keeps the characters after the zero byte, which a plain C string would
  // drop. The quote, the newline and the non-ASCII letters would expose text handling anywhere
  // along the way.
  lib.add_image_file("b.png", std::string("it's\nquoted ünïcode\0bytes", 26));
  lib.add_video_file("c.mp4", "a clip");
  // Taken before the preview, so it is the state that the three restores together must reproduce.
  const std::string before = lib.dump();
  const std::vector<std::string> names = {"a.jpg", "b.png", "c.mp4"};
  std::vector<std::string> assets;
  for (const auto& n : names) assets.push_back(lib.asset_of_path(n));

  const auto plan = preview(lib, assets);
  // Moving files to the recovery folder frees no space yet, and the plan must say so.
  EXPECT_EQ(plan["bytes_reclaimed_now"], 0);
  EXPECT_EQ(plan["retention_days"], 30);
  // The items keep the order of the request, unlike the recovery ids further down.
  for (std::size_t i = 0; i < assets.size(); ++i) EXPECT_EQ(plan["items"][i]["asset_id"], assets[i]);

  // The flag is needed because a.jpg was added as a favourite.
  auto applied = apply_media_delete(lib.db(), plan["plan_id"], true);
  ASSERT_TRUE(applied) << applied.error().full_text();
  const auto ids = applied.value()["recovery_ids"];
  ASSERT_EQ(ids.size(), 3u);
  // The ids follow the plan's order, ascending asset id.
  auto sorted = assets;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto id = ids[i].get<std::string>();
    EXPECT_EQ(lib.db().query_text("SELECT asset_id FROM media_trash WHERE id=?1", id), sorted[i]);
    EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", id), "trashed");
    EXPECT_EQ(lib.db().query_text("SELECT batch_id FROM media_trash WHERE id=?1", id), plan["plan_id"]);
  }
  for (const auto& n : names) EXPECT_FALSE(fs::exists(lib.path_of(n))) << n;
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM images") + count(lib, "SELECT COUNT(*) FROM videos"), 0);
  // The asset rows survive with deleted_at set, which is how a recovery entry can still refer to
  // them; the image and video rows are gone altogether.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_assets WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(count(lib, "SELECT images_count + videos_count + indexed_count FROM folders"), 0);
  for (const auto& id : ids) {
    const fs::path trash = lib.db().query_text("SELECT trash_path FROM media_trash WHERE id=?1", id.get<std::string>()).value();
    // Each entry has a folder of its own, named after its recovery id, so files with equal names
    // cannot collide.
    EXPECT_EQ(trash.parent_path(), lib.folder() / ".zelm-trash" / id.get<std::string>());
    EXPECT_TRUE(fs::is_regular_file(trash));
  }

  // Entries are restored one at a time, and the rows and folder counts must add up again after the
  // last one.
  for (const auto& id : ids) {
    auto restored = restore_recovery_entry(lib.db(), id.get<std::string>());
    ASSERT_TRUE(restored) << restored.error().full_text();
    EXPECT_EQ(restored.value()["restored"], true);
  }
  EXPECT_EQ(read_text_file(lib.path_of("a.jpg")), "first picture");
  EXPECT_EQ(read_text_file(lib.path_of("b.png")), std::string("it's\nquoted ünïcode\0bytes", 26));
  EXPECT_EQ(read_text_file(lib.path_of("c.mp4")), "a clip");
  EXPECT_EQ(lib.dump(), before);
  // The journal rows stay behind as restored. The dump above matches all the same, so it does not
  // cover media_trash.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash WHERE state='restored' AND purge_error IS NULL"), 3);

  // Restoring again changes nothing.
  auto again = restore_recovery_entry(lib.db(), ids[0].get<std::string>());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value()["already_restored"], true);
}

// a, b and c look alike; the user took a out of their set, so a is marked apart from b and c.
// Deleting a picture takes its marks along (the rows cascade); restoring it must bring back each
// mark whose other picture is in the library, and the folder's clustering must then keep the
// pair apart again.
TEST(ApplyAndRestore, NotDuplicateMarksComeBackWithTheirPictureWhenTheOtherIsInTheLibrary) {
  using Pairs = std::set<std::pair<std::string, std::string>>;
  using Sets = std::vector<std::vector<std::string>>;
  // What happens to b between the deletion and the restore: nothing, its entry is purged, or its
  // file disappears without going through the recovery folder.
  enum class AfterDelete { Nothing, PurgeB, FileOfBVanishes };
  // In the second row a comes back while b is still away, so only a-c can be written; a-b has to
  // come with b's own restore, whichever of the two is last. Where b never returns, just a and c
  // are left and they are marked apart, so no set is expected.
  const struct {
    const char* what;
    std::vector<std::string> deleted;   // one plan
    AfterDelete then;
    std::vector<std::string> restored;  // in this order
    Pairs marks;                        // afterwards
    Sets sets;                          // the folder clustered afterwards
  } cases[] = {
      {"the other pictures stayed", {"a"}, AfterDelete::Nothing, {"a"}, {{"a", "b"}, {"a", "c"}}, {{"b", "c"}}},
      {"b deleted too, a restored first", {"a", "b"}, AfterDelete::Nothing, {"a", "b"}, {{"a", "b"}, {"a", "c"}}, {{"b", "c"}}},
      {"b deleted too, b restored first", {"a", "b"}, AfterDelete::Nothing, {"b", "a"}, {{"a", "b"}, {"a", "c"}}, {{"b", "c"}}},
      {"b deleted too and still in the recovery area", {"a", "b"}, AfterDelete::Nothing, {"a"}, {{"a", "c"}}, {}},
      {"b deleted too and purged", {"a", "b"}, AfterDelete::PurgeB, {"a"}, {{"a", "c"}}, {}},
      {"b's file removed outside the application", {"a"}, AfterDelete::FileOfBVanishes, {"a"}, {{"a", "c"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecoveryLibrary lib;
    // The two maps translate between names and image ids, so that the expectations can be written
    // with letters.
    std::map<std::string, std::int64_t> ids;
    std::map<std::int64_t, std::string> names;
    for (const char* n : {"a", "b", "c"}) {
      ids[n] = lib.add_image_file(std::string(n) + ".jpg", n);
      names[ids[n]] = n;
      // Gives all three pictures the same vector, so nothing but the marks can keep them out of
      // one set.
      lib.db().execute("DELETE FROM image_embeddings WHERE id = ?1", ids[n]);
      lib.db().prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
          .bind(1, ids[n])
          .bind_blob(2, test::test_vector(1))
          .run();
    }
    // Runs the folder's clustering and reads the sets back as names. Rows arrive sorted by
    // cluster, and a new set begins whenever the cluster id changes: (1,a), (1,b), (2,c) would
    // give {a,b} and {c}.
    const auto cluster = [&] {
      EXPECT_TRUE(embeddings::update_clusters(lib.library_dir(), lib.folder_id()).ok());
      Sets sets;
      auto rows = lib.db().prepare("SELECT cluster_id, image_id FROM duplicate_items ORDER BY cluster_id, image_id");
      std::int64_t current = -1;
      while (rows.step()) {
        // The test for an empty list covers the first row, whatever its cluster id is.
        if (sets.empty() || rows.column_int64(0) != current) sets.emplace_back();
        current = rows.column_int64(0);
        sets.back().push_back(names[rows.column_int64(1)]);
      }
      return sets;
    };
    const auto marks = [&] {
      Pairs pairs;
      auto rows = lib.db().prepare("SELECT image_id, other_image_id FROM non_duplicate_pairs");
      while (rows.step()) pairs.emplace(names[rows.column_int64(0)], names[rows.column_int64(1)]);
      return pairs;
    };
    ASSERT_EQ(cluster(), (Sets{{"a", "b", "c"}}));
    // Taking a out of the set marks it against each remaining member, giving a-b and a-c, but says
    // nothing about b and c.
    ASSERT_TRUE(duplicates::delete_duplicate_items(lib.db(), {ids["a"]}).ok());
    ASSERT_EQ(marks(), (Pairs{{"a", "b"}, {"a", "c"}}));
    ASSERT_EQ(cluster(), (Sets{{"b", "c"}}));

    std::vector<std::string> assets;
    for (const auto& n : c.deleted) assets.push_back(lib.asset_of_path(n + ".jpg"));
    auto applied = apply_media_delete(lib.db(), preview(lib, assets)["plan_id"], false);
    ASSERT_TRUE(applied) << applied.error().full_text();
    std::map<std::string, std::string> recovery_ids;
    for (const auto& id : applied.value()["recovery_ids"]) {
      // The recovery ids follow the asset ids and not the order of c.deleted, so each one is
      // matched to its picture through the journal's asset_id.
      const auto asset = lib.db().query_text("SELECT asset_id FROM media_trash WHERE id=?1", id.get<std::string>());
      for (const auto& n : c.deleted)
        if (asset == lib.asset_of_path(n + ".jpg")) recovery_ids[n] = id.get<std::string>();
    }
    ASSERT_EQ(recovery_ids.size(), c.deleted.size());
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM non_duplicate_pairs"), 0);

    if (c.then == AfterDelete::PurgeB) {
      // b's entry is the older one: its thirty days are over, a's are not.
      lib.db().execute("UPDATE media_trash SET created_at = created_at - ?2 WHERE id = ?1", recovery_ids["b"],
                       kRetentionMs);
      // Exactly one purged entry shows that b had reached the end of its retention while a,
      // deleted in the same plan, had not.
      ASSERT_EQ(purge_expired_recoveries(lib.db(), now_ms()).purged, 1);
    } else if (c.then == AfterDelete::FileOfBVanishes) {
      fs::remove(lib.path_of("b.jpg"));
      // The file is already gone at this point; this call makes the library drop its row, which
      // leaves c as the only image.
      ASSERT_TRUE(images::process_deleted_file(lib.library_dir(), lib.path_of("b.jpg").string(), lib.folder_id()).ok());
      ASSERT_EQ(count(lib, "SELECT COUNT(*) FROM images"), 1);
    }

    for (const auto& n : c.restored) {
      auto restored = restore_recovery_entry(lib.db(), recovery_ids[n]);
      ASSERT_TRUE(restored) << n << ": " << restored.error().full_text();
    }
    EXPECT_EQ(marks(), c.marks);
    // Clustering again shows that the restored marks are honoured and not merely stored: the
    // vectors are equal, so without its marks a would join the others.
    EXPECT_EQ(cluster(), c.sets);
    // SQLite returns one row for each broken reference, so zero means that no restored mark points
    // at a picture that is absent.
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  }
}

TEST(Apply, RefusesAFileChangedAfterThePreviewAndMovesNothing) {
  // "Original" is as long as "original", so comparing sizes would miss the first case; the content
  // has to be hashed again.
  const struct {
    const char* what;
    std::string replacement;
  } cases[] = {{"one byte", "Original"}, {"size", "original+"}};
  for (const auto& c : cases) {
    RecoveryLibrary lib;
    lib.add_image_file("a.jpg", "original");
    lib.add_image_file("b.jpg", "other");
    const auto plan = preview(lib, {lib.asset_of_path("a.jpg"), lib.asset_of_path("b.jpg")});
    write_text_file(lib.path_of("a.jpg"), c.replacement);
    auto applied = apply_media_delete(lib.db(), plan["plan_id"], false);
    EXPECT_EQ(failure_of(applied), "asset changed since preview; preview again") << c.what;
    EXPECT_EQ(read_text_file(lib.path_of("a.jpg")), c.replacement);
    // b.jpg is unchanged and in the same plan, but a refusal covers the whole plan, so it stays
    // where it is.
    EXPECT_EQ(read_text_file(lib.path_of("b.jpg")), "other");
    // An empty journal shows that the refusal comes before anything is recorded or moved.
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash"), 0);
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM images"), 2);
  }
}

TEST(Apply, RefusesWhenTheImageRowsChangedAfterThePreview) {
  RecoveryLibrary lib;
  const auto id = lib.add_image_file("a.jpg", "original");
  const auto plan = preview(lib, {lib.asset_of_path("a.jpg")});
  // The file is untouched here. Dropping a collection membership is enough, because the check also
  // covers the rows that a restore would have to write back.
  lib.db().execute("DELETE FROM collection_images WHERE image_id=?1", id);
  EXPECT_EQ(failure_of(apply_media_delete(lib.db(), plan["plan_id"], false)), "asset changed since preview; preview again");
  EXPECT_TRUE(fs::exists(lib.path_of("a.jpg")));
}

TEST(Apply, ExpiresOneMillisecondAfterItsDeadlineAndAnswersAlreadyAppliedForever) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  lib.add_image_file("b.jpg", "b");
  nlohmann::json late, on_time;
  {
    // Both plans are made at the same instant and so share a deadline; one is applied just after
    // it and the other exactly on it.
    FixedClock clock(1'000'000);
    late = preview(lib, {lib.asset_of_path("a.jpg")});
    on_time = preview(lib, {lib.asset_of_path("b.jpg")});
  }
  {
    FixedClock clock(1'000'000 + kPlanLifetimeMs + 1);
    EXPECT_EQ(failure_of(apply_media_delete(lib.db(), late["plan_id"], false)),
              "preview expired; preview again before applying");
  }
  // The deadline itself still counts as in time.
  FixedClock clock(1'000'000 + kPlanLifetimeMs);
  auto first = apply_media_delete(lib.db(), on_time["plan_id"], false);
  ASSERT_TRUE(first) << first.error().full_text();
  // The second call gets a much later clock. It must report the earlier success and not an expired
  // preview.
  FixedClock later(10'000'000'000);
  auto second = apply_media_delete(lib.db(), on_time["plan_id"], false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value()["already_applied"], true);
  // Answering a second time adds no journal row.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash"), 1);
  EXPECT_EQ(failure_of(apply_media_delete(lib.db(), "no-such-plan", false)),
            "This deletion preview no longer exists; preview the deletion again");
}

TEST(Apply, AFavouriteNeedsTheExplicitFlag) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a", true);
  const auto plan = preview(lib, {lib.asset_of_path("a.jpg")});
  // The preview reports the favourite, so a caller can ask the user before passing the flag.
  EXPECT_TRUE(plan["items"][0]["favorite"].get<bool>());
  EXPECT_EQ(failure_of(apply_media_delete(lib.db(), plan["plan_id"], false)),
            "selection contains favorites; explicitly include favorites or change the selection");
  EXPECT_TRUE(fs::exists(lib.path_of("a.jpg")));
  // The refusal did not use up the plan: the same id works once favourites are included.
  EXPECT_TRUE(apply_media_delete(lib.db(), plan["plan_id"], true));
}

TEST(Apply, RefusesATrashNameThatIsNotARealDirectory) {
  // In both variants something already has the name of the recovery folder. The link leads to a
  // real directory, so a check that followed it would be satisfied and files would end up
  // elsewhere.
  const auto make_file = [](const fs::path& p) { write_text_file(p, "x"); };
  const auto make_link = [](const fs::path& p) {
    fs::create_directories(p.parent_path() / "elsewhere");
    fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
  };
  for (const auto& make : {std::function<void(const fs::path&)>(make_file), std::function<void(const fs::path&)>(make_link)}) {
    RecoveryLibrary lib;
    lib.add_image_file("a.jpg", "a");
    // Put in place before the preview, which still succeeds; it is applying the plan that examines
    // the recovery folder.
    make(lib.folder() / ".zelm-trash");
    const auto plan = preview(lib, {lib.asset_of_path("a.jpg")});
    EXPECT_EQ(failure_of(apply_media_delete(lib.db(), plan["plan_id"], false)), "recovery directory is unsafe");
    EXPECT_EQ(read_text_file(lib.path_of("a.jpg")), "a");
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash"), 0);
  }
}

TEST(Apply, AFailedRowRemovalMovesEveryFileBackAndKeepsTheJournalPrepared) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  const auto second = lib.add_image_file("b.jpg", "b");
  lib.add_image_file("c.jpg", "c");
  std::vector<std::string> assets = {lib.asset_of_path("a.jpg"), lib.asset_of_path("b.jpg"), lib.asset_of_path("c.jpg")};
  const auto plan = preview(lib, assets);
  // The second candidate in plan order (ascending asset id) is the one whose removal fails.
  std::sort(assets.begin(), assets.end());
  // Failing on the middle candidate means that one file has been dealt with completely and must be
  // brought back, while another has not had its turn.
  const auto failing = lib.db().query_int64("SELECT legacy_image_id FROM media_assets WHERE id=?1", assets[1]).value();
  // The trigger aborts the delete for this one image, and its text reaches the caller unchanged.
  lib.db().execute_batch("CREATE TRIGGER refuse BEFORE DELETE ON images WHEN OLD.id = " + std::to_string(failing) +
                         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  (void)second;
  const std::string before = lib.dump();
  EXPECT_EQ(failure_of(apply_media_delete(lib.db(), plan["plan_id"], false)), "refused");
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) EXPECT_TRUE(fs::is_regular_file(lib.path_of(n))) << n;
  EXPECT_EQ(lib.dump(), before);
  // The journal was committed before the row removal began, so undoing the removal leaves all
  // three entries as prepared.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash WHERE state='prepared'"), 3);
  // The plan must not count as applied, or the second attempt below would be answered as already
  // done.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM deletion_plans WHERE applied_at IS NOT NULL"), 0);

  // The plan is still valid: once the obstacle is gone it applies with new journal rows.
  lib.db().execute_batch("DROP TRIGGER refuse;");
  auto applied = apply_media_delete(lib.db(), plan["plan_id"], false);
  ASSERT_TRUE(applied) << applied.error().full_text();
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash WHERE state='trashed'"), 3);
}

TEST(Apply, TheUndoNeverOverwritesAFileThatTookTheOriginalsPlace) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  lib.add_image_file("b.jpg", "b");
  std::vector<std::string> assets = {lib.asset_of_path("a.jpg"), lib.asset_of_path("b.jpg")};
  const auto plan = preview(lib, assets);
  std::sort(assets.begin(), assets.end());
  const fs::path first = lib.db().query_text("SELECT locator FROM media_assets WHERE id=?1", assets[0]).value();
  // Counts the moves seen by the hook. The name is compared first, so other fault points do not
  // advance the counter.
  int moves = 0;
  set_fault_hook_for_tests([&](std::string_view point) {
    if (point != "apply.file_moved" || ++moves != 2) return;
    // Another program's file appears at the path that the first move has just vacated, right
    // before the failure that starts the undo.
    write_text_file(first, "newcomer");
    throw std::runtime_error("stopped after the second move");
  });
  EXPECT_EQ(failure_of(apply_media_delete(lib.db(), plan["plan_id"], false)), "stopped after the second move");
  // The hook holds references to local variables of this test, so it must be gone before they are.
  set_fault_hook_for_tests({});
  EXPECT_EQ(read_text_file(first), "newcomer");
  // The first file cannot go back to its occupied path, so its only copy has to stay where the
  // journal says it is.
  const fs::path kept = lib.db()
                            .query_text("SELECT trash_path FROM media_trash WHERE asset_id=?1", assets[0])
                            .value();
  EXPECT_TRUE(fs::is_regular_file(kept));
  // The rows of both images are still there, including the one whose file could not be returned.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM images"), 2);
}

TEST(ApplyAndRestore, WorkOnDrivesThatRefuseTheNoReplaceRename) {
  // Repeats the full round trip for each way in which a drive can refuse a rename that must not
  // replace an existing file, so that every fallback is used.
  for (const auto refused : test::kEveryRefusal) {
    const std::string label = test::name_of(refused);
    RecoveryLibrary lib;
    lib.add_image_file("a.jpg", "first picture", true);
    lib.add_image_file("b.png", std::string(3 << 20, 'b'));  // more than one piece of a copy
    lib.add_video_file("c.mp4", "a clip");
    const std::string before = lib.dump();
    const std::vector<std::string> names = {"a.jpg", "b.png", "c.mp4"};
    std::vector<std::string> assets;
    for (const auto& n : names) assets.push_back(lib.asset_of_path(n));
    const auto plan = preview(lib, assets);
    // Created after the preview and kept to the end of the loop body, so the moves into the
    // recovery folder and the moves back both meet the refusal.
    test::RefusingDrive drive(refused);
    // The counter keeps running from one case to the next, so only the difference from this value
    // means anything.
    const int refusals = test::refused_renames.load();

    auto applied = apply_media_delete(lib.db(), plan["plan_id"], true);
    ASSERT_TRUE(applied) << label << ": " << applied.error().full_text();
    // One refusal for each file proves that the fallback was really taken; without this check the
    // test could pass on ordinary renames.
    EXPECT_EQ(test::refused_renames.load() - refusals, 3) << label;
    for (const auto& n : names) EXPECT_FALSE(fs::exists(lib.path_of(n))) << label << ": " << n;
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash WHERE state='trashed'"), 3) << label;
    for (const auto& id : applied.value()["recovery_ids"]) {
      const fs::path copy = lib.db().query_text("SELECT trash_path FROM media_trash WHERE id=?1", id.get<std::string>()).value();
      // A single link shows that no second name for the file was left behind by the move.
      EXPECT_EQ(fs::hard_link_count(copy), 1u) << label;
      auto restored = restore_recovery_entry(lib.db(), id.get<std::string>());
      ASSERT_TRUE(restored) << label << ": " << restored.error().full_text();
    }
    EXPECT_EQ(lib.dump(), before) << label;
    EXPECT_EQ(read_text_file(lib.path_of("a.jpg")), "first picture") << label;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
    EXPECT_TRUE(read_text_file(lib.path_of("b.png")) == std::string(3 << 20, 'b')) << label;
    EXPECT_EQ(read_text_file(lib.path_of("c.mp4")), "a clip") << label;
    // The last restore also clears away the recovery folder itself.
    EXPECT_FALSE(fs::exists(lib.folder() / kTrashDirName)) << label;
  }
}

TEST(Apply, OnARefusingDriveAFailedRowRemovalStillMovesEveryFileBack) {
  for (const auto refused : test::kEveryRefusal) {
    const std::string label = test::name_of(refused);
    RecoveryLibrary lib;
    lib.add_image_file("a.jpg", "a");
    lib.add_image_file("b.jpg", "b");
    lib.add_image_file("c.jpg", "c");
    std::vector<std::string> assets = {lib.asset_of_path("a.jpg"), lib.asset_of_path("b.jpg"), lib.asset_of_path("c.jpg")};
    const auto plan = preview(lib, assets);
    std::sort(assets.begin(), assets.end());
    // The second candidate in plan order fails after its file has moved and before the third is
    // touched, which is where the two moves each way come from.
    const auto failing = lib.db().query_int64("SELECT legacy_image_id FROM media_assets WHERE id=?1", assets[1]).value();
    lib.db().execute_batch("CREATE TRIGGER refuse BEFORE DELETE ON images WHEN OLD.id = " + std::to_string(failing) +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::string before = lib.dump();
    test::RefusingDrive drive(refused);
    const int refusals = test::refused_renames.load();
    EXPECT_EQ(failure_of(apply_media_delete(lib.db(), plan["plan_id"], false)), "refused") << label;
    // Two moves into the recovery folder, two moves back.
    EXPECT_EQ(test::refused_renames.load() - refusals, 4) << label;
    // Each file was written with the first letter of its name as content, so a mix-up between
    // files would be noticed too.
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) EXPECT_EQ(read_text_file(lib.path_of(n)), std::string(1, n[0])) << label;
    EXPECT_EQ(lib.dump(), before) << label;
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM media_trash WHERE state='prepared'"), 3) << label;
    // Counts regular files only, since empty entry folders may remain after the undo.
    std::size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(lib.folder() / kTrashDirName)) left += e.is_regular_file();
    EXPECT_EQ(left, 0u) << label << ": no copy stays in the recovery folders";
  }
}

TEST(Restore, RemovesTheEmptiedTrashFoldersAndNothingThatHoldsAFile) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  lib.add_image_file("b.jpg", "b");
  const auto plan = preview(lib, {lib.asset_of_path("a.jpg"), lib.asset_of_path("b.jpg")});
  auto applied = apply_media_delete(lib.db(), plan["plan_id"], false);
  ASSERT_TRUE(applied) << applied.error().full_text();
  const std::string first = applied.value()["recovery_ids"][0], second = applied.value()["recovery_ids"][1];
  const fs::path trash = lib.folder() / kTrashDirName;

  ASSERT_TRUE(restore_recovery_entry(lib.db(), first));
  // An entry's own folder goes as soon as its file has left it.
  EXPECT_FALSE(fs::exists(trash / first));
  EXPECT_TRUE(fs::is_directory(trash / second)) << "the other entry's folder keeps .zelm-trash";

  // A file that the application did not put there must survive, and it keeps its folder in place
  // when the entry is restored.
  write_text_file(trash / second / "note.txt", "the user's");
  ASSERT_TRUE(restore_recovery_entry(lib.db(), second));
  EXPECT_EQ(read_text_file(trash / second / "note.txt"), "the user's");

  fs::remove(trash / second / "note.txt");
  // This entry is made while the second entry's folder still exists, so .zelm-trash holds two
  // folders for a moment.
  lib.add_image_file("c.jpg", "c");
  const auto again = apply_media_delete(lib.db(), preview(lib, {lib.asset_of_path("c.jpg")})["plan_id"], false);
  ASSERT_TRUE(again) << again.error().full_text();
  // Removes a directory only if it is empty. Afterwards the folder of c.jpg is the last one, so
  // restoring it must take .zelm-trash away as well.
  fs::remove(trash / second);
  ASSERT_TRUE(restore_recovery_entry(lib.db(), again.value()["recovery_ids"][0].get<std::string>()));
  EXPECT_FALSE(fs::exists(trash));
  EXPECT_EQ(read_text_file(lib.path_of("c.jpg")), "c");
}

// A library with one image already in the recovery folder, for tests that begin at the restore.
// The constructor throws on failure because the fatal assertions of googletest cannot be used in a
// constructor.
struct TrashedImage {
  RecoveryLibrary lib;
  std::string recovery_id;
  fs::path trash_path;
  TrashedImage() {
    lib.add_image_file("a.jpg", "content");
    const auto plan = preview(lib, {lib.asset_of_path("a.jpg")});
    auto applied = apply_media_delete(lib.db(), plan["plan_id"], false);
    if (!applied) throw std::runtime_error(applied.error().full_text());
    recovery_id = applied.value()["recovery_ids"][0];
    trash_path = lib.db().query_text("SELECT trash_path FROM media_trash WHERE id=?1", recovery_id).value();
  }
};

TEST(Restore, RefusesUnsafeStatesAndLeavesEverythingAsItWas) {
  // Each case spoils one precondition. "Content" has the length of "content", so a changed copy
  // must be found by its hash.
  const struct {
    const char* name;
    std::function<void(TrashedImage&)> arrange;
    std::string expected;
  } cases[] = {
      {"copy changed", [](TrashedImage& t) { write_text_file(t.trash_path, "Content"); },
       "recovery copy changed; refusing unsafe restore"},
      {"original occupied", [](TrashedImage& t) { write_text_file(t.lib.path_of("a.jpg"), "new file"); },
       "original path is occupied; refusing to overwrite it"},
      {"purged",
       [](TrashedImage& t) { t.lib.db().execute("UPDATE media_trash SET state='purged' WHERE id=?1", t.recovery_id); },
       "This file was permanently removed after 30 days and can no longer be restored"},
      {"copy missing", [](TrashedImage& t) { fs::remove(t.trash_path); }, "recovery copy is missing"},
      {"copy is a directory",
       [](TrashedImage& t) {
         // A directory at the path of the copy is treated like a missing one, since only a regular
         // file can be restored.
         fs::remove(t.trash_path);
         fs::create_directory(t.trash_path);
       },
       "recovery copy is missing"},
  };
  for (const auto& c : cases) {
    TrashedImage t;
    c.arrange(t);
    // Taken after the arrangement, so the comparison shows what the refused restore did and not
    // what the case set up.
    const std::string before = t.lib.dump();
    // In one case the copy is already absent, so the check is that its presence does not change.
    const bool copy_was_there = fs::exists(t.trash_path);
    EXPECT_EQ(failure_of(restore_recovery_entry(t.lib.db(), t.recovery_id)), c.expected) << c.name;
    EXPECT_EQ(t.lib.dump(), before) << c.name;
    EXPECT_EQ(fs::exists(t.trash_path), copy_was_there) << c.name;
  }
}

// The trigger rejects the change of state in the journal, by which time the file is already back
// at its original path. The restore must then undo its own move and its restored rows.
TEST(Restore, AFailureAfterTheRenamePutsTheFileBackIntoTheTrash) {
  TrashedImage t;
  t.lib.db().execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE OF state ON media_trash BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(failure_of(restore_recovery_entry(t.lib.db(), t.recovery_id)), "refused");
  EXPECT_TRUE(fs::is_regular_file(t.trash_path));
  EXPECT_FALSE(fs::exists(t.lib.path_of("a.jpg")));
  EXPECT_EQ(t.lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", t.recovery_id), "trashed");
  // The image row written during the restore was rolled back with the rest.
  EXPECT_EQ(count(t.lib, "SELECT COUNT(*) FROM images"), 0);
}

TEST(Restore, PhotosDeletionsAreRefusedWithTheirInstructions) {
  RecoveryLibrary lib;
  const auto r = restore_recovery_entry(lib.db(), "photos-delete-123");
  // The prefix of the id alone decides: this library has no such journal entry, yet the answer is
  // the instructions and not an unknown id. Finding the text at position 0 means that the message
  // begins with it.
  EXPECT_EQ(failure_of(r).rfind("Open Photos > Recently Deleted", 0), 0u);
}

TEST(Restore, APreparedEntryWhoseFileNeverMovedIsMarkedRestored) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  const auto plan = preview(lib, {lib.asset_of_path("a.jpg")});
  // Stops between committing the journal and moving the first file, which leaves a prepared entry
  // while the picture is still in its place.
  set_fault_hook_for_tests([](std::string_view point) {
    if (point == "apply.journal_committed") throw std::runtime_error("stopped");
  });
  EXPECT_FALSE(apply_media_delete(lib.db(), plan["plan_id"], false));
  set_fault_hook_for_tests({});
  const auto id = lib.db().query_text("SELECT id FROM media_trash").value();
  // There is no copy to bring back here. The restore sees the file at its original path and only
  // closes the entry.
  auto restored = restore_recovery_entry(lib.db(), id);
  ASSERT_TRUE(restored) << restored.error().full_text();
  EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash"), "restored");
  EXPECT_EQ(read_text_file(lib.path_of("a.jpg")), "a");
}

TEST(Restore, RevivesOnlySegmentsWhoseVectorsCameBack) {
  TrashedImage t;
  auto& db = t.lib.db();
  const auto asset = db.query_text("SELECT asset_id FROM media_trash WHERE id=?1", t.recovery_id).value();
  // The segments below refer to this model, so its row has to come first.
  db.execute(
      "INSERT INTO embedding_models (id, dimensions, distance_metric, normalization, preprocessing_version, created_at) "
      "VALUES ('m', 1152, 'l2', 'l2', '1', 0)");
  // Both segments start out deleted at time 5 with revision 4, and the type also serves as the id.
  for (const char* type : {"global", "face"})
    db.execute(
        "INSERT INTO media_segments (id, asset_id, segment_type, model_id, revision, created_at, updated_at, deleted_at) "
        "VALUES (?1, ?2, ?1, 'm', 4, 0, 0, 5)",
        type, asset);
  // Packs two counters into one number: 101 after the restore means one image and one indexed
  // image.
  const auto before_counts = db.query_int64("SELECT images_count * 100 + indexed_count FROM folders");
  ASSERT_TRUE(restore_recovery_entry(db, t.recovery_id));
  // The picture's vector returns with its rows, so the global segment is live again with its
  // revision raised from 4 to 5. The face segment has no vector to return and keeps its old
  // revision and deletion time.
  EXPECT_EQ(db.query_int64("SELECT revision FROM media_segments WHERE id='global' AND deleted_at IS NULL"), 5);
  EXPECT_EQ(db.query_int64("SELECT revision FROM media_segments WHERE id='face' AND deleted_at = 5"), 4);
  // A restore queues nothing in the outbox.
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(before_counts, 0);
  EXPECT_EQ(db.query_int64("SELECT images_count * 100 + indexed_count FROM folders"), 101);
}

TEST(DeleteSingleMedia, DeletesAFavouriteWithoutAFlagAndReportsFailuresWithItsOwnRecord) {
  RecoveryLibrary lib;
  const auto favourite = lib.add_image_file("a.jpg", "a", true);
  const auto video = lib.add_video_file("v.mp4", "v");
  const auto paired = lib.add_image_file("b.jpg", "b");
  // The twin lies on disk without a library row, so it counts as a companion outside the selection
  // and b.jpg cannot be deleted alone.
  write_text_file(lib.path_of("b.dng"), "raw twin");
  EXPECT_TRUE(delete_legacy_media(lib.library_dir(), "image", favourite).ok());
  EXPECT_TRUE(delete_legacy_media(lib.library_dir(), "video", video).ok());
  EXPECT_FALSE(fs::exists(lib.path_of("a.jpg")));
  EXPECT_FALSE(fs::exists(lib.path_of("v.mp4")));
  // One failure is a refused picture and the other an id that does not exist. The record names the
  // operation by kind, while the display text and the advice are the same for both.
  const struct {
    const char* kind;
    std::int64_t id;
    const char* operation;
  } failures[] = {{"image", paired, "delete_image"}, {"video", 999, "delete_video"}};
  for (const auto& f : failures) {
    auto r = delete_legacy_media(lib.library_dir(), f.kind, f.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().method_name, f.operation);
    EXPECT_EQ(r.error().display_message, "Could not complete deletion operation");
    EXPECT_EQ(r.error().action, "Please check file permissions and try again");
  }
  EXPECT_EQ(read_text_file(lib.path_of("b.jpg")), "b");
}

TEST(RecoveryPath, ValidatesTheJournalledLocation) {
  RecoveryLibrary lib;
  const std::string id = "0b7c5a4e-2f1d-4c3b-9a8e-7d6c5b4a3f21";
  // Neither the picture nor a copy is created, only the folder for the entry, since this check
  // concerns the location and not the files.
  const fs::path original = lib.folder() / "a.jpg";
  const fs::path good = lib.folder() / ".zelm-trash" / id / "a.jpg";
  fs::create_directories(good.parent_path());
  EXPECT_NO_THROW(recovery_path(id, original, good));
  // Returns a marker when nothing is thrown, so a refusal that fails to happen shows up as a
  // readable difference.
  const auto error = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<ok>";
  };
  EXPECT_EQ(error([&] { recovery_path("not-a-uuid", original, good); }), "invalid recovery identity");
  EXPECT_EQ(error([&] { recovery_path(id, "a.jpg", good); }), "recovery paths must be absolute");
  EXPECT_EQ(error([&] { recovery_path(id, original, lib.folder() / ".zelm-trash" / id / "b.jpg"); }),
            "recovery path does not match its journal entry");
  // Here the two paths agree with each other, but the folder that should hold them does not exist,
  // which is taken as a drive that is not connected.
  EXPECT_EQ(error([&] { recovery_path(id, lib.folder() / "gone" / "a.jpg", lib.folder() / "gone" / ".zelm-trash" / id / "a.jpg"); }),
            "original drive is unavailable");

  // The trash folder swapped for a link to another directory.
  fs::rename(lib.folder() / ".zelm-trash", lib.folder() / "moved");
  fs::create_directory_symlink(lib.folder() / "moved", lib.folder() / ".zelm-trash");
  // The same arguments were accepted above, and the path still resolves through the link. Only
  // looking at .zelm-trash itself reveals that it is no longer a real directory.
  EXPECT_EQ(error([&] { recovery_path(id, original, good); }), "recovery directory is unsafe");
}

}  // namespace
}  // namespace kestrova::recovery
