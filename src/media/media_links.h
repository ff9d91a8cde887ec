// Acting on one media file of the gallery: opening it with the system's default application
// (`xdg-open`, started with an argument vector, never through a shell), copying a decoded image
// to the clipboard, and following a media link (an asset id) to wherever the asset is available.
// Also the registration of every command of the media-access side of the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_services.h"
#include "base/types.h"
#include "library/db.h"

namespace kestrova {
class AppHandle;
class CommandBodies;
}

namespace kestrova::media_links {

// Starts a program with `argv` (argv[0] looked up on PATH) without waiting for it; the failure
// text when it could not be started. Tests replace it to record the argument vectors.
using ProgramLauncher = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
void set_program_launcher(ProgramLauncher launcher);  // an empty function restores posix_spawn
std::optional<std::string> launch_program(const std::vector<std::string>& argv);

// 8-bit RGBA rows, top to bottom.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
// The shell's clipboard service (GTK in the desktop window, a recorder in tests): the failure
// text, or nothing when the image is on the clipboard. Without one, copies fail.
using ClipboardWriter = std::function<std::optional<std::string>(const ClipboardImage& image)>;
void set_clipboard_writer(ClipboardWriter writer);

// Copied images are at most 1280 pixels on their longer side (4000 × 3000 → 1280 × 960,
// 6000 × 4000 → 1280 × 853: the computed side is truncated).
inline constexpr std::uint32_t kClipboardMaxSide = 1280;
struct CopySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
CopySize clipboard_size(std::uint32_t width, std::uint32_t height);

Result<void> open_image(const std::filesystem::path& library_dir, const std::string& path);
Result<void> open_video(const std::filesystem::path& library_dir, const std::string& path);
Result<void> copy_image_to_clipboard(const std::filesystem::path& library_dir, const std::string& image_path);

// The viewer notifier of the shell: emits "open-cloud-media" with the payload and brings the
// window forward. Installed once; a second install is ignored. Callable from any thread.
using ViewerNotifier = std::function<std::optional<std::string>(const nlohmann::json& payload)>;
void install_viewer_notifier(ViewerNotifier notifier);
// The shell's notifier from its event sink and window handle: emits "open-cloud-media", then
// shows and focuses the window `main` (a failure to show it is ignored).
void install_shell_viewer_notifier(std::shared_ptr<EventSink> events, std::shared_ptr<AppHandle> app);

enum class AssetAvailability { Local, Remote, Missing, Deleted };
std::string_view availability_text(AssetAvailability availability);

struct MediaLinkAvailability {
  std::string asset_id;
  std::optional<std::string> media_type;
  std::optional<std::string> locator;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  AssetAvailability availability = AssetAvailability::Missing;
};
// {"asset_id", "availability", "media_type", "locator", "device_id", "device_name"}.
nlohmann::ordered_json to_json_value(const MediaLinkAvailability& link);

// Works out where the asset is and opens it: a file of this device inside one of its library
// folders with xdg-open; an Apple Photos asset of this device or a OneDrive asset in the
// application's viewer. Throws std::runtime_error with the message the link's user sees.
MediaLinkAvailability open_media_asset(db::Db& db, const std::filesystem::path& library_dir,
                                       const std::string& asset_id);

Result<MediaLinkAvailability> open_synced_asset(const std::filesystem::path& library_dir, const std::string& asset_id);

// list_images, list_videos, open_image, open_video, copy_image_to_clipboard, open_synced_asset.
void register_media_access_commands(CommandBodies& bodies);

}  // namespace kestrova::media_links
