/*
 * Lets a test run code at named points; installing an empty hook switches the points off again.
 */
#include "recovery/fault_points.h"

#include <atomic>
#include <mutex>

namespace kestrova::recovery {
namespace {
std::atomic<bool> g_installed{false};
std::mutex g_mutex;
std::function<void(std::string_view)> g_hook;
}  // namespace

void fault_point(std::string_view name) {
  if (!g_installed.load(std::memory_order_relaxed)) return;
  std::function<void(std::string_view)> hook;
  {
    // The hook is copied under the lock but called outside it, so it may replace itself without
    // deadlock.
    std::lock_guard lock(g_mutex);
    hook = g_hook;
  }
  if (hook) hook(name);
}

void set_fault_hook_for_tests(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_mutex);
  g_installed.store(static_cast<bool>(hook));
  g_hook = std::move(hook);
}

}  // namespace kestrova::recovery
