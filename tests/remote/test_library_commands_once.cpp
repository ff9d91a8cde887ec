// Once per id, under the faults that make it hard: a run that died between its claim and its
// receipt, two threads running one new id together, and the index service handing a command out
// again (two pulls, twice in one reply, a lost completion report, an equal or a different payload,
// another kind, another device).
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fake_cloud/fake_cloud.h"
#include "library_commands_fixture.h"
#include "mcp/library_commands.h"
#include "mcp/local_mcp.h"
#include "mcp/remote_executor.h"
#include "recovery/media_trash.h"

namespace kestrova::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A claim and the command that later meets it must carry equal arguments, so both take their
// payload from here.
json apply_payload(const std::string& plan) { return {{"plan_id", plan}, {"confirm_delete_originals", true}}; }

// Builds each interrupted state by hand: the recovery function is called directly, or not at all,
// and leave_claim then plants a claim without a receipt. Running the command under that id must
// work out from the plan or the trash entry what happened, without doing the work again.
TEST(InterruptedLibraryCommands, DeletionsAndRestoresReportTheirRecordsAndNeverRunTwice) {
  FileLibrary lib;
  lib.add_image_file("a.jpg", "first");
  lib.add_image_file("b.jpg", "second");

  // Killed after the apply, before its receipt: the plan says applied, the files are in the trash.
  const auto plan_a = lib.plan_of("a.jpg");
  // Goes past the command layer, so the files move and the plan is marked applied, but no receipt
  // is written for any command id.
  auto applied = recovery::apply_media_delete(lib.db(), plan_a, false);
  ASSERT_TRUE(applied.ok()) << applied.error().full_text();
  lib.leave_claim("media.apply_delete", apply_payload(plan_a), "apply-a");
  const auto reported = lib.done("media.apply_delete", apply_payload(plan_a), "apply-a");
  ASSERT_TRUE(reported.succeeded) << reported.error.value_or("");
  EXPECT_EQ(reported.result, applied.value()) << "the recorded outcome reads as the apply's own";
  // A second apply would have added another trash row. One row shows that the outcome was read
  // back from the records.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM media_trash"), 1);

  // Killed after the claim, before the apply: nothing happened, and nothing happens now either.
  const auto plan_b = lib.plan_of("b.jpg");
  lib.leave_claim("media.apply_delete", apply_payload(plan_b), "apply-b");
  const auto interrupted = lib.done("media.apply_delete", apply_payload(plan_b), "apply-b");
  EXPECT_FALSE(interrupted.succeeded);
  EXPECT_EQ(interrupted.error, "the deletion was interrupted before it was applied; preview the assets again");
  EXPECT_TRUE(fs::exists(lib.path_of("b.jpg")));
  // Only the plan of a.jpg counts here; the interrupted command must not have marked the plan of
  // b.jpg as applied.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM deletion_plans WHERE applied_at IS NOT NULL"), 1);
  // The failure got a receipt too, so this call replays it. The same id cannot be used to try the
  // deletion again; that takes a new preview and a new id.
  EXPECT_EQ(lib.done("media.apply_delete", apply_payload(plan_b), "apply-b").error, interrupted.error);
  EXPECT_TRUE(fs::exists(lib.path_of("b.jpg"))) << "a replay of the failure must not apply";

  // Restores: one that did not finish is reported as such, one that did as restored.
  const std::string entry = applied.value().at("recovery_ids").at(0);
  // Shared by restore-1 and restore-2, which differ only in the state of the entry when the
  // command runs.
  const json restore = {{"recovery_id", entry}};
  // The entry is still in the trash at this point, so the claim stands for a run that stopped
  // before restoring anything.
  lib.leave_claim("media.restore", restore, "restore-1");
  EXPECT_EQ(lib.done("media.restore", restore, "restore-1").error,
            "the restore was interrupted before it finished; the entry is trashed");
  EXPECT_FALSE(fs::exists(lib.path_of("a.jpg")));
  auto restored = recovery::restore_recovery_entry(lib.db(), entry);
  ASSERT_TRUE(restored.ok()) << restored.error().full_text();
  // A new id is needed because restore-1 already holds a receipt for its failure and would replay
  // that, whatever the entry's state is now.
  lib.leave_claim("media.restore", restore, "restore-2");
  const auto after = lib.done("media.restore", restore, "restore-2");
  EXPECT_TRUE(after.succeeded);
  EXPECT_EQ(after.result, restored.value());

  // Reads and previews run again.
  const auto plans = lib.count("SELECT COUNT(*) FROM deletion_plans");
  const json preview = {{"asset_ids", {lib.asset_of_path("b.jpg")}}};
  lib.leave_claim("media.preview_delete", preview, "preview-again");
  EXPECT_TRUE(lib.done("media.preview_delete", preview, "preview-again").succeeded);
  // One more plan than before shows that the preview really ran under the abandoned claim; a
  // replay or a refusal would have left the count unchanged.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM deletion_plans"), plans + 1);
  lib.leave_claim("library.history", json::object(), "history");
  const auto history = lib.done("library.history", json::object(), "history");
  ASSERT_TRUE(history.succeeded) << history.error.value_or("");
  EXPECT_FALSE(history.result->at("items").empty());

  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM library_command_claims"), 0) << "each claim goes with its receipt";
  // Failures leave exactly one receipt as well: apply-b and restore-1 ended unsuccessfully and are
  // in this list with the others.
  for (const char* id : {"apply-a", "apply-b", "restore-1", "restore-2", "preview-again", "history"})
    EXPECT_EQ(lib.count(std::string("SELECT COUNT(*) FROM library_command_receipts WHERE command_id = '") + id + "'"),
              1)
        << id;

  // A claim is bound to its arguments as a receipt is.
  lib.leave_claim("media.apply_delete", apply_payload(plan_b), "apply-c");
  // Called through run, because this refusal is an error outcome and not a completion with
  // succeeded set to false. The claim holds plan_b while the command names another-plan, so the
  // arguments differ under one id.
  auto other = lib.run(lib.command("media.apply_delete", apply_payload("another-plan"), "apply-c"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().full_text(), "idempotency key was already used for different command arguments");
}

// Runs `c` on `threads` threads at once, each with its connection; their outcomes.
std::vector<Outcome<sync::CommandCompletion>> run_together(const fs::path& library, const sync::RemoteLibraryCommand& c,
                                                           int threads) {
  // Each slot starts as an error, so a thread that stored nothing would be noticed. The vector
  // keeps its size and each thread writes only its own index, which is why no lock is needed.
  std::vector<Outcome<sync::CommandCompletion>> outcomes(static_cast<std::size_t>(threads),
                                                         ContextError("did not run"));
  // Holds the threads until all of them have arrived, so that the executions overlap as closely as
  // possible.
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and lives until the joins below.
    pool.emplace_back([&, i] {
      // Opened before the barrier, so that differences in opening time do not spread out the runs
      // that are meant to collide.
      auto conn = std::move(db::open_library_database(library).value());
      start.arrive_and_wait();
      outcomes[static_cast<std::size_t>(i)] = remote::execute_library_command(conn, c);
    });
  }
  // The threads use this function's locals, so all of them must be joined before it returns.
  for (auto& t : pool) t.join();
  return outcomes;
}

// Gives each command kind to four threads under one id, then checks two things: the database
// changed as if one run had happened, and all four callers got the same answer.
TEST(ConcurrentLibraryCommands, ThreadsRunningOneNewIdMakeOneEffectAndTheSameCompletion) {
  FileLibrary lib;
  lib.add_image_file("a.jpg", "first");
  lib.add_image_file("b.jpg", "second");
  const auto a = lib.asset_of_path("a.jpg");
  const auto plan = lib.plan_of("b.jpg");
  struct Case {
    const char* kind;
    json payload;
    const char* effect;  // a count that one run raises by one
  };
  // The effects count rows a second run could add. For collection.create that is the image rows
  // inside c-1, so a membership inserted twice would show even with a single collection.
  const Case cases[] = {
      {"collection.create",
       {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "Best"}, {"asset_ids", {a}}},
       "SELECT COUNT(*) FROM collection_images ci JOIN collections c ON c.id = ci.collection_id "
       "WHERE c.collection_uuid = 'c-1'"},
      {"group.create", {{"group_id", "g-1"}, {"source_id", lib.source()}, {"name", "Trip"}},
       "SELECT COUNT(*) FROM groups WHERE group_uuid = 'g-1'"},
      {"media.preview_delete", {{"asset_ids", {a}}}, "SELECT COUNT(*) FROM deletion_plans"},
      // Without the lock the second run would find the plan applied and say already_applied.
      {"media.apply_delete", apply_payload(plan), "SELECT COUNT(*) FROM media_trash"},
  };
  // Numbers the ids from together-1 to together-4, so no case meets the receipt of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto before = lib.count(c.effect);
    const auto outcomes = run_together(lib.library_dir(), lib.command(c.kind, c.payload, "together-" + std::to_string(++n)), 4);
    // Measured against the count taken just before, since the cases share one library. For
    // media.apply_delete the trash goes from 0 to 1, not to 4.
    EXPECT_EQ(lib.count(c.effect), before + 1);
    // The first outcome is the reference for the comparisons below, so it has to hold a value
    // before value() is read from it.
    ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].error().full_text();
    EXPECT_TRUE(outcomes[0].value().succeeded) << outcomes[0].value().error.value_or("");
    // Success, result and error are compared separately, so a thread that waited must return the
    // full completion and not merely avoid an error.
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().full_text();
      EXPECT_EQ(outcome.value().succeeded, outcomes[0].value().succeeded);
      EXPECT_EQ(outcome.value().result, outcomes[0].value().result);
      EXPECT_EQ(outcome.value().error, outcomes[0].value().error);
    }
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM library_command_claims"), 0);
}

// The index service hands commands out again in every way it may; the effects stay at one and
// every report of one id carries the same body.
TEST(DuplicateDelivery, RedeliveredCommandsReplayAndRefusalsAreReportedOnce) {
  // Runs three commands once, records their effects and receipt times, and then has the fake
  // service deliver them again in different ways. Each later step is checked against that first
  // record, so the order of the blocks matters.
  CommandLibrary lib;
  lib.switch_on();
  // Sets the executor that the sync pass calls for library commands. It outlives this test's
  // objects, so it is taken out again at the end.
  remote::install_library_command_executor();
  const auto image = lib.image_asset("a.jpg");
  auto& cloud = lib.env.cloud;
  const json create = {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "Best"}, {"asset_ids", {image}}};
  // Parsed from text to fix how the numbers are written: 1 and 2 are integers here, while the
  // later payload for the same id writes 1.0.
  const json dated = json::parse(R"({"group_id": "g-1", "source_id": ")" + lib.source() +
                                 R"(", "name": "Trip", "start_timestamp": 1, "end_timestamp": 2})");
  const json favorite = {{"asset_ids", {image}}, {"favorite", true}};
  // Takes the state's mutex itself, so callers such as the reordered case call it without holding
  // the lock.
  auto queue = [&](const std::string& kind, const json& payload, const std::string& id) {
    std::lock_guard lock(cloud.state().mutex);
    cloud.state().sync.enqueue_command(lib.device_id(), kind, payload, id);
  };
  // The reports are returned as a copy, so they can be examined after the lock is released.
  auto reports = [&](const std::string& id) {
    std::lock_guard lock(cloud.state().mutex);
    return cloud.state().sync.commands.at(id).reports;
  };
  // The order is collection images, groups, favorites, history; the checks below use the first
  // three by index. The history count also catches a rerun that changed nothing but its log.
  auto effects = [&] {
    return std::vector<std::int64_t>{lib.count("SELECT COUNT(*) FROM collection_images"),
                                     lib.count("SELECT COUNT(*) FROM groups"),
                                     lib.count("SELECT COUNT(*) FROM favorite_images"),
                                     lib.count("SELECT COUNT(*) FROM organization_history")};
  };
  // Reads the time at which the receipt was completed. A value that stays the same shows the
  // receipt was kept and not written anew.
  auto stamp = [&](const std::string& id) {
    return lib.count("SELECT completed_at FROM library_command_receipts WHERE command_id = '" + id + "'");
  };

  queue("collection.create", create, "c");
  queue("group.create", dated, "g");
  queue("media.set_favorite", favorite, "f");
  ASSERT_TRUE(lib.pass().ok());
  const auto first_effects = effects();
  EXPECT_EQ(first_effects[0], 1);
  EXPECT_EQ(first_effects[1], 1);
  EXPECT_EQ(first_effects[2], 1);
  // Kept in the order c, g, f, which the comparisons at the end rely on.
  const std::int64_t stamps[] = {stamp("c"), stamp("g"), stamp("f")};

  // One way of handing a command out again: arrange changes the service's state just before the
  // pass, and id names the command whose reports are then compared.
  struct Redelivery {
    const char* name;
    std::function<void()> arrange;
    std::string id;
  };
  const Redelivery redeliveries[] = {
      {"one command in two pulls", [&] {
         std::lock_guard lock(cloud.state().mutex);
         cloud.state().sync.commands.at("c").completion.reset();  // as if the first report was lost
       }, "c"},
      {"twice in one reply", [&] {
         std::lock_guard lock(cloud.state().mutex);
         auto& sync = cloud.state().sync;
         // Clearing the completion makes the command open again, and the two pushes put its id in
         // the device's queue twice, for a single reply to carry both.
         sync.commands.at("g").completion.reset();
         sync.queues[lib.device_id()].push_back("g");
         sync.queues[lib.device_id()].push_back("g");
       }, "g"},
      {"members reordered", [&] {
         // The text gives favorite before asset_ids, the reverse of the first delivery. The order
         // of members must not count as a difference in arguments.
         queue("media.set_favorite", json::parse(R"({"favorite": true, "asset_ids": [")" + image + R"("]})"), "f");
       }, "f"},
  };
  for (const auto& r : redeliveries) {
    SCOPED_TRACE(r.name);
    const auto before = reports(r.id).size();
    r.arrange();
    ASSERT_TRUE(lib.pass().ok());
    const auto all = reports(r.id);
    // Only growth is required, because the number of reports may differ by case: a command
    // delivered twice in one reply may be reported more than once.
    ASSERT_GT(all.size(), before);
    // Compares all bodies with the very first report, so a replay must repeat the original
    // completion in full.
    for (const auto& body : all) EXPECT_EQ(body, all.front());
    EXPECT_EQ(effects(), first_effects);
  }

  // The completion report answered 500 once: the pass fails, the next one replays and reports.
  {
    // The block ends the lock before the reply is scripted and the pass runs, as the fake service
    // needs the same state to answer.
    std::lock_guard lock(cloud.state().mutex);
    cloud.state().sync.commands.at("c").completion.reset();
  }
  cloud.script("POST", "/commands/c/complete", fake_cloud::Reply::json(500, {{"error", "busy"}}));
  // Counted before the failing pass, so the difference below covers both passes.
  const auto before_500 = reports("c").size();
  (void)lib.pass();
  // The failed request leaves a delay behind; clearing it lets the next pass contact the service
  // at once.
  network::reset_backoff_for_tests();
  ASSERT_TRUE(lib.pass().ok());
  const auto after_500 = reports("c");
  // Two passes add just one report, because the attempt that was answered with 500 is not among
  // the recorded ones.
  EXPECT_EQ(after_500.size(), before_500 + 1);
  EXPECT_EQ(after_500.back(), after_500.front());
  EXPECT_EQ(effects(), first_effects);

  // Reused ids: reported once as failed, and the command behind them in the queue still runs.
  const json dated_float = json::parse(R"({"group_id": "g-1", "source_id": ")" + lib.source() +
                                       R"(", "name": "Trip", "start_timestamp": 1.0, "end_timestamp": 2})");
  // Equal in value but not in form: start_timestamp is 1.0 where the receipt of g has 1, and that
  // is enough to make the arguments different.
  queue("group.create", dated_float, "g");
  // Here the kind differs as well: c was a collection.create, so a receipt is bound to what the
  // command is and not only to its id.
  queue("group.rename", dated, "c");
  // Queued behind the two refused commands and run in the same pass, which shows that a refusal
  // does not block the queue.
  queue("group.create", {{"group_id", "g-2"}, {"source_id", lib.source()}, {"name", "After"}}, "g-2");
  ASSERT_TRUE(lib.pass().ok());
  const std::pair<const char*, const char*> refused[] = {
      {"g", "idempotency key was already used for different command arguments"},
      {"c", "idempotency key was already used for different command arguments"},
  };
  for (const auto& [id, text] : refused) {
    SCOPED_TRACE(id);
    const auto all = reports(id);
    ASSERT_FALSE(all.empty());
    // The earlier reports under these ids are the successful ones, so the refusal is looked for in
    // the last.
    EXPECT_EQ(all.back().at("succeeded"), false);
    EXPECT_EQ(all.back().at("error"), text);
  }
  ASSERT_EQ(reports("g-2").size(), 1u);
  EXPECT_EQ(reports("g-2").front().at("succeeded"), true);
  // The two groups are g-1 and g-2. Had the reused id g run again, its effects or its receipt time
  // would be the place to see it.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_images"), 1);
  // A refused reuse must leave the original receipt as it was; otherwise a later delivery of the
  // real command would replay the refusal.
  EXPECT_EQ(stamp("c"), stamps[0]);
  EXPECT_EQ(stamp("g"), stamps[1]);
  EXPECT_EQ(stamp("f"), stamps[2]);
  // Cleared so that tests running later in this process do not inherit the executor.
  sync::set_library_command_executor(nullptr);
}

// The assistant tools and the sync pass share one executor: an id the tools ran is a replay when
// another device's copy of the command arrives.
TEST(DuplicateDelivery, AnIdTheAssistantToolsRanReplaysWhenSyncDeliversIt) {
  // Creates a collection through the assistant tool, then queues the resulting command for the
  // sync pass under the same id. Both routes must end at one receipt.
  CommandLibrary lib;
  lib.switch_on();
  remote::install_library_command_executor();
  local_mcp::install_remote_library_command_executor();
  const auto image = lib.image_asset("a.jpg");
  const auto database = lib.library_dir() / "data.db";
  // Wraps a tool call on the database file. It uses EXPECT because a fatal assertion cannot be
  // used in a lambda that returns a value; a failed call yields null JSON.
  auto tool = [&](const std::string& name, const json& arguments) {
    auto answer = local_mcp::call_tool(database, {{"name", name}, {"arguments", arguments}});
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? answer.value() : json();
  };

  const json made = tool("manage_collection", {{"operation", "create"},
                                               {"name", "Trips"},
                                               {"source_id", lib.source()},
                                               {"asset_ids", {image}},
                                               {"idempotency_key", "trip-1"}});
  const json command = made["structuredContent"]["command"];
  ASSERT_EQ(command["status"], "succeeded") << made.dump();
  // Taken from the tool's answer and not assumed to equal the idempotency key, since this is the
  // id the receipt is stored under.
  const std::string id = command["id"];
  {
    std::lock_guard lock(lib.env.cloud.state().mutex);
    // Queues the kind and payload exactly as the tool reported them, so the arguments match the
    // receipt and the delivery is a replay, not a refused reuse.
    lib.env.cloud.state().sync.enqueue_command(lib.device_id(), command["kind"], command["payload"], id);
  }
  const auto passed = lib.pass();
  ASSERT_TRUE(passed.ok()) << passed.error().full_text();
  const auto reported = lib.model().commands.at(id).completion;
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->at("succeeded"), true);
  // The service receives the result the tool had already returned, which ties the two routes to
  // one stored completion.
  EXPECT_EQ(reported->at("result"), command["result"]);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collections"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_images"), 1);
  // The delivery by sync added no receipt of its own.
  EXPECT_EQ(lib.receipts(id), 1);

  // Looks the command up by id without waiting. It must describe the finished command, and the
  // count below shows that asking did not run it again.
  const json followed = tool("get_library_command", {{"command_id", id}, {"wait_ms", 0}});
  const json again = followed["structuredContent"]["command"];
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["status"], "succeeded");
  EXPECT_EQ(again["payload"], command["payload"]);
  EXPECT_EQ(again["result"], command["result"]);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collections"), 1);
  // The tools and the sync pass each hold their own executor setting, so both have to be cleared.
  local_mcp::set_library_command_executor(nullptr);
  sync::set_library_command_executor(nullptr);
}

}  // namespace
}  // namespace kestrova::test
