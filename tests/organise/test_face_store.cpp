// Face records, queries and the assignment store on a real library database.
#include <gtest/gtest.h>

#include "folders/queue.h"
#include "organise/face_library.h"
#include "organise/face_store.h"
#include "organise/faces.h"

namespace kestrova {
namespace {

using namespace face_store;
using faces::FaceFailure;
using test::face_vector;
using Row = std::tuple<std::int64_t, std::int64_t, int, int>;

// Turns the outcome of a call into text that a table of cases can compare. An exception of another
// type gets the prefix "other: ", so it cannot pass for the refusal a case expects, and a body
// that returns normally gives "no failure" instead of an empty string.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const FaceFailure& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no failure";
}

// Gives -1 when the query yields no value, which keeps a missing result apart from a real count of
// 0.
std::int64_t count(db::Db& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

// Sets up one detection for each way a person can be decided: no row at all, just a removed row, a
// manual row against a newer automatic one, and two automatic rows. Each detection gets its own
// vector.
TEST(FaceQueries, ThePersonOfADetectionIsManualFirstThenTheNewestActiveRow) {
  test::FaceLibrary lib;
  const auto img = lib.image();
  const auto a = lib.person("A"), b = lib.person("B");
  const auto none = lib.detection(img, face_vector(0));
  const auto marked = lib.detection(img, face_vector(1));
  const auto manual_wins = lib.detection(img, face_vector(2));
  const auto newest_wins = lib.detection(img, face_vector(3));
  lib.removed(a, marked, img);
  lib.manual(b, manual_wins, img);
  // Written after B's manual row, so A holds the newer row here. B is still expected, which shows
  // that a manual row outranks a later automatic one.
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", a, manual_wins, img);
  // Neither of these two rows is manual, so insertion order decides: A's row comes first, B's
  // second, and B is expected.
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", a, newest_wins, img);
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", b, newest_wins, img);

  const auto got = faces::query_image_faces(lib.db(), img);
  ASSERT_EQ(got.size(), 4u);
  // Pairs of detection id and person id in the order the detections were created; the loop
  // compares by position, so the order of the result is checked too. A person id of -1 means that
  // nobody is assigned.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {none, -1}, {marked, -1}, {manual_wins, b}, {newest_wins, b}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].first);
    EXPECT_EQ(got[i].face_id, expected[i].second) << "detection " << got[i].id;
    EXPECT_EQ(got[i].image_id, img);
    EXPECT_EQ(got[i].frame_ms, 0);
    // The detections were stored with vectors, but this query leaves the embedding empty. Code
    // that needs the vector has to get it another way.
    EXPECT_TRUE(got[i].embedding.empty());
  }
  EXPECT_EQ(got[0].x_start, 0.25f);
  EXPECT_EQ(got[0].y_end, 1.0f);
  EXPECT_TRUE(faces::query_image_faces(lib.db(), 99999).empty());
}

// A replica image reads the OneDrive candidates: deleted ones left out, unknown people -1.
TEST(FaceQueries, AOneDriveImageReadsTheReplicaCandidates) {
  // Ties a single local image to "asset-1" and answers nullopt for other ids and types. The id can
  // be filled in only after the image row exists, hence the field that is set later.
  struct Route : faces::OneDriveRoute {
    std::int64_t cloud_image = 0;
    std::optional<std::string> cloud_asset_id_for_legacy(db::Db&, const std::string& type, std::int64_t id) override {
      if (type == "image" && id == cloud_image) return "asset-1";
      return std::nullopt;
    }
  };
  test::FaceLibrary lib;
  auto route = std::make_shared<Route>();
  route->cloud_image = lib.image();
  faces::set_onedrive_route(route);
  const auto p = lib.person("P");
  // Cloud candidates name their person by UUID, not by the local row id, so the expected local id
  // p can be reached only by looking up this UUID in faces.
  const auto uuid = lib.db().query_text("SELECT person_uuid FROM faces WHERE id = ?1", p).value();
  // The rows go in as 30, 10, 20, 40 and 5. Number 20 is deleted and 5 belongs to another asset,
  // which leaves 10, 30 and 40 in sorted order. Of these, 10 names an unknown person and 40 names
  // none, so both read as -1, while 30 resolves to p.
  lib.db().execute(
      "INSERT INTO cloud_face_candidates (id, asset_id, face_embedding_id, x_start, y_start, x_end, y_end, deleted, "
      "person_id) VALUES ('c3','asset-1',30,0,0,1,1,0,?1), ('c1','asset-1',10,0.5,0,1,1,0,'nobody'), "
      "('c2','asset-1',20,0,0,1,1,1,?1), ('c4','asset-1',40,0,0,1,1,0,NULL), ('x','asset-2',5,0,0,1,1,0,?1)",
      uuid);
  const auto got = faces::query_image_faces(lib.db(), route->cloud_image);
  // The route is shared by the whole process, so it is taken out before the first ASSERT. A
  // failing ASSERT returns from the test at once and would otherwise leave this route in place for
  // later tests.
  faces::set_onedrive_route(nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 10);
  EXPECT_EQ(got[0].face_id, -1);
  EXPECT_EQ(got[0].x_start, 0.5f);
  EXPECT_EQ(got[1].id, 30);
  EXPECT_EQ(got[1].face_id, p);
  EXPECT_EQ(got[2].face_id, -1);
  for (const auto& f : got) EXPECT_EQ(f.image_id, route->cloud_image);
}

// Person P has two active rows in i1, one in i2, a removed row in i3 and a row in a video. The
// expected image count is 2: i1 counts once despite its two rows, and neither the removed row nor
// the video adds to it.
TEST(FaceQueries, SummariesCountDistinctImagesWithActiveRowsOnly) {
  test::FaceLibrary lib;
  const auto p = lib.person("P"), empty = lib.person("Nobody");
  const auto i1 = lib.image(), i2 = lib.image(), i3 = lib.image();
  lib.manual(p, lib.detection(i1, face_vector(0)), i1);
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", p,
                   lib.detection(i1, face_vector(1)), i1);  // a second row in the same image
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", p,
                   lib.detection(i2, face_vector(2)), i2);  // automatic counts too
  lib.removed(p, lib.detection(i3, face_vector(3)), i3);
  lib.db().execute("INSERT INTO face_videos (face_id, embedding_id, video_id) VALUES (?1, ?2, ?3)", p,
                   lib.video_detection(lib.video(), face_vector(4)), 1);

  auto summary = faces::get_face_by_id(lib.library_dir(), static_cast<std::int32_t>(p));
  ASSERT_TRUE(summary.ok());
  // Comparing the whole text fixes the key names and their order as well as the values, so
  // reordering or renaming a field of the summary breaks this check.
  EXPECT_EQ(to_json_text(summary.value()),
            R"({"id":)" + std::to_string(p) + R"(,"name":"P","folder_id":)" + std::to_string(lib.folder) +
                R"(,"num_images":2})");
  EXPECT_EQ(faces::get_face_by_id(lib.library_dir(), static_cast<std::int32_t>(empty))->num_images, 0);

  auto missing = faces::get_face_by_id(lib.library_dir(), 4242);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().method_name, "get_face_by_id");
  EXPECT_EQ(missing.error().display_message, "Could not locate the face in the database");
  EXPECT_EQ(missing.error().action, "The face might have been deleted or not yet indexed");

  // The person without images is listed too, so the folder has two people; the other folder has
  // none.
  auto people = faces::list_faces(lib.library_dir(), lib.folder);
  ASSERT_TRUE(people.ok());
  EXPECT_EQ(people->size(), 2u);
  EXPECT_TRUE(faces::list_faces(lib.library_dir(), lib.other_folder)->empty());

  auto images = faces::list_face_images(lib.library_dir(), p, 96, 0);
  ASSERT_TRUE(images.ok());
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].id, i2);  // newest modification first
  EXPECT_EQ((*images)[1].id, i1);
  EXPECT_EQ(*(*images)[0].thumbnail_path, (lib.library_dir() / "thumbnails" / (std::to_string(i2) + ".jpg")).string());
  // Offset 5 lies past the two images and gives an empty list, not an error. In the next call the
  // limit of -1 does not cut anything off: the offset skips i2 and i1 remains.
  EXPECT_TRUE(faces::list_face_images(lib.library_dir(), p, 96, 5)->empty());
  EXPECT_EQ(faces::list_face_images(lib.library_dir(), p, -1, 1)->size(), 1u);
}

TEST(FaceQueries, FaceListsDecodeStrictlyAndRoundTrip) {
  // The input has no frame_ms, which is decoded as 0, and its coordinates are whole numbers, which
  // are accepted for float fields. The embedding may be empty but, as the bad inputs below show,
  // it may not be absent.
  const auto decoded = faces::face_infos_from_json_text(
      R"([{"id":4,"face_id":-1,"image_id":7,"x_start":0,"y_start":1,"x_end":1,"y_end":1,"embedding":[]}])");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].frame_ms, 0);
  EXPECT_EQ(decoded[0].y_start, 1.0f);

  // The values are positional: frame_ms 12, id 3, face_id 9, image_id 42, then the box and the
  // embedding. The JSON keys follow the same order, so moving a member of FaceInfo would change
  // what this line means.
  FaceInfo face{12, 3, 9, 42, 0.1f, 0.2f, 0.7f, 0.9f, {0.5f, -1.25f}};
  const auto text = to_json_text(std::vector<FaceInfo>{face});
  // The floats must be written in their short form. Widened to double, 0.1f would print as
  // 0.10000000149011612, so 0.1 in the text shows that the float's own precision is used. Reading
  // it back must give exactly the same float.
  EXPECT_EQ(text,
            R"([{"frame_ms":12,"id":3,"face_id":9,"image_id":42,"x_start":0.1,"y_start":0.2,"x_end":0.7,"y_end":0.9,)"
            R"("embedding":[0.5,-1.25]}])");
  const auto back = faces::face_infos_from_json_text(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].frame_ms, 12);
  EXPECT_EQ(back[0].x_start, 0.1f);
  EXPECT_EQ(back[0].embedding, face.embedding);

  // In the second input the first element is a face in array form, but the object after it lacks
  // fields. One bad element rejects the whole list; the good ones are not returned on their own.
  for (const char* bad : {
           R"([{"id":4,"face_id":-1,"image_id":7,"x_start":0,"y_start":1,"x_end":1,"y_end":1}])",  // no embedding
           R"([[0,1,2,3,0,0,1,1,[]], {"id":1}])",                                                  // one bad element
           R"({"id":4})",                                                                          // not a list
       }) {
    EXPECT_THROW(faces::face_infos_from_json_text(bad), RecordDecodeError) << bad;
  }
}

// Each step of a (detection, person) pair, as the table of moves in face_store.h describes it.
TEST(FaceStore, AssignAndUnassignMoveRowsThroughTheirStates) {
  test::FaceLibrary lib;
  const auto img = lib.image();
  const auto a = lib.person("A"), b = lib.person("B");
  const auto d1 = lib.detection(img, face_vector(0));
  const auto d2 = lib.detection(img, face_vector(1));
  lib.db().execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", a, d1, img);

  // The rows are the complete face_images table after the step, as person, detection, manual flag
  // and removed flag. The steps build on each other, so inserting or reordering one changes the
  // expected rows of those after it.
  struct Step {
    const char* what;
    std::function<void(db::Db&)> run;
    std::vector<Row> rows;
  };
  // A person holds one detection per image: giving B d2 turns B's row on d1 from (1, 0) into (1,
  // 1), a manual row now marked as removed. Taking A off d2, where A had no row, adds the mark (0,
  // 1). In the last step A's old mark on d1 disappears and the new manual row stands at the end of
  // the list, so the row was replaced, not updated.
  const std::vector<Step> steps = {
      {"B takes d1 from A's automatic row", [&](db::Db& db) { assign_face(db, b, "image", d1, img); },
       {{a, d1, 0, 1}, {b, d1, 1, 0}}},
      {"B on d2 displaces B from d1", [&](db::Db& db) { assign_face(db, b, "image", d2, img); },
       {{a, d1, 0, 1}, {b, d1, 1, 1}, {b, d2, 1, 0}}},
      {"the same pair again leaves one fresh manual row", [&](db::Db& db) { assign_face(db, b, "image", d2, img); },
       {{a, d1, 0, 1}, {b, d1, 1, 1}, {b, d2, 1, 0}}},
      {"A off d2 adds a single new mark", [&](db::Db& db) { unassign_face(db, a, "image", img, d2); },
       {{a, d1, 0, 1}, {b, d1, 1, 1}, {b, d2, 1, 0}, {a, d2, 0, 1}}},
      {"B off the whole image marks its rows and every detection", [&](db::Db& db) { unassign_face(db, b, "image", img, std::nullopt); },
       {{a, d1, 0, 1}, {b, d1, 1, 1}, {b, d2, 1, 1}, {a, d2, 0, 1}}},
      {"A back on d1 replaces its mark with a manual row", [&](db::Db& db) { assign_face(db, a, "image", d1, img); },
       {{b, d1, 1, 1}, {b, d2, 1, 1}, {a, d2, 0, 1}, {a, d1, 1, 0}}},
  };
  // Tracks the highest row id between steps. It may stay equal, since a step can merely flag
  // existing rows, but it must not drop, because the newest row decides between automatic
  // assignments.
  std::int64_t previous_max_id = 0;
  for (const auto& step : steps) {
    {
      db::Transaction tx(lib.db());
      step.run(lib.db());
      tx.commit();
    }
    EXPECT_EQ(lib.rows(), step.rows) << step.what;
    const auto max_id = count(lib.db(), "SELECT MAX(id) FROM face_images");
    EXPECT_GE(max_id, previous_max_id) << step.what;
    previous_max_id = max_id;
  }
  // Every step changed rows: one history entry each, and one queued extension job for the folder.
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM organization_history WHERE kind = 'face_image'"),
            static_cast<std::int64_t>(steps.size()));
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM persistent_jobs WHERE dedup_key = 'extend_faces:" +
                                std::to_string(lib.folder) + "' AND state = 'queued'"),
            1);
}

TEST(FaceStore, AVideoAssignmentDisplacesThePersonWithinTheFrameOnly) {
  test::FaceLibrary lib;
  const auto v = lib.video();
  const auto p = lib.person("P");
  const auto d1 = lib.video_detection(v, face_vector(0));
  const auto d2 = lib.video_detection(v, face_vector(1));
  // Both assignments share one transaction, so the second has to see the uncommitted row of the
  // first in order to displace it. The row on d1 stays, marked as removed, and each assignment
  // writes its own history entry.
  db::Transaction tx(lib.db());
  assign_face(lib.db(), p, "video", d1, v);
  assign_face(lib.db(), p, "video", d2, v);
  tx.commit();
  // Every video detection carries frame -1, so the frame is the whole video.
  EXPECT_EQ(lib.rows("face_videos"), (std::vector<Row>{{p, d1, 1, 1}, {p, d2, 1, 0}}));
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM organization_history WHERE kind = 'face_video'"), 2);
}

TEST(FaceStore, RefusalsNameTheirCauseAndChangeNothing) {
  test::FaceLibrary lib;
  const auto img = lib.image(), img2 = lib.image(), elsewhere = lib.image(lib.other_folder);
  const auto p = lib.person("P"), q = lib.person("Q");
  const auto d = lib.detection(img, face_vector(0));
  const auto d_other = lib.detection(img2, face_vector(1));
  const auto d_elsewhere = lib.detection(elsewhere, face_vector(2));
  auto& db = lib.db();
  // Each case breaks one rule and expects that rule's exact message. d_elsewhere does belong to
  // its image, so the folder is what refuses it. In "same person twice" the second detection is
  // also from another image, yet the duplicate message is expected, so the duplicate check has to
  // run before the ownership check.
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {"unknown person", [&] { assign_face(db, 999, "image", d, img); }, "person 999 does not exist"},
      {"unknown kind", [&] { assign_face(db, p, "album", d, img); }, "unsupported organization recovery kind"},
      {"detection of another image", [&] { assign_face(db, p, "image", d_other, img); },
       "face embedding " + std::to_string(d_other) + " does not belong to image " + std::to_string(img)},
      {"image of another folder", [&] { assign_face(db, p, "image", d_elsewhere, elsewhere); },
       "image " + std::to_string(elsewhere) + " belongs to a different folder"},
      {"unassign from another folder", [&] { unassign_face(db, p, "image", elsewhere, std::nullopt); },
       "image " + std::to_string(elsewhere) + " belongs to a different folder"},
      {"unassign a foreign detection", [&] { unassign_face(db, p, "image", img, d_other); },
       "face embedding " + std::to_string(d_other) + " does not belong to image " + std::to_string(img)},
      {"same person twice", [&] { apply_image_face_assignments(db, img, {{d, p}, {d_other, p}}, {}); },
       "each person and detected face can be assigned only once per photo"},
      {"same detection twice", [&] { apply_image_face_assignments(db, img, {{d, p}, {d, q}}, {}); },
       "each person and detected face can be assigned only once per photo"},
      {"blank name", [&] { insert_face_row(db, lib.folder, " \t ", std::nullopt); }, "person name must not be empty"},
      {"name of no-break spaces", [&] { insert_face_row(db, lib.folder, "\u00a0\u3000\u202f", std::nullopt); },
       "person name must not be empty"},
      {"renamed to Unicode spaces", [&] { rename_face_row(db, lib.person("R"), "\u2003\u0085 "); },
       "person name must not be empty"},
      {"rename unknown", [&] { rename_face_row(db, 999, "X"); }, "person 999 does not exist"},
      {"delete unknown", [&] { delete_face_rows(db, 999); }, "person 999 does not exist"},
      {"detection not in the image", [&] { delete_face_detection(db, d, img2); }, "Face detection is not in this image"},
      {"unknown detection", [&] { delete_face_detection(db, 98765, std::nullopt); }, "face candidate 98765 does not exist"},
  };
  for (const auto& c : cases) {
    // No case commits, so whatever it wrote is rolled back when the transaction goes out of scope,
    // including the person "R" that the rename case creates. The cases therefore do not depend on
    // each other.
    db::Transaction tx(db);
    EXPECT_EQ(failure_of(c.run), c.message) << c.what;
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_images"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM organization_history"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM persistent_jobs"), 0);
}

TEST(FaceStore, PeopleAreCreatedTrimmedOncePerUuidAndDeletedWithTheirRows) {
  test::FaceLibrary lib;
  auto& db = lib.db();
  const auto id = insert_face_row(db, lib.folder, "  Ada \n", std::nullopt);
  EXPECT_EQ(db.query_text("SELECT name FROM faces WHERE id = ?1", id), "Ada");
  // Without a given UUID one is generated, 32 characters long. The length is compared as text
  // because query_text reads the number as a string.
  EXPECT_EQ(db.query_text("SELECT length(person_uuid) FROM faces WHERE id = ?1", id), "32");
  const auto first = insert_face_row(db, lib.folder, "Bo", "u-1");
  // A UUID that is already known returns the existing person. The new name and folder are ignored,
  // which the next check confirms by reading both columns joined together.
  EXPECT_EQ(insert_face_row(db, lib.other_folder, "Other", "u-1"), first);
  EXPECT_EQ(db.query_text("SELECT name || folder_id FROM faces WHERE id = ?1", first), "Bo" + std::to_string(lib.folder));
  rename_face_row(db, first, " Bob ");
  EXPECT_EQ(db.query_text("SELECT name FROM faces WHERE id = ?1", first), "Bob");
  // The same Unicode white space as collection and group names, inner spaces kept.
  rename_face_row(db, first, "\u00a0Bob\u00a0Ray\u3000\u2009");
  EXPECT_EQ(db.query_text("SELECT name FROM faces WHERE id = ?1", first), "Bob\u00a0Ray");

  const auto img = lib.image();
  const auto d = lib.detection(img, face_vector(0));
  // One active row and one removed mark, so the deletion has to clear both kinds.
  lib.manual(first, d, img);
  lib.removed(first, lib.detection(img, face_vector(1)), img);
  delete_face_rows(db, first);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_images"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_image_embeddings"), 2);  // detections stay
}

TEST(FaceStore, ASaveRunsRemovalsFirstAndAnswersTheSavedFaces) {
  test::FaceLibrary lib;
  const auto img = lib.image();
  const auto p = lib.person("P"), q = lib.person("Q");
  const auto d1 = lib.detection(img, face_vector(0)), d2 = lib.detection(img, face_vector(1));
  lib.manual(p, d1, img);
  db::Transaction tx(lib.db());
  // The pair of d1 and p is both added and removed. With removals first, p ends up on d1 again;
  // the other way round, the removal would undo the addition and saved[0] would have no person.
  const auto saved = apply_image_face_assignments(lib.db(), img, {{d1, p}, {d2, q}}, {{d1, p}});
  tx.commit();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].face_id, p);
  EXPECT_EQ(saved[1].face_id, q);
}

TEST(FaceStore, MutationsRollBackWholeAndNameTheCommand) {
  test::FaceLibrary lib;
  const auto img = lib.image();
  const auto p = lib.person("P");
  const auto d1 = lib.detection(img, face_vector(0));
  // The second addition fails after the first was applied: nothing of the save remains.
  auto failed = run_person_mutation(lib.library_dir(), "save_image_face_assignments", {{"image_id", "1"}},
                                    SaveImageFaceAssignments{img, {{d1, p}, {d1 + 100, lib.person("Q")}}, {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().method_name, "save_image_face_assignments");
  EXPECT_EQ(failed.error().display_message, "Unable to update person");
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM face_images"), 0);
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM organization_history"), 0);
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM persistent_jobs"), 0);

  // A successful create_face answers JSON null, not the new id, so a caller has to list the people
  // to find it.
  auto created = run_person_mutation(lib.library_dir(), "create_face", {}, CreateFace{lib.folder, " New "});
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created.value().is_null());
  // A save without additions or removals still answers with the faces of the image: here the one
  // detection, with -1 because the failed save left no person on it.
  auto saved = run_person_mutation(lib.library_dir(), "save_image_face_assignments", {},
                                   SaveImageFaceAssignments{img, {}, {}});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().size(), 1u);
  EXPECT_EQ(saved.value()[0]["face_id"], -1);
}

// A OneDrive edit never touches the local tables; a malformed cloud answer is the cloud error.
TEST(FaceStore, OneDriveEditsAnswerFromTheCloud) {
  // Records the operation it was asked for and replies with a prepared answer. The optional it
  // returns holds a value even when that value is JSON null, which differs from an empty optional.
  struct Route : faces::OneDriveRoute {
    nlohmann::json answer;
    std::string operation;
    Outcome<std::optional<nlohmann::json>> cloud_library_edit(db::Db&, const std::string& op,
                                                              const ErrorMetadata&) override {
      operation = op;
      return std::optional<nlohmann::json>(answer);
    }
  };
  test::FaceLibrary lib;
  auto route = std::make_shared<Route>();
  faces::set_onedrive_route(route);
  route->answer = nullptr;
  auto created = run_person_mutation(lib.library_dir(), "create_face", {}, CreateFace{lib.folder, "Cloud"});
  EXPECT_TRUE(created.ok() && created.value().is_null());
  EXPECT_EQ(route->operation, "create_face");
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM faces"), 0);

  // The array form lists the fields in order: frame 0, id 5, no person, image 3, then the box and
  // an empty embedding. The result is read by key, so the cloud's array was decoded and written
  // out again as an object.
  route->answer = nlohmann::json::parse(R"([[0,5,-1,3,0,0,1,1,[]]])");
  auto saved = run_person_mutation(lib.library_dir(), "save_image_face_assignments", {}, SaveImageFaceAssignments{3, {}, {}});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value()[0]["id"], 5);

  route->answer = nlohmann::json::parse(R"([{"id":1}])");
  auto bad = run_person_mutation(lib.library_dir(), "save_image_face_assignments", {}, SaveImageFaceAssignments{3, {}, {}});
  faces::set_onedrive_route(nullptr);
  ASSERT_FALSE(bad.ok());
  // The error names the cloud edit, not save_image_face_assignments, unlike a failure in the local
  // tables, which carries the name of the command.
  EXPECT_EQ(bad.error().method_name, "cloud_library_edit");
  EXPECT_EQ(bad.error().display_message, "Could not update the OneDrive library");
  EXPECT_EQ(bad.error().action, "Reconnect and refresh the library before retrying");
}

TEST(FaceStore, DeletingADetectionTakesItsRowsAndMarksTheSourceInOneTransaction) {
  test::FaceLibrary lib;
  const auto img = lib.image();
  const auto p = lib.person("P");
  const auto d = lib.detection(img, face_vector(0));
  lib.manual(p, d, img);
  auto& db = lib.db();
  const auto source = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1", lib.folder).value();
  // Clears marks left by the setup, so that the generation of 1 checked below comes from the
  // deletion under test.
  db.execute("DELETE FROM sync_domain_dirty");

  // The detection is paired with a newly created image it does not belong to, so the call must
  // fail and leave the person's row alone. Passing nullopt, as the next call does, deletes without
  // naming an image.
  auto wrong = delete_face_image_embedding(lib.library_dir(), d, lib.image());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display_message, "Unable to remove face candidate");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_images"), 1);

  ASSERT_TRUE(delete_face_image_embedding(lib.library_dir(), d, std::nullopt).ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_images"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_image_embeddings"), 0);
  EXPECT_EQ(db.query_int64("SELECT generation FROM sync_domain_dirty WHERE source_id = ?1", source), 1);

  // The sync mark fails (its table is gone): the rows deleted before it come back.
  const auto d2 = lib.detection(img, face_vector(1));
  lib.manual(p, d2, img);
  db.execute("DROP TABLE sync_domain_dirty");
  auto failed = delete_face_image_embedding(lib.library_dir(), d2, img);
  ASSERT_FALSE(failed.ok());
  // The first detection and its row are already gone, so the single row in each table belongs to
  // d2 and shows that both deletions were undone.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_images"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM face_image_embeddings"), 1);
}

}  // namespace
}  // namespace kestrova
