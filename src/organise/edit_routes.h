// The road every collection, favourite and group edit takes, and the two neighbours it asks on
// the way: the OneDrive library (is this a cloud object? then the edit becomes a cloud library
// command) and the Apple Photos mirror (which organisation jobs did the edit queue?).
//
// Road of one edit: open a connection → offer the edit to the OneDrive route (no lock held) →
// BEGIN IMMEDIATE → list the pending Photos jobs → store operation → list the Photos jobs the
// edit added → COMMIT → settle those jobs → close. The store operations run inside the
// transaction and never commit or roll back themselves, so an edit, its history entry and its
// extension job land together or not at all.
//
// The app installs the real neighbours when the OneDrive and Photos subsystems land; the defaults
// answer for a build without them: nothing is a OneDrive object, and no Photos job exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "base/types.h"
#include "library/db.h"

namespace kestrova::organise {

// A refused store operation. The message is the outermost context sentence; a wrapped database
// failure follows it after ": ", so the log keeps the whole chain.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refusal the user can act on, such as an empty name or a folder or group deleted meanwhile:
// the answer carries its own words instead of the operation's general failure. The message is
// the log's.
class RefusedEdit : public StoreError {
 public:
  RefusedEdit(std::string display, std::string action, const std::string& detail)
      : StoreError(detail), display_(std::move(display)), action_(std::move(action)) {}
  const std::string& display() const { return display_; }
  const std::string& action() const { return action_; }

 private:
  std::string display_;
  std::string action_;
};

inline constexpr std::string_view kCollectionNameEmpty = "A collection name cannot be empty";
inline constexpr std::string_view kGroupNameEmpty = "A group name cannot be empty";
inline constexpr std::string_view kEnterNameAction = "Enter a name and try again";
inline constexpr std::string_view kFolderGoneText = "This folder no longer exists";
inline constexpr std::string_view kCollectionGoneNow = "This collection no longer exists";
inline constexpr std::string_view kGroupGoneNow = "This group no longer exists";
inline constexpr std::string_view kRefreshAction = "Refresh the page and try again";

// Refuses with the folder's absence when no folder has the id.
void check_folder_exists(db::Db& db, std::int64_t folder_id);

class CloudEditRoute {
 public:
  virtual ~CloudEditRoute() = default;
  // nullopt: nothing named in `args` is a OneDrive object, the edit is local. A value: the cloud
  // library accepted the command and this is its answer.
  virtual Outcome<std::optional<nlohmann::json>> cloud_library_edit(db::Db& db, const std::string& operation,
                                                                   const ErrorMetadata& args) = 0;
  // true: the item is a OneDrive replica row and the cloud command was sent.
  virtual Outcome<bool> set_cloud_favorite(db::Db& db, const std::string& media_type, std::int64_t item_id,
                                           bool favorite) = 0;
};

class PhotosOrganization {
 public:
  virtual ~PhotosOrganization() = default;
  virtual Outcome<nlohmann::json> pending_photos_operations(db::Db& db) = 0;
  // {"operations": [the jobs pending now that `earlier` did not list]}.
  virtual Outcome<nlohmann::json> new_pending_photos_operations(db::Db& db, const nlohmann::json& earlier) = 0;
  // After the caller's commit, never inside a transaction.
  virtual Outcome<nlohmann::json> settle_photos_operations(db::Db& db, const nlohmann::json& operations) = 0;
  virtual Outcome<void> queue_photos_favorite(db::Db& db, const std::string& media_type, std::int64_t item_id,
                                              bool favorite) = 0;
  virtual Outcome<void> run_photos_organization_jobs(db::Db& db) = 0;
};

struct OrganiseServices {
  std::shared_ptr<CloudEditRoute> cloud;
  std::shared_ptr<PhotosOrganization> photos;
};

OrganiseServices default_organise_services();
OrganiseServices organise_services();
// A null member keeps the current one.
void set_organise_services(OrganiseServices services);

// "apple_photos" / the failure's text / "Try again"; also the answer when an edit's task itself
// failed.
AppError apple_photos_error(const std::string& text);

// How one family names its failures.
struct EditRecords {
  std::string operation;  // the command's name
  ErrorMetadata metadata;
  std::string display;    // "Unable to update collection", …
  std::string begin_log;  // "Failed to start collection mutation"
  std::string apply_log;  // "Failed to apply collection mutation"
  std::string commit_log;
  // Favourites answer a failed BEGIN or COMMIT with the bare database record, and a failed store
  // operation under an operation name and texts of their own.
  bool bare_database_records = false;
  std::string apply_operation;
  std::string apply_display;
  std::string apply_action = std::string(kDefaultAction);
};

// Offers the edit to the OneDrive route: nullopt when it is local, else the route's answer.
using CloudOffer = std::function<Outcome<std::optional<nlohmann::json>>(db::Db& db)>;
// The store operation; throws StoreError or db::Error.
using StoreStep = std::function<void(db::Db& db)>;

// The road described at the top of this file. Success when the edit was committed locally or
// handed to the cloud.
Result<void> run_organization_edit(const std::filesystem::path& library_dir, const EditRecords& records,
                                   const CloudOffer& cloud, const StoreStep& store);

// Both ends stripped of Unicode white space (ASCII blanks and line breaks, NEL, no-break and
// the other Unicode spaces).
std::string trim_white_space(const std::string& text);

// The cloud route's answer for every family: the remote-request record of "cloud_library_edit".
AppError cloud_edit_error(const ContextError& cause);

// Runs an edit body as the blocking task of a command: an escaping exception is the task's own
// failure and answers the "apple_photos" record.
Result<nlohmann::json> as_edit_task(const std::function<Result<nlohmann::json>()>& body);

}  // namespace kestrova::organise
