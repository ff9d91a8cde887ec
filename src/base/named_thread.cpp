#include "base/named_thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace kestrova {

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator; longer names are cut, not refused.
  std::string kernel_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::optional<std::string> start_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      set_current_thread_name(name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

}  // namespace kestrova
