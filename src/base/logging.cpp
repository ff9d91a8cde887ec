/*
 * Sends the messages of all module loggers through one chain: logger, guard, shared distributor,
 * then the real sinks. Loggers hold only the guard, so start-up can swap the sinks behind the
 * distributor without touching loggers already handed out. The guard rewrites a message that is
 * too long or not plain printable ASCII, using the same escaping that callers can apply to a
 * single text. One registry, built on first use, holds the chain, and its mutex orders logger
 * creation and initialisation.
 */
#include "base/logging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/descriptors.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace kestrova::logging {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  // Needs a non-empty text. The first byte alone fixes the expected length; continuation bytes,
  // C0, C1 and anything above F4 cannot start a sequence and give 0.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                                         : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || n > text.size() || !utf8::is_valid(text.substr(0, n))) return 0;
  return n;
}

// Expects a sequence that sequence_length has accepted and does no checks itself. E2 80 A8 gives 2
// << 12 | 0 << 6 | 0x28, which is 0x2028.
std::uint32_t code_point(std::string_view seq) {
  const auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Characters that end or reorder a line on a reader's screen.
bool must_escape(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// Every message on its way to the sinks, as outside_text makes it at kMessageLimit.
class OneLineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit OneLineSink(spdlog::sink_ptr next) : next_(std::move(next)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Plain messages pass on without a copy. Bytes from 0x80 up fail one of the two comparisons
    // whether char is signed or not, so they take the slow path.
    if (payload.size() <= kMessageLimit &&
        std::all_of(payload.begin(), payload.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
      next_->log(msg);
      return;
    }
    // The copied record only points at this string, which must therefore live until log() returns.
    // Level, time and logger name stay those of the original.
    const std::string guarded = outside_text(payload, kMessageLimit);
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(guarded.data(), guarded.size());
    next_->log(copy);
  }
  void flush_() override { next_->flush(); }

 private:
  spdlog::sink_ptr next_;
};

constexpr std::size_t kLogFileLimitBytes = 40'000;
constexpr std::size_t kRotatedFilesKept = 1;

struct Registry {
  std::mutex mutex;
  // Members are built in the order they are declared: the guard wraps `shared`, so `shared` must
  // stand before it.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr guard = std::make_shared<OneLineSink>(shared);
  spdlog::sink_ptr early = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  bool initialised = false;

  Registry() {
    // Until initialisation, only warnings and worse reach standard error.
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
  // Look-up and registration happen under one lock, because spdlog throws when a name is
  // registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.guard);
  // The logger lets every level through, leaving the filtering to each sink's own level.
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
  // Runs at each opening, so the fresh file made by a rotation gets the same mode and descriptor
  // treatment as the first.
  owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    ::fchmod(::fileno(file), 0600);
    descriptors::keep_from_children(::fileno(file));
  };
  r.shared->remove_sink(r.early);
  r.shared->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  try {
    // If only the second file fails to open, this one stays installed.
    r.shared->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / (app_name + ".log")).string(), kLogFileLimitBytes, kRotatedFilesKept, false, owner_only));
    r.shared->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / "app.log").string(), kLogFileLimitBytes, kRotatedFilesKept, false, owner_only));
  } catch (const spdlog::spdlog_ex& e) {
    // An unwritable log directory must not stop the application; standard output still works.
    r.shared->add_sink(r.early);
    // Written directly, since module_logger() would wait for the registry mutex this function
    // still holds.
    fprintf(stderr, "log files unavailable: %s\n", e.what());
  }
}

std::string outside_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = sequence_length(text.substr(at));
    std::string piece;
    if (n == 0) {
      // A malformed byte is escaped alone and the scan resumes at the next byte, so valid text
      // after it survives.
      piece = fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at]));
    } else if (const std::uint32_t c = code_point(text.substr(at, n)); !must_escape(c)) {
      piece.assign(text.substr(at, n));
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x80) {
      piece = fmt::format("\\x{:02X}", c);
    } else {
      piece = fmt::format("\\u{{{:04X}}}", c);
    }
    // The limit is tested against a whole piece, so neither a character nor an escape is split.
    // The note comes on top of the limit and counts input bytes: "abcdef" at limit 4 becomes
    // "abcd…[2 more bytes]".
    if (out.size() + piece.size() > limit) {
      out += fmt::format("…[{} more bytes]", text.size() - at);
      return out;
    }
    out += piece;
    at += n == 0 ? 1 : n;
  }
  return out;
}

// The sink sits behind the guard, so a test sees messages already escaped and cut.
void add_sink_for_tests(spdlog::sink_ptr sink) { registry().shared->add_sink(std::move(sink)); }

void remove_sink_for_tests(const spdlog::sink_ptr& sink) { registry().shared->remove_sink(sink); }

}  // namespace kestrova::logging
