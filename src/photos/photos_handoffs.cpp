/*
 * Connects the organise and recovery modules to the Photos code through two adapter classes whose
 * methods forward to the free functions in `photos`. Methods returning an `Outcome` run the call
 * through `guarded`, which turns a thrown failure into a `ContextError`; those with plain return
 * types let exceptions pass to the caller. The adapters hold no state, since each call receives
 * its database, and they take effect once `install_photos_handoffs` has registered them.
 */
#include "photos/photos_handoffs.h"

#include "organise/edit_routes.h"
#include "photos/photos_bridge.h"
#include "photos/photos_deletion.h"
#include "photos/photos_organization.h"
#include "photos/photos_sources.h"
#include "recovery/recovery_services.h"

namespace kestrova::photos {
using nlohmann::json;

namespace {

// The failure text of whatever `body` threw, as the neighbours' Outcome carries it.
template <typename T, typename Body>
Outcome<T> guarded(Body&& body) {
  // `PhotosError` is caught first to keep its `full_text()`; other standard exceptions carry only
  // `what()`. Anything not derived from either still propagates.
  try {
    // An `Outcome<void>` has no value to build from the call, so success is returned as an empty
    // result.
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const PhotosError& e) {
    return ContextError(e.full_text());
  } catch (const std::exception& e) {
    return ContextError(e.what());
  }
}

class OrganisePhotos final : public organise::PhotosOrganization {
 public:
  Outcome<json> pending_photos_operations(db::Db& db) override {
    return guarded<json>([&] { return photos::pending_photos_operations(db); });
  }
  Outcome<json> new_pending_photos_operations(db::Db& db, const json& earlier) override {
    return guarded<json>([&] { return photos::new_pending_photos_operations(db, earlier); });
  }
  Outcome<json> settle_photos_operations(db::Db& db, const json& operations) override {
    return guarded<json>([&] { return photos::settle_photos_operations(db, operations); });
  }
  Outcome<void> queue_photos_favorite(db::Db& db, const std::string& media_type, std::int64_t item_id,
                                      bool favorite) override {
    return guarded<void>([&] { photos::queue_photos_favorite(db, media_type, item_id, favorite); });
  }
  Outcome<void> run_photos_organization_jobs(db::Db& db) override {
    // The status report is dropped, so a job that fails inside the run still counts as success
    // here. Only an exception, such as a call made inside an open transaction, becomes an error.
    return guarded<void>([&] { (void)photos::run_photos_organization_jobs(db); });
  }
};

class RecoveryPhotos final : public recovery::PhotosHandoff {
 public:
  bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) override {
    return photos::apple_photos_source_exists(db, folder_id);
  }
  Outcome<std::optional<json>> preview_photos_deletion(db::Db& db, const std::vector<std::string>& asset_ids) override {
    return guarded<std::optional<json>>([&] { return photos::preview_photos_deletion(db, asset_ids); });
  }
  Outcome<json> apply_photos_deletion(db::Db& db, const std::string& plan_id, bool include_favorites) override {
    return guarded<json>([&] { return photos::apply_photos_deletion(db, plan_id, include_favorites); });
  }
  void photos_deletion_status(db::Db& db, json& item) override { photos::photos_deletion_status(db, item); }
  // The undo keeps the operations themselves (it records each id and revision); these throw.
  json pending_photos_operations(db::Db& db) override { return photos::pending_photos_operations(db); }
  json new_pending_photos_operations(db::Db& db, const json& earlier) override {
    return photos::new_pending_photos_operations(db, earlier)["operations"];
  }
  Outcome<json> settle_photos_operations(db::Db& db, const json& operations) override {
    return guarded<json>([&] { return photos::settle_photos_operations(db, operations); });
  }
};

}  // namespace

void install_photos_handoffs() {
  organise::set_organise_services({nullptr, std::make_shared<OrganisePhotos>()});
  recovery::set_recovery_services({nullptr, std::make_shared<RecoveryPhotos>(), nullptr});
}

}  // namespace kestrova::photos
