/*
 * Answers whether folders and images belong to OneDrive or Apple Photos by reading rows of the
 * shared database, and fetches local copies of their originals through the resolver the media code
 * offers. The second half keeps one process-wide OneDrive route behind a mutex, empty until it is
 * set.
 */
#include "exports/library_links.h"

#include <mutex>

#include "exports/onedrive_route.h"

namespace kestrova::library_links {

std::optional<std::string> cloud_source_for_folder(db::Db& conn, std::int64_t folder_id) {
  return conn.query_text(
      "SELECT id FROM media_sources WHERE legacy_folder_id = ?1 AND device_id = 'cloud:onedrive' "
      "AND deleted_at IS NULL",
      folder_id);
}

std::optional<std::string> cloud_asset_id_for_image(db::Db& conn, std::int64_t image_id) {
  return conn.query_text(
      "SELECT id FROM media_assets WHERE legacy_image_id = ?1 AND device_id = 'cloud:onedrive' "
      "AND deleted_at IS NULL",
      image_id);
}

bool apple_photos_source_exists(db::Db& conn, std::int64_t folder_id) {
  return conn.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_sources WHERE folder_id = ?1)", folder_id)
             .value_or(0) != 0;
}

Outcome<image_decoding::LocalCopy> fetch_remote_original(const std::string& locator) {
  auto resolver = image_decoding::remote_original_resolver();
  // Searching at position 0 only makes this a prefix test. It picks the error message and nothing
  // else; the resolver gets the locator unchanged.
  const bool photos = locator.rfind("apple-photos:", 0) == 0;
  if (!resolver) {
    return ContextError(photos ? "Apple Photos is not supported in this build"
                               : "OneDrive media are not available in this build yet");
  }
  auto copy = resolver(locator);
  if (!copy.ok()) return ContextError(copy.error().display_message);
  return std::move(copy.value());
}

}  // namespace kestrova::library_links

namespace kestrova::exports {
namespace {
std::mutex route_mutex;
std::shared_ptr<OneDriveRoute>& installed_route() {
  static std::shared_ptr<OneDriveRoute> route;
  return route;
}
}  // namespace

void set_onedrive_route(std::shared_ptr<OneDriveRoute> route) {
  std::lock_guard lock(route_mutex);
  installed_route() = std::move(route);
}

// Returns a shared_ptr copy made under the lock, so a caller's route stays alive even if another
// thread replaces it meanwhile.
std::shared_ptr<OneDriveRoute> onedrive_route() {
  std::lock_guard lock(route_mutex);
  return installed_route();
}

}  // namespace kestrova::exports
