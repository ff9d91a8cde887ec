// Named threads: the product's thread names on a kernel that keeps 15 bytes of them.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrova {

// Sets the calling thread's name: the kernel keeps 15 bytes, so the kernel name is truncated;
// the full name is what the log records carry.
void set_current_thread_name(const std::string& name);

// Starts a detached named thread; the error text when it cannot be started.
std::optional<std::string> start_named_thread(const std::string& name, std::function<void()> body);

}  // namespace kestrova
