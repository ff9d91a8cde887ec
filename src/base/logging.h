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

// Tests capture what a module logged by installing a sink of their own on every logger.
void add_sink_for_tests(spdlog::sink_ptr sink);
void remove_sink_for_tests(const spdlog::sink_ptr& sink);

}  // namespace kestrova::logging
