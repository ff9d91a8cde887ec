// Where the window's media requests go: `asset` to the local files the front end may show,
// `zelm` and `zelm-photos` to the handlers their subsystems install. Transport-neutral: the
// GTK window calls `serve` on a worker thread and streams what it answers.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "media/media_schemes.h"

namespace kestrova::media_routes {

// The files `asset` may serve: everything at or below the library directory, the library's
// folders and the paths the user picked in a dialog (compared after resolving links, so a link
// inside a folder that leads out of it is refused). Process-wide; safe from any thread.
class AssetScope {
 public:
  // The library directory, and each path picked in an open dialog (a file or a directory).
  void allow(const std::filesystem::path& path);
  // The library's folders, asked on every request so that added and removed folders count at
  // once. Installed by the folders subsystem.
  void set_folder_source(std::function<std::vector<std::filesystem::path>()> source);
  bool allows(const std::filesystem::path& path) const;
  void clear_for_tests();
};
AssetScope& asset_scope();

// Installs the content handler of "zelm" (OneDrive media) or "zelm-photos" (Photos media); an
// empty handler removes it.
void set_scheme_handler(std::string_view scheme, media_schemes::Handler handler);

// Answers one request. Blocking: call it on a worker thread, never on the UI thread. A scheme
// without a handler answers "not available" (503).
media_schemes::Response serve(const media_schemes::Request& request);

}  // namespace kestrova::media_routes
