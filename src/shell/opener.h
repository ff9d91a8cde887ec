// Hands a file, a directory or a web address to the desktop's default handler (`xdg-open`),
// as a child process with an argument vector: the target is never seen by a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::opener {

// Starts `argv[0]` (looked up on PATH) with the arguments and does not wait for it; a thread
// reaps the child. Returns the failure text, or nothing once the child has started.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

// `xdg-open <target>`.
std::optional<std::string> open_with_default_handler(std::string_view target);

// The web addresses the front end may open: "http://", "https://", "mailto:" and "tel:".
bool is_openable_url(std::string_view url);

}  // namespace kestrova::opener
