#include "base/types.h"

#include <fmt/format.h>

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
  return AppError{std::nullopt, std::string(method_name), std::string(display_message),
                  std::string(action)};
}

AppError app_error_from_database(std::string_view sqlite_message) {
  types_logger()->error("Database error: {}", sqlite_message);
  return AppError{std::nullopt, "database_operation", "A database error occurred", std::string(kDefaultAction)};
}

nlohmann::json serialize_app_error(const AppError& error) {
  nlohmann::json out = nlohmann::json::object();
  if (error.code) out["code"] = std::string(app_error_code_text(*error.code));
  out["method_name"] = error.method_name;
  out["display_message"] = error.display_message;
  out["action"] = error.action;
  return out;
}

AppError feature_unavailable_error(std::string_view method_name) {
  return AppError{std::nullopt, std::string(method_name), "This feature is not available yet",
                  "Please update the application"};
}

}  // namespace kestrova
