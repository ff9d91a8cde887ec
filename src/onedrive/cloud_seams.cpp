// The OneDrive library as the lower subsystems see it: each of them declares what it needs as a
// small interface, and this file answers with the real routing, edits and search.
#include <memory>

#include "exports/onedrive_route.h"
#include "onedrive/cloud_commands.h"
#include "onedrive/cloud_edits.h"
#include "onedrive/cloud_routing.h"
#include "onedrive/hosted_search.h"
#include "onedrive/legacy.h"
#include "onedrive/onedrive_export.h"
#include "onedrive/outputs.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"
#include "organise/edit_routes.h"
#include "organise/faces.h"
#include "recovery/recovery_services.h"
#include "search/media_search.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;

// The face code's lookups report failures as database errors.
template <typename T>
T or_throw_db(Outcome<T> outcome) {
  // The whole context chain is flattened into the exception's message, because only text crosses
  // this boundary.
  if (!outcome.ok()) throw db::Error(outcome.error().full_text());
  // An empty optional inside a successful outcome is an answer, not a failure, so it passes
  // through without a throw.
  return std::move(outcome).value();
}

// The search code tells the credits failure apart by its flag; the rest of the chain is its text.
template <typename T>
T or_throw_search(Outcome<T> outcome) {
  // Same shape as or_throw_db, but the credits check has to run on the original error: once the
  // chain is flattened to text, the search code could no longer ask it.
  if (!outcome.ok()) {
    const ContextError& error = outcome.error();
    throw search::SearchError(error.full_text(), is_search_credits_exhausted(error));
  }
  return std::move(outcome).value();
}

// Hands the organisation code's edits to the cloud edit functions. Outcomes pass through unchanged
// here, so an empty optional still reaches the caller as such and errors keep their context chain.
class EditRoute final : public organise::CloudEditRoute {
 public:
  Outcome<std::optional<json>> cloud_library_edit(db::Db& db, const std::string& operation,
                                                  const ErrorMetadata& args) override {
    // The namespace qualifier is needed: inside the class the bare name finds this method first,
    // and the call would recurse into itself.
    return onedrive::cloud_library_edit(db, operation, args);
  }
  Outcome<bool> set_cloud_favorite(db::Db& db, const std::string& media_type, std::int64_t item_id,
                                   bool favorite) override {
    return onedrive::set_cloud_favorite(db, media_type, item_id, favorite);
  }
};

// Serves the face code with two styles of failure. The asset lookup has no Outcome in its
// signature and must throw, while edits and submitted commands return their errors as values.
class FaceRoute final : public faces::OneDriveRoute {
 public:
  std::optional<std::string> cloud_asset_id_for_legacy(db::Db& db, const std::string& media_type,
                                                       std::int64_t id) override {
    return or_throw_db(onedrive::cloud_asset_id_for_legacy(db, media_type, id));
  }
  std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) override {
    // The result is returned directly, without or_throw_db, since the function called does not
    // answer with an Outcome that needs unwrapping.
    return onedrive::cloud_source_for_folder(db, folder_id);
  }
  Outcome<std::optional<json>> cloud_library_edit(db::Db& db, const std::string& operation,
                                                  const ErrorMetadata& arguments) override {
    return onedrive::cloud_library_edit(db, operation, arguments);
  }
  Outcome<json> submit_cloud_command(db::Db& db, const std::string& kind, const json& payload) override {
    // The interface has no parameter for a key, so one is made for each call. A caller that wants
    // to choose the key itself needs a different entry point, such as the routing call of
    // RecoveryRoute.
    return onedrive::submit_cloud_command(db, kind, payload, fresh_idempotency_key());
  }
};

// Gives the recovery code both ways to send a command: routing, which first looks at the targets
// and may decline, and direct submission, for a caller that has already settled that the command
// belongs to the cloud.
class RecoveryRoute final : public recovery::CloudLibraryHandoff {
 public:
  Outcome<std::optional<json>> route_library_command_to_cloud(db::Db& db, const std::string& kind, const json& payload,
                                                              const std::string& command_id) override {
    // The recovery command's own id serves as the idempotency key, so a repeat under the same id
    // reaches the cloud command code with the same key.
    return onedrive::route_library_command_to_cloud(db, kind, payload, command_id);
  }
  Outcome<json> submit_cloud_command(db::Db& db, const std::string& kind, const json& payload) override {
    return onedrive::submit_cloud_command(db, kind, payload, fresh_idempotency_key());
  }
  std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) override {
    return onedrive::cloud_source_for_folder(db, folder_id);
  }
  bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id) override {
    return onedrive::is_legacy_onedrive_folder(db, folder_id);
  }
  Outcome<bool> operation_targets_onedrive(db::Db& db, const json& payload) override {
    auto targets = onedrive::operation_targets_onedrive(db, payload);
    if (!targets) return std::move(targets).error();
    // Only the OneDrive flag is passed on. Local targets alone give false, OneDrive targets alone
    // give true, and a mix never gets here because the lookup has already failed with an error.
    return targets->onedrive;
  }
  Outcome<json> cloud_command_status(db::Db& db, const std::string& command_id) override {
    return onedrive::cloud_command_status(db, command_id);
  }
};

// Connects the search code to the hosted index. Its interface returns plain values, so the three
// methods unwrap through or_throw_search and a failure arrives as a SearchError.
class HostedSearch final : public search::OneDriveSearch {
 public:
  std::optional<search::MediaSearchFilters> scope_search_filters_to_source(db::Db& db,
                                                                           const search::MediaSearchFilters& filters,
                                                                           const std::string& source_id) override {
    // An empty optional comes back as a normal result, distinct from the exception a failed
    // scoping raises; the search code has to handle both.
    return or_throw_search(onedrive::scope_search_filters_to_source(db, filters, source_id));
  }
  std::vector<search::MediaSearchResult> onedrive_semantic_search(db::Db& db, const std::vector<float>& vector,
                                                                  const search::MediaSearchFilters& filters,
                                                                  double cutoff) override {
    return or_throw_search(onedrive::onedrive_semantic_search(db, vector, filters, cutoff));
  }
  std::vector<search::MediaSearchResult> onedrive_similar_search(db::Db& db, const std::string& asset_id,
                                                                 const search::MediaSearchFilters& filters) override {
    return or_throw_search(onedrive::onedrive_similar_search(db, asset_id, filters));
  }
};

// Passes the generated outputs and the selection export through to the OneDrive code with their
// outcomes untouched.
class OutputRoute final : public exports::OneDriveRoute {
 public:
  Outcome<std::vector<reimagine::ImageReimagines>> list_onedrive_outputs(db::Db& db,
                                                                         const std::string& source_id) override {
    return onedrive::list_onedrive_outputs(db, source_id);
  }
  Outcome<void> hide_onedrive_output(db::Db& db, std::int32_t output_id) override {
    return onedrive::hide_onedrive_output(db, output_id);
  }
  Outcome<json> save_onedrive_output(const std::filesystem::path& library_dir, const std::string& origin_asset_id,
                                     const std::string& purpose, const std::string& prompt, std::string_view image,
                                     const std::string& request_id) override {
    // Takes the library directory instead of a connection, unlike the listing and hiding calls, so
    // the caller has no connection to hand over for a save.
    return onedrive::save_onedrive_output(library_dir, origin_asset_id, purpose, prompt, image, request_id);
  }
  Outcome<std::optional<json>> export_onedrive_selection(
      db::Db& db, const std::filesystem::path& library_dir, const std::string& kind, std::int64_t legacy_id,
      const std::optional<watermarks::Watermark>& watermark,
      const std::optional<std::string>& download_directory) override {
    return onedrive::export_onedrive_selection(db, library_dir, kind, legacy_id, watermark, download_directory);
  }
};

}  // namespace

// Call this before the subsystems serve requests, since until then they answer with their
// defaults. The route objects have no data members, so one shared instance can serve all callers.
// The null entries fill the service slots that this code has nothing to offer for.
void install_cloud_library_routes() {
  exports::set_onedrive_route(std::make_shared<OutputRoute>());
  organise::set_organise_services({std::make_shared<EditRoute>(), nullptr});
  faces::set_onedrive_route(std::make_shared<FaceRoute>());
  recovery::set_recovery_services({std::make_shared<RecoveryRoute>(), nullptr, nullptr});
  search::set_onedrive_search(std::make_shared<HostedSearch>());
}

}  // namespace kestrova::onedrive
