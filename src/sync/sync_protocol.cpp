/*
 * Turns the sync pass's calls into requests to the index service and its JSON answers into typed
 * records. A client is first made by sync_service_client, which checks the base address; the pull,
 * push and complete calls then append their paths to that base and pass its credential along. Pull
 * and push read the reply up to a size limit and hand the text to a reader, which stops at the
 * first member that does not fit. The writers go the other way and fix the order of the keys in
 * the text.
 */
#include "sync/sync_protocol.h"

#include <fmt/format.h>

#include "base/library_dir.h"
#include "base/strict_json.h"
#include "cloud/http_client.h"

namespace kestrova::sync {
namespace {

using nlohmann::json;

// 64 MiB, or 67108864 bytes, is the most that a pull or push reply may hold when it is read.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// Optional members: absent or null read as absent.
Outcome<std::optional<std::int64_t>> optional_i64(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::int64_t>{};
  // The check is on the JSON number type, not on its value: 2 is accepted, while 2.0 is parsed as
  // a float and refused.
  if (!it->is_number_integer()) return ContextError(fmt::format("invalid type for `{}`: expected i64", key));
  return std::optional<std::int64_t>(it->get<std::int64_t>());
}

// The position is the meaning here: in a command sent as an array, element 0 is read as "id", 5 as
// "attempt" and 10 as "error". Reordering this list changes how such commands decode, and its
// length must agree with the 11 used in the reader.
const char* const kCommandFields[] = {"id",           "device_id",    "kind",   "payload", "status", "attempt",
                                      "requested_at", "claimed_at", "completed_at", "result", "error"};

}  // namespace

Outcome<SyncServiceClient> sync_service_client(network::RemoteCredential credential, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The host is taken as the HTTP client will connect to it, never cut out of the text by hand:
  // "http://[::1]x.example/" and "http://127.0.0.1.evil.example/" are not this computer.
  const auto parsed = http::parse_url(base);
  // Plain http passes only when the parsed host is a loopback one; an address that did not parse
  // leaves this false.
  const bool secure = parsed && (parsed->scheme == "https" ||
                                 (parsed->scheme == "http" && library_dir::is_loopback_host(parsed->host)));
  // The test of secure must stay first: it is false when parsing failed, and the short circuit
  // then keeps the empty parse result from being dereferenced.
  if (!secure || parsed->host.empty() || parsed->has_userinfo) return ContextError("Remote sync requires HTTPS");
  return SyncServiceClient{std::move(credential), std::move(base)};
}

// Works on a copy, since the array form is rewritten into an object and both forms then share the
// same member checks. An array shorter than 11 is refused, while elements past the eleventh are
// ignored.
Outcome<RemoteLibraryCommand> read_remote_library_command(const json& input) {
  json value = input;
  if (value.is_array()) {
    if (value.size() < 11) return ContextError("invalid length, expected struct RemoteLibraryCommand with 11 elements");
    json object = json::object();
    for (std::size_t i = 0; i < 11; ++i) object[kCommandFields[i]] = value[i];
    value = std::move(object);
  }
  if (!value.is_object()) return ContextError("invalid type, expected struct RemoteLibraryCommand");
  RemoteLibraryCommand command;
  auto text = [&](const char* key, std::string& out) -> std::optional<ContextError> {
    auto read = strict_json::required_string(value, key);
    if (!read.ok()) return read.error();
    out = read.value();
    return std::nullopt;
  };
  // The pointers lead into the command being built, so each text lands in its field directly. A
  // failure returns the error alone, and the half-filled command is dropped.
  for (auto [key, out] : {std::pair{"id", &command.id}, {"device_id", &command.device_id}, {"kind", &command.kind}}) {
    if (auto failed = text(key, *out)) return *failed;
  }
  auto payload = strict_json::required(value, "payload");
  if (!payload.ok()) return payload.error();
  // Taken over without a check of its JSON type, so judging its shape is left to whoever runs the
  // command.
  command.payload = *payload.value();
  if (auto failed = text("status", command.status)) return *failed;
  auto attempt = strict_json::required_i64(value, "attempt");
  if (!attempt.ok()) return attempt.error();
  command.attempt = attempt.value();
  auto requested = strict_json::required_i64(value, "requested_at");
  if (!requested.ok()) return requested.error();
  command.requested_at = requested.value();
  auto claimed = optional_i64(value, "claimed_at");
  if (!claimed.ok()) return claimed.error();
  command.claimed_at = claimed.value();
  auto completed = optional_i64(value, "completed_at");
  if (!completed.ok()) return completed.error();
  command.completed_at = completed.value();
  // A null result reads as absent, and the text writer turns absent back into null, so the two
  // forms are not told apart.
  if (auto it = value.find("result"); it != value.end() && !it->is_null()) command.result = *it;
  auto error = strict_json::optional_string(value, "error");
  if (!error.ok()) return error.error();
  command.error = error.value();
  return command;
}

Outcome<LibraryCommandPullResponse> read_library_command_pull_response(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return parsed.error();
  json value = std::move(parsed.value());
  if (value.is_array()) {
    if (value.size() < 2) return ContextError("invalid length, expected struct LibraryCommandPullResponse with 2 elements");
    // The positional form is turned into an object, so [[], "g1"] reads as no commands with
    // generation "g1".
    value = json{{"commands", value[0]}, {"remote_generation", value[1]}};
  }
  if (!value.is_object()) return ContextError("invalid type, expected struct LibraryCommandPullResponse");
  auto commands = strict_json::required(value, "commands");
  if (!commands.ok()) return commands.error();
  if (!commands.value()->is_array()) return ContextError("invalid type for `commands`: expected a sequence");
  LibraryCommandPullResponse response;
  // One command that cannot be read fails the whole response, so none of its neighbours is run in
  // that pass.
  for (const auto& item : *commands.value()) {
    auto command = read_remote_library_command(item);
    if (!command.ok()) return command.error();
    response.commands.push_back(std::move(command.value()));
  }
  auto generation = strict_json::optional_string(value, "remote_generation");
  if (!generation.ok()) return generation.error();
  response.remote_generation = generation.value();
  return response;
}

Outcome<PushResponse> read_push_response(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return parsed.error();
  const json& value = parsed.value();
  if (!value.is_object()) return ContextError("invalid type, expected struct PushResponse");
  auto ids = strict_json::required(value, "acknowledged_event_ids");
  if (!ids.ok()) return ids.error();
  PushResponse response;
  if (!ids.value()->is_array()) return ContextError("invalid type for `acknowledged_event_ids`: expected a sequence");
  for (const auto& id : *ids.value()) {
    // A single id that is not a string refuses the reply, and the pass then marks the whole batch
    // failed instead of accepting part of the list.
    if (!id.is_string()) return ContextError("invalid type for `acknowledged_event_ids`: expected a string");
    response.acknowledged_event_ids.push_back(id.get<std::string>());
  }
  auto sequence = strict_json::required_i64(value, "sequence");
  if (!sequence.ok()) return sequence.error();
  response.sequence = sequence.value();
  return response;
}

std::string remote_library_command_text(const RemoteLibraryCommand& c) {
  nlohmann::ordered_json out;
  out["id"] = c.id;
  out["device_id"] = c.device_id;
  out["kind"] = c.kind;
  // An ordered_json keeps keys in the order they arrive, and dump() of a plain json gives them
  // sorted, so going through text keeps the payload sorted inside a record with a fixed field
  // order.
  out["payload"] = nlohmann::ordered_json::parse(c.payload.dump());
  out["status"] = c.status;
  out["attempt"] = c.attempt;
  out["requested_at"] = c.requested_at;
  out["claimed_at"] = c.claimed_at ? nlohmann::ordered_json(*c.claimed_at) : nlohmann::ordered_json(nullptr);
  out["completed_at"] = c.completed_at ? nlohmann::ordered_json(*c.completed_at) : nlohmann::ordered_json(nullptr);
  out["result"] = c.result ? nlohmann::ordered_json::parse(c.result->dump()) : nlohmann::ordered_json(nullptr);
  out["error"] = c.error ? nlohmann::ordered_json(*c.error) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

// Parsing into a plain json sorts the top-level keys as well; use the text form where field order
// matters.
json remote_library_command_json(const RemoteLibraryCommand& c) {
  return json::parse(remote_library_command_text(c));
}

// The outer object is written by hand to fix its key order, with each text value dumped as JSON so
// that quotes are escaped. Doubled braces are literal ones in a format string. A success without
// result gives {"device_id":"d1","succeeded":true,"result":null,"error":null}.
std::string command_completion_text(const CommandCompletion& c) {
  return fmt::format("{{\"device_id\":{},\"succeeded\":{},\"result\":{},\"error\":{}}}", json(c.device_id).dump(),
                     c.succeeded ? "true" : "false",
                     c.result ? c.result->dump(-1, ' ', false, json::error_handler_t::replace) : "null",
                     c.error ? json(*c.error).dump(-1, ' ', false, json::error_handler_t::replace) : "null");
}

Outcome<LibraryCommandPullResponse> pull_library_commands(const SyncServiceClient& client, const std::string& device_id,
                                                          std::uint64_t limit) {
  // A request failure is returned as it is, while a body that cannot be read or decoded gets the
  // context text, which tells the two apart.
  auto reply = network::request_commands_pull(
      client.base_url + "/commands/pull/" + http::encode_path_segment(device_id), client.credential, limit);
  if (!reply.ok()) return std::move(reply).error();
  auto body = reply.value()->read_all(kBodyLimit);
  if (!body.ok()) return std::move(body).error().context("the sync service returned invalid library commands");
  auto read = read_library_command_pull_response(body.value());
  if (!read.ok()) return std::move(read).error().context("the sync service returned invalid library commands");
  return read;
}

Outcome<PushResponse> push_sync_events(const SyncServiceClient& client, const PushRequest& batch) {
  auto reply = network::request_sync_push_text(client.base_url + "/sync/push", client.credential,
                                                push_request_text(batch));
  if (!reply.ok()) return std::move(reply).error();
  auto body = reply.value()->read_all(kBodyLimit);
  if (!body.ok()) return std::move(body).error().context("the sync service returned an invalid push response");
  auto read = read_push_response(body.value());
  if (!read.ok()) return std::move(read).error().context("the sync service returned an invalid push response");
  return read;
}

Outcome<void> complete_library_command(const SyncServiceClient& client, const std::string& command_id,
                                       const CommandCompletion& completion) {
  // Only the outcome of the request counts; the reply's body is not read.
  auto reply = network::request_command_complete_text(
      client.base_url + "/commands/" + http::encode_path_segment(command_id) + "/complete", client.credential,
      command_completion_text(completion));
  if (!reply.ok()) return std::move(reply).error();
  return {};
}

}  // namespace kestrova::sync
