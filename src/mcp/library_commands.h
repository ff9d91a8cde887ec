// Library commands as the MCP tools run them: the command record, its outcome, and the executor
// that runs each command id at most once.
//
// The executor is an interface because the remote-command subsystem owns the real one (the same
// executor runs commands pulled from other devices); the app installs it at start-up. Until then
// the default runs the operations this build has locally (deletion preview and apply, restore,
// history, opening media) with the exactly-once receipts in `library_command_receipts`, and
// answers every other operation with a failed outcome saying it is not available yet. Such an
// answer is not recorded, so a later build runs the command for real under the same key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"
#include "mcp/local_mcp.h"

namespace kestrova::local_mcp {

struct RemoteLibraryCommand {
  std::string id;
  std::string device_id;
  std::string kind;
  json payload;
  std::string status;
  std::int64_t attempt = 1;
  std::int64_t requested_at = 0;
  std::optional<std::int64_t> claimed_at;
  std::optional<std::int64_t> completed_at;
  std::optional<json> result;
  std::optional<std::string> error;
};

// All eleven members, absent optional ones as null. The JSON value sorts its keys like every
// object the server builds; the text keeps the declaration order.
json library_command_json(const RemoteLibraryCommand& command);
std::string library_command_text(const RemoteLibraryCommand& command);
// Missing optional members read as absent; a missing required member or a wrong type fails.
Outcome<RemoteLibraryCommand> library_command_from_json(const json& value);

struct LibraryCommandOutcome {
  bool succeeded = false;
  std::optional<json> result;
  std::optional<std::string> error;
};

// The same chain as a Failure: the outer text, then each cause.
Failure failure_from_context(const ContextError& error);

// This device's identity (app setting `local_device_id`); "local device identity is missing"
// with the database's text as cause.
Outcome<std::string> load_local_device_id(db::Db& db);

class LibraryCommandExecutor {
 public:
  virtual ~LibraryCommandExecutor() = default;
  // Refuses a command for another device and a reused id with another kind or payload
  // ("idempotency key was already used for different command arguments"); replays a stored
  // outcome; otherwise runs the command and records its receipt.
  virtual Outcome<LibraryCommandOutcome> execute(db::Db& db, const RemoteLibraryCommand& command,
                                                 const std::filesystem::path& library_dir);
  // The current record of a command this device executed; nothing when no receipt has the id.
  virtual Outcome<std::optional<RemoteLibraryCommand>> refresh(db::Db& db, const std::string& command_id,
                                                               const std::filesystem::path& library_dir);
  // The read-only views: "structure", "duplicates" or "face_candidates", given the tool's
  // arguments.
  virtual Outcome<json> inspect(db::Db& reader, std::string_view view, const json& arguments);
};

void set_library_command_executor(std::shared_ptr<LibraryCommandExecutor> executor);  // null: the default
std::shared_ptr<LibraryCommandExecutor> library_command_executor();

}  // namespace kestrova::local_mcp
