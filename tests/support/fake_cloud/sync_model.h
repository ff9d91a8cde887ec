// The index service's sync half as the fake keeps it: the pushed entities per (device, kind, id)
// at their highest revision, the events already stored (a re-sent event is acknowledged again
// and stored once), the violations a real service would refuse, the database generation, and
// one command queue per device. Guarded by CloudState::mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::fake_cloud {

struct SyncEntity {
  std::int64_t revision = 0;
  std::string operation;
  nlohmann::json payload;
  std::string event_id;
  std::int64_t attempt = 0;
};

enum class AckMode { All, None, EveryOther, WithUnknown, Doubled };

struct SyncServiceModel {
  std::map<std::tuple<std::string, std::string, std::string>, SyncEntity> entities;  // (device, kind, id)
  std::set<std::string> stored_event_ids;
  std::vector<std::string> violations;
  std::int64_t sequence = 0;
  std::int64_t pushes = 0;
  std::int64_t events_received = 0;
  std::optional<std::string> generation;  // sent as remote_generation when set
  AckMode ack = AckMode::All;
  int reset_after_store = 0;  // this many pushes are stored, then the connection is reset

  struct Command {
    nlohmann::json record;  // RemoteLibraryCommand
    std::optional<nlohmann::json> completion;  // the first report; later ones do not replace it
    std::vector<nlohmann::json> reports;       // every completion body received, in order
  };
  std::map<std::string, std::deque<std::string>> queues;  // device -> command ids, FIFO
  std::map<std::string, Command> commands;                // by id

  // Queues a command for the device; returns its id.
  std::string enqueue_command(const std::string& device, const std::string& kind, nlohmann::json payload,
                              const std::string& id = {});
  // A new generation clears the store (the service's database was replaced).
  void set_generation(std::optional<std::string> value);
  // The live entities of a device and kind (not deleted), by id.
  std::map<std::string, nlohmann::json> live(const std::string& device, const std::string& kind) const;
  const SyncEntity* find(const std::string& device, const std::string& kind, const std::string& id) const;
};

}  // namespace kestrova::fake_cloud
