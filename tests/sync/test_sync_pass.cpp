// Sync passes against the fake index service: seeding and draining, the device's rename, organisation
// edits as domain rows, edits made while sync was off, failed and partial pushes, the worker's
// record of a pass, and the status the front end reads.
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/command_registry.h"
#include "shell/sync_status.h"
#include "sync/sync_device.h"
#include "sync/sync_worker.h"
#include "sync_fixture.h"

namespace kestrova {
namespace {

using nlohmann::json;
using test::SyncLibrary;

std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

TEST(SyncPass, SwitchingOnSeedsTheLibraryAndPassesDrainItIntoTheService) {
  SyncLibrary lib;
  const auto first = lib.add_image("a.jpg", 0.1f);
  lib.add_image("b.jpg", 0.2f);
  lib.add_image("c.jpg", 0.3f, /*with_vector=*/false);
  lib.db().execute("INSERT INTO collections (name, folder_id, collection_uuid) VALUES ('Trip', ?1, 'col-1')", lib.folder);
  lib.db().execute(
      "INSERT INTO collection_images (collection_id, image_id, added_manually) SELECT id, ?1, 1 FROM collections",
      first);
  lib.switch_on();
  ASSERT_GT(lib.outbox(), 0);

  EXPECT_GE(lib.drain(), 1);
  const auto model = lib.model();
  const std::string device = lib.device_id();
  EXPECT_EQ(model.violations, std::vector<std::string>{});
  EXPECT_EQ(model.live(device, "device").size(), 1u);
  EXPECT_EQ(model.live(device, "source").size(), 1u);
  EXPECT_EQ(model.live(device, "asset").size(), 3u);
  // Segments carry the stored vectors byte for byte.
  const auto segments = model.live(device, "segment");
  ASSERT_EQ(segments.size(), 2u);
  auto reader = lib.db();
  for (const auto& [id, payload] : segments) {
    auto stmt = reader.prepare(
        "SELECT e.vector FROM media_assets a JOIN image_embeddings e ON e.id = a.legacy_image_id WHERE a.id = ?1");
    stmt.bind(1, payload["asset_id"].get<std::string>());
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(from_base64(payload["embedding"]), stmt.column_blob(0)) << id;
    EXPECT_EQ(payload["embedding_encoding"], "f32le_base64");
  }
  const auto entities = model.live(device, "library_entity");
  ASSERT_EQ(entities.count("col-1"), 1u);
  EXPECT_EQ(entities.at("col-1")["name"], "Trip");
  EXPECT_EQ(model.live(device, "library_membership").size(), 1u);

  EXPECT_EQ(lib.outbox(), 0);
  auto conn = lib.db();
  const auto status = sync::load_sync_status(conn);
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.initial_sync_completed_at.has_value());
  EXPECT_EQ(status.initial_sync_completed, status.initial_sync_total);
  EXPECT_GT(status.initial_sync_total, 0);
}

TEST(SyncPass, ARenamedDevicePushesOneUpsertAndARepeatNothing) {
  SyncLibrary lib;
  lib.switch_on();
  lib.drain();
  auto conn = lib.db();
  sync::rename_local_device(conn, "  Kitchen  ");
  const auto before = lib.model().events_received;
  auto run = lib.pass();
  ASSERT_TRUE(run.ok()) << run.error().full_text();
  EXPECT_EQ(run.value().pushed_events, 1);
  EXPECT_EQ(lib.model().live(lib.device_id(), "device").begin()->second["name"], "Kitchen");
  EXPECT_EQ(lib.model().events_received, before + 1);

  sync::rename_local_device(conn, "Kitchen");
  run = lib.pass();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().pushed_events, 0);
}

TEST(SyncPass, ACollectionCreatedThenDeletedArrivesAsUpsertThenTombstone) {
  SyncLibrary lib;
  lib.add_image("a.jpg", 0.1f);
  lib.switch_on();
  lib.drain();
  lib.db().execute("INSERT INTO collections (name, folder_id, collection_uuid) VALUES ('Later', ?1, 'col-2')", lib.folder);
  lib.drain();
  const std::string device = lib.device_id();
  auto model = lib.model();
  auto* stored = model.find(device, "library_entity", "col-2");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->operation, "upsert");
  EXPECT_EQ(stored->revision, 1);

  lib.db().execute("DELETE FROM collections WHERE collection_uuid = 'col-2'");
  lib.drain();
  model = lib.model();
  stored = model.find(device, "library_entity", "col-2");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->operation, "delete");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_TRUE(stored->payload["deleted_at"].is_number_integer());
  EXPECT_TRUE(model.violations.empty());
}

TEST(SyncPass, EditsMadeWhileSyncWasOffArriveWhenItIsSwitchedOnAgain) {
  SyncLibrary lib;
  const auto image = lib.add_image("a.jpg", 0.1f);
  lib.switch_on();
  lib.drain();
  lib.switch_off();
  const std::string asset = lib.asset_of_image(image);
  // No trigger queues this while sync is off.
  lib.db().execute("UPDATE media_assets SET camera_make = 'Leica', revision = revision + 1 WHERE id = ?1", asset);
  EXPECT_EQ(lib.outbox(), 0);
  lib.switch_on();
  lib.drain();
  const auto model = lib.model();
  const auto* stored = model.find(lib.device_id(), "asset", asset);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->payload["camera_make"], "Leica");
  EXPECT_EQ(stored->revision, *lib.db().query_int64("SELECT revision FROM media_assets WHERE id = ?1", asset));
}

TEST(SyncPass, WithSyncOffAndNoCloudSourcesNothingReachesTheService) {
  SyncLibrary lib;
  lib.add_image("a.jpg", 0.1f);
  lib.env.cloud.clear_requests();
  auto run = lib.pass();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().pushed_events, 0);
  EXPECT_EQ(lib.env.cloud.requests().size(), 0u);
}

TEST(SyncPass, WithoutACredentialThePassFailsBeforeAnyRequest) {
  SyncLibrary lib;
  lib.switch_on();
  auto context = lib.context();
  context.resolve_credential = [] { return Outcome<network::RemoteCredential>(ContextError("No Zelm account or developer key is configured")); };
  lib.env.cloud.clear_requests();
  auto run = sync::run_sync_pass(context);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().full_text(),
            "Remote sync requires a connected Zelm account or developer key: No Zelm account or developer key is "
            "configured");
  EXPECT_EQ(lib.env.cloud.requests().size(), 0u);
}

// Every failure of the command pull leaves the outbox as it was; a failed push marks the whole
// batch failed for 5 s with the failure's text; the worker tells connectivity from real errors.
TEST(SyncPass, FailedRequestsAndWhatTheWorkerRecords) {
  struct Case {
    const char* name;
    const char* path;  // the request that fails
    int status;        // 0: the connection is reset
    bool waiting;      // waiting_for_connection; else last_error is set
  };
  const Case cases[] = {
      {"pull 503", "/commands/pull/", 503, true},  {"pull 429", "/commands/pull/", 429, true},
      {"pull 400", "/commands/pull/", 400, false}, {"pull 401", "/commands/pull/", 401, false},
      {"pull reset", "/commands/pull/", 0, true},  {"push 503", "/sync/push", 503, true},
      {"push 408", "/sync/push", 408, true},       {"push 500", "/sync/push", 500, true},
      {"push 404", "/sync/push", 404, false},      {"push bad JSON", "/sync/push", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncLibrary lib;
    lib.add_image("a.jpg", 0.1f);
    lib.switch_on();
    const std::int64_t queued = lib.outbox();
    std::string path = c.path;
    if (path == "/commands/pull/") path += lib.device_id();
    fake_cloud::Reply reply;
    if (c.status == 0) {
      reply.reset = true;
    } else if (c.status == 200) {
      reply = fake_cloud::Reply::text(200, "{not json");
    } else {
      reply = fake_cloud::Reply::json(c.status, {{"error", "scripted"}});
    }
    lib.env.cloud.script(path == c.path ? "POST" : "GET", path, reply);
    const std::int64_t before = sync::current_time_ms();
    auto run = lib.pass();
    ASSERT_FALSE(run.ok());
    SyncWorkerState state;
    sync::record_sync_failure(state, run.error());
    EXPECT_EQ(state.waiting_for_connection, c.waiting) << run.error().full_text();
    EXPECT_EQ(state.last_error.has_value(), !c.waiting);
    if (path != c.path) {
      EXPECT_EQ(lib.outbox("state = 'pending'"), queued);
    } else {
      EXPECT_EQ(lib.outbox("state = 'failed' AND last_error IS NOT NULL"), queued);
      EXPECT_GE(*lib.db().query_int64("SELECT MIN(next_attempt_at) FROM sync_outbox"), before + 5000);
    }
    // While the service is held back, no request goes out at all.
    if (c.waiting && c.status != 0) {
      lib.env.cloud.clear_requests();
      lib.make_due();
      EXPECT_FALSE(lib.pass().ok());
      EXPECT_EQ(lib.env.cloud.count("/sync/push") + lib.env.cloud.count(("/commands/pull/" + lib.device_id())), 0u);
    }
    // After recovery the service holds the local live state.
    network::reset_backoff_for_tests();
    lib.make_due();
    lib.drain();
    EXPECT_EQ(lib.model().live(lib.device_id(), "asset").size(), 1u);
    EXPECT_EQ(lib.outbox(), 0);
  }
}

TEST(SyncPass, PartialUnknownAndDoubledAcknowledgementsLoseNothing) {
  for (auto mode : {fake_cloud::AckMode::EveryOther, fake_cloud::AckMode::None, fake_cloud::AckMode::WithUnknown,
                    fake_cloud::AckMode::Doubled}) {
    SyncLibrary lib;
    for (int i = 0; i < 4; ++i) lib.add_image("img" + std::to_string(i) + ".jpg", 0.1f * static_cast<float>(i + 1));
    lib.switch_on();
    const std::int64_t queued = lib.outbox();
    {
      std::lock_guard lock(lib.env.cloud.state().mutex);
      lib.env.cloud.state().sync.ack = mode;
    }
    auto run = lib.pass();
    ASSERT_TRUE(run.ok()) << run.error().full_text();
    const std::int64_t missing = lib.outbox("state = 'failed' AND last_error = 'The sync service did not acknowledge these events'");
    const std::int64_t expected = mode == fake_cloud::AckMode::EveryOther ? queued / 2
                                  : mode == fake_cloud::AckMode::None     ? queued
                                                                          : 0;
    EXPECT_EQ(missing, expected);
    {
      std::lock_guard lock(lib.env.cloud.state().mutex);
      lib.env.cloud.state().sync.ack = fake_cloud::AckMode::All;
    }
    lib.make_due();
    lib.drain();
    EXPECT_EQ(lib.outbox(), 0);
    EXPECT_EQ(lib.model().live(lib.device_id(), "asset").size(), 4u);
    EXPECT_TRUE(lib.model().violations.empty());
  }
}

TEST(SyncPass, APushStoredThenLostIsSentAgainWithTheNextAttemptAndStoredOnce) {
  SyncLibrary lib;
  const auto image = lib.add_image("a.jpg", 0.1f);
  lib.switch_on();
  {
    std::lock_guard lock(lib.env.cloud.state().mutex);
    // The client may send a POST again on a fresh connection when a reused one dies: both go.
    lib.env.cloud.state().sync.reset_after_store = 2;
  }
  ASSERT_FALSE(lib.pass().ok());
  // An edit between the lost reply and the retry: its newer revision wins at the service.
  const std::string asset = lib.asset_of_image(image);
  lib.db().execute("UPDATE media_assets SET filename = 'renamed.jpg', revision = revision + 1 WHERE id = ?1", asset);
  network::reset_backoff_for_tests();
  lib.make_due();
  lib.drain();
  const auto model = lib.model();
  const auto* stored = model.find(lib.device_id(), "asset", asset);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->payload["filename"], "renamed.jpg");
  const auto* source = model.find(lib.device_id(), "source", *lib.db().query_text("SELECT id FROM media_sources"));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->attempt, 0);  // stored from the lost push, the first upload of the change
  EXPECT_TRUE(model.violations.empty());
}

TEST(SyncPass, TheGenerationDecidesAReseed) {
  struct Case {
    std::optional<std::string> stored, reported;
    bool reseeded;
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false}, {"g1", "g1", false, false}, {std::nullopt, "g1", true, false},
      {"g1", "g2", true, false},                  {"g1", "", false, true},
  };
  for (const auto& c : cases) {
    SyncLibrary lib;
    lib.add_image("a.jpg", 0.1f);
    lib.switch_on();
    lib.drain();
    if (c.stored) testing_support::set_setting(lib.library_dir(), "remote_sync_generation", *c.stored);
    {
      std::lock_guard lock(lib.env.cloud.state().mutex);
      lib.env.cloud.state().sync.generation = c.reported;
    }
    auto run = lib.pass();
    EXPECT_EQ(run.ok(), !c.fails);
    if (c.fails) {
      EXPECT_NE(run.error().full_text().find("remote database generation is empty"), std::string::npos);
      continue;
    }
    // A reseed queues the whole library again (device, source, asset, segment).
    EXPECT_EQ(run.value().pushed_events >= 4, c.reseeded) << run.value().pushed_events;
    if (c.reseeded) {
      EXPECT_EQ(lib.db().query_text("SELECT value FROM app_settings WHERE key = 'remote_sync_generation'"), c.reported);
    }
  }
}

TEST(SyncPass, PulledCommandsStayWithTheServiceUntilAnExecutorRunsThem) {
  SyncLibrary lib;
  lib.switch_on();
  std::string id;
  {
    std::lock_guard lock(lib.env.cloud.state().mutex);
    id = lib.env.cloud.state().sync.enqueue_command(lib.device_id(), "group.rename", {{"name", "x"}});
  }
  auto run = lib.pass();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().processed_commands, 0);
  EXPECT_EQ(lib.env.cloud.count("/commands/" + id + "/complete"), 0u);

  // With an executor each command runs once and is reported; a failed one counts twice.
  auto context = lib.context();
  int ran = 0;
  context.execute = [&](db::Db&, const sync::RemoteLibraryCommand& command) -> Outcome<sync::CommandCompletion> {
    ++ran;
    return sync::CommandCompletion{command.device_id, false, std::nullopt, std::string("no such group")};
  };
  run = sync::run_sync_pass(context);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(run.value().processed_commands, 1);
  EXPECT_EQ(run.value().failed_commands, 1);
  const auto completion = lib.model().commands.at(id).completion;
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(lib.env.cloud.requests_to("/commands/" + id + "/complete").at(0).body,
            R"({"device_id":")" + lib.device_id() + R"(","succeeded":false,"result":null,"error":"no such group"})");
}

TEST(SyncWorker, APassWokenByHandIsRecordedAndShownInTheStatus) {
  SyncLibrary lib;
  lib.add_image("a.jpg", 0.1f);
  lib.switch_on();
  CancellationToken token;
  TaskTracker tracker;
  auto sink = std::make_shared<testing_support::RecordingSink>();
  sync::SyncWorkerOptions options;
  options.pass = lib.context();
  options.events = sink;
  options.interval = std::chrono::milliseconds(60000);
  auto handle = sync::start_sync_worker(options, token, tracker);
  sync::wake_sync_worker(*handle);
  ASSERT_TRUE(testing_support::wait_until([&] { return handle->state().last_run.has_value(); }));
  const auto state = handle->state();
  EXPECT_GT(state.last_run->pushed_events, 0);
  EXPECT_TRUE(state.upload_rate_per_second.has_value());
  EXPECT_FALSE(state.last_error.has_value());

  struct Bodies final : CommandBodies {
    std::map<std::string, CommandBody> map;
    void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
  } bodies;
  sync_status::register_sync_status_commands(bodies);
  AppServices services;
  services.library_dir = lib.library_dir();
  services.sync = handle;
  auto status = bodies.map.at("get_sync_status")(services, json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().size(), 18u);
  EXPECT_EQ(status.value()["last_run"]["pushed_events"], state.last_run->pushed_events);
  EXPECT_TRUE(status.value()["last_success_at"].is_number_integer());

  // A 503 leaves the worker waiting for the connection, with no error to show.
  lib.db().execute("UPDATE devices SET name = 'Other'");
  lib.env.cloud.script("GET", "/commands/pull/" + lib.device_id(), fake_cloud::Reply::json(503, {}));
  sync::wake_sync_worker(*handle);
  ASSERT_TRUE(testing_support::wait_until([&] { return handle->state().waiting_for_connection; }));
  EXPECT_FALSE(handle->state().last_error.has_value());

  token.cancel();
  tracker.close();
  EXPECT_TRUE(tracker.wait_until_empty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(handle->wake());
}

}  // namespace
}  // namespace kestrova
