/*
 * Reads and saves the application settings and the onboarding state of a library, and registers
 * the commands that expose them. An update runs in a fixed order: decode the JSON, check the
 * backend, note the current state, write the storage mode and the rows, close the database, then
 * tell the running services. The later steps compare the state before the writes with the state
 * after them, so the order matters. Statement failures arrive as db::Error and leave these
 * functions as error values, which the command bodies pass on.
 */
#include "shell/settings_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/command_registry.h"
#include "base/logging.h"
#include "folders/jobs.h"
#include "folders/queue.h"
#include "library/app_settings.h"

namespace kestrova {
namespace settings_commands {
namespace {

bool truthy(const std::optional<std::string>& value) { return setting_is_true(value); }

// The queue's own services are preferred, so commands and queue work with the same ones; without a
// queue a default set is made for the library directory.
library_services::LibraryServices services_for(AppServices& app) {
  if (app.queue) return app.queue->services();
  return library_services::default_library_services(app.library_dir);
}

}  // namespace

std::variant<AppSettings, std::string> app_settings_from_json(const nlohmann::json& value) {
  try {
    // The kestrova:: qualifier is needed: without it the call would name this function and
    // recurse. Only RecordDecodeError becomes text; other exceptions pass through.
    return kestrova::app_settings_from_json(value);
  } catch (const RecordDecodeError& e) {
    return std::string(e.what());
  }
}

Result<AppSettings> read_app_settings(const library_services::LibraryServices& services) {
  auto s = read_stored_app_settings(services.library_dir);
  if (!s) return s.error();
  // The available backends are asked for at each read and appended to the stored settings. A name
  // that has no matching enum value is skipped.
  for (const std::string& name : services.inference->list_available_inference_backends()) {
    if (auto backend = inference_backend_from_name(name)) s->available_inference_backends.push_back(*backend);
  }
  return s;
}

// Does the whole switch in one transaction that is committed at the very end, so an exception from
// any step leaves before the commit. The caller turns that db::Error into the error shown to the
// user.
void switch_remote_sync_on(db::Db& db, const library_services::LibraryServices& services) {
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(db);
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to start remote sync setup: {}", e.what()));
  }
  // The capture triggers (which read only `operating_mode`) stay silent while the preparation
  // renames every asset: the preparation re-queues every live local device, source and asset
  // at its revision afterwards anyway, and a trigger write per renamed asset was most of the
  // time of a first switch-on. One transaction: no other writer sees the modes apart.
  db.execute(
      "INSERT INTO app_settings (key, value) VALUES ('cloud_sync_enabled', 'true') "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  services.sync->prepare_remote_sync(db);
  db.execute(
      "INSERT INTO app_settings (key, value) VALUES ('operating_mode', 'remote_sync') "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  // Seeding the outbox happens on the first switch-on. Switching off leaves this marker alone, so
  // a later switch-on finds it true and goes past the seeding.
  const auto marker = db.query_text("SELECT value FROM app_settings WHERE key = 'sync_bootstrap_initialized'");
  if (!truthy(marker)) {
    services.sync->seed_sync_outbox(db);
    db.execute(
        "INSERT INTO app_settings (key, value) VALUES ('sync_bootstrap_initialized', 'true') "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  }
  const std::string device = services.sync->load_local_device_id(db);
  // Makes sure the device has a row for the update below to work on; an existing row keeps its
  // values.
  db.execute("INSERT INTO sync_checkpoints (device_id, updated_at) VALUES (?1, ?2) ON CONFLICT (device_id) DO NOTHING",
             device, jobs::current_time_ms());
  // Must follow the seeding, because the total is the outbox's row count at this moment. With 120
  // rows queued the total is 120, the completed count 0 and the start the oldest created_at; with
  // an empty outbox the total is 0 and the start is now. The IS NULL condition keeps a later
  // switch-on from resetting progress already begun.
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

// Both keys change in a single statement, so they cannot end up disagreeing if it fails.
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
  const std::string backend(inference_backend_name(s.local_inference_backend));
  auto saved_backend = get_app_setting(dir, "local_inference_backend");
  if (!saved_backend) return saved_backend.error();
  // The backend is checked only when it differs from the saved one, with a missing row counting as
  // "auto". Other settings can therefore still be saved while the stored backend is unavailable.
  if (backend != saved_backend->value_or("auto")) {
    auto available = services.inference->list_available_inference_backends();
    if (std::find(available.begin(), available.end(), backend) == available.end()) {
      return app_error_from_str("inference backend unavailable", "update_app_settings", {},
                                "The selected inference backend is unavailable on this system",
                                "Could not save the app settings",
                                "The saved backend is unavailable on this system. CPU will be used.");
    }
  }
  // These values have to be read before anything is written: they come from the stored settings
  // and the current backend, and are compared further down to find what this save has changed.
  const bool before_search = is_local_search_enabled(dir);
  const bool before_indexing = is_local_indexing_enabled(dir);
  const bool before_index_available = queue::indexing_inference_available(services);
  const bool before_faces = is_local_face_detection_enabled(dir);
  const bool before_face_available = queue::face_inference_available(services);
  const bool current_sync = is_cloud_sync_enabled(dir);

  auto opened = db::open_library_database(dir);
  if (!opened) return opened.error();
  db::Db& conn = *opened;
  // Runs on a real change of mode, so saving the same settings again does not repeat the sync
  // preparation. The switch is completed before the transaction for the rows begins.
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
    // The inner block ends the transaction's lifetime before the connection is moved into
    // close_database.
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(conn, db::TransactionKind::Deferred);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "update_app_settings", {}, "Failed to start app settings update",
                                   "Could not save the app settings", "Please try again");
    }
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // Switches are stored as the text "true" or "false". operating_mode is derived from
    // cloud_sync_enabled and not taken from the caller, which keeps the two rows in step.
    const std::pair<std::string, std::string> rows[] = {
        {"remote_media_access_enabled", b(s.remote_media_access_enabled)},
        {"cloud_sync_enabled", b(s.cloud_sync_enabled)},
        {"operating_mode", s.cloud_sync_enabled ? "remote_sync" : "local_only"},
        {"use_local_search", b(s.use_local_search)},
        {"use_local_indexing", b(s.use_local_indexing)},
        {"use_local_face_detection", b(s.use_local_face_detection)},
        {"gallery_size", s.gallery_size},
        {"local_inference_backend", backend},
    };
    // Every row is written, changed or not. The first failure returns before the commit and names
    // the setting concerned.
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
  // The services below are told of the new settings after the rows are committed and the
  // connection is closed; if closing fails, they are not touched.
  if (auto closed = db::close_database(std::move(conn)); !closed) return closed.error();

  services.inference->set_active_inference_backend(backend);
  services.inference->unload_disabled_local_models();
  // Preloading starts when a feature goes from off to on. One that was already on, or is being
  // turned off, does not trigger it.
  if ((s.use_local_search && !before_search) || (s.use_local_indexing && !before_indexing) ||
      (s.use_local_face_detection && !before_faces)) {
    services.inference->start_model_preload();
  }
  // Remote media access takes effect only together with sync; with sync off the relay is closed
  // even if the stored switch is true.
  services.relay->set_relay_access(s.remote_media_access_enabled && s.cloud_sync_enabled);
  // Asked again because the new backend and switches can change the answer.
  const bool index_now = queue::indexing_inference_available(services);
  const bool face_now = queue::face_inference_available(services);
  // Folders are queued again when a kind of inference is usable now and either was not before or
  // had its switch changed. Going from unavailable to available queues them; available on both
  // sides with the same switch does not, and neither does a kind that is unusable now.
  if ((index_now && (!before_index_available || s.use_local_indexing != before_indexing)) ||
      (face_now && (!before_face_available || s.use_local_face_detection != before_faces))) {
    // Having no queue is not an error: the settings are saved and the follow-ups are left out.
    if (queue) {
      if (auto r = queue::enqueue_follow_ups_for_all_folders(*queue); !r) return r.error();
    }
  }
  if (s.cloud_sync_enabled) services.sync->wake_sync_worker();
  return {};
}

// True for a library with no configured app key, no folder and no sign of an earlier choice. A
// query failure is kept in `failure` so that the database is closed first; if closing fails too,
// the closing error is the one returned.
Result<bool> should_show_onboarding(const library_services::LibraryServices& services) {
  auto opened = db::open_library_database(services.library_dir);
  if (!opened) return opened.error();
  bool answer = false;
  std::optional<std::string> failure;
  if (!services.account->app_key_configured()) {
    try {
      const bool has_folder = opened->query_int64("SELECT EXISTS (SELECT 1 FROM folders)").value_or(0) != 0;
      // Only switched-on values count as a choice. A stored use_local_search of 'false' does not,
      // while 'onboarding_completed' set to 'true' makes this true and ends the onboarding.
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

// Safe to repeat, since an existing row is simply set to 'true' again. As above, the database is
// closed before a write failure is reported.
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

// Succeeds without doing anything when neither kind of inference is usable or there is no queue,
// so callers need not check first.
Result<void> resume_pending_indexing(const library_services::LibraryServices& services, PersistentQueueHandle* queue) {
  if (!queue::indexing_inference_available(services) && !queue::face_inference_available(services)) return {};
  if (!queue) return {};
  return queue::enqueue_follow_ups_for_all_folders(*queue);
}

}  // namespace settings_commands

// The bodies capture nothing and take the services from `app` on each call, so registration does
// not depend on the queue existing yet. Commands without a result answer null.
void register_settings_commands(CommandBodies& bodies) {
  using namespace settings_commands;
  bodies.add("get_app_settings", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto s = read_app_settings(services_for(app));
    if (!s) return s.error();
    // The command answers with its keys sorted, as every plain JSON object here.
    return nlohmann::json(kestrova::app_settings_to_json(*s));
  });
  bodies.add("update_app_settings", [](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    // A missing "settings" key is passed on as JSON null, leaving the decoder to accept or refuse
    // it like any other value.
    auto decoded = settings_commands::app_settings_from_json(args.contains("settings") ? args.at("settings") : nlohmann::json());
    if (auto* message = std::get_if<std::string>(&decoded)) {
      return app_error_from_str(*message, "update_app_settings", {}, "Invalid settings argument",
                                "Could not save the app settings", "Please try again");
    }
    auto saved = save_app_settings(services_for(app), app.queue.get(), std::get<AppSettings>(decoded));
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
    // Hands over a plain pointer that may be null; the queue stays owned by `app`.
    auto done = resume_pending_indexing(services_for(app), app.queue.get());
    if (!done) return done.error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova
