#include "recovery/recovery_commands.h"

#include <vector>

#include "base/library_dir.h"
#include "base/app_services.h"
#include "cloud/network.h"
#include "folders/queue.h"
#include "media/images.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "recovery/organization_history.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_history.h"
#include "recovery/recovery_services.h"

namespace kestrova::recovery {
namespace {

constexpr const char* kRecoveryAction = "Check if the folder exists and you have access permissions";

// Runs `body` on a fresh connection to the library, which is dropped afterwards without
// reporting a close failure. The opener's own record is the answer when it fails.
Result<nlohmann::json> with_library(const AppServices& services,
                                    const std::function<Outcome<nlohmann::json>(db::Db&)>& body) {
  auto opened = db::open_library_database(services.library_dir);
  if (!opened) return opened.error();
  try {
    auto done = body(opened.value());
    if (!done) return media_recovery_error(done.error());
    return std::move(done.value());
  } catch (const std::exception& e) {
    return media_recovery_error(ContextError(e.what()));
  }
}

Outcome<std::string> asset_for_legacy(db::Db& db, const std::string& media_kind, std::int64_t id) {
  return guarded([&] {
    auto row = db.prepare(media_kind == "video"
                              ? "SELECT id FROM media_assets WHERE legacy_video_id = ?1 AND deleted_at IS NULL"
                              : "SELECT id FROM media_assets WHERE legacy_image_id = ?1 AND deleted_at IS NULL");
    row.bind(1, id);
    if (!row.step()) throw db::Error("Query returned no rows");
    return row.column_text(0);
  });
}

}  // namespace

AppError media_recovery_error(const ContextError& error) {
  // The folder and its permissions have nothing to do with an edit that cannot be undone.
  const std::string& shown = error.message();
  const std::string_view action = is_undo_refusal(shown)                                             ? kUndoRefusedAction
                                  : shown == kUnknownDeletionPlanText || shown == kUnknownRecoveryText ? kRefreshPageAction
                                                                                                       : kRecoveryAction;
  return make_app_error(error.full_text(), "media_recovery", {}, "Recovery operation failed", shown, action);
}

Outcome<nlohmann::json> delete_single_media(db::Db& db, const std::string& media_kind, std::int64_t id) {
  auto asset = asset_for_legacy(db, media_kind, id);
  if (!asset) return asset.error();
  auto preview = preview_media_delete(db, {asset.value()});
  if (!preview) return preview.error();
  const auto& plan = preview.value();
  if (!plan.contains("plan_id") || !plan["plan_id"].is_string())
    return ContextError("the deletion preview did not produce a plan to apply");
  return apply_media_delete(db, plan["plan_id"].get<std::string>(), true);
}

Result<void> delete_legacy_media(const std::filesystem::path& library_dir, const std::string& media_kind,
                                 std::int64_t id) {
  const std::string operation = media_kind == "video" ? "delete_video" : "delete_image";
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  auto done = delete_single_media(opened.value(), media_kind, id);
  if (!done)
    return make_app_error(done.error().full_text(), operation, {}, "Failed to move original into recovery",
                          "Could not complete deletion operation", "Please check file permissions and try again");
  return db::close_database(std::move(opened.value()));
}

void register_recovery_commands(CommandBodies& bodies) {
  images::set_legacy_media_deleter([](const std::string& media_type, std::int64_t id) {
    return delete_legacy_media(library_dir::app_data_dir(), media_type, id);
  });

  bodies.add("preview_media_deletion", [](AppServices& services, const nlohmann::json& args) {
    return with_library(services, [&](db::Db& db) -> Outcome<nlohmann::json> {
      std::vector<std::string> assets;
      for (const auto& [key, kind] : {std::pair{"imageIds", "image"}, std::pair{"videoIds", "video"}}) {
        for (const auto& id : args.at(key)) {
          auto asset = asset_for_legacy(db, kind, id.get<std::int64_t>());
          if (!asset) return asset.error();
          assets.push_back(std::move(asset.value()));
        }
      }
      return preview_media_delete(db, assets);
    });
  });
  bodies.add("apply_media_deletion", [](AppServices& services, const nlohmann::json& args) {
    return with_library(services, [&](db::Db& db) {
      return apply_media_delete(db, args.at("planId").get<std::string>(), args.at("includeFavorites").get<bool>());
    });
  });
  bodies.add("recovery_history", [](AppServices& services, const nlohmann::json& args) {
    return with_library(services, [&](db::Db& db) -> Outcome<nlohmann::json> {
      const std::int64_t offset = args.at("offset").get<std::int64_t>();
      const std::int64_t limit = args.at("limit").get<std::int64_t>();
      const auto cloud = args.find("cloud");
      if (cloud != args.end() && cloud->is_boolean() && cloud->get<bool>())
        return recovery_services().cloud->submit_cloud_command(db, "library.history",
                                                               {{"offset", offset}, {"limit", limit}});
      return library_history_page(db, limit, offset);
    });
  });
  bodies.add("restore_recovery", [](AppServices& services, const nlohmann::json& args) -> Result<nlohmann::json> {
    const std::string id = args.at("recoveryId").get<std::string>();
    std::optional<ContextError> cloud_failure;
    auto restored = with_library(services, [&](db::Db& db) -> Outcome<nlohmann::json> {
      auto is_cloud = guarded([&] {
        return db.query_int64("SELECT EXISTS(SELECT 1 FROM cloud_command_refs WHERE id=?1 AND kind='history')", id)
                   .value_or(0) != 0;
      });
      if (!is_cloud) return is_cloud.error();
      if (!is_cloud.value()) return restore_recovery_entry(db, id);
      auto answer = recovery_services().cloud->submit_cloud_command(db, "media.restore", {{"recovery_id", id}});
      if (!answer) {
        cloud_failure = answer.error();
        return nlohmann::json(nullptr);
      }
      return answer;
    });
    if (cloud_failure)
      return network::remote_request_error(*cloud_failure, "cloud_library_edit", "Could not update the OneDrive library",
                                  "Reconnect and refresh the library before retrying");
    if (!restored) return restored;
    // An undone group or face edit queued its extension job; the worker picks it up now.
    if (services.queue) services.queue->wake_queue_worker();
    services.events->emit("folder-changed", nullptr);
    services.events->emit("library-changed", nullptr);
    return restored;
  });
}

}  // namespace kestrova::recovery
