// The front end's grant for the shell's own services: which (service, operation) pairs the
// page may call, from which window, and the opener's URL scope. Fixed at build time; the
// application's commands are not subject to it.
#pragma once

#include <string_view>

namespace kestrova::permissions {

// Service names as the page addresses them in "plugin:<service>|<operation>".
inline constexpr std::string_view kApp = "app";
inline constexpr std::string_view kClipboard = "clipboard";
inline constexpr std::string_view kDeepLink = "deep-link";
inline constexpr std::string_view kDialog = "dialog";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kFs = "fs";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kMenu = "menu";
inline constexpr std::string_view kOpener = "opener";
inline constexpr std::string_view kOs = "os";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kResources = "resources";
inline constexpr std::string_view kVault = "vault";
inline constexpr std::string_view kTray = "tray";
inline constexpr std::string_view kUpdater = "updater";
inline constexpr std::string_view kWebview = "webview";
inline constexpr std::string_view kWindow = "window";

// True when the grant names the pair (for any window).
bool operation_granted(std::string_view service, std::string_view operation);

// The whole decision: granted, called from a page of the embedded front end, and from a
// window whose label matches the grant's pattern ("main" only).
bool call_allowed(std::string_view service, std::string_view operation, std::string_view window_label,
                  bool from_app_origin);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace kestrova::permissions
