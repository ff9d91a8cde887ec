// An AppHandle for tests: records what the back end asked of the shell and answers dialogs
// and menus from scripts.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"

namespace kestrova::test {

class FakeAppHandle final : public AppHandle {
 public:
  std::optional<std::string> open_path(const std::filesystem::path& path) override;
  std::optional<std::string> open_url(std::string_view url) override;
  void ask_dialog(const nlohmann::json& options, std::function<void(bool)> done) override;
  void open_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) override;
  void save_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) override;
  void popup_menu(const std::vector<MenuItemSpec>& items, const nlohmann::json& options,
                  std::function<void(std::optional<std::size_t>)> chosen) override;
  std::vector<std::string> current_deep_links() override { return deep_links; }
  std::optional<std::string> os_locale() override { return std::string("de-CH"); }
  bool show_main_window() override { return true; }
  void request_exit(int code) override;

  std::mutex mutex;
  std::vector<std::string> opened;          // "path:<p>" / "url:<u>"
  std::optional<std::string> open_failure;  // answer of open_path/open_url when set
  std::deque<nlohmann::json> open_answers;  // open_dialog answers
  bool ask_answer = false;
  std::optional<std::size_t> menu_choice;
  std::vector<std::string> deep_links;
  std::vector<int> exit_requests;
};

}  // namespace kestrova::test
