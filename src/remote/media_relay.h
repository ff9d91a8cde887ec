// The media relay: serves this device's media to the user's other devices through the index
// service, without ever accepting a connection.
//
// Road of one read: media_relay_task (one coroutine of the library runtime) keeps a WebSocket
// session open to "/relay/connect/{device}" while the relay switch is on → the service sends a
// "read" control message → the session checks it (UUIDs, asset id length, at most four reads in
// flight, no repeated id) and starts one upload on the blocking pool → the upload resolves the
// read (credential still current, asset of this device inside its folder) and POSTs the answer
// to "/relay/upload/{device}/{request_id}": the bytes, streamed for originals, or a status alone.
//
// Lifecycle and ownership: the switch (`relay_access_enabled` plus a change notification) is
// process-wide and written only at task start and by the settings save. The session's socket,
// timers, in-flight table and event queue belong to the session's strand alone; uploads share
// only the resolver and client settings (read-only) and report back by posting to that strand.
// A session ends by itself every 300 s (a fresh connection at once), when the switch goes off,
// when the server closes, or when the account credential changes; cancelling the runtime's
// token drops it at once without a close frame, aborting its uploads; a session still
// connecting stops its pending step (lookup, connect, handshakes) at once as well.
//
// Nothing here reaches the user interface: failures are debug lines of client_lib::media_relay,
// and they never carry a credential, a read's secret or a header value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context_error.h"
#include "base/runtime.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "folders/library_services.h"
#include "remote/media_relay_control.h"

namespace kestrova::media_relay {

// ---- the switch ---------------------------------------------------------------------------

bool relay_access_enabled();
// Sets the switch and wakes everyone waiting on it now; a later waiter is not woken by it.
void set_relay_access(bool on);
// Registers a callback for the next signals (run on the signalling thread; keep it short).
std::uint64_t on_relay_access_changed(std::function<void()> callback);
void remove_relay_access_listener(std::uint64_t id);

// The RelayServices the settings save calls after every successful save.
std::shared_ptr<library_services::RelayServices> relay_services();

// ---- timings ------------------------------------------------------------------------------

struct RelayTimings {
  std::chrono::milliseconds min_delay{2000};        // the back-off starts (and restarts) here
  std::chrono::milliseconds max_delay{60000};       // and doubles up to this
  std::chrono::milliseconds reset_after{30000};     // a session up longer than this restarts the back-off
  std::chrono::milliseconds ping{25000};
  std::chrono::milliseconds session{300000};        // connections are renewed after this long
  std::chrono::milliseconds credential_watch{5000};
  std::chrono::milliseconds connect{15000};         // TCP, TLS and the upgrade together
  std::chrono::milliseconds upload_connect{15000};
  std::chrono::milliseconds upload_total{300000};
  // The session's timings multiplied by `factor`; the uploads' own limits stay as they are.
  RelayTimings scaled(double factor) const;
};
RelayTimings relay_timings();
// For test programs that run the relay against a fake service in shortened time.
void set_relay_timings(RelayTimings timings);

inline constexpr std::size_t kMaxControlBytes = 4096;
inline constexpr std::size_t kMaxReadsInFlight = 4;
inline constexpr std::uint64_t kMaxUploadBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kUploadChunkBytes = 64 * 1024;
inline constexpr std::uint64_t kAdaptedImageBudget = 5'242'880;

// ---- identity -----------------------------------------------------------------------------

struct RelayIdentity {
  network::RemoteCredential credential;
  std::string device_id;  // as stored, never reformatted
};

// The session's identity until cloud sync offers its own lookup: the current account
// credential (access token, refreshed when needed, else the developer key) and the device id
// stored in the library's settings. Blocking.
Outcome<RelayIdentity> relay_identity_from_stored_device(const std::filesystem::path& library_dir);

// The credential the account caches hold now (the access token while it stays valid for more
// than a minute, else the developer key), without touching the vault or the network.
std::optional<network::RemoteCredential> cached_credential();
bool same_credential(const network::RemoteCredential& a, const network::RemoteCredential& b);

// ---- resolving a read ---------------------------------------------------------------------

struct StatusOnly {
  int status = 404;
};
struct InMemory {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};
// An original opened without following links and proven a regular file on that handle.
struct OpenFile {
  int fd = -1;
  std::string content_type;
  std::shared_ptr<void> hold;  // keeps a cached copy alive, when the original is one
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};
using Resolution = std::variant<StatusOnly, InMemory, OpenFile>;

// Blocking. `current` is the credential the account caches hold now (cached_credential()).
// Status 403 when it is missing or no longer the session's, 500 when the
// library cannot be opened or the original's metadata cannot be read, 404 for an asset that is
// not a live one of this device inside its folder (or not a regular file), 422 when a preview or
// adapted image cannot be made.
Resolution resolve_read(const network::RemoteCredential& session_credential,
                        const std::optional<network::RemoteCredential>& current, const std::string& asset_id,
                        const std::string& device_id, MediaVariant variant, const std::filesystem::path& library_dir);

// Tests only: runs between an original's resolution and its opening, the moment a swap of the
// path for a link would have to win; nothing is served differently because of it.
void set_before_original_open_for_tests(std::function<void(const std::filesystem::path&)> hook);

// ---- answering a read ---------------------------------------------------------------------

using ReadResolver = std::function<Resolution(const std::string& asset_id, const std::string& device_id,
                                              MediaVariant variant)>;

struct UploadSession {
  network::RemoteCredential credential;
  std::string base_url;
  std::string device_id;
  http::ClientConfig client;
  std::chrono::milliseconds total_timeout{300000};
  ReadResolver resolver;
};

struct UploadResult {
  std::string request_id;
  bool stop_session = false;  // answered 403 because the account credential changed
};

// Blocking: resolves the read and sends its one POST. Never fails; a failed transfer is a debug
// line. `abort` stops it wherever it is (mid-body included).
UploadResult upload_relay_response(const UploadSession& session, const ReadControl& read,
                                   std::shared_ptr<const std::atomic<bool>> abort);

// ---- the task -----------------------------------------------------------------------------

struct RelayEnvironment {
  std::filesystem::path library_dir;
  boost::asio::thread_pool* blocking = nullptr;
  // Every piece of work the task puts on `blocking` (identity lookups, uploads) is entered here
  // for its whole run: the runtime's tracker, so shutdown waits for it.
  TaskTracker tracker;
  // Defaults: relay_identity_from_stored_device and the library's settings.
  std::function<Outcome<RelayIdentity>()> load_identity;
  std::function<std::optional<bool>()> read_switch;
};

// Runs until the token is cancelled.
boost::asio::awaitable<void> media_relay_task(CancellationToken token, RelayEnvironment environment);

// The loop the library runtime starts ("media_relay_task").
BackgroundLoop media_relay_loop();

}  // namespace kestrova::media_relay
