// The organisation of the fake OneDrive account (collections, groups with keywords and dates,
// people, memberships, face candidates, duplicate sets, deletion plans and recovery history) and
// the library commands that change it, with the knobs a test uses to shape a command's answer.
// Guarded by CloudState::mutex like the rest of the account.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::fake_cloud {

struct OneDriveEntity {
  std::string id;
  std::string entity_type;  // "collection", "group" or "person"
  std::string source_id;
  std::string name;
  nlohmann::json start_timestamp;  // null or an integer
  nlohmann::json end_timestamp;
  std::vector<std::pair<std::string, std::string>> keywords;  // (keyword id, keyword)
  std::set<std::string> members;                              // asset ids
  std::int64_t revision = 0;
  bool deleted = false;
};

struct OneDriveFaceCandidate {
  std::string id;
  std::string asset_id;
  std::int64_t face_embedding_id = 0;
  std::optional<std::string> person_id;
  bool deleted = false;
  std::int64_t revision = 0;
};

// How the next submission is answered; a test queues these, an empty queue runs the command and
// answers "succeeded".
struct CommandBehaviour {
  std::string status = "succeeded";  // or "pending", "running", "failed", "cancelled"
  int reads_until_done = 0;          // unfinished for this many status reads, then run and "succeeded"
  std::optional<std::string> error;  // the `error` text of a failed or cancelled command
  std::optional<std::string> echo_id;  // a status read answers with this id instead
  bool reset_after_execute = false;    // run the command, then close the connection unanswered
  int http_status = 0;                 // answer this status (such as 409) without running anything
};

struct FakeCommand {
  nlohmann::json record;  // the RemoteLibraryCommand
  CommandBehaviour behaviour;
  int status_reads = 0;
};

struct OneDriveCommands {
  std::map<std::string, OneDriveEntity> entities;
  std::map<std::string, std::int64_t> membership_revisions;  // "{entity}:{asset}"
  std::map<std::string, OneDriveFaceCandidate> candidates;
  std::map<std::string, std::vector<std::string>> plans;  // plan id -> asset ids
  std::vector<nlohmann::json> history;                      // newest last: {id, asset_ids, restored}
  std::map<std::string, FakeCommand> commands;              // by command id
  std::map<std::string, std::string> by_idempotency_key;    // key -> command id
  std::deque<CommandBehaviour> next;
  std::vector<nlohmann::json> device_queue;  // commands addressed to other devices
  std::map<std::string, int> executions;     // kind -> times run
  std::int64_t counter = 0;
};

// Hosted search over the account's assets.
struct OneDriveSearchKnobs {
  int status = 0;                        // answer this status (such as 402) instead
  std::optional<int> page_size;          // return at most this many hits per page
  std::vector<nlohmann::json> extra_hits;  // hits for assets the desktop may lack, appended
};

}  // namespace kestrova::fake_cloud
