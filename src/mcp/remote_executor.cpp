/*
 * Carries out the MCP tools' library commands and inspections by calling the functions in
 * `remote`. Each command is copied into the `sync` struct on its way in, and a refreshed one is
 * copied back on its way out. Errors returned by `remote` become Failure values. Inspections open
 * their own transaction on the connection they are given, while commands and refreshes use theirs
 * as it comes.
 */
#include "mcp/remote_executor.h"

#include <exception>
#include <memory>
#include <string>

#include "mcp/library_commands.h"
#include "remote/library_command_views.h"
#include "remote/library_commands.h"

namespace kestrova::local_mcp {
namespace {

// Fields are matched by position, so the order must follow the struct's declaration; swapping two
// of the same type would still compile.
sync::RemoteLibraryCommand to_remote(const RemoteLibraryCommand& c) {
  return sync::RemoteLibraryCommand{c.id,           c.device_id,  c.kind,         c.payload, c.status, c.attempt,
                                    c.requested_at, c.claimed_at, c.completed_at, c.result,  c.error};
}

RemoteLibraryCommand from_remote(const sync::RemoteLibraryCommand& c) {
  return RemoteLibraryCommand{c.id,           c.device_id,  c.kind,         c.payload, c.status, c.attempt,
                              c.requested_at, c.claimed_at, c.completed_at, c.result,  c.error};
}

class RemoteExecutor final : public LibraryCommandExecutor {
 public:
  Outcome<LibraryCommandOutcome> execute(db::Db& db, const RemoteLibraryCommand& command,
                                         const std::filesystem::path&) override {
    auto done = remote::execute_library_command(db, to_remote(command));
    if (!done) return failure_from_context(done.error());
    // An outcome with `succeeded` false is still a value carrying its own error; only a failed
    // call becomes a Failure.
    return LibraryCommandOutcome{done->succeeded, std::move(done->result), std::move(done->error)};
  }

  Outcome<std::optional<RemoteLibraryCommand>> refresh(db::Db& db, const std::string& command_id,
                                                       const std::filesystem::path&) override {
    auto found = remote::refresh_library_command(db, command_id);
    if (!found) return failure_from_context(found.error());
    // The call worked but found no command: the answer is an empty optional, not a Failure.
    if (!*found) return std::optional<RemoteLibraryCommand>();
    return std::optional<RemoteLibraryCommand>(from_remote(**found));
  }

  // One read transaction around the view: a deletion committed meanwhile can neither fail it
  // half-way nor make its total and its page disagree.
  Outcome<json> inspect(db::Db& reader, std::string_view view, const json& arguments) override {
    try {
      // Stands outside the inner try, so a failed BEGIN sends no ROLLBACK.
      reader.execute_batch("BEGIN");
      json result;
      try {
        if (view == "structure") {
          result = remote::inspect_library_structure(reader, arguments);
        } else if (view == "duplicates") {
          result = remote::inspect_library_duplicates(reader, arguments);
        } else if (view == "face_candidates") {
          result = remote::inspect_library_face_candidates(reader, arguments);
        } else {
          // This return bypasses the catch below, so it must end the transaction itself or the
          // reader would stay inside it.
          reader.execute_batch("ROLLBACK");
          return Failure("unsupported library inspection view " + std::string(view));
        }
      } catch (...) {
        // Ends the transaction for any exception type; the outer handler then turns those derived
        // from std::exception into a Failure.
        reader.execute_batch("ROLLBACK");
        throw;
      }
      reader.execute_batch("COMMIT");
      return result;
    } catch (const std::exception& e) {
      return Failure(e.what());
    }
  }
};

}  // namespace

void install_remote_library_command_executor() { set_library_command_executor(std::make_shared<RemoteExecutor>()); }

}  // namespace kestrova::local_mcp
