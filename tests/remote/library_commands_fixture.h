// A library for library-command tests: the sync fixture's folder and device, with helpers to
// build commands for this device, run them and read their receipts.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../sync/sync_fixture.h"
#include "remote/library_commands.h"

namespace kestrova::test {

struct CommandLibrary : SyncLibrary {
  std::string source() const {
    return *db().query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder);
  }
  std::int64_t add_video(const std::string& name) {
    return db()
        .query_int64("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, ?3) RETURNING id",
                     (media_dir() / name).string(), folder, "h-" + name)
        .value();
  }
  std::string asset_of_video(std::int64_t video) const {
    return *db().query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1", video);
  }
  std::string image_asset(const std::string& name) { return asset_of_image(add_image(name, 0.1f, false)); }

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
  std::int64_t count(const std::string& sql) const { return db().query_int64(sql).value_or(-1); }
  std::int64_t receipts(const std::string& id) const {
    return db().query_int64("SELECT COUNT(*) FROM library_command_receipts WHERE command_id = ?1", id).value_or(-1);
  }
};

}  // namespace kestrova::test
