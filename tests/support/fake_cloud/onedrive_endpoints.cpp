// The OneDrive provider endpoints of the index service (/providers/onedrive/…) over one account
// model, the model's edits (each appends the events the feed pages through), and the knobs a
// browser test reaches over HTTP: POST /__fake/onedrive/{faults,feed,folder,edit,rotate,expire_tokens,
// polls}.
#include <algorithm>
#include <thread>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

json body_of(const RecordedRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json source_json(const OneDriveSource& source) {
  return {{"source_id", source.id},
          {"name", source.name},
          {"last_sync", nullptr},
          {"last_error", nullptr},
          {"detect_faces", source.detect_faces},
          {"non_repeating_groups", source.non_repeating_groups},
          {"indexing", json::array()},
          {"operations", json::array()}};
}

}  // namespace

// ---- the model ----

void OneDriveAccount::emit(const std::string& kind, const std::string& id, std::int64_t revision,
                           const std::string& operation, json payload) {
  log.push_back({++sequence, {{"entity_kind", kind},
                              {"entity_id", id},
                              {"revision", revision},
                              {"operation", operation},
                              {"payload", std::move(payload)}}});
}

void OneDriveAccount::emit_source(const OneDriveSource& source, bool deleted) {
  emit("source", source.id, source.revision, deleted ? "delete" : "upsert",
       {{"device_id", "cloud:onedrive"},
        {"locator", "onedrive://" + source.drive + "/" + source.item},
        {"display_name", source.name},
        {"detect_faces", source.detect_faces ? 1 : 0},
        {"non_repeating_groups", source.non_repeating_groups ? 1 : 0},
        {"inference_mode", source.inference_mode},
        {"created_at", source.created_at},
        {"updated_at", ++clock},
        {"revision", source.revision}});
}

void OneDriveAccount::emit_asset(const OneDriveAsset& asset, bool deleted) {
  emit("asset", asset.id, asset.revision, deleted ? "delete" : "upsert",
       {{"device_id", "cloud:onedrive"},
        {"source_id", asset.source_id},
        {"media_type", asset.media_type},
        {"filename", asset.filename},
        {"mime_type", !asset.mime_type.empty() ? asset.mime_type : asset.media_type == "image" ? "image/jpeg" : "video/mp4"},
        {"fingerprint", asset.fingerprint},
        {"original_size", asset.size},
        {"index_status", asset.index_status},
        {"captured_at", std::to_string(clock)},
        {"modified_at", std::to_string(clock)},
        {"duration_ms", asset.media_type == "video" ? 4000 : 0},
        {"created_at", clock},
        {"updated_at", ++clock},
        {"revision", asset.revision}});
}

void OneDriveAccount::emit_state(const OneDriveAsset& asset) {
  emit("asset_state", asset.id, asset.revision, "upsert", {{"asset_id", asset.id}, {"favorite", asset.favorite ? 1 : 0}});
}

void OneDriveAccount::add_folder(const std::string& id, const std::string& name, const std::string& parent,
                                 std::vector<OneDriveAsset> files) {
  folders[id] = OneDriveFolder{id, name, parent, std::move(files)};
}

std::string OneDriveAccount::add_source(const std::string& item, bool detect_faces, const std::string& inference_mode) {
  OneDriveSource source;
  source.id = "src-" + std::to_string(sources.size() + 1);
  source.drive = drive;
  source.item = item;
  auto folder = folders.find(item);
  source.name = folder != folders.end() ? folder->second.name : item;
  source.detect_faces = detect_faces;
  source.inference_mode = inference_mode;
  source.created_at = ++clock;
  source.revision = 1;
  sources[source.id] = source;
  emit_source(source, false);
  if (folder != folders.end()) {
    for (auto file : folder->second.files) {
      file.source_id = source.id;
      add_asset(std::move(file));
    }
  }
  return source.id;
}

void OneDriveAccount::add_asset(OneDriveAsset asset) {
  asset.revision = 1;
  if (asset.id.empty()) asset.id = "asset-" + std::to_string(assets.size() + 1);
  assets[asset.id] = asset;
  emit_asset(asset, false);
  if (asset.favorite) emit_state(asset);
}

void OneDriveAccount::configure_source(const std::string& id, bool detect_faces, bool non_repeating_groups,
                                       const std::string& inference_mode) {
  auto& source = sources.at(id);
  source.detect_faces = detect_faces;
  source.non_repeating_groups = non_repeating_groups;
  source.inference_mode = inference_mode;
  ++source.revision;
  emit_source(source, false);
}

void OneDriveAccount::rename_asset(const std::string& id, const std::string& filename) {
  auto& asset = assets.at(id);
  asset.filename = filename;
  ++asset.revision;
  emit_asset(asset, false);
}

void OneDriveAccount::move_asset(const std::string& id, const std::string& source_id) {
  auto& asset = assets.at(id);
  asset.source_id = source_id;
  ++asset.revision;
  emit_asset(asset, false);
}

void OneDriveAccount::delete_asset(const std::string& id) {
  auto& asset = assets.at(id);
  asset.deleted = true;
  ++asset.revision;
  emit_asset(asset, true);
}

void OneDriveAccount::delete_source(const std::string& id) {
  auto& source = sources.at(id);
  source.deleted = true;
  ++source.revision;
  emit_source(source, true);
}

void OneDriveAccount::change_fingerprint(const std::string& id, const std::string& fingerprint) {
  auto& asset = assets.at(id);
  asset.fingerprint = fingerprint;
  ++asset.revision;
  emit_asset(asset, false);
}

void OneDriveAccount::set_favorite(const std::string& id, bool favorite) {
  auto& asset = assets.at(id);
  asset.favorite = favorite;
  ++asset.revision;
  emit_state(asset);
}

void OneDriveAccount::rotate_namespace() {
  feed_namespace = "ns-" + std::to_string(std::stoll(feed_namespace.substr(3)) + 1);
  log.clear();
  sequence = 0;
  feed.compacted_before = 0;
  for (const auto& [id, source] : sources) {
    if (!source.deleted) emit_source(source, false);
  }
  for (const auto& [id, asset] : assets) {
    if (asset.deleted || sources.at(asset.source_id).deleted) continue;
    emit_asset(asset, false);
    if (asset.favorite) emit_state(asset);
  }
}

// ---- injected failures ----

std::optional<Reply> onedrive_fault(CloudState& state) {
  auto& faults = state.onedrive.faults;
  Reply reply;
  if (faults.delay.count() > 0) reply.delay = faults.delay;
  if (faults.reset_count > 0) {
    --faults.reset_count;
    reply.reset = true;
    return reply;
  }
  if (faults.status_count > 0) {
    --faults.status_count;
    Reply failed = Reply::json(faults.status, {{"error", "injected"}});
    failed.delay = reply.delay;
    if (faults.retry_after) failed.headers.emplace_back("Retry-After", std::to_string(*faults.retry_after));
    return failed;
  }
  if (faults.empty_count > 0) {
    --faults.empty_count;
    Reply empty = Reply::text(200, "");
    empty.delay = reply.delay;
    return empty;
  }
  if (faults.invalid_json_count > 0) {
    --faults.invalid_json_count;
    Reply invalid = Reply::text(200, "{\"events\": [");
    invalid.headers = {{"Content-Type", "application/json"}};
    invalid.delay = reply.delay;
    return invalid;
  }
  if (faults.truncated_count > 0) {
    --faults.truncated_count;
    Reply cut;
    cut.status = 200;
    cut.headers = {{"Content-Type", "application/json"}};
    cut.chunks = {"{\"events\": [], \"next_seq"};
    cut.missing_bytes = 40;
    cut.delay = reply.delay;
    return cut;
  }
  if (faults.delay.count() > 0) {
    // A delay alone slows the real answer: the caller answers after sleeping.
    std::this_thread::sleep_for(faults.delay);
  }
  return std::nullopt;
}

// ---- endpoints ----

void register_onedrive_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  // Each provider route: authorisation, then an injected failure, then the handler.
  auto provider = [&cloud, state](const char* method, const char* path, auto handler) {
    cloud.route(method, path, [state, handler](const RecordedRequest& request) -> Reply {
      std::lock_guard lock(state->mutex);
      if (!state->authorized(request)) return unauthorized();
      if (auto fault = onedrive_fault(*state)) return *fault;
      return handler(state->onedrive, request);
    });
  };

  provider("POST", "/providers/onedrive/connect", [](OneDriveAccount& account, const RecordedRequest&) {
    account.pending_session = "session-" + std::to_string(++account.clock);
    account.polls = 0;
    return Reply::json(200, {{"session_id", account.pending_session},
                             {"user_code", "ABCD-1234"},
                             {"verification_uri", "https://microsoft.com/devicelogin"},
                             {"expires_in", 900},
                             {"interval", 5}});
  });
  provider("POST", "/providers/onedrive/poll", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    if (text_of(body, "session_id") != account.pending_session || account.pending_session.empty()) {
      return Reply::json(400, {{"error", "unknown_session"}});
    }
    if (++account.polls >= account.polls_until_connected) account.connected = true;
    return Reply::json(200, {{"connected", account.connected}});
  });
  provider("GET", "/providers/onedrive/browse", [](OneDriveAccount& account, const RecordedRequest& request) {
    auto params = request.query_params();
    if (!params.contains("drive")) return Reply::json(200, {{"id", account.drive}});
    if (params["drive"] != account.drive) return Reply::json(404, {{"error", "unknown_drive"}});
    std::string parent;
    std::size_t offset = 0;
    if (params.contains("next")) {
      // The continuation token is "{parent}:{offset}".
      const std::string next = params["next"];
      const auto colon = next.rfind(':');
      if (colon == std::string::npos) return Reply::json(400, {{"error", "bad_token"}});
      parent = next.substr(0, colon);
      offset = std::stoul(next.substr(colon + 1));
    } else if (params.contains("item")) {
      parent = params["item"];
    } else {
      // The drive's root folder, named as the service names it.
      auto root = account.folders.find(account.root);
      return Reply::json(200, {{"id", account.root},
                               {"name", root != account.folders.end() && !root->second.name.empty() ? root->second.name
                                                                                                   : std::string("OneDrive")}});
    }
    std::vector<const OneDriveFolder*> children;
    for (const auto& [id, folder] : account.folders) {
      if (folder.parent == parent) children.push_back(&folder);
    }
    json page = json::array();
    const std::size_t size = static_cast<std::size_t>(std::max(1, account.browse_page_size));
    for (std::size_t i = offset; i < children.size() && i < offset + size; ++i) {
      page.push_back({{"id", children[i]->id}, {"name", children[i]->name}});
    }
    json next = offset + size < children.size() ? json(parent + ":" + std::to_string(offset + size)) : json(nullptr);
    return Reply::json(200, {{"folders", page}, {"next", next}});
  });
  provider("POST", "/providers/onedrive/sources", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    if (text_of(body, "drive") != account.drive || !account.folders.contains(text_of(body, "item"))) {
      return Reply::json(404, {{"error", "unknown_item"}});
    }
    const std::string id = account.add_source(text_of(body, "item"), body.value("detect_faces", false),
                                              text_of(body, "inference_mode"));
    return Reply::json(200, {{"source_id", id}});
  });
  provider("POST", "/providers/onedrive/configure", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    auto it = account.sources.find(text_of(body, "source_id"));
    if (it == account.sources.end() || it->second.deleted) return Reply::json(404, {{"error", "unknown_source"}});
    const auto& source = it->second;
    account.configure_source(source.id, body.value("detect_faces", source.detect_faces),
                             body.value("non_repeating_groups", source.non_repeating_groups),
                             text_of(body, "inference_mode"));
    return Reply::json(200, {{"configured", true}});
  });
  provider("POST", "/providers/onedrive/sync", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    auto it = account.sources.find(text_of(body, "source_id"));
    if (it == account.sources.end() || it->second.deleted) return Reply::json(404, {{"error", "unknown_source"}});
    return Reply::json(200, {{"queued", true}});
  });
  provider("POST", "/providers/onedrive/remove", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    auto it = account.sources.find(text_of(body, "source_id"));
    if (it == account.sources.end() || it->second.deleted) return Reply::json(404, {{"error", "unknown_source"}});
    account.removed_sources.push_back(it->first);
    account.delete_source(it->first);
    return Reply::json(200, {{"removed", true}});
  });
  provider("GET", "/providers/onedrive/status", [](OneDriveAccount& account, const RecordedRequest&) {
    json sources = json::array();
    for (const auto& [id, source] : account.sources) {
      if (!source.deleted) sources.push_back(source_json(source));
    }
    return Reply::json(200, {{"connected", account.connected}, {"client_id_configured", true}, {"sources", sources}});
  });
  provider("POST", "/providers/onedrive/disconnect", [](OneDriveAccount& account, const RecordedRequest&) {
    account.connected = false;
    account.pending_session.clear();
    return Reply::json(200, {{"disconnected", true}});
  });

  // ---- knobs for browser tests (no credential needed: the fake is loopback-only) ----
  auto knob = [&cloud, state](const char* path, auto handler) {
    cloud.route("POST", path, [state, handler](const RecordedRequest& request) -> Reply {
      std::lock_guard lock(state->mutex);
      return handler(*state, body_of(request));
    });
  };
  knob("/__fake/onedrive/faults", [](CloudState& s, const json& body) {
    auto& f = s.onedrive.faults;
    f.status = body.value("status", 0);
    f.status_count = body.value("count", f.status != 0 ? 1 : 0);
    f.retry_after = body.contains("retry_after") ? std::optional<int>(body["retry_after"].get<int>()) : std::nullopt;
    f.reset_count = body.value("reset", 0);
    f.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    f.empty_count = body.value("empty", 0);
    f.invalid_json_count = body.value("invalid_json", 0);
    f.truncated_count = body.value("truncated", 0);
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/feed", [](CloudState& s, const json& body) {
    auto& k = s.onedrive.feed;
    k.page_size = body.contains("page_size") ? std::optional<int>(body["page_size"].get<int>()) : std::nullopt;
    k.next_behind = body.value("next_behind", false);
    k.stale_revisions = body.value("stale_revisions", false);
    k.reverse = body.value("reverse", false);
    k.unknown_kind = body.value("unknown_kind", false);
    k.compacted_before = body.value("compacted_before", std::int64_t{0});
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/folder", [](CloudState& s, const json& body) {
    std::vector<OneDriveAsset> files;
    for (const auto& file : body.value("files", json::array())) {
      OneDriveAsset asset;
      asset.id = text_of(file, "id");
      asset.filename = text_of(file, "name");
      asset.media_type = file.value("type", std::string("image"));
      asset.size = file.value("size", std::int64_t{0});
      asset.fingerprint = text_of(file, "fingerprint");
      asset.favorite = file.value("favorite", false);
      files.push_back(std::move(asset));
    }
    s.onedrive.add_folder(text_of(body, "id"), text_of(body, "name"), body.value("parent", s.onedrive.root),
                          std::move(files));
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/edit", [](CloudState& s, const json& body) {
    auto& account = s.onedrive;
    const std::string op = text_of(body, "op");
    const std::string id = text_of(body, "id");
    if ((op == "delete_source" ? !account.sources.contains(id) : !account.assets.contains(id))) {
      return Reply::json(404, {{"error", "unknown_id"}});
    }
    if (op == "rename") {
      account.rename_asset(id, text_of(body, "name"));
    } else if (op == "move") {
      account.move_asset(id, text_of(body, "source_id"));
    } else if (op == "delete_asset") {
      account.delete_asset(id);
    } else if (op == "delete_source") {
      account.delete_source(id);
    } else if (op == "favorite") {
      account.set_favorite(id, body.value("favorite", true));
    } else {
      return Reply::json(400, {{"error", "unknown_op"}});
    }
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/rotate", [](CloudState& s, const json&) {
    s.onedrive.rotate_namespace();
    return Reply::json(200, {{"namespace", s.onedrive.feed_namespace}});
  });
  knob("/__fake/onedrive/expire_tokens", [](CloudState& s, const json&) {
    s.access_tokens.clear();
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/polls", [](CloudState& s, const json& body) {
    s.onedrive.polls_until_connected = body.value("until_connected", 1);
    return Reply::json(200, {{"ok", true}});
  });
}

}  // namespace kestrova::fake_cloud
