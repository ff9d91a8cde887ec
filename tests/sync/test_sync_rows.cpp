// The rows behind a push: media segments staged from vectors, the outbox's re-queue rule, push
// batches that meet stale rows, the domain refresh, the device's name, the records read from the
// index service, and library coverage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "base/command_registry.h"
#include "cloud/network.h"
#include "inference/sync_staging.h"
#include "remote/media_relay_endpoints.h"
#include "sync/library_coverage.h"
#include "sync/scan_coverage.h"
#include "sync/sync_device.h"
#include "sync/sync_domain.h"
#include "sync/sync_outbox.h"
#include "sync/sync_protocol.h"
#include "sync/sync_status.h"
#include "sync_fixture.h"

namespace kestrova {
namespace {

using nlohmann::json;
using test::SyncLibrary;

// Yields 0 when no such segment exists. The tests expect revisions of 2 and 3, so a missing row
// shows up as a failed comparison instead of an exception from an empty optional.
std::int64_t segment_revision(SyncLibrary& lib, const std::string& asset, std::int64_t start) {
  return lib.db().query_int64("SELECT revision FROM media_segments WHERE asset_id = ?1 AND start_ms = ?2", asset, start)
      .value_or(0);
}

// Walks one image through three states: sync off, sync on with the vector unchanged, and sync on
// with a new vector. The staging call returns nullopt when it succeeds and an error text
// otherwise, so each EXPECT_EQ against nullopt is a check for success.
TEST(SyncSegments, StagingWritesAndQueuesOnlyWhatChanged) {
  SyncLibrary lib;
  const auto image = lib.add_image("a.jpg", 0.1f);
  const std::string asset = lib.asset_of_image(image);
  auto conn = lib.db();
  // Off: nothing, even for an image without an asset.
  EXPECT_EQ(sync_staging::stage_image_embedding_segment(conn, 999, test::vector_of(1)), std::nullopt);
  EXPECT_EQ(lib.outbox(), 0);
  lib.switch_on();
  // Switching on fills the outbox with the rows of the existing library. They are cleared here so
  // that the counts below measure the staging calls alone.
  lib.db().execute("DELETE FROM sync_outbox");
  EXPECT_EQ(sync_staging::stage_image_embedding_segment(conn, image, test::vector_of(0.1f)), std::nullopt);
  EXPECT_EQ(lib.outbox(), 0) << "the vector the switch-on reconciled is unchanged";
  // A different vector for the same image takes the segment at 0 ms from revision 1 to 2 and
  // queues exactly one upsert that carries the new revision.
  EXPECT_EQ(sync_staging::stage_image_embedding_segment(conn, image, test::vector_of(0.5f)), std::nullopt);
  EXPECT_EQ(segment_revision(lib, asset, 0), 2);
  EXPECT_EQ(lib.outbox("entity_kind = 'segment' AND revision = 2 AND operation = 'upsert'"), 1);
  // The same unknown image that was accepted silently while sync was off is now an error. Once
  // staging really has to write, it needs the asset row that the segment hangs on.
  EXPECT_EQ(*sync_staging::stage_image_embedding_segment(conn, 999, test::vector_of(1)),
            "no sync asset exists for image 999: Query returned no rows");
}

// Follows the segment at 5000 ms through its life: written at revision 1, tombstoned at 2 when the
// video comes back with fewer frames, revived at 3 when the frame returns. The row is kept
// throughout, so its revision only grows.
TEST(SyncSegments, AVideoStagedWithFewerFramesTombstonesTheRestAndRevivesOnReturn) {
  SyncLibrary lib;
  lib.switch_on();
  auto conn = lib.db();
  const auto video =
      conn.query_int64("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, 'v') RETURNING id",
                       (lib.media_dir() / "v.mp4").string(), lib.folder)
          .value();
  // Inserting the video is enough to give it an asset row; no call in this test creates one. The
  // dereference relies on that.
  const std::string asset = *conn.query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1", video);
  // Each vector is derived from its frame's time, so staging the same time twice presents
  // identical content. That is what lets the frame at 0 ms count as unchanged in every later call.
  auto frames = [](std::vector<std::int64_t> times) {
    std::vector<videos::FrameVector> out;
    for (auto t : times) out.push_back({test::vector_of(static_cast<float>(t)), t});
    return out;
  };
  ASSERT_EQ(sync_staging::stage_video_keyframe_segments(conn, video, frames({0, 5000, 10000})), std::nullopt);
  conn.execute("DELETE FROM sync_outbox");
  // Of the three frames only 0 ms is left, so 5000 and 10000 become the two deletes. The surviving
  // frame has the same vector as before and must not be queued as an upsert.
  ASSERT_EQ(sync_staging::stage_video_keyframe_segments(conn, video, frames({0})), std::nullopt);
  EXPECT_EQ(lib.outbox("entity_kind = 'segment' AND operation = 'delete'"), 2);
  EXPECT_EQ(lib.outbox("operation = 'upsert'"), 0);
  ASSERT_EQ(sync_staging::stage_video_keyframe_segments(conn, video, frames({0, 5000})), std::nullopt);
  EXPECT_EQ(segment_revision(lib, asset, 5000), 3);
  // The revision alone would not tell a revived segment from one tombstoned again, so the cleared
  // deletion mark is checked as well.
  EXPECT_EQ(*conn.query_int64("SELECT deleted_at IS NULL FROM media_segments WHERE asset_id = ?1 AND start_ms = 5000",
                              asset),
            1);
  // An empty list is a valid staging that leaves the video without live segments. It is not
  // treated as nothing to do.
  ASSERT_EQ(sync_staging::stage_video_keyframe_segments(conn, video, {}), std::nullopt);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM media_segments WHERE asset_id = ?1 AND deleted_at IS NULL", asset),
            0);
}

// Frames without a row in video_embedding_timestamps get a time from their position in the video,
// one step of 5000 ms per frame. Three frames therefore sit at 0, 5000 and 10000.
TEST(SyncSegments, AKeyframeWithoutAStoredTimeIsFoundByItsRank) {
  SyncLibrary lib;
  auto conn = lib.db();
  const auto video =
      conn.query_int64("INSERT INTO videos (path, folder_id, hash) VALUES ('v', ?1, 'v') RETURNING id", lib.folder)
          .value();
  // The vectors are built from 0, 1 and 2 in order of insertion, so the bytes that come back tell
  // which frame was picked.
  for (int i = 0; i < 3; ++i) {
    conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)")
        .bind(1, video)
        .bind_blob(2, db::vector_blob(test::vector_of(static_cast<float>(i))))
        .run();
  }
  const std::string asset = *conn.query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1", video);
  // 10000 / 5000 gives rank 2, the third frame, whose vector was built from 2.
  EXPECT_EQ(sync::load_segment_embedding(conn, asset, "keyframe", 10000), db::vector_blob(test::vector_of(2)));
  // 15000 would be rank 3, one past the last frame. The lookup throws instead of falling back to
  // the nearest frame, and it throws as well for a segment type this asset has no vector for.
  EXPECT_THROW(sync::load_segment_embedding(conn, asset, "keyframe", 15000), db::Error);
  EXPECT_THROW(sync::load_segment_embedding(conn, asset, "face", 0), db::Error);
}

// A batch numbers each video's frames once and reads only the vectors it sends: the bytes must be
// the ones the frame-by-frame lookup finds, for frames with and without a stored time, in two
// videos whose frames interleave by id.
TEST(SyncSegments, ABatchOfKeyframesCarriesTheSameBytesAsTheFrameByFrameLookup) {
  SyncLibrary lib;
  auto conn = lib.db();
  std::vector<std::int64_t> videos;
  for (const char* name : {"v1.mp4", "v2.mp4"}) {
    videos.push_back(conn.query_int64("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, ?1) RETURNING id",
                                      (lib.media_dir() / name).string(), lib.folder)
                         .value());
  }
  // Even numbers go to the first video and odd ones to the second, so neither video's ids are
  // contiguous. Stored times go to 0, 3, 6 and 9, which gives each video two timed frames and four
  // that are found by rank.
  for (int i = 0; i < 12; ++i) {
    const auto video = videos[static_cast<std::size_t>(i % 2)];
    conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)")
        .bind(1, video)
        .bind_blob(2, db::vector_blob(test::vector_of(static_cast<float>(i))))
        .run();
    // The highest id is the row just inserted, since nothing else writes to this table during the
    // test.
    const auto id = conn.query_int64("SELECT MAX(id) FROM video_embeddings").value();
    // Every third frame carries a stored time of its own, away from the rank grid.
    if (i % 3 == 0) {
      conn.execute("INSERT INTO video_embedding_timestamps (embedding_id, video_id, timestamp_ms) VALUES (?1, ?2, ?3)",
                   id, video, 1000 + i);
    }
  }
  // The embeddings must be in place before this call: it is the switch-on that turns them into
  // queued segments, and the test stages none itself.
  lib.switch_on();
  // Only segment events are wanted, so the videos' assets and the other rows of the switch-on are
  // taken out before the batch is built.
  conn.execute("DELETE FROM sync_outbox WHERE entity_kind != 'segment'");
  const auto batch = sync::prepare_push_batch(conn, 1000);
  int keyframes = 0;
  for (const auto& event : batch.events) {
    if (event.payload["segment_type"] != "keyframe") continue;
    ++keyframes;
    // The expected bytes come from the single lookup, asked with the asset and start time the
    // event itself carries. A frame numbered wrongly in the batch would therefore be compared with
    // another frame's vector and fail.
    const auto expected = sync::load_segment_embedding(conn, event.payload["asset_id"], "keyframe",
                                                       event.payload["start_ms"].get<std::int64_t>());
    const std::string encoded = event.payload["embedding"];
    // Base64 text is longer than the bytes it stands for, so a buffer of the encoded length always
    // has room. It is cut to the reported length before the comparison.
    std::vector<std::uint8_t> decoded(encoded.size());
    std::size_t length = 0;
    // With a null end pointer libsodium fails unless the whole text was consumed, so trailing
    // characters are caught here too. The variant is the standard alphabet with padding.
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), encoded.c_str(), encoded.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    decoded.resize(length);
    EXPECT_EQ(decoded, expected) << event.entity_id;
  }
  // Proves that the loop really compared something and that no frame was dropped or merged: six
  // per video, twelve in all.
  EXPECT_EQ(keyframes, 12);
}

// The outbox holds one row per entity. A change with a lower revision is ignored, while one with
// the same revision replaces a row that was already sent, under a new id.
TEST(SyncOutbox, ALowerRevisionNeverReplacesAQueuedChange) {
  SyncLibrary lib;
  auto conn = lib.db();
  // The asset a-1 does not exist in the library. Queueing does not look the entity up, so the rule
  // can be tested on the outbox alone.
  sync_staging::upsert_sync_outbox(conn, "asset", "a-1", 5, "upsert");
  const auto id = *conn.query_text("SELECT id FROM sync_outbox");
  sync_staging::upsert_sync_outbox(conn, "asset", "a-1", 3, "delete");
  // Joining three columns checks them in one go: the late delete at revision 3 changed neither the
  // id, nor the revision 5, nor the operation.
  EXPECT_EQ(conn.query_text("SELECT id || revision || operation FROM sync_outbox"), id + "5upsert");
  sync::mark_outbox_sent(conn, {id});
  // The row is in flight now, so queueing revision 5 again must make it pending with its attempts
  // back at 0. The fresh id matters because an answer to the earlier push may still arrive, and it
  // names the old id.
  sync_staging::upsert_sync_outbox(conn, "asset", "a-1", 5, "upsert");
  EXPECT_EQ(*conn.query_text("SELECT state || attempt FROM sync_outbox"), "pending0");
  EXPECT_NE(*conn.query_text("SELECT id FROM sync_outbox"), id);
  // The acknowledgement of the replaced id leaves the re-queued change.
  sync::acknowledge_pushed_events(conn, {id});
  EXPECT_EQ(lib.outbox(), 1);
}

// Rows of another device (a replicated one) are never pushed: capture leaves them out, the status
// does not count them, and the initial upload ends once this device's rows are acknowledged.
TEST(SyncOutbox, CaptureAndCountsCoverOnlyThisDevice) {
  SyncLibrary lib;
  lib.add_image("a.jpg", 0.1f);
  lib.switch_on();
  auto conn = lib.db();
  // The baseline for everything below: whatever happens to the other device's rows, the count has
  // to stay at this number.
  const std::int64_t local_rows = lib.outbox();
  conn.execute("INSERT INTO devices (id, name, platform, created_at, updated_at) VALUES ('other', 'Other', 'linux', 1, 1)");
  // Both an insert and an update are tried on the foreign rows, so a capture that guarded only one
  // of the two would show up in the count.
  conn.execute("UPDATE devices SET name = 'Other laptop', revision = revision + 1 WHERE id = 'other'");
  conn.execute(
      "INSERT INTO media_sources (id, device_id, kind, display_name, locator, created_at, updated_at) "
      "VALUES ('other-src', 'other', 'filesystem', 'Theirs', '/theirs', 1, 1)");
  conn.execute(
      "INSERT INTO media_assets (id, device_id, source_id, media_type, locator, filename, created_at, updated_at) "
      "VALUES ('other-asset', 'other', 'other-src', 'image', '/theirs/x.jpg', 'x.jpg', 1, 1)");
  conn.execute("UPDATE media_assets SET filename = 'y.jpg', revision = revision + 1 WHERE id = 'other-asset'");
  EXPECT_EQ(lib.outbox(), local_rows) << "a row of another device was queued";
  // The local device's own edits still are.
  conn.execute("UPDATE devices SET name = 'Mine', revision = revision + 1 WHERE id = ?1", lib.device_id());
  // One device row in all: the insert and the update of the other device added none.
  EXPECT_EQ(lib.outbox("entity_kind = 'device'"), 1);

  // A row of another device left by an older build is neither counted nor in the way.
  conn.execute(
      "INSERT INTO sync_outbox (id, device_id, entity_kind, entity_id, revision, operation, next_attempt_at, "
      "created_at, updated_at) VALUES ('stray', 'other', 'asset', 'other-asset', 2, 'upsert', 0, 1, 1)");
  auto status = sync::load_sync_status(conn);
  EXPECT_EQ(status.pending_count, local_rows);
  // Pushes until this device's rows are acknowledged. The stray row is still in the table
  // afterwards, yet the pending count must reach 0 and the initial upload must be marked complete.
  lib.drain();
  status = sync::load_sync_status(conn);
  EXPECT_EQ(status.pending_count, 0);
  EXPECT_EQ(status.failed_count, 0);
  EXPECT_TRUE(status.initial_sync_completed_at.has_value());
  EXPECT_EQ(status.initial_sync_completed, status.initial_sync_total);
  EXPECT_EQ(lib.model().find(lib.device_id(), "asset", "other-asset"), nullptr);
}

// One batch meets four queued rows, three of which do not match the library. Preparing it corrects
// or parks those three and still returns the fourth, so one bad row cannot hold up the rest.
TEST(SyncOutbox, StaleRowsAreQueuedAgainOrHeldBackWithoutBlockingTheBatch) {
  SyncLibrary lib;
  const auto a = lib.add_image("a.jpg", 0.1f);
  const auto b = lib.add_image("b.jpg", 0.2f);
  lib.switch_on();
  lib.drain();
  const std::string moved = lib.asset_of_image(a), kept = lib.asset_of_image(b);
  auto conn = lib.db();
  // A revision that moved on while the triggers were quiet, a row whose entity is gone, a
  // "delete" for a live asset, and one ordinary change.
  conn.execute("UPDATE app_settings SET value = 'local_only' WHERE key = 'operating_mode'");
  // In local_only mode this update is not captured, which is how the revision gets three ahead
  // without the outbox hearing of it.
  conn.execute("UPDATE media_assets SET revision = revision + 3 WHERE id = ?1", moved);
  conn.execute("UPDATE app_settings SET value = 'remote_sync' WHERE key = 'operating_mode'");
  // Works back to the revision from before the quiet update, so that the row queued next is stale
  // by exactly 3.
  const auto old_revision = *conn.query_int64("SELECT revision - 3 FROM media_assets WHERE id = ?1", moved);
  sync_staging::upsert_sync_outbox(conn, "asset", moved, old_revision, "upsert");
  sync_staging::upsert_sync_outbox(conn, "asset", "vanished", 1, "upsert");
  sync_staging::upsert_sync_outbox(conn, "source", *conn.query_text("SELECT id FROM media_sources"),
                                   *conn.query_int64("SELECT revision FROM media_sources"), "delete");
  // The ordinary change: with the mode back at remote_sync, the update itself queues the row and
  // no explicit call is needed.
  conn.execute("UPDATE media_assets SET filename = 'b2.jpg', revision = revision + 1 WHERE id = ?1", kept);

  auto batch = sync::prepare_push_batch(conn, 1000);
  // Only the ordinary change goes out in this pass. The corrected rows wait for the next one, and
  // the vanished entity is marked failed because there is nothing left to build a payload from.
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].entity_id, kept);
  EXPECT_EQ(lib.outbox("entity_id = 'vanished' AND state = 'failed'"), 1);
  // The row is raised to the asset's current revision, not dropped, so the missed change still
  // reaches the service.
  EXPECT_EQ(*conn.query_int64("SELECT revision FROM sync_outbox WHERE entity_id = ?1", moved), old_revision + 3);
  // The source is still live, so its queued delete is turned into an upsert. Sending it as it
  // stood would have removed an existing source from the service.
  EXPECT_EQ(lib.outbox("entity_kind = 'source' AND operation = 'upsert' AND state = 'pending'"), 1);
  // The next pass carries the corrected rows; the service sees no violation.
  lib.drain();
  EXPECT_TRUE(lib.model().violations.empty());
  EXPECT_EQ(lib.outbox(), 1);  // the vanished entity alone
}

// The service is told a file's name, never where it sits: whatever changed the row, each push
// of its asset carries the last component of its path.
TEST(SyncAssets, EveryPushOfAnAssetCarriesTheFileNameNotThePath) {
  // Runs a picture and a video through a chain of changes and drains after each one, then compares
  // the name held by the service and by the local asset row with the last path component.
  SyncLibrary lib;
  const std::string media = lib.media_dir().string();
  const auto image = lib.add_image("edit.png", 0.1f, false);
  const auto video = lib.db()
                         .query_int64("INSERT INTO videos (path, folder_id, hash, duration) VALUES (?1, ?2, 'v', 3) "
                                      "RETURNING id",
                                      media + "/clip.mp4", lib.folder)
                         .value();
  const std::string picture = lib.asset_of_image(image);
  const std::string clip = *lib.db().query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1", video);
  lib.switch_on();
  // One change and the name expected after it. The asset pointer also tells which table the
  // statement works on, since it points at one of the two local strings.
  struct Step {
    const char* what;
    std::string statement;  // ?1 is the row's id
    const std::string* asset;
    const char* name;
  };
  // The steps build on each other and cannot be reordered: the move two folders down starts from
  // the name the rename left, and the edits expect the latest name to survive a change that does
  // not touch the path. SELECT ?1 changes nothing and leaves the push to what the switch-on
  // queued.
  const Step steps[] = {
      {"a new picture", "SELECT ?1", &picture, "edit.png"},
      {"a new video", "SELECT ?1", &clip, "clip.mp4"},
      {"a renamed picture", "UPDATE images SET path = '" + media + "/renamed.png' WHERE id = ?1", &picture,
       "renamed.png"},
      {"a picture moved two folders down", "UPDATE images SET path = '" + media + "/a/b/renamed.png' WHERE id = ?1",
       &picture, "renamed.png"},
      {"an edited picture", "UPDATE images SET hash = 'h-new', image_modified_at = 99 WHERE id = ?1", &picture,
       "renamed.png"},
      {"a video renamed into a folder with spaces", "UPDATE videos SET path = '" + media + "/two words/día.mp4' "
       "WHERE id = ?1", &clip, "día.mp4"},
      {"an edited video", "UPDATE videos SET hash = 'v2', duration = 4 WHERE id = ?1", &clip, "día.mp4"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Comparing addresses is enough to choose the id, because every step points at either picture
    // or clip.
    const std::int64_t id = step.asset == &picture ? image : video;
    // A copy of the service's state, so that the pointer found in it keeps showing the earlier
    // revision while the drain changes the model itself.
    const auto earlier = lib.model();
    const auto* before = earlier.find(lib.device_id(), "asset", *step.asset);
    // 0 stands for an asset the service has not seen yet, which is below any revision that gets
    // pushed.
    const std::int64_t pushed_revision = before ? before->revision : 0;
    lib.db().execute(step.statement, id);
    lib.drain();
    const auto now = lib.model();
    const auto* stored = now.find(lib.device_id(), "asset", *step.asset);
    ASSERT_NE(stored, nullptr);
    // The SELECT steps make no change, so a higher revision cannot be asked of them: the first
    // drain already sends both assets, and the video's own step finds it stored at the same
    // revision.
    if (step.statement != "SELECT ?1") {
      EXPECT_GT(stored->revision, pushed_revision) << "the change was pushed";
    }
    EXPECT_EQ(stored->payload.value("filename", ""), step.name);
    EXPECT_EQ(*lib.db().query_text("SELECT filename FROM media_assets WHERE id = ?1", *step.asset), step.name);
  }
  EXPECT_TRUE(lib.model().violations.empty());
}

// The two levels are ordered differently. The envelope's fields come out in a fixed order that is
// not alphabetical, id before entity_kind, while the payload is a nlohmann object with sorted
// keys: it is built name first and written id first.
TEST(SyncOutbox, PushEventsKeepTheirFieldOrderAndPayloadsTheirSortedKeys) {
  sync::PushRequest request{"dev", {{"e1", "device", "dev", 2, "upsert", json{{"name", "N"}, {"id", "dev"}}, 0, 7}}};
  EXPECT_EQ(sync::push_request_text(request),
            R"({"device_id":"dev","events":[{"id":"e1","entity_kind":"device","entity_id":"dev","revision":2,)"
            R"("operation":"upsert","payload":{"id":"dev","name":"N"},"attempt":0,"created_at":7}]})");
}

TEST(SyncDomain, DerivedIdsSeparateTheirParts) {
  // The literal pins the derivation. Ids that were already stored must keep matching newly derived
  // ones, so a change in how the parts are hashed has to fail here.
  EXPECT_EQ(sync::derive_entity_id({"abc"}), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc");
  // Both lists join to the same three letters, so plain concatenation would give two different
  // entities one id.
  EXPECT_NE(sync::derive_entity_id({"ab", "c"}), sync::derive_entity_id({"a", "bc"}));
  EXPECT_EQ(sync::derive_entity_id({}), sync_staging::sha256_hex(""));
}

// Covers the three outcomes of a refresh: new rows are written and queued, a marked row with the
// same content is left alone, and a row whose origin is gone becomes a delete.
TEST(SyncDomain, ARefreshWritesOnlyChangedRowsAndTombstonesWhatLeft) {
  SyncLibrary lib;
  const auto image = lib.add_image("a.jpg", 0.1f);
  lib.switch_on();
  auto conn = lib.db();
  conn.execute("INSERT INTO faces (name, folder_id, person_uuid) VALUES ('Ærøskøbing Ω', ?1, 'p-1')", lib.folder);
  conn.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", image);
  conn.execute("DELETE FROM sync_outbox");
  sync::refresh_sync_domain(conn);
  EXPECT_EQ(lib.outbox("entity_kind = 'library_entity'"), 1);
  EXPECT_EQ(lib.outbox("entity_kind = 'asset_state'"), 1);
  // The entity's id is the face's person_uuid, which is why the stored row can be looked up as
  // p-1.
  const auto payload = json::parse(*conn.query_text("SELECT payload_json FROM sync_domain_rows WHERE entity_id = 'p-1'"));
  // Lower-casing has to reach beyond ASCII: Æ, Ø and Ω are folded too.
  EXPECT_EQ(payload["normalized_name"], "ærøskøbing ω");
  EXPECT_EQ(payload["keywords"], json::array());

  // Marks without a change of content write nothing.
  conn.execute("DELETE FROM sync_outbox");
  // Assigning the name to itself still fires the update and marks the source, but the rebuilt
  // content is the same as the stored one.
  conn.execute("UPDATE faces SET name = name WHERE person_uuid = 'p-1'");
  sync::refresh_sync_domain(conn);
  EXPECT_EQ(lib.outbox(), 0);
  // The mark is used up even though nothing was written; otherwise every later refresh would
  // rebuild the same rows again.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM sync_domain_dirty"), 0);

  // Removing the favourite leaves the image with no state to store, so its row becomes a delete at
  // revision 2, one above the revision it was created with.
  conn.execute("DELETE FROM favorite_images");
  sync::refresh_sync_domain(conn);
  EXPECT_EQ(lib.outbox("entity_kind = 'asset_state' AND operation = 'delete' AND revision = 2"), 1);
}

// Each source is refreshed on its own. A failure in one neither escapes the call nor stops the
// others, and what the failing source had already built is not kept.
TEST(SyncDomain, ASourceWhoseRowsCannotBeBuiltKeepsItsMarksWhileTheOthersRefresh) {
  SyncLibrary lib;
  lib.switch_on();
  const auto other = testing_support::insert_folder(lib.library_dir(), (lib.dir.path() / "other").string(), "Other");
  auto conn = lib.db();
  // A stored row of the first source that cannot be read back fails its tombstone.
  const std::string broken_source = *conn.query_text("SELECT source_uuid FROM folders WHERE id = ?1", lib.folder);
  // No face or collection stands behind the entity gone, so the refresh tries to tombstone it and
  // has to read a payload that is not JSON.
  conn.execute(
      "INSERT INTO sync_domain_rows (entity_kind, entity_id, device_id, source_id, revision, payload_json, payload_hash, "
      "updated_at) VALUES ('library_entity', 'gone', ?1, ?2, 1, 'not json', 'x', 0)",
      lib.device_id(), broken_source);
  conn.execute("INSERT INTO collections (name, folder_id, collection_uuid) VALUES ('A', ?1, 'c-a')", lib.folder);
  conn.execute("INSERT INTO collections (name, folder_id, collection_uuid) VALUES ('B', ?1, 'c-b')", other);
  sync::refresh_sync_domain(conn);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM sync_domain_rows WHERE entity_id = 'c-b'"), 1);
  // c-a itself could be built without trouble, but it belongs to the failing source, so its row is
  // absent as well.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM sync_domain_rows WHERE entity_id = 'c-a'"), 0);
  // The mark that remains names the failing source, so the next refresh will try it again.
  EXPECT_EQ(conn.query_text("SELECT source_id FROM sync_domain_dirty"), broken_source);
}

TEST(SyncDevice, RenameRules) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: refused
  };
  // The limit is 80 characters, counted as code points after trimming. 78 letters plus é and the
  // emoji make 80 and pass, although they take 84 bytes in UTF-8 and 81 units in UTF-16; one more
  // letter makes 81 and is refused. A name of blanks alone is refused too.
  const Case cases[] = {
      {"  Kitchen\t", "Kitchen"},
      {" \t ", std::nullopt},
      {std::string(78, 'a') + "é😀", std::string(78, 'a') + "é😀"},
      {std::string(79, 'a') + "é😀", std::nullopt},
  };
  for (const auto& c : cases) {
    SyncLibrary lib;
    auto conn = lib.db();
    if (c.stored) {
      sync::rename_local_device(conn, c.name);
      EXPECT_EQ(conn.query_text("SELECT name FROM devices WHERE id = ?1", lib.device_id()), c.stored);
    } else {
      EXPECT_THROW(sync::rename_local_device(conn, c.name), db::Error);
    }
  }
  SyncLibrary lib;
  auto conn = lib.db();
  sync::rename_local_device(conn, "Same");
  const auto revision = conn.query_int64("SELECT revision FROM devices WHERE id = ?1", lib.device_id());
  // Trimmed, this is the name already stored, so no write happens. A raised revision would mean a
  // pointless push of the device row.
  sync::rename_local_device(conn, " Same ");
  EXPECT_EQ(conn.query_int64("SELECT revision FROM devices WHERE id = ?1", lib.device_id()), revision);
}

TEST(SyncDevice, TheTouchUpdatesTheRowAtMostEveryFiveMinutes) {
  SyncLibrary lib;
  auto conn = lib.db();
  const std::string id = lib.device_id();
  // Two minutes ago, inside the five-minute window, so the first touch must leave the row alone.
  // The revision is read after this update so that only the touch can move it.
  conn.execute("UPDATE devices SET last_seen_at = ?1 WHERE id = ?2", sync::current_time_ms() - 120000, id);
  const auto revision = *conn.query_int64("SELECT revision FROM devices WHERE id = ?1", id);
  sync::touch_local_device(conn);
  EXPECT_EQ(*conn.query_int64("SELECT revision FROM devices WHERE id = ?1", id), revision);
  // 300000 ms is exactly five minutes, and the clock can only have moved on by the time of the
  // touch, so this tests the edge of the window.
  conn.execute("UPDATE devices SET last_seen_at = ?1 WHERE id = ?2", sync::current_time_ms() - 300000, id);
  sync::touch_local_device(conn);
  EXPECT_EQ(*conn.query_int64("SELECT revision FROM devices WHERE id = ?1", id), revision + 1);
  // Being seen is not the same as being indexed: the touch leaves last_indexed_at empty.
  EXPECT_TRUE(conn.query_int64("SELECT last_indexed_at IS NULL FROM devices WHERE id = ?1", id).value());
}

TEST(SyncProtocol, PullResponsesAndTheirFailures) {
  // The closing brace is left off on purpose, so that each case can append fields of its own
  // before it closes the object.
  const std::string command =
      R"({"id":"c","device_id":"d","kind":"media.open","payload":"x","status":"pending","attempt":1,"requested_at":5)";
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  };
  // Unknown fields and an absent or null remote_generation are accepted. A command without
  // attempt, a repeated key, text after the document and a wrong top-level shape are refused. The
  // fourth case cuts the command just before attempt and puts requested_at back, so attempt is the
  // only thing it lacks.
  const Case cases[] = {
      {R"({"commands":[]})", ""},
      {R"({"commands":[],"remote_generation":null})", ""},
      {R"({"commands":[)" + command + R"(,"extra":1}],"remote_generation":"g"})", ""},
      {R"({"commands":[)" + command.substr(0, command.find(",\"attempt\"")) + R"(,"requested_at":5}]})", "attempt"},
      {R"({"commands":[],"commands":[]})", "duplicate"},
      {R"({"commands":[]} x)", "syntax error"},
      {R"([[]])", "2 elements"},
  };
  for (const auto& c : cases) {
    auto read = sync::read_library_command_pull_response(c.body);
    EXPECT_EQ(read.ok(), c.error.empty()) << c.body;
    if (!read.ok()) {
      EXPECT_NE(read.error().full_text().find(c.error), std::string::npos) << read.error().full_text();
    }
  }
  auto read = sync::read_library_command_pull_response(R"({"commands":[)" + command + "}]}");
  ASSERT_TRUE(read.ok());
  const auto& parsed = read.value().commands.at(0);
  EXPECT_EQ(parsed.payload, "x");
  // Fields the service left out are read as empty, not as an error.
  EXPECT_FALSE(parsed.claimed_at || parsed.completed_at || parsed.result || parsed.error);
  // Writing is stricter than reading: the four absent fields come out as explicit nulls, in a
  // fixed order.
  EXPECT_EQ(sync::remote_library_command_text(parsed),
            R"({"id":"c","device_id":"d","kind":"media.open","payload":"x","status":"pending","attempt":1,)"
            R"("requested_at":5,"claimed_at":null,"completed_at":null,"result":null,"error":null})");
  EXPECT_FALSE(sync::read_push_response(R"({"acknowledged_event_ids":[]})").ok());
  EXPECT_TRUE(sync::read_push_response(R"({"acknowledged_event_ids":["a"],"sequence":3,"x":1})").ok());
}

TEST(SyncProtocol, CredentialsOnlyTravelOverHttpsOrToThisMachine) {
  // The scheme alone does not decide: an https address with a user name in it is refused as well,
  // and so are another scheme and an empty base.
  const std::pair<const char*, bool> cases[] = {
      {"https://index.example/", true},      {"http://127.0.0.1:4000", true}, {"http://localhost:4000/", true},
      {"http://index.example", false},       {"https://user@index.example", false},
      {"ftp://index.example", false},        {"", false},
  };
  for (const auto& [base, allowed] : cases) {
    auto client = sync::sync_service_client(network::RemoteCredential::developer_key("k"), base);
    EXPECT_EQ(client.ok(), allowed) << base;
    if (!client.ok()) {
      EXPECT_EQ(client.error().full_text(), "Remote sync requires HTTPS");
    }
  }
}

// Sync, the relay and the cloud client send a token to their base URL, so all three must agree
// on where plain http is allowed: only to this computer, named exactly. A host that merely begins
// like a loopback one belongs to someone else, and the token would cross the network in the clear.
TEST(PlainHttpBase, AllowedOnlyToThisComputerBySyncRelayAndCloudAlike) {
  const std::pair<const char*, bool> cases[] = {
      {"https://index.example.com", true},
      {"http://localhost:4000", true},
      {"http://LocalHost:4000/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]:7000", true},
      {"http://[0:0:0:0:0:0:0:1]:7000", true},
      {"http://127.example.com", false},
      {"http://127.0.0.1.evil.example:8080/", false},
      {"http://[::1]x.example/", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"http://index.example.com", false},
      {"http://user:pw@127.0.0.1:1", false},
  };
  const char* saved = std::getenv("INDEX_SERVER_URL");
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // a variable that was not set apart from one set to an empty text.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& [base, allowed] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(sync::sync_service_client(network::RemoteCredential::developer_key("k"), base).ok(), allowed) << "sync";
    EXPECT_EQ(media_relay::relay_url(base, "/relay/connect/D", true).ok(), allowed) << "relay";
    ::setenv("INDEX_SERVER_URL", base, 1);
    // The cloud client takes its base from the environment and not from an argument, which is why
    // the variable is set anew for each case.
    EXPECT_EQ(network::cloud_source_url("/search").ok(), allowed) << "cloud";
  }
  // Other tests in the same process read this variable too, so it is put back, or removed if it
  // was not there before. The checks above are EXPECTs, which do not leave the function early.
  if (previous) {
    ::setenv("INDEX_SERVER_URL", previous->c_str(), 1);
  } else {
    ::unsetenv("INDEX_SERVER_URL");
  }
}

// Builds three sources, one scanned, one whose folder does not exist and one with no folder row,
// then reads their coverage through the registered command.
TEST(LibraryCoverage, CountsIssuesAndPresence) {
  SyncLibrary lib;
  lib.add_image("a.jpg", 0.1f);
  lib.add_image("b.jpg", 0.2f, false);
  auto conn = lib.db();
  // The two-digit numbers make alphabetical order equal to numeric order, so the first sample can
  // be expected to be 00. 25 issues are more than the sample of 20 holds, which separates the full
  // count from the sample.
  for (int i = 0; i < 25; ++i) {
    sync::record_scan_issue(conn, lib.folder, fmt::format("/m/{:02}.raw", i), "unsupported camera RAW format");
  }
  // The third argument is a time: issues recorded before it are dropped when a complete scan ends.
  // With 0 none is older, so all 25 stay.
  sync::finish_scan_coverage(conn, lib.folder, 0, true);
  const auto gone = testing_support::insert_folder(lib.library_dir(), "/nowhere/at/all", "Gone");
  (void)gone;
  conn.execute(
      "INSERT INTO media_sources (id, device_id, kind, display_name, locator, created_at, updated_at) VALUES ('s-x', ?1, "
      "'filesystem', 'Loose', 'x', 0, 0)",
      lib.device_id());

  struct Bodies final : CommandBodies {
    std::map<std::string, CommandBody> map;
    void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
  } bodies;
  sync::register_library_coverage_command(bodies);
  AppServices services;
  services.library_dir = lib.library_dir();
  auto result = bodies.map.at("library_coverage")(services, json::object());
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  std::map<std::string, json> by_name;
  for (const auto& s : result.value()["sources"]) by_name[s["name"]] = s["coverage"];
  // Sources that shared a name would overwrite each other in the map, so the size confirms that
  // all three are there.
  ASSERT_EQ(by_name.size(), 3u);
  const json& holiday = by_name.at("Holiday");
  EXPECT_EQ(holiday["known_assets"], 2);
  // b.jpg was added without being indexed, so it is known but does not count here.
  EXPECT_EQ(holiday["visually_indexed_assets"], 1);
  EXPECT_EQ(holiday["scan_issue_count"], 25);
  ASSERT_EQ(holiday["scan_issues_sample"].size(), 20u);
  EXPECT_EQ(holiday["scan_issues_sample"][0]["path"], "/m/00.raw");
  // A format this build does not read has no kind of its own: its reason is shown as it is.
  EXPECT_TRUE(holiday["scan_issues_sample"][0]["kind"].is_null()) << holiday["scan_issues_sample"][0].dump();
  EXPECT_EQ(holiday["source_present"], true);
  EXPECT_EQ(by_name.at("Gone")["source_present"], false);
  // A source that was never scanned reports null, not a time of 0.
  EXPECT_TRUE(by_name.at("Gone")["scan_completed_at"].is_null());
  EXPECT_EQ(by_name.at("Loose")["source_present"], false);

  // A complete rescan that meets no issue empties the list.
  sync::finish_scan_coverage(conn, lib.folder, sync::current_time_ms() + 1, true);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM scan_issues"), 0);
}

TEST(LibraryCoverage, NamesTheKindOfEachScanIssueByItsFileAndReason) {
  struct Case {
    const char* path;
    const char* reason;
    std::optional<std::string> kind;
  };
  // The exact reason for an empty file decides first, whatever the extension. After that the
  // extension chooses between picture and video, ignoring case, as Scan.TIFF and Clip.MOV show. A
  // RAW file and a folder fit neither and get no kind.
  const Case cases[] = {
      {"/m/empty.jpg", "empty file", "empty_file"},
      {"/m/empty.mp4", "empty file", "empty_file"},
      {"/m/damaged.jpg", "read_image: Could not decode image", "picture_unreadable"},
      {"/m/Scan.TIFF", "read_image: Could not decode image", "picture_unreadable"},
      {"/m/cut.mp4", "make_video_thumbnail: ffprobe failed", "video_unreadable"},
      {"/m/Clip.MOV", "make_video_thumbnail: ffprobe failed", "video_unreadable"},
      // Only the reason the scan records for a file of 0 bytes counts as empty.
      {"/m/note.jpg", "read_image: empty file", "picture_unreadable"},
      {"/m/raw100.cr2", "unsupported camera RAW format", std::nullopt},
      {"/m", "Permission denied", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::scan_issue_kind(c.path, c.reason), c.kind) << c.path << " / " << c.reason;
  }
}

}  // namespace
}  // namespace kestrova
