/*
 * Carries out library edit commands sent as JSON, choosing the action by the text of kind. Each
 * run function reads its fields from the payload, turns public ids into local rows, checks that
 * the items involved share one source where the edit links them, and then calls the organise, face
 * or duplicates code that does the writing. A refusal is thrown as CommandFailure, and success
 * returns a small JSON object naming what was changed. Nothing here begins or commits a
 * transaction, so undoing the earlier writes of a command that fails midway rests with the caller.
 * Favorites come in two steps: read_favorite_request checks the payload, and run_favorite_change
 * applies the result.
 */
#include "remote/library_command_handlers.h"

#include <cmath>
#include <cstring>

#include "organise/collections.h"
#include "organise/duplicates.h"
#include "organise/face_store.h"
#include "organise/favorites.h"
#include "organise/groups.h"
#include "remote/library_command_readers.h"

namespace kestrova::remote {
namespace {

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
// The callers use the answer as the add flag: "group.add_assets" gives true and
// "group.remove_assets" gives false.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only JSON true confirms; "true" as text or any other value does not.
bool confirmed(const nlohmann::json& payload) {
  const auto* value = member(payload, "confirm_delete");
  return value && value->is_boolean() && value->get<bool>();
}

// Assets are checked and written one by one, so a mismatch on the third throws after the first two
// have been changed. A media type other than "image" is handled as video.
void set_collection_assets(db::Db& db, std::int64_t collection, std::int64_t folder,
                           const std::vector<std::string>& asset_ids, bool add) {
  for (const auto& id : asset_ids) {
    const auto target = load_asset_target(db, id);
    ensure_same_source(target, folder);
    if (target.media_type == "image") {
      organise::set_collection_image(db, collection, target.legacy_id, add);
    } else {
      organise::set_collection_video(db, collection, target.legacy_id, add);
    }
  }
}

// Works item by item like set_collection_assets, but refuses anything except an image, for
// removals as well as additions.
void set_group_assets(db::Db& db, std::int64_t group, std::int64_t folder, const std::vector<std::string>& asset_ids,
                      bool add) {
  for (const auto& id : asset_ids) {
    const auto target = load_asset_target(db, id);
    ensure_same_source(target, folder);
    if (target.media_type != "image") throw CommandFailure("groups currently support images only");
    if (add) {
      organise::add_group_image(db, group, target.legacy_id);
    } else {
      organise::remove_group_image(db, group, target.legacy_id);
    }
  }
}

}  // namespace

// collection_id is needed for every kind, creation included: the caller chooses the id of a new
// collection, and it is the id returned. It is read before the dispatch, so a missing id is
// reported ahead of an unsupported kind.
nlohmann::json run_collection_command(db::Db& db, const std::string& kind, const nlohmann::json& payload) {
  const auto collection_id = required_string_field(payload, "collection_id");
  if (kind == "collection.create") {
    const auto source_id = required_string_field(payload, "source_id");
    const auto name = required_string_field(payload, "name");
    const auto folder = source_legacy_folder(db, source_id);
    organise::insert_collection(db, folder, name, collection_id);
    // The initial assets are optional. The new row is looked up again by its public id to get the
    // local row id and folder that the asset step needs.
    if (member(payload, "asset_ids")) {
      const auto row = lookup_library_object(db, "collections", "collection_uuid", collection_id);
      set_collection_assets(db, row.id, row.folder_id, asset_ids_field(payload), true);
    }
  } else if (kind == "collection.delete") {
    // Confirmation is tested before the id is resolved, so an unconfirmed request is refused
    // whether or not the collection exists.
    if (!confirmed(payload)) throw CommandFailure("collection deletion was not confirmed");
    organise::delete_collection_rows(db, resolve_library_object(db, "collections", "collection_uuid", collection_id));
  } else if (kind == "collection.add_assets" || kind == "collection.remove_assets") {
    const auto row = lookup_library_object(db, "collections", "collection_uuid", collection_id);
    set_collection_assets(db, row.id, row.folder_id, asset_ids_field(payload), ends_with(kind, "add_assets"));
  } else {
    throw CommandFailure("unsupported collection operation " + kind);
  }
  return {{"collection_id", collection_id}};
}

// Turns a JSON array of 1152 numbers into 4608 bytes, four per value. The elements are checked
// before the count, so an array with both faults reports the bad element.
std::vector<std::uint8_t> parse_embedding(const nlohmann::json& payload) {
  const auto* value = member(payload, "embedding");
  if (!value || !value->is_array()) throw CommandFailure("embedding is required");
  std::vector<float> vector;
  vector.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_number()) throw CommandFailure("embedding must contain finite numbers");
    const double wide = element.get<double>();
    if (!std::isfinite(wide)) throw CommandFailure("embedding must contain finite numbers");
    vector.push_back(static_cast<float>(wide));
  }
  if (vector.size() != 1152) throw CommandFailure("embedding must contain 1152 values");
  float sum = -0.0f;
  for (const float v : vector) sum += v * v;
  // The sum of squares must lie within about 0.98 to 1.02. 1152 values of 0.0295 give about 1.0025
  // and pass, while 1152 values of 0.03 give about 1.037 and fail. Written as a negated <=, the
  // test also refuses NaN, for which a plain > would be false.
  if (!(std::fabs(sum - 1.0f) <= 0.02f)) throw CommandFailure("embedding must be normalized");
  std::vector<std::uint8_t> bytes(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &vector[i], 4);
    // Shifting puts the lowest byte first whatever the byte order of the machine: 1.0f has the
    // bits 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

// The result starts with the group id, and the two keyword commands add keyword_id to it.
nlohmann::json run_group_command(db::Db& db, const std::string& kind, const nlohmann::json& payload) {
  const auto group_id = required_string_field(payload, "group_id");
  nlohmann::json result{{"group_id", group_id}};
  if (kind == "group.create") {
    const auto folder = source_legacy_folder(db, required_string_field(payload, "source_id"));
    const auto name = required_string_field(payload, "name");
    const auto start = optional_integer_field(payload, "start_timestamp");
    const auto end = optional_integer_field(payload, "end_timestamp");
    const auto row = organise::insert_group(db, folder, name, start, end, group_id);
    // insert_group returns the local row, so unlike collection.create no second lookup is needed.
    // The assets are held to the folder of the source just resolved.
    if (member(payload, "asset_ids")) set_group_assets(db, row, folder, asset_ids_field(payload), true);
  } else if (kind == "group.rename") {
    const auto row = resolve_library_object(db, "groups", "group_uuid", group_id);
    organise::rename_group_row(db, row, required_string_field(payload, "name"));
  } else if (kind == "group.delete") {
    if (!confirmed(payload)) throw CommandFailure("group deletion was not confirmed");
    organise::delete_group_rows(db, resolve_library_object(db, "groups", "group_uuid", group_id));
  } else if (kind == "group.add_assets" || kind == "group.remove_assets") {
    const auto row = lookup_library_object(db, "groups", "group_uuid", group_id);
    set_group_assets(db, row.id, row.folder_id, asset_ids_field(payload), ends_with(kind, "add_assets"));
  } else if (kind == "group.update_dates") {
    const auto row = resolve_library_object(db, "groups", "group_uuid", group_id);
    // Both bounds must be named, so that leaving one out is not mistaken for removing it. To keep
    // only a start, a caller sends a number for start_timestamp and null for end_timestamp.
    for (const char* key : {"start_timestamp", "end_timestamp"}) {
      if (!member(payload, key))
        throw CommandFailure(std::string(key) + " is required for update_dates; pass null to remove the bound");
    }
    const auto start = optional_integer_field(payload, "start_timestamp");
    const auto end = optional_integer_field(payload, "end_timestamp");
    organise::update_group_time_range(db, row, start, end);
  } else if (kind == "group.add_keyword") {
    const auto row = resolve_library_object(db, "groups", "group_uuid", group_id);
    const auto keyword = required_string_field(payload, "keyword");
    // The embedding is checked in full before the insert, so a bad vector leaves no keyword row
    // behind.
    const auto vector = parse_embedding(payload);
    result["keyword_id"] = organise::insert_group_keyword(db, row, keyword, vector);
  } else if (kind == "group.remove_keyword") {
    const auto row = resolve_library_object(db, "groups", "group_uuid", group_id);
    const auto* raw = member(payload, "keyword_id");
    const auto keyword_id = raw ? json_int64(*raw) : std::nullopt;
    if (!keyword_id) throw CommandFailure("keyword_id is required");
    // The keyword is looked up by its id alone, which may lead to a row of another group, and the
    // delete below is given only that id. Comparing the owner with the resolved group is what ties
    // the two together.
    const auto owner = with_context("group keyword " + std::to_string(*keyword_id) + " does not exist", [&] {
      auto found = db.query_int64("SELECT group_id FROM group_keywords WHERE id = ?1", *keyword_id);
      if (!found) throw CommandFailure("no matching row");
      return *found;
    });
    if (owner != row) throw CommandFailure("group keyword belongs to a different group");
    organise::delete_group_keyword(db, *keyword_id);
    result["keyword_id"] = *keyword_id;
  } else {
    throw CommandFailure("unsupported group operation " + kind);
  }
  return result;
}

namespace {

// Reads one {face_embedding_id, person_id} element. The person must come from the same source as
// the image, and the pair is returned with the detection first and the local person row second.
face_store::LabelPair parse_face_label_change(db::Db& db, const nlohmann::json& element, const AssetTarget& image) {
  const auto* raw = member(element, "face_embedding_id");
  const auto embedding = raw ? json_int64(*raw) : std::nullopt;
  if (!embedding) throw CommandFailure("face_embedding_id is required");
  if (*embedding < 1) throw CommandFailure("face_embedding_id must be positive");
  const auto person = lookup_library_object(db, "faces", "person_uuid", required_string_field(element, "person_id"));
  ensure_same_source(image, person.folder_id);
  return {*embedding, person.id};
}

// The key must be present and hold an array even when there is nothing to change; an empty array
// gives an empty list.
std::vector<face_store::LabelPair> label_changes(db::Db& db, const nlohmann::json& payload, const std::string& key,
                                                 const AssetTarget& image) {
  const auto* list = member(payload, key);
  if (!list || !list->is_array()) throw CommandFailure(key + " is required");
  std::vector<face_store::LabelPair> pairs;
  for (const auto& element : *list) pairs.push_back(parse_face_label_change(db, element, image));
  return pairs;
}

}  // namespace

nlohmann::json run_person_command(db::Db& db, const std::string& kind, const nlohmann::json& payload) {
  // This kind and person.edit_labels act on an asset and carry no person_id, so they return before
  // that field is read. Moving the read above them would make such payloads fail.
  if (kind == "person.delete_candidate") {
    const auto asset_id = required_string_field(payload, "asset_id");
    const auto target = load_asset_target(db, asset_id);
    if (target.media_type != "image") throw CommandFailure("face candidates require an image");
    const auto* raw = member(payload, "face_embedding_id");
    const auto embedding = raw ? json_int64(*raw) : std::nullopt;
    if (!embedding || *embedding < 1) throw CommandFailure("face_embedding_id is required");
    // The image row goes along with the detection id, so the callee receives both the detection
    // and the photo it is claimed to be in.
    face_store::delete_face_detection(db, *embedding, target.legacy_id);
    return {{"asset_id", asset_id}, {"face_embedding_id", *embedding}, {"removed", true}};
  }
  if (kind == "person.edit_labels") {
    const auto asset_id = required_string_field(payload, "asset_id");
    const auto target = load_asset_target(db, asset_id);
    if (target.media_type != "image") throw CommandFailure("the photo editor requires an image");
    // Both lists are parsed completely before anything is applied, so a bad removal is refused
    // before the additions are written.
    const auto additions = label_changes(db, payload, "additions", target);
    const auto removals = label_changes(db, payload, "removals", target);
    face_store::apply_image_face_assignments(db, target.legacy_id, additions, removals);
    return {{"asset_id", asset_id}};
  }
  const auto person_id = required_string_field(payload, "person_id");
  if (kind == "person.create") {
    const auto folder = source_legacy_folder(db, required_string_field(payload, "source_id"));
    face_store::insert_face_row(db, folder, required_string_field(payload, "name"), person_id);
  } else if (kind == "person.rename") {
    const auto row = resolve_library_object(db, "faces", "person_uuid", person_id);
    face_store::rename_face_row(db, row, required_string_field(payload, "name"));
  } else if (kind == "person.delete") {
    if (!confirmed(payload)) throw CommandFailure("person deletion was not confirmed");
    face_store::delete_face_rows(db, resolve_library_object(db, "faces", "person_uuid", person_id));
  } else if (kind == "person.assign_face") {
    const auto person = lookup_library_object(db, "faces", "person_uuid", person_id);
    const auto ids = asset_ids_field(payload);
    // One detection id can be matched to only one asset, so a longer list is refused rather than
    // cut to its first entry.
    if (ids.size() != 1) throw CommandFailure("assign_face requires exactly one asset_id");
    const auto target = load_asset_target(db, ids.front());
    ensure_same_source(target, person.folder_id);
    const auto* raw = member(payload, "face_embedding_id");
    const auto embedding = raw ? json_int64(*raw) : std::nullopt;
    if (!embedding) throw CommandFailure("face_embedding_id is required");
    face_store::assign_face(db, person.id, target.media_type, *embedding, target.legacy_id);
  } else if (kind == "person.remove_assets") {
    const auto person = lookup_library_object(db, "faces", "person_uuid", person_id);
    for (const auto& id : asset_ids_field(payload)) {
      const auto target = load_asset_target(db, id);
      ensure_same_source(target, person.folder_id);
      // No detection id is given here; the person and the asset alone say what to unassign. As
      // this runs inside the loop, a later asset from another source throws after earlier ones
      // were processed.
      face_store::unassign_face(db, person.id, target.media_type, target.legacy_id, std::nullopt);
    }
  } else {
    throw CommandFailure("unsupported person operation " + kind);
  }
  return {{"person_id", person_id}};
}

nlohmann::json run_duplicates_command(db::Db& db, const std::string& kind, const nlohmann::json& payload) {
  // Any other duplicates command is turned away with a pointer to the deletion operation, so this
  // function never deletes media itself.
  if (kind != "duplicates.mark_distinct") throw CommandFailure("use the reviewed recoverable deletion operation");
  const auto ids = asset_ids_field(payload);
  std::vector<std::int64_t> images;
  std::optional<std::int64_t> folder;
  for (const auto& id : ids) {
    const auto target = load_asset_target(db, id);
    if (target.media_type != "image") throw CommandFailure("duplicate candidates currently contain images only");
    // The first asset sets the folder and the later ones are compared with it. The delete comes
    // after the loop, so one asset from elsewhere stops the command before any write.
    if (!folder) folder = target.folder_id;
    if (target.folder_id != *folder)
      throw CommandFailure("All selected assets must belong to the same Zelm folder/source");
    images.push_back(target.legacy_id);
  }
  // This call reports failure through its return value, which is turned into a throw so that
  // callers see the same kind of error as from the other commands.
  auto deleted = duplicates::delete_duplicate_items(db, images);
  if (!deleted) throw CommandFailure(deleted.error().full_text());
  return {{"asset_ids", ids}, {"operation", "duplicates.mark_distinct"}};
}

// Needs no database, so a malformed request can be refused before any lookup. Exactly 100 ids are
// accepted and 101 are not; favorite must be a JSON boolean, so 1 or "true" is refused.
FavoriteRequest read_favorite_request(const nlohmann::json& payload) {
  FavoriteRequest request;
  request.asset_ids = asset_ids_field(payload);
  if (request.asset_ids.size() > 100) throw CommandFailure("at most 100 assets may be changed per command");
  const auto* favorite = member(payload, "favorite");
  if (!favorite || !favorite->is_boolean()) throw CommandFailure("favorite must be a boolean");
  request.favorite = favorite->get<bool>();
  return request;
}

// Loads all targets and compares their folders before the first write, so a mixed selection
// changes nothing. The changed count covers only the calls that answered true and can be lower
// than the number of ids returned.
nlohmann::json run_favorite_change(db::Db& db, const FavoriteRequest& request) {
  std::vector<AssetTarget> targets;
  targets.reserve(request.asset_ids.size());
  for (const auto& id : request.asset_ids) targets.push_back(load_asset_target(db, id));
  if (!same_folder(targets)) throw CommandFailure("all assets must belong to the same folder/source");
  std::int64_t changed = 0;
  for (const auto& target : targets) {
    if (organise::apply_favorite_change(db, target.media_type, target.legacy_id, request.favorite)) ++changed;
  }
  return {{"asset_ids", request.asset_ids}, {"changed", changed}, {"favorite", request.favorite}};
}

}  // namespace kestrova::remote
