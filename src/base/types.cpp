#include "base/types.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/library_dir.h"

#include "base/logging.h"

namespace kestrova {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// SQLite's message for SQLITE_FULL.
constexpr std::string_view kSqliteFull = "database or disk is full";

const std::shared_ptr<spdlog::logger>& types_logger() {
  static const auto logger = logging::module_logger("types");
  return logger;
}

}  // namespace

std::string_view app_error_code_text(AppErrorCode code) {
  switch (code) {
    case AppErrorCode::RemoteUnavailable: return "remote_unavailable";
    case AppErrorCode::SearchCreditsExhausted: return "search_credits_exhausted";
    case AppErrorCode::ModelUnusable: return "model_unusable";
    case AppErrorCode::DiskFull: return "disk_full";
  }
  return "";
}

std::string format_error_metadata(const ErrorMetadata& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    append_escaped(out, key);
    out += "\": \"";
    append_escaped(out, value);
    out += '"';
  }
  out += '}';
  return out;
}

AppError make_app_error(std::string_view cause, std::string_view method_name, ErrorMetadata metadata,
                        std::string_view log_message, std::string_view display_message,
                        std::string_view action) {
  // Image lookups by path fail routinely while the gallery probes paths; logging each would
  // drown the log.
  if (method_name != "get_image_by_path") {
    types_logger()->error("[{}] {}: {}. Metadata: {}", method_name, log_message, cause,
                          format_error_metadata(metadata));
  }
  // A write the library's database refused for want of space says so, whatever the step was: its
  // own sentence ("Unable to create group") would send the user to try again in vain.
  if (cause.find(kSqliteFull) != std::string_view::npos) return library_disk_full_error(method_name);
  AppError error{std::nullopt, std::string(method_name), std::string(display_message), std::string(action)};
  // Any other write refused by a full disk (a thumbnail, a file beside the user's) keeps the
  // step's sentence and is marked, so that the work queue waits for space instead of giving up.
  if (is_disk_full_text(cause)) error.code = AppErrorCode::DiskFull;
  return error;
}

bool is_disk_full_text(std::string_view cause) {
  static const std::string no_space = std::strerror(ENOSPC);
  return cause.find(kSqliteFull) != std::string_view::npos || cause.find(no_space) != std::string_view::npos ||
         cause.find(std::strerror(EDQUOT)) != std::string_view::npos;
}

std::string filled_display_message(const AppError& error) {
  std::string out = error.display_message;
  for (const auto& [name, value] : error.values) {
    const std::string placeholder = "{{" + name + "}}";
    for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

AppError library_disk_full_error(std::string_view method_name, const std::filesystem::path& library_dir) {
  std::error_code ec;
  const std::filesystem::path dir = library_dir.empty() ? library_dir::app_data_dir() : library_dir;
  const std::filesystem::path shown = std::filesystem::absolute(dir, ec);
  AppError error{AppErrorCode::DiskFull, std::string(method_name), std::string(kLibraryDiskFull),
                 std::string(kLibraryDiskFullAction)};
  error.values["path"] = (ec ? dir : shown).string();
  return error;
}

AppError app_error_from_database(std::string_view sqlite_message) {
  types_logger()->error("Database error: {}", sqlite_message);
  if (sqlite_message.find(kSqliteFull) != std::string_view::npos) return library_disk_full_error("database_operation");
  return AppError{std::nullopt, "database_operation", "A database error occurred", std::string(kDefaultAction)};
}

nlohmann::json serialize_app_error(const AppError& error) {
  nlohmann::json out = nlohmann::json::object();
  if (error.code) out["code"] = std::string(app_error_code_text(*error.code));
  out["method_name"] = error.method_name;
  out["display_message"] = error.display_message;
  out["action"] = error.action;
  if (!error.values.empty()) out["values"] = error.values;
  return out;
}

AppError feature_unavailable_error(std::string_view method_name) {
  return AppError{std::nullopt, std::string(method_name), "This feature is not available yet",
                  "Please update the application"};
}

}  // namespace kestrova
