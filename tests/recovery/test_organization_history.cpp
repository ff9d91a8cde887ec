/*
 * Drives the undo history for organization edits against a temporary library, from capture through
 * record to undo. The edit helper makes each change and history_ids reads the entries back oldest
 * first, so tests address them by index. From there the tests undo entries and compare row
 * snapshots, queued jobs and the history page with what they held before. Order matters: while two
 * edits touch the same rows of one image, the newer has to be undone before the older. Refused
 * undos are checked for their message and for leaving the data untouched.
 */
#include "recovery/organization_history.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "folders/jobs.h"
#include "media/images.h"
#include "recovery/media_trash.h"
#include "recovery/recovery_commands.h"
#include "recovery/recovery_error.h"
#include "recovery/row_snapshots.h"
#include "recovery/recovery_history.h"
#include "support/recovery_library.h"

namespace kestrova::recovery {
namespace {
using test::RecoveryLibrary;
using test::failure_of;

// One edit the way the editors make it: capture, change, record, in one transaction.
void edit(RecoveryLibrary& lib, const std::string& kind, std::int64_t id, const std::string& sql) {
  // Both throws below leave before the commit, so a failed capture or record does not leave a
  // change in the library without its history entry.
  db::Transaction tx(lib.db());
  auto state = capture_organization_state(lib.db(), kind, id);
  if (!state) throw std::runtime_error(state.error().full_text());
  // An empty statement means capture and record run with no change between them.
  if (!sql.empty()) lib.db().execute_batch(sql);
  // The captured state is moved into the recorder, so one capture serves one record.
  if (auto recorded = record_organization_history(lib.db(), std::move(state.value())); !recorded)
    throw std::runtime_error(recorded.error().full_text());
  tx.commit();
}

std::vector<std::string> history_ids(RecoveryLibrary& lib) {
  std::vector<std::string> ids;
  // Edits made within the same clock tick share a created_at; rowid then keeps them in insertion
  // order, so index 0 stays the oldest.
  auto rows = lib.db().prepare("SELECT id FROM organization_history ORDER BY created_at, rowid");
  while (rows.step()) ids.push_back(rows.column_text(0));
  return ids;
}

TEST(OrganizationHistory, AnEditThatChangesNothingLeavesNoEntry) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a");
  edit(lib, "collection_image", image, "");
  // The statement runs but matches no row, so what counts is whether the rows differ, not whether
  // SQL was executed.
  edit(lib, "favorite_image", image, "DELETE FROM favorite_images WHERE image_id = 12345;");
  EXPECT_TRUE(history_ids(lib).empty());
  edit(lib, "favorite_image", image, "INSERT INTO favorite_images (image_id) VALUES (" + std::to_string(image) + ");");
  EXPECT_EQ(history_ids(lib).size(), 1u);
}

TEST(OrganizationHistory, CaptureRefusesUnknownKindsMissingRowsAndOversizedSnapshots) {
  RecoveryLibrary lib;
  EXPECT_EQ(failure_of(capture_organization_state(lib.db(), "album_image", 1)), "unsupported organization recovery kind");
  EXPECT_EQ(failure_of(capture_organization_state(lib.db(), "collection_image", 999)), "Query returned no rows");
  // The limit itself is still accepted and one byte more is refused. This check throws Failure,
  // while capture hands the same message back in its result.
  EXPECT_NO_THROW(check_organization_snapshot_size(kMaxOrganizationSnapshotBytes));
  try {
    check_organization_snapshot_size(kMaxOrganizationSnapshotBytes + 1);
    ADD_FAILURE() << "an oversized snapshot passed";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "organization recovery exceeds safe item size");
  }
  // Through capture: enough collection rows to pass the limit.
  const auto image = lib.add_image_file("a.jpg", "a");
  // There is no commit, so the 12,000 rows stay inside this transaction, where capture on the same
  // connection can see them.
  db::Transaction tx(lib.db());
  for (int i = 0; i < 12'000; ++i)
    lib.db().execute("INSERT INTO collection_images (collection_id, image_id) VALUES (1, ?1)", image);
  EXPECT_EQ(failure_of(capture_organization_state(lib.db(), "collection_image", image)),
            "organization recovery exceeds safe item size");
}

TEST(OrganizationHistory, UndoGoesNewestFirstAndRestoresExactlyTheEditedRows) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a");
  const auto other = lib.add_image_file("b.jpg", "b");
  const auto id = std::to_string(image);
  lib.db().execute("INSERT INTO collections (name, folder_id) VALUES ('second', ?1)", lib.folder_id());
  const auto second = std::to_string(lib.db().last_insert_rowid());
  // Taken before either edit. The first snapshot is what two undos must bring back; the second
  // shows that the neighbouring image's rows were left alone.
  const auto original = organization_snapshot_sql(lib.db(), "collection_images", "image_id", image);
  const auto others = organization_snapshot_sql(lib.db(), "collection_images", "image_id", other);
  jobs::set_clock_for_tests([] { return 1000; });
  // The image starts in collection 1. This edit adds the second collection, and the next one
  // removes collection 1, leaving only the second.
  edit(lib, "collection_image", image,
       "INSERT INTO collection_images (collection_id, image_id) VALUES (" + second + ", " + id + ");");
  jobs::set_clock_for_tests([] { return 2000; });
  edit(lib, "collection_image", image, "DELETE FROM collection_images WHERE image_id = " + id + " AND collection_id = 1;");
  jobs::set_clock_for_tests({});
  const auto ids = history_ids(lib);
  ASSERT_EQ(ids.size(), 2u);

  // The older entry expects the image in both collections, but it is now only in the second, so
  // the undo is refused.
  EXPECT_EQ(failure_of(undo_organization_change(lib.db(), ids[0])),
            "organization changed since this action; undo newer changes first");
  // Putting collection 1 back recreates the state the first edit left behind, which is what lets
  // ids[0] be undone next.
  auto newest = undo_organization_change(lib.db(), ids[1]);
  ASSERT_TRUE(newest) << newest.error().full_text();
  EXPECT_EQ(newest.value(), (nlohmann::json{{"action_id", ids[1]}, {"asset_id", lib.asset_of_path("a.jpg")}, {"undone", true}}));
  ASSERT_TRUE(undo_organization_change(lib.db(), ids[0]));
  EXPECT_EQ(organization_snapshot_sql(lib.db(), "collection_images", "image_id", image), original);
  EXPECT_EQ(organization_snapshot_sql(lib.db(), "collection_images", "image_id", other), others);

  // A second undo only reports.
  const auto before = lib.dump();
  auto again = undo_organization_change(lib.db(), ids[0]);
  ASSERT_TRUE(again);
  // Repeating an undo counts as success with a flag, not as an error, and the equal dumps show
  // that it wrote nothing.
  EXPECT_EQ(again.value()["already_undone"], true);
  EXPECT_EQ(lib.dump(), before);

  // Through restore, with the history page showing the state.
  auto page = library_history_page(lib.db(), 20, 0);
  ASSERT_TRUE(page);
  // Both entries have the same kind and both are undone, so these checks hold whichever one the
  // page lists first.
  EXPECT_EQ(page.value()["items"][0]["batch_id"], "collection_image");
  EXPECT_EQ(page.value()["items"][0]["state"], "undone");
}

TEST(OrganizationHistory, UndoQueuesTheExtensionItsKindNeeds) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a");
  lib.db().execute("UPDATE folders SET non_repeating_groups = 1");
  edit(lib, "group_image", image, "DELETE FROM group_images;");
  edit(lib, "face_image", image, "UPDATE face_images SET is_removed = 1;");
  const auto ids = history_ids(lib);
  // The same entry point takes organization history ids here and media trash ids in the crash
  // tests.
  ASSERT_TRUE(restore_recovery_entry(lib.db(), ids[1]));
  ASSERT_TRUE(restore_recovery_entry(lib.db(), ids[0]));
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM persistent_jobs WHERE dedup_key=?1",
                                 "extend_faces:" + std::to_string(lib.folder_id())),
            1);
  // The payload is searched as text, so the step has to find a row first; without one there would
  // be no column to read.
  auto groups = lib.db().prepare("SELECT payload_json FROM persistent_jobs WHERE dedup_key=?1");
  groups.bind(1, "extend_groups:" + std::to_string(lib.folder_id()));
  ASSERT_TRUE(groups.step());
  EXPECT_NE(groups.column_text(0).find("true"), std::string::npos) << groups.column_text(0);
}

TEST(OrganizationHistory, UndoRefusesObsoleteFaceLabelsAndDeletedImages) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a");
  edit(lib, "face_image", image, "DELETE FROM face_images;");
  // With the embeddings gone, the recorded labels no longer have the detections they were made
  // for.
  lib.db().execute("DELETE FROM face_image_embeddings WHERE image_id = ?1", image);
  const auto face = history_ids(lib)[0];
  EXPECT_EQ(failure_of(undo_organization_change(lib.db(), face)), "face detections changed; cannot restore obsolete labels");
  // The refusal must come before any write: no label returns and no extension job is queued.
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM face_images"), 0);
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM persistent_jobs"), 0);

  edit(lib, "favorite_image", image, "INSERT INTO favorite_images (image_id) VALUES (" + std::to_string(image) + ");");
  // Index 1, because the refused face undo above left its entry in the history.
  const auto favourite = history_ids(lib)[1];
  {
    db::Transaction tx(lib.db());
    images::delete_image_rows(lib.db(), image);
    tx.commit();
  }
  EXPECT_EQ(failure_of(undo_organization_change(lib.db(), favourite)), "Query returned no rows");
  auto page = library_history_page(lib.db(), 20, 0);
  ASSERT_TRUE(page);
  // Entries outlive the image they refer to, and the page must still list them without failing.
  EXPECT_EQ(page.value()["items"].size(), 2u);
}


// Removing a picture from a collection or group and then deleting that collection or group: the
// membership cannot come back. The undo says so in words, changes nothing, and the history page
// stops offering it.
TEST(OrganizationHistory, UndoOfAMembershipWhoseOwnerWasDeletedIsRefusedForGood) {
  // Table and column names cannot be bound as SQL parameters, so they are kept here and formatted
  // into the statements.
  const struct {
    const char* kind;
    const char* owners;
    const char* members;
    const char* owner_column;
    const char* text;
  } cases[] = {
      {"collection_image", "collections", "collection_images", "collection_id",
       "This collection no longer exists, so the change cannot be undone"},
      {"group_image", "groups", "group_images", "group_id", "This group no longer exists, so the change cannot be undone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    RecoveryLibrary lib;
    const auto image = lib.add_image_file("a.jpg", "a");
    lib.db().execute(fmt::format("INSERT INTO {} (name, folder_id) VALUES ('trip', ?1)", c.owners), lib.folder_id());
    const auto owner = lib.db().last_insert_rowid();
    // Inserted directly and not through edit, so the removal below is the only history entry.
    lib.db().execute(fmt::format("INSERT INTO {} ({}, image_id) VALUES (?1, ?2)", c.members, c.owner_column), owner,
                     image);
    edit(lib, c.kind, image, fmt::format("DELETE FROM {} WHERE {} = {};", c.members, c.owner_column, owner));
    lib.db().execute(fmt::format("DELETE FROM {} WHERE id = ?1", c.owners), owner);
    const auto entry = history_ids(lib).at(0);
    const auto before = organization_snapshot_sql(lib.db(), c.members, "image_id", image);

    // The second attempt shows that a refusal does not alter the entry: the same answer comes
    // back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto refused = undo_organization_change(lib.db(), entry);
      EXPECT_EQ(failure_of(refused), c.text);
      // The hint talks about the edit, not about the folder's permissions.
      if (!refused) {
        EXPECT_EQ(media_recovery_error(refused.error()).action, kUndoRefusedAction);
      }
      EXPECT_EQ(organization_snapshot_sql(lib.db(), c.members, "image_id", image), before);
      EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM persistent_jobs"), 0);
    }
    auto page = library_history_page(lib.db(), 20, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page.value()["items"].size(), 1u);
    EXPECT_EQ(page.value()["items"][0]["state"], "applied");
    // The default is true, so a page that leaves the field out fails this check too.
    EXPECT_EQ(page.value()["items"][0].value("restore_supported", true), false);
  }
}

}  // namespace
}  // namespace kestrova::recovery
