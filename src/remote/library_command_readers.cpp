/*
 * Turns a command's JSON payload into checked values and its stable ids into local rows, reporting
 * problems as CommandFailure. The field readers are built on member, which treats a payload that
 * is not an object as one without members. The lookups run their queries inside with_context, so a
 * short inner cause such as "no matching row" gains a sentence naming the id. That wrapper relies
 * on rethrow_with_context and current_failure, which carry SQLite codes along as the text grows.
 */
#include "remote/library_command_readers.h"

#include <limits>

#include "organise/edit_routes.h"

namespace kestrova::remote {

// Throws the active exception again so that the catch clauses can sort it by type. Outside a catch
// block there is nothing to throw again and the program would terminate.
CommandFailure current_failure() {
  try {
    throw;
  } catch (const CommandFailure& e) {
    // This clause has to stand before the std::exception one, which would also accept a
    // CommandFailure and drop its SQLite codes.
    return e;
  } catch (const db::Error& e) {
    return CommandFailure(e.what(), e.code(), e.extended_code());
  } catch (const std::exception& e) {
    return CommandFailure(e.what());
  } catch (...) {
    return CommandFailure("unknown failure");
  }
}

// Nested contexts build up from the inside out, the outermost sentence first, as in "asset 5 is
// not available on this device: no matching row".
void rethrow_with_context(const std::string& context) {
  const auto failure = current_failure();
  const auto text = context + ": " + failure.what();
  // The constructor that takes codes sets both, so testing one is enough before reading the two.
  if (failure.sqlite_code) throw CommandFailure(text, *failure.sqlite_code, *failure.sqlite_extended_code);
  throw CommandFailure(text);
}

// The pointer refers into the payload, so it is valid only while the payload lives unchanged.
const nlohmann::json* member(const nlohmann::json& payload, const std::string& key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

// The library counts unsigned values as integers too, hence the explicit exclusion before the
// signed read. A parsed -7 takes the first branch and 7 the second; 9223372036854775808 is one too
// large and gives nothing, as does 1.0.
std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::string required_string_field(const nlohmann::json& payload, const std::string& key) {
  const auto* value = member(payload, key);
  if (value && value->is_string()) {
    auto trimmed = organise::trim_white_space(value->get<std::string>());
    if (!trimmed.empty()) return trimmed;
  }
  throw CommandFailure("command payload requires " + key);
}

// Unlike required_string_field, this neither trims nor rejects blank strings, and it keeps
// duplicates and order.
std::vector<std::string> asset_ids_field(const nlohmann::json& payload) {
  const auto* value = member(payload, "asset_ids");
  if (!value || !value->is_array()) throw CommandFailure("command payload requires asset_ids");
  if (value->empty()) throw CommandFailure("asset_ids must not be empty");
  std::vector<std::string> ids;
  ids.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) throw CommandFailure("asset_ids must contain strings");
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

namespace {

// Only an absent key counts as not given. An explicit null is a present value that is no integer,
// so it throws, unlike in optional_integer_field.
std::optional<std::int64_t> non_negative_field(const nlohmann::json& payload, const std::string& key) {
  const auto* value = member(payload, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw CommandFailure("command payload " + key + " is too large");
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::int64_t>();
  throw CommandFailure("command payload " + key + " must be a non-negative integer");
}

}  // namespace

// Zero gets through the shared reader and is refused here by the narrower range.
std::int64_t limit_field(const nlohmann::json& payload) {
  const auto limit = non_negative_field(payload, "limit");
  if (!limit) return 20;
  if (*limit < 1 || *limit > 100) throw CommandFailure("command payload limit must be between 1 and 100");
  return *limit;
}

std::int64_t offset_field(const nlohmann::json& payload) { return non_negative_field(payload, "offset").value_or(0); }

std::optional<std::int64_t> optional_integer_field(const nlohmann::json& payload, const std::string& key) {
  const auto* value = member(payload, key);
  if (!value || value->is_null()) return std::nullopt;
  if (auto v = json_int64(*value)) return v;
  throw CommandFailure(key + " must be an integer or null");
}

// An asset points to an image or a video row; the two left joins let one query serve both, and
// COALESCE takes the side that is set, the image first. The failures thrown inside the body get
// the asset's sentence put in front.
AssetTarget load_asset_target(db::Db& db, const std::string& asset_id) {
  return with_context("asset " + asset_id + " is not available on this device", [&] {
    auto statement = db.prepare(
        "SELECT a.id, a.media_type, COALESCE(a.legacy_image_id, a.legacy_video_id), "
        "COALESCE(i.folder_id, v.folder_id), a.locator "
        "FROM media_assets a "
        "LEFT JOIN images i ON i.id = a.legacy_image_id "
        "LEFT JOIN videos v ON v.id = a.legacy_video_id "
        "WHERE a.id = ?1 AND a.deleted_at IS NULL "
        "AND COALESCE(a.legacy_image_id, a.legacy_video_id) IS NOT NULL");
    statement.bind(1, asset_id);
    if (!statement.step()) throw CommandFailure("no matching row");
    // Tested before the read below, so a missing folder cannot pass for a folder id in later
    // source comparisons.
    if (statement.column_is_null(3)) throw CommandFailure("the asset's media row has no folder");
    AssetTarget target;
    target.media_type = statement.column_text(1);
    target.legacy_id = statement.column_int64(2);
    target.folder_id = statement.column_int64(3);
    target.locator = statement.column_text(4);
    return target;
  });
}

std::int64_t source_legacy_folder(db::Db& db, const std::string& source_id) {
  return with_context("source " + source_id + " is not available on this device", [&] {
    auto folder = db.query_int64(
        "SELECT legacy_folder_id FROM media_sources "
        "WHERE id = ?1 AND deleted_at IS NULL AND legacy_folder_id IS NOT NULL",
        source_id);
    if (!folder) throw CommandFailure("no matching row");
    return *folder;
  });
}

namespace {

// A table name cannot be a bound parameter and becomes part of the SQL text, so only these three
// names go on to the query.
void check_object_table(const std::string& table) {
  if (table != "groups" && table != "faces" && table != "collections")
    throw CommandFailure("invalid library object table");
}

}  // namespace

std::int64_t resolve_library_object(db::Db& db, const std::string& table, const std::string& column,
                                    const std::string& uuid) {
  return lookup_library_object(db, table, column, uuid).id;
}

ObjectRow lookup_library_object(db::Db& db, const std::string& table, const std::string& column,
                                const std::string& uuid) {
  check_object_table(table);
  // Table and column are the callers' constants (checked above); only the uuid is outside input.
  return with_context(table + " object " + uuid + " does not exist", [&] {
    auto statement = db.prepare("SELECT id, folder_id FROM " + table + " WHERE " + column + " = ?1");
    statement.bind(1, uuid);
    if (!statement.step()) throw CommandFailure("no matching row");
    return ObjectRow{statement.column_int64(0), statement.column_int64(1)};
  });
}

void ensure_same_source(const AssetTarget& target, std::int64_t folder_id) {
  if (target.folder_id != folder_id)
    throw CommandFailure("asset " + target.locator + " belongs to a different media source");
}

// An empty list counts as the same folder; the loop does not run, so front() is not called on an
// empty vector.
bool same_folder(const std::vector<AssetTarget>& targets) {
  for (const auto& t : targets)
    if (t.folder_id != targets.front().folder_id) return false;
  return true;
}

}  // namespace kestrova::remote
