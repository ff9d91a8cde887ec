// Library commands addressed to this device, from the sync pass or the local assistant
// interface, each carried out at most once per command id.
//
// A run that gets past the device check and the receipt lookup leaves exactly one receipt in
// `library_command_receipts`; a later command with the same id replays it (re-settling an Apple
// Photos status that was still pending or had failed), and one that reuses the id with another
// kind or payload is refused. A command that fails is an ordinary outcome (`succeeded` false,
// recorded); only refusals and receipt failures come back as errors.
//
// Once per id, also across threads and crashes. Every run holds a process-wide lock on its id, so
// a concurrent run of the same new id waits and then replays. Organisation kinds ("collection.",
// "group.", "person.", "duplicates." except the reviewed deletion, and "media.set_favorite")
// check for the receipt, edit and store the receipt in one BEGIN IMMEDIATE transaction, so a
// crash leaves both or neither. The other kinds manage their own transactions: they write a claim
// row (`library_command_claims`) before the work and delete it with the receipt's write. A claim
// found without a receipt means a run died in between: reads, previews, opening and exports run
// again; an applied deletion or a restore reports what its plan or recovery entry recorded and
// is never carried out a second time. OneDrive routing runs first, outside any transaction,
// because it may send the command to the maker's service.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"
#include "sync/sync_protocol.h"

namespace kestrova::remote {

using sync::CommandCompletion;
using sync::RemoteLibraryCommand;

inline constexpr const char* kPhotosSyncFailedText =
    "Saved in Zelm, but Apple Photos synchronization failed. Inspect native_sync.operations, resolve the cause, "
    "and sync the Photos source. Then repeat the same request with the same idempotency key to refresh this "
    "command; do not create a new organization change.";

// A command this device will not run because its id was already used with other arguments:
// reported as the command's failed completion. Distinct from a failure of the receipt store,
// which may succeed on a retry, and from a command addressed to another device, which fails.
struct CommandRefusal {
  std::string reason;
};
using CommandExecution = std::variant<CommandCompletion, CommandRefusal, ContextError>;

CommandExecution run_library_command(db::Db& db, const RemoteLibraryCommand& command);
// The same with a refusal as an error (its reason as the text).
Outcome<CommandCompletion> execute_library_command(db::Db& db, const RemoteLibraryCommand& command);

// `succeeded` unless result["native_sync"]["status"] is "failed" (then the Photos text as error).
CommandCompletion command_outcome(const std::string& device_id, const nlohmann::json& result);

// Compact JSON with object keys in ascending byte order, as receipts store results and payloads.
std::string compact_json(const nlohmann::json& value);
// Equality of a stored payload and a command's: objects by members in any order, numbers only
// within the same kind (an integer never equals a floating-point value, so 1 ≠ 1.0).
bool same_payload(const nlohmann::json& a, const nlohmann::json& b);

// Throws db::Error.
void insert_command_receipt(db::Db& db, const RemoteLibraryCommand& command, const CommandCompletion& completion);

// Re-reads a recorded command by id and runs it again (which replays its receipt); nothing when
// no receipt exists.
Outcome<std::optional<RemoteLibraryCommand>> refresh_library_command(db::Db& db, const std::string& command_id);

// Plugs the executor into the sync pass. A refused command is reported to the index service as
// failed (its reason as the error), so the service stops handing it out; a receipt failure fails
// the pass and the command comes again.
void install_library_command_executor();

}  // namespace kestrova::remote
