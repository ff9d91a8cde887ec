// The OneDrive provider endpoints of the index service (/providers/onedrive/…) over one account
// model, the model's edits (each appends the events the feed pages through), and the knobs a
// browser test reaches over HTTP: POST /__fake/onedrive/{faults,feed,folder,edit,rotate,expire_tokens,
// polls,outputs,indexing}.
#include <algorithm>
#include <thread>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

using nlohmann::json;


// Parsing runs without exceptions, so malformed text yields a discarded value. That, like an array
// or a bare number, becomes an empty object, and handlers can look up keys without checking the
// body first.
json body_of(const RecordedRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

// A missing key and a value of another type both give an empty string, so callers need one test
// for either case.
std::string text_or_empty(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sync times, errors, indexing and operations are constant because the model keeps no such
// state for a source; the other fields come from the source.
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

// "id" is the output's own id, the one the listing's "after" cursor is compared with;
// "output_asset_id" names the stored file, which the content endpoint serves.
json output_json(const OneDriveOutput& output) {
  return {{"id", output.id},
          {"source_asset_id", output.source_asset_id},
          {"prompt", output.prompt},
          {"purpose", output.purpose},
          {"output_asset_id", output.asset_id},
          {"filename", output.filename},
          {"mime_type", output.mime_type},
          {"content_hash", output.content_hash}};
}

// The two parts of an upload body, read as strictly as the format allows: every delimiter, header
// line and CR LF where it must be, the image part's bytes exactly as sent.
struct UploadParts {
  // An object whenever parse_upload succeeds, so its keys can be read directly.
  json metadata;
  std::string image;
};
// Builds the exact text expected around the two parts from the boundary and compares it in order:
// metadata head, image head, closing line. A mismatch at any step gives nullopt. The boundary is
// everything after the prefix, so quotes or a further parameter in the header would count as part
// of it.
std::optional<UploadParts> parse_upload(const RecordedRequest& request) {
  const auto type = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!type || !type->starts_with(prefix)) return std::nullopt;
  const std::string boundary = type->substr(prefix.size());
  if (boundary.empty()) return std::nullopt;
  const std::string& body = request.body;
  const std::string metadata_head = "--" + boundary +
                                    "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n";
  if (!body.starts_with(metadata_head)) return std::nullopt;
  const std::string image_head = "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"output\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
  // The search starts behind the metadata head, and the first match ends the metadata. Image bytes
  // that happen to look like a head come later and are left alone.
  const auto image_at = body.find(image_head, metadata_head.size());
  if (image_at == std::string::npos) return std::nullopt;
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The size test is needed besides ends_with because the image head ends in CR LF and the tail
  // begins with CR LF, so the two could share those 2 bytes. The image length computed below would
  // then be -2 and wrap to a huge unsigned number.
  if (!body.ends_with(tail) || body.size() < image_at + image_head.size() + tail.size()) return std::nullopt;
  UploadParts parts;
  parts.metadata = json::parse(body.substr(metadata_head.size(), image_at - metadata_head.size()), nullptr, false);
  if (!parts.metadata.is_object()) return std::nullopt;
  const auto start = image_at + image_head.size();
  // What lies between the image head and the tail. With a body of 500 bytes, start at 300 and a
  // 2-character boundary (a tail of 10 bytes), the image is 190 bytes.
  parts.image = body.substr(start, body.size() - tail.size() - start);
  return parts;
}

}  // namespace

// ---- the model ----

void OneDriveAccount::emit(const std::string& kind, const std::string& id, std::int64_t revision,
                           const std::string& operation, json payload) {
  // The sequence is raised before use, so the first event is number 1 and a cursor of 0 reads the
  // log from its start. Events must be appended in ascending sequence, because page() finds its
  // place by binary search.
  log.push_back({++sequence, {{"entity_kind", kind},
                              {"entity_id", id},
                              {"revision", revision},
                              {"operation", operation},
                              {"payload", std::move(payload)}}});
}

// A deletion carries the same full payload as an upsert; just the operation differs. Callers raise
// the revision first, since it is copied into both the event and the payload. Each call steps the
// account's clock, so a later event has a later updated_at.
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

// The braced list is evaluated from left to right, so the other times read the clock before
// updated_at steps it: at clock 7, created_at is 7, captured_at and modified_at are the text "7",
// and updated_at is 8. An asset without a MIME type gets JPEG for an image and MP4 for any other
// media type.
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

// The favourite flag travels as an entity kind of its own, under the asset's id and with the
// asset's revision, so a change of it does not resend the asset.
void OneDriveAccount::emit_state(const OneDriveAsset& asset) {
  emit("asset_state", asset.id, asset.revision, "upsert", {{"asset_id", asset.id}, {"favorite", asset.favorite ? 1 : 0}});
}

// Emits nothing: the files become assets, and events, when add_source is called for the folder. A
// folder with the same id is replaced together with its files.
void OneDriveAccount::add_folder(const std::string& id, const std::string& name, const std::string& parent,
                                 std::vector<OneDriveAsset> files) {
  folders[id] = OneDriveFolder{id, name, parent, std::move(files)};
}

// Registers a folder as a source and publishes it with its files. The id comes from the number of
// sources held; delete_source keeps its entry, so a deleted source's id is not given out again. An
// item that is not a known folder makes a source named after the item, without assets.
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
  // The source goes into the log ahead of its assets, so a reader of the feed knows the source
  // before an asset refers to it.
  emit_source(source, false);
  if (folder != folders.end()) {
    // Taken by value on purpose: the source_id is set on the copy, and the folder's own list stays
    // as it was set up.
    for (auto file : folder->second.files) {
      file.source_id = source.id;
      add_asset(std::move(file));
    }
  }
  return source.id;
}

// The revision starts at 1 whatever the caller passed. An empty id is filled from the number of
// assets held, so the third asset becomes "asset-3"; an id already in use replaces that asset. The
// state event follows the asset event and is sent just for a favourite, so no state event means
// not a favourite.
void OneDriveAccount::add_asset(OneDriveAsset asset) {
  asset.revision = 1;
  if (asset.id.empty()) asset.id = "asset-" + std::to_string(assets.size() + 1);
  assets[asset.id] = asset;
  emit_asset(asset, false);
  if (asset.favorite) emit_state(asset);
}

// Like the other edits by id, this uses at(), which throws for an unknown id, so callers check it
// first. The revision is raised before the event is emitted; otherwise the feed would announce the
// change under the old revision.
void OneDriveAccount::configure_source(const std::string& id, bool detect_faces, bool non_repeating_groups,
                                       const std::string& inference_mode) {
  auto& source = sources.at(id);
  source.detect_faces = detect_faces;
  source.non_repeating_groups = non_repeating_groups;
  source.inference_mode = inference_mode;
  ++source.revision;
  emit_source(source, false);
}

// Stored before it is emitted, because the event is built from the whole asset and not from the
// changed field.
void OneDriveAccount::rename_asset(const std::string& id, const std::string& filename) {
  auto& asset = assets.at(id);
  asset.filename = filename;
  ++asset.revision;
  emit_asset(asset, false);
}

// The new source_id must name an existing source: rotate_namespace looks it up with at(), which
// throws for an unknown one.
void OneDriveAccount::move_asset(const std::string& id, const std::string& source_id) {
  auto& asset = assets.at(id);
  asset.source_id = source_id;
  ++asset.revision;
  emit_asset(asset, false);
}

// The asset is marked and kept, so its id stays known and its revision goes on rising. Claims and
// rotate_namespace skip marked assets.
void OneDriveAccount::delete_asset(const std::string& id) {
  auto& asset = assets.at(id);
  asset.deleted = true;
  ++asset.revision;
  emit_asset(asset, true);
}

// Just the source gets a delete event. Its assets are neither marked nor announced;
// rotate_namespace leaves them out by looking at their source.
void OneDriveAccount::delete_source(const std::string& id) {
  auto& source = sources.at(id);
  source.deleted = true;
  ++source.revision;
  emit_source(source, true);
}

// Leaves index_status alone, so an asset that was "ready" is not offered to index/claim again
// because of a new fingerprint.
void OneDriveAccount::change_fingerprint(const std::string& id, const std::string& fingerprint) {
  auto& asset = assets.at(id);
  asset.fingerprint = fingerprint;
  ++asset.revision;
  emit_asset(asset, false);
}

// Also the last step of index/complete, which sets "ready": the feed is how a client learns that
// an asset has been indexed.
void OneDriveAccount::set_index_status(const std::string& id, const std::string& status) {
  auto& asset = assets.at(id);
  asset.index_status = status;
  ++asset.revision;
  emit_asset(asset, false);
}

// Stores the output and returns a reference to the stored element, since the local one has been
// moved from. Nothing is put in the event log.
OneDriveOutput& OneDriveAccount::add_output(const std::string& source_asset_id, const std::string& prompt,
                                            const std::string& purpose, std::string bytes, std::string request_id) {
  OneDriveOutput output;
  const std::string number = std::to_string(outputs.size() + 1);
  // A caller's request id becomes the output's id, which lets a repeated upload be recognised.
  // Otherwise the number is padded to six digits: 12 gives "out-000012", and a number longer than
  // six digits is left unpadded.
  output.id = request_id.empty() ? "out-" + std::string(6 - std::min<std::size_t>(6, number.size()), '0') + number
                                 : std::move(request_id);
  output.asset_id = "output-" + number;
  output.source_asset_id = source_asset_id;
  auto asset = assets.find(source_asset_id);
  // An unknown source asset leaves source_id empty, so the output is not listed under any real
  // source.
  output.source_id = asset != assets.end() ? asset->second.source_id : std::string();
  output.filename = output.asset_id + ".webp";
  output.content_hash = "sha256-" + output.asset_id;
  output.prompt = prompt;
  output.purpose = purpose;
  output.bytes = std::move(bytes);
  outputs.push_back(std::move(output));
  return outputs.back();
}

// Raises the asset's revision but emits the state event alone; the next asset event therefore
// continues from the higher number.
void OneDriveAccount::set_favorite(const std::string& id, bool favorite) {
  auto& asset = assets.at(id);
  asset.favorite = favorite;
  ++asset.revision;
  emit_state(asset);
}

// Starts the feed afresh under a new name, "ns-4" becoming "ns-5", and writes the present state as
// the new log. The name must be "ns-" and a number, because the first three characters are cut off
// and the rest is parsed.
void OneDriveAccount::rotate_namespace() {
  feed_namespace = "ns-" + std::to_string(std::stoll(feed_namespace.substr(3)) + 1);
  log.clear();
  sequence = 0;
  // This limit counts in the old log's sequence numbers. Kept, it would answer 410 to cursors of
  // the new log, which begins again at 1.
  feed.compacted_before = 0;
  // Sources first, then assets, the same order as in add_source. Entries keep the revisions they
  // had, and deleted ones are left out instead of being announced as deleted.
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
  // Hands out at most one failure per request, in a fixed order: reset, status, empty body, broken
  // JSON, truncated body. Each use lowers its counter, so reset 1 with status 2 resets the first
  // request, fails the next two and lets the fourth through. The caller must hold the state's
  // mutex, since the counters change here.
  auto& faults = state.onedrive.faults;
  Reply reply;
  // For a failure the delay is passed on in the reply and nothing sleeps here. Each branch that
  // builds a reply of its own has to copy it.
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
    // Complete as an HTTP answer but cut off as JSON, to reach the client's parser and not its
    // transport handling.
    Reply invalid = Reply::text(200, "{\"events\": [");
    // Replaces the headers that Reply::text set, so that the broken body is announced as JSON.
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
  // Reached when no counted failure is left. The caller's lock on the state stays held during the
  // sleep, so other requests that need it wait as well.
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
    // The shared pointer is copied into the route, which keeps the state alive as long as the
    // route exists. The lock covers the whole handler, so handlers use the account without
    // locking. An unauthorised request is turned away before onedrive_fault and does not use up an
    // injected failure.
    cloud.route(method, path, [state, handler](const RecordedRequest& request) -> Reply {
      std::lock_guard lock(state->mutex);
      if (!state->authorized(request)) return unauthorized();
      if (auto fault = onedrive_fault(*state)) return *fault;
      return handler(state->onedrive, request);
    });
  };

  provider("POST", "/providers/onedrive/connect", [](OneDriveAccount& account, const RecordedRequest&) {
    // Stepping the clock gives each attempt a new session id, and a poll with the earlier id is
    // then refused. The poll count starts again too, but an account already connected stays
    // connected.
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
    // The test for an empty session matters after a disconnect or before the first connect: a body
    // without session_id reads as empty too and would otherwise match.
    if (text_or_empty(body, "session_id") != account.pending_session || account.pending_session.empty()) {
      return Reply::json(400, {{"error", "unknown_session"}});
    }
    // With polls_until_connected at 3, two polls answer false and the third true. Later polls keep
    // answering true until a disconnect.
    if (++account.polls >= account.polls_until_connected) account.connected = true;
    return Reply::json(200, {{"connected", account.connected}});
  });
  provider("GET", "/providers/onedrive/browse", [](OneDriveAccount& account, const RecordedRequest& request) {
    auto params = request.query_params();
    // The request grows step by step: without a drive it answers the drive's id, with the drive
    // alone its root folder, and with an item or a continuation token one page of subfolders.
    if (!params.contains("drive")) return Reply::json(200, {{"id", account.drive}});
    if (params["drive"] != account.drive) return Reply::json(404, {{"error", "unknown_drive"}});
    std::string parent;
    std::size_t offset = 0;
    if (params.contains("next")) {
      // The continuation token is "{parent}:{offset}".
      const std::string next = params["next"];
      // Split at the last colon, so a parent id may contain colons itself: "a:b:200" means parent
      // "a:b" from offset 200.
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
    // Collected anew for each page, so an offset fits the previous page as long as the folders
    // have not changed in between.
    std::vector<const OneDriveFolder*> children;
    for (const auto& [id, folder] : account.folders) {
      if (folder.parent == parent) children.push_back(&folder);
    }
    json page = json::array();
    // At least 1, since a page size of 0 would return a token with the same offset again and a
    // client would page forever.
    const std::size_t size = static_cast<std::size_t>(std::max(1, account.browse_page_size));
    for (std::size_t i = offset; i < children.size() && i < offset + size; ++i) {
      page.push_back({{"id", children[i]->id}, {"name", children[i]->name}});
    }
    // With 5 children of "P" and a page size of 2, the tokens are "P:2" and "P:4"; at offset 4 the
    // sum is 6, past the end, and next is null.
    json next = offset + size < children.size() ? json(parent + ":" + std::to_string(offset + size)) : json(nullptr);
    return Reply::json(200, {{"folders", page}, {"next", next}});
  });
  provider("POST", "/providers/onedrive/sources", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    // The item has to be a known folder, so add_source finds its name and files here and does not
    // fall back to the item's id.
    if (text_or_empty(body, "drive") != account.drive || !account.folders.contains(text_or_empty(body, "item"))) {
      return Reply::json(404, {{"error", "unknown_item"}});
    }
    const std::string id = account.add_source(text_or_empty(body, "item"), body.value("detect_faces", false),
                                              text_or_empty(body, "inference_mode"));
    return Reply::json(200, {{"source_id", id}});
  });
  provider("POST", "/providers/onedrive/configure", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    auto it = account.sources.find(text_or_empty(body, "source_id"));
    if (it == account.sources.end() || it->second.deleted) return Reply::json(404, {{"error", "unknown_source"}});
    const auto& source = it->second;
    // A flag missing from the body keeps the source's present value, while inference_mode is taken
    // from the body as it is, empty when missing.
    account.configure_source(source.id, body.value("detect_faces", source.detect_faces),
                             body.value("non_repeating_groups", source.non_repeating_groups),
                             text_or_empty(body, "inference_mode"));
    return Reply::json(200, {{"configured", true}});
  });
  provider("POST", "/providers/onedrive/sync", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    auto it = account.sources.find(text_or_empty(body, "source_id"));
    if (it == account.sources.end() || it->second.deleted) return Reply::json(404, {{"error", "unknown_source"}});
    // Nothing is queued in the model: it has no difference to catch up on, because each edit
    // writes its event at once.
    return Reply::json(200, {{"queued", true}});
  });
  provider("POST", "/providers/onedrive/remove", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    auto it = account.sources.find(text_or_empty(body, "source_id"));
    if (it == account.sources.end() || it->second.deleted) return Reply::json(404, {{"error", "unknown_source"}});
    // Records the id so that a test can see which sources were removed over HTTP, as opposed to
    // deleted by an edit. The entry stays, marked as deleted, and a second removal gets 404.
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
    // Without the pending session, a poll that is still running gets 400 and cannot connect the
    // account again. The sources and their assets stay.
    account.pending_session.clear();
    return Reply::json(200, {{"disconnected", true}});
  });

  // ---- generated outputs ----
  provider("GET", "/providers/onedrive/outputs", [](OneDriveAccount& account, const RecordedRequest& request) {
    auto params = request.query_params();
    // "after" must be present even for the first page, where it is empty.
    if (!params.contains("source_id") || !params.contains("after")) {
      return Reply::json(400, {{"error", "missing_parameter"}});
    }
    // With the knob on, each request is answered from the start, so a client meets outputs it has
    // already seen.
    const std::string after = account.output_knobs.ignore_after ? std::string() : params["after"];
    std::vector<const OneDriveOutput*> listed;
    for (const auto& output : account.outputs) {
      // Outputs uploaded for "watermark" are stored and served but not listed.
      if (!output.hidden && output.purpose == "reimagine" && output.source_id == params["source_id"]) {
        listed.push_back(&output);
      }
    }
    std::size_t start = 0;
    if (!after.empty()) {
      auto it = std::find_if(listed.begin(), listed.end(), [&](const auto* o) { return o->id == after; });
      // Listing goes on behind the cursor: with A, B and C listed, after=B starts at 2 and gives
      // C. An id that is not in the list starts at the end and gives an empty page.
      start = it == listed.end() ? listed.size() : static_cast<std::size_t>(it - listed.begin()) + 1;
    }
    json page = json::array();
    for (std::size_t i = start; i < listed.size() && page.size() < account.output_knobs.page_size; ++i) {
      page.push_back(output_json(*listed[i]));
    }
    return Reply::json(200, {{"outputs", page}});
  });
  provider("POST", "/providers/onedrive/outputs/hide", [](OneDriveAccount& account, const RecordedRequest& request) {
    const std::string id = text_or_empty(body_of(request), "id");
    // A hidden output does not match, so hiding it a second time answers 404.
    auto it = std::find_if(account.outputs.begin(), account.outputs.end(),
                           [&](const auto& o) { return o.id == id && !o.hidden; });
    if (it == account.outputs.end()) return Reply::json(404, {{"error", "unknown_output"}});
    it->hidden = true;
    return Reply::json(200, {{"hidden", true}});
  });
  // Registered directly because it writes to state->media, which the provider wrapper does not
  // pass on. The order of lock, authorisation and injected failure is repeated here and should
  // stay the same as there.
  cloud.route("POST", "/providers/onedrive/outputs", [state](const RecordedRequest& request) -> Reply {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    if (auto fault = onedrive_fault(*state)) return *fault;
    auto parts = parse_upload(request);
    if (!parts) return Reply::json(400, {{"error", "invalid_multipart"}});
    auto& account = state->onedrive;
    const std::string request_id = text_or_empty(parts->metadata, "request_id");
    const std::string origin = text_or_empty(parts->metadata, "asset_id");
    const std::string purpose = text_or_empty(parts->metadata, "purpose");
    if (request_id.empty() || (purpose != "reimagine" && purpose != "watermark")) {
      return Reply::json(400, {{"error", "invalid_metadata"}});
    }
    // The limit is 20 x 1024 x 1024 bytes, 20 MiB; an image of exactly that size passes. An empty
    // image gets the same 413.
    if (parts->image.empty() || parts->image.size() > 20971520) return Reply::json(413, {{"error", "too_large"}});
    auto asset = account.assets.find(origin);
    if (asset == account.assets.end() || asset->second.deleted) return Reply::json(404, {{"error", "unknown_asset"}});
    // The request id makes an upload repeatable: add_output stores it as the output's id, so a
    // retry finds the first output and creates no second one. The prompt and image of the retry
    // are then ignored.
    auto known = std::find_if(account.outputs.begin(), account.outputs.end(),
                              [&](const auto& o) { return o.id == request_id; });
    OneDriveOutput* output = known != account.outputs.end()
                                 ? &*known
                                 : &account.add_output(origin, text_or_empty(parts->metadata, "prompt"), purpose,
                                                       std::move(parts->image), request_id);
    // The stored file is an asset of its own: the content endpoint serves it like any other.
    Reply media;
    media.body = output->bytes;
    media.headers.emplace_back("Content-Type", output->mime_type);
    // The keys have the "id:variant" form that the content endpoint looks up, and both variants
    // return the same bytes. A retry writes the same entries again.
    state->media[output->asset_id + ":original"] = media;
    state->media[output->asset_id + ":preview"] = media;
    return Reply::json(200, {{"request_id", output->id},
                             {"asset_id", output->asset_id},
                             {"filename", output->filename},
                             {"mime_type", output->mime_type},
                             {"fingerprint", output->content_hash},
                             {"source_id", output->source_id}});
  });

  // ---- indexing jobs ----
  provider("POST", "/providers/onedrive/index/claim", [](OneDriveAccount& account, const RecordedRequest& request) {
    auto& indexing = account.indexing;
    // A failure for claims alone, counted apart from the shared ones, which the wrapper has
    // already applied.
    if (indexing.claim_count > 0) {
      --indexing.claim_count;
      return Reply::json(indexing.claim_status, {{"error", "injected"}});
    }
    const json body = body_of(request);
    const std::string device = text_or_empty(body, "device_id");
    auto source = account.sources.find(text_or_empty(body, "source_id"));
    if (device.empty() || source == account.sources.end() || source->second.deleted) {
      return Reply::json(404, {{"error", "unknown_source"}});
    }
    // Just sources in "local" mode give out work. A client of any other source gets the same null
    // job as when nothing is left to do.
    if (source->second.inference_mode != "local") return Reply::json(200, {{"job", nullptr}});
    const auto now = std::chrono::steady_clock::now();
    // Expired leases go first, so that an asset whose worker went silent can be claimed again by
    // the loop below.
    std::erase_if(indexing.leases, [&](const auto& entry) { return entry.second.expires <= now; });
    for (const auto& [id, asset] : account.assets) {
      // "ready" is the one status that ends the work; an asset with any other status is offered,
      // one lease at a time.
      if (asset.deleted || asset.source_id != source->first || asset.index_status == "ready") continue;
      const bool leased = std::any_of(indexing.leases.begin(), indexing.leases.end(),
                                      [&](const auto& entry) { return entry.second.asset_id == id; });
      if (leased) continue;
      OneDriveIndexing::Lease lease{"lease-" + std::to_string(++account.clock), id, device, now + indexing.lease_length};
      indexing.leases[lease.id] = lease;
      json job = {{"asset_id", id},
                  {"lease_id", lease.id},
                  {"media_type", asset.media_type},
                  {"fingerprint", asset.fingerprint},
                  {"duration_ms", asset.media_type == "video" ? 4000 : 0},
                  {"detect_faces", source->second.detect_faces}};
      // Takes one field out of the answer to show how a client treats an incomplete job. The lease
      // has been recorded by then and blocks the asset until it ends.
      if (!indexing.drop_key.empty()) job.erase(indexing.drop_key);
      return Reply::json(200, {{"job", job}});
    }
    return Reply::json(200, {{"job", nullptr}});
  });
  provider("POST", "/providers/onedrive/index/complete", [](OneDriveAccount& account, const RecordedRequest& request) {
    auto& indexing = account.indexing;
    if (indexing.complete_count > 0) {
      --indexing.complete_count;
      return Reply::json(indexing.complete_status, {{"error", "injected"}});
    }
    const json body = body_of(request);
    auto lease = indexing.leases.find(text_or_empty(body, "lease_id"));
    // The expiry is tested here as well, because old leases are removed during a claim and one may
    // still be in the map. A lease must also belong to the asset named in the body.
    if (lease == indexing.leases.end() || lease->second.asset_id != text_or_empty(body, "asset_id") ||
        lease->second.expires <= std::chrono::steady_clock::now()) {
      return Reply::json(409, {{"error", "lease_expired"}});
    }
    const json result = body.value("result", json());
    const json segments = result.is_object() ? result.value("segments", json()) : json();
    const json faces = result.is_object() ? result.value("faces", json()) : json();
    // Accepts 1 to 100 segments and up to 2000 faces. The faces may be empty but must be an array;
    // a missing key reads as null and is refused. A refused result leaves the lease in place, so
    // the worker can send a corrected one before it expires.
    if (!segments.is_array() || segments.empty() || segments.size() > 100 || !faces.is_array() || faces.size() > 2000) {
      return Reply::json(400, {{"error", "invalid_result"}});
    }
    // Copied before the erase, which destroys the lease it is read from.
    const std::string asset = lease->second.asset_id;
    indexing.leases.erase(lease);
    indexing.completed.push_back(body);
    account.set_index_status(asset, "ready");
    return Reply::json(200, {{"completed", true}});
  });
  provider("POST", "/providers/onedrive/index/fail", [](OneDriveAccount& account, const RecordedRequest& request) {
    const json body = body_of(request);
    // Recorded whether or not the lease is known; erasing an unknown id does nothing. The asset's
    // index_status is untouched, so the next claim can offer it again.
    account.indexing.failures.push_back(body);
    account.indexing.leases.erase(text_or_empty(body, "lease_id"));
    return Reply::json(200, {{"failed", true}});
  });

  // ---- knobs for browser tests (no credential needed: the fake is loopback-only) ----
  auto knob = [&cloud, state](const char* path, auto handler) {
    // Goes through neither the authorisation check nor onedrive_fault, so a test can still change
    // or clear the failures while they are active.
    cloud.route("POST", path, [state, handler](const RecordedRequest& request) -> Reply {
      std::lock_guard lock(state->mutex);
      return handler(*state, body_of(request));
    });
  };
  // Each field is overwritten, with its default when the body leaves it out, so posting {} clears
  // the injected failures.
  knob("/__fake/onedrive/faults", [](CloudState& s, const json& body) {
    auto& f = s.onedrive.faults;
    f.status = body.value("status", 0);
    // A status without a count fails once: {"status": 503} gives one failure, {"status": 503,
    // "count": 3} gives three.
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
    // As with the failures, a knob that is left out goes back to its default, so a test must send
    // the ones it wants together in one request.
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
      // May stay empty: add_asset then makes up an id when the folder is added as a source.
      asset.id = text_or_empty(file, "id");
      asset.filename = text_or_empty(file, "name");
      asset.media_type = file.value("type", std::string("image"));
      asset.size = file.value("size", std::int64_t{0});
      asset.fingerprint = text_or_empty(file, "fingerprint");
      asset.favorite = file.value("favorite", false);
      files.push_back(std::move(asset));
    }
    // A folder without a parent is placed directly under the drive's root, where browsing that
    // item finds it.
    s.onedrive.add_folder(text_or_empty(body, "id"), text_or_empty(body, "name"), body.value("parent", s.onedrive.root),
                          std::move(files));
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/edit", [](CloudState& s, const json& body) {
    auto& account = s.onedrive;
    const std::string op = text_or_empty(body, "op");
    const std::string id = text_or_empty(body, "id");
    // The model's edits use at(), so the id is checked here first, among the sources for
    // delete_source and among the assets otherwise. An unknown op is therefore reported as 400
    // just when its id is a known asset.
    if ((op == "delete_source" ? !account.sources.contains(id) : !account.assets.contains(id))) {
      return Reply::json(404, {{"error", "unknown_id"}});
    }
    if (op == "rename") {
      account.rename_asset(id, text_or_empty(body, "name"));
    } else if (op == "move") {
      account.move_asset(id, text_or_empty(body, "source_id"));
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
    // Refresh tokens are left alone, so a client can get a new access token from /oauth/token
    // without signing in again.
    s.access_tokens.clear();
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/outputs", [](CloudState& s, const json& body) {
    s.onedrive.output_knobs.ignore_after = body.value("ignore_after", false);
    s.onedrive.output_knobs.page_size = body.value("page_size", std::size_t{100});
    return Reply::json(200, {{"ok", true}});
  });
  knob("/__fake/onedrive/indexing", [](CloudState& s, const json& body) {
    auto& k = s.onedrive.indexing;
    // Applies to leases given out from now on; those already held keep the expiry they were given.
    k.lease_length = std::chrono::milliseconds(body.value("lease_ms", std::int64_t{60000}));
    k.claim_status = body.value("claim_status", 0);
    k.claim_count = body.value("claim_count", k.claim_status != 0 ? 1 : 0);
    k.drop_key = body.value("drop_key", std::string());
    k.complete_status = body.value("complete_status", 0);
    k.complete_count = body.value("complete_count", k.complete_status != 0 ? 1 : 0);
    // Also the way for a test to read the results: the number of completed jobs and the full
    // bodies of the failures. Neither list is emptied, so the numbers add up over the run.
    return Reply::json(200, {{"ok", true}, {"completed", k.completed.size()}, {"failures", k.failures}});
  });
  knob("/__fake/onedrive/polls", [](CloudState& s, const json& body) {
    // Left out, it is 1 and the first poll connects. The polls already counted are kept until the
    // next connect.
    s.onedrive.polls_until_connected = body.value("until_connected", 1);
    return Reply::json(200, {{"ok", true}});
  });
}

}  // namespace kestrova::fake_cloud
