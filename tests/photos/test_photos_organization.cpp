// The organisation mirror in process, against the scripted Photos library: the status decision,
// reply rules and refusal codes, the triggers' jobs, the runner and executor (album creation with
// a lost reply, refusals, guarded deletion, the 100-job cap), favourites and the reconciliation
// of albums and favourites read back from Photos, pinned against a plain statement-per-item
// reconciliation over randomised libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/library_dir.h"
#include "fake_photos/fake_photos.h"
#include "organise/collections.h"
#include "organise/edit_routes.h"
#include "organise/groups.h"
#include "photos/photos_bridge.h"
#include "photos/photos_handoffs.h"
#include "photos/photos_organization.h"
#include "photos/photos_requests.h"
#include "photos/photos_scan.h"
#include "photos/photos_sources.h"
#include "support/paths.h"

namespace kestrova::photos {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Only the ids are set, so the other fields keep the fake's defaults. The ids match the assets
// SetUp scanned, which lets a test swap the scripted library without breaking lookups by local id.
std::vector<test::FakePhotoAsset> plain_assets() {
  std::vector<test::FakePhotoAsset> out;
  for (const char* id : {"P1", "P2", "P3"}) {
    test::FakePhotoAsset a;
    a.id = id;
    out.push_back(a);
  }
  return out;
}

// A test changes rows through edit() or direct SQL, then compares three views: the job table
// (job_row), the scripted library (album_titled) and the recorded bridge calls (requests_of). The
// scanned images and assets outlive each test; organisation rows, jobs, knobs and the request log
// do not.
class PhotosOrganizationTest : public ::testing::Test {
 protected:
  // The media hooks read the process's one library directory, so every test of this suite
  // shares one library and starts from a clean organisation.
  void SetUp() override {
    // These statics are filled by the first SetUp and reused by later ones. The members of the
    // same names are copied from them on each run, because gtest builds a new fixture object for
    // every test.
    static test::TempDir* dir = nullptr;
    static std::shared_ptr<test::FakePhotos> fake;
    static std::int64_t folder_id = 0;
    if (!dir) {
      dir = new test::TempDir();
      // Kept for the whole process (the hooks hold its path), removed when the process exits.
      std::atexit([] { delete dir; });
      fake = std::make_shared<test::FakePhotos>();
      // The process-wide directory has to be set before the first source is added and scanned,
      // since the media hooks installed next look there rather than taking a path from the test.
      ASSERT_EQ(library_dir::set_app_data_dir(dir->path()), std::nullopt);
      install_photos_media_hooks();
      install_photos_handoffs();
      fs::create_directories(dir->path() / "thumbnails");
      fake->set_library(library_assets(), {});
      install_photos_bridge(fake);
      folder_id = add_apple_photos_source(dir->path(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
      // This single scan writes the images and apple_photos_assets rows that image() joins. The
      // cleanup further down leaves both tables in place, so later tests can resolve P1, P2 and P3
      // without scanning again.
      scan_apple_photos_source(dir->path(), folder_id, nullptr);
    }
    dir_ = dir;
    fake_ = fake;
    folder_id_ = folder_id;
    // Knobs and library are reset before the log is cleared. A test that counts requests therefore
    // starts at zero, without the calls made by the first scan.
    fake_->set_knobs({});
    fake_->set_library(library_assets(), {});
    fake_->clear_requests();
    install_photos_bridge(fake_);
    auto opened = db::open_library_database(dir_->path());
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    db().execute_batch(
        "PRAGMA foreign_keys=OFF; DELETE FROM collection_images; DELETE FROM collection_videos; "
        "DELETE FROM group_images; DELETE FROM collections; DELETE FROM groups; DELETE FROM favorite_images; "
        "DELETE FROM apple_photos_album_links; DELETE FROM apple_photos_deletions; DELETE FROM deletion_plans; "
        "DELETE FROM apple_photos_organization_jobs; UPDATE apple_photos_organization_control SET native_epoch=0,inbound=0; "
        "UPDATE apple_photos_assets SET favorite=0; PRAGMA foreign_keys=ON;");
  }
  // The connection closes before the next SetUp opens its own. Installing a null bridge puts the
  // unsupported one back, so code running between tests cannot reach the scripted library.
  void TearDown() override {
    db_.reset();
    install_photos_bridge(nullptr);
  }
  // The scan test repeats these names and times exactly, so that between its scans only favourites
  // and albums differ, not the pictures themselves.
  static std::vector<test::FakePhotoAsset> library_assets() {
    return {{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0},
            {.id = "P2", .filename = "p2.jpg", .created_at = 1600000100.0, .modified_at = 1600000100.0},
            {.id = "P3", .filename = "p3.jpg", .created_at = 1600000200.0, .modified_at = 1600000200.0}};
  }

  db::Db& db() { return *db_; }
  // Translates a Photos id such as P1 into the library's own image id. The image path is built
  // from the asset row's id, not from its local_id, so the join through apple_photos_assets is
  // needed. The asset must already have been scanned.
  std::int64_t image(const std::string& local_id) {
    return db()
        .query_int64(
            "SELECT i.id FROM images i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id WHERE p.local_id=?1",
            local_id)
        .value();
  }
  // A query that yields no row gives -1, so it cannot pass for a genuine count of 0.
  std::int64_t count(const std::string& sql) { return db().query_int64(sql).value_or(-1); }
  // Keeps the order in which the bridge was called, which tests rely on when they compare the
  // first, last or hundredth request. The log accumulates over a test, so a second pass is seen
  // after the first one's entries.
  std::vector<json> requests_of(const std::string& action) {
    std::vector<json> out;
    const auto all = fake_->requests();
    for (auto& r : all)
      if (r.value("action", "") == action) out.push_back(r);
    return out;
  }
  // Gives the first album with that exact title, or a JSON null that callers check with is_null()
  // before reading its members.
  json album_titled(const std::string& title) {
    const json library = fake_->library_json();
    for (const auto& a : library["albums"])
      if (a["title"] == title) return a;
    return nullptr;
  }
  // One edit through the protocol every organisation edit follows.
  template <typename Edit>
  json edit(Edit&& body) {
    db::Transaction tx(db());
    // Taken inside the transaction and before the body runs, so the difference computed afterwards
    // holds just the operations this edit caused. Work left over from earlier edits is not
    // reported as new.
    const json before = pending_photos_operations(db());
    body();
    const json created = new_pending_photos_operations(db(), before);
    // The commit has to come before settling: calls to Photos refuse to run while the library
    // transaction is open. The body's rows and the jobs its triggers wrote are committed together.
    tx.commit();
    return settle_photos_operations(db(), created);
  }
  // Inserting the collection and its members in one edit lets the settling step see the finished
  // membership. With default knobs the album exists in the scripted library when this returns;
  // with failure knobs the collection still exists and its job carries the outcome.
  std::int64_t collection_with(const std::string& name, std::vector<std::string> members) {
    std::int64_t id = 0;
    edit([&] {
      id = organise::insert_collection(db(), folder_id_, name);
      for (const auto& m : members) organise::set_collection_image(db(), id, image(m), true);
    });
    return id;
  }
  // Jobs are found by kind and local key. For a collection the key is its id as text, and for a
  // favourite it is the Photos id, such as P1. A missing job gives JSON null, and nullable columns
  // become JSON null too, so a test can tell an absent error from an empty one.
  json job_row(const std::string& kind, const std::string& key) {
    auto row = db().prepare(
        "SELECT state,desired_revision,completed_revision,dirty_title,dirty_membership,desired_favorite,error,"
        "creation_started,album_id FROM apple_photos_organization_jobs WHERE kind=?1 AND local_key=?2");
    row.bind_all(kind, key);
    if (!row.step()) return nullptr;
    return {{"state", row.column_text(0)},
            {"desired", row.column_int64(1)},
            {"completed", row.column_int64(2)},
            {"dirty_title", row.column_int64(3)},
            {"dirty_membership", row.column_int64(4)},
            {"favorite", row.column_optional_int64(5) ? json(*row.column_optional_int64(5)) : json(nullptr)},
            {"error", row.column_optional_text(6) ? json(*row.column_optional_text(6)) : json(nullptr)},
            {"creation_started", row.column_int64(7)},
            {"album_id", row.column_optional_text(8) ? json(*row.column_optional_text(8)) : json(nullptr)}};
  }

  test::TempDir* dir_ = nullptr;
  std::shared_ptr<test::FakePhotos> fake_;
  std::int64_t folder_id_ = 0;
  // Optional because the connection can only be opened once SetUp knows the directory, and
  // TearDown must close it before the fixture object is destroyed.
  std::optional<db::Db> db_;
};

TEST_F(PhotosOrganizationTest, StatusDecidesRemovedAppliedSupersededFailedPending) {
  // Job a wants revision 3 and has completed 2, with revision 2 also recorded in the applied
  // table. That one row yields three answers below: 2 is applied, 1 is superseded because it was
  // never recorded, and 3 is still pending. The id "gone" has no row at all.
  db().execute_batch(
      "INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_revision,completed_revision,state,"
      "error) VALUES"
      "('a','favorite','A'," + std::to_string(folder_id_) + ",3,2,'queued',NULL),"
      "('f','favorite','F'," + std::to_string(folder_id_) + ",1,0,'failed','boom'),"
      "('p','favorite','P'," + std::to_string(folder_id_) + ",1,0,'pending','Photos has not confirmed the change yet');"
      "INSERT INTO apple_photos_organization_applied(job_id,revision) VALUES('a',2);");
  struct Case {
    PhotosOperation op;
    std::string status;
    json error;
  } cases[] = {
      {{"gone", 1}, "failed", "The source was removed before native synchronization completed"},
      {{"a", 2}, "applied", nullptr},  // confirmed, even though the job moved on
      {{"a", 1}, "failed", "Superseded by a newer Photos organization change; this earlier revision was not confirmed"},
      {{"f", 1}, "failed", "boom"},
      {{"p", 1}, "pending", "Photos has not confirmed the change yet"},
      {{"a", 3}, "pending", nullptr},
  };
  // Each operation is reported alone, so the overall status must equal its own. Mixed reports are
  // checked after the loop.
  for (const auto& c : cases) {
    json report = photos_operation_statuses(db(), {c.op});
    EXPECT_EQ(report["operations"][0],
              json({{"id", c.op.id}, {"revision", c.op.revision}, {"status", c.status}, {"error", c.error}}))
        << c.op.id << " " << c.op.revision;
    EXPECT_EQ(report["status"], c.status);
  }
  // With nothing to wait for the report reads as applied. In a mixed report one pending operation
  // outweighs an applied one, and one failed operation outweighs both, wherever it stands in the
  // list.
  EXPECT_EQ(photos_operation_statuses(db(), {}), json({{"status", "applied"}, {"operations", json::array()}}));
  EXPECT_EQ(photos_operation_statuses(db(), {{"a", 2}, {"p", 1}})["status"], "pending");
  EXPECT_EQ(photos_operation_statuses(db(), {{"p", 1}, {"f", 1}, {"a", 2}})["status"], "failed");

  // Failed jobs with work left are listed as pending work that reads "failed".
  json pending = pending_photos_operations(db());
  // All three jobs have a completed revision below the desired one: 2 of 3 for a, 0 of 1 for f and
  // 0 of 1 for p. The failed job is the second entry.
  ASSERT_EQ(pending["operations"].size(), 3u);
  EXPECT_EQ(pending["operations"][1]["status"], "failed");

  // Malformed elements of a report are skipped, not refused.
  auto ops = operations_of_report(json::parse(
      R"({"operations":[{"id":"x","revision":1.0},{"id":2,"revision":1},{"revision":1},{"id":"y","revision":18446744073709551615},{"id":"z","revision":4}]})"));
  // Only z survives. The others have a fractional-typed revision (1.0), a numeric id, no id, and a
  // revision of 2^64-1, which does not fit a signed 64-bit integer.
  EXPECT_EQ(ops, (std::vector<PhotosOperation>{{"z", 4}}));
}

TEST(PhotosOrganizationRules, ChangeRepliesAndRefusalCodes) {
  // The rows pin an order of precedence. A false "ok" fails even when the state says applied, and
  // its error is used only when it is an object with a message. For a failed state, "message" wins
  // over "error", and a fixed text fills in when both are absent. A reply with no state counts as
  // unconfirmed, not as success.
  struct Case {
    const char* reply;
    int outcome;  // 1 applied, 0 unconfirmed, -1 failure
    const char* error;
  } cases[] = {
      {R"({"ok":false})", -1, "Native Photos change failed"},
      {R"({"ok":false,"error":{"code":"x","message":"No access"}})", -1, "No access"},
      {R"({"ok":false,"error":"text","state":"applied"})", -1, "Native Photos change failed"},
      {R"({"state":"failed","message":"M","error":"E"})", -1, "M"},
      {R"({"state":"failed","error":"E"})", -1, "E"},
      {R"({"state":"failed"})", -1, "Native Photos change failed"},
      {R"({"state":"pending"})", 0, ""},
      {R"({})", 0, ""},
      {R"({"state":"applied"})", 1, ""},
      {R"({"ok":true,"state":"applied"})", 1, ""},
  };
  for (const auto& c : cases) {
    if (c.outcome < 0) {
      try {
        // The call is expected to throw, so reaching the next statement is itself the failure. For
        // the other rows the boolean result separates applied from unconfirmed.
        photos_change_outcome(json::parse(c.reply));
        ADD_FAILURE() << c.reply;
      } catch (const PhotosError& e) {
        EXPECT_STREQ(e.what(), c.error) << c.reply;
      }
    } else {
      EXPECT_EQ(photos_change_outcome(json::parse(c.reply)), c.outcome == 1) << c.reply;
    }
  }
  for (const char* code : {"wrong_thread", "limited_access", "invalid_request", "ambiguous_album",
                           "album_not_editable", "unsupported_platform", "authorization_required",
                           "missing_usage_description"})
    EXPECT_TRUE(is_photos_refusal_code(code)) << code;
  // Codes are matched exactly: upper case, a trailing space and the empty string do not count.
  // "album_not_found" is an ordinary error rather than a refusal.
  for (const char* code : {"LIMITED_ACCESS", "limited_access ", "", "album_not_found"})
    EXPECT_FALSE(is_photos_refusal_code(code)) << code;
}

TEST_F(PhotosOrganizationTest, TriggersRecordIntentOnlyOutsideInboundSuppression) {
  const std::int64_t p1 = image("P1");
  std::int64_t id = 0;
  {
    // Only the insert happens here and nothing is settled, so the job is seen just as the trigger
    // left it: revision 1 with both the title and the membership marked dirty.
    db::Transaction tx(db());
    id = organise::insert_collection(db(), folder_id_, "Trip");
    tx.commit();
  }
  const std::string key = std::to_string(id);
  json job = job_row("collection", key);
  EXPECT_EQ(job["desired"], 1);
  EXPECT_EQ(job["dirty_title"], 1);
  EXPECT_EQ(job["dirty_membership"], 1);
  // Marks the job as finished by hand, with no bridge call. Without this the dirty flags from the
  // insert would still be set, and the rename below could not be shown to touch the title alone.
  db().execute("UPDATE apple_photos_organization_jobs SET completed_revision=1,dirty_title=0,dirty_membership=0,state='applied'");

  db().execute("UPDATE collections SET name='Trip 2' WHERE id=?1", id);
  job = job_row("collection", key);
  // The rename reuses the same job row. It raises the revision from 1 to 2, marks just the title
  // and puts the applied job back in the queue; the member insert that follows makes it 3 and
  // marks the membership.
  EXPECT_EQ(job["desired"], 2);
  EXPECT_EQ(job["dirty_title"], 1);
  EXPECT_EQ(job["dirty_membership"], 0);
  EXPECT_EQ(job["state"], "queued");

  db().execute("INSERT INTO collection_images(collection_id,image_id) VALUES(?1,?2)", id, p1);
  job = job_row("collection", key);
  EXPECT_EQ(job["desired"], 3);
  EXPECT_EQ(job["dirty_membership"], 1);

  // Marking and unmarking share one job keyed by the Photos id. The wanted value goes from 1 to 0
  // while the revision climbs to 2, so the latest wish replaces the earlier one instead of
  // queueing beside it.
  db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", p1);
  EXPECT_EQ(job_row("favorite", "P1")["favorite"], 1);
  db().execute("DELETE FROM favorite_images WHERE image_id=?1", p1);
  EXPECT_EQ(job_row("favorite", "P1")["favorite"], 0);
  EXPECT_EQ(job_row("favorite", "P1")["desired"], 2);

  {
    db::Transaction tx(db());
    // The flag is raised and lowered inside one transaction, so other connections do not see it
    // set. The rename and the favourite in between are kept, yet the revisions checked afterwards
    // remain 3 and 2.
    set_photos_inbound_suppression(db(), true);
    db().execute("UPDATE collections SET name='Quiet' WHERE id=?1", id);
    db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", p1);
    set_photos_inbound_suppression(db(), false);
    tx.commit();
  }
  EXPECT_EQ(job_row("collection", key)["desired"], 3);
  EXPECT_EQ(job_row("favorite", "P1")["desired"], 2);

  // Outside a transaction the flag could be committed on its own and silence the triggers for
  // later edits, so the call must throw here.
  try {
    set_photos_inbound_suppression(db(), true);
    ADD_FAILURE();
  } catch (const PhotosError& e) {
    EXPECT_STREQ(e.what(), "Photos inbound suppression requires a transaction");
  }
}

TEST_F(PhotosOrganizationTest, CollectionBecomesAnAlbumAndFollowsRenamesAndMembers) {
  const std::int64_t id = collection_with("Trip", {"P1", "P2"});
  json album = album_titled("Trip");
  ASSERT_FALSE(album.is_null()) << fake_->library_json().dump();
  EXPECT_EQ(album["members"], json({"P1", "P2"}));
  // The link row ties the collection to its Photos album. Later renames, member changes and
  // deletions depend on it to reach the same album.
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_album_links"), 1);
  EXPECT_EQ(job_row("collection", std::to_string(id))["state"], "applied");
  // SetUp set the epoch to 0, and pushing this collection moved it to 1. Reconciliation compares
  // this number with the one it is given in order to detect a reply that no longer matches.
  EXPECT_EQ(count("SELECT native_epoch FROM apple_photos_organization_control"), 1);

  // A rename and a member removal made in one edit must both be in Photos when it settles. The old
  // title is not looked for again, since the album is found under its new one.
  json settled = edit([&] {
    db().execute("UPDATE collections SET name='Trip to sea' WHERE id=?1", id);
    organise::set_collection_image(db(), id, image("P1"), false);
  });
  EXPECT_EQ(settled["status"], "applied") << settled.dump();
  album = album_titled("Trip to sea");
  ASSERT_FALSE(album.is_null());
  EXPECT_EQ(album["members"], json({"P2"}));
  auto updates = requests_of("album_update");
  ASSERT_FALSE(updates.empty());
  // The last update carries the membership change as a difference: P1 is removed, and the add list
  // is empty because P2 is already in the album.
  EXPECT_EQ(updates.back()["remove_asset_ids"], json({"P1"}));
  EXPECT_EQ(updates.back()["add_asset_ids"], json::array());

  // An edit that fires no trigger settles nothing.
  const auto before = fake_->requests().size();
  // The snapshots before and after an empty body are equal, so nothing is handed to the runner.
  // The request count confirms that Photos is not contacted for an edit without effect.
  EXPECT_EQ(edit([] {}), json({{"status", "applied"}, {"operations", json::array()}}));
  EXPECT_EQ(fake_->requests().size(), before);
}

TEST_F(PhotosOrganizationTest, LostCreateReplyIsLookedUpByItsTokenAndNeverCreatedTwice) {
  test::FakePhotosKnobs knobs = fake_->knobs();
  // The fake carries out the first change but loses its answer, so the album exists in Photos
  // while the job cannot know it. The job stays pending with creation_started at 1, which is what
  // tells the next pass to look before creating.
  knobs.lose_replies = 1;
  fake_->set_knobs(knobs);
  const std::int64_t id = collection_with("Trip", {"P1"});
  json job = job_row("collection", std::to_string(id));
  EXPECT_EQ(job["state"], "pending");
  EXPECT_EQ(job["creation_started"], 1);
  EXPECT_EQ(job["error"], "The Photos reply was lost");

  (void)run_photos_organization_jobs(db());
  // The first request creates the album and the second only looks it up with the same token. The
  // token has to be stored with the job, because it is the one thing that identifies the album
  // when its id never arrived. One album at the end shows that nothing was duplicated.
  auto creates = requests_of("album_create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0]["lookup_only"], false);
  EXPECT_EQ(creates[1]["lookup_only"], true);
  EXPECT_EQ(creates[0]["creation_token"], creates[1]["creation_token"]);
  EXPECT_EQ(fake_->library_json()["albums"].size(), 1u);
  EXPECT_EQ(album_titled("Trip")["members"], json({"P1"}));
  EXPECT_EQ(job_row("collection", std::to_string(id))["state"], "applied");
}

TEST_F(PhotosOrganizationTest, RefusedFreshCreationFailsAndCountsAsNeverBegun) {
  // A refusal can arrive as an error code or as a reply whose state is "failed", and both must end
  // alike.
  for (const char* mode : {"code", "state"}) {
    test::FakePhotosKnobs knobs = fake_->knobs();
    if (std::string(mode) == "code") {
      knobs.refuse_code = "album_not_editable";
    } else {
      knobs.change_state = "failed";
    }
    fake_->set_knobs(knobs);
    const std::int64_t id = collection_with(std::string("Refused ") + mode, {"P1"});
    json job = job_row("collection", std::to_string(id));
    EXPECT_EQ(job["state"], "failed") << mode;
    // A clear refusal means no album was made, so the mark is taken back to 0. If it stayed at 1,
    // a later attempt would only look for an album that does not exist.
    EXPECT_EQ(job["creation_started"], 0) << mode;
    EXPECT_TRUE(job["album_id"].is_null()) << mode;
    // Default knobs are restored before the next mode, otherwise the refusal code would still be
    // active and the "failed" state would not be tested by itself.
    fake_->set_knobs({});
  }
  EXPECT_EQ(fake_->library_json()["albums"].size(), 0u);
}

TEST_F(PhotosOrganizationTest, AlbumHoldingAnOutsideItemIsNotDeleted) {
  const std::int64_t id = collection_with("Trip", {"P1"});
  const json album = album_titled("Trip");
  // Someone adds an asset this source does not hold to the album in Photos.
  auto library = fake_->library_json();
  // The album keeps its id, so the stored link still points at it; only its members change.
  // ELSEWHERE matches no asset of this source, which is what makes the deletion unacceptable.
  std::vector<test::FakePhotoAlbum> albums = {{album["id"].get<std::string>(), "Trip", {"P1", "ELSEWHERE"}, true, ""}};
  fake_->set_library(plain_assets(), albums);
  // The collection's rows go at once, while the album deletion is left to the job. Its members are
  // examined before any album_delete is sent, so the refusal leaves no such request in the log.
  json settled = edit([&] { organise::delete_collection_rows(db(), id); });
  EXPECT_EQ(settled["status"], "failed");
  EXPECT_EQ(settled["operations"][0]["error"],
            "This Photos album contains items outside this Zelm source; its native deletion was not applied");
  EXPECT_EQ(fake_->library_json()["albums"].size(), 1u);
  EXPECT_TRUE(requests_of("album_delete").empty());

  // Without the outside item the deletion goes through and the link goes with it.
  fake_->set_library(plain_assets(), {{album["id"].get<std::string>(), "Trip", {"P1"}, true, ""}});
  // A plain pass skips failed jobs, so the job must be requeued first. The collection no longer
  // exists by then: the job and the link alone hold enough to finish deleting the album.
  requeue_failed_photos_jobs(db(), folder_id_);
  (void)run_photos_organization_jobs(db());
  EXPECT_EQ(fake_->library_json()["albums"].size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_album_links"), 0);
}

TEST_F(PhotosOrganizationTest, GroupAlbumIsRenamedWithItsGroup) {
  std::int64_t id = 0;
  edit([&] {
    id = organise::insert_group(db(), folder_id_, "Beach", std::nullopt, std::nullopt, std::nullopt);
    organise::add_group_image(db(), id, image("P3"));
  });
  ASSERT_FALSE(album_titled("Beach").is_null()) << fake_->library_json().dump();
  // The rename goes through the group's own job, just as a collection's does. Finding the album
  // under its new title with P3 still in it shows that the title change did not disturb the
  // membership.
  edit([&] { organise::rename_group_row(db(), id, "Beach day"); });
  json album = album_titled("Beach day");
  ASSERT_FALSE(album.is_null());
  EXPECT_EQ(album["members"], json({"P3"}));
}

TEST_F(PhotosOrganizationTest, FavouritesReachPhotosAndAreQueuedOnlyWhenTheyShould) {
  const std::int64_t p1 = image("P1");
  // The insert fires the trigger and the explicit call then asks for the same value, as two writes
  // to one job. The favourite reaches Photos when the edit settles.
  edit([&] { db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", p1); queue_photos_favorite(db(), "image", p1, true); });
  EXPECT_EQ(fake_->library_json()["assets"][0], json({{"id", "P1"}, {"favorite", true}}));
  json job = job_row("favorite", "P1");
  EXPECT_EQ(job["desired"], 1);  // the trigger's revision; the upsert added none
  EXPECT_EQ(job["state"], "applied");

  // Marking again re-asserts the mark with a new revision.
  edit([&] { queue_photos_favorite(db(), "image", p1, true); });
  // No favourite row is inserted this time, so no trigger fires and the explicit call alone raises
  // the revision from 1 to 2.
  EXPECT_EQ(job_row("favorite", "P1")["desired"], 2);
  EXPECT_EQ(job_row("favorite", "P1")["state"], "applied");

  // Nothing is queued while suppression is on; an unsupported type is refused whatever it is.
  {
    db::Transaction tx(db());
    set_photos_inbound_suppression(db(), true);
    queue_photos_favorite(db(), "image", p1, false);
    // The media type is checked before the suppression flag. Suppression silently drops a valid
    // request but must not hide an invalid one.
    EXPECT_THROW(queue_photos_favorite(db(), "audio", p1, true), PhotosError);
    set_photos_inbound_suppression(db(), false);
    tx.commit();
  }
  EXPECT_EQ(job_row("favorite", "P1")["desired"], 2);
  try {
    queue_photos_favorite(db(), "audio", p1, true);
    ADD_FAILURE();
  } catch (const PhotosError& e) {
    EXPECT_STREQ(e.what(), "Unsupported favorite media type");
  }
}

TEST_F(PhotosOrganizationTest, PassRunsTheHundredLeastRecentlyUpdatedAndReportsAll) {
  {
    db::Transaction tx(db());
    // The update times run from 1000 to 1149, one per job, so the order of the pass is fully
    // determined: job000 is the oldest and job149 the newest.
    for (int i = 0; i < 150; ++i)
      db().execute(
          "INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_favorite,updated_at,created_at) "
          "VALUES(?1,'favorite',?2,?3,1,?4,?4)",
          fmt::format("job{:03}", i), fmt::format("L{:03}", i), folder_id_, 1000 + i);
    tx.commit();
  }
  test::FakePhotosKnobs knobs = fake_->knobs();
  // An unconfirmed answer keeps each attempted job as unfinished work. That makes it possible to
  // see what order a second pass chooses.
  knobs.change_state = "pending";
  fake_->set_knobs(knobs);
  json report = run_photos_organization_jobs(db());
  // The report covers all 150 jobs although 100 are sent to Photos; the cap limits the calls, not
  // the answer.
  EXPECT_EQ(report["operations"].size(), 150u);
  EXPECT_EQ(report["status"], "pending");
  auto sets = requests_of("favorite_set");
  ASSERT_EQ(sets.size(), 100u);
  EXPECT_EQ(sets.front()["asset_ids"], json({"L000"}));
  EXPECT_EQ(sets.back()["asset_ids"], json({"L099"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_organization_jobs WHERE state='pending'"), 100);
  // The unconfirmed ones moved behind: the next pass starts with those never run.
  (void)run_photos_organization_jobs(db());
  sets = requests_of("favorite_set");
  // The log now holds both passes, 100 requests each, so index 100 is the first call of the second
  // pass. Attempting a job renews its update time, which puts L000 to L099 behind L100 to L149.
  ASSERT_EQ(sets.size(), 200u);
  EXPECT_EQ(sets[100]["asset_ids"], json({"L100"}));
}

TEST_F(PhotosOrganizationTest, NativeEffectsRefuseAnOpenTransaction) {
  db::Transaction tx(db());
  // The unary plus turns each captureless lambda into a plain function pointer, giving the list a
  // single element type. The batch names a job that does not exist, so the refusal must come
  // before any lookup.
  for (auto run : {+[](db::Db& d) { (void)run_photos_organization_jobs(d); },
                   +[](db::Db& d) { (void)run_photos_organization_batch(d, {{"x", 1}}); }}) {
    try {
      run(db());
      ADD_FAILURE();
    } catch (const PhotosError& e) {
      EXPECT_STREQ(e.what(), "Native Photos effects must run after the library transaction commits");
    }
  }
}

TEST_F(PhotosOrganizationTest, ScanAdoptsEditableAlbumsAndFavouritesWithoutQueueingThemBack) {
  fake_->set_library({{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0},
                      {.id = "P2", .filename = "p2.jpg", .created_at = 1600000100.0, .modified_at = 1600000100.0,
                       .favorite = true},
                      {.id = "P3", .filename = "p3.jpg", .created_at = 1600000200.0, .modified_at = 1600000200.0}},
                     {{"AL", "Holiday", {"P1", "P2", "OUTSIDE"}, true, ""},
                      {"BLANK", "   ", {"P3"}, true, ""},
                      {"RO", "Shared", {"P1"}, false, ""},
                      {"ZP", "Zelm pending x", {"P1"}, true, ""}});
  scan_apple_photos_source(dir_->path(), folder_id_, nullptr);
  // Two of the four albums are adopted. Shared is not editable, and a title starting with "Zelm
  // pending " is reserved for albums still being created.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 2);
  const std::int64_t holiday = db().query_int64("SELECT id FROM collections WHERE name='Holiday'").value();
  // The album lists three members, but OUTSIDE has no image in this library, so two rows are
  // written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collection_images WHERE collection_id=" + std::to_string(holiday)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name='Untitled Album'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 1);
  EXPECT_EQ(db().query_int64("SELECT favorite FROM apple_photos_assets WHERE local_id='P2'"), 1);
  // Adoption inserts collections, members and a favourite, which would normally fire the triggers.
  // An empty job table shows they were suppressed, and the inbound flag must be back at 0 so that
  // later local edits are recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_organization_jobs"), 0);
  EXPECT_EQ(count("SELECT inbound FROM apple_photos_organization_control"), 0);

  // The album is renamed and loses a member in Photos; a second scan follows, and the name of
  // the blank album stays.
  fake_->set_library({{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0},
                      {.id = "P2", .filename = "p2.jpg", .created_at = 1600000100.0, .modified_at = 1600000100.0,
                       .favorite = true},
                      {.id = "P3", .filename = "p3.jpg", .created_at = 1600000200.0, .modified_at = 1600000200.0}},
                     {{"AL", "Holiday 2", {"P2"}, true, ""}, {"BLANK", "   ", {"P3"}, true, ""}});
  scan_apple_photos_source(dir_->path(), folder_id_, nullptr);
  EXPECT_EQ(db().query_text("SELECT name FROM collections WHERE id=?1", holiday), "Holiday 2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM collection_images WHERE collection_id=" + std::to_string(holiday)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name='Untitled Album'"), 1);

  // A local change not yet pushed wins over Photos: the album is left alone.
  test::FakePhotosKnobs knobs = fake_->knobs();
  // With this knob the rename below stays unconfirmed, so its job still has work left when the
  // scan reads the album as "Holiday 2".
  knobs.change_state = "pending";
  fake_->set_knobs(knobs);
  edit([&] { db().execute("UPDATE collections SET name='Mine' WHERE id=?1", holiday); });
  scan_apple_photos_source(dir_->path(), folder_id_, nullptr);
  EXPECT_EQ(db().query_text("SELECT name FROM collections WHERE id=?1", holiday), "Mine");

  // The album vanishes from Photos: its collection and link go once nothing local is pending.
  fake_->set_knobs({});
  (void)run_photos_organization_jobs(db());
  // The job was run just before with default knobs, so no local change is waiting. If one were,
  // the link would be spared and the vanished album would not remove its collection.
  fake_->set_library({{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0},
                      {.id = "P2", .filename = "p2.jpg", .created_at = 1600000100.0, .modified_at = 1600000100.0,
                       .favorite = true},
                      {.id = "P3", .filename = "p3.jpg", .created_at = 1600000200.0, .modified_at = 1600000200.0}},
                     {{"BLANK", "   ", {"P3"}, true, ""}});
  scan_apple_photos_source(dir_->path(), folder_id_, nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE id=" + std::to_string(holiday)), 0);
  // The remaining link belongs to the blank-titled album, which is still listed in Photos.
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_album_links"), 1);
}

TEST_F(PhotosOrganizationTest, ReconciliationAppliesNothingWhenTheEpochMovedOrTheReplyIsBad) {
  const json reply = {{"full_scan", true},
                      {"assets", json::array({{{"id", "P1"}, {"favorite", true}}})},
                      {"albums", json::array({{{"id", "AL"}, {"title", "T"}, {"asset_ids", {"P1"}}, {"editable", true}}})}};
  // The reply is valid but the epoch passed in is one ahead of the stored one, so it counts as out
  // of step with the library. The call returns quietly without an error and applies nothing.
  reconcile_photos_organization(db(), folder_id_, reply, read_native_epoch(db()) + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 0);

  // A missing "full_scan" is treated like false, and a reply lacking both lists is reported for
  // its albums first. The album cases carry a valid P1 favourite, so a favourite applied before
  // the bad album was found would show up in the checks below.
  struct Case {
    json reply;
    const char* error;
  } cases[] = {
      {{{"full_scan", false}, {"albums", json::array()}}, "Organization reconciliation requires a full Photos scan"},
      {{{"albums", json::array()}}, "Organization reconciliation requires a full Photos scan"},
      {{{"full_scan", true}}, "Photos scan omitted editable albums"},
      {{{"full_scan", true}, {"albums", reply["albums"]}}, "Photos scan omitted assets"},
      {{{"full_scan", true}, {"assets", json::array({{{"favorite", true}}})}, {"albums", json::array()}},
       "Missing Photos asset ID"},
      {{{"full_scan", true}, {"assets", reply["assets"]}, {"albums", json::array({{{"editable", true}, {"title", "T"}}})}},
       "Missing Photos album ID"},
      {{{"full_scan", true}, {"assets", reply["assets"]}, {"albums", json::array({{{"editable", true}, {"id", "A"}}})}},
       "Missing Photos album title"},
      {{{"full_scan", true},
        {"assets", reply["assets"]},
        {"albums", json::array({{{"editable", true}, {"id", "A"}, {"title", "T"}}})}},
       "Missing Photos album members"},
  };
  for (const auto& c : cases) {
    try {
      reconcile_photos_organization(db(), folder_id_, c.reply, read_native_epoch(db()));
      ADD_FAILURE() << c.reply.dump();
    } catch (const PhotosError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.reply.dump();
    }
    // After the throw the connection must be out of its transaction with suppression off.
    // Otherwise the next case would start inside an old transaction, or with its triggers silent.
    EXPECT_TRUE(db().autocommit());
    EXPECT_EQ(count("SELECT inbound FROM apple_photos_organization_control"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 0) << c.reply.dump();
  }
}

TEST_F(PhotosOrganizationTest, UnsupportedBridgeFailsAJobOnceAndItWaitsForARequeue) {
  install_photos_bridge(nullptr);
  db().execute(
      "INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_favorite) VALUES('j','favorite','P1',?1,1)",
      folder_id_);
  json report = run_photos_organization_jobs(db());
  EXPECT_EQ(report["operations"][0]["status"], "failed");
  EXPECT_EQ(report["operations"][0]["error"], "Apple Photos is available on macOS only");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_organization_jobs WHERE state='failed'"), 1);
  // Not run again by later passes…
  db().execute("UPDATE apple_photos_organization_jobs SET error='marker'");
  (void)run_photos_organization_jobs(db());
  // A second attempt would have replaced the marker with the bridge's own message, so its survival
  // proves that the failed job was left alone.
  EXPECT_EQ(db().query_text("SELECT error FROM apple_photos_organization_jobs"), "marker");
  // …until a scan of its source requeues it.
  requeue_failed_photos_jobs(db(), folder_id_);
  EXPECT_EQ(db().query_text("SELECT state FROM apple_photos_organization_jobs"), "queued");
  requeue_failed_photos_jobs(db(), folder_id_ + 1);
}

// The reconciliation as its rules read, one statement per asset and per listed media item: the
// fast one, which skips what would change nothing, must leave every table exactly as this does.
void plain_reconciliation(db::Db& db, std::int64_t folder_id, const json& reply) {
  db::Transaction tx(db, db::TransactionKind::Deferred);
  // The previous flag is remembered and put back at the end, so a caller that had already switched
  // the triggers off keeps them off.
  const bool was = db.query_int64("SELECT inbound FROM apple_photos_organization_control WHERE id=1").value_or(0) != 0;
  set_photos_inbound_suppression(db, true);
  for (const auto& asset : reply["assets"]) {
    const std::string id = asset["id"];
    // A local favourite change that has not reached Photos wins, so the incoming value is skipped.
    // Otherwise only the JSON value true marks a favourite; a missing field or a text such as
    // "yes" clears it.
    if (has_pending_photos_job(db, "favorite", id)) continue;
    apply_inbound_photos_favorite(db, id, asset.value("favorite", json()) == json(true));
  }
  // Collects the album ids that still count as present. Albums that are not editable or carry the
  // reserved title prefix are skipped before being added, so a linked album that stops being
  // editable is handled at the end as if it had vanished.
  std::set<std::string> seen;
  for (const auto& album : reply["albums"]) {
    if (album.value("editable", json()) != json(true)) continue;
    const std::string album_id = album["id"], title = album["title"];
    if (title.rfind("Zelm pending ", 0) == 0) continue;
    std::set<std::string> members;
    for (const auto& m : album["asset_ids"])
      if (m.is_string()) members.insert(m.get<std::string>());
    seen.insert(album_id);
    const std::string display = organise::trim_white_space(title).empty() ? "Untitled Album" : title;
    std::string kind;
    std::int64_t local_id = 0;
    {
      auto link = db.prepare("SELECT kind,local_id FROM apple_photos_album_links WHERE folder_id=?1 AND album_id=?2");
      link.bind_all(folder_id, album_id);
      if (link.step()) {
        kind = link.column_text(0);
        local_id = link.column_int64(1);
      }
    }
    // An album seen for the first time gets a new collection and a link. From here on it follows
    // the same path as an album that was already linked.
    if (kind.empty()) {
      local_id = organise::insert_collection(db, folder_id, display);
      db.execute("INSERT INTO apple_photos_album_links(kind,local_id,folder_id,album_id) VALUES('collection',?1,?2,?3)",
                 local_id, folder_id, album_id);
      kind = "collection";
    }
    // A pending local change leaves the album untouched, and a group takes neither its name nor
    // its members from Photos. Both were already added to the seen set, so their links survive.
    if (has_pending_photos_job(db, kind, std::to_string(local_id)) || kind != "collection") continue;
    // IS NOT also compares correctly with NULL, and an unchanged name updates no row.
    db.execute("UPDATE collections SET name=?2 WHERE id=?1 AND name IS NOT ?2", local_id, display);
    for (const bool image : {true, false}) {
      const std::string table = image ? "collection_images" : "collection_videos";
      const std::string column = image ? "image_id" : "video_id";
      std::vector<std::pair<std::int64_t, std::string>> rows;
      {
        // Only media of this source are listed. Members that came from another source are
        // therefore neither added nor deleted, even when they show the same Photos asset.
        auto list = db.prepare(std::string("SELECT i.id,p.local_id FROM ") + (image ? "images" : "videos") +
                               " i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id "
                               "WHERE p.folder_id=?1 AND p.media_type=?2");
        list.bind_all(folder_id, image ? "image" : "video");
        while (list.step()) rows.emplace_back(list.column_int64(0), list.column_text(1));
      }
      for (const auto& [media_id, member_id] : rows) {
        // For an image in the album, a row marked as removed is revived and a missing row is
        // inserted; the NOT EXISTS test keeps existing members from being doubled. Media absent
        // from the album lose their row altogether.
        if (members.count(member_id)) {
          if (image)
            db.execute(
                "UPDATE collection_images SET is_removed=0 WHERE collection_id=?1 AND image_id=?2 AND is_removed!=0",
                local_id, media_id);
          db.execute("INSERT INTO " + table + "(collection_id," + column + ") SELECT ?1,?2 WHERE NOT EXISTS(SELECT 1 FROM " +
                         table + " WHERE collection_id=?1 AND " + column + "=?2)",
                     local_id, media_id);
        } else {
          db.execute("DELETE FROM " + table + " WHERE collection_id=?1 AND " + column + "=?2", local_id, media_id);
        }
      }
    }
  }
  // The links are copied out first because the loop below deletes from the same table.
  std::vector<std::tuple<std::string, std::int64_t, std::string>> links;
  {
    auto rows = db.prepare("SELECT kind,local_id,album_id FROM apple_photos_album_links WHERE folder_id=?1");
    rows.bind(1, folder_id);
    while (rows.step()) links.emplace_back(rows.column_text(0), rows.column_int64(1), rows.column_text(2));
  }
  for (const auto& [kind, local_id, album_id] : links) {
    // A link is dropped when its album was not seen and no local change is waiting.
    if (seen.count(album_id) || has_pending_photos_job(db, kind, std::to_string(local_id))) continue;
    if (kind == "collection") organise::delete_collection_rows(db, local_id);
    db.execute("DELETE FROM apple_photos_album_links WHERE kind=?1 AND local_id=?2", kind, local_id);
    // Unlike a collection, a group outlives its album. Its job forgets the album id, the token and
    // the creation mark, so a later push does not aim at an album that is gone.
    if (kind == "group")
      db.execute(
          "UPDATE apple_photos_organization_jobs SET album_id=NULL,creation_token=NULL,creation_started=0 WHERE "
          "kind='group' AND local_key=?1",
          std::to_string(local_id));
  }
  // Restored before the commit, because the suppression flag may only be changed inside a
  // transaction.
  set_photos_inbound_suppression(db, was);
  tx.commit();
}

// What a reconciliation may change, as sorted text (history entries by what they name: their ids,
// times and snapshot texts differ between two runs).
std::string organisation_dump(db::Db& db) {
  std::string out;
  // Revisions and the inbound flag are included so that a trigger firing by mistake, or
  // suppression left on, shows as a difference even when the collections match.
  for (const char* sql :
       {"SELECT id||'|'||name||'|'||folder_id FROM collections ORDER BY id",
        "SELECT collection_id||'|'||image_id||'|'||is_removed FROM collection_images ORDER BY 1",
        "SELECT collection_id||'|'||video_id FROM collection_videos ORDER BY 1",
        "SELECT image_id FROM favorite_images ORDER BY 1", "SELECT video_id FROM favorite_videos ORDER BY 1",
        "SELECT id||'|'||favorite FROM apple_photos_assets ORDER BY 1",
        "SELECT kind||'|'||local_id||'|'||folder_id||'|'||album_id FROM apple_photos_album_links ORDER BY 1",
        "SELECT kind||'|'||local_key||'|'||IFNULL(album_id,'-')||'|'||creation_started||'|'||desired_revision FROM "
        "apple_photos_organization_jobs ORDER BY 1",
        "SELECT kind||'|'||asset_id||'|'||legacy_id FROM organization_history "
        "ORDER BY 1",
        "SELECT inbound FROM apple_photos_organization_control"}) {
    auto rows = db.prepare(sql);
    while (rows.step()) out += rows.column_text(0) + "\n";
    // The separator marks where one table ends, so a row missing from one list cannot be made up
    // for by an equal line in the next.
    out += "--\n";
  }
  return out;
}

TEST(PhotosReconciliation, SkippingWhatChangesNothingLeavesTheSameLibraryAsApplyingEverything) {
  install_photos_handoffs();
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The generator is seeded with the loop counter and its sequence is fixed by the C++ standard,
    // so a failing seed named in the trace can be repeated.
    std::mt19937 random(seed);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    test::TempDir dir;
    auto db = std::move(db::open_library_database(dir.path()).value());
    // Built with the triggers quiet; the pending jobs are written by hand below.
    db.execute("UPDATE apple_photos_organization_control SET inbound=1");
    std::int64_t folders[2];
    for (int f = 0; f < 2; ++f) {
      folders[f] = db.query_int64("INSERT INTO folders(path,name) VALUES(?1,?1) RETURNING id", "photos-" + std::to_string(f)).value();
      db.execute("INSERT INTO apple_photos_sources(folder_id,album_id) VALUES(?1,?2)", folders[f], f ? "SCOPE" : "");
    }
    const auto add_asset = [&](int f, const std::string& local_id, bool video) {
      // The key contains the source number, for example k0-L03 and k1-L03. Two sources can thus
      // hold the same Photos id as separate assets with separate images.
      const std::string key = "k" + std::to_string(f) + "-" + local_id;
      db.execute(
          "INSERT INTO apple_photos_assets(id,folder_id,local_id,media_type,filename,width,height,revision,favorite) "
          "VALUES(?1,?2,?3,?4,'f',1,1,'r',?5)",
          key, folders[f], local_id, video ? "video" : "image", chance(30) ? 1 : 0);
      const auto id = db.query_int64(std::string("INSERT INTO ") + (video ? "videos" : "images") +
                                         "(path,folder_id,hash) VALUES(?1,?2,?3) RETURNING id",
                                     "apple-photos://" + key, folders[f], key)
                          .value();
      if (chance(30))
        db.execute(video ? "INSERT INTO favorite_videos(video_id) VALUES(?1)" : "INSERT INTO favorite_images(image_id) VALUES(?1)", id);
      return id;
    };
    std::vector<std::pair<std::int64_t, bool>> media;  // the first source's items
    // Items 7, 15, 23, 31 and 39 are videos and the other 35 are images, so both membership tables
    // are exercised.
    for (int i = 0; i < 40; ++i) media.emplace_back(add_asset(0, fmt::format("L{:02}", i), i % 8 == 7), i % 8 == 7);
    std::vector<std::int64_t> outside;  // the second source shows some of the same assets
    // These are L00, L03, L06, L09, L12 and L15, each a second copy of an id the first source also
    // holds.
    for (int i = 0; i < 6; ++i) outside.push_back(add_asset(1, fmt::format("L{:02}", i * 3), false));
    // Collections mapped to albums, with members kept, removed or from the other source.
    for (int c = 0; c < 5; ++c) {
      const auto id = organise::insert_collection(db, folders[0], "C" + std::to_string(c));
      // C4 gets no link. It stands for a purely local collection, which no album in the reply can
      // rename or remove.
      if (c < 4) db.execute("INSERT INTO apple_photos_album_links(kind,local_id,folder_id,album_id) VALUES('collection',?1,?2,?3)",
                            id, folders[0], "AL" + std::to_string(c));
      for (const auto& [item, video] : media) {
        if (!chance(35)) continue;
        if (video)
          db.execute("INSERT INTO collection_videos(collection_id,video_id) VALUES(?1,?2)", id, item);
        else
          db.execute("INSERT INTO collection_images(collection_id,image_id,is_removed) VALUES(?1,?2,?3)", id, item, chance(30) ? 1 : 0);
      }
      // Each collection also receives one image of the second source. Reconciling the first source
      // must leave that row alone even when the album does not list the matching id.
      db.execute("INSERT INTO collection_images(collection_id,image_id) VALUES(?1,?2)", id, outside[c % outside.size()]);
    }
    const auto group = db.query_int64("INSERT INTO groups(name,folder_id) VALUES('G',?1) RETURNING id", folders[0]).value();
    db.execute("INSERT INTO apple_photos_album_links(kind,local_id,folder_id,album_id) VALUES('group',?1,?2,'AG')", group, folders[0]);
    // No album named GONE appears in the reply, so each seed covers the removal of a collection
    // together with its link.
    db.execute("INSERT INTO apple_photos_album_links(kind,local_id,folder_id,album_id) VALUES('collection',?1,?2,'GONE')",
               organise::insert_collection(db, folders[0], "Gone"), folders[0]);
    db.execute("DELETE FROM apple_photos_organization_jobs");
    db.execute("UPDATE apple_photos_organization_control SET inbound=0");
    // Local changes waiting to be pushed: a favourite, and (sometimes) the third collection.
    db.execute("INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_favorite) VALUES('f','favorite','L05',?1,1)", folders[0]);
    if (chance(50))
      db.execute("INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,dirty_title) VALUES('c','collection','3',?1,1)", folders[0]);
    // The job carries an album id and a completed revision, so when AG is not editable in the
    // reply there is something to clear on the group's job.
    db.execute("INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,album_id,completed_revision) VALUES('g','group',?1,?2,'AG',1)",
               std::to_string(group), folders[0]);

    json assets = json::array();
    for (int i = 0; i < 40; ++i) {
      json asset = {{"id", fmt::format("L{:02}", i)}};
      // About 80 percent of the assets get a proper boolean, 10 percent the text "yes" and 10
      // percent no field. The last two must both count as not marked.
      if (chance(80)) asset["favorite"] = chance(30);
      else if (chance(50)) asset["favorite"] = "yes";
      assets.push_back(asset);
    }
    assets.push_back({{"id", "L07"}, {"favorite", true}});  // a repeat: the later entry wins
    assets.push_back({{"id", "L07"}, {"favorite", false}});
    assets.push_back({{"id", "ELSEWHERE"}, {"favorite", true}});
    json albums = json::array();
    // Member lists can hold an id that no source here knows and a bare number, which is not a
    // string and has to be ignored.
    const auto members = [&] {
      json ids = json::array();
      for (int i = 0; i < 40; ++i)
        if (chance(40)) ids.push_back(fmt::format("L{:02}", i));
      if (chance(50)) ids.push_back("ELSEWHERE");
      if (chance(30)) ids.push_back(7);
      return ids;
    };
    // AL1 is missing about half of the time and AL2 is not editable about half of the time, so a
    // linked album can drop out in either way.
    for (int c = 0; c < 4; ++c)
      if (c != 1 || chance(50)) albums.push_back({{"id", "AL" + std::to_string(c)}, {"title", chance(50) ? "Renamed" : "C" + std::to_string(c)},
                                                  {"asset_ids", members()}, {"editable", c != 2 || chance(50)}});
    albums.push_back({{"id", "AG"}, {"title", "G"}, {"asset_ids", members()}, {"editable", chance(70)}});
    albums.push_back({{"id", "NEW"}, {"title", chance(50) ? "  " : "New"}, {"asset_ids", members()}, {"editable", true}});
    albums.push_back({{"id", "ZP"}, {"title", "Zelm pending x"}, {"asset_ids", members()}, {"editable", true}});
    const json reply = {{"full_scan", true}, {"assets", assets}, {"albums", albums}};

    const fs::path copy = dir.path() / "plain.db";
    // The copy is made before either reconciliation, so both start from identical rows. New
    // collections then get the same ids on both sides, which the dump compares. VACUUM cannot run
    // inside a transaction.
    db.execute("VACUUM INTO ?1", copy.string());
    auto plain = std::move(db::initialize_database(copy).value());
    // The current epoch is passed so that the reply is not turned away as stale, which would leave
    // this side unchanged and make the comparison meaningless.
    reconcile_photos_organization(db, folders[0], reply, read_native_epoch(db));
    plain_reconciliation(plain, folders[0], reply);
    EXPECT_EQ(organisation_dump(db), organisation_dump(plain));
  }
}

}  // namespace
}  // namespace kestrova::photos
