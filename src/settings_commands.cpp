/*
 * Reads, validates and saves the library's app settings, decides whether onboarding is due, and
 * exposes this as named commands taking and returning JSON. Settings live as text rows in the
 * app_settings table: reading builds an AppSettings from them, and saving writes the rows back
 * before telling the inference, relay, queue and sync services what changed. The handlers
 * registered at the end take their services from the queue when there is one, decode the
 * arguments, call one of the functions above and turn the result into JSON or an error. Turning
 * remote sync on or off is a separate database step that runs before the settings rows are
 * written.
 */
#include "settings_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "app_settings.h"
#include "command_registry.h"
#include "jobs.h"
#include "logging.h"
#include "queue.h"

namespace kestrova {
namespace settings_commands {
namespace {

bool truthy(const std::optional<std::string>& value) { return setting_is_true(value); }

// Without a queue, a new default set is built from the library directory on each call, so the
// result should be fetched once per command and passed down.
library_services::LibraryServices services_for(AppServices& app) {
  if (app.queue) return app.queue->services();
  return library_services::default_library_services(app.library_dir);
}

}  // namespace

nlohmann::json app_settings_to_json(const AppSettings& s) {
  nlohmann::json out = nlohmann::json::object();
  // These keys are the ones app_settings_from_json looks up, so a rename has to be made in both.
  // available_inference_backends goes out only: the decoder ignores it, and read_app_settings
  // fills it from the inference service.
  out["local_inference_backend"] = s.local_inference_backend;
  out["available_inference_backends"] = s.available_inference_backends;
  out["cloud_sync_enabled"] = s.cloud_sync_enabled;
  out["remote_media_access_enabled"] = s.remote_media_access_enabled;
  out["use_local_search"] = s.use_local_search;
  out["use_local_indexing"] = s.use_local_indexing;
  out["use_local_face_detection"] = s.use_local_face_detection;
  out["gallery_size"] = s.gallery_size;
  return out;
}

// Accepts either a positional array or an object and returns the settings, or a message naming the
// first problem found. The string alternative always means failure.
std::variant<AppSettings, std::string> app_settings_from_json(const nlohmann::json& value) {
  // Returns an error message, or nullopt on success; out is written only when the name is
  // accepted, so a failure leaves the default in place. The names in the message are spelled out
  // by hand and must be kept in step with kInferenceBackends.
  auto backend_of = [](const nlohmann::json& v, std::string& out) -> std::optional<std::string> {
    if (!v.is_string()) return std::string("invalid type for `local_inference_backend`, expected a backend name");
    const std::string name = v.get<std::string>();
    if (std::find(kInferenceBackends.begin(), kInferenceBackends.end(), name) == kInferenceBackends.end()) {
      return fmt::format("unknown variant `{}`, expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`", name);
    }
    out = name;
    return std::nullopt;
  };
  AppSettings s;
  if (value.is_array()) {
    // The seven positions are the backend at 0, five booleans at 1 to 5 and gallery_size at 6. The
    // length is checked first, so the indexing below stays in range.
    if (value.size() != 7) {
      return fmt::format("invalid length {}, expected struct AppSettings with 7 elements", value.size());
    }
    if (auto e = backend_of(value[0], s.local_inference_backend)) return *e;
    const char* names[] = {"cloud_sync_enabled", "remote_media_access_enabled", "use_local_search",
                           "use_local_indexing", "use_local_face_detection"};
    // names and fields run in parallel and follow the array order: entry k belongs to element k +
    // 1, so k = 0 reads element 1 into cloud_sync_enabled and k = 4 reads element 5 into
    // use_local_face_detection. Reordering one list without the other would store values in the
    // wrong setting.
    bool* fields[] = {&s.cloud_sync_enabled, &s.remote_media_access_enabled, &s.use_local_search,
                      &s.use_local_indexing, &s.use_local_face_detection};
    for (int k = 0; k < 5; ++k) {
      if (!value[k + 1].is_boolean()) return fmt::format("invalid type for `{}`, expected a boolean", names[k]);
      *fields[k] = value[k + 1].get<bool>();
    }
    if (!value[6].is_string()) return std::string("invalid type for `gallery_size`, expected a string");
    s.gallery_size = value[6].get<std::string>();
    return s;
  }
  if (!value.is_object()) return std::string("invalid type, expected struct AppSettings");
  const std::pair<const char*, bool*> required[] = {{"cloud_sync_enabled", &s.cloud_sync_enabled},
                                                    {"use_local_search", &s.use_local_search},
                                                    {"use_local_indexing", &s.use_local_indexing},
                                                    {"use_local_face_detection", &s.use_local_face_detection}};
  // Presence of every required field is checked before any type, so a missing field is reported
  // ahead of a wrong type. For example, an object holding only cloud_sync_enabled set to 5 yields
  // a missing `use_local_search` message, not a boolean type error.
  for (const auto& [name, field] : required) {
    if (!value.contains(name)) return fmt::format("missing field `{}`", name);
  }
  if (!value.contains("gallery_size")) return std::string("missing field `gallery_size`");
  for (const auto& [name, field] : required) {
    if (!value[name].is_boolean()) return fmt::format("invalid type for `{}`, expected a boolean", name);
    *field = value[name].get<bool>();
  }
  if (!value["gallery_size"].is_string()) return std::string("invalid type for `gallery_size`, expected a string");
  s.gallery_size = value["gallery_size"].get<std::string>();
  // This field and local_inference_backend may be left out, in which case the AppSettings defaults
  // remain. If present they must still be valid; an explicit null is rejected as a wrong type.
  if (value.contains("remote_media_access_enabled")) {
    if (!value["remote_media_access_enabled"].is_boolean()) {
      return std::string("invalid type for `remote_media_access_enabled`, expected a boolean");
    }
    s.remote_media_access_enabled = value["remote_media_access_enabled"].get<bool>();
  }
  if (value.contains("local_inference_backend")) {
    if (auto e = backend_of(value["local_inference_backend"], s.local_inference_backend)) return *e;
  }
  return s;
}

Result<AppSettings> read_app_settings(const library_services::LibraryServices& services) {
  const auto& dir = services.library_dir;
  // An empty optional means the key has no stored value, which the fallbacks below depend on. A
  // failed read is different and ends the whole call with its error.
  std::map<std::string, std::optional<std::string>> values;
  for (const char* key : {"cloud_sync_enabled", "operating_mode", "use_local_search", "use_local_indexing",
                          "use_local_face_detection", "gallery_size", "local_inference_backend",
                          "remote_media_access_enabled"}) {
    auto v = get_app_setting(dir, key);
    if (!v) return v.error();
    values[key] = *v;
  }
  AppSettings s;
  // A stored cloud_sync_enabled value decides on its own. Only when it is absent does
  // operating_mode count, so a library holding just operating_mode = 'remote_sync' reads as sync
  // enabled.
  s.cloud_sync_enabled = values["cloud_sync_enabled"] ? truthy(values["cloud_sync_enabled"])
                                                      : values["operating_mode"] == std::optional<std::string>("remote_sync");
  s.use_local_search = truthy(values["use_local_search"]);
  s.use_local_indexing = truthy(values["use_local_indexing"]);
  s.use_local_face_detection = truthy(values["use_local_face_detection"]);
  s.remote_media_access_enabled = truthy(values["remote_media_access_enabled"]);
  s.gallery_size = values["gallery_size"].value_or("md");
  const std::string backend = values["local_inference_backend"].value_or("auto");
  // A stored name outside kInferenceBackends is reported as auto; the row itself is not changed
  // here. This checks that the name is known, not that the backend is available on this machine.
  s.local_inference_backend =
      std::find(kInferenceBackends.begin(), kInferenceBackends.end(), backend) != kInferenceBackends.end() ? backend
                                                                                                         : "auto";
  s.available_inference_backends = services.inference->list_available_inference_backends();
  return s;
}

// Runs the whole setup in one transaction, so the mode rows, the seeded outbox and the checkpoint
// are committed together. Failures to begin or commit get a descriptive prefix, while errors from
// the steps between reach the caller as thrown. It opens its own transaction, so it must not be
// called inside another one on the same connection.
void switch_remote_sync_on(db::Db& db, const library_services::LibraryServices& services) {
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(db);
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to start remote sync setup: {}", e.what()));
  }
  db.execute(
      "INSERT INTO app_settings (key, value) VALUES ('cloud_sync_enabled', 'true'), ('operating_mode', 'remote_sync') "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  services.sync->prepare_remote_sync(db);
  const auto marker = db.query_text("SELECT value FROM app_settings WHERE key = 'sync_bootstrap_initialized'");
  // The outbox is seeded once per library. The marker is written in the same transaction as the
  // seeding, and switch_remote_sync_off leaves it alone, so switching sync off and on again does
  // not seed a second time.
  if (!truthy(marker)) {
    services.sync->seed_sync_outbox(db);
    db.execute(
        "INSERT INTO app_settings (key, value) VALUES ('sync_bootstrap_initialized', 'true') "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  }
  const std::string device = services.sync->load_local_device_id(db);
  // Makes sure this device has a checkpoint row for the update below to act on; an existing row is
  // kept with its progress.
  db.execute("INSERT INTO sync_checkpoints (device_id, updated_at) VALUES (?1, ?2) ON CONFLICT (device_id) DO NOTHING",
             device, jobs::current_time_ms());
  // Has to follow the seeding, because the total is the number of outbox rows at this moment. The
  // start time is the oldest outbox entry, or the current time when the outbox is empty: 120 rows
  // give a total of 120 with 0 completed. The IS NULL condition limits this to a device whose
  // initial sync has not started, so enabling sync again does not reset its counts.
  db.execute(
      "UPDATE sync_checkpoints SET initial_sync_total = (SELECT COUNT(*) FROM sync_outbox), "
      "initial_sync_completed_count = 0, "
      "initial_sync_started_at = COALESCE((SELECT MIN(created_at) FROM sync_outbox), ?2), "
      "initial_sync_completed_at = NULL WHERE device_id = ?1 AND initial_sync_started_at IS NULL",
      device, jobs::current_time_ms());
  try {
    tx->commit();
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to finish remote sync setup: {}", e.what()));
  }
}

// Both rows change in a single statement, so the flag and the mode cannot end up disagreeing
// halfway. Outbox, checkpoint and bootstrap marker stay as they are for a later switch back on.
void switch_remote_sync_off(db::Db& db) {
  try {
    db.execute(
        "INSERT INTO app_settings (key, value) VALUES ('cloud_sync_enabled', 'false'), ('operating_mode', 'local_only') "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to disable remote sync: {}", e.what()));
  }
}

Result<void> save_app_settings(const library_services::LibraryServices& services, PersistentQueueHandle* queue,
                               const AppSettings& s) {
  const auto& dir = services.library_dir;
  auto saved_backend = get_app_setting(dir, "local_inference_backend");
  if (!saved_backend) return saved_backend.error();
  // Availability is checked only when the backend changes, so other settings can still be saved
  // while the stored backend is missing from this system. An unset backend counts as auto, so
  // sending auto then skips the check too.
  if (s.local_inference_backend != saved_backend->value_or("auto")) {
    auto available = services.inference->list_available_inference_backends();
    if (std::find(available.begin(), available.end(), s.local_inference_backend) == available.end()) {
      return app_error_from_str("inference backend unavailable", "update_app_settings", {},
                                "The selected inference backend is unavailable on this system",
                                "Could not save the app settings",
                                "The saved backend is unavailable on this system. CPU will be used.");
    }
  }
  // These values must be taken before anything is written, since they are compared with the new
  // state at the end to decide on model preloading and follow-up jobs.
  const bool before_search = is_local_search_enabled(dir);
  const bool before_indexing = is_local_indexing_enabled(dir);
  const bool before_index_available = queue::indexing_inference_available(services);
  const bool before_faces = is_local_face_detection_enabled(dir);
  const bool before_face_available = queue::face_inference_available(services);
  const bool current_sync = is_cloud_sync_enabled(dir);

  auto opened = db::open_library_database(dir);
  if (!opened) return opened.error();
  db::Db& conn = *opened;
  // Runs before the settings transaction opens, because switch_remote_sync_on starts one of its
  // own on this connection. Saving with an unchanged sync flag skips the setup entirely.
  if (s.cloud_sync_enabled != current_sync) {
    try {
      if (s.cloud_sync_enabled) switch_remote_sync_on(conn, services);
      else switch_remote_sync_off(conn);
    } catch (const db::Error& e) {
      return app_error_from_context_error(e.what(), "update_app_settings", {}, "Failed to change the storage mode",
                                          "Could not configure media index sync",
                                          "Please try again after checking the sync settings");
    }
  }
  {
    // The enclosing block ends the transaction object's lifetime before the connection is closed
    // below.
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(conn, db::TransactionKind::Deferred);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "update_app_settings", {}, "Failed to start app settings update",
                                   "Could not save the app settings", "Please try again");
    }
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // operating_mode is derived from cloud_sync_enabled and written along with it, which keeps the
    // fallback in read_app_settings consistent with the flag.
    const std::pair<std::string, std::string> rows[] = {
        {"remote_media_access_enabled", b(s.remote_media_access_enabled)},
        {"cloud_sync_enabled", b(s.cloud_sync_enabled)},
        {"operating_mode", s.cloud_sync_enabled ? "remote_sync" : "local_only"},
        {"use_local_search", b(s.use_local_search)},
        {"use_local_indexing", b(s.use_local_indexing)},
        {"use_local_face_detection", b(s.use_local_face_detection)},
        {"gallery_size", s.gallery_size},
        {"local_inference_backend", s.local_inference_backend},
    };
    for (const auto& [key, value] : rows) {
      try {
        conn.execute(
            "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
            key, value);
      } catch (const db::Error& e) {
        return app_error_from_sqlite(e.what(), "update_app_settings", {{"setting", key}}, "Failed to save an app setting",
                                     "Could not save the app settings", "Please try again");
      }
    }
    try {
      tx->commit();
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "update_app_settings", {}, "Failed to commit app settings",
                                   "Could not save the app settings", "Please try again");
    }
  }
  // The connection is moved away here and must not be used afterwards. The services are notified
  // only once the rows are committed and the database has closed without error.
  if (auto closed = db::close_database(std::move(conn)); !closed) return closed.error();

  services.inference->set_active_inference_backend(s.local_inference_backend);
  services.inference->unload_disabled_local_models();
  // Preloading starts only when a feature goes from off to on; saving again with search already
  // enabled, or turning it off, does not trigger it.
  if ((s.use_local_search && !before_search) || (s.use_local_indexing && !before_indexing) ||
      (s.use_local_face_detection && !before_faces)) {
    services.inference->start_model_preload();
  }
  // Remote media access takes effect only while cloud sync is on, although the preference is
  // stored as chosen either way.
  services.relay->set_relay_access(s.remote_media_access_enabled && s.cloud_sync_enabled);
  const bool index_now = queue::indexing_inference_available(services);
  const bool face_now = queue::face_inference_available(services);
  // Follow-up jobs are queued when inference is usable now and either was not before, or its
  // setting was flipped in either direction. If indexing inference goes from unavailable to
  // available, all folders are queued even with use_local_indexing unchanged; if it is unavailable
  // now, flipping the setting queues nothing on its account. The face condition works the same way
  // independently.
  if ((index_now && (!before_index_available || s.use_local_indexing != before_indexing)) ||
      (face_now && (!before_face_available || s.use_local_face_detection != before_faces))) {
    // A null queue is not an error; the follow-ups are simply not scheduled. The settings are
    // already committed, so an enqueue error returned here does not undo the save.
    if (queue) {
      if (auto r = queue::enqueue_follow_ups_for_all_folders(*queue); !r) return r.error();
    }
  }
  if (s.cloud_sync_enabled) services.sync->wake_sync_worker();
  return {};
}

Result<bool> should_show_onboarding(const library_services::LibraryServices& services) {
  auto opened = db::open_library_database(services.library_dir);
  if (!opened) return opened.error();
  bool answer = false;
  // A query error is held here instead of being returned at once, so that the database is closed
  // on that path too. If closing also fails, the close error is the one reported.
  std::optional<std::string> failure;
  // With an app key configured the queries are skipped and the answer stays false.
  if (!services.account->app_key_configured()) {
    try {
      const bool has_folder = opened->query_int64("SELECT EXISTS (SELECT 1 FROM folders)").value_or(0) != 0;
      // Any one enabled feature, a completed onboarding or the remote_sync mode counts as a choice
      // already made. A library with no folders but use_local_search = '1' therefore does not show
      // onboarding, while one whose features are all 'false' and whose mode is 'local_only' does.
      const bool chosen =
          opened
              ->query_int64(
                  "SELECT EXISTS (SELECT 1 FROM app_settings WHERE (key IN ('onboarding_completed', "
                  "'use_local_search', 'use_local_indexing', 'use_local_face_detection', 'cloud_sync_enabled') "
                  "AND value IN ('true', '1')) OR (key = 'operating_mode' AND value = 'remote_sync'))")
              .value_or(0) != 0;
      answer = !has_folder && !chosen;
    } catch (const db::Error& e) {
      failure = e.what();
    }
  }
  auto closed = db::close_database(std::move(*opened));
  if (!closed) return closed.error();
  if (failure) {
    return app_error_from_sqlite(*failure, "should_show_onboarding", {}, "Failed to read onboarding status",
                                 "Could not read app setting", kDefaultAction);
  }
  return answer;
}

// Writes the marker that should_show_onboarding looks for. The upsert makes repeated calls
// harmless, and a write error is kept until the database has been closed, as above.
Result<void> complete_onboarding(const std::filesystem::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  std::optional<std::string> failure;
  try {
    opened->execute(
        "INSERT INTO app_settings (key, value) VALUES ('onboarding_completed', 'true') "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  } catch (const db::Error& e) {
    failure = e.what();
  }
  auto closed = db::close_database(std::move(*opened));
  if (!closed) return closed.error();
  if (failure) {
    return app_error_from_sqlite(*failure, "complete_onboarding", {}, "Failed to save onboarding status",
                                 "Could not save the app settings", kDefaultAction);
  }
  return {};
}

Result<void> resume_pending_indexing(const library_services::LibraryServices& services, PersistentQueueHandle* queue) {
  // One usable kind of inference is enough to queue follow-ups for all folders. Having neither, or
  // having no queue, counts as success with nothing to do.
  if (!queue::indexing_inference_available(services) && !queue::face_inference_available(services)) return {};
  if (!queue) return {};
  return queue::enqueue_follow_ups_for_all_folders(*queue);
}

}  // namespace settings_commands

void register_settings_commands(CommandBodies& bodies) {
  using namespace settings_commands;
  bodies.add("get_app_settings", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto s = read_app_settings(services_for(app));
    if (!s) return s.error();
    return app_settings_to_json(*s);
  });
  bodies.add("update_app_settings", [](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    // A missing settings argument becomes a JSON null, which the decoder rejects as neither array
    // nor object, so it takes the same error path as malformed input.
    auto decoded = settings_commands::app_settings_from_json(args.contains("settings") ? args.at("settings") : nlohmann::json());
    if (auto* message = std::get_if<std::string>(&decoded)) {
      return app_error_from_str(*message, "update_app_settings", {}, "Invalid settings argument",
                                "Could not save the app settings", "Please try again");
    }
    // The variant is known to hold AppSettings here because the message case has already returned.
    // The queue pointer may be null, which save_app_settings accepts.
    auto saved = save_app_settings(services_for(app), app.queue.get(), std::get<settings_commands::AppSettings>(decoded));
    if (!saved) return saved.error();
    return nlohmann::json(nullptr);
  });
  bodies.add("should_show_onboarding", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto answer = should_show_onboarding(services_for(app));
    if (!answer) return answer.error();
    return nlohmann::json(*answer);
  });
  bodies.add("complete_onboarding", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto done = complete_onboarding(app.library_dir);
    if (!done) return done.error();
    return nlohmann::json(nullptr);
  });
  bodies.add("resume_pending_indexing", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto done = resume_pending_indexing(services_for(app), app.queue.get());
    if (!done) return done.error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova
