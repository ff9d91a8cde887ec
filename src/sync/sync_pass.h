// One sync pass: the cloud-replica page, the command pull, a reseed on a new database
// generation, the device touch, one push batch with its acknowledgement, then each pulled
// command through the library-command executor and its completion report.
//
// Commands are run by the executor that remote library commands install. Until one is
// installed, pulled commands are neither run nor reported: the index service delivers them
// again, and the count of processed commands stays 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context_error.h"
#include "base/sync_worker.h"
#include "cloud/network.h"
#include "library/db.h"
#include "sync/sync_protocol.h"

namespace kestrova::sync {

inline constexpr std::int64_t kPushBatchLimit = 1000;
inline constexpr std::uint64_t kCommandPullLimit = 10;

// Runs one pulled command inside the pass. A completion with `succeeded` false is an ordinary
// outcome; a failure is the pass's failure (the command is not reported).
using LibraryCommandExecutor =
    std::function<Outcome<CommandCompletion>(db::Db& db, const RemoteLibraryCommand& command)>;
void set_library_command_executor(LibraryCommandExecutor executor);
LibraryCommandExecutor library_command_executor();

struct SyncPassContext {
  std::filesystem::path library_dir;
  // Default: the account's credential (OAuth token, else the developer key).
  std::function<Outcome<network::RemoteCredential>()> resolve_credential;
  // Default: INDEX_SERVER_URL, else the built-in address.
  std::function<std::string()> index_base;
  std::function<void()> wake_queue;  // after a command succeeded
  // Default: the installed executor.
  LibraryCommandExecutor execute;
};

Outcome<SyncRunSummary> run_sync_pass(const SyncPassContext& context);

}  // namespace kestrova::sync
