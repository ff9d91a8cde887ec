// Library operations of the assistant tools: exactly-once commands under idempotency keys, the
// command record of succeeded, pending and failed commands, the OneDrive marker, following a
// command with get_library_command, and the text pages of the inspection views.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "library/db.h"
#include "mcp/library_commands.h"
#include "mcp/local_mcp.h"
#include "recovery/recovery_services.h"
#include "support/mcp_fixture.h"
#include "support/paths.h"
#include "support/queue_test_support.h"
#include "support/recovery_library.h"

namespace kestrova::local_mcp {
namespace {

namespace fs = std::filesystem;

// Sends the name and arguments envelope through call_tool. A refusal such as a reused key still
// arrives as an ok result with isError set, so ok() covers only the call itself. When the call
// fails, the expectation is recorded and a null json goes back to the test.
json tool(const fs::path& database, const std::string& name, const json& arguments) {
  auto result = call_tool(database, {{"name", name}, {"arguments", arguments}});
  EXPECT_TRUE(result.ok());
  return result.ok() ? std::move(result).value() : json();
}

// The json is const, so the index operators cannot create missing entries: the result must already
// hold content with at least one item. Only a missing text field falls back to an empty string.
std::string first_text(const json& result) { return result["content"][0].value("text", ""); }

// A query without a value gives -1, which COUNT(*) cannot return, so it cannot be mistaken for an
// empty table.
std::int64_t count(db::Db& db, const char* sql) { return db.query_int64(sql).value_or(-1); }

// Checks the shape only: 36 characters, dashes at the four fixed positions and hex digits of
// either case elsewhere. The version digit is not looked at, so a test that cares about it checks
// position 14 itself.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a dash position holding something else, and a dash
    // standing where a digit belongs.
    if (dash != (text[i] == '-')) return false;
    // isxdigit is undefined for negative values, and a plain char above 127 may be negative, hence
    // the cast.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

TEST(LibraryOperationsTest, AnIdempotencyKeyReplaysTheFirstOutcomeAndRefusesOtherArguments) {
  test::RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "first photo");
  lib.add_image_file("b.jpg", "second photo");
  const std::string a = lib.asset_of_path("a.jpg");
  const std::string b = lib.asset_of_path("b.jpg");
  const fs::path database = lib.library_dir() / "data.db";

  // The key carries blanks on both sides. The later calls use the bare "k1" and must meet the same
  // command, so blanks around a key do not count.
  json first = tool(database, "preview_media_deletion", {{"asset_ids", {a}}, {"idempotency_key", "  k1 "}});
  ASSERT_FALSE(first.contains("isError")) << first.dump();
  const json& command = first["structuredContent"]["command"];
  const std::string id = command["id"];
  // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
  // The kind stands in the id, and what follows the prefix must be a whole UUID.
  EXPECT_EQ(id.rfind("local-mcp:media.preview_delete:", 0), 0u);
  EXPECT_TRUE(is_uuid_text(id.substr(std::string("local-mcp:media.preview_delete:").size()))) << id;
  EXPECT_EQ(command["status"], "succeeded");
  EXPECT_EQ(command["device_id"], lib.device_id());
  EXPECT_EQ(command["payload"], json({{"asset_ids", {a}}}));  // the key is not part of the payload
  EXPECT_TRUE(command["completed_at"].is_number_integer());
  EXPECT_EQ(first_text(first).rfind("Library command " + id + " completed.\nResult:\n{", 0), 0u);

  // The same key, trimmed differently: the same command, its stored plan, no second plan.
  json again = tool(database, "preview_media_deletion", {{"asset_ids", {a}}, {"idempotency_key", "k1"}});
  EXPECT_EQ(again["structuredContent"]["command"]["id"], id);
  EXPECT_EQ(again["structuredContent"]["command"]["result"], command["result"]);
  // Equal results alone could come from a second run with the same outcome. One row in
  // deletion_plans shows that the preview did not run again.
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM deletion_plans"), 1);

  // Same tool and key, but asset b instead of a. The call must be refused rather than answered
  // with the plan for a, and the plan count below must stay at 1.
  json changed = tool(database, "preview_media_deletion", {{"asset_ids", {b}}, {"idempotency_key", "k1"}});
  EXPECT_EQ(changed.value("isError", false), true);
  EXPECT_EQ(first_text(changed), "idempotency key was already used for different command arguments");
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM deletion_plans"), 1);

  // The same key under another kind is another command.
  json restore = tool(database, "restore_media", {{"recovery_id", "none"}, {"idempotency_key", "k1"}});
  // Only the id matters here. Whether a restore of "none" succeeds is not asserted, since the id
  // is present in the command record either way.
  EXPECT_NE(restore["structuredContent"]["command"]["id"], id);
  EXPECT_EQ(restore["structuredContent"]["command"]["id"].get<std::string>().rfind("local-mcp:media.restore:", 0), 0u);

  // Blank, empty or non-string keys give fresh random ids.
  for (const json& key : {json("   "), json(""), json(7)}) {
    // Below the schema check, which refuses some of these before a handler sees them.
    auto result = run_shared_library_operation(database, "library.history", {{"idempotency_key", key}});
    // An unusable key is ignored rather than refused: the operation still succeeds, even with the
    // number 7 as key.
    ASSERT_TRUE(result.ok());
    const std::string random = (*result)["structuredContent"]["command"]["id"];
    // The whole id is a bare UUID here, without the "local-mcp:" prefix and kind that keyed
    // commands carry.
    EXPECT_TRUE(is_uuid_text(random)) << random;
    // Position 14 follows the dash at 13 and is the UUID version digit. Version 4 marks a random
    // UUID.
    EXPECT_EQ(random[14], '4');
  }
}

// Previews a deletion to get a plan, then sends the same apply call twice. The file, the trash
// row, the command id and the stored result together show that the second call changed nothing.
TEST(LibraryOperationsTest, ADeletionAskedTwiceUnderOneKeyIsAppliedOnce) {
  test::RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "photo bytes");
  const fs::path database = lib.library_dir() / "data.db";
  json preview = tool(database, "preview_media_deletion", {{"asset_ids", {lib.asset_of_path("a.jpg")}}});
  const std::string plan = preview["structuredContent"]["command"]["result"]["plan_id"];
  // Both calls below use this one object, so key and arguments are identical and the refusal for
  // changed arguments cannot come into play.
  const json apply = {{"plan_id", plan}, {"confirm_delete_originals", true}, {"idempotency_key", "delete-once"}};

  json first = tool(database, "apply_media_deletion", apply);
  ASSERT_EQ(first["structuredContent"]["command"]["status"], "succeeded") << first.dump();
  EXPECT_FALSE(fs::exists(lib.path_of("a.jpg")));
  json second = tool(database, "apply_media_deletion", apply);
  EXPECT_EQ(second["structuredContent"]["command"]["id"], first["structuredContent"]["command"]["id"]);
  // A replay, not a second run: the very first result (a second run would say already_applied).
  EXPECT_EQ(second["structuredContent"]["command"]["result"], first["structuredContent"]["command"]["result"]);
  EXPECT_FALSE(second["structuredContent"]["command"]["result"].contains("already_applied"));
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM media_trash"), 1);
  // The two receipts are one for the preview, which had no key, and one for the deletion. The
  // replay adds none.
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM library_command_receipts"), 2);
}

// Sets two failures side by side: a command that ran and failed leaves a receipt with succeeded =
// 0, while an operation that could not be run leaves none.
TEST(LibraryOperationsTest, FailedCommandsCarryTheirRecordAndUnbuiltOperationsAreNotRecorded) {
  test::RecoveryLibrary lib;
  const fs::path database = lib.library_dir() / "data.db";

  json refused = tool(database, "apply_media_deletion", {{"plan_id", "no-such-plan"}, {"confirm_delete_originals", true}});
  EXPECT_EQ(refused.value("isError", false), true);
  const json& command = refused["structuredContent"]["command"];
  EXPECT_EQ(command["status"], "failed");
  EXPECT_TRUE(command["completed_at"].is_number_integer());
  EXPECT_TRUE(command["result"].is_null());
  // The result is null, so nothing follows the "Result:" line. A failed command still has its id
  // and error in the text as well as in the structured content.
  EXPECT_EQ(first_text(refused), "Library command " + command["id"].get<std::string>() + " failed: " +
                                     command["error"].get<std::string>() + ".\nResult:\n");
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM library_command_receipts WHERE succeeded = 0"), 1);

  // An operation whose executor is not in this build says so and leaves no receipt behind, so the
  // same key runs for real once it is.
  json favourite = tool(database, "set_favorites", {{"asset_ids", {"x"}}, {"favorite", true}, {"idempotency_key", "f"}});
  EXPECT_EQ(favourite.value("isError", false), true);
  EXPECT_EQ(favourite["structuredContent"]["command"]["error"],
            "library command media.set_favorite is not available yet in this build of Zelm");
  // The count is over all receipts and is still 1: that row belongs to the refused deletion above.
  EXPECT_EQ(count(lib.db(), "SELECT COUNT(*) FROM library_command_receipts"), 1);
}

// Records the commands it is given and answers with a scripted outcome or view.
class ScriptedExecutor : public LibraryCommandExecutor {
 public:
  // Stores a copy of the command before answering and leaves the database untouched. The number of
  // stored commands therefore tells a test whether a call got as far as the executor.
  Outcome<LibraryCommandOutcome> execute(db::Db&, const RemoteLibraryCommand& command, const fs::path&) override {
    commands.push_back(command);
    return outcome;
  }
  // Gives the same view_result whatever view is asked for, so a test sets it before each call. The
  // view name is copied into a string because a string_view does not own its text.
  Outcome<json> inspect(db::Db&, std::string_view view, const json& arguments) override {
    views.emplace_back(view);
    view_arguments.push_back(arguments);
    return view_result;
  }
  // Kept in order of arrival, so back() is the latest command and an unchanged size proves that a
  // refused call did not get here.
  std::vector<RemoteLibraryCommand> commands;
  std::vector<std::string> views;
  std::vector<json> view_arguments;
  // Success flag, result and error, in that order. Unless a test replaces it, each command
  // succeeds with an empty object.
  LibraryCommandOutcome outcome{true, json::object(), std::nullopt};
  json view_result = json::object();
};

// Claims each operation it is asked about for OneDrive but takes over none of them, so commands
// still reach the scripted executor and only the ownership marker in the answer changes.
class OneDriveEverything : public recovery::CloudLibraryHandoff {
 public:
  kestrova::Outcome<std::optional<nlohmann::json>> route_library_command_to_cloud(db::Db&, const std::string&,
                                                                       const nlohmann::json&,
                                                                       const std::string&) override {
    // An ok outcome around an empty optional means that no cloud route was taken. That differs
    // from an error, which would say that routing failed.
    return std::optional<nlohmann::json>{};
  }
  kestrova::Outcome<nlohmann::json> submit_cloud_command(db::Db&, const std::string&, const nlohmann::json&) override {
    // An error rather than a made-up answer, so a test that came through here by mistake would not
    // see a successful submission.
    return ContextError("unused");
  }
  std::optional<std::string> cloud_source_for_folder(db::Db&, std::int64_t) override { return std::nullopt; }
  bool is_legacy_onedrive_folder(db::Db&, std::int64_t) override { return false; }
  kestrova::Outcome<bool> operation_targets_onedrive(db::Db&, const nlohmann::json&) override {
    // Counting the questions lets a test show that an operation did not even ask about ownership.
    ++ownership_checks;
    return true;
  }
  // Answers for any id, with the status the test has set at the time of the call. The record has
  // no result, error or completed_at, so the tool must cope without them.
  kestrova::Outcome<nlohmann::json> cloud_command_status(db::Db&, const std::string& id) override {
    json command = {{"id", id},        {"device_id", "cloud:onedrive"}, {"kind", "media.export"},
                    {"payload", json::object()}, {"status", status}, {"attempt", 1},
                    {"requested_at", 5}};
    return json{{"command", command}};
  }
  int ownership_checks = 0;
  std::string status = "queued";
};

class ScriptedLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    test::create_mcp_fixture_library(dir_.path());
    // The executor is registered outside the fixture object. The fixture keeps its own shared
    // pointer so that tests can change the script and read the recordings while it is registered.
    set_library_command_executor(executor_);
  }
  void TearDown() override {
    // Registered executor and recovery services would outlast the test object, so both are put
    // back. Restoring the default services does no harm to tests that did not replace them.
    set_library_command_executor(nullptr);
    recovery::set_recovery_services(recovery::default_recovery_services());
  }
  fs::path database() const { return dir_.path() / "data.db"; }
  test::TempDir dir_{"kestrova-mcp-library-ops"};
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
};

// Feeds results in different pending forms to the same tools and checks which id, status and
// device the answer reports for each.
TEST_F(ScriptedLibraryTest, PendingCommandsKeepOrTakeTheirTrackingIdAndOneDriveOwnershipMarksThem) {
  auto cloud = std::make_shared<OneDriveEverything>();
  recovery::set_recovery_services({cloud, nullptr, nullptr});

  // The success flag is true, yet the status in the result decides: "queued" is reported as
  // pending without a completion time, and command_id replaces the local id.
  executor_->outcome = {true, json{{"status", "queued"}, {"command_id", "cloud-7"}}, std::nullopt};
  json queued = tool(database(), "export_media", {{"selection_type", "group"}, {"selection_id", "g"}});
  const json& command = queued["structuredContent"]["command"];
  EXPECT_EQ(command["id"], "cloud-7");
  EXPECT_EQ(command["status"], "pending");
  EXPECT_EQ(command["device_id"], "cloud:onedrive");
  EXPECT_TRUE(command["completed_at"].is_null());
  // The keys come out sorted, command_id before status, although the script gave them the other
  // way round.
  EXPECT_EQ(first_text(queued),
            "Library command cloud-7 was accepted and is still processing; it has not completed.\nResult:\n"
            "{\"command_id\":\"cloud-7\",\"status\":\"queued\"}");
  // Submitted as this device's command, running.
  ASSERT_EQ(executor_->commands.size(), 1u);
  EXPECT_EQ(executor_->commands[0].device_id, test::kFixtureLocalDeviceId);
  EXPECT_EQ(executor_->commands[0].status, "running");

  // Unlike "queued", which becomes "pending", the status "running" is passed on as it is.
  executor_->outcome = {true, json{{"status", "running"}, {"command_id", "cloud-8"}}, std::nullopt};
  EXPECT_EQ(tool(database(), "export_media", {{"selection_type", "group"}, {"selection_id", "g"}})
                ["structuredContent"]["command"]["status"],
            "running");

  // Still pending, but without a command_id there is nothing to follow the command by, so the
  // answer is this error text instead of an acceptance.
  executor_->outcome = {true, json{{"status", "queued"}}, std::nullopt};
  json untracked = tool(database(), "export_media", {{"selection_type", "group"}, {"selection_id", "g"}});
  EXPECT_EQ(first_text(untracked), "Pending cloud command omitted its tracking ID");

  // Opening media is never a OneDrive operation; a Photos synchronisation keeps the local id.
  const int checks = cloud->ownership_checks;
  // The pending status is nested under native_sync and has no command_id. The command counts as
  // pending all the same and keeps the id derived from key "o".
  executor_->outcome = {true, json{{"native_sync", {{"status", "pending"}}}}, std::nullopt};
  json open = tool(database(), "open_media", {{"asset_id", "a1"}, {"idempotency_key", "o"}});
  EXPECT_EQ(cloud->ownership_checks, checks);
  EXPECT_EQ(open["structuredContent"]["command"]["device_id"], test::kFixtureLocalDeviceId);
  EXPECT_EQ(open["structuredContent"]["command"]["status"], "pending");
  EXPECT_EQ(open["structuredContent"]["command"]["id"].get<std::string>().rfind("local-mcp:media.open:", 0), 0u);
}

TEST_F(ScriptedLibraryTest, AFailedCommandNeverShowsDatabaseWording) {
  // The harmless words "restore failed" precede the database wording. The expectation below is
  // equality, so the whole error must be replaced, not just the part after them.
  executor_->outcome = {false, std::nullopt, "restore failed: SQLite error: DATABASE is locked"};
  json failed = tool(database(), "restore_media", {{"recovery_id", "r"}});
  const std::string masked(kMaskedDatabaseText);
  EXPECT_EQ(failed.value("isError", false), true);
  EXPECT_EQ(failed["structuredContent"]["command"]["error"], masked);
  // find instead of a "starts with" test, because the text begins with a random command id: no
  // idempotency key was given.
  EXPECT_NE(first_text(failed).find("failed: " + masked + ".\nResult:\n"), std::string::npos) << first_text(failed);
  EXPECT_EQ(first_text(failed).find("SQLite"), std::string::npos);
}

// Follows a cloud command through several statuses, then asks for an unknown id and for waits
// outside the accepted range.
TEST_F(ScriptedLibraryTest, CloudCommandsAreFollowedWithTheServicesOwnStatus) {
  auto cloud = std::make_shared<OneDriveEverything>();
  recovery::set_recovery_services({cloud, nullptr, nullptr});
  {
    // The inner block closes this connection before the tool works on the same file.
    auto opened = db::initialize_database(database());
    ASSERT_TRUE(opened.ok());
    // This row makes "c-1" known as a cloud command. The cloud service above would answer for any
    // id, so "nobody" is reported as not found below because it has no such row.
    opened->execute("INSERT INTO cloud_command_refs (id, kind) VALUES ('c-1', 'command')");
  }
  struct Case {
    const char* cloud_status;
    const char* reported;
    bool is_error;
  };
  // Only "pending" and "running" are waited on: every other status ends the wait at once.
  for (const Case& c : {Case{"queued", "queued", false}, Case{"succeeded", "succeeded", false},
                        Case{"failed", "failed", true}, Case{"cancelled", "cancelled", false}}) {
    cloud->status = c.cloud_status;
    const auto started = std::chrono::steady_clock::now();
    // The blanks around the id are trimmed. The call may wait 5000 ms but must return within 2
    // seconds, so a pass means the status ended the wait and not the time limit.
    json result = tool(database(), "get_library_command", {{"command_id", " c-1 "}, {"wait_ms", 5000}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.cloud_status;
    // "queued" stays "queued" here, whereas submitting a command reports the same word as
    // "pending".
    EXPECT_EQ(result["structuredContent"]["command"]["status"], c.reported) << c.cloud_status;
    // Checks the structured answer against the output schema the tool itself declares; nullopt
    // means no complaint.
    EXPECT_EQ(validate_tool_arguments(result["structuredContent"], tool_output_schema("get_library_command"), "result"),
              std::nullopt)
        << c.cloud_status;
    // Only "failed" is an error. A cancelled command is an ordinary answer.
    EXPECT_EQ(result.value("isError", false), c.is_error) << c.cloud_status;
    // The id leads the JSON in the text, although sorted keys would put attempt first, so this
    // text has its own field order.
    EXPECT_EQ(first_text(result).rfind(std::string("Library command c-1 is ") + c.reported + ".\n{\"id\":\"c-1\",", 0),
              0u)
        << first_text(result);
  }

  json missing = tool(database(), "get_library_command", {{"command_id", "nobody"}, {"wait_ms", 0}});
  EXPECT_FALSE(missing.contains("isError"));
  EXPECT_EQ(first_text(missing), "That library command was not found.");
  // Both keys are present with null values, so a reader of the structured content finds the same
  // fields as for a known command.
  EXPECT_EQ(missing["structuredContent"], json({{"command", nullptr}, {"result", nullptr}}));

  // One past the upper limit, one below zero, a fraction, a string and an explicit null: each must
  // be refused rather than rounded, clamped or replaced by a default.
  for (const json& wait : {json(20001), json(-1), json(2.5), json("100"), json(nullptr)}) {
    json refused = tool(database(), "get_library_command", {{"command_id", "c-1"}, {"wait_ms", wait}});
    EXPECT_EQ(refused.value("isError", false), true) << wait.dump();
  }
  // Calling the handler directly shows its own check. The refusal arrives as a failed outcome with
  // its exact text, not as a result with isError.
  auto direct = get_library_command_tool(database(), {{"command_id", "c-1"}, {"wait_ms", 2.5}});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().full_text(), "wait_ms must be an integer from 0 through 20000");
}

// Scripts one view after another and compares the whole text, so that each fallback for a missing
// field is pinned down. The JSON beside the text is the view as the executor gave it.
TEST_F(ScriptedLibraryTest, InspectionViewsAreRenderedAsTextPagesBesideTheirJson) {
  executor_->view_result = {{"sources", json::array()}};
  json empty = tool(database(), "inspect_library", json::object());
  EXPECT_EQ(first_text(empty), "No local library sources were found.");
  EXPECT_EQ(empty["structuredContent"], executor_->view_result);

  executor_->view_result = {
      {"sources",
       {{{"display_name", "Trips"},
         {"id", "src-a"},
         {"device_id", "dev"},
         {"device_name", "Laptop"},
         {"kind", "folder"},
         {"active_assets", 3},
         {"coverage", nullptr},
         {"groups", {{{"name", "Pets"}, {"id", "g1"}, {"image_count", 2}, {"rules", {{"keywords", {"cat"}}}}}}},
         {"people", {{{"id", "p1"}, {"video_count", 1}}}}}}}};
  // Missing counts print as 0 and a person without a name as "Unnamed". A null coverage is still
  // printed, and the rules appear as compact JSON.
  EXPECT_EQ(first_text(tool(database(), "inspect_library", json::object())),
            "Source: Trips (source_id=src-a, device_id=dev, device_name=Laptop, kind=folder, active_assets=3)\n"
            "  Coverage: null\n"
            "  Group: Pets (id=g1, image_count=2, video_count=0, rules={\"keywords\":[\"cat\"]})\n"
            "  Person: Unnamed (id=p1, image_count=0, video_count=1)");

  executor_->view_result = {{"duplicate_sets",
                             {{{"id", "d1"}, {"similarity_score", 1}, {"asset_count", 2},
                               {"assets", {{{"asset_id", "a1"}, {"filename", "1.jpg"}}, {{"asset_id", "a4"}}}}},
                              {{"id", "d2"}, {"similarity_score", 0.25}, {"asset_count", -4}}}},
                            {"page", {{"total_assets", 9}}},
                            {"source", {{"display_name", "Trips"}, {"id", "src-a"}}}};
  // The source is named by its display name, in another case, with paging that travels unchanged.
  json page = tool(database(), "inspect_duplicates", {{"source_name", "cloud PICTURES"}, {"offset", 40}});
  // The page has no total, so "2 of 2" rests on the sets returned. Scores get six decimals, 1
  // becoming 1.000000; the asset_count of -4 prints as 0, and a missing filename as "unknown".
  EXPECT_EQ(first_text(page),
            "Folder Trips (source_id=src-a): returned 2 of 2 duplicate sets (9 assets total), sorted most_similar.\n"
            "1. duplicate_set_id=d1 similarity_score=1.000000 asset_count=2\n"
            "   asset_id=a1; filename=1.jpg\n"
            "   asset_id=a4; filename=unknown\n"
            "2. duplicate_set_id=d2 similarity_score=0.250000 asset_count=0");
  ASSERT_EQ(executor_->views.back(), "duplicates");
  // The name has been resolved to src-c and dropped from the arguments, while the offset of 40 is
  // untouched.
  EXPECT_EQ(executor_->view_arguments.back(), json({{"source_id", "src-c"}, {"offset", 40}}));

  executor_->view_result = {{"face_candidates", {{{"id", "f1"}, {"asset", {{"asset_id", "a1"}}}, {"face_embedding_id", 5}}}},
                            {"page", {{"total", 7}}}};
  // The header takes its source from the view's answer, not from the request: src-a was asked for,
  // but the view names no source, so "unknown" is printed. The total of 7 comes from the page.
  EXPECT_EQ(first_text(tool(database(), "inspect_face_candidates", {{"source_id", "src-a"}})),
            "Folder unknown (source_id=unknown): returned 1 of 7 unassigned face candidates.\n"
            "1. candidate_id=f1 asset_id=a1 filename=unknown media_type=unknown face_embedding_id=5 bbox=null");

  struct Refusal {
    const char* tool;
    json arguments;
    const char* text;
  };
  const Refusal refusals[] = {
      {"inspect_duplicates", {{"offset", 1}}, "provide exactly one of source_id or source_name"},
      {"inspect_activity", {{"source_id", "src-gone"}}, "source_id src-gone is not present on the selected device"},
  };
  // The handlers are called directly so that each refusal can be compared as an error with its
  // full text.
  for (const Refusal& r : refusals) {
    auto answer = std::string(r.tool) == "inspect_activity"
                      ? inspect_activity_tool(database(), r.arguments)
                      : inspect_source_page_tool(database(), "library.inspect_duplicates", r.arguments);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().full_text(), r.text) << r.tool;
  }
  // Without a source the activity is the whole library's history, arguments unchanged.
  tool(database(), "inspect_activity", {{"limit", 5}});
  // The history runs as a command through execute, not as a view through inspect, which is why it
  // is looked for among the commands.
  EXPECT_EQ(executor_->commands.back().kind, "library.history");
  EXPECT_EQ(executor_->commands.back().payload, json({{"limit", 5}}));
  // The scripted executor would answer any view, so this error shows that the unknown name is
  // refused before it is asked.
  auto unsupported = run_shared_library_operation(database(), "library.inspect_things", json::object());
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().full_text(), "unsupported library inspection library.inspect_things");
}

// The window's open lists reload on "library-changed": an assistant's change must send it, and
// only a change that happened here — not a read, a refusal or a command still pending elsewhere.
TEST_F(ScriptedLibraryTest, AChangeAnAssistantMadeHereTellsTheWindowOnce) {
  auto events = std::make_shared<testing_support::RecordingSink>();
  set_library_change_events(events);
  const LibraryCommandOutcome done{true, json::object(), std::nullopt};
  const LibraryCommandOutcome failed{false, std::nullopt, std::string("refused")};
  const LibraryCommandOutcome pending{true, json{{"status", "queued"}, {"command_id", "cloud-1"}}, std::nullopt};
  struct Case {
    const char* tool;
    json arguments;
    LibraryCommandOutcome outcome;
    bool told;
  };
  // The same collection deletion appears with all three outcomes and is announced only for done.
  // The last four rows succeed but change nothing in the library's lists, so they stay silent.
  const Case cases[] = {
      {"manage_collection", {{"operation", "create"}, {"name", "Trips"}, {"source_id", "src-a"}}, done, true},
      {"manage_collection", {{"operation", "delete"}, {"collection_id", "c"}, {"confirm_delete", true}}, done, true},
      {"manage_group", {{"operation", "rename"}, {"group_id", "g"}, {"name", "n"}}, done, true},
      {"manage_person", {{"operation", "rename"}, {"person_id", "p"}, {"name", "n"}}, done, true},
      {"apply_media_deletion", {{"plan_id", "p"}, {"confirm_delete_originals", true}}, done, true},
      {"restore_media", {{"recovery_id", "r"}}, done, true},
      {"resolve_duplicates", {{"operation", "mark_distinct"}, {"asset_ids", {"a", "b"}}}, done, true},
      {"manage_collection", {{"operation", "delete"}, {"collection_id", "c"}, {"confirm_delete", true}}, failed, false},
      {"manage_collection", {{"operation", "delete"}, {"collection_id", "c"}, {"confirm_delete", true}}, pending, false},
      {"open_media", {{"asset_id", "a"}}, done, false},
      {"export_media", {{"selection_type", "group"}, {"selection_id", "g"}}, done, false},
      {"preview_media_deletion", {{"asset_ids", {"a"}}}, done, false},
      {"inspect_activity", {{"limit", 5}}, done, false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison below sees the events of one call only.
    events->clear();
    executor_->outcome = c.outcome;
    const std::size_t before = executor_->commands.size();
    json answer = tool(database(), c.tool, c.arguments);
    // The call must reach the executor. Otherwise a silent case could pass merely because its
    // arguments were refused.
    ASSERT_EQ(executor_->commands.size(), before + 1) << c.tool << " " << answer.dump();
    // Comparing the full list also catches a second event or one with another name.
    EXPECT_EQ(events->names(), c.told ? std::vector<std::string>{"library-changed"} : std::vector<std::string>{})
        << c.tool << " " << c.arguments.dump();
  }
  // TearDown resets the executor and the recovery services but not this sink, so the test
  // unregisters it itself.
  set_library_change_events(nullptr);
}

// Covers what the organising tools do to arguments before the executor sees them: the source is
// resolved, routing fields are removed, a collection id is derived and incomplete requests are
// refused.
TEST_F(ScriptedLibraryTest, OrganisingToolsPinTheSourceAndDeriveStableIdentifiers) {
  // Returns a copy of the latest command. A reference into the vector could dangle once a later
  // call makes it grow.
  auto created = [&](const json& arguments) {
    tool(database(), "manage_collection", arguments);
    return executor_->commands.back();
  };
  // " ATTIC " finds src-empty despite its blanks and capitals.
  RemoteLibraryCommand first = created({{"operation", "create"}, {"name", "Trips"}, {"source_name", " ATTIC "},
                                        {"device_id", "dev-other"}, {"idempotency_key", "c"}});
  EXPECT_EQ(first.kind, "collection.create");
  EXPECT_FALSE(first.payload.contains("source_name"));
  EXPECT_FALSE(first.payload.contains("device_id"));
  EXPECT_FALSE(first.payload.contains("operation"));
  EXPECT_EQ(first.payload["source_id"], "src-empty");
  const std::string collection = first.payload["collection_id"];
  EXPECT_TRUE(is_uuid_text(collection));
  // The source is now given by id instead of by name and the collection id is the same, so it
  // depends on the resolved source and not on how the caller spelled it.
  EXPECT_EQ(created({{"operation", "create"}, {"name", "Trips"}, {"source_id", "src-empty"}, {"idempotency_key", "c"}})
                .payload["collection_id"],
            collection);
  // Only the source differs from the call before, and that is enough for another collection id
  // under the same key.
  EXPECT_NE(created({{"operation", "create"}, {"name", "Trips"}, {"source_id", "src-a"}, {"idempotency_key", "c"}})
                .payload["collection_id"],
            collection);
  // An id supplied by the caller is used exactly as given, blanks included, unlike source names
  // and idempotency keys.
  EXPECT_EQ(created({{"operation", "create"}, {"name", "T"}, {"source_id", "src-a"}, {"collection_id", " mine "}})
                .payload["collection_id"],
            " mine ");

  struct Refusal {
    const char* tool;
    json arguments;
    const char* text;
  };
  // For update_dates a null bound is a value and a missing one is a mistake, so the second row
  // fails on end_timestamp although start_timestamp is null. In the last row a face_embedding_id
  // of 0 counts as missing.
  const Refusal refusals[] = {
      {"manage_collection", {{"operation", "create"}, {"name", "n"}}, "source_id or source_name is required"},
      {"manage_group", {{"operation", "update_dates"}, {"group_id", "g"}, {"start_timestamp", nullptr}},
       "end_timestamp is required for update_dates; pass null to remove the bound"},
      {"manage_group", {{"operation", "update_dates"}, {"group_id", "g"}, {"start_timestamp", 1.5}, {"end_timestamp", 1}},
       "start_timestamp must be an integer or null"},
      {"manage_person", {{"operation", "assign_face"}, {"person_id", "p"}, {"asset_ids", {"a"}}, {"face_embedding_id", 0}},
       "face_embedding_id is required for assign_face"},
  };
  const std::size_t before = executor_->commands.size();
  for (const Refusal& r : refusals) {
    auto handler = std::string(r.tool) == "manage_group" ? manage_group_tool
                   : std::string(r.tool) == "manage_person" ? manage_person_tool
                                                            : manage_collection_tool;
    auto answer = handler(database(), r.arguments);
    ASSERT_FALSE(answer.ok()) << r.arguments.dump();
    EXPECT_EQ(answer.error().full_text(), r.text);
  }
  // All the refusals came before the executor, so no incomplete command was recorded.
  EXPECT_EQ(executor_->commands.size(), before);

  // The accepted counterparts of the refusals above: both bounds given as null, and a
  // face_embedding_id of 1, the smallest step up from the refused 0.
  tool(database(), "manage_group", {{"operation", "update_dates"}, {"group_id", "g"}, {"start_timestamp", nullptr},
                                    {"end_timestamp", nullptr}});
  EXPECT_EQ(executor_->commands.back().kind, "group.update_dates");
  tool(database(), "manage_person", {{"operation", "assign_face"}, {"person_id", "p"}, {"asset_ids", {"a"}},
                                     {"face_embedding_id", 1}});
  EXPECT_EQ(executor_->commands.back().kind, "person.assign_face");
  tool(database(), "resolve_duplicates", {{"operation", "mark_distinct"}, {"asset_ids", {"a", "b"}}});
  EXPECT_EQ(executor_->commands.back().kind, "duplicates.mark_distinct");
  // The operation has moved into the command's kind and is no longer in the payload.
  EXPECT_EQ(executor_->commands.back().payload, json({{"asset_ids", {"a", "b"}}}));
}

}  // namespace
}  // namespace kestrova::local_mcp
