/*
 * Saves an original to a place the user chose, and prepares videos for viewers through sessions. A
 * download is copied into a part file, checked for length and an unchanged source, flushed, and
 * only then moved to its final name. A viewer starts a session, prepares one video with it and
 * closes it; the session holds the lease on the playback file. Sessions live in a map under one
 * mutex, which is not held during the fetch, so a close can arrive meanwhile. A shared flag then
 * tells the running fetch to stop.
 */
#include "onedrive/cloud_playback.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_io.h"
#include "base/utf8.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "media/media_routes.h"
#include "onedrive/cloud_media_fetch.h"

namespace kestrova::onedrive {
namespace fs = std::filesystem;
namespace {

// Reported for an unknown session, for a fetch stopped by the flag and for a session closed just
// as its fetch ended.
constexpr const char* kCancelled = "Video download was cancelled";

ContextError download_failure(const std::string& what, int err) {
  return ContextError::io(err == ENOENT ? IoKind::NotFound : IoKind::Other, err, std::strerror(err)).context(what);
}

// The lease is empty until preparation succeeds. The flag is shared so that a running preparation
// can still read it after the session has left the map. `started` is never reset, so a session
// prepares at most once.
struct PlaybackSession {
  std::shared_ptr<MediaFileLease> lease;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point created;
  bool started = false;
};

std::mutex g_sessions_mutex;
std::map<std::string, PlaybackSession> g_sessions;
PlaybackClock g_clock;  // guarded by g_sessions_mutex; empty: the steady clock

// Call with g_sessions_mutex held, since it reads g_clock.
std::chrono::steady_clock::time_point session_clock_now() {
  return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

// Ends a session outside the sessions lock: the lease's release deletes a file.
void end_session(PlaybackSession session) {
  // The flag goes first, so a running fetch fails at its next progress call. The path is withdrawn
  // from the asset scope before the lease is dropped, while the lease can still name it.
  session.cancelled->store(true);
  if (session.lease) media_routes::asset_scope().forget_library_file(session.lease->path());
  session.lease.reset();
}

}  // namespace

// ---- download ------------------------------------------------------------------------------

Outcome<void> download_cloud_original(const fs::path& library_dir, const std::string& asset_id,
                                      const std::string& destination) {
  auto record = cloud_media_record(library_dir, asset_id);
  if (!record.ok()) return std::move(record).error();
  const fs::path target(destination);
  if (!target.is_absolute()) return ContextError("Choose an absolute download destination");
  auto reply = network::request_cloud_media_stream(asset_id, "original", oauth::resolve_remote_credential);
  if (!reply.ok()) return std::move(reply).error();
  std::shared_ptr<http::Reply> body = std::move(reply).value();
  if (body->status() != 200) return ContextError("Incomplete OneDrive download response");
  // Without a readable length, the check after the copy can only reject an empty body.
  const auto expected = parse_content_length(body->header("Content-Length"));

  const char* kNoOverwrite = "Choose a new filename; downloads never overwrite existing files";
  struct stat existing {};
  // lstat also sees a dangling symlink, which stat would report as missing. This is an early
  // refusal that saves the copy; the move at the end is what enforces the rule.
  if (::lstat(target.c_str(), &existing) == 0)
    return download_failure("the destination exists", EEXIST).context(kNoOverwrite);
  // The bytes land under a name of their own: a crash mid-copy must never leave a truncated file
  // under the name the user chose.
  const fs::path part = target.string() + ".part";
  // O_EXCL refuses a part file that already exists, so two downloads to one destination cannot
  // write into the same file.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return download_failure("failed to create the download", errno).context(kNoOverwrite);
  // For use only while fd is open. Callers build their error first, so errno is read before close
  // and unlink can change it.
  auto fail = [&](ContextError error) -> Outcome<void> {
    ::close(fd);
    ::unlink(part.c_str());
    return error;
  };

  std::vector<char> buffer(kCloudMediaBufferSize);
  std::uint64_t copied = 0;
  for (;;) {
    auto read = body->read(buffer.data(), buffer.size());
    // The client reports a body cut short (or reset) as a read error; the user sees it as the
    // interruption it is, with the client's reason kept as the cause.
    if (!read.ok()) return fail(std::move(read).error().context("Download was interrupted"));
    if (read.value() == 0) break;
    if (!file_io::write_all(fd, buffer.data(), read.value()))
      return fail(download_failure("failed to write the download", errno));
    copied += read.value();
  }
  body.reset();
  // With an announced length of 1000, a copy of 999 bytes is rejected here.
  if (copied == 0 || (expected && *expected != copied)) return fail(ContextError("Download was interrupted"));
  auto fresh = cloud_media_record(library_dir, asset_id);
  if (!fresh.ok()) return fail(std::move(fresh).error());
  // The record is read again after the copy: a different fingerprint means that the bytes may not
  // belong to the version first looked up.
  if (fresh->fingerprint != record->fingerprint) return fail(ContextError("The source changed while downloading; retry"));
  // Flushed before the move, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(download_failure("failed to flush the download", errno));
  if (::close(fd) != 0) {
    // unlink may overwrite errno, so it is saved first. `fail` is not used from here on because it
    // would close the descriptor a second time.
    const int err = errno;
    ::unlink(part.c_str());
    return download_failure("failed to close the download", err);
  }
  // Yields an errno value, 0 for success. EEXIST means that the destination appeared during the
  // copy, and the user gets the same advice as for the early check.
  if (const int err = file_io::move_no_replace(part, target); err != 0) {
    ::unlink(part.c_str());
    auto error = download_failure("failed to move the download into place", err);
    return err == EEXIST ? std::move(error).context(kNoOverwrite) : error;
  }
  // Syncing the directory makes the new name itself durable. Its failure is ignored, as the
  // complete file is already in place.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ---- playback sessions ---------------------------------------------------------------------

Outcome<nlohmann::json> start_playback_session() {
  std::vector<PlaybackSession> expired;
  std::string id;
  {
    std::lock_guard lock(g_sessions_mutex);
    const auto now = session_clock_now();
    for (auto it = g_sessions.begin(); it != g_sessions.end();) {
      // Expiry is checked when another session starts, not by a timer. An age of exactly 86400
      // seconds still counts as live.
      if (now - it->second.created > std::chrono::seconds(86400)) {
        expired.push_back(std::move(it->second));
        it = g_sessions.erase(it);
      } else {
        ++it;
      }
    }
    // Counted after the expired sessions have left the map, so abandoned viewers do not use up the
    // limit.
    if (g_sessions.size() >= kMaxPlaybackSessions) {
      for (auto& session : expired) end_session(std::move(session));
      return ContextError("Close other video viewers before opening another");
    }
    id = network::random_uuid();
    PlaybackSession session;
    session.created = now;
    g_sessions.emplace(id, std::move(session));
  }
  for (auto& session : expired) end_session(std::move(session));
  return nlohmann::json{{"session_id", id}};
}

// An unknown id is ignored, so closing twice, or after a failed preparation has closed the
// session, does nothing. The entry is moved out under the lock and ended after it is released.
void close_playback_session(const std::string& session_id) {
  std::optional<PlaybackSession> removed;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(session_id);
    if (it == g_sessions.end()) return;
    removed = std::move(it->second);
    g_sessions.erase(it);
  }
  end_session(std::move(*removed));
}

// Includes sessions past their age that no later start has removed yet.
std::size_t playback_session_count() {
  std::lock_guard lock(g_sessions_mutex);
  return g_sessions.size();
}

// An empty clock restores the steady clock. Ages compare the current clock with the time stored at
// the start, so a swap also affects existing sessions; progress throttling does not use it.
void set_playback_clock(PlaybackClock clock) {
  std::lock_guard lock(g_sessions_mutex);
  g_clock = std::move(clock);
}

Outcome<nlohmann::json> prepare_cloud_playback(const fs::path& library_dir, const std::string& session_id,
                                               const std::string& asset_id, const PlaybackProgressSink& progress) {
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(session_id);
    if (it == g_sessions.end()) return ContextError(kCancelled);
    if (it->second.started) return ContextError("Video preparation already started");
    // Set under the same lock as the test above, so of two simultaneous calls only one goes on to
    // fetch.
    it->second.started = true;
    cancelled = it->second.cancelled;
  }
  // One second in the past, so the first call reports at once.
  auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The flag is tested before the throttle, so a call that reports nothing still notices a close.
  // After a report at 0 ms, one at 150 ms is dropped and one at 250 ms is sent; reaching a known
  // total is reported regardless. An unknown total is sent as null.
  auto report = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) -> Outcome<void> {
    if (cancelled->load()) return ContextError(kCancelled);
    const auto now = std::chrono::steady_clock::now();
    const bool final = total && downloaded == *total;
    if (now - last_report < std::chrono::milliseconds(200) && !final) return {};
    if (progress) {
      progress(nlohmann::json{{"downloaded", downloaded}, {"total", total ? nlohmann::json(*total) : nlohmann::json()}});
    }
    last_report = now;
    return {};
  };
  auto fetched = fetch_cloud_media(library_dir, asset_id, "playback", report);
  if (!fetched.ok()) {
    // Frees the session's place under the limit; another try needs a new session.
    close_playback_session(session_id);
    return std::move(fetched).error();
  }
  auto lease = std::make_shared<MediaFileLease>(std::move(fetched).value());
  const std::string path = lease->path().string();
  // The path is returned inside JSON, whose strings must be valid UTF-8 to be serialized.
  if (!utf8::is_valid(path)) {
    close_playback_session(session_id);
    return ContextError("path contains invalid UTF-8 characters");
  }
  // The viewer plays the copy through the `asset` scheme; only this one link is admitted, and
  // only while its session holds it (closing the session forgets it).
  media_routes::asset_scope().allow_library_file(lease->path());
  std::shared_ptr<MediaFileLease> previous;
  bool gone = false;
  {
    // The session may have been closed during the fetch, so it is looked up again. The path was
    // admitted before this step on purpose: if it were admitted after the lease is stored, a close
    // in between would forget it first and leave it admitted.
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(session_id);
    gone = it == g_sessions.end();
    if (!gone) previous = std::exchange(it->second.lease, lease);
  }
  if (previous) media_routes::asset_scope().forget_library_file(previous->path());
  if (gone) {
    // No session is left to withdraw the path later, so it is done here; the local lease is
    // released on return.
    media_routes::asset_scope().forget_library_file(lease->path());
    return ContextError(kCancelled);
  }
  return nlohmann::json{{"path", path}, {"session_id", session_id}};
}

}  // namespace kestrova::onedrive
