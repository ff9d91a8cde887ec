/*
 * Sorts a queued folder by its rows in the library database and acts on the result. A folder with
 * a cloud source is synced through the service and then pulled into the replica, a legacy folder
 * is refused with a message, and what remains is handed back for the ordinary scan. The class
 * adapts these functions to the queue's interface and keeps just the library path between calls.
 */
#include "onedrive/legacy.h"

#include "onedrive/commands.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"

namespace kestrova::onedrive {
namespace {

namespace fs = std::filesystem;

// For actions, configuration and pulls, none means success and a string is the failure's message.
// In cloud_source_for_folder a string is instead the source that was found.
class OneDriveCloudServices final : public library_services::CloudLibraryServices {
 public:
  explicit OneDriveCloudServices(fs::path library_dir) : library_dir_(std::move(library_dir)) {}

  std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) override {
    return onedrive::cloud_source_for_folder(db, folder_id);
  }
  bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id) override {
    return onedrive::is_legacy_onedrive_folder(db, folder_id);
  }
  std::variant<bool, std::string> sync_onedrive_folder(std::int64_t folder_id) override {
    return onedrive::sync_onedrive_folder(library_dir_, folder_id);
  }
  std::optional<std::string> dispatch_onedrive_action(const std::string& action,
                                                      const nlohmann::json& payload) override {
    auto done = onedrive::dispatch_onedrive_action(library_dir_, action, payload);
    if (done.ok()) return std::nullopt;
    return done.error().message();
  }
  std::optional<std::string> configure_source(const nlohmann::json& body) override {
    auto done = cloud_source_request("POST", "/providers/onedrive/configure", body);
    if (done.ok()) return std::nullopt;
    return done.error().message();
  }
  std::optional<std::string> pull_cloud_replica(db::Db& db) override {
    auto pulled = onedrive::pull_cloud_replica(db);
    if (pulled.ok()) return std::nullopt;
    return pulled.error().message();
  }

 private:
  fs::path library_dir_;
};

}  // namespace

bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id) {
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM onedrive_sources WHERE folder_id=?1)", folder_id).value_or(0) != 0;
}

std::variant<bool, std::string> sync_onedrive_folder(const fs::path& library_dir, std::int64_t folder_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error().display_message;
  db::Db& db = opened.value();
  std::optional<std::string> source;
  try {
    // The cloud test comes before the legacy one, so a folder that matches both is synced rather
    // than refused.
    source = cloud_source_for_folder(db, folder_id);
  } catch (const db::Error& e) {
    return std::string(e.what());
  }
  if (source) {
    auto synced = dispatch_onedrive_action(library_dir, "sync", {{"source_id", *source}});
    if (!synced.ok()) return synced.error().message();
    // The pull has to follow the sync: it brings what the service now holds into this library's
    // rows.
    auto pulled = pull_cloud_replica(db);
    if (!pulled.ok()) return pulled.error().message();
    return false;
  }
  try {
    if (is_legacy_onedrive_folder(db, folder_id)) return std::string(kLegacyFolderText);
  } catch (const db::Error& e) {
    return std::string(e.what());
  }
  return true;
}

std::shared_ptr<library_services::CloudLibraryServices> make_cloud_library_services(const fs::path& library_dir) {
  return std::make_shared<OneDriveCloudServices>(library_dir);
}

}  // namespace kestrova::onedrive
