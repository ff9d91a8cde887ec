/*
 * Turns stored text values into flags and a settings record, and converts that record to and from
 * JSON. Path-based reads funnel through get_app_setting; the overloads taking a Db query the
 * caller's connection instead. Flag helpers swallow read errors and answer false, while the record
 * readers pass the error on. The availability checks combine a stored flag with callbacks held in
 * one process-wide InferenceProbes, guarded by a mutex that is released before a callback runs.
 * Those callbacks have to be registered through set_inference_probes before the checks can answer
 * true.
 */
#include "library/app_settings.h"

#include <mutex>

#include <fmt/format.h>

#include "library/db.h"

namespace kestrova {
namespace {

// A function-local static is built on first use, so probes can be registered even while other
// statics are still initialising.
std::mutex& probes_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold probes_mutex() for as long as the returned reference is in use; the instance has no locking
// of its own.
InferenceProbes& probes() {
  static InferenceProbes instance;
  return instance;
}

// The member pointer picks which probe to ask, so one function does the locking for every yes/no
// probe.
bool ask(std::function<bool()> InferenceProbes::*member) {
  std::function<bool()> probe;
  {
    std::lock_guard lock(probes_mutex());
    probe = probes().*member;
  }
  // Called on the copy, after the lock is gone: the mutex is not recursive, so a probe that led
  // back into ask() or set_inference_probes() would otherwise deadlock, and a slow one would hold
  // up other threads.
  return probe ? probe() : false;
}

bool flag(const std::filesystem::path& library_dir, std::string_view key) {
  auto value = get_app_setting(library_dir, key);
  return value.ok() && setting_is_true(value.value());
}

// Inside a caller's transaction this sees that transaction's own uncommitted writes, which the
// path overload, on another connection, would not.
bool flag(db::Db& db, std::string_view key) {
  try {
    return setting_is_true(db.query_text("SELECT value FROM app_settings WHERE key = ?1", key));
  } catch (const db::Error&) {
    return false;
  }
}

// Folds a failed read and an absent row into the same empty result, so callers cannot tell them
// apart.
std::optional<std::string> value_or_none(const std::filesystem::path& library_dir, std::string_view key) {
  auto value = get_app_setting(library_dir, key);
  return value.ok() ? value.value() : std::nullopt;
}

// Presence decides, not truth: a stored "false" with mode "remote_sync" gives false, while no
// stored value with "remote_sync" gives true.
bool cloud_sync_from(const std::optional<std::string>& cloud_sync_enabled, const std::optional<std::string>& operating_mode) {
  if (cloud_sync_enabled) return setting_is_true(cloud_sync_enabled);
  return operating_mode == "remote_sync";
}

// No coercion: the JSON number 1 or string "true" is rejected here, although the stored texts "1"
// and "true" both count as true.
bool read_bool_field(const nlohmann::json& value, std::string_view field) {
  if (!value.is_boolean()) {
    throw RecordDecodeError(fmt::format("invalid type for field `{}`: {}, expected a boolean", field, value.dump()));
  }
  return value.get<bool>();
}

std::string read_string_field(const nlohmann::json& value, std::string_view field) {
  if (!value.is_string()) {
    throw RecordDecodeError(fmt::format("invalid type for field `{}`: {}, expected a string", field, value.dump()));
  }
  return value.get<std::string>();
}

InferenceBackend read_backend_field(const nlohmann::json& value) {
  try {
    // The inner error does not know which field it was decoding, so it is rethrown with the field
    // name in front.
    return inference_backend_from_json(value);
  } catch (const RecordDecodeError& e) {
    throw RecordDecodeError(fmt::format("field `local_inference_backend`: {}", e.what()));
  }
}

}  // namespace

// An empty optional compares unequal to both literals, so no separate check is needed; "TRUE" or
// "yes" is false too.
bool setting_is_true(const std::optional<std::string>& value) { return value == "true" || value == "1"; }

Result<std::optional<std::string>> get_app_setting(const std::filesystem::path& library_dir, std::string_view key) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  std::optional<std::string> value;
  std::optional<db::Error> failure;
  try {
    value = opened->query_text("SELECT value FROM app_settings WHERE key = ?1", key);
  } catch (const db::Error& e) {
    // Kept rather than returned at once, so that the connection still goes through close_database,
    // whose own error takes precedence.
    failure = e;
  }
  if (auto closed = db::close_database(std::move(*opened)); !closed.ok()) return closed.error();
  if (failure) {
    return db::to_app_error(*failure, "get_app_setting", {{"key", std::string(key)}}, "Failed to get app setting",
                            "Could not read app setting");
  }
  return value;
}

// The conflict clause overwrites the value of an existing row, so writing the same key twice
// leaves one row holding the second value.
void put_app_setting(db::Db& db, std::string_view key, std::string_view value) {
  db.execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             key, value);
}

bool is_local_search_enabled(const std::filesystem::path& library_dir) { return flag(library_dir, "use_local_search"); }
bool is_local_indexing_enabled(const std::filesystem::path& library_dir) { return flag(library_dir, "use_local_indexing"); }
bool is_local_face_detection_enabled(const std::filesystem::path& library_dir) {
  return flag(library_dir, "use_local_face_detection");
}

bool is_local_indexing_enabled(db::Db& db) { return flag(db, "use_local_indexing"); }
bool is_local_face_detection_enabled(db::Db& db) { return flag(db, "use_local_face_detection"); }

// A failed read of the first key acts like a missing row here, so the answer then falls back to
// the operating mode.
bool is_cloud_sync_enabled(const std::filesystem::path& library_dir) {
  auto enabled = value_or_none(library_dir, "cloud_sync_enabled");
  auto mode = value_or_none(library_dir, "operating_mode");
  return cloud_sync_from(enabled, mode);
}

// Replaces the whole set rather than merging: a probe left empty in the replacement is
// unregistered, even if it was set before.
void set_inference_probes(InferenceProbes replacement) {
  std::lock_guard lock(probes_mutex());
  probes() = std::move(replacement);
}

bool visual_search_available(const std::filesystem::path& library_dir) {
  // With the local setting on, missing model files mean unavailable; a session or key is not
  // considered as a fallback.
  if (is_local_search_enabled(library_dir)) return ask(&InferenceProbes::is_local_model_available);
  return ask(&InferenceProbes::has_oauth_session) || ask(&InferenceProbes::app_key_available);
}

bool indexing_inference_available(const std::filesystem::path& library_dir) {
  if (is_local_indexing_enabled(library_dir)) return ask(&InferenceProbes::image_model_files_exist);
  return ask(&InferenceProbes::has_oauth_session) || ask(&InferenceProbes::app_key_available);
}

bool face_inference_available(const std::filesystem::path& library_dir) {
  if (is_local_face_detection_enabled(library_dir)) {
    // Face inference needs both sets of files, so image models alone are not enough.
    return ask(&InferenceProbes::image_model_files_exist) && ask(&InferenceProbes::face_model_files_exist);
  }
  return ask(&InferenceProbes::has_oauth_session) || ask(&InferenceProbes::app_key_available);
}

Result<AppSettings> read_stored_app_settings(const std::filesystem::path& library_dir) {
  // The order matters: values[i] belongs to kKeys[i] and is picked by number below, so a key
  // inserted in the middle shifts every later index.
  static constexpr std::string_view kKeys[] = {"cloud_sync_enabled",  "operating_mode",          "use_local_search",
                                               "use_local_indexing",  "use_local_face_detection", "gallery_size",
                                               "local_inference_backend", "remote_media_access_enabled"};
  std::optional<std::string> values[std::size(kKeys)];
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    // Each key is a separate read, so a write landing between two of them can yield a mix of old
    // and new values.
    auto value = get_app_setting(library_dir, kKeys[i]);
    if (!value.ok()) return value.error();
    values[i] = std::move(value.value());
  }
  AppSettings settings;
  settings.cloud_sync_enabled = cloud_sync_from(values[0], values[1]);
  settings.use_local_search = setting_is_true(values[2]);
  settings.use_local_indexing = setting_is_true(values[3]);
  settings.use_local_face_detection = setting_is_true(values[4]);
  settings.gallery_size = values[5].value_or("md");
  // A missing or unrecognised backend name becomes Auto instead of failing the whole read.
  settings.local_inference_backend =
      values[6] ? inference_backend_from_name(*values[6]).value_or(InferenceBackend::Auto) : InferenceBackend::Auto;
  settings.remote_media_access_enabled = setting_is_true(values[7]);
  return settings;
}

Result<AppSettings> read_app_settings(const std::filesystem::path& library_dir) {
  auto settings = read_stored_app_settings(library_dir);
  if (!settings.ok()) return settings;
  std::function<std::vector<InferenceBackend>()> list;
  {
    std::lock_guard lock(probes_mutex());
    // Copied under the lock and called after it, as in ask().
    list = probes().list_available_inference_backends;
  }
  if (list) settings->available_inference_backends = list();
  return settings;
}

nlohmann::ordered_json app_settings_to_json(const AppSettings& s) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["local_inference_backend"] = std::string(inference_backend_name(s.local_inference_backend));
  j["available_inference_backends"] = nlohmann::ordered_json::array();
  for (auto backend : s.available_inference_backends) {
    j["available_inference_backends"].push_back(std::string(inference_backend_name(backend)));
  }
  j["cloud_sync_enabled"] = s.cloud_sync_enabled;
  j["remote_media_access_enabled"] = s.remote_media_access_enabled;
  j["use_local_search"] = s.use_local_search;
  j["use_local_indexing"] = s.use_local_indexing;
  j["use_local_face_detection"] = s.use_local_face_detection;
  j["gallery_size"] = s.gallery_size;
  return j;
}

AppSettings app_settings_from_json(const nlohmann::json& value) {
  AppSettings settings;
  if (value.is_array()) {
    // Positions follow the key order of app_settings_to_json without available_inference_backends,
    // hence seven values for eight keys.
    if (value.size() != 7) {
      throw RecordDecodeError(fmt::format("invalid length {}, expected struct AppSettings with 7 elements", value.size()));
    }
    // Null keeps the default only at positions 0 and 2; at the other positions it fails the type
    // check.
    if (!value[0].is_null()) settings.local_inference_backend = read_backend_field(value[0]);
    settings.cloud_sync_enabled = read_bool_field(value[1], "cloud_sync_enabled");
    if (!value[2].is_null()) settings.remote_media_access_enabled = read_bool_field(value[2], "remote_media_access_enabled");
    settings.use_local_search = read_bool_field(value[3], "use_local_search");
    settings.use_local_indexing = read_bool_field(value[4], "use_local_indexing");
    settings.use_local_face_detection = read_bool_field(value[5], "use_local_face_detection");
    settings.gallery_size = read_string_field(value[6], "gallery_size");
    return settings;
  }
  if (!value.is_object()) {
    throw RecordDecodeError(fmt::format("invalid type: {}, expected struct AppSettings", value.dump()));
  }
  // Checks presence only: {} reports a missing field, whereas a required field set to null gets
  // past this and fails as an invalid type. The reference points into `value`, so nothing is
  // copied.
  auto required = [&](std::string_view field) -> const nlohmann::json& {
    auto it = value.find(std::string(field));
    if (it == value.end()) throw RecordDecodeError(fmt::format("missing field `{}`", field));
    return *it;
  };
  settings.cloud_sync_enabled = read_bool_field(required("cloud_sync_enabled"), "cloud_sync_enabled");
  settings.use_local_search = read_bool_field(required("use_local_search"), "use_local_search");
  settings.use_local_indexing = read_bool_field(required("use_local_indexing"), "use_local_indexing");
  settings.use_local_face_detection = read_bool_field(required("use_local_face_detection"), "use_local_face_detection");
  settings.gallery_size = read_string_field(required("gallery_size"), "gallery_size");
  // The two optional fields read as their defaults when null: the command dispatcher hands a
  // field the page left out on as null.
  if (auto it = value.find("remote_media_access_enabled"); it != value.end() && !it->is_null()) {
    settings.remote_media_access_enabled = read_bool_field(*it, "remote_media_access_enabled");
  }
  if (auto it = value.find("local_inference_backend"); it != value.end() && !it->is_null()) {
    settings.local_inference_backend = read_backend_field(*it);
  }
  return settings;
}

}  // namespace kestrova
