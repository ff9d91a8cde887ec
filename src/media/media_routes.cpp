/*
 * Answers the window's media requests: `asset` from local files, other schemes through the handler
 * installed for them. For `asset`, serve hands AssetScope::allows to media_schemes::serve_file as
 * the check on the path, then swaps the answer for a JPEG when the web view cannot decode the
 * picture. Scope and handlers sit in two process-wide tables, each behind its own shared mutex.
 * Setters lock exclusively, requests lock shared, and callbacks are copied out and run after the
 * lock is released. The setters may be called in any order, and later requests see the change.
 */
#include "media/media_routes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"
#include "media/image_decoding.h"
#include "media/imaging.h"

namespace kestrova::media_routes {
namespace {

namespace fs = std::filesystem;

// The state behind AssetScope, which has no data members of its own, so its instances share this
// one. library_dir, denied and allowed keep paths as they were given; library_files holds resolved
// ones, because it is searched by equality and not by containment.
struct ScopeState {
  mutable std::shared_mutex mutex;
  fs::path library_dir;
  std::vector<fs::path> denied;
  std::vector<fs::path> allowed;
  std::function<std::vector<fs::path>()> folder_source;
  std::set<fs::path> library_files;  // canonical
};

// A function-local static is built once, on first use, even when several threads arrive together,
// so no start-up call is needed before a setter or a request.
ScopeState& scope_state() {
  static ScopeState state;
  return state;
}

// One handler for each scheme name. std::less<> lets a string_view be looked up without building a
// std::string first.
struct HandlerTable {
  std::shared_mutex mutex;
  std::map<std::string, media_schemes::Handler, std::less<>> handlers;
};

HandlerTable& handler_table() {
  static HandlerTable table;
  return table;
}

}  // namespace

// Paths are compared as spelled, so picking the same one again does not lengthen the list that
// allows walks. An empty path is dropped before it can become a root.
void AssetScope::allow(const fs::path& path) {
  if (path.empty()) return;
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  if (std::find(s.allowed.begin(), s.allowed.end(), path) == s.allowed.end()) s.allowed.push_back(path);
}

// Replaces the earlier directory. An empty path switches off the library branch in allows.
void AssetScope::set_library_dir(const fs::path& dir) {
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.library_dir = dir;
}

void AssetScope::deny(const fs::path& dir) {
  if (dir.empty()) return;
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  if (std::find(s.denied.begin(), s.denied.end(), dir) == s.denied.end()) s.denied.push_back(dir);
}

void AssetScope::set_folder_source(std::function<std::vector<fs::path>()> source) {
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.folder_source = std::move(source);
}

// The first rule that matches decides: library directory, denied directories, picked paths,
// library folders. With /lib as the library and / picked, /lib/thumbnails/1.jpg passes, while
// /lib/data.db is refused unless it was admitted as a single file, because a path below /lib does
// not get as far as the picked roots.
bool AssetScope::allows(const fs::path& path) const {
  ScopeState& s = scope_state();
  std::vector<fs::path> roots;
  std::vector<fs::path> denied;
  fs::path library;
  std::function<std::vector<fs::path>()> source;
  {
    // Copied so that the lock is free during the path checks and the call of source(), which may
    // be slow or may itself use the setters; calling it with the lock held could deadlock.
    std::shared_lock lock(s.mutex);
    roots = s.allowed;
    denied = s.denied;
    library = s.library_dir;
    source = s.folder_source;
  }
  // The library directory decides alone for what lies below it.
  if (!library.empty() && media_schemes::path_is_inside(path, library)) {
    for (std::string_view served : kServedLibraryFolders) {
      if (media_schemes::path_is_inside(path, library / served)) return true;
    }
    // Admitted files are stored resolved, so the request is resolved before the lookup, whatever
    // its spelling. A path that cannot be resolved, such as a missing file, is refused. The set is
    // read at this moment and not from the copy above, so a file forgotten meanwhile no longer
    // passes.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return false;
    std::shared_lock lock(s.mutex);
    return s.library_files.count(canonical) > 0;
  }
  // Tested before the roots, so that picking a parent does not open a denied directory: with
  // /home/u picked and /home/u/logs denied, /home/u/logs/a.png is refused.
  for (const fs::path& dir : denied) {
    if (media_schemes::path_is_inside(path, dir)) return false;
  }
  for (const fs::path& root : roots) {
    if (media_schemes::path_is_inside(path, root)) return true;
  }
  // The folder source comes last, so a request settled by an earlier rule does not pay for the
  // call.
  if (!source) return false;
  for (const fs::path& folder : source()) {
    if (!folder.empty() && media_schemes::path_is_inside(path, folder)) return true;
  }
  return false;
}

// canonical needs an existing file, so call this after the file is on disk; one that cannot be
// resolved is silently not admitted.
void AssetScope::allow_library_file(const fs::path& file) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return;
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.library_files.insert(canonical);
}

void AssetScope::forget_library_file(const fs::path& file) {
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  // The file may be deleted before it is forgotten, and canonical fails on a missing path.
  // weakly_canonical resolves the part that still exists and appends the rest, which gives the key
  // stored at admission as long as the directories have not changed.
  if (ec) canonical = fs::weakly_canonical(file, ec);
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.library_files.erase(canonical);
}

void AssetScope::clear_for_tests() {
  ScopeState& s = scope_state();
  std::unique_lock lock(s.mutex);
  s.allowed.clear();
  s.denied.clear();
  s.library_dir.clear();
  s.folder_source = nullptr;
  s.library_files.clear();
}

AssetScope& asset_scope() {
  static AssetScope scope;
  return scope;
}

// Replaces a handler already installed for the scheme. An entry for "asset" would not be reached,
// since serve answers that scheme before it looks here.
void set_scheme_handler(std::string_view scheme, media_schemes::Handler handler) {
  HandlerTable& t = handler_table();
  std::unique_lock lock(t.mutex);
  if (handler) t.handlers[std::string(scheme)] = std::move(handler);
  else t.handlers.erase(std::string(scheme));
}

bool needs_display_rendition(const fs::path& path) {
  const std::string type = media_schemes::content_type_for(path);
  return type == "image/heic" || type == "image/heif" || type == "image/tiff";
}

DisplayRendition display_rendition(const std::string& path, const std::string& ext) {
  if (ext == "heic" || ext == "heif") {
    // No value means that this route does not apply, and the general decoder below takes over. A
    // value that holds an error is final and is not tried again.
    if (auto made = image_decoding::heif_as_jpeg(path, kDisplaySide, kDisplayQuality)) {
      if (!made->ok()) return {"", made->error().display_message};
      return {std::string(made->value().begin(), made->value().end()), ""};
    }
  }
  auto decoded = image_decoding::read_local_image(path, ext);
  if (!decoded.ok()) return {"", decoded.error().display_message};
  imaging::Image image = std::move(decoded->image);
  // Only a larger picture is reduced: enlarging a small one would send the view more pixels than
  // the file holds.
  const double factor = std::min({1.0, double(kDisplaySide) / image.width, double(kDisplaySide) / image.height});
  // For 10000x5000 the factor is 0.8192, which gives 8192x4096. The lower bound keeps very thin
  // pictures alive: 20000x1 has the factor 0.4096, its height rounds to 0 and is raised to 1.
  auto fit = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v * factor), 1.0, double(kDisplaySide)));
  };
  const std::uint32_t width = fit(image.width);
  const std::uint32_t height = fit(image.height);
  std::vector<std::uint8_t> jpeg;
  std::string error;
  bool encoded = false;
  // At unchanged size the resampling is skipped. Both branches flatten onto white first, because
  // JPEG has no transparency.
  if (width == image.width && height == image.height) {
    encoded = imaging::encode_jpeg(imaging::flatten(std::move(image), imaging::kWhite), kDisplayQuality, jpeg, error);
  } else {
    imaging::Image scaled = imaging::resize(image, width, height, imaging::Filter::Box);
    encoded = imaging::encode_jpeg(imaging::flatten(std::move(scaled), imaging::kWhite), kDisplayQuality, jpeg, error);
  }
  if (!encoded) return {"", error.empty() ? std::string("Could not encode image") : error};
  return {std::string(jpeg.begin(), jpeg.end()), ""};
}

namespace {

// The file answer of a picture the web view cannot decode, turned into its rendition. A range is
// ignored: the rendition is one small body, never read in parts.
media_schemes::Response rendition_response(const media_schemes::Response& file) {
  // Decoded through the descriptor that was checked, not by its name again: a name can be
  // swapped for another file between the check and the read.
  const std::string ext = image_decoding::lowercase_extension(file.file->path().string());
  // The /proc path has no extension, so the format must come from the file's own name. The
  // descriptor has to stay open until decoding ends; `file` holds it for the whole call.
  DisplayRendition made = display_rendition(fmt::format("/proc/self/fd/{}", file.file->fd()), ext);
  media_schemes::Response out;
  if (!made.error.empty()) {
    logging::module_logger("media_routes")->warn("Could not make a display rendition of {}: {}", file.file->path().string(), made.error);
    out.status = 422;
    out.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
    out.body = std::move(made.error);
    return out;
  }
  out.status = 200;
  out.headers = {{"Content-Type", "image/jpeg"}};
  out.body = std::move(made.jpeg);
  return out;
}

}  // namespace

media_schemes::Response serve(const media_schemes::Request& request) {
  if (request.scheme == "asset") {
    media_schemes::Request whole = request;
    // The range counts bytes of the rendition's body, not of the stored original, so it is dropped
    // before the file is served.
    if (needs_display_rendition(request.argument)) whole.range.reset();
    auto response = media_schemes::serve_file(whole, [](const fs::path& p) { return asset_scope().allows(p); });
    if (response.status == 403) {
      logging::module_logger("media_routes")->warn("Refused an asset request outside the library: {}", request.argument);
    }
    if (response.file && needs_display_rendition(response.file->path())) return rendition_response(response);
    return response;
  }
  // The handler is copied under the lock and called after it, so a slow one does not hold up
  // set_scheme_handler, and one removed meanwhile still finishes its request.
  media_schemes::Handler handler;
  {
    HandlerTable& t = handler_table();
    std::shared_lock lock(t.mutex);
    if (auto it = t.handlers.find(request.scheme); it != t.handlers.end()) handler = it->second;
  }
  return handler ? handler(request) : media_schemes::not_available(request);
}

}  // namespace kestrova::media_routes
