// Application updates: the feed check, the signed download and its installation, and the three
// commands of the update banner (check_for_app_updates, install_app_update,
// hide_app_update_notification).
//
// The feed is a JSON document {"version", "platforms": {"linux-x86_64": {"url", "signature"}}};
// an update is offered when its version is newer than the running one. The download is a ZIP
// archive of the application directory, verified against a minisign public key before anything
// is unpacked; it is unpacked next to the running executable and the application is restarted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/app_state.h"
#include "base/command_registry.h"
#include "base/events.h"
#include "base/types.h"

namespace kestrova::updater {

struct UpdaterConfig {
  std::string feed_url;           // the feed, `/latest.json` on the release host
  std::string public_key;         // base64 of the two-line minisign public-key file
  std::string current_version;    // semantic version of the running build
  std::string platform = "linux-x86_64";
  std::filesystem::path install_dir;  // directory of the running executable
  std::filesystem::path executable;   // path of the running executable (re-executed on restart)
  std::chrono::seconds check_time_limit{20};
  std::chrono::seconds download_time_limit{600};
  std::chrono::seconds connect_time_limit{3};
  std::chrono::milliseconds restart_delay{250};
  // Ends the process and starts the installed build; returns only in tests.
  std::function<void()> restart;
};

// The build's settings: feed URL and public key compiled in (the feed URL may be overridden by
// KESTROVA_UPDATE_FEED_URL), the version of this build, and the running executable's directory.
// The restart asks `app` for the restart exit code, or re-executes the installed executable
// when there is no shell.
UpdaterConfig default_updater_config(std::shared_ptr<AppHandle> app);

// The exit code that asks the shell to restart the application after its shutdown.
inline constexpr int kRestartExitCode = 2147483647;

// The path the running executable was started from, read once, on the first call. Call it at
// start-up: once an update has renamed a new build over the file, /proc/self/exe (and this
// path read afresh) names the replaced old file, which a restart must not run again.
const std::filesystem::path& installed_executable();

// Replaces this process with the build now installed at installed_executable(), with `args`
// (argv[0] first; empty: this process's own arguments). Descriptors above 2 are closed first,
// so no lock of this process stays held against the new one. Returns only by ending the
// process with status 1 when the exec fails.
[[noreturn]] void restart_installed(std::vector<std::string> args);

// ---- pieces with their own tests ----------------------------------------------------------

// -1, 0 or 1 as a is older than, equal to or newer than b; nullopt when either does not parse
// as major.minor.patch (an optional "-pre-release" sorts before the release).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// `text` is the two-line public-key file, or its base64 form (as the build setting holds it).
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Verifies a minisign signature (legacy "Ed" or prehashed "ED") of `data`, including the global
// signature over the trusted comment. `signature` is the four-line file or its base64 form.
// Returns an empty text on success, else why it failed.
std::string verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                            std::string_view data);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// Unpacks a ZIP archive into `dir`; entries with absolute paths, "..", or links are refused.
// Files are first written to a staging directory inside `dir`, then renamed into place, so a
// failed unpack leaves the installed files as they were.
std::string install_archive(const std::vector<unsigned char>& archive, const std::filesystem::path& dir);

// ---- the commands -------------------------------------------------------------------------

// `state.update_notification_hidden` is read and written under `state.mutex`, never held across
// the network.
Result<nlohmann::json> check_for_app_updates(const UpdaterConfig& config, AppState& state);
Result<nlohmann::json> install_app_update(const UpdaterConfig& config, EventSink& events);
Result<nlohmann::json> hide_app_update_notification(AppState& state);

void register_updater_commands(CommandBodies& bodies);

}  // namespace kestrova::updater
