// The executor: device check, receipts and their replay, failures as recorded outcomes, the
// organisation transaction, and the sync pass running pulled commands through it.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>

#include "base/logging.h"
#include "library_commands_fixture.h"
#include "sync/sync_worker.h"
#include "organise/edit_routes.h"
#include "remote/library_command_photos.h"

namespace kestrova::test {
namespace {

using nlohmann::json;

// A valid payload for a new group. Its name "Trip" is read back by later tests to show that a
// rename did not take effect.
json group_create(const CommandLibrary& lib, const std::string& uuid) {
  return {{"group_id", uuid}, {"source_id", lib.source()}, {"name", "Trip"}};
}

// A refusal differs from a failure: it is an error, writes no receipt and so does not use up the
// command id. The same id then runs normally once the device matches.
TEST(LibraryCommands, ACommandForAnotherDeviceIsRefusedWithoutAReceiptAndThenRunsForThisOne) {
  CommandLibrary lib;
  auto c = lib.command("group.create", group_create(lib, "g-1"), "cmd-1");
  c.device_id = "someone-else";
  auto refused = lib.run(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "command is addressed to a different device");
  EXPECT_EQ(lib.receipts("cmd-1"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups"), 0);

  c.device_id = lib.device_id();
  auto ran = lib.run(c);
  ASSERT_TRUE(ran.ok()) << ran.error().full_text();
  EXPECT_TRUE(ran.value().succeeded);
  EXPECT_EQ(ran.value().result, json({{"group_id", "g-1"}}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups WHERE group_uuid = 'g-1'"), 1);
}

TEST(LibraryCommands, ARepeatedIdReplaysTheReceiptInsteadOfRunningAgain) {
  CommandLibrary lib;
  const auto first = lib.done("group.create", group_create(lib, "g-1"), "cmd-1");
  // Kept to compare with the receipt after the repeat, which must leave the completion time as it
  // was.
  const auto stamp = lib.count("SELECT completed_at FROM library_command_receipts WHERE command_id = 'cmd-1'");
  // Were the operation run again, the group would come back.
  lib.db().execute("DELETE FROM groups");
  const auto again = lib.done("group.create", group_create(lib, "g-1"), "cmd-1");
  EXPECT_EQ(again.succeeded, first.succeeded);
  EXPECT_EQ(again.result, first.result);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups"), 0);
  EXPECT_EQ(lib.count("SELECT completed_at FROM library_command_receipts WHERE command_id = 'cmd-1'"), stamp);
}

// The members are given out of order and with an explicit null. The stored text has them sorted by
// key, without spaces, and keeps the null, so equal payloads are stored as equal text.
TEST(LibraryCommands, TheReceiptStoresCompactSortedJson) {
  CommandLibrary lib;
  const json payload = json::parse(R"({"source_id": ")" + lib.source() +
                                   R"(", "name": "Trip", "group_id": "g-1", "end_timestamp": null})");
  lib.done("group.create", payload, "cmd-1");
  auto conn = lib.db();
  auto row = conn.prepare(
      "SELECT kind, succeeded, result_json, error, payload_json FROM library_command_receipts WHERE command_id='cmd-1'");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "group.create");
  EXPECT_EQ(row.column_int64(1), 1);
  EXPECT_EQ(row.column_text(2), R"({"group_id":"g-1"})");
  // A success stores a result and leaves the error NULL.
  EXPECT_TRUE(row.column_is_null(3));
  EXPECT_EQ(row.column_text(4),
            R"({"end_timestamp":null,"group_id":"g-1","name":"Trip","source_id":")" + lib.source() + R"("})");
}

// A reused id replays only if kind and payload both match the receipt. Member order does not
// matter, but 1 and 1.0 count as different at any depth. The JSON library's own comparison treats
// those two numbers as equal, so it could not be used alone for this rule.
TEST(LibraryCommands, OnlyTheSameKindAndAnEqualPayloadReplay) {
  struct Case {
    const char* name;
    const char* kind;
    const char* payload;
    bool replays;
  };
  // The first run's payload: {"group_id": "g-1", "name": "A", "n": 1, "list": [1, {"x": true}]}.
  const Case cases[] = {
      {"same", "group.rename", R"({"group_id":"g-1","name":"A","n":1,"list":[1,{"x":true}]})", true},
      {"members reordered", "group.rename", R"({"list":[1,{"x":true}],"n":1,"name":"A","group_id":"g-1"})", true},
      {"integer as float", "group.rename", R"({"group_id":"g-1","name":"A","n":1.0,"list":[1,{"x":true}]})", false},
      {"nested float", "group.rename", R"({"group_id":"g-1","name":"A","n":1,"list":[1.0,{"x":true}]})", false},
      {"other value", "group.rename", R"({"group_id":"g-1","name":"B","n":1,"list":[1,{"x":true}]})", false},
      {"extra member", "group.rename", R"({"group_id":"g-1","name":"A","n":1,"list":[1,{"x":true}],"y":0})", false},
      {"other kind", "group.delete", R"({"group_id":"g-1","name":"A","n":1,"list":[1,{"x":true}]})", false},
  };
  CommandLibrary lib;
  lib.done("group.create", group_create(lib, "g-1"), "create");
  // The first case is also the run that creates the receipt, so its turn in the loop below is
  // already a repeat.
  lib.done("group.rename", json::parse(cases[0].payload), "cmd-1");
  const auto stored = lib.db().query_text("SELECT result_json FROM library_command_receipts WHERE command_id='cmd-1'");
  for (const auto& c : cases) {
    auto outcome = lib.run(lib.command(c.kind, json::parse(c.payload), "cmd-1"));
    EXPECT_EQ(outcome.ok(), c.replays) << c.name;
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.error().full_text(), "idempotency key was already used for different command arguments")
          << c.name;
    }
  }
  // Neither replays nor refusals touch the receipt: its result is unchanged and there is still a
  // single row.
  EXPECT_EQ(lib.db().query_text("SELECT result_json FROM library_command_receipts WHERE command_id='cmd-1'"), stored);
  EXPECT_EQ(lib.receipts("cmd-1"), 1);
}

// With payload_json left NULL there is nothing to compare with, so the kind alone decides whether
// the receipt replays.
TEST(LibraryCommands, AReceiptWithoutAStoredPayloadReplaysForAnyPayloadOfItsKind) {
  CommandLibrary lib;
  lib.db().execute(
      "INSERT INTO library_command_receipts(command_id, kind, succeeded, result_json, error, completed_at) "
      "VALUES ('old', 'group.rename', 1, '{\"group_id\":\"g-9\"}', NULL, 5)");
  const auto replayed = lib.done("group.rename", {{"group_id", "anything"}}, "old");
  EXPECT_TRUE(replayed.succeeded);
  // The group id is the receipt's "g-9" and not the "anything" just passed, which shows that
  // nothing was run.
  EXPECT_EQ(replayed.result, json({{"group_id", "g-9"}}));
  // Even without a stored payload, another kind under the same id is refused.
  EXPECT_FALSE(lib.run(lib.command("group.delete", json::object(), "old")).ok());
}

// A failure is an outcome like a success: it is recorded under the id and replayed, even once the
// cause is gone. A caller who wants another try needs a new id.
TEST(LibraryCommands, AFailedCommandIsRecordedAndItsRepeatReplaysTheFailure) {
  CommandLibrary lib;
  const auto failed = lib.done("group.rename", {{"group_id", "g-1"}, {"name", "A"}}, "cmd-1");
  EXPECT_FALSE(failed.succeeded);
  // A failed completion carries an error and no result at all, rather than an empty one.
  EXPECT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.error, "groups object g-1 does not exist: no matching row");
  EXPECT_EQ(lib.count("SELECT succeeded FROM library_command_receipts WHERE command_id='cmd-1'"), 0);

  // Now the group exists, but the id's outcome is final.
  lib.done("group.create", group_create(lib, "g-1"), "create");
  const auto again = lib.done("group.rename", {{"group_id", "g-1"}, {"name", "A"}}, "cmd-1");
  EXPECT_FALSE(again.succeeded);
  EXPECT_EQ(again.error, failed.error);
  // The name is still the one given at creation, so the repeated rename did not run.
  EXPECT_EQ(lib.db().query_text("SELECT name FROM groups WHERE group_uuid='g-1'"), "Trip");
}

TEST(LibraryCommands, UnknownKindsAndPrefixesFailWithTheirOwnTexts) {
  struct Case {
    const char* kind;
    json payload;
    const char* error;
  };
  // Kinds are matched by case, so "Group.rename" is unknown as a whole, while "group.merge" is
  // known by its prefix and fails on the operation. The two group.merge rows fix the order of the
  // checks: a missing group_id is reported before the unsupported operation.
  const Case cases[] = {
      {"media.rotate", json::object(), "unsupported library command media.rotate"},
      {"library.inspect_duplicates", json::object(), "unsupported library command library.inspect_duplicates"},
      {"Group.rename", json::object(), "unsupported library command Group.rename"},
      {"collection.rename", {{"collection_id", "c"}}, "unsupported collection operation collection.rename"},
      {"group.merge", {{"group_id", "g"}}, "unsupported group operation group.merge"},
      {"group.merge", json::object(), "command payload requires group_id"},
      {"person.merge", {{"person_id", "p"}}, "unsupported person operation person.merge"},
      {"duplicates.purge", json::object(), "use the reviewed recoverable deletion operation"},
      {"library.inspect", {{"view", "albums"}}, "unsupported library inspection view albums"},
  };
  CommandLibrary lib;
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case, as a reused one would be refused for its different kind or
    // payload.
    const auto id = "cmd-" + std::to_string(++n);
    const auto completion = lib.done(c.kind, c.payload, id);
    EXPECT_FALSE(completion.succeeded) << c.kind;
    EXPECT_EQ(completion.error, c.error) << c.kind;
    // Commands that could not be understood still get a receipt, so repeating them replays the
    // same text.
    EXPECT_EQ(lib.receipts(id), 1) << c.kind;
  }
  auto conn = lib.db();
  EXPECT_TRUE(conn.autocommit());
}

// The edit and the record of its failure have different fates: no group row may survive, yet the
// receipt must.
TEST(LibraryCommands, AFailingOrganisationEditLeavesNothingOfItselfButItsRecordedFailure) {
  CommandLibrary lib;
  lib.done("group.create", group_create(lib, "g-1"), "create");
  const auto image = lib.image_asset("a.jpg");
  const auto video = lib.asset_of_video(lib.add_video("b.mp4"));
  // The image alone would be acceptable and stands before the video, so an edit that kept the work
  // done up to the failing asset would leave one row in group_images.
  const auto failed = lib.done("group.add_assets", {{"group_id", "g-1"}, {"asset_ids", {image, video}}}, "cmd-1");
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.error, "groups currently support images only");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM group_images"), 0);
  EXPECT_EQ(lib.receipts("cmd-1"), 1);
}

// The test makes no plan and no media, so these texts come from checks that need neither.
TEST(LibraryCommands, ReviewedDeletionChecksComeBeforeAnyDeletion) {
  CommandLibrary lib;
  struct Case {
    const char* kind;
    json payload;
    const char* error;
  };
  // The string "true" is not accepted as a confirmation or a favourite flag; only the boolean is.
  // The second case shows the missing plan_id wrapped in advice to preview first, with the plain
  // message after the colon. The third pairs a plan with assets that do not match it.
  const Case cases[] = {
      {"media.apply_delete", {{"confirm_delete_originals", "true"}, {"plan_id", "p"}}, "deletion was not confirmed"},
      {"media.apply_delete",
       {{"confirm_delete_originals", true}},
       "preview selected assets first with preview_media_deletion; then pass plan_id: command payload requires "
       "plan_id"},
      {"duplicates.delete_assets",
       {{"confirm_delete_originals", true}, {"plan_id", "p"}, {"asset_ids", {"a"}}},
       "asset_ids do not match the reviewed deletion plan"},
      {"media.set_favorite", {{"asset_ids", json::array()}, {"favorite", true}}, "asset_ids must not be empty"},
      {"media.set_favorite", {{"asset_ids", {"a"}}, {"favorite", "true"}}, "favorite must be a boolean"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto completion = lib.done(c.kind, c.payload, "cmd-" + std::to_string(++n));
    EXPECT_EQ(completion.error, c.error) << c.kind;
  }
}

// Three passes over one library: ordinary commands, an id that is already taken, and a command
// naming another device. The first two are completed at the service, while the last one makes the
// whole pass fail.
TEST(LibraryCommands, SyncPassRunsPulledCommandsAndReportsTheirCompletions) {
  CommandLibrary lib;
  lib.switch_on();
  std::string ok_id, bad_id;
  {
    // The lock guards the model service's state and is held only while commands are queued, being
    // released before the pass starts.
    std::lock_guard lock(lib.env.cloud.state().mutex);
    ok_id = lib.env.cloud.state().sync.enqueue_command(lib.device_id(), "group.create", group_create(lib, "g-7"));
    bad_id = lib.env.cloud.state().sync.enqueue_command(lib.device_id(), "group.rename",
                                                         {{"group_id", "missing"}, {"name", "x"}});
  }
  // The pass reaches the executor through a process-wide hook, so it has to be set before the
  // first pass.
  remote::install_library_command_executor();
  auto run = lib.pass();
  ASSERT_TRUE(run.ok()) << run.error().full_text();
  // A failed command also counts as processed: two ran, and the rename of a missing group is the
  // one that failed.
  EXPECT_EQ(run.value().processed_commands, 2);
  EXPECT_EQ(run.value().failed_commands, 1);

  // A reused id is reported as failed, or the service would hand it out again on every pass.
  lib.done("group.create", group_create(lib, "g-8"), "local-1");
  // With g-8 gone, a count of zero below proves both that the old command was not run again and
  // that the new one for g-9 was not run.
  lib.db().execute("DELETE FROM groups WHERE group_uuid = 'g-8'");
  std::string elsewhere, reused;
  {
    std::lock_guard lock(lib.env.cloud.state().mutex);
    auto& service = lib.env.cloud.state().sync;
    // The service queues the id "local-1", which this library has already used for g-8, now with a
    // payload for g-9.
    reused = service.enqueue_command(lib.device_id(), "group.create", group_create(lib, "g-9"), "local-1");
  }
  auto second = lib.pass();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  EXPECT_EQ(second.value().failed_commands, 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups WHERE group_uuid IN ('g-8', 'g-9')"), 0);
  EXPECT_EQ(lib.model().commands.at(reused).completion->at("error"),
            "idempotency key was already used for different command arguments");

  // A command the service handed out for another device fails the pass and is not completed:
  // it stays with the service for the device it names. The worker logs the pass's failure.
  {
    std::lock_guard lock(lib.env.cloud.state().mutex);
    auto& service = lib.env.cloud.state().sync;
    elsewhere = service.enqueue_command(lib.device_id(), "group.rename", {{"group_id", "g-7"}, {"name", "x"}});
    // Only the record's device is changed, after queueing, so the service still hands the command
    // to this library although it names another.
    service.commands.at(elsewhere).record["device_id"] = "another-device";
  }
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  logging::add_sink_for_tests(sink);
  auto third = lib.pass();
  // Taken out before the ASSERT below, which would leave the test early and keep the hook set for
  // later tests.
  sync::set_library_command_executor(nullptr);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().full_text(), "command is addressed to a different device");
  SyncWorkerState state;
  // One call both keeps the message in the worker's state and logs it with the prefix searched for
  // below.
  sync::record_sync_failure(state, third.error());
  logging::remove_sink_for_tests(sink);
  EXPECT_EQ(state.last_error, "command is addressed to a different device");
  const auto lines = sink->last_formatted();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Media index sync failed: command is addressed to a different device") != std::string::npos;
  }));
  // No completion was sent, not even a failed one.
  EXPECT_FALSE(lib.model().commands.at(elsewhere).completion.has_value());
  EXPECT_EQ(lib.db().query_text("SELECT name FROM groups WHERE group_uuid = 'g-7'"), "Trip");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups WHERE group_uuid = 'g-7'"), 1);
  const auto model = lib.model();
  EXPECT_EQ(model.commands.at(ok_id).completion->at("succeeded"), true);
  EXPECT_EQ(model.commands.at(ok_id).completion->at("result"), json({{"group_id", "g-7"}}));
  EXPECT_EQ(model.commands.at(bad_id).completion->at("succeeded"), false);
  EXPECT_EQ(model.commands.at(bad_id).completion->at("error"), "groups object missing does not exist: no matching row");
}

// Settles with whatever the job table says now, as the Photos job runner would leave it.
class TableSettledPhotos final : public organise::PhotosOrganization {
 public:
  Outcome<json> pending_photos_operations(db::Db&) override { return json::array(); }
  Outcome<json> new_pending_photos_operations(db::Db&, const json&) override {
    return json{{"operations", json::array()}};
  }
  // The status is worked out anew from the job table for the operations named in the recorded
  // block. A test therefore decides the outcome by updating that table.
  Outcome<json> settle_photos_operations(db::Db& db, const json& block) override {
    return remote::photos_operation_statuses(db, remote::operation_refs(block));
  }
  Outcome<void> queue_photos_favorite(db::Db&, const std::string&, std::int64_t, bool) override { return {}; }
  // Succeeds without touching the jobs, so a queued job stays pending until the test changes it.
  Outcome<void> run_photos_organization_jobs(db::Db&) override { return {}; }
};

// An edit that queued a Photos job succeeds at once with native_sync pending. Repeating the
// command then does not just replay: it settles the receipt from the job table, here to failed and
// then to applied, and never creates the collection again.
TEST(LibraryCommands, APendingPhotosJobIsRecordedPendingAndSettledByARepeat) {
  CommandLibrary lib;
  // The services are process-wide, so the earlier ones are kept and put back at the end.
  const auto previous = organise::organise_services();
  organise::set_organise_services({nullptr, std::make_shared<TableSettledPhotos>()});
  // Makes the library's folder a Photos source, which the trigger needs in order to queue a job
  // for the new collection.
  lib.db().execute("INSERT INTO apple_photos_sources(folder_id, album_id) VALUES (?1, 'album')", lib.folder);
  const json payload = {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "Best"}};

  const auto first = lib.done("collection.create", payload, "cmd-1");
  const auto jobs = lib.count("SELECT COUNT(*) FROM apple_photos_organization_jobs WHERE kind = 'collection'");
  organise::set_organise_services(previous);
  ASSERT_EQ(jobs, 1) << "the collection trigger should queue a Photos job";
  organise::set_organise_services({nullptr, std::make_shared<TableSettledPhotos>()});
  EXPECT_TRUE(first.succeeded);
  EXPECT_EQ(first.result->at("native_sync").at("status"), "pending");
  EXPECT_EQ(first.result->at("collection_id"), "c-1");

  // The job has failed short of its desired revision, so the repeat turns the recorded success
  // into a failure.
  lib.db().execute("UPDATE apple_photos_organization_jobs SET state = 'failed', error = 'no album'");
  const auto failed = lib.done("collection.create", payload, "cmd-1");
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.error, remote::kPhotosSyncFailedText);
  EXPECT_EQ(lib.count("SELECT succeeded FROM library_command_receipts WHERE command_id='cmd-1'"), 0);

  // The state column still says failed, but the completed revision has caught up with the desired
  // one and that decides. It also shows that a Photos failure is not final, unlike an ordinary
  // one.
  lib.db().execute("UPDATE apple_photos_organization_jobs SET completed_revision = desired_revision");
  const auto applied = lib.done("collection.create", payload, "cmd-1");
  EXPECT_TRUE(applied.succeeded);
  EXPECT_EQ(applied.result->at("native_sync").at("status"), "applied");
  const auto stored = lib.db().query_text("SELECT result_json FROM library_command_receipts WHERE command_id='cmd-1'");
  // Applied is final: a further repeat writes nothing even when the job table changes again.
  lib.db().execute("UPDATE apple_photos_organization_jobs SET completed_revision = 0, state = 'failed'");
  EXPECT_TRUE(lib.done("collection.create", payload, "cmd-1").succeeded);
  EXPECT_EQ(lib.db().query_text("SELECT result_json FROM library_command_receipts WHERE command_id='cmd-1'"), stored);
  // One collection after four runs of the same command.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collections"), 1);
  organise::set_organise_services(previous);
}

// Refresh rebuilds a command from its receipt by id alone, without the caller passing the payload
// again.
TEST(LibraryCommands, RefreshReportsARecordedCommandsCurrentState) {
  CommandLibrary lib;
  auto conn = lib.db();
  auto none = remote::refresh_library_command(conn, "never-ran");
  ASSERT_TRUE(none.ok());
  // An id without a receipt is no error; it gives an empty value.
  EXPECT_FALSE(none.value().has_value());

  lib.done("group.create", group_create(lib, "g-1"), "cmd-1");
  auto done = remote::refresh_library_command(conn, "cmd-1");
  ASSERT_TRUE(done.ok()) << done.error().full_text();
  // Refers into the outcome held by done, which must stay alive while the fields are read.
  const auto& command = *done.value();
  EXPECT_EQ(command.status, "succeeded");
  EXPECT_EQ(command.kind, "group.create");
  EXPECT_EQ(command.device_id, lib.device_id());
  EXPECT_EQ(command.payload, group_create(lib, "g-1"));
  EXPECT_EQ(command.result, json({{"group_id", "g-1"}}));
  // A finished command reports one and the same time as claimed and completed.
  EXPECT_EQ(command.completed_at, command.claimed_at);

  // An old receipt without its payload refreshes with {}; a failed one reports failed.
  conn.execute(
      "INSERT INTO library_command_receipts(command_id, kind, succeeded, result_json, error, completed_at) "
      "VALUES ('old', 'group.rename', 0, NULL, 'gone', 5)");
  auto old = remote::refresh_library_command(conn, "old");
  ASSERT_TRUE(old.ok()) << old.error().full_text();
  EXPECT_EQ(old.value()->payload, json::object());
  EXPECT_EQ(old.value()->status, "failed");
  EXPECT_EQ(old.value()->error, "gone");
  EXPECT_EQ(old.value()->completed_at, 5);
}

// The same create reports success when run, yet a refresh calls it pending and gives no completion
// time while its Photos job is open.
TEST(LibraryCommands, RefreshOfAPendingPhotosEditHasNoCompletionTime) {
  CommandLibrary lib;
  const auto previous = organise::organise_services();
  organise::set_organise_services({nullptr, std::make_shared<TableSettledPhotos>()});
  lib.db().execute("INSERT INTO apple_photos_sources(folder_id, album_id) VALUES (?1, 'album')", lib.folder);
  lib.done("collection.create", {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "Best"}}, "cmd-1");
  auto conn = lib.db();
  auto refreshed = remote::refresh_library_command(conn, "cmd-1");
  // Put back as soon as the refresh is done, ahead of the ASSERT that may end the test.
  organise::set_organise_services(previous);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().full_text();
  EXPECT_EQ(refreshed.value()->status, "pending");
  EXPECT_FALSE(refreshed.value()->completed_at.has_value());
}

}  // namespace
}  // namespace kestrova::test
