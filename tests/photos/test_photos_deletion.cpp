// Photos deletion in process, against the scripted Photos library: the streamed fingerprint
// against the whole text, what changes a fingerprint, preview refusals, apply with its receipt
// states (deleted, failed, unknown), one delete request per plan, a local removal that fails
// halfway, and the history item.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/library_dir.h"
#include "base/logging.h"
#include "fake_photos/fake_photos.h"
#include "photos/photos_bridge.h"
#include "photos/photos_deletion.h"
#include "photos/photos_handoffs.h"
#include "photos/photos_requests.h"
#include "photos/photos_scan.h"
#include "photos/photos_sources.h"
#include "recovery/recovery_services.h"
#include "support/paths.h"

namespace kestrova::photos {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Exercises Photos deletion from preview to apply and status against a scripted Photos library and
// a real library database. A test makes a plan with preview(), applies it, then compares two
// records: the rows left in the database and the requests the fake received. The directory, the
// fake and the source folder are shared by the tests, while the connection is opened anew for each
// one. SetUp therefore has to undo what earlier tests changed: knobs, scripted assets, missing
// rows, favourites, plans and receipts. Anything else a test adds to the schema, such as a
// trigger, it must drop itself.
class PhotosDeletionTest : public ::testing::Test {
 protected:
  // The media hooks read the process's one library directory: the tests share one library,
  // and each starts by scanning the full scripted library back in.
  void SetUp() override {
    // gtest builds a new fixture object for each test, so members cannot carry the shared library
    // over. The function's statics do, and they are copied into the members on every run.
    static test::TempDir* dir = nullptr;
    static std::shared_ptr<test::FakePhotos> fake;
    static std::int64_t folder_id = 0;
    if (!dir) {
      dir = new test::TempDir();
      // Kept for the whole process (the hooks hold its path), removed when the process exits.
      std::atexit([] { delete dir; });
      fake = std::make_shared<test::FakePhotos>();
      ASSERT_EQ(library_dir::set_app_data_dir(dir->path()), std::nullopt);
      install_photos_media_hooks();
      install_photos_handoffs();
      fs::create_directories(dir->path() / "thumbnails");
      // The fake needs its assets and must be the installed bridge before the source is added,
      // because adding a source goes through the bridge.
      fake->set_library(library_assets(), {});
      install_photos_bridge(fake);
      folder_id = add_apple_photos_source(dir->path(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
    }
    dir_ = dir;
    fake_ = fake;
    folder_id_ = folder_id;
    fake_->set_knobs({});
    fake_->set_library(library_assets(), {});
    install_photos_bridge(fake_);
    // The scan brings back rows for assets that an earlier test deleted. It needs the restored
    // library and the bridge in place first.
    scan_apple_photos_source(dir_->path(), folder_id_, nullptr);
    // Drops the requests made by the scan, so requests_of() counts only what the test body caused.
    fake_->clear_requests();
    auto opened = db::open_library_database(dir_->path());
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    // A receipt left in the submitted state would make a later apply over the same asset refuse,
    // and leftover plans would break the tests that count them from zero.
    db().execute_batch(
        "DELETE FROM favorite_images; DELETE FROM apple_photos_deletions; DELETE FROM deletion_plans; "
        "DELETE FROM apple_photos_organization_jobs;");
  }
  // Closes this test's connection and withdraws the fake. The directory and its database stay,
  // which is why SetUp installs the fake again each time.
  void TearDown() override {
    db_.reset();
    install_photos_bridge(nullptr);
  }
  // Three assets with times 100 seconds apart. The order matters: one test rebuilds the library
  // from entries 0 and 1 to leave out P3.
  static std::vector<test::FakePhotoAsset> library_assets() {
    return {{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0},
            {.id = "P2", .filename = "p2.jpg", .created_at = 1600000100.0, .modified_at = 1600000100.0},
            {.id = "P3", .filename = "p3.jpg", .created_at = 1600000200.0, .modified_at = 1600000200.0}};
  }

  db::Db& db() { return *db_; }
  // Turns a Photos local id into the media asset id that previews take. The locator is built from
  // the Photos row's own id, not from local_id, hence the join. Removed assets are skipped, and
  // value() throws when no row matches, so a wrong id stops the test at once.
  std::string asset(const std::string& local_id) {
    return db()
        .query_text(
            "SELECT a.id FROM media_assets a JOIN apple_photos_assets p ON a.locator='apple-photos://'||p.id WHERE "
            "p.local_id=?1 AND a.deleted_at IS NULL",
            local_id)
        .value();
  }
  // Gives the images row id, which favourites and groups refer to. It is a different id from the
  // one asset() returns, though both are found through the same locator.
  std::int64_t image(const std::string& local_id) {
    return db()
        .query_int64(
            "SELECT i.id FROM images i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id WHERE p.local_id=?1",
            local_id)
        .value();
  }
  // Returns the recorded requests for one action in the order they were recorded. A request
  // without an action counts as an empty one instead of throwing.
  std::vector<json> requests_of(const std::string& action) {
    std::vector<json> out;
    const auto all = fake_->requests();
    for (const auto& r : all)
      if (r.value("action", "") == action) out.push_back(r);
    return out;
  }
  // Reads the fingerprints stored with the plan rather than computing them again. Sorting by asset
  // id makes two plans over the same assets comparable position by position.
  std::vector<std::string> fingerprints(const std::string& plan) {
    std::vector<std::string> out;
    auto rows = db().prepare("SELECT fingerprint FROM deletion_plan_items WHERE plan_id=?1 ORDER BY asset_id");
    // SQLite numbers bound parameters from 1 but result columns from 0.
    rows.bind(1, plan);
    while (rows.step()) out.push_back(rows.column_text(0));
    return out;
  }
  // Makes a plan and returns its id. A missing record marks the test as failed and gives an empty
  // id, but does not stop the test.
  std::string preview(const std::vector<std::string>& local_ids) {
    std::vector<std::string> ids;
    for (const auto& l : local_ids) ids.push_back(asset(l));
    auto record = preview_photos_deletion(db(), ids);
    EXPECT_TRUE(record.has_value());
    return record ? (*record)["plan_id"].get<std::string>() : "";
  }
  // Returns the message apply threw, or an empty string when it went through, so a test expecting
  // a refusal also fails if the plan was applied. The result itself is dropped; tests that need it
  // call apply directly.
  std::string apply_error(const std::string& plan, bool include_favorites = false) {
    try {
      apply_photos_deletion(db(), plan, include_favorites);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Also used for yes/no conditions, which SQLite returns as 1 or 0. No value becomes -1, which no
  // row count can equal.
  std::int64_t count(const std::string& sql) { return db().query_int64(sql).value_or(-1); }

  test::TempDir* dir_ = nullptr;
  std::shared_ptr<test::FakePhotos> fake_;
  std::int64_t folder_id_ = 0;
  std::optional<db::Db> db_;
};

// Fingerprints one asset in two ways: from the candidate and entry, and from the snapshot text
// passed in as a whole. Both must build the same text byte for byte, or a plan made one way would
// not match a check made the other way.
TEST_F(PhotosDeletionTest, StreamedFingerprintEqualsTheWholeText) {
  // Quotes, backslashes and control bytes are escaped twice on the way into the fingerprint.
  db().execute("UPDATE images SET hash='a\"b\\c'||char(10)||char(1)||char(9)||char(127) WHERE id=?1", image("P1"));
  // Makes the candidate a favourite, to agree with the literal true passed to the whole-text
  // version below.
  db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", image("P1"));
  auto candidates = resolve_photos_deletion_assets(db(), {asset("P1")});
  ASSERT_TRUE(candidates);
  const auto& c = candidates->front();
  EXPECT_TRUE(c.favorite);
  // The nested keys are given out of order on purpose. The json type keeps object keys sorted, so
  // "a" comes before "b" on both sides, and the control character has to be escaped there as well.
  const json entry = {{"id", "P1"}, {"deletable", true}, {"z", {{"b", 1}, {"a", "\u0002"}}}};
  const std::string snapshots = photos_recovery_snapshots(db(), "P1");
  // Looks for a backslash followed by the letter n, not for a line break. Finding it shows that
  // the newline put into the hash reached the snapshot already escaped once, so the comparison
  // does cover double escaping.
  EXPECT_NE(snapshots.find("\\n"), std::string::npos);
  EXPECT_EQ(photos_deletion_fingerprint(c, entry),
            photos_deletion_fingerprint_of(c.asset_id, c.local_id, c.folder_id, c.locator, snapshots, true, entry));
}

TEST_F(PhotosDeletionTest, FingerprintsFollowRowsAndEntriesButNotFileNames) {
  // Two previews of the same unchanged assets get different plan ids but equal fingerprints, so a
  // fingerprint cannot depend on the plan.
  const std::string first = preview({"P1", "P2"});
  const std::string second = preview({"P1", "P2"});
  EXPECT_NE(first, second);
  // The 14 characters of "photos-delete-" plus 36 more.
  EXPECT_EQ(first.size(), 50u);
  EXPECT_EQ(fingerprints(first), fingerprints(second));

  db().execute("UPDATE apple_photos_assets SET filename='renamed.jpg' WHERE local_id='P1'");
  EXPECT_EQ(fingerprints(preview({"P1", "P2"})), fingerprints(first));

  // Either position may differ, since the order follows media asset ids and P1 need not come
  // first. Both plans must hold two items for the indexes to be valid.
  const auto changed = [&](const std::string& plan) { return fingerprints(plan)[0] != fingerprints(first)[0] ||
                                                           fingerprints(plan)[1] != fingerprints(first)[1]; };
  db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", image("P1"));
  EXPECT_TRUE(changed(preview({"P1", "P2"})));
  // Without this the favourite alone would still make changed() true, and the group check below
  // would prove nothing.
  db().execute("DELETE FROM favorite_images");
  db().execute("INSERT INTO groups(name,folder_id) VALUES('g',?1)", folder_id_);
  // The rowid is that of the group just inserted. image() only runs a SELECT, so the result does
  // not depend on which argument is evaluated first.
  db().execute("INSERT INTO group_images(group_id,image_id) VALUES(?1,?2)", db().last_insert_rowid(), image("P2"));
  EXPECT_TRUE(changed(preview({"P1", "P2"})));
}

TEST_F(PhotosDeletionTest, PreviewRefusesBadSelectionsBeforeAnythingIsWritten) {
  std::vector<std::string> many;
  // One more than the limit of 100. None of these ids exists, so getting the size message shows
  // that the count is checked before any lookup.
  for (int i = 0; i < 101; ++i) many.push_back("id" + std::to_string(i));
  struct Case {
    std::vector<std::string> ids;
    test::FakePhotosKnobs knobs;
    std::string error;
  } cases[] = {
      {{}, {}, "select between 1 and 100 assets"},
      {many, {}, "select between 1 and 100 assets"},
      {{asset("P1"), asset("P1")}, {}, "asset IDs must be unique"},
      {{"no-such-asset"}, {}, "Query returned no rows"},
      {{asset("P1")}, {.deletable = false}, "Photos does not permit deletion of one or more selected assets"},
      {{asset("P1")}, {.fail_action = "inspect_delete", .fail_message = "Apple Photos is available on macOS only"},
       "Apple Photos is available on macOS only"},
  };
  for (const auto& c : cases) {
    fake_->set_knobs(c.knobs);
    try {
      preview_photos_deletion(db(), c.ids);
      // Reached only when the preview did not throw. It records the failure with the expected text
      // and lets the remaining cases run.
      ADD_FAILURE() << c.error;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // SetUp emptied the table, so zero means that none of the cases left a plan behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_plans"), 0);
}

TEST_F(PhotosDeletionTest, ApplySendsOneDeleteAndRemovesTheRowsOnce) {
  db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", image("P1"));
  std::vector<std::string> ids = {asset("P1"), asset("P2")};
  auto record = preview_photos_deletion(db(), ids);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["warning"], std::string(kPhotosDeletionWarning));
  EXPECT_EQ((*record)["items"][0]["zelm_favorite"], true);
  EXPECT_EQ((*record)["items"][0]["favorite"], true);
  EXPECT_EQ((*record)["items"][1]["favorite"], false);
  EXPECT_EQ((*record)["bytes_reclaimed_now"], 0);
  const std::string plan = (*record)["plan_id"];

  // P1 is a favourite and the flag defaults to false, so apply refuses before it sends a delete.
  // The refusal does not use up the plan: the same one is applied below.
  EXPECT_EQ(apply_error(plan), "selection contains favorites; explicitly include favorites or change the selection");
  EXPECT_TRUE(requests_of("delete").empty());

  // Taken after the favourite was added, so whatever that queued is already in the sum and only
  // work caused by the apply could change it.
  const std::int64_t jobs_before = count("SELECT SUM(desired_revision) FROM apple_photos_organization_jobs");
  json result = apply_photos_deletion(db(), plan, true);
  EXPECT_EQ(result["applied"], true);
  EXPECT_FALSE(result.contains("already_applied"));
  // Sent in the plan's order (by media asset id), which need not be P1, P2.
  auto deleted = fake_->library_json()["recently_deleted"].get<std::vector<std::string>>();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_assets WHERE local_id IN ('P1','P2')"), 0);
  // Three images were scanned in and two were deleted, which leaves one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE folder_id=" + std::to_string(folder_id_)), 1);
  EXPECT_GT(count("SELECT applied_at FROM deletion_plans WHERE id='" + plan + "'"), 0);
  // Removing the favourite with the asset is not mirrored back to Photos.
  EXPECT_EQ(count("SELECT SUM(desired_revision) FROM apple_photos_organization_jobs"), jobs_before);

  // Applying a finished plan again succeeds and says so. The request count below is still 1, so
  // Photos was not asked a second time.
  json again = apply_photos_deletion(db(), plan, true);
  EXPECT_EQ(again["already_applied"], true);
  EXPECT_EQ(requests_of("delete").size(), 1u);
  ASSERT_EQ(requests_of("delete")[0]["include_favorites"], true);

  // The status call adds its fields to the item it is given and keeps those already there, which
  // "kept" checks.
  json item = {{"id", plan}, {"kept", 1}};
  photos_deletion_status(db(), item);
  EXPECT_EQ(item, json({{"id", plan},
                        {"kept", 1},
                        {"recovery_provider", "apple_photos"},
                        {"operation", "photos_recently_deleted"},
                        {"restore_supported", false},
                        {"restore_instructions", recovery::kPhotosRestoreInstructions},
                        {"mutation_state", "deleted"},
                        {"error", nullptr}}));
  // Ids without the exact prefix are left as they are. The second one differs only in its capital
  // letter, so the match is case-sensitive.
  for (const char* untouched : {"trash-1", "Photos-delete-x", ""}) {
    json other = {{"id", untouched}};
    photos_deletion_status(db(), other);
    EXPECT_EQ(other, json({{"id", untouched}}));
  }
  // The bare prefix does count as a Photos plan id, so it ends in a database error instead of
  // being left untouched.
  json bare = {{"id", "photos-delete-"}};
  EXPECT_THROW(photos_deletion_status(db(), bare), db::Error);
}

TEST_F(PhotosDeletionTest, UnknownOutcomeIsOnlyEverAskedAboutAgain) {
  const std::string plan = preview({"P3"});
  fake_->set_knobs({.delete_state = ""});
  // rfind with position 0 tests only the start of the message, so the wording after it is not
  // pinned.
  EXPECT_EQ(apply_error(plan).rfind("Photos deletion outcome is unconfirmed.", 0), 0u);
  EXPECT_EQ(db().query_text("SELECT state FROM apple_photos_deletions WHERE plan_id=?1", plan), "submitted");
  // Another plan over the same asset waits for this one.
  fake_->set_library(library_assets(), {});
  // This preview needs P3 in the scripted library again, which is why the library was reset just
  // before.
  const std::string other = preview({"P3"});
  EXPECT_EQ(apply_error(other), "A deletion for these Photos assets is already pending. Check Photos and sync first.");

  // The scripted library did delete it; the next apply confirms that without a second delete.
  fake_->set_library({library_assets()[0], library_assets()[1]}, {});
  // The first plan is applied again while its receipt is still "submitted". Apply then only
  // inspects, finds P3 gone and finishes the local removal.
  json result = apply_photos_deletion(db(), plan, false);
  EXPECT_EQ(result["applied"], true);
  EXPECT_EQ(requests_of("delete").size(), 1u);
  auto inspections = requests_of("inspect_delete");
  ASSERT_FALSE(inspections.empty());
  // The asset may be gone by now, so this inspection has to accept a missing one instead of
  // treating it as an error.
  EXPECT_EQ(inspections.back()["allow_missing"], true);
  EXPECT_EQ(db().query_text("SELECT state FROM apple_photos_deletions WHERE plan_id=?1", plan), "deleted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_assets WHERE local_id='P3'"), 0);
}

TEST_F(PhotosDeletionTest, RefusedDeletionIsFinal) {
  const std::string plan = preview({"P2"});
  fake_->set_knobs({.delete_state = "failed"});
  EXPECT_EQ(apply_error(plan),
            "Photos did not complete deletion: Photos did not delete the selected assets. Sync and create a new "
            "preview before retrying.");
  // The receipt holds only the bare reason. The message from apply wraps it in a prefix and the
  // advice to sync.
  EXPECT_EQ(db().query_text("SELECT error FROM apple_photos_deletions WHERE plan_id=?1", plan),
            "Photos did not delete the selected assets");
  // The second refusal comes from the stored receipt: the delete count below stays at 1.
  EXPECT_EQ(apply_error(plan),
            "The earlier Photos deletion did not complete. Sync and create a new preview before retrying.");
  EXPECT_EQ(requests_of("delete").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_assets WHERE local_id='P2'"), 1);
}

TEST_F(PhotosDeletionTest, FailedLocalRemovalKeepsEveryRowAndTheNextScanFinishesIt) {
  const std::string plan = preview({"P1"});
  // Makes marking the plan as applied fail after Photos has already deleted the asset. In SQLite,
  // ABORT undoes only the failing statement, so the surviving rows checked below show that the
  // rest of the removal was undone too.
  db().execute_batch(
      "CREATE TRIGGER fail_removal BEFORE UPDATE OF applied_at ON deletion_plans BEGIN SELECT RAISE(ABORT,'disk full'); END;");
  EXPECT_EQ(apply_error(plan), "disk full");
  // The receipt outlives the failed removal. It is what lets the later step finish without asking
  // Photos to delete again.
  EXPECT_EQ(db().query_text("SELECT state FROM apple_photos_deletions WHERE plan_id=?1", plan), "deleted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_assets WHERE local_id='P1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id=" + std::to_string(image("P1"))), 1);
  EXPECT_EQ(count("SELECT applied_at IS NULL FROM deletion_plans WHERE id='" + plan + "'"), 1);
  EXPECT_EQ(count("SELECT inbound FROM apple_photos_organization_control"), 0);

  // The trigger sits in the database all these tests share. Left in place, it would block the
  // retry here and applies in later tests.
  db().execute_batch("DROP TRIGGER fail_removal;");
  reconcile_photos_deletion_receipts(db());
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_assets WHERE local_id='P1'"), 0);
  EXPECT_EQ(count("SELECT applied_at IS NOT NULL FROM deletion_plans WHERE id='" + plan + "'"), 1);
  EXPECT_EQ(requests_of("delete").size(), 1u);
}

TEST_F(PhotosDeletionTest, AnUnconfirmedOutcomeDuringAScanIsLoggedAndTheScanGoesOn) {
  const std::string plan = preview({"P1"});
  db().execute_batch(
      "CREATE TRIGGER fail_removal BEFORE UPDATE OF applied_at ON deletion_plans BEGIN SELECT RAISE(ABORT,'disk full'); END;");
  EXPECT_EQ(apply_error(plan), "disk full");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  logging::add_sink_for_tests(sink);
  // The trigger is still active, so the scan meets the same "disk full" error while settling the
  // receipt. It must log that and carry on.
  EXPECT_NO_THROW(scan_apple_photos_source(dir_->path(), folder_id_, nullptr));
  // Detached before the successful retry, so the buffer holds only what was logged up to the end
  // of the scan.
  logging::remove_sink_for_tests(sink);
  db().execute_batch("DROP TRIGGER fail_removal;");
  reconcile_photos_deletion_receipts(db());
  const auto lines = sink->last_formatted();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Apple Photos deletion outcome remains unconfirmed; check Photos and sync again: disk full") !=
           std::string::npos;
  }));
  // The scan finished its later steps.
  EXPECT_EQ(count("SELECT last_error IS NULL AND last_scan IS NOT NULL FROM apple_photos_sources WHERE folder_id=" +
                  std::to_string(folder_id_)),
            1);
  EXPECT_EQ(count("SELECT applied_at IS NOT NULL FROM deletion_plans WHERE id='" + plan + "'"), 1);
}

TEST_F(PhotosDeletionTest, ExpiredPlanWithoutReceiptIsRefusedBeforePhotosIsAsked) {
  const std::string plan = preview({"P1"});
  // A moment just after the epoch, long past in any unit. No apply has run yet, so the plan has no
  // receipt.
  db().execute("UPDATE deletion_plans SET expires_at=1 WHERE id=?1", plan);
  EXPECT_EQ(apply_error(plan), "preview expired; preview again before applying");
  EXPECT_TRUE(requests_of("delete").empty());
  EXPECT_EQ(requests_of("inspect_delete").size(), 1u);  // the preview's own
}

}  // namespace
}  // namespace kestrova::photos
