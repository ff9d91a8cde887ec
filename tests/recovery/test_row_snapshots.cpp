/*
 * Checks that SQL text built from the rows of a media item can recreate those rows exactly. One
 * function writes the INSERT statements for an image or video with its dependent rows, the other
 * does so for the rows of one table that match a column value. The tests build rows in a temporary
 * library, take the text, change or delete the rows, then replay the text or take it again and
 * compare. The text has to be taken before the deletion, since it is read from the live rows.
 */
#include "recovery/row_snapshots.h"

#include <gtest/gtest.h>

#include "support/recovery_library.h"

namespace kestrova::recovery {
namespace {
using test::RecoveryLibrary;
using test::thrown;

TEST(RowSnapshots, ReplayRecreatesIdenticalRowsVectorsAndAssetLinks) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a", true);
  const auto video = lib.add_video_file("v.mp4", "v");
  // A NULL column and a prompt holding an apostrophe, double quotes, a line break and non-ASCII
  // letters: the replay only matches the dump if the text quotes all of them losslessly.
  lib.db().execute("UPDATE images SET image_modified_at = NULL WHERE id = ?1", image);
  lib.db().execute("INSERT INTO reimagines (image_id, prompt, generated_image_path) VALUES (?1, ?2, NULL)", image,
                   std::string("it's a \"dream\"\nüber ☃"));
  const std::string before = lib.dump();
  const std::string image_sql = asset_restore_sql(lib.db(), "image", image);
  const std::string video_sql = asset_restore_sql(lib.db(), "video", video);
  EXPECT_EQ(image_sql.rfind("INSERT INTO images (id,path,folder_id,hash,", 0), 0u);
  EXPECT_EQ(video_sql.rfind("INSERT INTO videos (", 0), 0u);

  db::Transaction tx(lib.db());
  // Deleting the media rows marks their assets deleted through the schema's triggers; the
  // replay must work beside those asset rows.
  for (const char* t : {"image_embeddings WHERE id", "face_image_embeddings WHERE image_id", "face_images WHERE image_id",
                        "collection_images WHERE image_id", "group_images WHERE image_id",
                        "favorite_images WHERE image_id", "reimagines WHERE image_id", "images WHERE id"})
    lib.db().execute(std::string("DELETE FROM ") + t + " = ?1", image);
  // Dependent rows go first and the videos row last, the same order as for the image above.
  for (const char* t : {"video_embeddings WHERE video_id", "video_embedding_timestamps WHERE video_id",
                        "collection_videos WHERE video_id", "favorite_videos WHERE video_id", "videos WHERE id"})
    lib.db().execute(std::string("DELETE FROM ") + t + " = ?1", video);
  lib.db().execute_batch(image_sql);
  lib.db().execute_batch(video_sql);
  // The link and the deletion mark sit in media_assets, which the triggers changed, so they are
  // set back here before the dumps are compared.
  lib.db().execute("UPDATE media_assets SET legacy_image_id=?1, deleted_at=NULL WHERE id=?2", image,
                   lib.asset_of_path("a.jpg"));
  lib.db().execute("UPDATE media_assets SET legacy_video_id=?1, deleted_at=NULL WHERE id=?2", video,
                   lib.asset_of_path("v.mp4"));
  tx.commit();
  EXPECT_EQ(lib.dump(), before);
  // Text taken from the replayed rows equals the first text, so a second deletion could be
  // recovered in the same way.
  EXPECT_EQ(asset_restore_sql(lib.db(), "image", image), image_sql);
}

TEST(RowSnapshots, OrdersByTheQuotedFirstColumnAndChangesWithTheRows) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a");
  lib.db().execute("DELETE FROM collection_images");
  for (int id : {9, 10}) lib.db().execute("INSERT INTO collection_images (id, collection_id, image_id) VALUES (?1, 1, ?2)", id, image);
  const auto snapshot = organization_snapshot_sql(lib.db(), "collection_images", "image_id", image);
  // Ids sort as quoted text, not as numbers: "10" comes before "9" because '1' is less than '9'.
  EXPECT_LT(snapshot.find("VALUES (10,"), snapshot.find("VALUES (9,"));
  EXPECT_EQ(snapshot.rfind("INSERT INTO collection_images (id,collection_id,image_id,added_manually,is_removed,created_at) VALUES (10,1,", 0), 0u);
  EXPECT_EQ(organization_snapshot_sql(lib.db(), "collection_images", "image_id", image), snapshot);
  lib.db().execute("DELETE FROM collection_images WHERE id = 9");
  EXPECT_NE(organization_snapshot_sql(lib.db(), "collection_images", "image_id", image), snapshot);
  // No matching row gives an empty text, while an unknown table or column below is an error.
  EXPECT_EQ(organization_snapshot_sql(lib.db(), "collection_images", "image_id", image + 100), "");
  EXPECT_NE(thrown([&] { organization_snapshot_sql(lib.db(), "no_such_table", "id", 1); }), "<ok>");
  EXPECT_NE(thrown([&] { organization_snapshot_sql(lib.db(), "images", "no_such_column", 1); }), "<ok>");
}

TEST(RowSnapshots, OnlyTheExactWordImageSelectsTheImageTables) {
  RecoveryLibrary lib;
  const auto image = lib.add_image(lib.folder_id(), lib.path_of("bare.jpg").string(), 1, 1);
  EXPECT_EQ(asset_restore_sql(lib.db(), "image", image),
            organization_snapshot_sql(lib.db(), "images", "id", image));  // no dependent rows: one statement
  // Another word, even one differing only in case, never reads the images table, although the id
  // belongs to an image.
  for (const char* other : {"Image", "video", ""}) {
    const auto sql = asset_restore_sql(lib.db(), other, image);
    EXPECT_EQ(sql.find("INSERT INTO images"), std::string::npos) << other;
  }
}

TEST(RowSnapshots, AnAssetRestoreTextMayBeExactly32MiB) {
  RecoveryLibrary lib;
  const auto image = lib.add_image_file("a.jpg", "a");
  lib.pad_restore_sql(image, kMaxAssetRestoreBytes);
  EXPECT_EQ(asset_restore_sql(lib.db(), "image", image).size(), kMaxAssetRestoreBytes);
  // The limit itself is allowed; one more ASCII character makes the text one byte too long and the
  // call throws.
  lib.db().execute("UPDATE reimagines SET prompt = prompt || 'x' WHERE image_id = ?1", image);
  EXPECT_EQ(thrown([&] { asset_restore_sql(lib.db(), "image", image); }),
            "asset recovery data exceeds safe batch size; manage this item separately");
}

}  // namespace
}  // namespace kestrova::recovery
