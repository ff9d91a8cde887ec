// The settings store: typed reads of the `app_settings` key/value table, the flags the rest of
// the system asks before inference, search or sync work, and AppSettings, the record of user
// settings that the front end reads and sends back.
//
// Nothing is cached: every read opens its own connection, runs one query and closes it, so a
// call always sees the latest committed value. Booleans are stored "true"/"false" and read as
// true only for exactly "true" or "1".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.h"
#include "library/records.h"

namespace kestrova {

namespace db {
class Db;
}

struct AppSettings {
  InferenceBackend local_inference_backend = InferenceBackend::Auto;
  std::vector<InferenceBackend> available_inference_backends;  // filled when reading; never taken from input
  bool cloud_sync_enabled = false;
  bool remote_media_access_enabled = false;
  bool use_local_search = false;
  bool use_local_indexing = false;
  bool use_local_face_detection = false;
  std::string gallery_size = "md";

  bool operator==(const AppSettings&) const = default;
};

// "true" or "1" exactly; everything else (no row included) is false.
bool setting_is_true(const std::optional<std::string>& value);

// The stored value of one key, or none. Opens and closes its own connection; a failed close is
// reported instead of the read. A failed read is "get_app_setting" / "Could not read app setting".
Result<std::optional<std::string>> get_app_setting(const std::filesystem::path& library_dir, std::string_view key);

// Upsert of one row on the caller's connection (inside the caller's transaction, if any).
// Throws db::Error.
void put_app_setting(db::Db& db, std::string_view key, std::string_view value);

// The flags never fail: an unreadable value counts as off (its read has been logged).
bool is_local_search_enabled(const std::filesystem::path& library_dir);
bool is_local_indexing_enabled(const std::filesystem::path& library_dir);
bool is_local_face_detection_enabled(const std::filesystem::path& library_dir);
// The same two flags read on the caller's connection.
bool is_local_indexing_enabled(db::Db& db);
bool is_local_face_detection_enabled(db::Db& db);
// `cloud_sync_enabled` when it has a row, else whether `operating_mode` is "remote_sync".
bool is_cloud_sync_enabled(const std::filesystem::path& library_dir);

// What the availability checks ask of the inference and account subsystems. They register
// their answers at start-up; a probe that nobody registered answers false (or no backends).
struct InferenceProbes {
  std::function<bool()> is_local_model_available;  // the local text model's files are present
  std::function<bool()> image_model_files_exist;
  std::function<bool()> face_model_files_exist;
  std::function<bool()> has_oauth_session;
  std::function<bool()> app_key_available;
  std::function<std::vector<InferenceBackend>()> list_available_inference_backends;
};
void set_inference_probes(InferenceProbes probes);

// Whether text-to-image search, image indexing or face inference can run now: the local model
// files when the matching local setting is on, otherwise a signed-in session or a developer key.
bool visual_search_available(const std::filesystem::path& library_dir);
bool indexing_inference_available(const std::filesystem::path& library_dir);
bool face_inference_available(const std::filesystem::path& library_dir);

// The settings as stored, `available_inference_backends` left empty; the first failed read is
// returned unchanged.
Result<AppSettings> read_stored_app_settings(const std::filesystem::path& library_dir);
// The stored settings with the available backends of the registered probe.
Result<AppSettings> read_app_settings(const std::filesystem::path& library_dir);

// {"local_inference_backend", "available_inference_backends", the five booleans, "gallery_size"}.
nlohmann::ordered_json app_settings_to_json(const AppSettings& settings);
// The `settings` argument of update_app_settings: an object (four booleans and gallery_size
// required, remote_media_access_enabled and local_inference_backend optional, unknown keys
// skipped) or an array of exactly seven values. Throws RecordDecodeError naming the field.
AppSettings app_settings_from_json(const nlohmann::json& value);

}  // namespace kestrova
