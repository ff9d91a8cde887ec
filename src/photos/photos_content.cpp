/*
 * Turns a Photos locator into something the front end can show: an image is read whole into a
 * response body, a video is handed over as a file path with a session id. Both routes check the
 * locator, look up the asset's media type in the library database and then fetch the cached file,
 * whose shared lock holds off eviction. The image route gives that lock up when the request ends;
 * the video route parks it in a process-wide map until the session is closed or a later prepare
 * call finds it expired. One mutex guards the map and is not held during a fetch.
 */
#include "photos/photos_content.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/logging.h"
#include "photos/photos_bridge.h"
#include "photos/photos_cache.h"

namespace kestrova::photos {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Session {
  std::shared_ptr<PhotosResource> resource;
  std::chrono::steady_clock::time_point opened;
};
std::mutex g_sessions_mutex;
std::map<std::string, Session> g_sessions;

// A random version 4 UUID: byte 6 gets the high nibble 4 (0xab becomes 0x4b) and byte 8 the top
// bits 10 (0xff becomes 0xbf). The hyphens give the usual 8-4-4-4-12 grouping.
std::string new_session_id() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

ActiveAsset active_asset(const fs::path& library_dir, const std::string& id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) throw PhotosError(opened.error().display_message);
  return active_apple_photos_asset(*opened, id);
}

// Drops sessions past their lifetime; the caller holds the sessions mutex.
void expire_sessions(std::vector<Session>& dropped) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = g_sessions.begin(); it != g_sessions.end();) {
    if (now - it->second.opened >= kPhotosPlaybackLifetime) {
      // Moved out rather than destroyed here: the caller declares `dropped` outside the locked
      // block, so the files are closed after the mutex is released.
      dropped.push_back(std::move(it->second));
      it = g_sessions.erase(it);
    } else {
      ++it;
    }
  }
}

media_schemes::Response serve(const fs::path& library_dir, const media_schemes::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") throw PhotosError("Unsupported Photos media method");
  std::string path = request.argument.substr(0, request.argument.find('?'));
  const auto first = path.find_first_not_of('/');
  const std::string locator = std::string(kPhotosLocatorPrefix) + (first == std::string::npos ? "" : path.substr(first));
  if (!is_photos_locator(locator)) throw PhotosError("Invalid Apple Photos reference");
  if (active_asset(library_dir, locator.substr(15)).media_type != "image") {
    throw PhotosError("Open Photos videos through the playback endpoint");
  }
  auto resource = fetch_apple_photos_resource(library_dir, locator);
  // A second descriptor, so reading does not move the offset of the one in `resource`, which stays
  // alive to the end of the function and keeps the lock. O_NOFOLLOW makes the open fail if the
  // cache entry is a symbolic link.
  const int fd = ::open(resource->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw PhotosError("failed to open the cached Photos image", {std::strerror(errno)});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw PhotosError("Photos cache entry is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kPhotosViewerLimit) throw PhotosError("Photos image is too large for the viewer; export a copy");
  media_schemes::Response response;
  if (request.method == "GET") {
    std::string body;
    char chunk[64 * 1024];
    // The bound is inclusive so that a body of exactly 67,108,864 bytes gets one more read and
    // meets the end of the file; a single byte more ends the loop and is refused below, even if
    // the file grew after fstat.
    while (body.size() <= kPhotosViewerLimit) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw PhotosError("failed to read the cached Photos image", {std::strerror(errno)});
      }
      if (n == 0) break;
      body.append(chunk, static_cast<std::size_t>(n));
    }
    if (body.size() > kPhotosViewerLimit) throw PhotosError("Photos image exceeds the viewer limit");
    response.body = std::move(body);
  }
  response.status = 200;
  response.headers = {{"Content-Type", "image/jpeg"},
                      {"Content-Length", std::to_string(size)},
                      {"Cache-Control", "no-store"},
                      {"Access-Control-Allow-Origin", "*"}};
  return response;
}

}  // namespace

media_schemes::Response serve_photos_media(const fs::path& library_dir, const media_schemes::Request& request) {
  try {
    return serve(library_dir, request);
  } catch (const PhotosError& e) {
    // The log gets the full text with its causes, the page only the short message.
    logging::module_logger("apple_photos_content")->warn("Apple Photos image request failed: {}", e.full_text());
    media_schemes::Response response;
    response.status = 404;
    response.headers = {{"Cache-Control", "no-store"}, {"Content-Type", "text/plain"}};
    response.body = e.what();
    return response;
  } catch (const std::exception& e) {
    logging::module_logger("apple_photos_content")->warn("Apple Photos image request failed: {}", e.what());
    media_schemes::Response response;
    response.status = 404;
    response.headers = {{"Cache-Control", "no-store"}, {"Content-Type", "text/plain"}};
    response.body = e.what();
    return response;
  }
}

json prepare_photos_playback(const fs::path& library_dir, const std::string& locator) {
  if (!is_photos_locator(locator)) throw PhotosError("Invalid Apple Photos reference");
  if (active_asset(library_dir, locator.substr(15)).media_type != "video") {
    throw PhotosError("Select a Photos video for playback");
  }
  std::vector<Session> dropped;
  {
    // Checked before the fetch so that a full map fails without starting an export.
    std::lock_guard lock(g_sessions_mutex);
    expire_sessions(dropped);
    if (g_sessions.size() >= kMaxPhotosPlaybackSessions) {
      throw PhotosError("Close other video viewers before opening another");
    }
  }
  auto resource = fetch_apple_photos_resource(library_dir, locator);
  const std::string id = new_session_id();
  // Copied before `resource` is moved into the map.
  const std::string path = resource->path();
  {
    std::lock_guard lock(g_sessions_mutex);
    expire_sessions(dropped);
    // Sessions opened while this one fetched may have filled the map meanwhile.
    if (g_sessions.size() >= kMaxPhotosPlaybackSessions) {
      throw PhotosError("Close other video viewers before opening another");
    }
    // The lifetime counts from here, after the fetch, so a slow export does not shorten it. If the
    // cap check above throws instead, `resource` is released on the way out.
    g_sessions[id] = Session{std::move(resource), std::chrono::steady_clock::now()};
  }
  return {{"path", path}, {"session_id", id}};
}

json close_photos_playback(const std::string& session_id) {
  // Declared outside the locked block so the file is closed after the mutex is released. An
  // unknown or already closed id changes nothing, so closing twice does no harm.
  std::optional<Session> closed;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(session_id);
    if (it != g_sessions.end()) {
      closed = std::move(it->second);
      g_sessions.erase(it);
    }
  }
  return {{"closed", true}};
}

// Includes sessions past their lifetime until the next prepare call drops them.
std::size_t photos_playback_session_count() {
  std::lock_guard lock(g_sessions_mutex);
  return g_sessions.size();
}

}  // namespace kestrova::photos
