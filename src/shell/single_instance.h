// One running desktop application per user: the first launch holds an exclusive flock on a
// lock file in the user's runtime directory and listens on a Unix socket beside it; a later
// launch fails to take the lock, hands its arguments and working directory to the first over
// the socket, and ends without touching the library.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::single_instance {

struct LaunchMessage {
  std::vector<std::string> args;  // the second launch's arguments, program path first
  std::string cwd;
};

// The directory of the lock and the socket: $XDG_RUNTIME_DIR when set (tests point it at a
// directory of their own), else /tmp/kestrova-<uid> (created 0700, must be ours).
std::filesystem::path runtime_dir();

// The first instance: keeps the lock and accepts hand-overs on a thread of its own until
// destroyed. `on_launch` runs on that thread.
class Primary {
 public:
  struct Impl;
  explicit Primary(std::unique_ptr<Impl> impl);
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

struct HandedOver {};  // another instance runs and took the arguments
struct Failed {
  std::string message;
};
using Outcome = std::variant<std::unique_ptr<Primary>, HandedOver, Failed>;

// Takes the instance lock, or hands `message` to the instance holding it.
Outcome acquire(const std::filesystem::path& dir, const LaunchMessage& message,
                std::function<void(LaunchMessage)> on_launch);

// The wire form, one JSON object {"args": [...], "cwd": "..."}; exposed for tests.
std::string encode(const LaunchMessage& message);
bool decode(std::string_view text, LaunchMessage& out);

}  // namespace kestrova::single_instance
