// An in-memory Photos library behind the bridge interface: assets with local ids, times, sizes
// and favourites, albums with titles, members and an editable flag. It answers "status",
// "authorize", "albums" (with counts), "scan" and "export" (a generated JPEG or MP4 written at
// the destination); the organisation actions "album_create" (one album per creation token),
// "album_inspect", "album_update", "album_delete" and "favorite_set"; and "inspect_delete" and
// "delete" (which moves assets to a recently-deleted list). It records every request, and has
// knobs for the failures the callers must survive.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photos/photos_bridge.h"

namespace kestrova::test {

struct FakePhotoAsset {
  std::string id;
  std::string media_type = "image";
  std::string filename;
  std::optional<double> created_at;
  std::optional<double> modified_at;
  std::uint64_t width = 64;
  std::uint64_t height = 48;
  std::uint64_t duration_ms = 0;
  bool favorite = false;
};

struct FakePhotoAlbum {
  std::string id;
  std::string title;
  std::vector<std::string> members;
  bool editable = true;
  std::string creation_token;
};

enum class ExportMode { Normal, Empty, WrongBytes, OtherPath };

struct FakePhotosKnobs {
  bool supported = true;
  std::string authorization = "authorized";
  bool full_scan = true;
  bool bad_asset = false;  // the scan reply carries one asset element of the wrong type
  ExportMode export_mode = ExportMode::Normal;
  std::chrono::milliseconds export_delay{0};
  // Fails this action with the message and code.
  std::optional<std::string> fail_action{};
  std::string fail_message = "Scripted Photos failure";
  std::optional<std::string> fail_code{};
  // The state of every change reply ("applied", "pending", "failed", or "" for none).
  std::string change_state = "applied";
  // Change replies carry "ok": false and this error code (with a message) instead.
  std::optional<std::string> refuse_code{};
  // The next this many change requests are carried out, then their reply is lost.
  int lose_replies = 0;
  bool deletable = true;
  // The delete reply: "deleted", "failed", or "" for a reply without a state.
  std::string delete_state = "deleted";
};

class FakePhotos final : public photos::PhotosBridge {
 public:
  photos::BridgeOutcome request(const nlohmann::json& request) override;

  void set_library(std::vector<FakePhotoAsset> assets, std::vector<FakePhotoAlbum> albums);
  void set_knobs(FakePhotosKnobs knobs);
  FakePhotosKnobs knobs();
  // Every request seen, in order.
  std::vector<nlohmann::json> requests();
  void clear_requests();
  int export_count() const { return exports_.load(); }
  // {"assets": [...], "albums": [...], knob names...} as the test host receives it.
  void configure(const nlohmann::json& config);
  // {"assets": [{id, favorite}], "albums": [{id, title, members, editable}], "recently_deleted": [...]}.
  nlohmann::json library_json();

 private:
  nlohmann::json asset_json(const FakePhotoAsset& asset) const;
  photos::BridgeOutcome export_asset(const nlohmann::json& request, const FakePhotosKnobs& knobs);
  photos::BridgeOutcome organise(const std::string& action, const nlohmann::json& request, FakePhotosKnobs& knobs);
  photos::BridgeOutcome deletion(const std::string& action, const nlohmann::json& request, const FakePhotosKnobs& knobs);

  std::mutex mutex_;
  std::vector<FakePhotoAsset> assets_;
  std::vector<FakePhotoAlbum> albums_;
  std::vector<FakePhotoAsset> recently_deleted_;
  int next_album_ = 1;
  FakePhotosKnobs knobs_;
  std::vector<nlohmann::json> requests_;
  std::atomic<int> exports_{0};
};

}  // namespace kestrova::test
