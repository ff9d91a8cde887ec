/*
 * Opens the library database for each command that needs it, and joins its sync records with the
 * state of the worker, which may be absent. A db::Error is kept in failure until the connection
 * has been closed, and a close error is returned in preference to it. Renaming wakes the worker
 * after a successful save.
 */
#include "shell/sync_status.h"

#include "base/library_dir.h"
#include "base/logging.h"
#include "base/types.h"
#include "sync/sync_device.h"
#include "sync/sync_worker.h"

namespace kestrova::sync_status {
namespace {

using nlohmann::json;

}  // namespace

void register_sync_status_commands(CommandBodies& bodies) {
  bodies.add("get_sync_status", [](AppServices& services, const json&) -> Result<json> {
    auto opened = db::open_library_database(services.library_dir);
    if (!opened) return opened.error();
    std::optional<AppError> failure;
    SyncStatus status;
    try {
      status = load_sync_status(*opened);
    } catch (const db::Error& e) {
      failure = app_error_from_sqlite(e.what(), "get_sync_status", {}, "Failed to read media index sync status",
                                      "Could not load the sync status", kDefaultAction);
    }
    auto closed = db::close_database(std::move(*opened));
    if (!closed) return closed.error();
    if (failure) return *failure;
    // Without a worker the status still goes out, built from a default-constructed state.
    const SyncWorkerState worker = services.sync ? services.sync->state() : SyncWorkerState{};
    return sync::sync_worker_status_json(status, worker, library_dir::index_server_url());
  });
  bodies.add("sync_now", [](AppServices& services, const json&) -> Result<json> {
    // With no worker this is a no-op that still reports success; the reply does not tell whether a
    // sync ran.
    if (services.sync) sync::wake_sync_worker(*services.sync);
    return json(nullptr);
  });
  bodies.add("rename_sync_device", [](AppServices& services, const json& args) -> Result<json> {
    auto opened = db::open_library_database(services.library_dir);
    if (!opened) return opened.error();
    std::optional<AppError> failure;
    try {
      // A missing name becomes an empty string and is left to rename_local_device to judge.
      sync::rename_local_device(*opened, args.value("name", std::string()));
    } catch (const db::Error& e) {
      failure = app_error_from_context_error(e.what(), "rename_sync_device", {}, "Failed to rename this device",
                                             "Could not save the device name",
                                             "Use a name between 1 and 80 characters and try again");
    }
    auto closed = db::close_database(std::move(*opened));
    if (!closed) return closed.error();
    if (failure) return *failure;
    if (services.sync) sync::wake_sync_worker(*services.sync);
    return json(nullptr);
  });
}

}  // namespace kestrova::sync_status
