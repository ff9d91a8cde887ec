// Sync passes against the fake index service: seeding and draining, the device's rename, organisation
// edits as domain rows, edits made while sync was off, failed and partial pushes, the worker's
// record of a pass, and the status the front end reads.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "base/command_registry.h"
#include "folders/folders.h"
#include "shell/sync_status.h"
#include "inference/sync_staging.h"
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
  // Every asset arrives under its file name (the switch-on renames them) at its revision.
  EXPECT_EQ(lib.differences(), std::vector<std::string>{});
  for (const auto& [id, payload] : model.live(device, "asset")) {
    EXPECT_EQ(payload["filename"].get<std::string>().find('/'), std::string::npos) << payload.dump();
  }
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

// A removal while sync is off fires no trigger; after switching on, the service must stop listing
// what the library no longer has (a rename or move is a removal plus a new file).
TEST(SyncPass, RemovalsMadeWhileSyncWasOffReachTheServiceWhenItIsSwitchedOnAgain) {
  struct Case {
    const char* what;
    std::function<void(SyncLibrary&, std::int64_t other_folder)> change;
  } cases[] = {
      {"remove folder",
       [](SyncLibrary& lib, std::int64_t) {
         auto removed = folders::delete_folder(lib.services, lib.folder);
         ASSERT_TRUE(removed.ok()) << removed.error().display_message;
       }},
      {"delete file",
       [](SyncLibrary& lib, std::int64_t) {
         ASSERT_TRUE(lib.services.media->process_deleted_file((lib.media_dir() / "a.jpg").string(), lib.folder).ok());
       }},
      {"rename file",
       [](SyncLibrary& lib, std::int64_t) {
         ASSERT_TRUE(lib.services.media->process_deleted_file((lib.media_dir() / "a.jpg").string(), lib.folder).ok());
         lib.add_image("renamed.jpg", 0.1f);
       }},
      {"move file",
       [](SyncLibrary& lib, std::int64_t other_folder) {
         ASSERT_TRUE(lib.services.media->process_deleted_file((lib.media_dir() / "a.jpg").string(), lib.folder).ok());
         lib.add_image("other/a.jpg", 0.1f, true, other_folder);
       }},
  };
  for (const auto& c : cases) {
    SyncLibrary lib;
    const auto other_folder =
        testing_support::insert_folder(lib.library_dir(), (lib.media_dir() / "other").string(), "Other");
    const auto image = lib.add_image("a.jpg", 0.1f);
    lib.add_image("b.jpg", 0.2f);
    lib.switch_on();
    lib.drain();
    const std::string asset = lib.asset_of_image(image);
    ASSERT_EQ(lib.model().live(lib.device_id(), "asset").count(asset), 1u) << c.what;

    lib.switch_off();
    c.change(lib, other_folder);
    lib.switch_on();
    lib.drain();

    EXPECT_EQ(lib.differences(), std::vector<std::string>{}) << c.what;
    const auto model = lib.model();
    EXPECT_EQ(model.live(lib.device_id(), "asset").count(asset), 0u) << c.what;
    for (const auto& [id, segment] : model.live(lib.device_id(), "segment")) {
      EXPECT_NE(segment["asset_id"], asset) << c.what;
    }
    EXPECT_EQ(lib.outbox(), 0) << c.what;
  }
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
// batch failed for 5 s with the failure's text; a failed completion report comes after the push
// (the batch is settled) and leaves the command with the service, which delivers it again. The
// worker tells connectivity from real errors, and while the service is held back no request
// goes out.
TEST(SyncPass, FailedRequestsAndWhatTheWorkerRecords) {
  enum class Where { Pull, Push, Complete };
  constexpr int kReset = 0, kBadJson = 200, kTimeOut = -1;
  struct Case {
    const char* name;
    Where where;  // the request that fails
    int status;   // an HTTP status, or kReset, kBadJson, kTimeOut
    bool waiting;  // waiting_for_connection; else last_error is set
  };
  const Case cases[] = {
      {"pull 503", Where::Pull, 503, true},          {"pull 429", Where::Pull, 429, true},
      {"pull 425", Where::Pull, 425, true},          {"pull 400", Where::Pull, 400, false},
      {"pull 401", Where::Pull, 401, false},         {"pull reset", Where::Pull, kReset, true},
      {"pull time-out", Where::Pull, kTimeOut, true}, {"push 503", Where::Push, 503, true},
      {"push 408", Where::Push, 408, true},          {"push 425", Where::Push, 425, true},
      {"push 500", Where::Push, 500, true},          {"push 400", Where::Push, 400, false},
      {"push 404", Where::Push, 404, false},         {"push bad JSON", Where::Push, kBadJson, false},
      {"complete 503", Where::Complete, 503, true},  {"complete 429", Where::Complete, 429, true},
      {"complete 400", Where::Complete, 400, false}, {"complete 404", Where::Complete, 404, false},
      {"complete reset", Where::Complete, kReset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncLibrary lib;
    lib.add_image("a.jpg", 0.1f);
    lib.switch_on();
    const std::int64_t queued = lib.outbox();
    std::string command;
    {
      std::lock_guard lock(lib.env.cloud.state().mutex);
      command = lib.env.cloud.state().sync.enqueue_command(lib.device_id(), "group.rename", {{"name", "x"}});
    }
    auto context = lib.context();
    int executed = 0;
    context.execute = [&](db::Db&, const sync::RemoteLibraryCommand& pulled) -> Outcome<sync::CommandCompletion> {
      ++executed;
      return sync::CommandCompletion{pulled.device_id, true, json{{"renamed", true}}, std::nullopt};
    };
    const std::string path = c.where == Where::Pull   ? "/commands/pull/" + lib.device_id()
                             : c.where == Where::Push ? std::string("/sync/push")
                                                      : "/commands/" + command + "/complete";
    fake_cloud::Reply reply;
    if (c.status == kReset) {
      reply.reset = true;
    } else if (c.status == kBadJson) {
      reply = fake_cloud::Reply::text(200, "{not json");
    } else if (c.status == kTimeOut) {
      // The command pull gives up after 20 s.
      reply = fake_cloud::Reply::json(200, {{"commands", json::array()}});
      reply.delay = std::chrono::seconds(22);
    } else {
      reply = fake_cloud::Reply::json(c.status, {{"error", "scripted"}});
    }
    lib.env.cloud.script(c.where == Where::Pull ? "GET" : "POST", path, reply);
    // The report goes out on the connection the push used; when that one dies before an answer
    // the client sends it once more on a fresh one, which must fail as well.
    if (c.where == Where::Complete && c.status == kReset) lib.env.cloud.script("POST", path, reply);
    const std::int64_t before = sync::current_time_ms();
    auto run = sync::run_sync_pass(context);
    ASSERT_FALSE(run.ok());
    SyncWorkerState state;
    sync::record_sync_failure(state, run.error());
    EXPECT_EQ(state.waiting_for_connection, c.waiting) << run.error().full_text();
    EXPECT_EQ(state.last_error.has_value(), !c.waiting);
    switch (c.where) {
      case Where::Pull:
        EXPECT_EQ(lib.outbox("state = 'pending'"), queued);
        EXPECT_EQ(lib.env.cloud.count("/sync/push"), 0u);
        EXPECT_EQ(executed, 0);
        break;
      case Where::Push:
        EXPECT_EQ(lib.outbox("state = 'failed' AND last_error IS NOT NULL"), queued);
        EXPECT_GE(*lib.db().query_int64("SELECT MIN(next_attempt_at) FROM sync_outbox"), before + 5000);
        EXPECT_EQ(executed, 0) << "a command ran although its pass's push failed";
        break;
      case Where::Complete:
        EXPECT_EQ(lib.outbox(), 0) << "the push before the report is settled";
        EXPECT_EQ(executed, 1);
        EXPECT_FALSE(lib.model().commands.at(command).completion.has_value());
        break;
    }
    // While the service is held back, no request goes out at all.
    if (c.waiting && c.status != kReset) {
      lib.env.cloud.clear_requests();
      lib.make_due();
      EXPECT_FALSE(sync::run_sync_pass(context).ok());
      EXPECT_EQ(lib.env.cloud.requests().size(), 0u);
    }
    // After recovery the service holds the local live state and the command's one report.
    network::reset_backoff_for_tests();
    lib.make_due();
    auto recovered = sync::run_sync_pass(context);
    ASSERT_TRUE(recovered.ok()) << recovered.error().full_text();
    EXPECT_EQ(recovered.value().processed_commands, 1);
    lib.drain();
    EXPECT_EQ(lib.model().live(lib.device_id(), "asset").size(), 1u);
    EXPECT_EQ(lib.outbox(), 0);
    const auto completion = lib.model().commands.at(command).completion;
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ((*completion)["succeeded"], true);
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

// A writer that keeps adding pictures, editing assets and making and removing collections while
// passes run beside it: whatever it committed reaches the service, at the revision it last wrote.
TEST(SyncPass, APassBesideALoopingWriterLosesNothing) {
  SyncLibrary lib;
  for (int i = 0; i < 20; ++i) lib.add_image("seed" + std::to_string(i) + ".jpg", 0.01f * static_cast<float>(i));
  lib.switch_on();
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::string writer_failure;
  std::thread writer([&] {
    try {
      auto conn = lib.db();
      for (int i = 0; !stop.load(); ++i) {
        db::Transaction tx(conn);
        const auto image =
            conn.query_int64("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3) RETURNING id",
                             (lib.media_dir() / ("w" + std::to_string(i) + ".jpg")).string(), lib.folder,
                             "hw" + std::to_string(i))
                .value();
        conn.execute(
            "UPDATE media_assets SET camera_model = ?1, revision = revision + 1 WHERE id = (SELECT id FROM "
            "media_assets WHERE deleted_at IS NULL ORDER BY random() LIMIT 1)",
            "edit " + std::to_string(i));
        conn.execute("INSERT INTO collections (name, folder_id, collection_uuid) VALUES (?1, ?2, ?3)",
                     "c" + std::to_string(i), lib.folder, "loop-" + std::to_string(i));
        if (i % 3 == 2) conn.execute("DELETE FROM collections WHERE collection_uuid = ?1", "loop-" + std::to_string(i - 1));
        if (i % 4 == 3) conn.execute("DELETE FROM images WHERE id = ?1", image);
        tx.commit();
        ++writes;
      }
    } catch (const std::exception& e) {
      writer_failure = e.what();
    }
  });
  // Bounded by time, not by a number of passes: on a loaded machine passes with little to send
  // come round faster than SQLite's busy wait lets the writer back in, without starving it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writes.load() < 60 && std::chrono::steady_clock::now() < give_up) {
    auto run = lib.pass();
    EXPECT_TRUE(run.ok()) << run.error().full_text();
  }
  stop = true;
  writer.join();
  ASSERT_EQ(writer_failure, "");
  ASSERT_GE(writes.load(), 60) << "the writer was starved";
  lib.make_due();
  lib.drain();
  EXPECT_EQ(lib.outbox(), 0);
  EXPECT_EQ(lib.differences(), std::vector<std::string>{});
}

// A bounded soak: rounds of edits, each followed by a pass that meets one of the service's
// failures (unavailable, a refusal, a push stored then lost, acknowledgements missing or
// doubled) and a pass that succeeds; after every round the service equals the library.
TEST(SyncPass, ASoakOfEditsAndFailuresKeepsTheServiceEqualToTheLibrary) {
  SyncLibrary lib;
  lib.switch_on();
  std::mt19937 random(29);
  std::vector<std::int64_t> images;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto conn = lib.db();
      for (int i = 0; i < 15; ++i) {
        const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".jpg";
        images.push_back(lib.add_image(name, static_cast<float>(random() % 1000) / 1000.0f, random() % 2 == 0));
      }
      const auto pick = [&] { return images[random() % images.size()]; };
      conn.execute("UPDATE media_assets SET camera_make = 'soak', revision = revision + 1 WHERE legacy_image_id = ?1",
                   pick());
      conn.execute("DELETE FROM images WHERE id = ?1", pick());
      conn.execute("INSERT INTO collections (name, folder_id, collection_uuid) VALUES (?1, ?2, ?3)",
                   "s" + std::to_string(round), lib.folder, "soak-" + std::to_string(round));
      if (round % 2 == 1) {
        conn.execute("DELETE FROM collections WHERE collection_uuid = ?1", "soak-" + std::to_string(round - 1));
      }
    }
    {
      std::lock_guard lock(lib.env.cloud.state().mutex);
      auto& sync = lib.env.cloud.state().sync;
      switch (round % 6) {
        case 0: break;
        case 1: sync.ack = fake_cloud::AckMode::EveryOther; break;
        case 2: sync.ack = fake_cloud::AckMode::Doubled; break;
        case 3: sync.reset_after_store = 2; break;
        default: break;
      }
    }
    if (round % 6 == 4) lib.env.cloud.script("POST", "/sync/push", fake_cloud::Reply::json(503, {}));
    if (round % 6 == 5) lib.env.cloud.script("GET", "/commands/pull/" + lib.device_id(), fake_cloud::Reply::json(400, {}));
    (void)lib.pass();
    {
      std::lock_guard lock(lib.env.cloud.state().mutex);
      lib.env.cloud.state().sync.ack = fake_cloud::AckMode::All;
      lib.env.cloud.state().sync.reset_after_store = 0;
    }
    network::reset_backoff_for_tests();
    lib.make_due();
    lib.drain();
    ASSERT_EQ(lib.differences(), std::vector<std::string>{});
    ASSERT_EQ(lib.outbox(), 0);
  }
  EXPECT_GT(lib.model().live(lib.device_id(), "asset").size(), 250u);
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

// A row that cannot be built is held back for a few seconds; the batches around it still count
// as full, so a large initial upload drains pass after pass instead of one batch per interval.
TEST(SyncWorker, ARowThatCannotBeBuiltDoesNotHoldALargeUploadToOneBatchPerInterval) {
  SyncLibrary lib;
  lib.switch_on();
  lib.drain();
  {
    auto conn = lib.db();
    // Queued first, so it sorts into the first batch of assets and into every later one that is
    // due after its retry delay.
    sync_staging::upsert_sync_outbox(conn, "asset", "vanished", 1, "upsert");
    db::Transaction tx(conn);
    auto insert = conn.prepare("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3)");
    for (int i = 0; i < 3000; ++i) {
      insert.bind_all((lib.media_dir() / fmt::format("{}.jpg", i)).string(), lib.folder, fmt::format("h-{}", i)).run();
    }
    tx.commit();
  }
  ASSERT_GE(lib.outbox(), 3001);
  CancellationToken token;
  TaskTracker tracker;
  sync::SyncWorkerOptions options;
  options.pass = lib.context();
  options.interval = std::chrono::milliseconds(60000);
  auto handle = sync::start_sync_worker(options, token, tracker);
  sync::wake_sync_worker(*handle);
  // Four passes of work; one interval of waiting would be a minute.
  EXPECT_TRUE(testing_support::wait_until([&] { return lib.outbox() == 1; }, std::chrono::seconds(30)))
      << lib.outbox() << " rows left";
  EXPECT_EQ(lib.outbox("entity_id = 'vanished'"), 1);
  EXPECT_EQ(lib.model().live(lib.device_id(), "asset").size(), 3000u);
  token.cancel();
  tracker.close();
  EXPECT_TRUE(tracker.wait_until_empty(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kestrova
