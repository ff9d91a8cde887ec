/*
 * Turns a desktop edit, given as an operation name and text arguments, into one cloud library
 * command, or answers that the edit is not about OneDrive. Local row ids are first looked up as
 * cloud ids; if no object, folder or asset comes of it, nothing is sent. Otherwise the operation
 * name picks the command's kind and payload, which go out with a fresh idempotency key. The
 * helpers stop by throwing, and cloud_library_edit turns a Refusal, ContextError or db::Error into
 * its Outcome. Setting a favourite takes a shorter road without the argument map.
 */
#include "onedrive/cloud_edits.h"

#include <charconv>

#include <fmt/format.h>

#include "onedrive/cloud_commands.h"
#include "onedrive/cloud_routing.h"
#include "onedrive/replica.h"
#include "organise/faces.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;

// A broken rule of the edit; its text is the error the caller shows.
struct Refusal {
  std::string text;
};

struct CloudObject {
  std::string entity_type;  // "collection", "group" or "person"
  std::string id;
};

struct CloudKeyword {
  std::string id;
  std::string group_id;
};

// What the arguments name on the OneDrive side. An empty field means either that the argument was
// absent or that its row is not a OneDrive one; the two are not told apart.
struct Targets {
  std::optional<CloudObject> object;
  std::optional<CloudKeyword> keyword;
  std::optional<std::string> source;
  std::optional<std::string> asset;
};

const std::string* find_argument(const ErrorMetadata& arguments, const std::string& key) {
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &it->second;
}

const std::string& required(const ErrorMetadata& arguments, const std::string& key) {
  if (const std::string* value = find_argument(arguments, key)) return *value;
  throw Refusal{"Missing " + key};
}

// Takes a whole decimal 64-bit number with an optional sign. from_chars does not accept a leading
// '+', so it is stripped first: "+7" gives 7, while "+-7" would then pass as -7 and is caught by
// the last test. "12a" fails because parsing stops before the end, and 9223372036854775808 is one
// past the range.
std::int64_t parse_integer(const std::string& text) {
  if (text.empty()) throw Refusal{"cannot parse integer from empty string"};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) throw Refusal{"number too large to fit in target type"};
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.front() == '-' && text.front() == '+')) {
    throw Refusal{"invalid digit found in string"};
  }
  return value;
}

std::optional<std::int64_t> integer_argument(const ErrorMetadata& arguments, const std::string& key) {
  const std::string* text = find_argument(arguments, key);
  if (!text) return std::nullopt;
  return parse_integer(*text);
}

json parse_json_text(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    throw Refusal{e.what()};
  }
}

// Unwraps an Outcome or throws its ContextError, so it belongs only in code that runs inside
// cloud_library_edit's try block.
template <typename T>
T value_of(Outcome<T> outcome) {
  if (!outcome.ok()) throw std::move(outcome).error();
  return std::move(outcome).value();
}

Targets resolve_targets(db::Db& db, const ErrorMetadata& arguments) {
  Targets targets;
  if (auto keyword_id = integer_argument(arguments, "keyword_id")) {
    auto row = db.prepare("SELECT id,group_id FROM cloud_keyword_ids WHERE legacy_id=?1");
    row.bind(1, *keyword_id);
    if (row.step()) {
      targets.keyword = CloudKeyword{row.column_text(0), row.column_text(1)};
      // A keyword also names its group, so keyword_id alone is enough to target the group.
      targets.object = CloudObject{"group", targets.keyword->group_id};
    }
  }
  // The first of the three ids that is present decides, and the others are not read. It also
  // replaces a group found through the keyword, even with nothing when its own row has no cloud
  // id.
  for (const auto& [key, entity_type] :
       {std::pair{"collection_id", "collection"}, std::pair{"group_id", "group"}, std::pair{"face_id", "person"}}) {
    auto legacy = integer_argument(arguments, key);
    if (!legacy) continue;
    auto cloud_id = value_of(cloud_entity_id_for_legacy(db, entity_type, *legacy));
    targets.object = cloud_id ? std::optional<CloudObject>(CloudObject{entity_type, *cloud_id}) : std::nullopt;
    break;
  }
  if (auto folder = integer_argument(arguments, "folder_id")) targets.source = cloud_source_for_folder(db, *folder);
  // If both ids are given, the video's answer stands, even an empty one.
  for (const auto& [key, media_type] : {std::pair{"image_id", "image"}, std::pair{"video_id", "video"}}) {
    if (auto legacy = integer_argument(arguments, key)) {
      targets.asset = value_of(cloud_asset_id_for_legacy(db, media_type, *legacy));
    }
  }
  return targets;
}

std::string entity_key(const std::string& entity_type) {
  if (entity_type == "collection") return "collection_id";
  if (entity_type == "group") return "group_id";
  return "person_id";
}

json object_id_or_null(const Targets& targets) { return targets.object ? json(targets.object->id) : json(nullptr); }

const CloudObject& required_object(const Targets& targets, const char* refusal) {
  if (!targets.object) throw Refusal{refusal};
  return *targets.object;
}

const std::string& required_asset(const Targets& targets, const char* refusal) {
  if (!targets.asset) throw Refusal{refusal};
  return *targets.asset;
}

// Absent and "null" differ: the text is JSON, so "null" passes as a null value even where the
// argument is required, whereas leaving it out is refused there. When it is not required, both
// give null.
json timestamp_argument(const ErrorMetadata& arguments, const std::string& key, bool required_argument) {
  const std::string* text = find_argument(arguments, key);
  if (!text) {
    if (required_argument) throw Refusal{"Missing " + key};
    return nullptr;
  }
  return parse_json_text(*text);
}

// Swaps the local face id in each pair for the person's cloud id and keeps the embedding id as
// given: [[12,5]] becomes one entry with face_embedding_id 12 and the cloud id of face 5. A single
// face without a cloud id refuses the whole edit before anything is sent.
json face_label_changes(db::Db& db, const std::string& text) {
  const json pairs = parse_json_text(text);
  if (!pairs.is_array()) throw Refusal{"face assignments must be a list of [face embedding id, face id] pairs"};
  json changes = json::array();
  for (const auto& pair : pairs) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) {
      throw Refusal{"face assignments must be a list of [face embedding id, face id] pairs"};
    }
    auto person = value_of(cloud_entity_id_for_legacy(db, "person", pair[1].get<std::int64_t>()));
    if (!person) throw Refusal{"Missing cloud person"};
    changes.push_back({{"face_embedding_id", pair[0]}, {"person_id", *person}});
  }
  return changes;
}

struct Command {
  std::string kind;
  json payload;
};

// Checks and shapes the edit without sending it, so a refusal here leaves the service untouched.
// The caller has made sure only that some target is present, not that it is the one this operation
// needs.
Command build_command(db::Db& db, const std::string& operation, const ErrorMetadata& arguments,
                      const Targets& targets) {
  auto creation = [&](const char* entity_type, bool group) {
    // The new object's id is chosen here and sent under the entity's own key, "person_id" for
    // create_face. The helper serves for its random UUID; the submission draws a separate one as
    // its idempotency key.
    json payload = {{entity_key(entity_type), fresh_idempotency_key()}};
    if (!targets.source) throw Refusal{"Choose a cloud folder for this object"};
    payload["source_id"] = *targets.source;
    payload["name"] = required(arguments, "name");
    if (group) {
      payload["start_timestamp"] = timestamp_argument(arguments, "start_timestamp", false);
      payload["end_timestamp"] = timestamp_argument(arguments, "end_timestamp", false);
    }
    return Command{std::string(entity_type) + ".create", payload};
  };
  auto membership = [&](const char* object_refusal, const char* asset_refusal) {
    const CloudObject& object = required_object(targets, object_refusal);
    json payload = {{entity_key(object.entity_type), object.id}};
    payload["asset_ids"] = json::array({required_asset(targets, asset_refusal)});
    // The operations that reach this lambda start with "add_" or "delete_", so the prefix settles
    // the direction: "add_image_to_group" on a group gives "group.add_assets".
    const bool adding = operation.rfind("add_", 0) == 0;
    return Command{object.entity_type + (adding ? ".add_assets" : ".remove_assets"), payload};
  };

  if (operation == "create_collection") return creation("collection", false);
  if (operation == "create_group") return creation("group", true);
  if (operation == "create_face") return creation("person", false);
  if (operation == "delete_collection" || operation == "delete_group") {
    const CloudObject& object = required_object(targets, "Missing cloud object");
    return {object.entity_type + ".delete", {{entity_key(object.entity_type), object.id}, {"confirm_delete", true}}};
  }
  if (operation == "rename_group") {
    json payload = {{"group_id", object_id_or_null(targets)}};
    payload["name"] = required(arguments, "name");
    return {"group.rename", payload};
  }
  if (operation == "add_group_keyword") {
    json payload = {{"group_id", object_id_or_null(targets)}};
    payload["keyword"] = required(arguments, "keyword");
    payload["embedding"] = parse_json_text(required(arguments, "embedding"));
    return {"group.add_keyword", payload};
  }
  if (operation == "remove_group_keyword") {
    json payload = {{"group_id", object_id_or_null(targets)}};
    if (!targets.keyword) throw Refusal{"Missing cloud keyword"};
    payload["keyword_id"] = targets.keyword->id;
    return {"group.remove_keyword", payload};
  }
  if (operation == "update_group_timestamps") {
    json payload = {{"group_id", object_id_or_null(targets)}};
    payload["start_timestamp"] = timestamp_argument(arguments, "start_timestamp", true);
    payload["end_timestamp"] = timestamp_argument(arguments, "end_timestamp", true);
    return {"group.update_dates", payload};
  }
  if (operation == "add_image_to_collection" || operation == "add_video_to_collection" ||
      operation == "add_image_to_group" || operation == "delete_image_from_collection" ||
      operation == "delete_video_from_collection" || operation == "delete_image_from_group") {
    return membership("Cannot mix local and cloud library objects", "Cannot mix local and cloud media");
  }
  if (operation == "add_image_to_face" || operation == "delete_image_from_face") {
    const CloudObject& object = required_object(targets, "Missing cloud person");
    json payload = {{"person_id", object.id}};
    payload["asset_ids"] = json::array({required_asset(targets, "Missing cloud image")});
    // Removal names only the person and the asset; an assignment names a single face as well, so
    // embedding_id is required after this line and not before it.
    if (operation == "delete_image_from_face") return {"person.remove_assets", payload};
    payload["face_embedding_id"] = parse_integer(required(arguments, "embedding_id"));
    return {"person.assign_face", payload};
  }
  if (operation == "save_image_face_assignments") {
    json payload = {{"asset_id", targets.asset ? json(*targets.asset) : json(nullptr)}};
    payload["additions"] = face_label_changes(db, required(arguments, "additions"));
    payload["removals"] = face_label_changes(db, required(arguments, "removals"));
    return {"person.edit_labels", payload};
  }
  // Reached only when something resolved to a OneDrive item, so an unknown name is an error.
  // Answering "not handled" would let the caller run its local transaction on the edit.
  throw Refusal{"Unsupported OneDrive desktop operation: " + operation};
}

json image_faces(db::Db& db, std::int64_t image_id) {
  // The faces arrive as JSON texts, so the list is joined as text and parsed once; an image
  // without faces gives "[]".
  std::string text = "[";
  for (const auto& face : faces::query_image_faces(db, image_id)) {
    if (text.size() > 1) text += ',';
    text += to_json_text(face);
  }
  return json::parse(text + "]");
}

}  // namespace

Outcome<std::optional<json>> cloud_library_edit(db::Db& db, const std::string& operation,
                                                const ErrorMetadata& arguments) {
  if (!db.autocommit()) return ContextError(kOpenTransactionText);
  try {
    const Targets targets = resolve_targets(db, arguments);
    if (!targets.object && !targets.source && !targets.asset) return std::optional<json>{};
    const Command command = build_command(db, operation, arguments, targets);
    auto sent = submit_cloud_command(db, command.kind, command.payload, fresh_idempotency_key());
    if (!sent.ok()) return std::move(sent).error();
    if (operation != "save_image_face_assignments") return std::optional<json>(json(nullptr));
    // When the command succeeded at once, the submission has already pulled the feed, so this list
    // can show the change; otherwise it shows what the local tables hold so far.
    return std::optional<json>(image_faces(db, parse_integer(required(arguments, "image_id"))));
  } catch (const Refusal& refusal) {
    return ContextError(refusal.text);
  } catch (ContextError& failure) {
    return std::move(failure);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

Outcome<bool> set_cloud_favorite(db::Db& db, const std::string& media_type, std::int64_t legacy_id, bool favorite) {
  if (!db.autocommit()) return ContextError(kOpenTransactionText);
  auto asset = cloud_asset_id_for_legacy(db, media_type, legacy_id);
  if (!asset.ok()) return std::move(asset).error();
  if (!asset.value()) return false;
  auto sent = submit_cloud_command(db, "media.set_favorite",
                                   {{"asset_ids", json::array({*asset.value()})}, {"favorite", favorite}},
                                   fresh_idempotency_key());
  if (!sent.ok()) return std::move(sent).error();
  // The reply's status is not looked at: a command still pending also gives true, and this
  // function writes nothing to the local row itself.
  return true;
}

}  // namespace kestrova::onedrive
