// The organising tools (collections, groups, people) and the inspection tools (activity,
// duplicate sets and face candidates of one source). Each prepares its payload (the source named
// only by id, a stable id for a new entity, a keyword's embedding) and hands the operation to
// run_shared_library_operation; nothing is written before that, so a refused call changes nothing.
#include <functional>

#include <fmt/format.h>

#include "library/app_settings.h"
#include "library/db.h"
#include "mcp/local_mcp.h"
#include "search/query_vectors.h"

namespace kestrova::local_mcp {
namespace {

// Turns the JSON arguments of a tool call into a payload for a named library operation. The three
// manage tools share manage_entity, which takes the operation name, runs an optional check, pins
// the source for a create, runs an optional step that adds data, and then dispatches. The
// inspection tools skip that path: they pin the source and dispatch directly, except that activity
// may be asked for without a source. Steps work on a copy of the arguments and return a Failure to
// stop the call, so their order decides which refusal the caller sees.
struct SourceReference {
  std::optional<std::string> source_id;
  std::optional<std::string> source_name;
  std::optional<std::string> device_id;
};

SourceReference source_reference(const json& arguments) {
  return {optional_string_argument(arguments, "source_id"), optional_string_argument(arguments, "source_name"),
          optional_string_argument(arguments, "device_id")};
}

// Resolves the payload's source on a private read-only connection, closed before the operation
// runs, and leaves the payload naming it only by "source_id". `missing` is the text when the
// payload names no source.
std::optional<Failure> pin_source(const std::filesystem::path& database_path, json& payload, const char* missing) {
  // Held in an optional so that opening has its own try block: a failed open gives the fixed
  // index-unavailable text, while an error during resolution below passes on its own message.
  std::optional<db::Db> reader;
  try {
    reader.emplace(db::open_database_reader(database_path));
  } catch (const db::Error&) {
    return Failure(std::string(kLocalIndexUnavailable));
  }
  SourceReference reference = source_reference(payload);
  Outcome<std::optional<std::string>> resolved = std::optional<std::string>();
  try {
    resolved = resolve_source(*reader, reference.source_id, reference.source_name, reference.device_id);
  } catch (const db::Error& e) {
    return Failure(e.what());
  }
  if (!resolved) return resolved.error();
  // Two layers are unwrapped here: a failed Outcome was returned above, and a successful one
  // holding no id means no source was named, which gets the caller's text.
  if (!*resolved) return Failure(missing);
  // Erasing by key throws on a JSON value that is not an object, so this test must come before the
  // edits.
  if (!payload.is_object()) return Failure("arguments must be an object");
  payload.erase("source_name");
  payload.erase("device_id");
  payload["source_id"] = **resolved;
  return std::nullopt;
}

// A retried create with the same key and source proposes the same id, and the same kind and key
// give the same command id, so the executor replays the first create instead of making a second.
std::string derived_entity_id(const json& payload, std::string_view entity) {
  if (auto key = optional_string_argument(payload, "idempotency_key")) {
    std::string source;
    if (payload.is_object() && payload.contains("source_id") && payload["source_id"].is_string()) {
      source = trim_unicode_whitespace(payload["source_id"].get_ref<const std::string&>());
    }
    // The entity is part of the digest, so key "k1" under source "s1" hashes "s1:group:k1" for a
    // group and "s1:person:k1" for a person, and the two ids do not clash.
    return digest_uuid(fmt::format("{}:{}:{}", source, entity, *key));
  }
  return random_uuid_text();
}

using ExtraStep = std::function<std::optional<Failure>(const std::string& operation, json& payload)>;

// The check runs before the source is resolved, so bad arguments are refused without opening the
// database here. An empty check or add is skipped, since calling an empty std::function would
// throw.
Outcome<json> manage_entity(const std::filesystem::path& database_path, const json& arguments,
                            const std::vector<std::string>& operations, std::string_view entity,
                            const char* id_member, const ExtraStep& check, const ExtraStep& add) {
  auto operation = operation_argument(arguments, operations);
  if (!operation) return operation.error();
  json payload = arguments;
  if (check) {
    if (auto refused = check(*operation, payload)) return *refused;
  }
  if (*operation == "create") {
    if (auto refused = pin_source(database_path, payload, "source_id or source_name is required")) return *refused;
    // An id given by the caller wins. The derived one must come after pin_source, so that a retry
    // naming the source by name and one naming it by id hash the same source_id.
    auto given = optional_string_argument(payload, id_member);
    if (!given) payload[id_member] = derived_entity_id(payload, entity);
  }
  if (add) {
    if (auto refused = add(*operation, payload)) return *refused;
  }
  if (!payload.is_object()) return Failure("arguments must be an object");
  return run_shared_library_operation(database_path, fmt::format("{}.{}", entity, *operation), payload);
}

// The JSON library keeps non-negative parsed integers as unsigned, so the upper bound needs its
// own test: 9223372036854775807 passes, 9223372036854775808 does not. A float such as 5.0 is
// refused too.
bool fits_signed_64(const json& value) {
  if (!value.is_number_integer()) return false;
  return !value.is_number_unsigned() || value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

Outcome<json> manage_collection_tool(const std::filesystem::path& database_path, const json& arguments) {
  return manage_entity(database_path, arguments, manage_collection_operations(), "collection", "collection_id", {}, {});
}

Outcome<json> manage_group_tool(const std::filesystem::path& database_path, const json& arguments) {
  auto check = [](const std::string& operation, json& payload) -> std::optional<Failure> {
    if (operation != "update_dates") return std::nullopt;
    for (const char* bound : {"start_timestamp", "end_timestamp"}) {
      auto it = payload.find(bound);
      // A missing bound is refused rather than read as null, because null asks for the bound's
      // removal.
      if (it == payload.end()) {
        return Failure(fmt::format("{} is required for update_dates; pass null to remove the bound", bound));
      }
      if (!it->is_null() && !fits_signed_64(*it)) return Failure(fmt::format("{} must be an integer or null", bound));
    }
    return std::nullopt;
  };
  auto add = [&database_path](const std::string& operation, json& payload) -> std::optional<Failure> {
    if (operation != "add_keyword") return std::nullopt;
    auto keyword = required_string_argument(payload, "keyword");
    if (!keyword) return keyword.error();
    auto embedding =
        search::get_text_embedding(*keyword, is_local_search_enabled(database_path.parent_path()));
    if (!embedding) return Failure(embedding.error().display_message);
    json vector = json::array();
    for (float value : *embedding) vector.push_back(value);
    // Overwrites any "embedding" the caller sent, so the vector always comes from the keyword.
    payload["embedding"] = std::move(vector);
    return std::nullopt;
  };
  return manage_entity(database_path, arguments, manage_group_operations(), "group", "group_id", check, add);
}

Outcome<json> manage_person_tool(const std::filesystem::path& database_path, const json& arguments) {
  auto check = [](const std::string& operation, json& payload) -> std::optional<Failure> {
    if (operation != "assign_face") return std::nullopt;
    auto ids = asset_ids_argument(payload, 500);
    if (!ids) return ids.error();
    if (ids->size() != 1) return Failure("assign_face requires exactly one asset_id");
    auto face = payload.find("face_embedding_id");
    // Unsigned values are read as unsigned because a huge one could turn negative as int64. 7
    // passes; 0, -3, "7" and a missing member all get the same refusal.
    bool positive = face != payload.end() && face->is_number_integer() &&
                    (face->is_number_unsigned() ? face->get<std::uint64_t>() > 0 : face->get<std::int64_t>() > 0);
    if (!positive) return Failure("face_embedding_id is required for assign_face");
    return std::nullopt;
  };
  return manage_entity(database_path, arguments, manage_person_operations(), "person", "person_id", check, {});
}

Outcome<json> inspect_activity_tool(const std::filesystem::path& database_path, const json& arguments) {
  json payload = arguments;
  SourceReference reference = source_reference(payload);
  // A device_id alone does not count as naming a source: the payload then goes on unchanged.
  if (!reference.source_id && !reference.source_name) {
    return run_shared_library_operation(database_path, "library.history", payload);
  }
  if (auto refused = pin_source(database_path, payload, "source_id or source_name could not be resolved")) {
    return *refused;
  }
  return run_shared_library_operation(database_path, "library.history", payload);
}

// Here `kind` is already the full operation name, with no entity prefix added, and a source is
// required.
Outcome<json> inspect_source_page_tool(const std::filesystem::path& database_path, const std::string& kind,
                                       const json& arguments) {
  json payload = arguments;
  if (auto refused = pin_source(database_path, payload, "provide exactly one of source_id or source_name")) {
    return *refused;
  }
  return run_shared_library_operation(database_path, kind, payload);
}

}  // namespace kestrova::local_mcp
