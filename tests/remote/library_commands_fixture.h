// Libraries for library-command tests: the sync fixture's folder and device (rows only), and the
// recovery fixture's folder (real files), with helpers to build commands for this device, run
// them and read their receipts.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../sync/sync_fixture.h"
#include "remote/library_commands.h"
#include "support/recovery_library.h"

namespace kestrova::test {

// Rows without files behind them, for commands that only edit the database. Commands go straight
// to the executor, with no sync pass between.
struct CommandLibrary : SyncLibrary {
  // The source id that command payloads name, found through the folder's legacy id. The row must
  // exist, as the result is dereferenced unchecked.
  std::string source() const {
    return *db().query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder);
  }
  // The hash is derived from the name, so "b.mp4" gets "h-b.mp4" and differently named videos
  // never share one.
  std::int64_t add_video(const std::string& name) {
    return db()
        .query_int64("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, ?3) RETURNING id",
                     (media_dir() / name).string(), folder, "h-" + name)
        .value();
  }
  // Nothing here inserts the asset; it is looked up by its link to the video and must already be
  // there.
  std::string asset_of_video(std::int64_t video) const {
    return *db().query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1", video);
  }
  std::string image_asset(const std::string& name) { return asset_of_image(add_image(name, 0.1f, false)); }

  // A command as it looks once claimed for its first attempt by this device. Tests change a field
  // afterwards to make it unfit, such as the device id.
  sync::RemoteLibraryCommand command(const std::string& kind, nlohmann::json payload, const std::string& id) const {
    sync::RemoteLibraryCommand c;
    c.id = id;
    c.device_id = device_id();
    c.kind = kind;
    c.payload = std::move(payload);
    c.status = "claimed";
    c.attempt = 1;
    return c;
  }
  // A refusal comes back as an error; a command that ran and failed comes back as a value whose
  // succeeded is false.
  Outcome<sync::CommandCompletion> run(const sync::RemoteLibraryCommand& c) const {
    auto conn = db();
    return remote::execute_library_command(conn, c);
  }
  // The completion of a command that must not be refused.
  sync::CommandCompletion done(const std::string& kind, nlohmann::json payload, const std::string& id) const {
    auto outcome = run(command(kind, std::move(payload), id));
    if (!outcome.ok()) throw std::runtime_error("refused: " + outcome.error().full_text());
    return outcome.value();
  }
  // -1 stands for no row or no value, so a missing receipt cannot pass for a count or flag of 0.
  std::int64_t count(const std::string& sql) const { return db().query_int64(sql).value_or(-1); }
  std::int64_t receipts(const std::string& id) const {
    return db().query_int64("SELECT COUNT(*) FROM library_command_receipts WHERE command_id = ?1", id).value_or(-1);
  }
};

// Real files behind the rows, so deletions and restores move them.
struct FileLibrary : RecoveryLibrary {
  std::string source() {
    return *db().query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder_id());
  }
  sync::RemoteLibraryCommand command(const std::string& kind, nlohmann::json payload, const std::string& id) {
    sync::RemoteLibraryCommand c;
    c.id = id;
    c.device_id = device_id();
    c.kind = kind;
    c.payload = std::move(payload);
    c.status = "claimed";
    c.attempt = 1;
    return c;
  }
  // Runs on the library's own connection, the one the file helpers use.
  Outcome<sync::CommandCompletion> run(const sync::RemoteLibraryCommand& c) {
    return remote::execute_library_command(db(), c);
  }
  // Throws only on a refusal. A recorded failure is returned, so callers must look at succeeded
  // themselves.
  sync::CommandCompletion done(const std::string& kind, nlohmann::json payload, const std::string& id) {
    auto outcome = run(command(kind, std::move(payload), id));
    if (!outcome.ok()) throw std::runtime_error("refused: " + outcome.error().full_text());
    return outcome.value();
  }
  // What a run that died after its claim leaves behind.
  void leave_claim(const std::string& kind, const nlohmann::json& payload, const std::string& id) {
    // Only the claim is written and no receipt. The payload goes through compact_json, so its text
    // has the executor's own form.
    db().execute(
        "INSERT INTO library_command_claims(command_id, kind, payload_json, claimed_at) VALUES (?1, ?2, ?3, 1)", id,
        kind, remote::compact_json(payload));
  }
  std::int64_t count(const std::string& sql) { return db().query_int64(sql).value_or(-1); }
  // Gets a plan by running a real preview command. The command id comes from the file name, so a
  // second call for "a.jpg" repeats "preview-a.jpg" and replays the first receipt with its plan
  // while the asset is the same. A failed preview is not a refusal, hence the separate check of
  // succeeded.
  std::string plan_of(const std::string& file) {
    const auto preview = done("media.preview_delete", {{"asset_ids", {asset_of_path(file)}}}, "preview-" + file);
    if (!preview.succeeded) throw std::runtime_error(preview.error.value_or("preview failed"));
    return preview.result->at("plan_id");
  }
};

}  // namespace kestrova::test
