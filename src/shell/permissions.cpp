/*
 * Decides whether a page may call one of the shell's own services. The answer comes from a
 * constant list of (service, operation) pairs joined with checks on the calling window and the
 * page's origin, and a pair that is not listed is refused. The URL given to the opener is a
 * separate question with its own function, since the call decision does not see a call's
 * arguments. Nothing here changes at run time.
 */
#include "shell/permissions.h"

#include <array>

namespace kestrova::permissions {
namespace {

// One permitted pair. A new shell operation stays refused until it has a row of its own in the
// list below; there are no wildcards.
struct Grant {
  std::string_view service;
  std::string_view operation;
};

// Repeated entries of the build-time grant grant nothing more than one entry, so each pair
// appears once here. The two app-directory path-set names of the file-system grant match no
// operation and are left out.
constexpr Grant kGranted[] = {
    {kApp, "name"}, {kApp, "version"}, {kApp, "identifier"}, {kApp, "bundle_type"}, {kApp, "shell_version"},
    {kApp, "register_listener"}, {kApp, "remove_listener"},
    {kClipboard, "write_text"}, {kClipboard, "write_image"},
    {kDeepLink, "get_current"},
    {kDialog, "ask"}, {kDialog, "confirm"}, {kDialog, "message"}, {kDialog, "open"}, {kDialog, "save"},
    {kEvent, "listen"}, {kEvent, "unlisten"}, {kEvent, "emit"}, {kEvent, "emit_to"},
    {kFs, "exists"}, {kFs, "mkdir"}, {kFs, "read_dir"}, {kFs, "read_file"}, {kFs, "read_text_file"},
    {kFs, "read_text_file_lines"}, {kFs, "read_text_file_lines_next"},
    {kImage, "new"}, {kImage, "from_bytes"}, {kImage, "from_path"}, {kImage, "rgba"}, {kImage, "size"},
    {kLog, "log"},
    {kMenu, "new"}, {kMenu, "append"}, {kMenu, "prepend"}, {kMenu, "insert"}, {kMenu, "remove"},
    {kMenu, "remove_at"}, {kMenu, "items"}, {kMenu, "get"}, {kMenu, "popup"}, {kMenu, "create_default"},
    {kMenu, "set_as_app_menu"}, {kMenu, "set_as_window_menu"}, {kMenu, "set_as_windows_menu_for_nsapp"},
    {kMenu, "set_as_help_menu_for_nsapp"}, {kMenu, "text"}, {kMenu, "set_text"}, {kMenu, "is_enabled"},
    {kMenu, "set_enabled"}, {kMenu, "set_accelerator"}, {kMenu, "is_checked"}, {kMenu, "set_checked"},
    {kMenu, "set_icon"},
    {kOpener, "open_url"}, {kOpener, "open_path"}, {kOpener, "reveal_item_in_dir"},
    {kOs, "locale"},
    {kPath, "resolve_directory"}, {kPath, "resolve"}, {kPath, "normalize"}, {kPath, "join"}, {kPath, "dirname"},
    {kPath, "extname"}, {kPath, "basename"}, {kPath, "is_absolute"},
    {kResources, "close"},
    {kVault, "initialize"}, {kVault, "create_client"}, {kVault, "load_client"}, {kVault, "save"},
    {kVault, "save_secret"}, {kVault, "get_store_record"}, {kVault, "save_store_record"},
    {kVault, "execute_procedure"},
    {kTray, "new"}, {kTray, "get_by_id"}, {kTray, "remove_by_id"}, {kTray, "set_icon"},
    {kTray, "set_icon_as_template"}, {kTray, "set_menu"}, {kTray, "set_show_menu_on_left_click"},
    {kTray, "set_temp_dir_path"}, {kTray, "set_title"}, {kTray, "set_tooltip"}, {kTray, "set_visible"},
    {kUpdater, "check"}, {kUpdater, "download"}, {kUpdater, "install"}, {kUpdater, "download_and_install"},
    {kWebview, "get_all_webviews"}, {kWebview, "webview_position"}, {kWebview, "webview_size"},
    {kWebview, "internal_toggle_devtools"},
    {kWindow, "get_all_windows"}, {kWindow, "available_monitors"}, {kWindow, "current_monitor"},
    {kWindow, "primary_monitor"}, {kWindow, "monitor_from_point"}, {kWindow, "cursor_position"},
    {kWindow, "scale_factor"}, {kWindow, "inner_position"}, {kWindow, "outer_position"}, {kWindow, "inner_size"},
    {kWindow, "outer_size"}, {kWindow, "is_fullscreen"}, {kWindow, "is_minimized"}, {kWindow, "is_maximized"},
    {kWindow, "is_focused"}, {kWindow, "is_decorated"}, {kWindow, "is_resizable"}, {kWindow, "is_maximizable"},
    {kWindow, "is_minimizable"}, {kWindow, "is_closable"}, {kWindow, "is_visible"}, {kWindow, "is_enabled"},
    {kWindow, "is_always_on_top"}, {kWindow, "title"}, {kWindow, "theme"}, {kWindow, "internal_toggle_maximize"},
};

// Compared as a whole label, so a window called "main2" is refused.
constexpr std::string_view kGrantedWindow = "main";

constexpr std::array<std::string_view, 4> kOpenerPrefixes = {"mailto:", "tel:", "http://", "https://"};

}  // namespace

// Scans the list for an exact, case-sensitive match of both parts: ("fs", "exists") is granted,
// ("fs", "write_file") is not. The pair has to match within one row; a known service with an
// operation of another service does not pass.
bool operation_granted(std::string_view service, std::string_view operation) {
  for (const Grant& g : kGranted) {
    if (g.service == service && g.operation == operation) return true;
  }
  return false;
}

// All three conditions must hold, and the two cheap ones come first so that the list is scanned
// only for calls that could still pass. ("window", "title") is allowed from "main" on an
// application page, and refused from the same window once it shows a page of another origin.
bool call_allowed(std::string_view service, std::string_view operation, std::string_view window_label,
                  bool from_app_origin) {
  return from_app_origin && window_label == kGrantedWindow && operation_granted(service, operation);
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view prefix : kOpenerPrefixes) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace kestrova::permissions
