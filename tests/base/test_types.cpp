/*
 * Checks how application errors are built, logged and turned into JSON. Each app_error_from_...
 * helper both returns an AppError and writes a log line, so the tests compare the returned record
 * with text caught by LogCapture. The capture hooks a sink into the loggers for its own lifetime,
 * so it must exist before the helper is called.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "base/logging.h"
#include "base/types.h"

namespace kestrova {
namespace {

// Captures what the loggers write while the object lives.
class LogCapture {
 public:
  // The sink keeps a reference to `stream_`, which is why that member is declared first. The
  // pattern gives logger name, level and message, separated by bars.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%n|%l|%v");
    logging::add_sink_for_tests(sink_);
  }
  // Without the removal the loggers would go on writing to a stream that no longer exists.
  ~LogCapture() { logging::remove_sink_for_tests(sink_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  spdlog::sink_ptr sink_;
};

TEST(AppErrorTest, SerialisesWithoutCodeWhenUnset) {
  AppError error = app_error_from_str("no such key", "get_app_setting", {{"key", "x"}}, "Failed to read",
                                      "Could not read app setting", kDefaultAction);
  EXPECT_EQ(serialize_app_error(error).dump(),
            R"({"action":"Please try again or restart the application","display_message":"Could not read app setting","method_name":"get_app_setting"})");
  EXPECT_FALSE(serialize_app_error(error).contains("code"));

  // Only the code is optional: empty display texts are still written as empty strings.
  AppError remote{AppErrorCode::RemoteUnavailable, "list", "", ""};
  EXPECT_EQ(serialize_app_error(remote)["code"], "remote_unavailable");
  EXPECT_EQ(serialize_app_error(remote)["display_message"], "");
}

TEST(AppErrorTest, LogLineNamesMethodCauseAndMetadata) {
  LogCapture capture;
  (void)app_error_from_sqlite("disk I/O error", "update_app_settings", {{"setting", "a\"b\\c"}},
                              "Failed to save", "Could not save", kDefaultAction);
  // Quotes and backslashes in metadata values must appear escaped in the log line.
  EXPECT_NE(capture.text().find(
                R"(client_lib::types|error|[update_app_settings] Failed to save: disk I/O error. Metadata: {"setting": "a\"b\\c"})"),
            std::string::npos)
      << capture.text();
}

TEST(AppErrorTest, OnlyTheExactImageByPathNameIsSilent) {
  struct Case {
    const char* method;
    bool logged;
  };
  // One exact name is silent; a longer name, another letter case and a shorter name are all
  // logged.
  for (const Case& c : {Case{"get_image_by_path", false}, Case{"get_image_by_path_x", true},
                        Case{"GET_IMAGE_BY_PATH", true}, Case{"get_image_by_pat", true}}) {
    LogCapture capture;
    AppError error = app_error_from_io("missing", c.method, {}, "lookup", "Not found", kDefaultAction);
    EXPECT_EQ(error.method_name, c.method);
    // Empty metadata is printed as {}, so that text marks whether a line was written.
    EXPECT_EQ(capture.text().find("Metadata: {}") != std::string::npos, c.logged) << c.method;
  }
}

TEST(AppErrorTest, DatabaseErrorBecomesTheGenericRecord) {
  LogCapture capture;
  AppError error = app_error_from_database("database is locked");
  EXPECT_EQ(serialize_app_error(error),
            nlohmann::json({{"method_name", "database_operation"},
                            {"display_message", "A database error occurred"},
                            {"action", "Please try again or restart the application"}}));
  EXPECT_NE(capture.text().find("Database error: database is locked"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
