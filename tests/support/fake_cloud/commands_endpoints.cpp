// The library commands of the index service over the OneDrive account model: POST /commands runs a
// command addressed to "cloud:onedrive" on the model (commands for other devices wait in a device
// queue) and appends the feed events of what it changed; GET /commands/{id} reads a command back.
// A replayed idempotency key answers the first command's record without running it again.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

using nlohmann::json;

// A command the model refuses; it fails with this text.
struct Refused {
  std::string text;
};

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw Refused{std::string("missing ") + key};
  return it->get<std::string>();
}

std::vector<std::string> asset_ids_of(const json& payload) {
  std::vector<std::string> out;
  auto it = payload.find("asset_ids");
  if (it == payload.end() || !it->is_array()) throw Refused{"missing asset_ids"};
  for (const auto& id : *it) out.push_back(id.get<std::string>());
  return out;
}

void emit(OneDriveAccount& account, const std::string& kind, const std::string& id, std::int64_t revision,
          const std::string& operation, json payload) {
  payload["device_id"] = "cloud:onedrive";
  account.log.push_back({++account.sequence, {{"entity_kind", kind},
                                              {"entity_id", id},
                                              {"revision", revision},
                                              {"operation", operation},
                                              {"payload", std::move(payload)}}});
}

void emit_entity(OneDriveAccount& account, OneDriveEntity& entity) {
  ++entity.revision;
  json payload = {{"entity_type", entity.entity_type}, {"source_id", entity.source_id}, {"name", entity.name}};
  if (entity.entity_type == "group") {
    payload["start_timestamp"] = entity.start_timestamp;
    payload["end_timestamp"] = entity.end_timestamp;
    json keywords = json::array();
    for (const auto& [id, keyword] : entity.keywords) keywords.push_back({{"id", id}, {"keyword", keyword}});
    payload["keywords"] = keywords;
  }
  emit(account, "library_entity", entity.id, entity.revision, entity.deleted ? "delete" : "upsert", payload);
}

void emit_membership(OneDriveAccount& account, const OneDriveEntity& entity, const std::string& asset, bool member) {
  const std::string id = entity.id + ":" + asset;
  const std::int64_t revision = ++account.library.membership_revisions[id];
  emit(account, "library_membership", id, revision, member ? "upsert" : "delete",
       {{"entity_type", entity.entity_type}, {"entity_id", entity.id}, {"asset_id", asset}, {"added_manually", 1}});
}

void emit_candidate(OneDriveAccount& account, OneDriveFaceCandidate& candidate) {
  ++candidate.revision;
  json payload = {{"id", candidate.id},
                  {"asset_id", candidate.asset_id},
                  {"face_embedding_id", candidate.face_embedding_id},
                  {"x_start", 0.1},
                  {"y_start", 0.1},
                  {"x_end", 0.4},
                  {"y_end", 0.4},
                  {"person_id", candidate.person_id ? json(*candidate.person_id) : json(nullptr)}};
  if (candidate.deleted) payload["detection_deleted_at"] = account.clock;
  emit(account, "face_candidate", candidate.id, candidate.revision, "upsert", payload);
}

OneDriveEntity& live_entity(OneDriveAccount& account, const std::string& id, const std::string& type) {
  auto it = account.library.entities.find(id);
  if (it == account.library.entities.end() || it->second.deleted || it->second.entity_type != type) {
    throw Refused{type + " not found"};
  }
  return it->second;
}

const OneDriveAsset& live_asset(OneDriveAccount& account, const std::string& id) {
  auto it = account.assets.find(id);
  if (it == account.assets.end() || it->second.deleted) throw Refused{"asset not found"};
  return it->second;
}

OneDriveFaceCandidate& candidate_for(OneDriveAccount& account, const std::string& asset, std::int64_t embedding) {
  const std::string id = "fc-" + asset + "-" + std::to_string(embedding);
  auto& candidate = account.library.candidates[id];
  if (candidate.id.empty()) {
    candidate.id = id;
    candidate.asset_id = asset;
    candidate.face_embedding_id = embedding;
  }
  return candidate;
}

std::string new_id(OneDriveAccount& account, const char* prefix) {
  return std::string(prefix) + std::to_string(++account.library.counter);
}

// Runs one command on the model; the answer is the command's `result`.
json execute(OneDriveAccount& account, const std::string& kind, const json& payload) {
  auto& library = account.library;
  ++library.executions[kind];
  const auto dot = kind.find('.');
  const std::string family = kind.substr(0, dot);
  const std::string verb = dot == std::string::npos ? "" : kind.substr(dot + 1);
  const std::string id_key = family + "_id";

  if ((family == "collection" || family == "group" || family == "person") && verb == "create") {
    OneDriveEntity entity;
    entity.id = text_of(payload, id_key.c_str());
    entity.entity_type = family;
    entity.source_id = text_of(payload, "source_id");
    entity.name = text_of(payload, "name");
    if (!account.sources.count(entity.source_id)) throw Refused{"source not found"};
    entity.start_timestamp = payload.value("start_timestamp", json(nullptr));
    entity.end_timestamp = payload.value("end_timestamp", json(nullptr));
    auto& stored = library.entities[entity.id] = entity;
    emit_entity(account, stored);
    return {{id_key, entity.id}};
  }
  if ((family == "collection" || family == "group") && verb == "delete") {
    if (payload.value("confirm_delete", false) != true) throw Refused{"confirm_delete is required"};
    auto& entity = live_entity(account, text_of(payload, id_key.c_str()), family);
    entity.deleted = true;
    emit_entity(account, entity);
    return {{"deleted", true}};
  }
  if (kind == "group.rename" || kind == "group.add_keyword" || kind == "group.remove_keyword" ||
      kind == "group.update_dates") {
    auto& group = live_entity(account, text_of(payload, "group_id"), "group");
    if (kind == "group.rename") {
      group.name = text_of(payload, "name");
    } else if (kind == "group.add_keyword") {
      if (!payload.contains("embedding") || !payload["embedding"].is_array()) throw Refused{"missing embedding"};
      group.keywords.emplace_back(new_id(account, "kw-"), text_of(payload, "keyword"));
    } else if (kind == "group.remove_keyword") {
      const std::string keyword_id = text_of(payload, "keyword_id");
      auto it = std::find_if(group.keywords.begin(), group.keywords.end(),
                             [&](const auto& k) { return k.first == keyword_id; });
      if (it == group.keywords.end()) throw Refused{"keyword not found"};
      group.keywords.erase(it);
    } else {
      group.start_timestamp = payload.value("start_timestamp", json(nullptr));
      group.end_timestamp = payload.value("end_timestamp", json(nullptr));
    }
    emit_entity(account, group);
    return {{"group_id", group.id}};
  }
  if ((family == "collection" || family == "group" || kind == "person.remove_assets") &&
      (verb == "add_assets" || verb == "remove_assets")) {
    auto& entity = live_entity(account, text_of(payload, id_key.c_str()), family);
    const bool adding = verb == "add_assets";
    for (const auto& asset : asset_ids_of(payload)) {
      const auto& known = live_asset(account, asset);
      if (family == "group" && known.media_type != "image") throw Refused{"groups hold images only"};
      if (adding) {
        entity.members.insert(asset);
      } else {
        entity.members.erase(asset);
      }
      emit_membership(account, entity, asset, adding);
    }
    return {{"updated", true}};
  }
  if (kind == "person.assign_face") {
    auto& person = live_entity(account, text_of(payload, "person_id"), "person");
    const auto embedding = payload.at("face_embedding_id").get<std::int64_t>();
    for (const auto& asset : asset_ids_of(payload)) {
      live_asset(account, asset);
      auto& candidate = candidate_for(account, asset, embedding);
      candidate.person_id = person.id;
      emit_candidate(account, candidate);
      person.members.insert(asset);
      emit_membership(account, person, asset, true);
    }
    return {{"updated", true}};
  }
  if (kind == "person.edit_labels") {
    const std::string asset = text_of(payload, "asset_id");
    live_asset(account, asset);
    for (const char* side : {"removals", "additions"}) {
      for (const auto& change : payload.at(side)) {
        auto& person = live_entity(account, change.at("person_id").get<std::string>(), "person");
        auto& candidate = candidate_for(account, asset, change.at("face_embedding_id").get<std::int64_t>());
        const bool adding = std::string_view(side) == "additions";
        candidate.person_id = adding ? std::optional<std::string>(person.id) : std::nullopt;
        emit_candidate(account, candidate);
        if (adding) {
          person.members.insert(asset);
        } else {
          person.members.erase(asset);
        }
        emit_membership(account, person, asset, adding);
      }
    }
    return {{"updated", true}};
  }
  if (kind == "person.delete_candidate") {
    auto& candidate = candidate_for(account, text_of(payload, "asset_id"), payload.at("face_embedding_id").get<std::int64_t>());
    candidate.deleted = true;
    emit_candidate(account, candidate);
    return {{"deleted", true}};
  }
  if (kind == "media.set_favorite") {
    for (const auto& asset : asset_ids_of(payload)) {
      live_asset(account, asset);
      account.set_favorite(asset, payload.at("favorite").get<bool>());
    }
    return {{"updated", true}};
  }
  if (kind == "media.preview_delete") {
    const auto assets = asset_ids_of(payload);
    for (const auto& asset : assets) live_asset(account, asset);
    const std::string plan = new_id(account, "plan-");
    library.plans[plan] = assets;
    return {{"plan_id", plan}, {"asset_ids", assets}, {"policy", "onedrive_native"}};
  }
  if (kind == "media.apply_delete") {
    auto plan = library.plans.find(text_of(payload, "plan_id"));
    if (plan == library.plans.end()) throw Refused{"plan not found"};
    for (const auto& asset : plan->second) account.delete_asset(asset);
    const std::string recovery = new_id(account, "rec-");
    library.history.push_back({{"id", recovery}, {"asset_ids", plan->second}, {"restored", false}});
    return {{"plan_id", plan->first}, {"applied", true}, {"recovery_id", recovery}};
  }
  if (kind == "library.history") {
    json items = json::array();
    for (auto it = library.history.rbegin(); it != library.history.rend(); ++it) items.push_back(*it);
    return {{"items", items}};
  }
  if (kind == "media.restore") {
    const std::string id = text_of(payload, "recovery_id");
    for (auto& item : library.history) {
      if (item["id"] != id) continue;
      item["restored"] = true;
      return {{"recovery_id", id}, {"restored", true}};
    }
    throw Refused{"recovery entry not found"};
  }
  if (kind == "media.export") return {{"export_id", new_id(account, "export-")}};
  throw Refused{"unsupported command kind " + kind};
}

json command_record(const std::string& id, const json& request, const std::string& status) {
  return {{"id", id},
          {"device_id", request.value("device_id", json(nullptr))},
          {"kind", request.value("kind", json(nullptr))},
          {"payload", request.value("payload", json(nullptr))},
          {"status", status},
          {"attempt", 1},
          {"requested_at", 0},
          {"claimed_at", nullptr},
          {"completed_at", nullptr},
          {"result", nullptr},
          {"error", nullptr}};
}

// Runs the command of `record` and marks it as the model answered.
void finish(OneDriveAccount& account, json& record) {
  try {
    record["result"] = execute(account, record["kind"].get<std::string>(), record["payload"]);
    record["status"] = "succeeded";
  } catch (const Refused& refused) {
    record["status"] = "failed";
    record["error"] = refused.text;
  } catch (const std::exception& e) {
    record["status"] = "failed";
    record["error"] = e.what();
  }
  record["completed_at"] = ++account.clock;
}

}  // namespace

void register_commands_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("POST", "/commands", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return Reply::json(401, {{"error", "unauthorized"}});
    auto& account = state->onedrive;
    auto& library = account.library;
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string()) {
      return Reply::json(400, {{"error", "invalid command"}});
    }
    const std::string key = body.value("idempotency_key", std::string());
    if (auto seen = library.by_idempotency_key.find(key); !key.empty() && seen != library.by_idempotency_key.end()) {
      return Reply::json(200, {{"command", library.commands.at(seen->second).record}});
    }
    CommandBehaviour behaviour;
    if (!library.next.empty()) {
      behaviour = library.next.front();
      library.next.pop_front();
    }
    if (behaviour.http_status != 0) return Reply::json(behaviour.http_status, {{"error", "conflict"}});
    char command_id[64];
    std::snprintf(command_id, sizeof command_id, "0c0ffee0-0000-4000-8000-%012lld",
                  static_cast<long long>(++library.counter));
    json record = command_record(command_id, body, behaviour.status);
    if (body.value("device_id", std::string()) != "cloud:onedrive") {
      record["status"] = "pending";
      behaviour.reads_until_done = std::numeric_limits<int>::max();
      library.device_queue.push_back(record);
    } else if (behaviour.status == "succeeded") {
      finish(account, record);
    } else if (behaviour.status == "failed" || behaviour.status == "cancelled") {
      record["error"] = behaviour.error ? json(*behaviour.error) : json(nullptr);
    }
    library.commands[command_id] = {record, behaviour, 0};
    if (!key.empty()) library.by_idempotency_key[key] = command_id;
    if (behaviour.reset_after_execute) {
      Reply lost;
      lost.reset = true;
      return lost;
    }
    return Reply::json(200, {{"command", record}});
  });

  cloud.route("GET", "/commands/*", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return Reply::json(401, {{"error", "unauthorized"}});
    auto& account = state->onedrive;
    const std::string id = request.path.substr(request.path.rfind('/') + 1);
    auto it = account.library.commands.find(id);
    if (it == account.library.commands.end()) return Reply::json(404, {{"error", "not found"}});
    auto& command = it->second;
    const json status = command.record["status"];
    if ((status == "pending" || status == "running") && ++command.status_reads > command.behaviour.reads_until_done) {
      finish(account, command.record);
    }
    json record = command.record;
    if (command.behaviour.echo_id) record["id"] = *command.behaviour.echo_id;
    return Reply::json(200, {{"command", record}});
  });
}

}  // namespace kestrova::fake_cloud
