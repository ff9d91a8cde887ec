/*
 * Checks how deleted files are removed for good once their time in the trash is over, and how the
 * background loop does so. Most tests delete real files through a plan at a fixed time, alter what
 * lies on disk, and then call the purge with a `now` of their choice, so nothing waits for real
 * time. Results are read from the returned counts, the journal table, the history page and the
 * folders. An entry whose copy cannot be removed yet stays 'trashed' with a reason, and counts as
 * deferred.
 */
#include "recovery/retention.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <mutex>

#include "folders/jobs.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "recovery/recovery_history.h"
#include "support/recovery_library.h"

namespace kestrova::recovery {
namespace {
namespace fs = std::filesystem;
using test::RecoveryLibrary;

// Milliseconds since 1970. With a fixed start the limit can be hit exactly: thirty days later is
// 1'702'592'000'000.
constexpr std::int64_t kCreated = 1'700'000'000'000;

// Deletes `names` (one plan) at kCreated; returns the recovery ids in plan order.
std::vector<std::string> trash(RecoveryLibrary& lib, const std::vector<std::string>& names) {
  // Preview and apply both run on this clock, which gives the entries kCreated as their creation
  // time. The empty function set afterwards ends the override.
  jobs::set_clock_for_tests([] { return kCreated; });
  std::vector<std::string> assets;
  for (const auto& n : names) assets.push_back(lib.asset_of_path(n));
  auto plan = preview_media_delete(lib.db(), assets);
  if (!plan) throw std::runtime_error(plan.error().full_text());
  // Passing true includes favourites, so a picture's favourite mark does not stop the deletion.
  auto applied = apply_media_delete(lib.db(), plan.value()["plan_id"], true);
  jobs::set_clock_for_tests({});
  if (!applied) throw std::runtime_error(applied.error().full_text());
  return applied.value()["recovery_ids"];
}

fs::path trash_path(RecoveryLibrary& lib, const std::string& id) {
  return lib.db().query_text("SELECT trash_path FROM media_trash WHERE id=?1", id).value();
}

TEST(Purge, RemovesExactlyAtThirtyDaysAndNotAMillisecondSooner) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  const auto id = trash(lib, {"a.jpg"})[0];
  const auto copy = trash_path(lib, id);

  // One millisecond early the entry is not looked at: it is neither purged nor deferred.
  const auto young = purge_expired_recoveries(lib.db(), kCreated + kRetentionMs - 1);
  EXPECT_EQ(young.purged + young.deferred, 0);
  EXPECT_TRUE(fs::exists(copy));

  const std::int64_t now = kCreated + kRetentionMs;
  const auto due = purge_expired_recoveries(lib.db(), now);
  EXPECT_EQ(due.purged, 1);
  EXPECT_EQ(due.deferred, 0);
  EXPECT_FALSE(fs::exists(copy));
  // The clean-up goes upwards from the copy, through the entry's folder and .zelm-trash as each
  // becomes empty, and stops at the user's own folder.
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  EXPECT_FALSE(fs::exists(copy.parent_path().parent_path())) << "the emptied .zelm-trash goes too";
  EXPECT_TRUE(fs::is_directory(lib.folder()));
  // A purged row stays as history but loses its restore SQL. The last column turns "no error" into
  // 1, so that a number can be compared.
  auto row = lib.db().prepare("SELECT state, purged_at, restore_sql, purge_error IS NULL FROM media_trash WHERE id=?1");
  row.bind(1, id);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "purged");
  EXPECT_EQ(row.column_int64(1), now);
  EXPECT_EQ(row.column_text(2), "");
  EXPECT_EQ(row.column_int64(3), 1);

  auto page = library_history_page(lib.db(), 20, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page.value()["items"][0]["state"], "purged");
  EXPECT_TRUE(page.value()["items"][0]["purge_after"].is_null());
  EXPECT_EQ(page.value()["items"][0]["purged_at"], now);
  auto refused = restore_recovery_entry(lib.db(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This file was permanently removed after 30 days and can no longer be restored");
}

TEST(Purge, KeepsATrashFolderThatStillHoldsSomething) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  lib.add_image_file("b.jpg", "b");
  const auto first = trash(lib, {"a.jpg"})[0];
  const auto second = trash(lib, {"b.jpg"})[0];
  // The second entry now falls due at kCreated + 2 * kRetentionMs, so the first purge has to pass
  // it over and the second one takes it.
  lib.db().execute("UPDATE media_trash SET created_at=?2 WHERE id=?1", second, kCreated + kRetentionMs);  // a month younger
  const fs::path folder = lib.folder() / kTrashDirName;
  // A file that the purge did not put there. It keeps its folder, and with it .zelm-trash, from
  // being removed, though the entry itself still counts as purged.
  test::write_text_file(trash_path(lib, first).parent_path() / "note.txt", "the user's");

  EXPECT_EQ(purge_expired_recoveries(lib.db(), kCreated + kRetentionMs).purged, 1);
  EXPECT_EQ(test::read_text_file(folder / first / "note.txt"), "the user's");
  EXPECT_TRUE(fs::exists(trash_path(lib, second)));

  EXPECT_EQ(purge_expired_recoveries(lib.db(), kCreated + 2 * kRetentionMs).purged, 1);
  EXPECT_FALSE(fs::exists(trash_path(lib, second).parent_path()));
  EXPECT_EQ(test::read_text_file(folder / first / "note.txt"), "the user's");
}

TEST(Purge, DefersAChangedCopyAndPurgesAMissingOne) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  lib.add_image_file("b.jpg", "b");
  // The ids come in plan order, so ids[0] belongs to a.jpg and ids[1] to b.jpg.
  const auto ids = trash(lib, {"a.jpg", "b.jpg"});
  // The content no longer matches what was deleted, so the file may be something the user wants.
  // It is left in place and the entry waits, while the missing copy next to it leaves nothing to
  // keep.
  test::write_text_file(trash_path(lib, ids[0]), "changed");
  fs::remove(trash_path(lib, ids[1]));

  const auto counts = purge_expired_recoveries(lib.db(), kCreated + kRetentionMs);
  EXPECT_EQ(counts.purged, 1);
  EXPECT_EQ(counts.deferred, 1);
  EXPECT_EQ(lib.db().query_text("SELECT purge_error FROM media_trash WHERE id=?1", ids[0]),
            "recovery copy changed; automatic removal deferred");
  EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", ids[0]), "trashed");
  EXPECT_EQ(test::read_text_file(trash_path(lib, ids[0])), "changed");
  EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", ids[1]), "purged");

  auto page = library_history_page(lib.db(), 20, 0);
  ASSERT_TRUE(page);
  for (const auto& item : page.value()["items"])
    EXPECT_EQ(item["cleanup_deferred"].get<bool>(), item["id"] == ids[0]);
}

// What the user removed of an aged entry's place decides: the copy, or its own folder with the
// copy in it, are gone for good and the entry is purged; while .zelm-trash itself or the drive
// is away, the entry waits for them.
TEST(Purge, AMissingCopyOrEntryFolderIsPurgedAndAMissingTrashOrDriveDefers) {
  // `deferred_by` holds the reason expected in purge_error, and also decides the expected state
  // and both counts.
  const struct {
    const char* removed;
    std::function<void(const fs::path& copy, RecoveryLibrary&)> remove;
    const char* deferred_by;  // null: purged
  } cases[] = {
      {"the copy", [](const fs::path& copy, RecoveryLibrary&) { fs::remove(copy); }, nullptr},
      {"its entry folder", [](const fs::path& copy, RecoveryLibrary&) { fs::remove_all(copy.parent_path()); }, nullptr},
      {".zelm-trash", [](const fs::path& copy, RecoveryLibrary&) { fs::remove_all(copy.parent_path().parent_path()); },
       "recovery directory is unavailable"},
      {"the drive",
       [](const fs::path&, RecoveryLibrary& lib) { fs::rename(lib.folder(), lib.folder().string() + ".away"); },
       "original drive is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("removed: ") + c.removed);
    RecoveryLibrary lib;
    lib.add_image_file("a.jpg", "a");
    const auto id = trash(lib, {"a.jpg"})[0];
    // The path is read from the journal before anything is removed, and each case climbs one level
    // from it: the copy, its parent, then .zelm-trash.
    c.remove(trash_path(lib, id), lib);
    const auto counts = purge_expired_recoveries(lib.db(), kCreated + kRetentionMs);
    EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", id),
              c.deferred_by ? "trashed" : "purged");
    EXPECT_EQ(counts.purged, c.deferred_by ? 0 : 1);
    EXPECT_EQ(counts.deferred, c.deferred_by ? 1 : 0);
    EXPECT_EQ(lib.db().query_text("SELECT purge_error FROM media_trash WHERE id=?1", id),
              c.deferred_by ? std::optional<std::string>(c.deferred_by) : std::nullopt);
    if (!c.deferred_by) {
      EXPECT_FALSE(fs::exists(lib.folder() / kTrashDirName)) << "the emptied .zelm-trash goes too";
      auto page = library_history_page(lib.db(), 20, 0);
      ASSERT_TRUE(page);
      EXPECT_EQ(page.value()["items"][0]["state"], "purged");
    }
    // The folder gets its own name back before `lib` is destroyed at the end of this round.
    if (fs::exists(lib.folder().string() + ".away")) fs::rename(lib.folder().string() + ".away", lib.folder());
  }
}

TEST(Purge, WalksPagesInCreationOrderAndVisitsADeferredEntryOnce) {
  RecoveryLibrary lib;
  // 120 journal rows of one copy each, written directly: the purge reads only the journal.
  const std::string content = "copy";
  const auto hash = sha256_hex(content);
  std::vector<std::string> ids;
  // Rows come in pairs of one creation time: 6 and 7 both get kCreated + 3. Their ids are random,
  // so within a pair the id order has nothing to do with the order of insertion. Row 0 holds other
  // content than its hash and will be deferred.
  for (int i = 0; i < 120; ++i) {
    const std::string id = jobs::new_uuid_v4();
    const auto copy = lib.folder() / ".zelm-trash" / id / "f.jpg";
    fs::create_directories(copy.parent_path());
    test::write_text_file(copy, i == 0 ? "changed" : content);
    lib.db().execute(
        "INSERT INTO media_trash (id,batch_id,asset_id,folder_id,media_type,legacy_id,original_path,trash_path,"
        "file_hash,restore_sql,state,created_at) VALUES (?1,'b','a',1,'image',1,?2,?3,?4,'','trashed',?5)",
        id, (lib.folder() / "f.jpg").string(), copy.string(), hash, kCreated + i / 2);
    ids.push_back(id);
  }
  std::vector<std::string> order;
  auto& db = lib.db();
  // Logs each update of the journal in the order it happens. A temporary trigger belongs to this
  // connection, so the purge has to run on the same `db` to be seen.
  db.execute_batch(
      "CREATE TEMP TABLE visits (id TEXT);"
      "CREATE TEMP TRIGGER seen AFTER UPDATE ON media_trash BEGIN INSERT INTO visits VALUES (NEW.id); END;");
  // The youngest rows were created at kCreated + 59, so 100 ms past the limit all 120 are due.
  const auto counts = purge_expired_recoveries(db, kCreated + kRetentionMs + 100);
  EXPECT_EQ(counts.purged, 119);
  EXPECT_EQ(counts.deferred, 1);
  auto rows = db.prepare("SELECT id FROM visits ORDER BY rowid");
  while (rows.step()) order.push_back(rows.column_text(0));
  auto expected = ids;
  // Equal creation times go by id.
  std::stable_sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    const auto ia = std::find(ids.begin(), ids.end(), a) - ids.begin();
    const auto ib = std::find(ids.begin(), ids.end(), b) - ids.begin();
    // Position divided by two is the creation time, and the id settles the tie, just as the purge
    // has to order them.
    return std::pair(ia / 2, a) < std::pair(ib / 2, b);
  });
  // Equal lists mean one update for each entry. The deferred one is still 'trashed' and due after
  // its visit, so a walk that began again from the oldest row would meet it a second time.
  EXPECT_EQ(order, expected);
}

// Collects events for the loop test.
struct RecordingSink : EventSink {
  // Guards `events`, because the loop emits on the runtime's threads while the test polls size().
  std::mutex mutex;
  std::vector<std::string> events;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    // A null payload adds nothing, so the plain "recovery-changed" expected below also says that
    // the event carries no data.
    events.push_back(std::string(event) + (payload.is_null() ? "" : payload.dump()));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

TEST(CleanupLoop, EmitsOnlyWhenAPassChangedSomethingAndEndsOnCancel) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  const auto id = trash(lib, {"a.jpg"})[0];
  AsyncRuntime async(1, 2);
  // Each run has its own clock, sink and token, so events of one run cannot be counted in another.
  // Only the library is shared, which lets the third run meet an entry already purged.
  const auto run_loop = [&](std::int64_t now, bool changes) {
    jobs::set_clock_for_tests([now] { return now; });
    auto sink = std::make_shared<RecordingSink>();
    CancellationToken token;
    std::promise<void> ended;
    // With an hour between passes, a run sees only the first one. The handler fulfils the promise
    // whether the loop returns or throws.
    boost::asio::co_spawn(async.io(),
                          recovery_cleanup_task(token, sink, lib.library_dir(), async.blocking().get_executor(),
                                                std::chrono::hours(1)),
                          [&](std::exception_ptr) { ended.set_value(); });
    // The first pass runs at once; cancelled during the hourly wait. A pass that changes something
    // is waited for (a busy machine runs it late); one that must not is given half a second.
    const auto deadline = std::chrono::steady_clock::now() + (changes ? std::chrono::seconds(30) : std::chrono::milliseconds(500));
    while (std::chrono::steady_clock::now() < deadline && !(changes && sink->size() > 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    token.cancel();
    // Five seconds against a wait of an hour: the loop can end in time only if the cancel
    // interrupts its wait.
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    jobs::set_clock_for_tests({});
    return sink->events;
  };
  // Three runs on one entry: a second after its creation it is too young, at the limit it is
  // purged and announced once, and later there is nothing left to change, so the loop stays
  // silent.
  EXPECT_TRUE(run_loop(kCreated + 1000, false).empty());
  EXPECT_EQ(run_loop(kCreated + kRetentionMs, true), std::vector<std::string>{"recovery-changed"});
  EXPECT_EQ(lib.db().query_text("SELECT state FROM media_trash WHERE id=?1", id), "purged");
  EXPECT_TRUE(run_loop(kCreated + kRetentionMs * 2, false).empty());
}

}  // namespace
}  // namespace kestrova::recovery
