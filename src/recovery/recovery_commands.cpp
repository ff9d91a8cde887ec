/*
 * Carries out recoverable deletion for the front end: a command opens its own library connection
 * through with_library, hands the work to the deletion, history or restore functions, and gets
 * back JSON or an AppError worded for the user. Deleting takes two steps, a preview that yields a
 * plan id and an apply that consumes it; delete_single_media chains both for one item. Image and
 * video row ids are first mapped to asset ids by asset_for_legacy. Failures of the work go through
 * media_recovery_error, which looks up their outermost message in kCauseTexts; delete_legacy_media
 * and a failed cloud restore build their own records instead.
 */
#include "recovery/recovery_commands.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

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

// What the user reads of each failure cause, in the front end's dictionaries and so in every
// language; the failure's own sentence and its cause go to the log. Several causes that ask the
// same of the user share their words.
struct CauseText {
  // Compared as a whole and case by case of letter, so it must equal the thrown text exactly.
  // Rewording a throw site without its row here sends that failure down the pass-through branch of
  // media_recovery_error.
  std::string_view technical;  // the failure's outermost message
  std::string_view display;
  // An empty action means there is nothing the user can do about it, as with a file already
  // purged.
  std::string_view action;
  // The placeholder the failure's cause fills: "path" (the cause as it is), "name" (the file
  // name of the path it is), or none.
  std::string_view value_from_cause = {};
};

constexpr std::string_view kPreviewAgain = "Preview the deletion again, then confirm it";
constexpr std::string_view kFolderWritable =
    "Check that the drive is connected and that you may write to the folder, then try again";
constexpr std::string_view kConnectDrive = "Connect the drive that holds the folder, then try again";
constexpr std::string_view kTrashNameTaken = "Move or rename what is named .zelm-trash in that folder, then try again";
constexpr std::string_view kManageYourself = "Delete or move it yourself in your file manager";
constexpr std::string_view kChangeSelection = "Change the selection and try again";
// Says "may" because one of its rows is the missing recovery copy; in the others the copy was
// found changed or the library's records have moved on.
constexpr std::string_view kCopyInTrash =
    "The file may still be in the folder's .zelm-trash; move it back yourself if you need it";
// Shared by the rows about a bad recovery identity or path. The user cannot act on the difference
// between them, but the log still has the exact sentence.
constexpr std::string_view kDamagedRecord = "The record of this deletion is damaged, so nothing was touched";
// The rows using this differ only in when the change was noticed: since the preview, just before
// the deletion or while preparing it. A new preview is the answer to each, since the old plan
// describes files that are no longer the same.
constexpr std::string_view kChangedSincePreview = "A file changed after the preview, so nothing was deleted";
constexpr std::string_view kNotPlainFile = "Only plain files can be moved to recovery";
constexpr std::string_view kFileUnavailable = "The file is missing or cannot be read";
constexpr std::string_view kOriginalFolderUnavailable = "This file's folder or drive is not available";
constexpr std::string_view kTrashUnsafe = "The .zelm-trash beside this file is not a plain folder, so nothing was touched";
constexpr std::string_view kTooLargeToKeep = "This item carries too much library data to be kept for recovery";
constexpr std::string_view kCannotUndo = "This change cannot be undone";

// Searched from the top, and the first match wins, so a second row with the same technical text
// would never be reached. It cannot be constexpr: kPhotosRestoreInstructions is defined in
// recovery_services.cpp, and its characters are not a constant expression here. That pointer is
// itself constant-initialized, so this table can be built at start-up whatever the order in which
// the source files are initialized.
const CauseText kCauseTexts[] = {
    // The plan and the selection.
    {.technical = kUnknownDeletionPlanText, .display = kUnknownDeletionPlanText, .action = kRefreshPageAction},
    {.technical = "preview expired; preview again before applying", .display = "This deletion preview has expired",
     .action = kPreviewAgain},
    {.technical = "empty deletion plan", .display = "This deletion preview holds no items", .action = kPreviewAgain},
    {.technical = "select between 1 and 100 assets", .display = "Select between 1 and 100 items to delete",
     .action = kChangeSelection},
    {.technical = "asset IDs must be unique", .display = "The selection names an item twice", .action = kRefreshPageAction},
    {.technical = "all assets must belong to the same folder/source",
     .display = "Items of different folders cannot be deleted together", .action = kChangeSelection},
    {.technical = "recovery batch exceeds 64 MiB; select fewer assets",
     .display = "These items carry too much library data to be deleted at once", .action = "Select fewer items and try again"},
    {.technical = "asset recovery data exceeds safe batch size; manage this item separately",
     .display = kTooLargeToKeep, .action = kManageYourself},
    {.technical = kMediaGoneText, .display = "This item is no longer in the library", .action = kRefreshPageAction},
    {.technical = "asset is unavailable on this device", .display = "This item is no longer in the library",
     .action = kRefreshPageAction},
    {.technical = "selection contains favorites; explicitly include favorites or change the selection",
     .display = "The selection contains favorites", .action = "Include the favorites, or take them out of the selection"},
    {.technical = kRelatedFileText, .display = "{{name}} belongs with this file and is not selected",
     .action = "Select it too, or move it out of the folder first", .value_from_cause = "name"},
    {.technical = "OneDrive originals are read-only. Delete the original in OneDrive, then sync Zelm.",
     .display = "OneDrive originals cannot be deleted here", .action = "Delete the original in OneDrive, then sync Zelm"},
    {.technical =
         "Apple Photos deletion must use the native Photos preview/apply workflow; cached files are not originals.",
     .display = "Pictures of the Apple Photos library are deleted in Photos",
     .action = "Delete them in Photos, then sync Apple Photos in Zelm"},
    // The originals.
    {.technical = "asset changed since preview; preview again", .display = kChangedSincePreview, .action = kPreviewAgain},
    {.technical = "asset changed before deletion", .display = kChangedSincePreview, .action = kPreviewAgain},
    {.technical = "asset changed before deletion; originals were not removed", .display = kChangedSincePreview,
     .action = kPreviewAgain},
    {.technical = "asset changed while preparing deletion", .display = kChangedSincePreview, .action = kPreviewAgain},
    {.technical = "original is not a regular file", .display = kNotPlainFile, .action = kManageYourself},
    {.technical = "symbolic-link originals must be managed manually", .display = kNotPlainFile, .action = kManageYourself},
    {.technical = "original is missing or unavailable", .display = kFileUnavailable, .action = kConnectDrive},
    {.technical = "original cannot be read", .display = kFileUnavailable, .action = kConnectDrive},
    {.technical = "cannot list the original's folder", .display = kOriginalFolderUnavailable, .action = kConnectDrive},
    {.technical = "original drive is unavailable", .display = kOriginalFolderUnavailable, .action = kConnectDrive},
    {.technical = "original folder is offline or unavailable", .display = kOriginalFolderUnavailable, .action = kFolderWritable},
    // The recovery folder.
    {.technical = "cannot create recovery directory; original was not deleted",
     .display = "The recovery folder cannot be made beside this file, so nothing was deleted", .action = kFolderWritable},
    {.technical = "cannot move original into recovery; no permanent deletion attempted",
     .display = "A file could not be moved into its recovery folder, so nothing was deleted", .action = kFolderWritable},
    {.technical = "recovery directory is unsafe", .display = kTrashUnsafe, .action = kTrashNameTaken},
    {.technical = "recovery directory was redirected", .display = kTrashUnsafe, .action = kTrashNameTaken},
    {.technical = "recovery directory is unavailable",
     .display = "The recovery folder beside this file is missing or cannot be read", .action = kConnectDrive},
    {.technical = "invalid recovery identity", .display = kDamagedRecord, .action = kDefaultAction},
    {.technical = "recovery paths must be absolute", .display = kDamagedRecord, .action = kDefaultAction},
    {.technical = "recovery path does not match its journal entry", .display = kDamagedRecord, .action = kDefaultAction},
    {.technical = "original has no parent directory", .display = kDamagedRecord, .action = kDefaultAction},
    {.technical = "original has no filename", .display = kDamagedRecord, .action = kDefaultAction},
    // Restore.
    {.technical = kUnknownRecoveryText, .display = kUnknownRecoveryText, .action = kRefreshPageAction},
    {.technical = "This file was permanently removed after 30 days and can no longer be restored",
     .display = "This file was permanently removed after 30 days and can no longer be restored", .action = ""},
    {.technical = "recovery copy is missing", .display = "The recovery copy of this file is missing", .action = kCopyInTrash},
    {.technical = "recovery copy changed; refusing unsafe restore",
     .display = "The recovery copy changed since the deletion, so it was not restored", .action = kCopyInTrash},
    {.technical = "Recovery state changed; refresh before restoring",
     .display = "This item changed while it was being restored", .action = kRefreshPageAction},
    {.technical = "original path is occupied; refusing to overwrite it",
     .display = "Another file now has this file's name, so nothing was overwritten",
     .action = "Move or rename the file that has taken its place, then restore again"},
    {.technical = "metadata has changed since deletion; recovery cannot overwrite current records",
     .display = "The library's records changed since the deletion, so they cannot be put back", .action = kCopyInTrash},
    {.technical = kRestoreFolderGoneText,
     .display = "This file's folder is no longer in the library, so it cannot be restored there",
     .action = "Its copy stays at {{path}} until it is permanently removed; move it back yourself if you need it",
     .value_from_cause = "path"},
    {.technical = kPhotosRestoreInstructions, .display = "Items deleted from Apple Photos are restored in Photos",
     .action = "Open Photos > Recently Deleted and recover them there, then sync Apple Photos in Zelm"},
    {.technical = "The OneDrive library is not available in this build",
     .display = "The OneDrive library is not available in this build", .action = ""},
    {.technical = "Apple Photos is not supported in this build", .display = "Apple Photos is not supported in this build",
     .action = ""},
    // History and undo.
    {.technical = "invalid history page", .display = "This page of the history does not exist", .action = kRefreshPageAction},
    {.technical = "unsupported organization recovery kind", .display = kCannotUndo, .action = ""},
    {.technical = "organization recovery exceeds safe item size", .display = kCannotUndo, .action = ""},
    {.technical = "organization changed since this action; undo newer changes first",
     .display = "This picture was changed again since", .action = "Undo the newer changes first"},
    {.technical = "face detections changed; cannot restore obsolete labels",
     .display = "The faces found in this picture changed since, so the old names cannot be put back",
     .action = "Name the faces again on the People page"},
    {.technical = kCollectionGoneText, .display = kCollectionGoneText, .action = kUndoRefusedAction},
    {.technical = kGroupGoneText, .display = kGroupGoneText, .action = kUndoRefusedAction},
    {.technical = kPersonGoneText, .display = kPersonGoneText, .action = kUndoRefusedAction},
};

// A failure with no sentence at all.
constexpr CauseText kUnlistedCause{.technical = {}, .display = "The recovery operation could not be completed",
                                   .action = kDefaultAction};

// Null for a failure this subsystem has no words for: the sentence of a subsystem it hands work
// to (a Photos deletion, the OneDrive library), or a database error.
const CauseText* cause_text_of(std::string_view technical) {
  // A linear scan is enough, as this runs only once something has failed.
  for (const auto& c : kCauseTexts)
    if (c.technical == technical) return &c;
  // An empty message gets general words, because passing it on would show the user a blank
  // sentence. A non-empty one that is not listed returns null, which tells the caller to show it
  // unchanged.
  return technical.empty() ? &kUnlistedCause : nullptr;
}

// Runs `body` on a fresh connection to the library, which is dropped afterwards without
// reporting a close failure. The opener's own record is the answer when it fails.
Result<nlohmann::json> with_library(const AppServices& services,
                                    const std::function<Outcome<nlohmann::json>(db::Db&)>& body) {
  auto opened = db::open_library_database(services.library_dir);
  if (!opened) return opened.error();
  // Failures arrive in two ways: returned by `body` as an Outcome, or thrown, for instance by
  // args.at() on a missing argument or get<>() on one of the wrong type. Both end as a
  // "media_recovery" record, so command bodies can read their arguments inside `body` without a
  // try of their own.
  try {
    auto done = body(opened.value());
    if (!done) return media_recovery_error(done.error());
    return std::move(done.value());
  } catch (const std::exception& e) {
    return media_recovery_error(ContextError(e.what()));
  }
}

// Maps an image or video row id to the id of its media asset, which the plan functions work with.
// Any kind other than "video" is looked up as an image. A query that throws comes back as a failed
// Outcome through guarded.
Outcome<std::string> asset_for_legacy(db::Db& db, const std::string& media_kind, std::int64_t id) {
  return guarded([&] {
    auto row = db.prepare(media_kind == "video"
                              ? "SELECT id FROM media_assets WHERE legacy_video_id = ?1 AND deleted_at IS NULL"
                              : "SELECT id FROM media_assets WHERE legacy_image_id = ?1 AND deleted_at IS NULL");
    row.bind(1, id);
    // Assets already marked deleted are filtered out by the query, so deleting the same item twice
    // ends here the second time. The user reads the row for kMediaGoneText; the cause, such as "no
    // image 42", only adds detail to the full text.
    if (!row.step()) throw Failure(std::string(kMediaGoneText), fmt::format("no {} {}", media_kind, id));
    return row.column_text(0);
  });
}

}  // namespace

// Only the outermost message picks the wording, while full_text() carries the whole chain. A
// caller that wraps a failure in another context() therefore changes which row is found.
AppError media_recovery_error(const ContextError& error) {
  const CauseText* found = cause_text_of(error.message());
  if (!found) {
    // Passed on as it is: the Photos and OneDrive hand-offs write their sentences for the user,
    // and a database error is best shown as the database gave it.
    return make_app_error(error.full_text(), "media_recovery", {}, "Recovery operation failed", error.message(),
                          kDefaultAction);
  }
  const CauseText& text = *found;
  AppError record = make_app_error(error.full_text(), "media_recovery", {}, "Recovery operation failed", text.display,
                                   text.action);
  // chain()[0] is the message just looked up and chain()[1] the cause that guarded put beneath it.
  // A failure thrown without a cause has a chain of one, so there is nothing to fill the
  // placeholder with.
  if (!text.value_from_cause.empty() && error.chain().size() > 1) {
    const std::string& cause = error.chain()[1].text;
    // With "name", a cause of /pics/a.jpg is cut to a.jpg and stored under values["name"], so the
    // text "{{name}} belongs with this file and is not selected" can be shown with a.jpg in it.
    // With "path" the cause is kept whole.
    record.values[std::string(text.value_from_cause)] =
        display_text(text.value_from_cause == "name" ? std::filesystem::path(cause).filename().string() : cause);
  }
  return record;
}

// Goes through the same preview and apply as a selection made in the front end, so the checks made
// there hold for a single item too. The steps depend on each other: asset id, then plan, then
// apply, and the first failure ends the call.
Outcome<nlohmann::json> delete_single_media(db::Db& db, const std::string& media_kind, std::int64_t id) {
  auto asset = asset_for_legacy(db, media_kind, id);
  if (!asset) return asset.error();
  auto preview = preview_media_delete(db, {asset.value()});
  if (!preview) return preview.error();
  const auto& plan = preview.value();
  // contains() has to come first, because operator[] on a const json object is undefined for a
  // missing key. Testing for a string as well keeps the get below from throwing, so the caller
  // gets a failed Outcome as in the steps above.
  if (!plan.contains("plan_id") || !plan["plan_id"].is_string())
    return ContextError("the deletion preview did not produce a plan to apply");
  // The `true` includes favorites: nobody sees the preview here, so there is no point at which the
  // user could be asked about them.
  return apply_media_delete(db, plan["plan_id"].get<std::string>(), true);
}

Result<void> delete_legacy_media(const std::filesystem::path& library_dir, const std::string& media_kind,
                                 std::int64_t id) {
  // Uses the same rule as asset_for_legacy, where whatever is not "video" counts as an image, so
  // the record names the operation that was actually tried.
  const std::string operation = media_kind == "video" ? "delete_video" : "delete_image";
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  auto done = delete_single_media(opened.value(), media_kind, id);
  // The user-facing words are fixed here and do not depend on the cause; kCauseTexts is not
  // consulted. What went wrong is found only in the full text of the chain.
  if (!done)
    return make_app_error(done.error().full_text(), operation, {}, "Failed to move original into recovery",
                          "Could not complete deletion operation", "Please check file permissions and try again");
  // The connection is given up to close_database and its result becomes the answer, so a failed
  // close reaches the caller, unlike in with_library.
  return db::close_database(std::move(opened.value()));
}

void register_recovery_commands(CommandBodies& bodies) {
  // Hands the image code a function to call rather than having it call into recovery directly. The
  // library directory is looked up when a deletion runs, not at registration, so registering does
  // not need it to be known yet.
  images::set_legacy_media_deleter([](const std::string& media_type, std::int64_t id) {
    return delete_legacy_media(library_dir::app_data_dir(), media_type, id);
  });

  bodies.add("preview_media_deletion", [](AppServices& services, const nlohmann::json& args) {
    // The return type is spelled out because the body returns both a bare error and an Outcome,
    // which could not be deduced to one type.
    return with_library(services, [&](db::Db& db) -> Outcome<nlohmann::json> {
      std::vector<std::string> assets;
      // Images come first, then videos, each in the order given. Both keys must be present, if
      // only as empty arrays, since at() throws on a missing one: {"imageIds":[3,5],"videoIds":[]}
      // looks up two images and no video.
      for (const auto& [key, kind] : {std::pair{"imageIds", "image"}, std::pair{"videoIds", "video"}}) {
        for (const auto& id : args.at(key)) {
          auto asset = asset_for_legacy(db, kind, id.get<std::int64_t>());
          // One id that cannot be resolved fails the whole preview, so the user is never shown a
          // plan that silently leaves out part of the selection.
          if (!asset) return asset.error();
          assets.push_back(std::move(asset.value()));
        }
      }
      return preview_media_delete(db, assets);
    });
  });
  bodies.add("apply_media_deletion", [](AppServices& services, const nlohmann::json& args) {
    return with_library(services, [&](db::Db& db) {
      // Takes the plan id from an earlier preview, not a list of items, so what is deleted is what
      // that preview covered. Whether favorites may go is passed on as the user's explicit choice.
      return apply_media_delete(db, args.at("planId").get<std::string>(), args.at("includeFavorites").get<bool>());
    });
  });
  bodies.add("recovery_history", [](AppServices& services, const nlohmann::json& args) {
    return with_library(services, [&](db::Db& db) -> Outcome<nlohmann::json> {
      const std::int64_t offset = args.at("offset").get<std::int64_t>();
      const std::int64_t limit = args.at("limit").get<std::int64_t>();
      // The flag is optional. Only a boolean true asks the cloud; an absent key, null or a string
      // such as "true" reads the local history.
      const auto cloud = args.find("cloud");
      if (cloud != args.end() && cloud->is_boolean() && cloud->get<bool>())
        return recovery_services().cloud->submit_cloud_command(db, "library.history",
                                                               {{"offset", offset}, {"limit", limit}});
      return library_history_page(db, limit, offset);
    });
  });
  // Restores a trash entry or undoes an edit, here or in the cloud, depending on where the id is
  // recorded. Listeners are told only after the work has succeeded and with_library has dropped
  // its connection.
  bodies.add("restore_recovery", [](AppServices& services, const nlohmann::json& args) -> Result<nlohmann::json> {
    const std::string id = args.at("recoveryId").get<std::string>();
    // Carries a cloud failure out past with_library, which would otherwise turn it into a
    // "media_recovery" record.
    std::optional<ContextError> cloud_failure;
    auto restored = with_library(services, [&](db::Db& db) -> Outcome<nlohmann::json> {
      // An id listed in cloud_command_refs as 'history' belongs to the cloud library; any other is
      // taken to be local. EXISTS gives 0 or 1 rather than no row, and a failing query becomes an
      // error instead of being read as "local".
      auto is_cloud = guarded([&] {
        return db.query_int64("SELECT EXISTS(SELECT 1 FROM cloud_command_refs WHERE id=?1 AND kind='history')", id)
                   .value_or(0) != 0;
      });
      if (!is_cloud) return is_cloud.error();
      if (!is_cloud.value()) return restore_recovery_entry(db, id);
      auto answer = recovery_services().cloud->submit_cloud_command(db, "media.restore", {{"recovery_id", id}});
      if (!answer) {
        // The null returned next counts as success for with_library and is never handed on: the
        // test of cloud_failure after the call replaces it with the real error.
        cloud_failure = answer.error();
        return nlohmann::json(nullptr);
      }
      return answer;
    });
    // Has to be tested before the events are sent. `restored` holds a successful null in this
    // case, so its own check would let the failure through.
    if (cloud_failure)
      return network::remote_request_error(*cloud_failure, "cloud_library_edit", "Could not update the OneDrive library",
                                  "Reconnect and refresh the library before retrying");
    if (!restored) return restored;
    // An undone group or face edit queued its extension job; the worker picks it up now.
    if (services.queue) services.queue->wake_queue_worker();
    // Both events go out for local and cloud restores alike, since either can change what folders
    // and library views show.
    services.events->emit("folder-changed", nullptr);
    services.events->emit("library-changed", nullptr);
    return restored;
  });
}

}  // namespace kestrova::recovery
