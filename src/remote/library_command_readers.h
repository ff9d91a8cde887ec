// Reading a library command's payload and resolving the stable ids it carries to local rows.
//
// Every reader and lookup throws CommandFailure with the text the command's caller sees, so the
// same faulty input reads the same from every command. A payload that is not an object has no
// members: every required key is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::remote {

// A command that cannot be carried out. `what()` is the whole text: context sentences first,
// each cause after ": ". A database failure underneath keeps its SQLite codes for the log.
class CommandFailure : public std::runtime_error {
 public:
  explicit CommandFailure(const std::string& text) : std::runtime_error(text) {}
  CommandFailure(const std::string& text, int code, int extended_code)
      : std::runtime_error(text), sqlite_code(code), sqlite_extended_code(extended_code) {}
  std::optional<int> sqlite_code;
  std::optional<int> sqlite_extended_code;
};

// Puts `context` in front of a failure of `body` (a CommandFailure, a db::Error or any other
// exception), keeping SQLite codes.
template <typename Body>
auto with_context(const std::string& context, Body&& body) -> decltype(body());

struct AssetTarget {
  std::string media_type;  // "image" or "video"
  std::string locator;
  std::int64_t legacy_id = 0;
  std::int64_t folder_id = 0;
};

// "command payload requires {key}": absent, not a string, or blank. Returns the trimmed text.
std::string required_string_field(const nlohmann::json& payload, const std::string& key);
// `asset_ids`: a non-empty array of strings, taken as they are.
std::vector<std::string> asset_ids_field(const nlohmann::json& payload);
// `limit`: 20 when absent, else 1..100. `offset`: 0 when absent, else ≥ 0.
std::int64_t limit_field(const nlohmann::json& payload);
std::int64_t offset_field(const nlohmann::json& payload);
// Absent or null: nothing; an integer within the signed 64-bit range: it; else
// "{key} must be an integer or null".
std::optional<std::int64_t> optional_integer_field(const nlohmann::json& payload, const std::string& key);
// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);
// The member when `payload` is an object that has it.
const nlohmann::json* member(const nlohmann::json& payload, const std::string& key);

// A live asset of this device ("asset {id} is not available on this device").
AssetTarget load_asset_target(db::Db& db, const std::string& asset_id);
// The folder of a live source ("source {id} is not available on this device").
std::int64_t source_legacy_folder(db::Db& db, const std::string& source_id);
// `table` is "groups", "faces" or "collections" ("invalid library object table"); the object's
// row id ("{table} object {uuid} does not exist").
std::int64_t resolve_library_object(db::Db& db, const std::string& table, const std::string& column,
                                    const std::string& uuid);
struct ObjectRow {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
};
ObjectRow lookup_library_object(db::Db& db, const std::string& table, const std::string& column,
                                const std::string& uuid);
// "asset {locator} belongs to a different media source".
void ensure_same_source(const AssetTarget& target, std::int64_t folder_id);
bool same_folder(const std::vector<AssetTarget>& targets);

// ---- implementation of the template ----

// The exception being handled as a CommandFailure (SQLite codes kept). Call inside a catch.
CommandFailure current_failure();
[[noreturn]] void rethrow_with_context(const std::string& context);

template <typename Body>
auto with_context(const std::string& context, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    rethrow_with_context(context);
  }
}

}  // namespace kestrova::remote
