// Named crash points for kill tests: at a step where a kill would leave half-done work behind, the
// code names the step, and a test can make the process end right there with `_exit`, as a power
// cut or `kill -9` would: no destructor, no rollback, no flush. What the next start finds must
// still be sound.
//
// Nothing happens unless `arm_from_environment` was called: only the test host calls it, so the
// application itself never ends at a crash point whatever its environment says. Once armed, the
// variable KESTROVA_CRASH_POINT chooses one point: "name" ends the process the first time the
// point is reached, "name@N" the N-th time (N from 1). The exit status is kCrashPointExitCode, so
// a test can tell the planned end from any other.
#pragma once

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrova::crash_point {

inline constexpr const char* kEnvironmentVariable = "KESTROVA_CRASH_POINT";
inline constexpr int kCrashPointExitCode = 86;

namespace detail {
struct Armed {
  std::string name;
  std::uint64_t hit = 1;  // the reach that ends the process
  std::atomic<std::uint64_t> reached{0};
};
inline std::atomic<Armed*> armed{nullptr};
}  // namespace detail

// Reads KESTROVA_CRASH_POINT once, before any thread can reach a point. An unset or malformed
// value arms nothing.
inline void arm_from_environment() {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr || *value == '\0') return;
  std::string_view text(value);
  auto* point = new detail::Armed;  // lives until the process ends
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const auto count = text.substr(at + 1);
    std::uint64_t hit = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), hit);
    if (ec != std::errc() || end != count.data() + count.size() || hit == 0) {
      delete point;
      return;
    }
    point->hit = hit;
    text = text.substr(0, at);
  }
  point->name = std::string(text);
  detail::armed.store(point, std::memory_order_release);
}

// Ends the process when `name` is the armed point and this is its chosen reach; otherwise (and
// always in the application) one atomic load.
inline void reach(std::string_view name) {
  detail::Armed* point = detail::armed.load(std::memory_order_acquire);
  if (point == nullptr || point->name != name) return;
  if (point->reached.fetch_add(1) + 1 == point->hit) ::_exit(kCrashPointExitCode);
}

}  // namespace kestrova::crash_point
