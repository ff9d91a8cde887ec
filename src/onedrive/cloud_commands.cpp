/*
 * Sends library commands to the cloud service and reads back the status of those still unfinished.
 * A submission posts the command, sorts the reply by its status and writes the ids it hands out
 * into cloud_command_refs. That table links the two calls: a status read is refused unless a
 * submission recorded the id there as a 'command'. When either call finds a command succeeded, it
 * pulls the replica feed on the caller's connection before returning, except after a
 * "library.history" submission.
 */
#include "onedrive/cloud_commands.h"

#include <cctype>

#include "base/logging.h"
#include "cloud/http_client.h"
#include "folders/jobs.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;

const std::shared_ptr<spdlog::logger>& cloud_commands_log() {
  static const auto logger = logging::module_logger("onedrive::commands");
  return logger;
}

// Lets lookups be chained through a reply of any shape: a missing key, or a parent that is not an
// object, gives a shared null. The result is a reference into `object`, so the reply must outlive
// it.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Only "failed" ends a submission in an error. Any other status that is not "succeeded"
// ("cancelled" included) leaves the command with the service, recorded here so its status can be
// read; a status read in turn knows exactly the four statuses and refuses the rest.
bool is_known_status(const json& status) {
  return status == "pending" || status == "running" || status == "failed" || status == "succeeded";
}

void record_ref(db::Db& db, const std::string& id, const char* kind) {
  db.execute("INSERT OR IGNORE INTO cloud_command_refs(id,kind) VALUES(?1,?2)", id, kind);
}

// Brings the replica up to date with what the command changed. A failure here does not undo the
// command; the next sync pass pulls the same feed.
void refresh_after_success(db::Db& db, const char* warning) {
  // The cap bounds the wait when the feed keeps growing; what is left after it is for the next
  // sync pass.
  for (int pull = 0; pull < kMaxPullsAfterCommand; ++pull) {
    auto applied = pull_cloud_replica(db);
    if (!applied.ok()) {
      cloud_commands_log()->warn("{}", warning);
      return;
    }
    if (applied.value() == 0) return;
  }
}

bool hex_run(const std::string& text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Dashes at 8, 13, 18 and 23 leave hex runs starting at 0, 9, 14, 19 and 24, of 8, 4, 4, 4 and 12
// digits: 32 digits and 4 dashes make 36.
bool is_hyphenated(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != '-') return false;
  }
  return hex_run(text, 0, 8) && hex_run(text, 9, 4) && hex_run(text, 14, 4) && hex_run(text, 19, 4) &&
         hex_run(text, 24, 12);
}

}  // namespace

// The length picks the form: 32, 36, 38 or 45 characters, the last three all coming down to the
// hyphenated check. The "urn:uuid:" prefix is matched in lower case only. Version and variant
// digits are not looked at.
bool is_uuid_text(const std::string& text) {
  if (text.size() == 32) return hex_run(text, 0, 32);
  if (is_hyphenated(text)) return true;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.compare(0, urn.size(), urn) == 0) {
    return is_hyphenated(text.substr(urn.size()));
  }
  return false;
}

bool is_cloud_command_ref(db::Db& db, const std::string& id) {
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM cloud_command_refs WHERE id=?1 AND kind='command')", id)
             .value_or(0) != 0;
}

std::string fresh_idempotency_key() { return jobs::new_uuid_v4(); }

Outcome<json> submit_cloud_command(db::Db& db, const std::string& kind, const json& payload,
                                   const std::string& idempotency_key) {
  // Checked before the request goes out, so a refused call has changed nothing at the service.
  if (!db.autocommit()) return ContextError(kOpenTransactionText);
  const json body = {
      {"device_id", kCloudDevice}, {"kind", kind}, {"payload", payload}, {"idempotency_key", idempotency_key}};
  auto reply = cloud_source_request("POST", "/commands", body);
  if (!reply.ok()) return std::move(reply).error();
  const json& command = member(reply.value(), "command");
  const json& status = member(command, "status");

  try {
    if (status == "failed") {
      const json& error = member(command, "error");
      return ContextError(error.is_string() ? error.get<std::string>() : "Cloud library command failed");
    }
    if (status == "succeeded") {
      const json& result = member(command, "result");
      const json& plan_id = member(result, "plan_id");
      if (plan_id.is_string()) record_ref(db, plan_id.get<std::string>(), "delete_plan");
      // A history result carries ids to remember and pulls nothing; a success of another kind is
      // taken as an edit and pulls the feed.
      if (kind == "library.history") {
        const json& items = member(result, "items");
        if (items.is_array()) {
          for (const auto& item : items) {
            const json& id = member(item, "id");
            if (id.is_string()) record_ref(db, id.get<std::string>(), "history");
          }
        }
      } else {
        refresh_after_success(db, "OneDrive library edit committed; metadata refresh will resume in the background");
      }
      return result;
    }
    const json& id = member(command, "id");
    if (id.is_string()) record_ref(db, id.get<std::string>(), "command");
    return json{{"command_id", id}, {"status", status}};
  } catch (const db::Error& e) {
    // The service has already answered by now, so this error is about the local database and says
    // nothing of the command's own fate.
    return ContextError(e.what());
  }
}

Outcome<json> cloud_command_status(db::Db& db, const std::string& command_id) {
  if (!is_uuid_text(command_id)) return ContextError("Invalid cloud command ID");
  if (!db.autocommit()) return ContextError(kOpenTransactionText);
  try {
    // The id is compared as given: a command is known by the exact text the service handed out.
    if (!is_cloud_command_ref(db, command_id)) {
      return ContextError("This cloud command was not returned to this library");
    }
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  auto reply = cloud_source_request("GET", "/commands/" + http::encode_path_segment(command_id), std::nullopt);
  if (!reply.ok()) return std::move(reply).error();
  const json& command = member(reply.value(), "command");
  const json& id = member(command, "id");
  const json& status = member(command, "status");
  // The reply must name the same command and carry one of the four known statuses; otherwise it is
  // refused before it can set off a pull.
  if (!id.is_string() || id.get<std::string>() != command_id || !is_known_status(status)) {
    return ContextError("Invalid cloud command response");
  }
  if (status == "succeeded") {
    refresh_after_success(db, "OneDrive command completed; metadata refresh will resume in the background");
  }
  return std::move(reply).value();
}

}  // namespace kestrova::onedrive
