// The four requests a sync pass exchanges with the index service and the records they carry.
// The requests go through the cloud client's request family (credential, per-host back-off,
// failure classification); this module fixes addresses, bodies and the decoding of answers.
// Records that are written keep their field order; payloads keep their keys sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "cloud/network.h"
#include "sync/sync_outbox.h"

namespace kestrova::sync {

struct SyncServiceClient {
  network::RemoteCredential credential;
  std::string base_url;  // without trailing "/"
};

// The index base with every trailing "/" removed, refused unless it is https (or http to a
// loopback host) without user information: credentials never travel in the clear, and a base
// such as "https://user@host" cannot redirect them. Fails with "Remote sync requires HTTPS".
Outcome<SyncServiceClient> sync_service_client(network::RemoteCredential credential, std::string base);

struct RemoteLibraryCommand {
  std::string id;
  std::string device_id;
  std::string kind;
  nlohmann::json payload;
  std::string status;
  std::int64_t attempt = 0;
  std::int64_t requested_at = 0;
  std::optional<std::int64_t> claimed_at;
  std::optional<std::int64_t> completed_at;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
};

struct LibraryCommandPullResponse {
  std::vector<RemoteLibraryCommand> commands;
  std::optional<std::string> remote_generation;
};

struct CommandCompletion {
  std::string device_id;
  bool succeeded = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
};

struct PushResponse {
  std::vector<std::string> acknowledged_event_ids;
  std::int64_t sequence = 0;
};

// Readers: an object (duplicate keys refused, unknown keys ignored) or an array of the values in
// field order. Errors name the record ("struct RemoteLibraryCommand") or the missing member.
Outcome<RemoteLibraryCommand> read_remote_library_command(const nlohmann::json& value);
Outcome<LibraryCommandPullResponse> read_library_command_pull_response(std::string_view body);
Outcome<PushResponse> read_push_response(std::string_view body);

// Writers: all keys always present (absent values as null), in field order.
std::string remote_library_command_text(const RemoteLibraryCommand& command);
nlohmann::json remote_library_command_json(const RemoteLibraryCommand& command);
std::string command_completion_text(const CommandCompletion& completion);

// The calls. Each failure is the request family's error or a decoding context.
Outcome<LibraryCommandPullResponse> pull_library_commands(const SyncServiceClient& client, const std::string& device_id,
                                                          std::uint64_t limit);
Outcome<PushResponse> push_sync_events(const SyncServiceClient& client, const PushRequest& batch);
Outcome<void> complete_library_command(const SyncServiceClient& client, const std::string& command_id,
                                       const CommandCompletion& completion);

}  // namespace kestrova::sync
