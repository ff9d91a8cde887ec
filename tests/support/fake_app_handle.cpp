#include "support/fake_app_handle.h"

namespace kestrova::test {

std::optional<std::string> FakeAppHandle::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex);
  opened.push_back("path:" + path.string());
  return open_failure;
}

std::optional<std::string> FakeAppHandle::open_url(std::string_view url) {
  std::lock_guard lock(mutex);
  opened.push_back("url:" + std::string(url));
  return open_failure;
}

void FakeAppHandle::ask_dialog(const nlohmann::json&, std::function<void(bool)> done) { done(ask_answer); }

void FakeAppHandle::open_dialog(const nlohmann::json&, std::function<void(nlohmann::json)> done) {
  nlohmann::json answer;
  {
    std::lock_guard lock(mutex);
    if (!open_answers.empty()) {
      answer = open_answers.front();
      open_answers.pop_front();
    }
  }
  done(answer);
}

void FakeAppHandle::save_dialog(const nlohmann::json&, std::function<void(nlohmann::json)> done) { done(nullptr); }

void FakeAppHandle::popup_menu(const std::vector<MenuItemSpec>&, const nlohmann::json&,
                               std::function<void(std::optional<std::size_t>)> chosen) {
  chosen(menu_choice);
}

void FakeAppHandle::request_exit(int code) {
  std::lock_guard lock(mutex);
  exit_requests.push_back(code);
}

}  // namespace kestrova::test
