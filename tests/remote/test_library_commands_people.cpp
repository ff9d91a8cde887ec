// Person commands: the stable-id lifecycle and the payload checks before any face operation.
#include <gtest/gtest.h>

#include "library_commands_fixture.h"

namespace kestrova::test {
namespace {

using nlohmann::json;

// Addresses the person by p-1 throughout, while the name changes. Refused steps are followed by
// counts or later steps that show the row is still there.
TEST(PersonCommands, CreateRenameAndDeleteByStableId) {
  CommandLibrary lib;
  const json create = {{"person_id", "p-1"}, {"source_id", lib.source()}, {"name", " Ann "}};
  const auto created = lib.done("person.create", create, "1");
  ASSERT_TRUE(created.succeeded) << created.error.value_or("");
  EXPECT_EQ(created.result, json({{"person_id", "p-1"}}));
  // The id is new, so this is no replay. Creating a person whose person_id already exists has to
  // leave a single row by itself.
  lib.done("person.create", create, "2");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM faces"), 1);

  EXPECT_TRUE(lib.done("person.rename", {{"person_id", "p-1"}, {"name", "Anna"}}, "3").succeeded);
  EXPECT_EQ(lib.db().query_text("SELECT name FROM faces"), "Anna");
  // A name of nothing but spaces counts as missing, and the refusal uses the same text as an
  // absent field would.
  EXPECT_EQ(lib.done("person.rename", {{"person_id", "p-1"}, {"name", "  "}}, "4").error,
            "command payload requires name");

  // The confirmation must be the boolean true; the text "true" is refused and the person stays.
  EXPECT_EQ(lib.done("person.delete", {{"person_id", "p-1"}, {"confirm_delete", "true"}}, "5").error,
            "person deletion was not confirmed");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM faces"), 1);
  EXPECT_TRUE(lib.done("person.delete", {{"person_id", "p-1"}, {"confirm_delete", true}}, "6").succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM faces"), 0);
}

// Sends malformed payloads against a library where the person and the assets exist, so that each
// error comes from the one defect the case is about.
TEST(PersonCommands, PayloadChecksComeBeforeTheFaceOperations) {
  CommandLibrary lib;
  // The person must exist first: an unknown one is reported before the face detection is looked
  // at, which would hide the errors the assign cases expect.
  lib.done("person.create", {{"person_id", "p-1"}, {"source_id", lib.source()}, {"name", "Ann"}}, "create");
  const auto image = lib.image_asset("a.jpg");
  const auto other = lib.image_asset("b.jpg");
  const auto video = lib.asset_of_video(lib.add_video("c.mp4"));
  struct Case {
    const char* name;
    const char* kind;
    json payload;
    std::string error;
  };
  // The texts also fix the order of the checks. The unknown person case lacks a face_embedding_id
  // too, yet the person is what it reports. Numbers are told apart by place: -3 for a candidate
  // reads as missing, 0 in an addition as not positive, and the text "1" as missing.
  const Case cases[] = {
      {"two assets", "person.assign_face",
       {{"person_id", "p-1"}, {"asset_ids", {image, other}}, {"face_embedding_id", 1}},
       "assign_face requires exactly one asset_id"},
      {"no detection", "person.assign_face", {{"person_id", "p-1"}, {"asset_ids", {image}}},
       "face_embedding_id is required"},
      {"unknown person", "person.assign_face", {{"person_id", "p-9"}, {"asset_ids", {image}}},
       "faces object p-9 does not exist: no matching row"},
      {"negative candidate", "person.delete_candidate", {{"asset_id", image}, {"face_embedding_id", -3}},
       "face_embedding_id is required"},
      {"video candidate", "person.delete_candidate", {{"asset_id", video}, {"face_embedding_id", 3}},
       "face candidates require an image"},
      {"video in the editor", "person.edit_labels", {{"asset_id", video}}, "the photo editor requires an image"},
      {"additions missing", "person.edit_labels", {{"asset_id", image}, {"removals", json::array()}},
       "additions is required"},
      {"removals not an array", "person.edit_labels", {{"asset_id", image}, {"additions", json::array()}, {"removals", 1}},
       "removals is required"},
      {"label id zero", "person.edit_labels",
       {{"asset_id", image}, {"additions", {{{"face_embedding_id", 0}, {"person_id", "p-1"}}}}, {"removals", json::array()}},
       "face_embedding_id must be positive"},
      {"label id text", "person.edit_labels",
       {{"asset_id", image}, {"additions", {{{"face_embedding_id", "1"}, {"person_id", "p-1"}}}}, {"removals", json::array()}},
       "face_embedding_id is required"},
  };
  int n = 0;
  // Each case gets its own id, cmd-1 to cmd-10, so no case can be answered from another's receipt.
  for (const auto& c : cases)
    EXPECT_EQ(lib.done(c.kind, c.payload, "cmd-" + std::to_string(++n)).error, c.error) << c.name;
}

// A detection row as the face pass writes it: a box and a face vector, held by nobody.
std::int64_t detect(db::Db& conn, const char* table, const char* column, std::int64_t media, int axis) {
  // All zeros except a single 1 at axis. Callers pass different axes, which makes the vectors
  // orthogonal, so no detection resembles another.
  std::vector<float> v(1152, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  // The video table has a frame_idx column that the image table lacks, so the column list and the
  // values must both be extended together.
  const bool video = std::string(table) == "face_video_embeddings";
  // Table and column names cannot be bound as parameters, so they are joined into the text; the
  // media id and the vector are bound.
  conn.prepare(std::string("INSERT INTO ") + table + " (" + column + (video ? ", frame_idx" : "") +
               ", face_id, x_start, y_start, x_end, y_end, vector) VALUES (?1" + (video ? ", -1" : "") +
               ", -1, 0.25, 0.5, 0.75, 1.0, ?2)")
      .bind(1, media)
      .bind_blob(2, db::vector_blob(v))
      .run();
  // The row id belongs to this connection's latest insert, so it is read right away on the same
  // connection.
  return conn.last_insert_rowid();
}

// Moves two detections in an image and one in a video between p-1, p-2 and nobody. Each step
// depends on the holders left by the one before.
TEST(PersonCommands, FaceOperationsMoveDetectionsBetweenPeople) {
  CommandLibrary lib;
  const auto image = lib.add_image("a.jpg", 0.1f, false);
  const auto video = lib.add_video("v.mp4");
  const auto a = lib.asset_of_image(image);
  const auto v = lib.asset_of_video(video);
  // One connection serves the inserted detections and the holder queries, while the commands run
  // through the fixture.
  auto conn = lib.db();
  const auto d1 = detect(conn, "face_image_embeddings", "image_id", image, 0);
  const auto d2 = detect(conn, "face_image_embeddings", "image_id", image, 1);
  const auto dv = detect(conn, "face_video_embeddings", "video_id", video, 2);
  for (const char* person : {"p-1", "p-2"})
    ASSERT_TRUE(lib.done("person.create", {{"person_id", person}, {"source_id", lib.source()}, {"name", person}},
                         std::string("create-") + person)
                    .succeeded);
  // Who holds a detection now: the person uuids with a live row for it.
  auto holders = [&](const char* table, std::int64_t embedding) {
    // An empty list means nobody holds the detection. Rows marked is_removed are left out, so a
    // link that was taken back does not count. The ordering keeps comparisons stable if there were
    // several holders.
    std::vector<std::string> out;
    auto rows = conn.prepare(std::string("SELECT p.person_uuid FROM ") + table +
                             " r JOIN faces p ON p.id = r.face_id WHERE r.embedding_id = ?1 AND r.is_removed = 0 "
                             "ORDER BY p.person_uuid");
    rows.bind(1, embedding);
    while (rows.step()) out.push_back(rows.column_text(0));
    return out;
  };
  using Holders = std::vector<std::string>;

  // Runs a command that must succeed and returns its result. A failure is recorded with the kind
  // and the error text, and null JSON is returned so the remaining steps still run.
  auto ok = [&](const char* kind, const json& payload, const std::string& id) {
    const auto done = lib.done(kind, payload, id);
    EXPECT_TRUE(done.succeeded) << kind << ": " << done.error.value_or("");
    return done.result.value_or(json());
  };
  EXPECT_EQ(ok("person.assign_face", {{"person_id", "p-1"}, {"asset_ids", {a}}, {"face_embedding_id", d1}}, "1"),
            json({{"person_id", "p-1"}}));
  // The same command kind takes a video asset; the link then appears in face_videos and not in
  // face_images.
  ok("person.assign_face", {{"person_id", "p-1"}, {"asset_ids", {v}}, {"face_embedding_id", dv}}, "2");
  EXPECT_EQ(holders("face_images", d1), Holders{"p-1"});
  EXPECT_EQ(holders("face_videos", dv), Holders{"p-1"});

  // The editor's additions and removals in one command: d1 from Ann to nobody, d2 to the second.
  EXPECT_EQ(ok("person.edit_labels",
               {{"asset_id", a},
                {"additions", {{{"face_embedding_id", d2}, {"person_id", "p-2"}}}},
                {"removals", {{{"face_embedding_id", d1}, {"person_id", "p-1"}}}}},
               "3"),
            json({{"asset_id", a}}));
  EXPECT_EQ(holders("face_images", d1), Holders{});
  EXPECT_EQ(holders("face_images", d2), Holders{"p-2"});

  // No detection is named here: the person is taken off the asset, and with that loses the
  // detections held in it.
  ok("person.remove_assets", {{"person_id", "p-1"}, {"asset_ids", {v}}}, "4");
  EXPECT_EQ(holders("face_videos", dv), Holders{});
  ok("person.remove_assets", {{"person_id", "p-2"}, {"asset_ids", {a}}}, "5");
  EXPECT_EQ(holders("face_images", d2), Holders{});

  // d1 has had no holder since the third step, so it is a free candidate, and the command deletes
  // it for good.
  EXPECT_EQ(ok("person.delete_candidate", {{"asset_id", a}, {"face_embedding_id", d1}}, "6"),
            json({{"asset_id", a}, {"face_embedding_id", d1}, {"removed", true}}));
  // The detection row itself is gone, not just flagged, while d2 in the same image stays although
  // nobody holds it now either.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM face_image_embeddings WHERE id = " + std::to_string(d1)), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM face_image_embeddings WHERE id = " + std::to_string(d2)), 1);
  // Each step is an id of its own; repeating one changes nothing.
  ok("person.assign_face", {{"person_id", "p-1"}, {"asset_ids", {a}}, {"face_embedding_id", d1}}, "1");
  // Step 1 once gave d1 to p-1. Its replay reports success from the receipt and does not link the
  // deleted detection again.
  EXPECT_EQ(holders("face_images", d1), Holders{});
}

}  // namespace
}  // namespace kestrova::test
