// The application's fixed configuration: identity, the one window, the shell's security
// options and the deep-link scheme. Settled at build time; nothing here changes at run time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrova::config {

inline constexpr std::string_view kProductName = "Kestrova";
// From the build (CMake's project version), so the updater compares the version it shows.
inline constexpr std::string_view kVersion = KESTROVA_VERSION;
// Names the platform's application-data directory of the library.
inline constexpr std::string_view kIdentifier = "com.lumenfold.client.app";
inline constexpr std::string_view kPackageName = "zelm-client";

// The deep-link scheme: the system hands "kestrova://…" links to the running instance.
inline constexpr std::string_view kDeepLinkScheme = "kestrova";

// The application's own origin and the three media schemes the front end loads from.
inline constexpr std::string_view kAppScheme = "kestrova-app";
inline constexpr std::string_view kAppOrigin = "kestrova-app://localhost";
inline constexpr std::string_view kAppStartUrl = "kestrova-app://localhost/";
inline constexpr std::array<std::string_view, 3> kMediaSchemes = {"asset", "zelm", "zelm-photos"};

// Only the application's own files run as documents or scripts; media come from the three
// schemes. Served with every document of the app origin (the web view, and the test host).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' asset://localhost zelm://localhost zelm-photos://localhost";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view content;  // a path of the embedded front end
  int width;                 // initial inner size, logical pixels
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool visible;
  bool focus;
  bool decorations;
  bool zoom_hotkeys;
  bool file_drop;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = "Kestrova",
    .content = "index.html",
    .width = 1100,
    .height = 800,
    .min_width = 1000,
    .min_height = 700,
    .resizable = true,
    .visible = true,
    .focus = true,
    .decorations = true,
    .zoom_hotkeys = false,
    .file_drop = true,
};

// The tray's tooltip and its two menu items, in menu order.
inline constexpr std::string_view kTrayTooltip = "Kestrova";
struct TrayItem {
  std::string_view id;
  std::string_view text;
};
inline constexpr std::array<TrayItem, 2> kTrayItems = {TrayItem{"show", "Show"}, TrayItem{"quit", "Quit"}};

// The default window icon: 32 × 32 RGBA pixels (4,096 bytes), also the tray's icon.
inline constexpr int kIconSize = 32;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon();

// True when `url` is a link of the deep-link scheme ("kestrova:…", scheme compared without case).
bool is_deep_link(std::string_view url);

}  // namespace kestrova::config
