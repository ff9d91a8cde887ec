// Where the library lives, who owns it, and the base URLs of the maker's services.
//
// The library directory is recorded once per process by the setup step and read by everyone
// afterwards. Ownership is an exclusive flock on "library-owner.lock" held until the process
// ends; on top of it a library whose "mcp-service.json" names a live service of another
// process is refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::library_dir {

inline constexpr const char* kIdentifier = "com.lumenfold.client.app";
inline constexpr const char* kOwnerLockFile = "library-owner.lock";
inline constexpr const char* kServiceDescriptorFile = "mcp-service.json";

// A failure with its message and the operating system's reason (if any); `full()` is the
// alternate form "message: cause".
struct Failure {
  std::string message;
  std::string cause;
  std::string full() const { return cause.empty() ? message : message + ": " + cause; }
};

// KESTROVA_APP_DATA_DIR when it is set, valid UTF-8 and not blank (the value untrimmed); else
// $XDG_DATA_HOME/com.lumenfold.client.app, else ~/.local/share/com.lumenfold.client.app.
// Shared by the desktop application, the test host and the --mcp proxy.
std::optional<std::filesystem::path> resolve_library_dir(std::string* error = nullptr);

// The application's log directory: <XDG data dir>/com.lumenfold.client.app/logs, whatever the
// library directory is.
std::optional<std::filesystem::path> application_log_dir();

// The recorded library directory, or the relative path "app_data" before the setup step.
std::filesystem::path app_data_dir();
// Records the directory once; the same path again succeeds, another path fails with
// "application data directory is already set to {path}".
std::optional<std::string> set_app_data_dir(const std::filesystem::path& dir);

// The open, exclusively locked library-owner.lock. Closing it (destruction) releases the lock.
class LibraryOwnerLock {
 public:
  explicit LibraryOwnerLock(int fd) : fd_(fd) {}
  ~LibraryOwnerLock();
  LibraryOwnerLock(const LibraryOwnerLock&) = delete;
  LibraryOwnerLock& operator=(const LibraryOwnerLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// True when the descriptor in `dir` names a service that is alive: the process it records runs
// as this user and holds the socket listening on its port on 127.0.0.1, and that port answers a
// JSON-RPC "ping" carrying the descriptor's token within `timeout`. The token is sent only after
// the first check, so a program that took the port after a crash never sees it. A missing or
// invalid descriptor, a refused connection, another listener, silence or any other answer count
// as stale.
bool service_descriptor_is_live(const std::filesystem::path& dir,
                                std::chrono::milliseconds timeout = std::chrono::seconds(1));

using ServedCheck = std::function<bool(const std::filesystem::path& dir)>;

// Creates the directory, opens "library-owner.lock" (never truncated), takes an exclusive
// non-blocking flock, then refuses a library that another process still serves. Failures:
// the OS error for the directory or file; "This library already has an owning process; stop
// it before starting another owner or changing its configuration" (cause: the OS error);
// "This library is already served by another Zelm process; stop that process first".
std::variant<std::unique_ptr<LibraryOwnerLock>, Failure> open_library_owner_lock(
    const std::filesystem::path& dir, const ServedCheck& served = {});

// SERVER_URL / INDEX_SERVER_URL when set and valid UTF-8 (even when empty), else the defaults.
std::string server_url();
std::string index_server_url();

// Whether plain http may carry a credential to a base URL's host, as a URL parser wrote it after
// parsing (lower case, IPv4 dotted, IPv6 in brackets): only when it is exactly "localhost",
// "127.0.0.1" or "[::1]". Compared whole: a name that only begins like one ("127.example.com",
// "127.0.0.1.evil.example") is someone else's host. Sync, the relay and the cloud client all ask
// this one question, so none of them lets a token travel in the clear where another refuses.
bool is_loopback_host(std::string_view host);

}  // namespace kestrova::library_dir
