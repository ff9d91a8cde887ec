#include "base/logging.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/descriptors.h"
#include "base/file_io.h"

namespace kestrova::logging {
namespace {

constexpr std::size_t kLogFileLimitBytes = 40'000;
constexpr std::size_t kRotatedFilesKept = 1;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr early = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  bool initialised = false;

  Registry() {
    early->set_level(spdlog::level::warn);
    shared->add_sink(early);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> module_logger(std::string_view module) {
  std::string name = module.empty() ? std::string("client_lib") : "client_lib::" + std::string(module);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.shared);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void init_application_logging(const std::filesystem::path& log_dir, const std::string& app_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.initialised) return;
  r.initialised = true;
  std::error_code ec;
  // The log names the library's paths and folders: its owner's alone, like the library.
  file_io::create_private_directory(log_dir, ec);
  spdlog::file_event_handlers owner_only;
  owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    ::fchmod(::fileno(file), 0600);
    descriptors::keep_from_children(::fileno(file));
  };
  r.shared->remove_sink(r.early);
  r.shared->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  try {
    r.shared->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / (app_name + ".log")).string(), kLogFileLimitBytes, kRotatedFilesKept, false, owner_only));
    r.shared->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / "app.log").string(), kLogFileLimitBytes, kRotatedFilesKept, false, owner_only));
  } catch (const spdlog::spdlog_ex& e) {
    // An unwritable log directory must not stop the application; standard output still works.
    r.shared->add_sink(r.early);
    fprintf(stderr, "log files unavailable: %s\n", e.what());
  }
}

void add_sink_for_tests(spdlog::sink_ptr sink) { registry().shared->add_sink(std::move(sink)); }

void remove_sink_for_tests(const spdlog::sink_ptr& sink) { registry().shared->remove_sink(sink); }

}  // namespace kestrova::logging
