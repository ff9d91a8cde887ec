// The shared error record of every command, queued operation and MCP tool, its constructors
// and its JSON form; and Result<T>, the value-or-AppError that crosses the command boundary.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/outcome.h"

namespace kestrova {

// ModelUnusable: a local model file (or the hosted service's replies) cannot give the vectors the
// library stores; every later batch would fail the same way, so the fill steps stop on it.
// DiskFull: a write was refused for want of space; nothing is wrong with what was being written,
// and the same step succeeds once space is freed.
enum class AppErrorCode { RemoteUnavailable, SearchCreditsExhausted, ModelUnusable, DiskFull };

std::string_view app_error_code_text(AppErrorCode code);

struct AppError {
  std::optional<AppErrorCode> code;
  std::string method_name;
  std::string display_message;
  std::string action;
  // The values of the {{name}} placeholders of display_message and action (a path, a name),
  // which the front end fills in after translating the texts.
  std::map<std::string, std::string> values = {};

  bool operator==(const AppError&) const = default;
};

inline bool is_model_unusable(const AppError& error) { return error.code == AppErrorCode::ModelUnusable; }
inline bool is_disk_full(const AppError& error) { return error.code == AppErrorCode::DiskFull; }

// What a write refused by the full disk of the library answers, with the library's directory.
inline constexpr std::string_view kLibraryDiskFull = "The disk holding the library ({{path}}) is full";
inline constexpr std::string_view kLibraryDiskFullAction = "Free some space on that disk, then try again";
// Whether a failure's own text is the operating system's or SQLite's word for a full disk.
bool is_disk_full_text(std::string_view cause);
// display_message with its {{placeholders}} filled from `values`, for a log or a terminal, where
// no translation happens.
std::string filled_display_message(const AppError& error);
// The full-disk record for the library in `library_dir` (the recorded library when empty).
AppError library_disk_full_error(std::string_view method_name, const std::filesystem::path& library_dir = {});

// Only used for the log line the constructors write; never reaches the front end.
using ErrorMetadata = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultAction = "Please try again or restart the application";

// The one generic constructor: logs "[{method}] {log}: {cause}. Metadata: {…}" under
// client_lib::types (except for "get_image_by_path", which would flood the log) and returns
// the record. The named members below only say which kind of cause the caller had.
AppError make_app_error(std::string_view cause, std::string_view method_name, ErrorMetadata metadata,
                        std::string_view log_message, std::string_view display_message,
                        std::string_view action);

#define KESTROVA_APP_ERROR_MEMBER(name)                                                              \
  inline AppError name(std::string_view cause, std::string_view method_name, ErrorMetadata metadata, \
                       std::string_view log_message, std::string_view display_message,               \
                       std::string_view action) {                                                    \
    return make_app_error(cause, method_name, std::move(metadata), log_message, display_message,     \
                          action);                                                                   \
  }
KESTROVA_APP_ERROR_MEMBER(app_error_from_boxed_error)
KESTROVA_APP_ERROR_MEMBER(app_error_from_poisoned_lock)
KESTROVA_APP_ERROR_MEMBER(app_error_from_file_type_check)
KESTROVA_APP_ERROR_MEMBER(app_error_from_context_error)
KESTROVA_APP_ERROR_MEMBER(app_error_from_updater)
KESTROVA_APP_ERROR_MEMBER(app_error_from_opener)
KESTROVA_APP_ERROR_MEMBER(app_error_from_watcher)
KESTROVA_APP_ERROR_MEMBER(app_error_from_base64)
KESTROVA_APP_ERROR_MEMBER(app_error_from_clipboard)
KESTROVA_APP_ERROR_MEMBER(app_error_from_system_time)
KESTROVA_APP_ERROR_MEMBER(app_error_from_image)
KESTROVA_APP_ERROR_MEMBER(app_error_from_ort)
KESTROVA_APP_ERROR_MEMBER(app_error_from_string)
KESTROVA_APP_ERROR_MEMBER(app_error_from_http)
KESTROVA_APP_ERROR_MEMBER(app_error_from_sqlite)
KESTROVA_APP_ERROR_MEMBER(app_error_from_io)
KESTROVA_APP_ERROR_MEMBER(app_error_from_parse_float)
KESTROVA_APP_ERROR_MEMBER(app_error_from_utf8)
KESTROVA_APP_ERROR_MEMBER(app_error_from_join)
KESTROVA_APP_ERROR_MEMBER(app_error_from_str)
#undef KESTROVA_APP_ERROR_MEMBER

// A bare SQLite error that reaches a command without a record of its own.
AppError app_error_from_database(std::string_view sqlite_message);

// {"code"?, "method_name", "display_message", "action", "values"?}; "code" and "values" only when
// set.
nlohmann::json serialize_app_error(const AppError& error);

// The debug form of the metadata used in the log line: {"k": "v", …} with quotes,
// backslashes and control characters escaped.
std::string format_error_metadata(const ErrorMetadata& metadata);

// The answer of a command whose owning subsystem is not part of this build yet.
AppError feature_unavailable_error(std::string_view method_name);

// Value or AppError. Deliberately small: construct from either, test with ok(), read with
// value()/error().
template <typename T>
using Result = BasicOutcome<T, AppError>;

struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace kestrova
