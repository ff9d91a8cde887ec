/*
 * Opens library photos and videos in the desktop's default application or in the viewer, and
 * copies pictures to the clipboard. A path from the front end must lie inside a library folder
 * before a program is started for it or a local file is decoded; a synced asset is looked up by id
 * in the database instead, and its row decides between default application, viewer and refusal.
 * Starting programs, writing the clipboard and notifying the viewer go through replaceable
 * functions kept in globals under one mutex. Clipboard and viewer have no fallback, so those two
 * must be set before the commands that need them.
 */
#include "media/media_links.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/app_handle.h"
#include "base/descriptors.h"
#include "base/file_io.h"
#include "base/command_registry.h"
#include "library/records.h"
#include "media/image_decoding.h"
#include "media/images.h"
#include "media/imaging.h"
#include "media/media_content.h"
#include "media/media_listing.h"
#include "media/videos.h"

// POSIX leaves this declaration to the program. It is passed to the spawn call so that the child
// inherits the application's environment.
extern char** environ;

namespace kestrova::media_links {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards the three callbacks and the flag below. It is held only to store or copy a callback,
// never while one runs.
std::mutex g_mutex;
// Empty means that programs are started through spawn_detached.
ProgramLauncher g_launcher;
// Empty makes every clipboard copy fail with a message, since there is no built-in writer.
ClipboardWriter g_clipboard;
ViewerNotifier g_viewer;
// Kept apart from g_viewer because the first installation wins, whatever it holds.
bool g_viewer_installed = false;

// Starts a program without waiting for it and returns a message on failure, nothing on success.
// Success means only that the process was created: its exit status is discarded, so a program that
// starts and then finds no application for the file is not reported.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string("no program to start");
  std::vector<char*> args;
  // These pointers lead into argv's own strings, so argv must stay unchanged until the spawn call
  // returns. The null entry added after the loop marks the end of the list for the child.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  descriptors::close_beyond_standard(actions);
  // The default application must not start with the application's ignored SIGPIPE or blocked
  // signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  descriptors::default_signals_for_child(attr);
  pid_t pid = 0;
  // Searches PATH for a bare name such as "xdg-open". The error comes back as the return value and
  // not through errno, which is why rc is what gets turned into text below.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fmt::format("failed to start {}: {}", argv[0], std::strerror(rc));
  // Not waited for by the caller; a small reaper keeps the child from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is retried, and
    // any other result ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

// A path from the front end is opened only inside the library's folders; one that does not
// exist (yet) is judged by where it would be.
bool inside_library(const fs::path& library_dir, const std::string& path) {
  fs::path p(path);
  // A relative path would depend on the current directory, so it is refused outright.
  if (!p.is_absolute()) return false;
  std::error_code ec;
  // The link itself is examined and not its target, so a dangling link counts as existing and is
  // judged under its own name, not by its parent.
  if (fs::exists(fs::symlink_status(p, ec))) return media_content::is_library_media_path(library_dir, p);
  // Climbs to the nearest folder that exists. For /lib/a/b/c.jpg with only /lib present, it goes
  // from /lib/a/b to /lib/a to /lib, and /lib is what gets judged. The root ends the climb, as its
  // parent is itself.
  fs::path parent = p.parent_path();
  while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.root_path()) parent = parent.parent_path();
  return media_content::is_library_media_path(library_dir, parent);
}

// Shared body of open_image and open_video. A refused path and a program that fails to start give
// the same AppError apart from the cause text; op and display name the command to the user.
Result<void> open_in_default_app(const fs::path& library_dir, const std::string& path, const char* op,
                                 const char* display) {
  ErrorMetadata meta{{"path", path}};
  std::optional<std::string> failure;
  if (!inside_library(library_dir, path)) {
    failure = "the path is not inside a library folder";
  } else {
    failure = launch_program({"xdg-open", path});
  }
  if (failure) {
    return app_error_from_io(*failure, op, meta, "Failed to spawn explorer process", display,
                             "Please check if the file exists and try again");
  }
  return {};
}

// Tells whether this machine can show the locator itself. The 13 characters of "apple-photos:" are
// accepted by prefix alone, without touching the disk; anything else must be an existing regular
// file inside the library's folders.
bool is_local_locator(const fs::path& library_dir, const std::string& locator) {
  if (locator.size() >= 13 && locator.rfind("apple-photos:", 0) == 0) return true;
  std::error_code ec;
  return fs::is_regular_file(locator, ec) && media_content::is_library_media_path(library_dir, locator);
}

// Sends the gallery record behind an asset to the viewer and returns the payload sent, an object
// with the single key "image" or "video". Each failure is thrown, for open_synced_asset to turn
// into an AppError.
json open_in_viewer(db::Db& db, const fs::path& library_dir, const std::string& asset_id, const std::string& locator) {
  std::optional<std::int64_t> image_id, video_id;
  {
    // The inner block ends this statement before the record lookups below, which are given the
    // library folder and not this connection.
    auto q = db.prepare("SELECT legacy_image_id,legacy_video_id FROM media_assets WHERE id=?1");
    q.bind(1, asset_id);
    if (!q.step()) throw std::runtime_error("Query returned no rows");
    image_id = q.column_optional_int64(0);
    video_id = q.column_optional_int64(1);
  }
  // The image lookup takes a 32-bit id. Without this check 4294967297 would be cut down to 1 and a
  // different picture would open.
  auto fits_i32 = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if ((image_id && !fits_i32(*image_id)) || (video_id && !fits_i32(*video_id))) {
    throw std::runtime_error("legacy media id is out of range");
  }
  json payload;
  // An image id takes precedence when both are set. The image is fetched by that id, while a video
  // id only selects the branch and the record is found by locator.
  if (image_id) {
    auto image = images::get_image_by_id(library_dir, static_cast<std::int32_t>(*image_id));
    if (!image.ok()) throw std::runtime_error(fmt::format("{}: {}", image.error().method_name, image.error().display_message));
    const auto& i = image.value();
    // Values are matched by position, so their order must follow the record's own. The distance is
    // narrowed to float, and an absent one stays absent.
    ImageRecord record{i.id, i.path, i.hash, i.folder_id, i.is_optimized, i.is_indexed, i.face_processed,
                       i.distance ? std::optional<float>(static_cast<float>(*i.distance)) : std::nullopt,
                       i.thumbnail_path, i.created_at, i.modified_at};
    payload = json::object();
    // The record's JSON text is parsed again so that it nests as an object; assigned directly, it
    // would arrive as one quoted string.
    payload["image"] = json::parse(to_json_text(record));
  } else if (video_id) {
    auto video = videos::get_video_by_path(library_dir, locator);
    if (!video.ok()) throw std::runtime_error(fmt::format("{}: {}", video.error().method_name, video.error().display_message));
    const auto& v = video.value();
    VideoRecord record{v.id, v.path, v.hash, v.folder_id, v.is_indexed, v.thumbnail_path,
                       v.created_at, v.modified_at, v.duration, v.face_processed};
    payload = json::object();
    payload["video"] = json::parse(to_json_text(record));
  } else {
    // The asset row exists but has neither legacy id, so there is no gallery record to show.
    throw std::runtime_error("This item has not reached the local gallery yet; sync and retry");
  }
  ViewerNotifier notifier;
  {
    // Copied under the lock and called after it is released: the mutex is not recursive, so a
    // notifier that came back into these functions would otherwise deadlock.
    std::lock_guard lock(g_mutex);
    notifier = g_viewer;
  }
  if (!notifier) throw std::runtime_error("The Zelm viewer is not ready");
  if (auto failure = notifier(payload)) throw std::runtime_error(*failure);
  return payload;
}

}  // namespace

// Replaces the launcher for later calls; an empty one brings back spawn_detached.
void set_program_launcher(ProgramLauncher launcher) {
  std::lock_guard lock(g_mutex);
  g_launcher = std::move(launcher);
}

// Every program started here goes through this function, so a replaced launcher sees them all. It
// does not check paths; callers must have done so.
std::optional<std::string> launch_program(const std::vector<std::string>& argv) {
  ProgramLauncher launcher;
  {
    std::lock_guard lock(g_mutex);
    launcher = g_launcher;
  }
  return launcher ? launcher(argv) : spawn_detached(argv);
}

void set_clipboard_writer(ClipboardWriter writer) {
  std::lock_guard lock(g_mutex);
  g_clipboard = std::move(writer);
}

// Later calls are ignored without an error, so whoever installs first decides for the life of the
// process.
void install_viewer_notifier(ViewerNotifier notifier) {
  std::lock_guard lock(g_mutex);
  if (g_viewer_installed) return;
  g_viewer = std::move(notifier);
  g_viewer_installed = true;
}

// The lambda shares ownership of the sink and the application handle, so both stay alive as long
// as the notifier is stored.
void install_shell_viewer_notifier(std::shared_ptr<EventSink> events, std::shared_ptr<AppHandle> app) {
  install_viewer_notifier([events, app](const json& payload) -> std::optional<std::string> {
    if (!events) return std::string("the event sink is not ready");
    events->emit("open-cloud-media", payload);
    // The event has already gone out, so a window that cannot be shown does not turn the opening
    // into a failure.
    if (app) (void)app->show_main_window();
    return std::nullopt;
  });
}

// Fits a picture within kClipboardMaxSide on both sides while keeping its proportions; one that
// already fits is returned unchanged and never enlarged.
CopySize clipboard_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kClipboardMaxSide && height <= kClipboardMaxSide) return {width, height};
  float ratio = static_cast<float>(width) / static_cast<float>(height);
  CopySize size;
  // The longer side gets the limit and the other follows from the ratio. An oversized picture four
  // times as high as wide has ratio 0.25, so it becomes a quarter of the limit wide and the full
  // limit high.
  if (ratio < 1.0f) {
    size = {imaging::saturating_u32(ratio * static_cast<float>(kClipboardMaxSide)), kClipboardMaxSide};
  } else {
    size = {kClipboardMaxSide, imaging::saturating_u32(static_cast<float>(kClipboardMaxSide) / ratio)};
  }
  // An extreme aspect ratio truncates its short side to 0; a picture keeps at least one pixel.
  size.width = std::max<std::uint32_t>(size.width, 1);
  size.height = std::max<std::uint32_t>(size.height, 1);
  return size;
}

Result<void> open_image(const fs::path& library_dir, const std::string& path) {
  return open_in_default_app(library_dir, path, "open_image", "Unable to open the image in file explorer");
}

Result<void> open_video(const fs::path& library_dir, const std::string& path) {
  return open_in_default_app(library_dir, path, "open_video", "Unable to open the video in file explorer");
}

Result<void> copy_image_to_clipboard(const fs::path& library_dir, const std::string& image_path) {
  static constexpr std::string_view kOp = "copy_image_to_clipboard";
  ErrorMetadata meta{{"image_path", image_path}};
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  // These two prefixes name pictures that are not plain files, so the folder checks are skipped
  // and read_image resolves them. Any other text is treated as a local path.
  const bool remote = image_path.rfind("apple-photos:", 0) == 0 || image_path.rfind("zelm-cloud:", 0) == 0;
  if (!remote && !inside_library(library_dir, image_path)) {
    return app_error_from_io("the path is not inside a library folder", kOp, meta,
                             "Refused to read an image outside the library folders", "Could not copy image to clipboard",
                             "Please try again");
  }
  // Opened once inside its folder without following a link below it, then decoded through that
  // descriptor: the name checked above may lead elsewhere by now.
  std::optional<file_io::ReadOnlyFile> local;
  if (!remote) {
    auto opened = media_content::open_in_library_folder(library_dir, image_path);
    if (!opened) {
      return app_error_from_io(opened.error().outside ? "the path is not inside a library folder" : opened.error().cause,
                               kOp, meta, "Refused to read an image outside the library folders",
                               "Could not copy image to clipboard", "Please try again");
    }
    local.emplace(std::move(opened.value()));
  }
  // The descriptor's path does not carry the file's name, so the extension is taken from the
  // requested path. The opened file must stay in scope until decoding returns, because that path
  // refers to its descriptor.
  auto decoded = local ? image_decoding::read_local_image(media_content::descriptor_path(local->fd()),
                                                          image_decoding::lowercase_extension(image_path))
                       : image_decoding::read_image(image_path);
  if (!decoded.ok()) return decoded.error();
  imaging::Image rgba = imaging::to_rgba8(decoded->image);
  CopySize size = clipboard_size(rgba.width, rgba.height);
  // Resampling is skipped when the size is already right, which leaves the pixels exactly as
  // decoded.
  if (size.width != rgba.width || size.height != rgba.height) {
    rgba = imaging::resize(rgba, size.width, size.height, imaging::Filter::Lanczos3);
  }
  ClipboardWriter writer;
  {
    std::lock_guard lock(g_mutex);
    writer = g_clipboard;
  }
  // The pixel buffer is moved into the writer's argument, so rgba must not be used after this.
  std::optional<std::string> failure =
      writer ? writer(ClipboardImage{rgba.width, rgba.height, std::move(rgba.pixels)})
             : std::optional<std::string>("the clipboard service is not initialised");
  if (failure) {
    return app_error_from_clipboard(*failure, kOp, meta, "Failed to write image to clipboard",
                                    "Could not copy image to clipboard", "Please try again");
  }
  // The result of closing becomes the result of the copy, so a failed close is reported even
  // though the clipboard has been written by then.
  return db::close_database(std::move(conn));
}

std::string_view availability_text(AssetAvailability availability) {
  switch (availability) {
    case AssetAvailability::Local:
      return "local";
    case AssetAvailability::Remote:
      return "remote";
    case AssetAvailability::Missing:
      return "missing";
    case AssetAvailability::Deleted:
      return "deleted";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new enumerator is left out.
  return "missing";
}

// Keys keep the order in which they are added here, and an absent value is written as null, so all
// six keys are present each time.
nlohmann::ordered_json to_json_value(const MediaLinkAvailability& link) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out;
  out["asset_id"] = link.asset_id;
  out["availability"] = availability_text(link.availability);
  out["media_type"] = opt(link.media_type);
  out["locator"] = opt(link.locator);
  out["device_id"] = opt(link.device_id);
  out["device_name"] = opt(link.device_name);
  return out;
}

// Resolves an asset id and opens it by the way that suits its origin. It returns only once
// something was launched or the viewer notified, with availability Local or Remote; every other
// outcome is thrown.
MediaLinkAvailability open_media_asset(db::Db& db, const fs::path& library_dir, const std::string& asset_id) {
  bool blank = asset_id.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  if (asset_id.size() > 128 || blank) throw std::runtime_error("invalid media asset ID");
  std::optional<std::string> device;
  // A failed query is treated like an absent setting. Without the device id it cannot be decided
  // whether a locator belongs to this machine.
  try {
    device = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
  } catch (const db::Error&) {
    device.reset();
  }
  if (!device) throw std::runtime_error("local device identity is missing");

  MediaLinkAvailability link;
  link.asset_id = asset_id;
  std::optional<std::int64_t> deleted_at;
  bool found = false;
  try {
    // Inner joins drop an asset whose device row is absent or whose source is deleted, and it is
    // then reported as not found. The asset's own deleted_at is selected, not filtered, so that a
    // deleted asset gets its own message.
    auto q = db.prepare(
        "SELECT a.media_type, a.locator, a.device_id, d.name, a.deleted_at\n"
        "             FROM media_assets a\n"
        "             JOIN devices d ON d.id = a.device_id\n"
        "             JOIN media_sources s ON s.id=a.source_id AND s.deleted_at IS NULL\n"
        "             WHERE a.id = ?1");
    q.bind(1, asset_id);
    if (q.step()) {
      found = true;
      link.media_type = q.column_text(0);
      link.locator = q.column_text(1);
      link.device_id = q.column_text(2);
      link.device_name = q.column_text(3);
      deleted_at = q.column_optional_int64(4);
    }
  } catch (const db::Error& e) {
    throw std::runtime_error(fmt::format("failed to resolve media asset {}: {}", asset_id, e.what()));
  }
  if (!found) {
    link.availability = AssetAvailability::Missing;
    throw std::runtime_error(fmt::format("media asset {} was not found", asset_id));
  }
  if (deleted_at) throw std::runtime_error(fmt::format("media asset {} was deleted", asset_id));
  const bool photos = link.locator->size() >= 13 && link.locator->rfind("apple-photos:", 0) == 0;
  // Both tests are needed: a path recorded by another device may also exist here and name a
  // different file. Such an asset stays Remote.
  link.availability = *link.device_id == *device && is_local_locator(library_dir, *link.locator)
                          ? AssetAvailability::Local
                          : AssetAvailability::Remote;
  // A local file goes to the default application, its folder having been checked by
  // is_local_locator. A Photos item of this device, or an asset of the "cloud:onedrive" device,
  // goes to the viewer; the rest is refused.
  if (link.availability == AssetAvailability::Local && !photos) {
    if (auto failure = launch_program({"xdg-open", *link.locator})) {
      throw std::runtime_error(fmt::format("failed to launch the default media application: {}", *failure));
    }
  } else if (link.availability == AssetAvailability::Local || *link.device_id == "cloud:onedrive") {
    open_in_viewer(db, library_dir, asset_id, *link.locator);
  } else {
    throw std::runtime_error(fmt::format("media asset {} is not a local file on this device", asset_id));
  }
  return link;
}

// Opens a connection for one call and turns exceptions from open_media_asset into an AppError. The
// error is held back until the database is closed, and a failed close takes precedence over it.
Result<MediaLinkAvailability> open_synced_asset(const fs::path& library_dir, const std::string& asset_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::optional<MediaLinkAvailability> link;
  std::optional<AppError> error;
  try {
    link = open_media_asset(conn, library_dir, asset_id);
  } catch (const std::exception& e) {
    error = app_error_from_boxed_error(e.what(), "open_synced_asset", {{"asset_id", asset_id}},
                                       "Failed to locate synced media", "Could not resolve this photo or video",
                                       "Sync again and retry the link");
  }
  auto closed = db::close_database(std::move(conn));
  if (!closed.ok()) return closed.error();
  if (error) return *error;
  return *link;
}

// Binds the command names to the functions above, after the listing commands. A missing or
// non-string argument throws from the JSON library before the function is called; commands with
// nothing to return answer null.
void register_media_access_commands(CommandBodies& bodies) {
  media_listing::register_media_listing_commands(bodies);
  bodies.add("open_image", [](AppServices& services, const json& args) -> Result<json> {
    auto done = open_image(services.library_dir, args.at("path").get<std::string>());
    if (!done.ok()) return done.error();
    return json(nullptr);
  });
  bodies.add("open_video", [](AppServices& services, const json& args) -> Result<json> {
    auto done = open_video(services.library_dir, args.at("path").get<std::string>());
    if (!done.ok()) return done.error();
    return json(nullptr);
  });
  bodies.add("copy_image_to_clipboard", [](AppServices& services, const json& args) -> Result<json> {
    auto done = copy_image_to_clipboard(services.library_dir, args.at("imagePath").get<std::string>());
    if (!done.ok()) return done.error();
    return json(nullptr);
  });
  bodies.add("open_synced_asset", [](AppServices& services, const json& args) -> Result<json> {
    auto link = open_synced_asset(services.library_dir, args.at("assetId").get<std::string>());
    if (!link.ok()) return link.error();
    // Going through text converts the ordered value into plain json, which sorts its keys, so the
    // order chosen in to_json_value is not kept here.
    return json::parse(to_json_value(link.value()).dump());
  });
}

}  // namespace kestrova::media_links
