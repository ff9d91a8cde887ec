// Cloud library commands: how the service's reply becomes a result or an error, which ids are
// remembered, the status read of an unfinished command, and the pulls that follow a success.
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "cloud/network.h"
#include "onedrive/cloud_commands.h"
#include "onedrive/commands.h"
#include "onedrive/transport.h"
#include "support/onedrive_library.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
using fake_cloud::Reply;

constexpr const char* kCommandId = "6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f";

// Members passed in overwrite the defaults, so a case can replace the id or add a status. The kind
// stays "group.rename" even in replies to other submissions, so the references expected for a
// preview or a history listing have to come from the kind that was submitted.
json command(json fields) {
  json record = {{"id", kCommandId}, {"device_id", "cloud:onedrive"}, {"kind", "group.rename"}};
  record.update(fields);
  return {{"command", record}};
}

class CloudCommandsTest : public test::OneDriveLibraryTest {
 protected:
  // A query without a value gives -1, which matches no expected count, so a broken query cannot
  // pass for an empty table.
  std::int64_t refs(const std::string& kind) {
    return db().query_int64("SELECT COUNT(*) FROM cloud_command_refs WHERE kind=?1", kind).value_or(-1);
  }
  std::size_t pulls() { return env.cloud.requests_to("/sync/pull").size(); }
};

// The replies arrive as HTTP 200, so the outcome hangs on their content alone. A failed command
// becomes an error and leaves no reference. A status that is neither success nor failure, "queued"
// and "cancelled" included, is handed back with its id, which is remembered for later status
// reads. A success hands back the bare result.
TEST_F(CloudCommandsTest, SubmissionRepliesBecomeResultsErrorsAndReferences) {
  struct Case {
    const char* name;
    const char* kind;
    json reply;
    std::optional<json> result;  // none: the call fails with `error`
    const char* error;
    // Rows expected in cloud_command_refs after the call, by kind. A preview's success stores the
    // plan id, not the command id, and a history listing stores the ids of its items: "r1" and
    // "r2" give 2, while the item without an id is not recorded but still returned.
    std::int64_t commands, plans, history;
    bool pulls;
  } cases[] = {
      {"no command member", "group.rename", json::object(), json{{"command_id", nullptr}, {"status", nullptr}}, "", 0, 0, 0,
       false},
      {"running", "group.rename", command({{"status", "running"}}), json{{"command_id", kCommandId}, {"status", "running"}},
       "", 1, 0, 0, false},
      {"unknown status is pending", "group.rename", command({{"status", "queued"}}),
       json{{"command_id", kCommandId}, {"status", "queued"}}, "", 1, 0, 0, false},
      {"failed without error", "group.rename", command({{"status", "failed"}}), std::nullopt,
       "Cloud library command failed", 0, 0, 0, false},
      {"failed with error", "group.rename", command({{"status", "failed"}, {"error", "group not found"}}), std::nullopt,
       "group not found", 0, 0, 0, false},
      {"cancelled is pending", "group.rename", command({{"status", "cancelled"}}),
       json{{"command_id", kCommandId}, {"status", "cancelled"}}, "", 1, 0, 0, false},
      {"succeeded preview", "media.preview_delete",
       command({{"status", "succeeded"}, {"result", {{"plan_id", "plan-9"}, {"n", 2}}}}),
       json{{"plan_id", "plan-9"}, {"n", 2}}, "", 0, 1, 0, true},
      {"succeeded history", "library.history",
       command({{"status", "succeeded"},
                {"result", {{"items", json::array({{{"id", "r1"}}, {{"note", "no id"}}, {{"id", "r2"}}})}}}}),
       json{{"items", json::array({{{"id", "r1"}}, {{"note", "no id"}}, {{"id", "r2"}}})}}, "", 0, 0, 2, false},
  };
  for (const auto& c : cases) {
    // The rows share one command id, so the reference left by "running" would otherwise still be
    // counted in the failed rows, which expect 0.
    db().execute("DELETE FROM cloud_command_refs");
    env.cloud.clear_requests();
    env.cloud.script("POST", "/commands", Reply::json(200, c.reply));
    auto sent = submit_cloud_command(db(), c.kind, {{"group_id", "g1"}}, "key-1");
    if (c.result) {
      ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.error().full_text();
      EXPECT_EQ(sent.value(), *c.result) << c.name;
    } else {
      ASSERT_FALSE(sent.ok()) << c.name;
      EXPECT_EQ(sent.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(refs("command"), c.commands) << c.name;
    EXPECT_EQ(refs("delete_plan"), c.plans) << c.name;
    EXPECT_EQ(refs("history"), c.history) << c.name;
    EXPECT_EQ(pulls() > 0, c.pulls) << c.name;
    const json body = json::parse(env.cloud.requests_to("/commands").at(0).body);
    EXPECT_EQ(body, (json{{"device_id", "cloud:onedrive"}, {"kind", c.kind}, {"payload", {{"group_id", "g1"}}},
                          {"idempotency_key", "key-1"}}))
        << c.name;
  }
}

// The same id arrives twice: "plan-1" is first returned as a pending command's id and then as the
// plan of a preview. The second write must neither fail the call nor replace the kind.
TEST_F(CloudCommandsTest, AnIdKeepsTheKindItWasFirstRecordedUnder) {
  env.cloud.script("POST", "/commands", Reply::json(200, command({{"id", "plan-1"}, {"status", "pending"}})));
  env.cloud.script("POST", "/commands",
                   Reply::json(200, command({{"status", "succeeded"}, {"result", {{"plan_id", "plan-1"}}}})));
  ASSERT_TRUE(submit_cloud_command(db(), "group.rename", json::object(), "k1").ok());
  ASSERT_TRUE(submit_cloud_command(db(), "media.preview_delete", json::object(), "k2").ok());
  EXPECT_EQ(db().query_text("SELECT kind FROM cloud_command_refs WHERE id='plan-1'"), "command");
}

TEST_F(CloudCommandsTest, CommandsRefuseToRunInsideATransaction) {
  db().execute_batch("BEGIN IMMEDIATE");
  auto sent = submit_cloud_command(db(), "group.rename", json::object(), "k");
  auto status = cloud_command_status(db(), kCommandId);
  // Rolled back before the first ASSERT, since an ASSERT that fails returns at once and would
  // leave the transaction open for the fixture's teardown.
  db().execute_batch("ROLLBACK");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), kOpenTransactionText);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kOpenTransactionText);
  // An empty log shows that the refusal comes before anything is sent, so the service cannot run a
  // command whose id the library then fails to record.
  EXPECT_EQ(env.cloud.requests().size(), 0u);
}

TEST_F(CloudCommandsTest, StatusReadsCheckTheIdAndTheReply) {
  db().execute("INSERT INTO cloud_command_refs(id,kind) VALUES(?1,'command'),('7a1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f','delete_plan')",
               kCommandId);
  // "plan-1" is both malformed and unrecorded, and its error shows that the form is checked before
  // the reference. The upper case id passes the form check and fails the lookup, which compares
  // the exact text. A status read is stricter than a submission: "queued" and "cancelled" are
  // accepted there and refused here.
  struct Case {
    const char* name;
    std::string id;
    std::optional<json> reply;  // none: no request may be sent
    const char* error;          // empty: the reply comes back as it is
  } cases[] = {
      {"not a uuid", "plan-1", std::nullopt, "Invalid cloud command ID"},
      {"upper case form", "6F1C2A9E-3B4D-4C5E-8F70-1A2B3C4D5E6F", std::nullopt,
       "This cloud command was not returned to this library"},
      {"recorded as a plan only", "7a1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f", std::nullopt,
       "This cloud command was not returned to this library"},
      {"echoed id differs", kCommandId, command({{"id", "7a1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f"}, {"status", "running"}}),
       "Invalid cloud command response"},
      {"missing id", kCommandId, json{{"command", {{"status", "running"}}}}, "Invalid cloud command response"},
      {"unknown status", kCommandId, command({{"status", "queued"}}), "Invalid cloud command response"},
      {"failed is a value", kCommandId, command({{"status", "failed"}, {"error", "nope"}}), ""},
      {"cancelled is not a status", kCommandId, command({{"status", "cancelled"}}), "Invalid cloud command response"},
      {"status of another type", kCommandId, command({{"status", 2}}), "Invalid cloud command response"},
      {"running", kCommandId, command({{"status", "running"}}), ""},
  };
  const std::string status_path = "/commands/" + std::string(kCommandId);
  for (const auto& c : cases) {
    env.cloud.clear_requests();
    if (c.reply) env.cloud.script("GET", status_path, Reply::json(200, *c.reply));
    auto read = cloud_command_status(db(), c.id);
    EXPECT_EQ(env.cloud.requests_to(status_path).size(), c.reply ? 1u : 0u) << c.name;
    // Tests the first character: an empty text is a lone terminator, reads as false and selects
    // the success branch.
    if (*c.error) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().full_text();
      // The caller gets the reply whole, with its outer "command" member, where a submission
      // returns a flat command_id and status. A failed command is therefore read as data here, not
      // as an error.
      EXPECT_EQ(read.value(), *c.reply) << c.name;
    }
  }
  // Braces, the urn:uuid: prefix and 32 bare digits are accepted besides the hyphenated form.
  // Passing this check says nothing about whether the id is recorded.
  EXPECT_TRUE(is_uuid_text("{6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f}"));
  EXPECT_TRUE(is_uuid_text("urn:uuid:6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f"));
  EXPECT_TRUE(is_uuid_text("6f1c2a9e3b4d4c5e8f701a2b3c4d5e6f"));
  EXPECT_FALSE(is_uuid_text("6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6g"));
  // Has the 36 characters of a hyphenated id, but the last hyphen is missing and a digit was added
  // at the end, so a check of the length alone would let it through.
  EXPECT_FALSE(is_uuid_text("6f1c2a9e-3b4d-4c5e-8f701a2b3c4d5e6f0"));
}

TEST_F(CloudCommandsTest, APendingCommandIsFollowedToSucceededThroughTheAction) {
  with_account([](auto& account) {
    fake_cloud::CommandBehaviour pending;
    pending.status = "pending";
    // Two reads answer "pending" and the third "succeeded", which is why the loop below reads
    // three times.
    pending.reads_until_done = 2;
    account.library.next.push_back(pending);
  });
  auto sent = submit_cloud_command(db(), "collection.create",
                                   {{"collection_id", "c-new"}, {"source_id", source_id}, {"name", "Later"}}, "k");
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  ASSERT_EQ(sent.value()["status"], "pending");
  const std::string id = sent.value()["command_id"];
  EXPECT_EQ(value("SELECT COUNT(*) FROM collections"), 0);

  std::vector<std::string> statuses;
  for (int read = 0; read < 3; ++read) {
    auto status = dispatch_onedrive_action(env.dir.path(), "command_status", {{"command_id", id}});
    ASSERT_TRUE(status.ok()) << status.error().full_text();
    statuses.push_back(status.value()["command"]["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "pending", "succeeded"}));
  // The read that saw "succeeded" pulled the new collection in.
  EXPECT_EQ(value("SELECT COUNT(*) FROM collections WHERE collection_uuid='c-new' AND name='Later'"), 1);
  // A status read records nothing new.
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_command_refs"), 1);
}

TEST_F(CloudCommandsTest, PullsAfterASuccessStopAtTheHundredthOrAtTheFirstFailure) {
  // One event per page and more than a hundred new events: every pull applies something.
  with_account([](auto& account) {
    // With one event per page the 120 renames alone need 120 pulls, so the count of 100 below must
    // come from the limit and not from a feed that ran dry.
    account.feed.page_size = 1;
    for (int i = 0; i < 120; ++i) account.rename_asset("a1", "name-" + std::to_string(i) + ".jpg");
  });
  ASSERT_TRUE(submit_cloud_command(db(), "media.set_favorite", {{"asset_ids", {"a1"}}, {"favorite", true}}, "k").ok());
  EXPECT_EQ(pulls(), 100u);

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  logging::add_sink_for_tests(sink);
  env.cloud.clear_requests();
  with_account([](auto& account) {
    account.faults.status = 403;
    // The refusal lasts for one request and at least 20 renames are still unread, so a second pull
    // would succeed. Exactly one pull therefore shows that the loop gave up at the first failure.
    account.faults.status_count = 1;
  });
  auto sent = submit_cloud_command(db(), "media.set_favorite", {{"asset_ids", {"a1"}}, {"favorite", false}}, "k2");
  logging::remove_sink_for_tests(sink);
  // The service has already run the command, so a failed refresh is logged and not returned as the
  // command's error. Reporting a failure would invite the caller to repeat an edit that took
  // effect.
  EXPECT_TRUE(sent.ok());
  EXPECT_EQ(pulls(), 1u);
  int warnings = 0;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("OneDrive library edit committed; metadata refresh will resume in the background") !=
        std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(CloudCommandsTest, AStatusReadThatCannotPullStillAnswersAndWarnsOnce) {
  with_account([](auto& account) {
    fake_cloud::CommandBehaviour running;
    running.status = "running";
    account.library.next.push_back(running);
  });
  auto sent = submit_cloud_command(db(), "media.set_favorite", {{"asset_ids", {"a1"}}, {"favorite", true}}, "k");
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  const std::string id = sent.value()["command_id"];
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  logging::add_sink_for_tests(sink);
  env.cloud.clear_requests();
  with_account([](auto& account) {
    // The status request itself gets through; the 403 meets the pull that follows it, as the
    // answer and the single pull below show.
    account.faults.status = 403;
    account.faults.status_count = 1;
  });
  auto read = cloud_command_status(db(), id);
  // Taken out before the ASSERT, which could otherwise return with the sink still attached to the
  // logger for later tests.
  logging::remove_sink_for_tests(sink);
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  EXPECT_EQ(read.value()["command"]["status"], "succeeded");
  EXPECT_EQ(pulls(), 1u);
  int warnings = 0;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("OneDrive command completed; metadata refresh will resume in the background") != std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(CloudCommandsTest, TheServiceAnswersConflictsReplaysAndOtherDevicesCommands) {
  with_account([](auto& account) {
    fake_cloud::CommandBehaviour conflict;
    conflict.http_status = 409;
    account.library.next.push_back(conflict);
  });
  auto refused = submit_cloud_command(db(), "group.rename", {{"group_id", "g"}, {"name", "n"}}, "k-409");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "The library changed. Refresh and retry the operation");

  // The same key twice: the second answer is the first command's, and the favourite is set once.
  for (int i = 0; i < 2; ++i) {
    // Uses a2, since a1 has to stay unmarked for the check at the end.
    auto sent = submit_cloud_command(db(), "media.set_favorite", {{"asset_ids", {"a2"}}, {"favorite", true}}, "k-same");
    ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  }
  with_account([](auto& account) { EXPECT_EQ(account.library.executions["media.set_favorite"], 1); });
  EXPECT_EQ(value("SELECT COUNT(*) FROM favorite_images WHERE image_id=" + std::to_string(image("a2"))), 1);

  // A command for another device waits in that device's queue and is never run here.
  auto other = cloud_source_request("POST", "/commands",
                                    json{{"device_id", "laptop"}, {"kind", "media.set_favorite"},
                                         {"payload", {{"asset_ids", {"a1"}}, {"favorite", true}}},
                                         {"idempotency_key", "k-other"}});
  // The raw request above was needed because submit_cloud_command fills in "cloud:onedrive" as the
  // device itself.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()["command"]["status"], "pending");
  with_account([](auto& account) {
    EXPECT_EQ(account.library.device_queue.size(), 1u);
    EXPECT_FALSE(account.assets.at("a1").favorite);
  });
}

TEST_F(CloudCommandsTest, ALostReplyRetriedWithItsKeyRunsTheDeleteOnce) {
  // The preview gets a fresh key, but the apply below builds its key from the plan id: both
  // attempts then send the same one, which lets the service recognise the retry.
  auto preview = submit_cloud_command(db(), "media.preview_delete", {{"asset_ids", {"a1", "a2"}}}, fresh_idempotency_key());
  ASSERT_TRUE(preview.ok()) << preview.error().full_text();
  const std::string plan = preview.value()["plan_id"];
  with_account([](auto& account) {
    fake_cloud::CommandBehaviour lost;
    // The service runs the delete and then drops the connection, so the caller sees an error for
    // work that was done.
    lost.reset_after_execute = true;
    account.library.next.push_back(lost);
  });
  const json payload = {{"plan_id", plan}, {"include_favorites", false}, {"confirm_delete_originals", true}};
  auto first = submit_cloud_command(db(), "media.apply_delete", payload, "onedrive-delete-" + plan);
  EXPECT_FALSE(first.ok());
  network::reset_backoff_for_tests();  // the retry comes once the outage's back-off has passed
  auto retried = submit_cloud_command(db(), "media.apply_delete", payload, "onedrive-delete-" + plan);
  ASSERT_TRUE(retried.ok()) << retried.error().full_text();
  EXPECT_EQ(retried.value()["applied"], true);
  with_account([](auto& account) { EXPECT_EQ(account.library.executions["media.apply_delete"], 1); });
  EXPECT_EQ(value("SELECT COUNT(*) FROM media_assets WHERE device_id='cloud:onedrive' AND deleted_at IS NOT NULL"), 2);
}

}  // namespace
}  // namespace kestrova
