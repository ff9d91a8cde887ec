// Loggers named client_lib::<module>, and the sinks the desktop application writes to.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kestrova::logging {

// The logger of one module, "client_lib::<module>" ("client_lib" for an empty module).
// Loggers made before init_application_logging() write to standard error only; after it,
// every logger writes to the sinks installed there.
std::shared_ptr<spdlog::logger> module_logger(std::string_view module);

// Desktop mode: standard output, "<log_dir>/<app_name>.log" and "<log_dir>/app.log", each file
// rotated at 40,000 bytes. Safe to call once per process; later calls are ignored.
void init_application_logging(const std::filesystem::path& log_dir, const std::string& app_name);

// A text from outside the application (a deep link, a page's message, a file name, a peer's
// answer) as it may stand in a log line: control characters, line and paragraph separators,
// direction overrides and bytes of no well-formed UTF-8 sequence written as \n, \t, \xNN or
// \u{NNNN}, and the result cut to about `limit` bytes with the count of bytes left out. Such a
// text can then neither forge a line nor fill the rotated files by itself. Every message is also
// passed through it at kMessageLimit before it reaches a sink.
inline constexpr std::size_t kOutsideTextLimit = 512;
inline constexpr std::size_t kMessageLimit = 4096;
std::string outside_text(std::string_view text, std::size_t limit = kOutsideTextLimit);

// Tests capture what a module logged by installing a sink of their own on every logger.
void add_sink_for_tests(spdlog::sink_ptr sink);
void remove_sink_for_tests(const spdlog::sink_ptr& sink);

}  // namespace kestrova::logging
