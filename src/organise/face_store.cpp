/*
 * Changes which person is assigned to which detected face, one folder's library at a time, and
 * carries each edit through to history, queued matching and the OneDrive route. The functions that
 * take an open database start no transaction, so a throw halfway relies on the caller's rollback.
 * The two entry points at the end open the library themselves and offer the edit to OneDrive
 * first, and the local tables are written only when that route does not take it. Assigning and
 * unassigning share one path: capture the old state, check ownership and folder, change rows, then
 * queue the extension and record the captured state. A taken-away assignment stays as a row with
 * is_removed = 1, which keeps the extension from matching that pair again.
 */
#include "organise/face_store.h"

#include <set>

#include <fmt/format.h>

#include "base/logging.h"
#include "cloud/network.h"
#include "folders/queue.h"
#include "organise/edit_routes.h"
#include "organise/faces.h"
#include "recovery/organization_history.h"

namespace kestrova::face_store {
namespace {

using faces::FaceFailure;

// Table and column names of one media kind, so one SQL text can serve both. They are formatted
// straight into statements, so they must stay compile-time constants and never come from input.
struct MediaKind {
  const char* name;  // "image" | "video"
  const char* assignments;
  const char* detections;
  const char* media;
  const char* column;
  const char* history;
};
// assign_face compares addresses against kImage, so code has to pass these two objects by
// reference; a copy would be taken for a video.
constexpr MediaKind kImage{"image", "face_images", "face_image_embeddings", "images", "image_id", "face_image"};
constexpr MediaKind kVideo{"video", "face_videos", "face_video_embeddings", "videos", "video_id", "face_video"};

// Trimmed as collection and group names are, so a name of no-break spaces is empty here too.
std::string trimmed_name(const std::string& name) {
  std::string trimmed = organise::trim_white_space(name);
  if (trimmed.empty()) throw FaceFailure("person name must not be empty");
  return trimmed;
}

// "face_" + kind names the history kind, so the history layer refuses any kind but image and
// video with its own message before the kind is used here.
recovery::OrganizationState capture(db::Db& db, const std::string& kind, std::int64_t media_id) {
  const std::string history = "face_" + kind;
  auto state = recovery::capture_organization_state(db, history, media_id);
  if (!state) throw FaceFailure(state.error().full_text());
  return std::move(state.value());
}

// Runs last, once the rows have changed. `before` must have been captured ahead of the first
// change, and a history failure throws so that the caller's rollback takes the edit back too.
void queue_extension_and_record(db::Db& db, std::int64_t folder_id, recovery::OrganizationState before) {
  (void)queue::enqueue_extend_faces(db, folder_id);
  if (auto recorded = recovery::record_organization_history(db, std::move(before)); !recorded)
    throw FaceFailure(recorded.error().full_text());
}

// Anything but "video" maps to the image tables, so call capture first: it is the step that
// refuses an unknown kind.
const MediaKind& media_kind(const std::string& kind) { return kind == "video" ? kVideo : kImage; }

}  // namespace

std::int64_t insert_face_row(db::Db& db, std::int64_t folder_id, const std::string& name,
                             const std::optional<std::string>& person_uuid) {
  const std::string trimmed = trimmed_name(name);
  if (person_uuid) {
    // When a conflict makes SQLite ignore the insert, the existing row keeps its name and folder.
    db.execute("INSERT OR IGNORE INTO faces(name, folder_id, person_uuid) VALUES (?1, ?2, ?3)", trimmed, folder_id,
               *person_uuid);
    // Looked up by uuid because the last insert rowid would belong to some earlier insert if this
    // one was ignored. No row here means the insert was ignored for a conflict other than this
    // uuid.
    auto id = db.query_int64("SELECT id FROM faces WHERE person_uuid = ?1", *person_uuid);
    if (!id) throw db::Error("Query returned no rows");
    return *id;
  }
  db.execute("INSERT INTO faces(name, folder_id) VALUES (?1, ?2)", trimmed, folder_id);
  return db.last_insert_rowid();
}

void rename_face_row(db::Db& db, std::int64_t face_id, const std::string& name) {
  const std::string trimmed = trimmed_name(name);
  // SQLite counts matched rows, even when the new name equals the old one, so renaming to the same
  // name still passes.
  if (db.execute("UPDATE faces SET name = ?1 WHERE id = ?2", trimmed, face_id) != 1)
    throw FaceFailure(fmt::format("person {} does not exist", face_id));
}

// Assignments go before the person so that none is left pointing at a missing row. An unknown id
// is noticed only at the last delete, after the others have run.
void delete_face_rows(db::Db& db, std::int64_t face_id) {
  db.execute("DELETE FROM face_images WHERE face_id = ?1", face_id);
  db.execute("DELETE FROM face_videos WHERE face_id = ?1", face_id);
  if (db.execute("DELETE FROM faces WHERE id = ?1", face_id) != 1)
    throw FaceFailure(fmt::format("person {} does not exist", face_id));
}

// Makes one detection the confirmed face of a person and displaces whatever conflicts with it.
// Example: in photo 7, detection 11 belongs to person 3 and detection 12 to person 5. Assigning
// person 5 to detection 11 marks (11, 3) and (12, 5) as removed, then inserts (11, 5) as a manual
// row.
void assign_face(db::Db& db, std::int64_t face_id, const std::string& kind, std::int64_t embedding_id,
                 std::int64_t media_id) {
  const std::int64_t person_folder = faces::face_folder_id(db, face_id);
  auto before = capture(db, kind, media_id);
  const MediaKind& k = media_kind(kind);

  const std::string not_ours = fmt::format("face embedding {} does not belong to {} {}", embedding_id, k.name, media_id);
  std::int64_t media_folder = 0;
  try {
    // A single row proves that the detection exists and lies in this image or video, and also
    // gives the folder to compare. A missing row and a database error both end as the same
    // message, with the cause attached.
    auto row = db.prepare(&k == &kImage ? "SELECT i.folder_id FROM face_image_embeddings e\n"
                                          "                     JOIN images i ON i.id = e.image_id\n"
                                          "                     WHERE e.id = ?1 AND e.image_id = ?2"
                                        : "SELECT v.folder_id FROM face_video_embeddings e\n"
                                          "                     JOIN videos v ON v.id = e.video_id\n"
                                          "                     WHERE e.id = ?1 AND e.video_id = ?2");
    row.bind_all(embedding_id, media_id);
    if (!row.step()) throw db::Error("Query returned no rows");
    // SQLite reads NULL as integer 0, which would otherwise pass for a folder id.
    if (row.column_is_null(0)) throw db::Error("Invalid column type Null at index: 0, name: folder_id");
    media_folder = row.column_int64(0);
  } catch (const db::Error& e) {
    throw FaceFailure(not_ours, e.what());
  }
  if (media_folder != person_folder) throw FaceFailure(fmt::format("{} {} belongs to a different folder", k.name, media_id));

  // Conflicting rows are marked, not deleted, so the extension does not hand the detection back to
  // its former person.
  if (&k == &kImage) {
    db.execute(
        "UPDATE face_images SET is_removed = 1\n"
        "                 WHERE is_removed = 0 AND (embedding_id = ?1 OR (image_id = ?2 AND face_id = ?3))",
        embedding_id, media_id, face_id);
  } else {
    // A person is displaced only from the other detections of the same frame.
    db.execute(
        "UPDATE face_videos SET is_removed = 1\n"
        "                 WHERE is_removed = 0 AND (embedding_id = ?1 OR (video_id = ?2 AND face_id = ?3\n"
        "                     AND embedding_id IN (SELECT id FROM face_video_embeddings WHERE video_id = ?2\n"
        "                         AND frame_idx = (SELECT frame_idx FROM face_video_embeddings WHERE id = ?1))))",
        embedding_id, media_id, face_id);
  }
  // Clears every earlier row of this pair, whether live, removed long ago or marked by the update
  // just above, so the insert leaves exactly one.
  db.execute(fmt::format("DELETE FROM {} WHERE embedding_id = ?1 AND face_id = ?2", k.assignments), embedding_id,
             face_id);
  db.execute(fmt::format("INSERT INTO {}(face_id, {}, embedding_id, added_manually, is_removed)\n"
                         "                 VALUES (?1, ?2, ?3, 1, 0)",
                         k.assignments, k.column),
             face_id, media_id, embedding_id);
  queue_extension_and_record(db, person_folder, std::move(before));
}

// Takes a person off one detection, or off every detection of the image or video when no embedding
// id is given. It also works where the person has no assignment yet: the pair is then recorded as
// removed.
void unassign_face(db::Db& db, std::int64_t face_id, const std::string& kind, std::int64_t media_id,
                   std::optional<std::int64_t> embedding_id) {
  const std::int64_t person_folder = faces::face_folder_id(db, face_id);
  auto before = capture(db, kind, media_id);
  const MediaKind& k = media_kind(kind);

  auto folder_row = db.prepare(fmt::format("SELECT folder_id FROM {} WHERE id = ?1", k.media));
  folder_row.bind(1, media_id);
  if (!folder_row.step()) throw db::Error("Query returned no rows");
  const std::int64_t media_folder = folder_row.column_int64(0);
  if (media_folder != person_folder) throw FaceFailure(fmt::format("{} {} belongs to a different folder", k.name, media_id));

  if (embedding_id) {
    const auto belongs = db.query_int64(
        fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id = ?1 AND {} = ?2)", k.detections, k.column), *embedding_id,
        media_id);
    // Checked before any write, since the update would silently match nothing for a detection from
    // another image or video.
    if (belongs.value_or(0) == 0)
      throw FaceFailure(fmt::format("face embedding {} does not belong to {} {}", *embedding_id, k.name, media_id));
    db.execute(fmt::format("UPDATE {} SET is_removed = 1\n"
                           "             WHERE face_id = ?1 AND {} = ?2 AND embedding_id = ?3",
                           k.assignments, k.column),
               face_id, media_id, *embedding_id);
  } else {
    db.execute(fmt::format("UPDATE {} SET is_removed = 1 WHERE face_id = ?1 AND {} = ?2", k.assignments, k.column),
               face_id, media_id);
  }
  // Adds removed rows for the detections in scope that the person has no row on. Example: a video
  // has detections 21, 22 and 23 and the person holds only 21. Without an embedding id, the update
  // marks 21 and this adds 22 and 23, so the extension cannot assign the person to any of them.
  db.execute(fmt::format("INSERT INTO {0}(face_id, {1}, embedding_id, added_manually, is_removed)\n"
                         "                  SELECT ?1, ?2, e.id, 0, 1 FROM {2} e\n"
                         "                  WHERE e.{1} = ?2 AND (?3 IS NULL OR e.id = ?3)\n"
                         "                    AND NOT EXISTS(SELECT 1 FROM {0} f WHERE f.embedding_id = e.id AND "
                         "f.face_id = ?1)",
                         k.assignments, k.column, k.detections),
             face_id, media_id, embedding_id);
  queue_extension_and_record(db, person_folder, std::move(before));
}

std::vector<FaceInfo> apply_image_face_assignments(db::Db& db, std::int64_t image_id,
                                                   const std::vector<LabelPair>& additions,
                                                   const std::vector<LabelPair>& removals) {
  std::set<std::int64_t> detections;
  std::set<std::int64_t> people;
  for (const auto& [detection, person] : additions) {
    // The whole list is checked before the first write. (11, 3) with (11, 5) repeats a detection
    // and (11, 3) with (12, 3) repeats a person; both are refused, because the later assignment
    // would displace the earlier one.
    if (!detections.insert(detection).second || !people.insert(person).second)
      throw FaceFailure("each person and detected face can be assigned only once per photo");
  }
  // Removals come first, so a pair that is in both lists ends up assigned. The pairs hold the
  // detection first, while both calls take the person first.
  for (const auto& [detection, person] : removals) unassign_face(db, person, "image", image_id, detection);
  for (const auto& [detection, person] : additions) assign_face(db, person, "image", detection, image_id);
  return faces::query_image_faces(db, image_id);
}

void delete_face_detection(db::Db& db, std::int64_t embedding_id, std::optional<std::int64_t> image_id) {
  if (image_id) {
    const auto inside = db.query_int64("SELECT EXISTS(SELECT 1 FROM face_image_embeddings WHERE id=?1 AND image_id=?2)",
                                       embedding_id, *image_id);
    if (inside.value_or(0) == 0) throw FaceFailure("Face detection is not in this image");
  }
  // Read before the deletes, because the join needs the detection row; it also serves as the
  // existence check when no image id was given.
  const auto folder = db.query_int64(
      "SELECT i.folder_id\n"
      "             FROM face_image_embeddings embedding\n"
      "             JOIN images i ON i.id = embedding.image_id\n"
      "             WHERE embedding.id = ?1",
      embedding_id);
  if (!folder) throw FaceFailure(fmt::format("face candidate {} does not exist", embedding_id));
  db.execute("DELETE FROM face_images WHERE embedding_id = ?1", embedding_id);
  db.execute("DELETE FROM face_image_embeddings WHERE id = ?1", embedding_id);
  // Raises the folder's counter: a first change inserts generation 1, and a stored 4 becomes 5. A
  // folder without source_uuid selects no row, so nothing is written. SQLite needs the WHERE on
  // the SELECT to read ON CONFLICT as an upsert.
  db.execute(
      "INSERT INTO sync_domain_dirty(source_id, generation)\n"
      "         SELECT source_uuid, 1 FROM folders\n"
      "         WHERE id = ?1 AND source_uuid IS NOT NULL\n"
      "         ON CONFLICT(source_id) DO UPDATE SET generation = generation + 1",
      *folder);
}

namespace {

constexpr std::string_view kUpdatePersonDisplay = "Unable to update person";

AppError cloud_edit_error(ContextError error) {
  return network::remote_request_error(std::move(error), "cloud_library_edit", "Could not update the OneDrive library",
                                       "Reconnect and refresh the library before retrying");
}

// Runs the one edit held in the variant inside the caller's transaction. Only the assignment save
// answers with data; the others give JSON null, which is also what the cloud path returns for
// them.
nlohmann::json run_store_step(db::Db& db, const PersonMutation& mutation) {
  return std::visit(
      [&](const auto& m) -> nlohmann::json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CreateFace>) {
          insert_face_row(db, m.folder_id, m.name, std::nullopt);
        } else if constexpr (std::is_same_v<T, AddImageToFace>) {
          assign_face(db, m.face_id, "image", m.embedding_id, m.image_id);
        } else if constexpr (std::is_same_v<T, SaveImageFaceAssignments>) {
          return nlohmann::json::parse(to_json_text(apply_image_face_assignments(db, m.image_id, m.additions, m.removals)));
        } else {
          // This branch takes every remaining alternative, so a new mutation type needs its own
          // branch above.
          unassign_face(db, m.face_id, "image", m.image_id, m.embedding_id);
        }
        return nullptr;
      },
      mutation);
}

}  // namespace

Result<nlohmann::json> run_person_mutation(const std::filesystem::path& library_dir, const std::string& operation,
                                           const ErrorMetadata& metadata, const PersonMutation& mutation) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();

  // Asked before the local transaction begins. An empty answer means the edit is handled here; a
  // value means OneDrive has taken it, and the local step is skipped.
  auto routed = faces::onedrive_route()->cloud_library_edit(db, operation, metadata);
  if (!routed) return cloud_edit_error(routed.error());
  if (routed.value()) {
    const nlohmann::json& answer = *routed.value();
    if (std::holds_alternative<SaveImageFaceAssignments>(mutation)) {
      try {
        // Reading the answer into face infos and writing it out again rejects a malformed list and
        // gives the caller the same shape as a local save.
        return nlohmann::json::parse(to_json_text(faces::face_infos_from_json(answer)));
      } catch (const std::exception& e) {
        return cloud_edit_error(ContextError(e.what()).context("OneDrive edit answered an unreadable face list"));
      }
    }
    if (!answer.is_null()) return cloud_edit_error(ContextError("OneDrive edit answered " + answer.dump()));
    return nlohmann::json(nullptr);
  }

  try {
    // Takes the write lock at once, so the checks and the writes of the step see the same data,
    // and a busy database fails here before anything has changed.
    db.execute("BEGIN IMMEDIATE");
  } catch (const db::Error& e) {
    return db::to_app_error(e, operation, metadata, "Failed to start person mutation", kUpdatePersonDisplay);
  }
  nlohmann::json result;
  try {
    result = run_store_step(db, mutation);
  } catch (const std::exception& e) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. A
    // failure of the rollback is swallowed so that the original error is the one reported.
    if (!db.autocommit()) {
      try {
        db.execute("ROLLBACK");
      } catch (const db::Error&) {
      }
    }
    return app_error_from_context_error(e.what(), operation, metadata, "Failed to apply person mutation",
                                        kUpdatePersonDisplay, kDefaultAction);
  }
  try {
    db.execute("COMMIT");
  } catch (const db::Error& e) {
    // A COMMIT refused as busy leaves the transaction open, so it has to be ended here.
    if (!db.autocommit()) {
      try {
        db.execute("ROLLBACK");
      } catch (const db::Error&) {
      }
    }
    return db::to_app_error(e, operation, metadata, "Failed to commit person mutation", kUpdatePersonDisplay);
  }
  // The edit is already committed, so an error from closing does not mean it was undone. `db`
  // refers into `opened` and must not be used after this move.
  if (auto closed = db::close_database(std::move(opened.value())); !closed) return closed.error();
  return result;
}

// Deletes a detection together with its assignments. With an image id that maps to a cloud asset,
// the deletion is sent as a command and no local row is touched here; otherwise it runs locally.
Result<void> delete_face_image_embedding(const std::filesystem::path& library_dir, std::int64_t embedding_id,
                                         std::optional<std::int64_t> image_id) {
  ErrorMetadata meta{{"embedding_id", std::to_string(embedding_id)},
                     {"image_id", image_id ? std::to_string(*image_id) : "null"}};
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  const auto route = faces::onedrive_route();
  if (image_id) {
    std::optional<std::string> asset;
    try {
      asset = route->cloud_asset_id_for_legacy(db, "image", *image_id);
    } catch (const std::exception& e) {
      return cloud_edit_error(ContextError(e.what()));
    }
    if (asset) {
      auto sent = route->submit_cloud_command(db, "person.delete_candidate",
                                              {{"asset_id", *asset}, {"face_embedding_id", embedding_id}});
      if (!sent) return cloud_edit_error(sent.error());
      return {};
    }
  }
  // One transaction: the assignment rows, the detection and the sync mark go together or not at
  // all, so a failure halfway never leaves a detection without its rows or a silent sync gap.
  try {
    db::Transaction tx(db);
    delete_face_detection(db, embedding_id, image_id);
    tx.commit();
  } catch (const std::exception& e) {
    return make_app_error(e.what(), "delete_face_image_embedding", meta, "Failed to remove face candidate",
                          "Unable to remove face candidate", kDefaultAction);
  }
  return {};
}

}  // namespace kestrova::face_store
