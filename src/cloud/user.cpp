/*
 * Answers the account command by joining two sources: image and video counts from the local
 * library database, and the access flag and credit figures from the server's /user reply. Control
 * runs through load_user_info in a fixed order of credential, local counts, request and parsing,
 * and the first step that fails ends it with an error for the user. Nothing is kept in this code
 * between calls, so a repeated command starts again from the credential.
 */
#include "cloud/user.h"

#include <fmt/format.h>

#include "base/strict_json.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "cloud/vault.h"
#include "library/db.h"

namespace kestrova::user {
namespace {

constexpr std::size_t kReplyLimit = 10 * 1024 * 1024;
constexpr const char* kMethod = "get_user_info";

// Runs a query whose first column is the number wanted. Failures to prepare and to run get
// different log texts, but the user sees the same display text for both.
Result<std::int64_t> count(db::Db& conn, const char* sql, const char* prepare_log, const char* run_log,
                           const char* display) {
  // The optional lets the statement be built inside the first try block and still be alive in the
  // second.
  std::optional<db::Statement> statement;
  try {
    statement.emplace(conn.prepare(sql));
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), kMethod, {}, prepare_log, display, kDefaultAction);
  }
  try {
    // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is an
    // error and not a count of zero.
    if (!statement->step()) throw db::Error("no row");
    return statement->column_int64(0);
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), kMethod, {}, run_log, display, kDefaultAction);
  }
}

}  // namespace

// Keys keep this order only while the value stays an ordered_json; a plain nlohmann::json sorts
// them by name.
nlohmann::ordered_json to_json(const UserInfo& info) {
  nlohmann::ordered_json out;
  out["images_indexed"] = info.images_indexed;
  out["videos_indexed"] = info.videos_indexed;
  out["cloud_access"] = info.cloud_access;
  out["indexing_credits_remaining"] = info.indexing_credits_remaining;
  out["search_credits_remaining"] = info.search_credits_remaining;
  out["reimagines_remaining"] = info.reimagines_remaining;
  return out;
}

// All six fields are required, and the first one that cannot be read ends the parse, so a partly
// filled UserInfo is never returned.
Outcome<UserInfo> parse_user_info(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error();
  const auto& object = parsed.value();
  if (!object.is_object()) return ContextError("invalid type: expected a UserInfo object");
  UserInfo info;
  // Each key is paired with the address of its field, so the loop writes straight into info.
  for (auto [key, into] : {std::pair{"images_indexed", &info.images_indexed},
                           std::pair{"videos_indexed", &info.videos_indexed},
                           std::pair{"indexing_credits_remaining", &info.indexing_credits_remaining},
                           std::pair{"search_credits_remaining", &info.search_credits_remaining},
                           std::pair{"reimagines_remaining", &info.reimagines_remaining}}) {
    auto value = strict_json::required_i64(object, key);
    if (!value.ok()) return std::move(value).error();
    *into = value.value();
  }
  auto access = strict_json::required_bool(object, "cloud_access");
  if (!access.ok()) return std::move(access).error();
  info.cloud_access = access.value();
  return info;
}

std::string user_info_url() { return network::server_url() + "/user"; }

Result<UserInfo> load_user_info() {
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) {
    return network::remote_request_error(std::move(credential).error(), kMethod, "Account information is unavailable",
                                         "Connect your Zelm account in App Settings");
  }
  // Declared outside the block because the counts must outlive the database handle.
  std::int64_t images = 0;
  std::int64_t videos = 0;
  {
    auto opened = db::open_library_database(vault::app_data_dir());
    if (!opened.ok()) return opened.error();
    auto image_count = count(opened.value(), "SELECT count(*) FROM image_embeddings",
                             "Failed to prepare SQL statement to get image count", "Failed to get image count",
                             "Could not get image count");
    if (!image_count.ok()) return image_count.error();
    // DISTINCT counts videos, not rows: three rows with video_id 7 add 1.
    auto video_count = count(opened.value(), "SELECT count(DISTINCT video_id) FROM video_embeddings",
                             "Failed to prepare SQL statement to get video count", "Failed to get video count",
                             "Could not get video count");
    if (!video_count.ok()) return video_count.error();
    images = image_count.value();
    videos = video_count.value();
    // The database is closed before any network traffic starts.
    if (auto closed = db::close_database(std::move(opened).value()); !closed.ok()) return closed.error();
  }
  auto reply = network::request_user_info(user_info_url(), credential.value());
  if (!reply.ok()) {
    return network::remote_request_error(std::move(reply).error(), kMethod,
                                         "There is an issue with the server connection",
                                         "Please try again or check your internet connection");
  }
  auto body = reply.value()->read_all(kReplyLimit);
  if (!body.ok()) {
    return network::remote_request_error(std::move(body).error(), kMethod, "Unable to read account information",
                                         "Please try again later");
  }
  auto info = parse_user_info(body.value());
  if (!info.ok()) {
    // The reply has arrived by now, so this is reported as a parsing failure and not as a
    // connection problem.
    return make_app_error(info.error().full_text(), kMethod, {}, "Failed to parse subscription info",
                          "Could not read the subscription information", "Please contact support");
  }
  // The local counts replace the server's: with 120 images here and 90 in the reply, the result
  // says 120.
  info.value().images_indexed = images;
  info.value().videos_indexed = videos;
  return info.value();
}

// Turns a std::exception that escapes the load into an ordinary error result, so the command
// handler has only one kind of failure to pass on.
Result<UserInfo> await_user_info_task() {
  try {
    return load_user_info();
  } catch (const std::exception& e) {
    return network::remote_request_error(ContextError(e.what()), kMethod, "Unable to load account information",
                                         "Please try again");
  }
}

void register_user_commands(CommandBodies& bodies) {
  bodies.add("get_user_info", [](AppServices&, const nlohmann::json&) -> Result<nlohmann::json> {
    auto info = await_user_info_task();
    if (!info.ok()) return info.error();
    return nlohmann::json(to_json(info.value()));
  });
}

}  // namespace kestrova::user
