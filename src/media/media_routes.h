// Where the window's media requests go: `asset` to the local files the front end may show,
// `zelm` and `zelm-photos` to the handlers their subsystems install. Transport-neutral: the
// GTK window calls `serve` on a worker thread and streams what it answers.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_schemes.h"

namespace kestrova::media_routes {

// The folders of the library directory that the front end loads media from: thumbnails, and
// the caches that OneDrive and Photos playback hand to the video viewer.
inline constexpr std::string_view kServedLibraryFolders[] = {"thumbnails", "playback-cache", "apple-photos-cache"};

// The files `asset` may serve: the library directory's media folders above, the library's
// folders and the paths the user picked in a dialog (compared after resolving links, so a link
// inside a folder that leads out of it is refused). Nothing else below the library directory is
// ever served, even when a library folder or a pick contains it: the page must never read
// data.db, mcp-service.json (with the MCP token) or the credential vault. Process-wide; safe
// from any thread.
class AssetScope {
 public:
  // The library directory: its media folders are served, the rest of it never.
  void set_library_dir(const std::filesystem::path& dir);
  // A directory never served, whatever contains it (the application's logs and web profile).
  void deny(const std::filesystem::path& dir);
  // Each path picked in an open dialog (a file or a directory).
  void allow(const std::filesystem::path& path);
  // The library's folders, asked on every request so that added and removed folders count at
  // once. Installed by the folders subsystem.
  void set_folder_source(std::function<std::vector<std::filesystem::path>()> source);
  // One file inside the library directory that the page may load while it is admitted (a
  // prepared OneDrive playback copy, for as long as its viewer is open).
  void allow_library_file(const std::filesystem::path& file);
  void forget_library_file(const std::filesystem::path& file);
  bool allows(const std::filesystem::path& path) const;
  void clear_for_tests();
};
AssetScope& asset_scope();

// Pictures the web view cannot decode (HEIC, HEIF, TIFF) reach it as a JPEG display rendition,
// reduced to fit kDisplaySide (smaller ones keep their size) at kDisplayQuality, the limit and
// quality of the rendition the OneDrive scheme sends for such originals. The file itself stays
// untouched for exports and downloads. JPEG, PNG, WebP, GIF, BMP and AVIF are decoded by the web
// view and go as stored.
inline constexpr std::uint32_t kDisplaySide = 8192;
inline constexpr int kDisplayQuality = 90;
bool needs_display_rendition(const std::filesystem::path& path);
// The rendition's JPEG bytes, or the reason the picture cannot be shown. `path` is decoded as
// the format `ext` names (see image_decoding::read_local_image).
struct DisplayRendition {
  std::string jpeg;
  std::string error;  // empty on success
};
DisplayRendition display_rendition(const std::string& path, const std::string& ext);

// Installs the content handler of "zelm" (OneDrive media) or "zelm-photos" (Photos media); an
// empty handler removes it.
void set_scheme_handler(std::string_view scheme, media_schemes::Handler handler);

// Answers one request. Blocking: call it on a worker thread, never on the UI thread. A scheme
// without a handler answers "not available" (503).
media_schemes::Response serve(const media_schemes::Request& request);

}  // namespace kestrova::media_routes
