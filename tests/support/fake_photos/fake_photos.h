// An in-memory Photos library behind the bridge interface: assets with local ids, times, sizes
// and favourites, albums with titles, members and an editable flag. It answers "status",
// "authorize", "albums" (with counts), "scan" and "export" (a generated JPEG or MP4 written at
// the destination), records every request, and has knobs for the failures the callers must
// survive.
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
  std::optional<std::string> fail_action;
  std::string fail_message = "Scripted Photos failure";
  std::optional<std::string> fail_code;
};

class FakePhotos final : public photos::PhotosBridge {
 public:
  photos::BridgeOutcome request(const nlohmann::json& request) override;

  void set_library(std::vector<FakePhotoAsset> assets, std::vector<FakePhotoAlbum> albums);
  void set_knobs(FakePhotosKnobs knobs);
  FakePhotosKnobs knobs();
  // Every request seen, in order.
  std::vector<nlohmann::json> requests();
  int export_count() const { return exports_.load(); }
  // {"assets": [...], "albums": [...], knob names...} as the test host receives it.
  void configure(const nlohmann::json& config);

 private:
  nlohmann::json asset_json(const FakePhotoAsset& asset) const;
  photos::BridgeOutcome export_asset(const nlohmann::json& request, const FakePhotosKnobs& knobs);

  std::mutex mutex_;
  std::vector<FakePhotoAsset> assets_;
  std::vector<FakePhotoAlbum> albums_;
  FakePhotosKnobs knobs_;
  std::vector<nlohmann::json> requests_;
  std::atomic<int> exports_{0};
};

}  // namespace kestrova::test
