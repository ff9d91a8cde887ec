/*
 * Plays a Photos library held in memory, answering JSON requests with a JSON string or a bridge
 * failure. `request` logs each call, copies the knobs, and passes the work to `organise`,
 * `deletion` or `export_asset`, which change or read the same asset and album lists that scans
 * report. One non-recursive mutex guards that state: the private helpers expect it held, while the
 * public methods take it themselves and so must not be called under it. An export gives the lock
 * up while it writes a real image or video file. Tests set the library and the knobs with
 * `configure` and read the outcome with `library_json` and `requests`.
 */
#include "fake_photos/fake_photos.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "media/imaging.h"

// POSIX leaves this declaration to the program. It must stay at global scope, because inside the
// namespace it would name a different variable.
extern char** environ;

namespace kestrova::test {
using nlohmann::json;

namespace {

// A small JPEG whose colour depends on the asset, so two assets never share a hash.
std::optional<std::string> write_jpeg(const std::string& path, const FakePhotoAsset& asset) {
  imaging::Image image;
  image.width = static_cast<std::uint32_t>(asset.width ? asset.width : 1);
  image.height = static_cast<std::uint32_t>(asset.height ? asset.height : 1);
  image.channels = 3;
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  // The modification time is part of the seed, so changing it on an asset also changes the
  // exported bytes, as an edit would.
  std::size_t seed = std::hash<std::string>{}(asset.id + std::to_string(asset.modified_at.value_or(0)));
  // The shift stays below 48, within a 64-bit seed, and the cast keeps the low byte. Byte 50, for
  // example, is the seed shifted by 2, plus a ramp of 7.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>((seed >> (i % 48)) + i / 7);
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!imaging::encode_jpeg(image, 85, bytes, error)) return error;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) return "cannot write " + path;
  return std::nullopt;
}

// Renders a test pattern by running ffmpeg, which must be on the PATH. A duration of 2500 ms is
// passed as "2.500000", and 0 becomes one second. The -y flag matters because a delayed export has
// already created the file, and ffmpeg would not overwrite it otherwise.
std::optional<std::string> write_mp4(const std::string& path, const FakePhotoAsset& asset) {
  const double seconds = asset.duration_ms ? static_cast<double>(asset.duration_ms) / 1000.0 : 1.0;
  std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=5", "-t", std::to_string(seconds), "-pix_fmt",
                                   "yuv420p", "-f", "mp4", path};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, so `args` must not change until the process
  // has been spawned. The null entry added next marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return "cannot start ffmpeg";
  int status = 0;
  // Waits until the video is finished and reaps the child. Death by a signal counts as failure,
  // just like a non-zero exit code.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ffmpeg failed";
  return std::nullopt;
}

}  // namespace

// Replaces both lists at once, but keeps the request log and the list of recently deleted assets.
void FakePhotos::set_library(std::vector<FakePhotoAsset> assets, std::vector<FakePhotoAlbum> albums) {
  std::lock_guard lock(mutex_);
  assets_ = std::move(assets);
  albums_ = std::move(albums);
}

void FakePhotos::set_knobs(FakePhotosKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = std::move(knobs);
}

FakePhotosKnobs FakePhotos::knobs() {
  std::lock_guard lock(mutex_);
  return knobs_;
}

std::vector<json> FakePhotos::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakePhotos::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Reads `albums_`, so the caller must hold the mutex. Membership is worked out from the albums'
// member lists, the only place it is stored. Dates that are not set become null.
json FakePhotos::asset_json(const FakePhotoAsset& asset) const {
  json albums = json::array();
  for (const auto& album : albums_) {
    if (std::find(album.members.begin(), album.members.end(), asset.id) != album.members.end()) {
      albums.push_back({{"id", album.id}, {"title", album.title}});
    }
  }
  auto number = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  return {{"id", asset.id},
          {"media_type", asset.media_type},
          {"filename", asset.filename},
          {"created_at", number(asset.created_at)},
          {"modified_at", number(asset.modified_at)},
          {"width", asset.width},
          {"height", asset.height},
          {"duration_ms", asset.duration_ms},
          {"latitude", nullptr},
          {"longitude", nullptr},
          {"favorite", asset.favorite},
          {"is_live_photo", false},
          {"albums", albums}};
}

// Locks twice. The first block logs the request and takes a copy of the knobs, so one request sees
// a single setting throughout. Scripted failures and the two authorization actions are then
// answered without the lock, and the rest runs under the second one. A request that is not an
// object gets an empty action, so it never reaches the handlers, which rely on an object.
photos::BridgeOutcome FakePhotos::request(const json& request) {
  FakePhotosKnobs knobs;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    knobs = knobs_;
  }
  const std::string action = request.is_object() && request.contains("action") && request["action"].is_string()
                                 ? request["action"].get<std::string>()
                                 : "";
  // Checked before any handler runs, so a scripted failure leaves the library unchanged. The
  // request has been logged all the same.
  if (knobs.fail_action && *knobs.fail_action == action) return photos::BridgeFailure{knobs.fail_message, knobs.fail_code};
  if (action == "status") return json{{"supported", knobs.supported}, {"authorization", knobs.authorization}}.dump();
  if (action == "authorize") return json{{"authorization", knobs.authorization}}.dump();
  std::lock_guard lock(mutex_);
  if (action == "albums") {
    json albums = json::array();
    for (const auto& album : albums_) {
      albums.push_back({{"id", album.id}, {"title", album.title}, {"count", album.members.size()}});
    }
    return json{{"albums", albums}}.dump();
  }
  if (action == "scan") {
    const json album_id = request.value("album_id", json(nullptr));
    json assets = json::array();
    for (const auto& asset : assets_) {
      // Without a string `album_id` the scan returns all assets. An id that matches no album
      // returns none, rather than an error.
      if (album_id.is_string()) {
        auto album = std::find_if(albums_.begin(), albums_.end(), [&](const auto& a) { return a.id == album_id; });
        if (album == albums_.end() ||
            std::find(album->members.begin(), album->members.end(), asset.id) == album->members.end()) {
          continue;
        }
      }
      assets.push_back(asset_json(asset));
    }
    // A numeric id and missing fields give the caller a malformed entry after the valid ones.
    if (knobs.bad_asset) assets.push_back(json{{"id", 7}, {"media_type", "image"}});
    json albums = json::array();
    for (const auto& album : albums_) {
      // Only editable albums are listed here, with their members. The `albums` field inside an
      // asset also names the others.
      if (album.editable)
        albums.push_back({{"id", album.id}, {"title", album.title}, {"asset_ids", album.members}, {"editable", true}});
    }
    return json{{"full_scan", knobs.full_scan}, {"assets", assets}, {"albums", albums}}.dump();
  }
  if (action == "export") return export_asset(request, knobs);
  if (action == "album_create" || action == "album_inspect" || action == "album_update" ||
      action == "album_delete" || action == "favorite_set") {
    auto reply = organise(action, request, knobs);
    // Uses `knobs_` rather than the local copy, because the countdown has to last across requests.
    // The reply is dropped after `organise` has run, so a change it made stays: the caller sees a
    // failure and has to find out what happened. Inspections neither lose replies nor use up the
    // count.
    if (action != "album_inspect" && knobs_.lose_replies > 0) {
      --knobs_.lose_replies;
      return photos::BridgeFailure{"The Photos reply was lost", std::nullopt};
    }
    return reply;
  }
  if (action == "inspect_delete" || action == "delete") return deletion(action, request, knobs);
  return photos::BridgeFailure{"Unsupported scripted Photos action", std::string("invalid_request")};
}

namespace {

// Anything but an array gives an empty list, and entries that are not strings are dropped.
// Handlers can therefore pass a missing field as null.
std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// Runs with mutex_ held. The change is made first; the reply then says what the knobs say.
photos::BridgeOutcome FakePhotos::organise(const std::string& action, const json& request, FakePhotosKnobs& knobs) {
  // A refusal code takes precedence over the scripted state. With an empty state the reply goes
  // out as given, without a `state` field.
  auto change_reply = [&](json reply) {
    if (knobs.refuse_code) {
      reply["ok"] = false;
      reply["error"] = {{"code", *knobs.refuse_code}, {"message", "Scripted Photos refusal"}};
    } else if (!knobs.change_state.empty()) {
      reply["state"] = knobs.change_state;
    }
    return reply.dump();
  };
  auto find_album = [&](const std::string& id) {
    return std::find_if(albums_.begin(), albums_.end(), [&](const auto& a) { return a.id == id; });
  };
  if (action == "favorite_set") {
    const bool favorite = request.value("favorite", false);
    // Favourites are set whatever the knobs say, and unknown ids are ignored. Only the reply
    // reflects a refusal or a failed state.
    for (const auto& id : text_list(request.value("asset_ids", json())))
      for (auto& asset : assets_)
        if (asset.id == id) asset.favorite = favorite;
    return change_reply(json::object());
  }
  if (action == "album_create") {
    const std::string token = request.value("creation_token", "");
    // The token makes creation repeatable: after a lost reply, a second request with the same
    // token finds the first album instead of adding another. With `lookup_only` a missing album is
    // reported and never created.
    auto album = std::find_if(albums_.begin(), albums_.end(), [&](const auto& a) { return a.creation_token == token; });
    if (album == albums_.end()) {
      if (request.value("lookup_only", false)) {
        return json{{"ok", false}, {"error", {{"code", "album_not_found"}, {"message", "No album for this token"}}}}.dump();
      }
      // This stops only the creation of a new album. When the token already has one, its id is
      // returned along with whatever the knobs add.
      if (knobs.refuse_code || knobs.change_state == "failed") return change_reply(json::object());
      albums_.push_back({"album-" + std::to_string(next_album_++), "Zelm pending " + token, {}, true, token});
      // Adding an element can invalidate iterators, so the new album is looked up again from the
      // end.
      album = std::prev(albums_.end());
    }
    return change_reply({{"album_id", album->id}});
  }
  const std::string album_id = request.value("album_id", "");
  auto album = find_album(album_id);
  if (action == "album_inspect") {
    if (album == albums_.end()) return json{{"exists", false}}.dump();
    return json{{"exists", true}, {"album", {{"id", album->id}, {"title", album->title}, {"asset_ids", album->members}}}}.dump();
  }
  if (album == albums_.end()) return json{{"ok", false}, {"error", {{"code", "album_not_found"}, {"message", "Photos album not found"}}}}.dump();
  if (!album->editable) {
    return json{{"ok", false}, {"error", {{"code", "album_not_editable"}, {"message", "The Photos album is not editable"}}}}.dump();
  }
  // Checked before the update and the deletion, so a scripted refusal or failure leaves the album
  // as it was.
  if (knobs.refuse_code || knobs.change_state == "failed") return change_reply(json::object());
  if (action == "album_update") {
    if (request.contains("title")) album->title = request["title"].get<std::string>();
    // Removals come before additions, so an id in both lists stays a member but moves to the end:
    // [a, b] with a removed and added becomes [b, a]. Adding an existing member changes nothing.
    for (const auto& id : text_list(request.value("remove_asset_ids", json())))
      album->members.erase(std::remove(album->members.begin(), album->members.end(), id), album->members.end());
    for (const auto& id : text_list(request.value("add_asset_ids", json())))
      if (std::find(album->members.begin(), album->members.end(), id) == album->members.end()) album->members.push_back(id);
    return change_reply(json::object());
  }
  // album_delete: Photos refuses when the album changed since the caller looked.
  if (!request.value("confirm_delete_album", false) || request.value("expected_asset_ids", json()) != json(album->members)) {
    return json{{"ok", false}, {"error", {{"code", "invalid_request"}, {"message", "The album changed"}}}}.dump();
  }
  // Only the album goes; its assets stay in the library.
  albums_.erase(album);
  return change_reply(json::object());
}

// Runs with mutex_ held.
photos::BridgeOutcome FakePhotos::deletion(const std::string& action, const json& request, const FakePhotosKnobs& knobs) {
  const auto ids = text_list(request.value("asset_ids", json()));
  if (action == "inspect_delete") {
    json assets = json::array(), missing = json::array();
    for (const auto& id : ids) {
      auto it = std::find_if(assets_.begin(), assets_.end(), [&](const auto& a) { return a.id == id; });
      if (it == assets_.end()) {
        missing.push_back(id);
      } else {
        assets.push_back({{"id", id}, {"deletable", knobs.deletable}, {"favorite", it->favorite}, {"filename", it->filename}});
      }
    }
    json reply = {{"assets", assets}};
    // Ids that were not found are reported only when the caller asked for them. Otherwise they are
    // simply absent from `assets`.
    if (request.value("allow_missing", false)) reply["missing_ids"] = missing;
    return reply.dump();
  }
  // Returns before anything is removed. Other states, scripted or empty, are reported after the
  // deletion has been carried out.
  if (knobs.delete_state == "failed") return json{{"state", "failed"}}.dump();
  for (const auto& id : ids) {
    auto it = std::find_if(assets_.begin(), assets_.end(), [&](const auto& a) { return a.id == id; });
    // Unknown ids are skipped without an error. An id listed twice is gone by its second turn and
    // is skipped the same way.
    if (it == assets_.end()) continue;
    // The copy must be taken before the erase, which invalidates the iterator. Afterwards the id
    // is also removed from the albums, so no album lists a deleted asset.
    recently_deleted_.push_back(*it);
    assets_.erase(it);
    for (auto& album : albums_) album.members.erase(std::remove(album.members.begin(), album.members.end(), id), album.members.end());
  }
  if (knobs.delete_state.empty()) return json::object().dump();
  return json{{"state", knobs.delete_state}}.dump();
}

// Gives tests a view of the resulting state, including deletions, without adding an entry to the
// request log.
json FakePhotos::library_json() {
  std::lock_guard lock(mutex_);
  json assets = json::array(), albums = json::array(), deleted = json::array();
  for (const auto& a : assets_) assets.push_back({{"id", a.id}, {"favorite", a.favorite}});
  for (const auto& a : albums_)
    albums.push_back({{"id", a.id}, {"title", a.title}, {"members", a.members}, {"editable", a.editable}});
  for (const auto& a : recently_deleted_) deleted.push_back(a.id);
  return {{"assets", assets}, {"albums", albums}, {"recently_deleted", deleted}};
}

// Runs with mutex_ held, except for the delay and the file writing.
photos::BridgeOutcome FakePhotos::export_asset(const json& request, const FakePhotosKnobs& knobs) {
  const std::string id = request.value("asset_id", "");
  const std::string destination = request.value("destination", "");
  auto it = std::find_if(assets_.begin(), assets_.end(), [&](const auto& a) { return a.id == id; });
  if (it == assets_.end()) return photos::BridgeFailure{"Photos asset not found", std::string("invalid_request")};
  // Copied because the library may change once the lock is released, which would leave `it`
  // dangling.
  const FakePhotoAsset asset = *it;
  mutex_.unlock();
  // Takes the mutex again on every way out, exceptions included. The lock guard in `request` still
  // believes it owns the mutex and will unlock it, so it must be locked by then.
  struct Relock {
    std::mutex& m;
    ~Relock() { m.lock(); }
  } relock{mutex_};
  ++exports_;
  if (knobs.export_delay.count() > 0) {
    // A slow export has begun writing its file, as a real one would.
    std::ofstream(destination, std::ios::binary) << "partial";
    std::this_thread::sleep_for(knobs.export_delay);
  }
  std::optional<std::string> failed;
  if (knobs.export_mode == ExportMode::Empty) {
    // Opening the stream is enough to create the file, or to cut it to zero bytes if the delay
    // already wrote to it.
    std::ofstream(destination, std::ios::binary).flush();
  } else {
    failed = asset.media_type == "video" ? write_mp4(destination, asset) : write_jpeg(destination, asset);
  }
  if (failed) return photos::BridgeFailure{*failed, std::nullopt};
  std::error_code ec;
  auto size = std::filesystem::file_size(destination, ec);
  if (ec) size = 0;
  // The file itself is intact; only the reported size is one byte too large. In the same way,
  // `OtherPath` writes to the requested destination but reports a different path.
  if (knobs.export_mode == ExportMode::WrongBytes) ++size;
  const std::string path = knobs.export_mode == ExportMode::OtherPath ? destination + ".elsewhere" : destination;
  return json{{"path", path}, {"bytes", size}}.dump();
}

// Builds a fresh set of knobs, so a key left out returns to its default instead of keeping its
// earlier value. After {"full_scan": false}, a later {"deletable": false} turns full scans back
// on. Parsing finishes before anything is stored, so a configuration that throws changes nothing.
void FakePhotos::configure(const json& config) {
  FakePhotosKnobs knobs;
  knobs.supported = config.value("supported", true);
  knobs.authorization = config.value("authorization", "authorized");
  knobs.full_scan = config.value("full_scan", true);
  knobs.bad_asset = config.value("bad_asset", false);
  const std::string mode = config.value("export", "normal");
  knobs.export_mode = mode == "empty"         ? ExportMode::Empty
                      : mode == "wrong_bytes" ? ExportMode::WrongBytes
                      : mode == "other_path"  ? ExportMode::OtherPath
                                              : ExportMode::Normal;
  knobs.export_delay = std::chrono::milliseconds(config.value("export_delay_ms", 0));
  if (config.contains("fail") && config["fail"].is_object()) {
    knobs.fail_action = config["fail"].value("action", "");
    knobs.fail_message = config["fail"].value("message", knobs.fail_message);
    if (config["fail"].contains("code")) knobs.fail_code = config["fail"]["code"].get<std::string>();
  }
  knobs.change_state = config.value("change_state", "applied");
  if (config.contains("refuse_code")) knobs.refuse_code = config["refuse_code"].get<std::string>();
  knobs.lose_replies = config.value("lose_replies", 0);
  knobs.deletable = config.value("deletable", true);
  knobs.delete_state = config.value("delete_state", "deleted");
  // Knobs alone leave the library as it is, so a test can change them mid-way.
  if (!config.contains("assets") && !config.contains("albums")) {
    set_knobs(std::move(knobs));
    return;
  }
  std::vector<FakePhotoAsset> assets;
  for (const auto& a : config.value("assets", json::array())) {
    FakePhotoAsset asset;
    asset.id = a.at("id").get<std::string>();
    asset.media_type = a.value("media_type", "image");
    // The default name follows the media type, so a video "v1" becomes "v1.mp4" and other types
    // get ".jpg".
    asset.filename = a.value("filename", asset.id + (asset.media_type == "video" ? ".mp4" : ".jpg"));
    if (a.contains("created_at") && a["created_at"].is_number()) asset.created_at = a["created_at"].get<double>();
    if (a.contains("modified_at") && a["modified_at"].is_number()) asset.modified_at = a["modified_at"].get<double>();
    asset.width = a.value("width", 64u);
    asset.height = a.value("height", 48u);
    asset.duration_ms = a.value("duration_ms", 0u);
    asset.favorite = a.value("favorite", false);
    assets.push_back(std::move(asset));
  }
  std::vector<FakePhotoAlbum> albums;
  for (const auto& a : config.value("albums", json::array())) {
    albums.push_back({a.at("id").get<std::string>(), a.value("title", ""),
                      a.value("members", std::vector<std::string>{}), a.value("editable", true), ""});
  }
  set_knobs(std::move(knobs));
  set_library(std::move(assets), std::move(albums));
  // Taken only after the two setters, which lock the same mutex themselves. `set_library` does not
  // reset the deleted list, so it is cleared here to keep earlier deletions out of the new
  // library.
  std::lock_guard lock(mutex_);
  recently_deleted_.clear();
}

}  // namespace kestrova::test
