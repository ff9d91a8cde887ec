// The index service's sync endpoints: POST /sync/push into the store, GET /commands/pull/{device}
// from the device's queue (each delivery raises `attempt`; a command stays deliverable until it is
// completed), and POST /commands/{id}/complete (idempotent; 404 for an unknown id). Failures are
// scripted per request with FakeCloud::script.
#include <charconv>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

using nlohmann::json;


// With suffix "/complete", "/commands/cmd-1/complete" gives "cmd-1". A path without a slash comes
// back whole, because npos + 1 wraps to 0.
std::string last_segment_before(const std::string& path, std::string_view suffix) {
  std::string p = path;
  if (!suffix.empty() && p.ends_with(suffix)) p.resize(p.size() - suffix.size());
  return p.substr(p.rfind('/') + 1);
}

// Only records violations: the push handler still stores and acknowledges the event. It runs
// before the duplicate check, so a faulty event sent twice is reported twice.
void check_event(SyncServiceModel& model, const json& event) {
  const json& payload = event.value("payload", json());
  const std::string where = event.value("entity_kind", "?") + " " + event.value("entity_id", "?");
  // The object test must come first, since `value` throws on anything but an object. A missing
  // payload is null here, so it fails this check and the revision check.
  if (!payload.is_object() || payload.value("id", json()) != event["entity_id"]) {
    model.violations.push_back(where + ": payload id differs from the event");
  }
  if (!payload.is_object() || payload.value("revision", json()) != event["revision"]) {
    model.violations.push_back(where + ": payload revision differs from the event");
  }
  // A deletion has to carry an integer `deleted_at` in its payload. Events of kind "device" are
  // exempt.
  if (event.value("operation", "") == "delete" && event.value("entity_kind", "") != "device" &&
      !(payload.is_object() && payload.value("deleted_at", json()).is_number_integer())) {
    model.violations.push_back(where + ": delete without deleted_at");
  }
}

}  // namespace

// Without an id, the name comes from the number of known commands, so the first is "cmd-1". The
// caller must hold the state's mutex, as with the other model methods.
std::string SyncServiceModel::enqueue_command(const std::string& device, const std::string& kind, json payload,
                                              const std::string& id) {
  const std::string command_id = id.empty() ? "cmd-" + std::to_string(commands.size() + 1) : id;
  // Queuing an id again hands it out anew; the reports it had are kept.
  auto& slot = commands[command_id];
  // Moved out before the slot is overwritten below, which would otherwise lose the reports. The
  // new slot has no completion, so a command that was already completed becomes deliverable again.
  auto kept = std::move(slot.reports);
  slot = {json{{"id", command_id},
                               {"device_id", device},
                               {"kind", kind},
                               {"payload", std::move(payload)},
                               {"status", "pending"},
                               {"attempt", 0},
                               {"requested_at", 1'700'000'000'000},
                               {"claimed_at", nullptr},
                               {"completed_at", nullptr},
                               {"result", nullptr},
                               {"error", nullptr}},
                          std::nullopt, std::move(kept)};
  queues[device].push_back(command_id);
  return command_id;
}

// Only a value that differs from the current one clears the store, and that includes the first
// value set. Setting nullopt keeps the entities and just stops the generation from being sent.
// Commands, violations and counters are untouched.
void SyncServiceModel::set_generation(std::optional<std::string> value) {
  if (value && value != generation) {
    entities.clear();
    // The event ids must go with the entities. Otherwise a client pushing its library again would
    // be acknowledged without anything being stored.
    stored_event_ids.clear();
  }
  generation = std::move(value);
}

// Deleted entities remain in the map with the operation "delete", so they are skipped here. The
// payloads are copies, which stay valid after the lock is released.
std::map<std::string, json> SyncServiceModel::live(const std::string& device, const std::string& kind) const {
  std::map<std::string, json> out;
  for (const auto& [key, entity] : entities) {
    if (std::get<0>(key) == device && std::get<1>(key) == kind && entity.operation != "delete") {
      out[std::get<2>(key)] = entity.payload;
    }
  }
  return out;
}

// Unlike `live`, this also returns deleted entities. The pointer leads into the map: hold the
// mutex while using it, and do not keep it across a change of generation.
const SyncEntity* SyncServiceModel::find(const std::string& device, const std::string& kind,
                                         const std::string& id) const {
  auto it = entities.find({device, kind, id});
  return it == entities.end() ? nullptr : &it->second;
}

void register_sync_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("POST", "/sync/push", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto& model = state->sync;
    // With exceptions turned off, a parse failure gives a discarded value, which the next check
    // turns into a 400.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || (body.contains("events") && !body["events"].is_array())) {
      return Reply::json(400, {{"error", "invalid push"}});
    }
    // A push without events is valid: it is counted and acknowledges an empty list.
    if (!body.contains("events")) body["events"] = json::array();
    const std::string device = body.value("device_id", "");
    ++model.pushes;
    json acked = json::array();
    for (const auto& event : body["events"]) {
      ++model.events_received;
      const std::string id = event.value("id", "");
      check_event(model, event);
      if (!model.stored_event_ids.contains(id)) {
        // The id is remembered even when the revision test below rejects the event, so an outdated
        // event counts as handled.
        model.stored_event_ids.insert(id);
        auto key = std::make_tuple(device, event.value("entity_kind", ""), event.value("entity_id", ""));
        auto found = model.entities.find(key);
        const std::int64_t revision = event.value("revision", std::int64_t{0});
        // With revision 3 stored, an arriving 2 is ignored, while another 3 under a new event id
        // replaces it.
        if (found == model.entities.end() || found->second.revision <= revision) {
          model.entities[key] = {revision, event.value("operation", ""), event.value("payload", json()), id,
                                 event.value("attempt", std::int64_t{0})};
        }
      }
      // Raised for re-sent events too, so the sequence counts events handled, not changes to the
      // store.
      ++model.sequence;
      acked.push_back(id);
    }
    json ids = json::array();
    // The mode shapes only the reply, since the events are stored by now. For e1, e2, e3,
    // EveryOther acknowledges e1 and e3, and a client that sends e2 again meets the duplicate
    // check.
    switch (model.ack) {
      case AckMode::All: ids = acked; break;
      case AckMode::None: break;
      case AckMode::EveryOther:
        for (std::size_t i = 0; i < acked.size(); i += 2) ids.push_back(acked[i]);
        break;
      case AckMode::WithUnknown:
        ids = acked;
        ids.push_back("unknown-event");
        break;
      case AckMode::Doubled:
        for (const auto& id : acked) {
          ids.push_back(id);
          ids.push_back(id);
        }
        break;
    }
    // Placed after storing, so the client loses the answer to a push that took effect. Its retry
    // must then be acknowledged without a second store.
    if (model.reset_after_store > 0) {
      --model.reset_after_store;
      Reply reply;
      reply.reset = true;
      return reply;
    }
    return Reply::json(200, {{"acknowledged_event_ids", ids}, {"sequence", model.sequence}});
  });
  cloud.route("GET", "/commands/pull/*", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto& model = state->sync;
    const std::string device = last_segment_before(request.path, "");
    std::int64_t limit = 10;
    if (auto it = request.query_params().find("limit"); it != request.query_params().end()) {
      // Text that does not start with a number, or is out of range, leaves the default of 10 in
      // place.
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), limit);
    }
    json list = json::array();
    for (const auto& id : model.queues[device]) {
      if (static_cast<std::int64_t>(list.size()) >= limit) break;
      auto& command = model.commands[id];
      // Completed commands are skipped without counting towards the limit, so they cannot crowd
      // out pending ones.
      if (command.completion) continue;
      // Updated in the stored record before it is copied into the reply, so the first delivery
      // carries attempt 1 and the next one 2.
      command.record["attempt"] = command.record["attempt"].get<std::int64_t>() + 1;
      list.push_back(command.record);
    }
    json body = {{"commands", list}};
    if (model.generation) body["remote_generation"] = *model.generation;
    return Reply::json(200, body);
  });
  cloud.route("POST", "/commands/*/complete", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto& model = state->sync;
    // Decoding comes after the path is split, so an encoded slash inside an id is not taken for a
    // separator.
    const std::string id = url_decode(last_segment_before(request.path, "/complete"));
    auto it = model.commands.find(id);
    if (it == model.commands.end()) return Reply::json(404, {{"error", "unknown command"}});
    const json body = json::parse(request.body, nullptr, false);
    it->second.reports.push_back(body);
    // The first report decides the completion and ends delivery. Later ones are only added to
    // `reports` and still get a 200.
    if (!it->second.completion) it->second.completion = body;
    return Reply::json(200, json::object());
  });
}

}  // namespace kestrova::fake_cloud
