// What the back end may ask of whoever hosts the front end (the GTK window or the test host):
// dialogs, menus, the opener, the log directory, the window, and the exit request. Commands
// receive it as the injected `app`; the Bridge uses it to carry out the shell services the
// front end calls. Every member may be called from any thread; asynchronous answers may come
// back on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova {

// One entry of a context menu the page built; `channel` is the page's callback channel id
// that is told when the item is chosen.
struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::uint64_t> channel;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The window label of the front end ("main").
  virtual std::string main_window_label() const { return "main"; }

  // Opens a file or directory with the system's default handler (child process with an
  // argument vector, never a shell). Returns the failure text, or nothing when the request was
  // handed over; the opened program is not waited for.
  virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;
  // Opens a web address in the system browser; the Bridge has already checked its scheme.
  virtual std::optional<std::string> open_url(std::string_view url) = 0;

  // Native dialogs. `options` is the page's request as sent ({"title", "kind", "directory",
  // "multiple", "defaultPath", "filters", …}). Answers: ask → true/false; open → null
  // (cancelled), a path, or a list of paths; save → null or a path.
  virtual void ask_dialog(const nlohmann::json& options, std::function<void(bool)> done) = 0;
  virtual void open_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) = 0;
  virtual void save_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) = 0;

  // Shows a context menu at the pointer; `chosen` gets the index of the chosen item, or
  // nothing when the menu was dismissed. `options` is the page's request as sent ({"rid",
  // "direction": "rtl" for a right-to-left page}).
  virtual void popup_menu(const std::vector<MenuItemSpec>& items, const nlohmann::json& options,
                          std::function<void(std::optional<std::size_t>)> chosen) = 0;

  // The deep links (kestrova://…) current for this process, oldest first.
  virtual std::vector<std::string> current_deep_links() = 0;
  // The user interface locale as a BCP-47 tag ("en-US"), or nothing when unknown.
  virtual std::optional<std::string> os_locale() = 0;

  // Shows, unminimises and focuses the window `main`; false when there is none.
  virtual bool show_main_window() = 0;

  // Asks the shell to exit with the code; the shell's run-event hook decides (first request
  // deferred for the shutdown, second one passes).
  virtual void request_exit(int code) = 0;
};

}  // namespace kestrova
