// Routing of shared library operations and the desktop's own edits to the OneDrive library:
// which targets make an operation a OneDrive one, the refusals before anything is sent, the ids
// the commands carry, and edits that reach the fake service and come back through the feed.
#include <thread>

#include "onedrive/cloud_commands.h"
#include "onedrive/cloud_edits.h"
#include "onedrive/cloud_routing.h"
#include "support/onedrive_library.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;

// Gives each test a OneDrive and a local collection, group and person, so mixed targets can be
// built from the member ids. The OneDrive objects have a text id the service knows as well as a
// local row id; the edits take the row id and the commands must carry the text id.
class CloudRoutingTest : public test::OneDriveLibraryTest {
 protected:
  void SetUp() override {
    test::OneDriveLibraryTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would run on a half-built environment.
    if (HasFatalFailure()) return;
    // The face queries find a OneDrive image's candidates through the installed route.
    install_cloud_library_routes();
    // A OneDrive collection, group and person made through the service, and local ones.
    for (const auto& [kind, id] : {std::pair{"collection.create", "collection_id"}, std::pair{"group.create", "group_id"},
                                   std::pair{"person.create", "person_id"}}) {
      // The ids are predictable, for example "cloud-group_id" for the group, so tests can name
      // them literally. A fresh idempotency key keeps the three creations separate commands.
      auto made = submit_cloud_command(db(), kind,
                                       {{id, std::string("cloud-") + id}, {"source_id", source_id}, {"name", "Cloud"}},
                                       fresh_idempotency_key());
      ASSERT_TRUE(made.ok()) << made.error().full_text();
    }
    // No pull happens before these lookups, so they rely on submit_cloud_command having already
    // brought the new rows into the local database. People are stored in the faces table under
    // person_uuid.
    cloud_collection = value("SELECT id FROM collections WHERE collection_uuid='cloud-collection_id'");
    cloud_group = value("SELECT id FROM groups WHERE group_uuid='cloud-group_id'");
    cloud_person = value("SELECT id FROM faces WHERE person_uuid='cloud-person_id'");
    ASSERT_GT(cloud_collection, 0);
    ASSERT_GT(cloud_group, 0);
    ASSERT_GT(cloud_person, 0);
    // Local objects are inserted straight into the tables and get no service id. The row id has to
    // be read right after its insert, because the next insert replaces it.
    db().execute("INSERT INTO collections(name,folder_id) VALUES('Local',?1)", local_folder);
    local_collection = db().last_insert_rowid();
    db().execute("INSERT INTO groups(name,folder_id) VALUES('Local',?1)", local_folder);
    local_group = db().last_insert_rowid();
    db().execute("INSERT INTO faces(name,folder_id) VALUES('Local',?1)", local_folder);
    local_person = db().last_insert_rowid();
    // Drops the creation requests so that tests counting requests or commands start from zero.
    env.cloud.clear_requests();
  }

  // There are three outcomes: an error means the edit was refused, an empty optional means it is
  // not a OneDrive edit and is left to the caller, and a value means it was handled.
  Outcome<std::optional<json>> edit(const std::string& operation, ErrorMetadata arguments) {
    return cloud_library_edit(db(), operation, arguments);
  }

  std::int64_t cloud_collection = 0, cloud_group = 0, cloud_person = 0;
  std::int64_t local_collection = 0, local_group = 0, local_person = 0;
};

TEST_F(CloudRoutingTest, TargetsAreClassifiedByTheirDevice) {
  // The three ids share one table and differ in kind, so a lookup has to match the kind as well as
  // the id. That is why 'cmd-x' does not count when it is given as a recovery_id.
  db().execute("INSERT INTO cloud_command_refs(id,kind) VALUES('plan-x','delete_plan'),('rec-x','history'),"
               "('cmd-x','command')");
  struct Case {
    const char* name;
    json payload;
    // Both flags false means that nothing in the payload was recognised, which is an ordinary
    // answer and not an error.
    bool onedrive, local;
  } cases[] = {
      {"nothing named", {{"kind", "x"}, {"limit", 5}}, false, false},
      {"one OneDrive asset", {{"asset_ids", {"a1"}}}, true, false},
      {"a single asset_id", {{"asset_id", "v1"}}, true, false},
      {"an unknown asset", {{"asset_ids", {"nowhere"}}}, false, false},
      {"a local asset", {{"asset_ids", {local_asset}}}, false, true},
      {"the OneDrive source", {{"source_id", source_id}}, true, false},
      {"a local collection beside a OneDrive asset", {{"collection_id", "123"}, {"asset_id", "a1"}}, true, false},
      {"a replicated group", {{"group_id", "cloud-group_id"}}, true, false},
      {"a recorded plan", {{"plan_id", "plan-x"}}, true, false},
      {"an unrecorded plan", {{"plan_id", "plan-y"}}, false, false},
      {"a recorded history entry", {{"recovery_id", "rec-x"}}, true, false},
      {"a command id is not a history entry", {{"recovery_id", "cmd-x"}}, false, false},
      {"non-string members are ignored", {{"asset_ids", {1, 2}}, {"source_id", 7}}, false, false},
  };
  // In the collection row, the id "123" sets no local flag, so the OneDrive asset beside it
  // decides the outcome. Local and OneDrive ids inside asset_ids, as tested after the loop, are a
  // conflict.
  for (const auto& c : cases) {
    auto targets = operation_targets_onedrive(db(), c.payload);
    ASSERT_TRUE(targets.ok()) << c.name << ": " << targets.error().full_text();
    EXPECT_EQ(targets.value().onedrive, c.onedrive) << c.name;
    EXPECT_EQ(targets.value().local, c.local) << c.name;
  }
  // A mix is reported as an error instead of both flags being set, so callers need not check for
  // that combination themselves.
  auto mixed = operation_targets_onedrive(db(), {{"asset_ids", {"a1", local_asset}}});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(), "Cannot mix local and OneDrive media in one library operation");
}

TEST_F(CloudRoutingTest, RoutingRefusesBeforeSendingAndCarriesCloudKeywordIds) {
  // Links legacy number 42 to 'kw-cloud' in this group. A numeric keyword_id of 42 is therefore
  // sent as "kw-cloud", 43 finds no row and is refused, and the text "kw-other" passes through
  // unchanged.
  db().execute("INSERT INTO cloud_keyword_ids(id,legacy_id,group_id) VALUES('kw-cloud',42,'cloud-group_id')");
  struct Case {
    const char* name;
    std::string kind;
    json payload;
    const char* error;           // empty: routed or not as `routed` says
    bool routed;
    json sent_keyword;           // the keyword id the command carried
  } cases[] = {
      {"inspection is never routed", "library.inspect", {{"asset_ids", {"a1"}}}, "", false, nullptr},
      {"media.open is never routed", "media.open", {{"asset_id", "a1"}}, "", false, nullptr},
      {"local targets", "group.rename", {{"asset_ids", {local_asset}}}, "", false, nullptr},
      {"mixed targets", "media.preview_delete", {{"asset_ids", {"a1", local_asset}}},
       "Cannot mix local and OneDrive media in one library operation", false, nullptr},
      {"blank keyword id", "group.remove_keyword", {{"group_id", "cloud-group_id"}, {"keyword_id", "   "}},
       "keyword_id is required", false, nullptr},
      {"fractional keyword id", "group.remove_keyword", {{"group_id", "cloud-group_id"}, {"keyword_id", 4.5}},
       "keyword_id is required", false, nullptr},
      {"unknown legacy keyword", "group.remove_keyword", {{"group_id", "cloud-group_id"}, {"keyword_id", 43}},
       "cloud group keyword 43 is not available", false, nullptr},
      {"legacy keyword id", "group.remove_keyword", {{"group_id", "cloud-group_id"}, {"keyword_id", 42}}, "", true,
       "kw-cloud"},
      {"cloud keyword id", "group.remove_keyword", {{"group_id", "cloud-group_id"}, {"keyword_id", "kw-other"}}, "", true,
       "kw-other"},
  };
  for (const auto& c : cases) {
    // Clearing for each row makes the command count below belong to that row alone.
    env.cloud.clear_requests();
    // The fake refuses unknown keywords; the request's body is what this test reads.
    env.cloud.script("POST", "/commands", fake_cloud::Reply::json(200, {{"command", {{"status", "succeeded"}}}}));
    auto routed = route_library_command_to_cloud(db(), c.kind, c.payload, "key");
    if (*c.error) {
      ASSERT_FALSE(routed.ok()) << c.name;
      EXPECT_EQ(routed.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(routed.ok()) << c.name << ": " << routed.error().full_text();
      // An empty optional means the command was not routed to OneDrive; success alone does not
      // tell the two apart.
      EXPECT_EQ(routed.value().has_value(), c.routed) << c.name;
    }
    const auto sent = commands_sent();
    // Refused and unrouted rows must both leave the service without a command.
    ASSERT_EQ(sent.size(), c.routed ? 1u : 0u) << c.name;
    if (c.routed) {
      EXPECT_EQ(sent[0]["payload"]["keyword_id"], c.sent_keyword) << c.name;
      // The caller's key is forwarded as given, so repeating a call with the same key can be
      // recognised as the same command.
      EXPECT_EQ(sent[0]["idempotency_key"], "key") << c.name;
    }
  }
  // The same local payload was accepted as unrouted in the table above, so the error here comes
  // from the open transaction and not from the targets.
  db().execute_batch("BEGIN IMMEDIATE");
  auto inside = route_library_command_to_cloud(db(), "group.rename", {{"asset_ids", {local_asset}}}, "k");
  // Rolling back before the assertions keeps a failure from leaving the transaction open on the
  // shared connection.
  db().execute_batch("ROLLBACK");
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message(), kOpenTransactionText);
}

TEST_F(CloudRoutingTest, LegacyLookupsAnswerOnlyForLiveOneDriveRows) {
  // Media types are matched exactly, so the capital letter makes this an error even though the row
  // exists.
  auto bad = cloud_asset_id_for_legacy(db(), "Image", image("a1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid media type");
  EXPECT_EQ(cloud_asset_id_for_legacy(db(), "image", image("a1")).value(), "a1");
  EXPECT_EQ(cloud_asset_id_for_legacy(db(), "video", video("v1")).value(), "v1");
  // A local row gives an empty answer and not an error, which lets callers use the lookup to find
  // out which kind of row they have.
  EXPECT_EQ(cloud_asset_id_for_legacy(db(), "image", local_image).value(), std::nullopt);
  EXPECT_EQ(cloud_entity_id_for_legacy(db(), "group", cloud_group).value(), "cloud-group_id");
  EXPECT_EQ(cloud_entity_id_for_legacy(db(), "collection", local_collection).value(), std::nullopt);

  const std::int64_t a2 = image("a2");
  // Deletion is a mark and the row stays, so the lookup has to check deleted_at as well as the id.
  db().execute("UPDATE media_assets SET deleted_at=1 WHERE id='a2'");
  EXPECT_EQ(cloud_asset_id_for_legacy(db(), "image", a2).value(), std::nullopt);
  // The group row itself is untouched here; marking its source deleted is enough to hide it.
  db().execute("UPDATE media_sources SET deleted_at=1 WHERE id=?1", source_id);
  EXPECT_EQ(cloud_entity_id_for_legacy(db(), "group", cloud_group).value(), std::nullopt);
}

TEST_F(CloudRoutingTest, EditsRefuseMixedTargetsBeforeAnyRequest) {
  const std::string a1 = std::to_string(image("a1"));
  struct Case {
    const char* name;
    const char* operation;
    // Row ids are passed as decimal text, the form the desktop edits take for their arguments.
    ErrorMetadata arguments;
    // An empty text expects success with an empty optional, meaning the local code should carry
    // out the edit.
    const char* error;  // empty: not handled
  } cases[] = {
      {"local rename", "rename_group", {{"group_id", std::to_string(local_group)}, {"name", "x"}}, ""},
      {"local collection in a local folder", "create_collection",
       {{"folder_id", std::to_string(local_folder)}, {"name", "x"}}, ""},
      {"OneDrive image to a local collection", "add_image_to_collection",
       {{"collection_id", std::to_string(local_collection)}, {"image_id", a1}},
       "Cannot mix local and cloud library objects"},
      {"local image to a OneDrive collection", "add_image_to_collection",
       {{"collection_id", std::to_string(cloud_collection)}, {"image_id", std::to_string(local_image)}},
       "Cannot mix local and cloud media"},
      {"OneDrive face to a local person", "add_image_to_face",
       {{"face_id", std::to_string(local_person)}, {"image_id", a1}, {"embedding_id", "3"}}, "Missing cloud person"},
      {"OneDrive object created in a local folder", "create_group",
       {{"folder_id", std::to_string(local_folder)}, {"image_id", a1}, {"name", "x"}},
       "Choose a cloud folder for this object"},
      {"rename without a name", "rename_group", {{"group_id", std::to_string(cloud_group)}}, "Missing name"},
      {"unknown keyword", "remove_group_keyword", {{"keyword_id", "999"}}, ""},
      {"unsupported operation on a OneDrive image", "rotate_image", {{"image_id", a1}},
       "Unsupported OneDrive desktop operation: rotate_image"},
      {"unsupported operation on local rows", "rotate_image", {{"image_id", std::to_string(local_image)}}, ""},
      {"an id that is not a number", "rename_group", {{"group_id", "12x"}, {"name", "x"}},
       "invalid digit found in string"},
      {"face label of a local person", "save_image_face_assignments",
       {{"image_id", a1}, {"additions", "[[5," + std::to_string(local_person) + "]]"}, {"removals", "[]"}},
       "Missing cloud person"},
  };
  // Whether an edit is refused often depends on its target. rotate_image is an error for a
  // OneDrive image but is left alone for a local one, and keyword 999, which matches no row, is
  // unhandled too. An id such as "12x" fails to parse before any target can be found.
  for (const auto& c : cases) {
    auto done = edit(c.operation, c.arguments);
    if (*c.error) {
      ASSERT_FALSE(done.ok()) << c.name;
      EXPECT_EQ(done.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().full_text();
      EXPECT_FALSE(done.value().has_value()) << c.name;
    }
  }
  // SetUp cleared the request list and the loop does not, so this one check covers all the rows
  // above.
  EXPECT_EQ(env.cloud.requests().size(), 0u);
  auto local_favourite = set_cloud_favorite(db(), "image", local_image, true);
  ASSERT_TRUE(local_favourite.ok());
  // False means the image is not a OneDrive one and the favourite still has to be stored locally.
  EXPECT_FALSE(local_favourite.value());
  EXPECT_EQ(env.cloud.requests().size(), 0u);
}

TEST_F(CloudRoutingTest, EditsBuildTheirCommandsAndComeBackThroughTheFeed) {
  // This is the local row id of a OneDrive folder; creating an object in it is what makes the edit
  // a OneDrive one, with no image or group named.
  const std::string folder = std::to_string(cloud_folder());
  const std::string group = std::to_string(cloud_group);

  // Arguments are text but the command is typed: "100" has to arrive as the number 100 and the
  // word "null" as a JSON null.
  ASSERT_TRUE(edit("create_group", {{"folder_id", folder}, {"name", "Trip days"}, {"start_timestamp", "100"},
                                    {"end_timestamp", "null"}})
                  .ok());
  json sent = commands_sent().back();
  EXPECT_EQ(sent["kind"], "group.create");
  // The edit picks the new group's id itself, so the test reads it from the command and then uses
  // it to find the replicated row.
  const std::string new_group = sent["payload"]["group_id"];
  EXPECT_TRUE(is_uuid_text(new_group));
  EXPECT_EQ(sent["payload"]["source_id"], source_id);
  EXPECT_EQ(sent["payload"]["start_timestamp"], 100);
  EXPECT_TRUE(sent["payload"]["end_timestamp"].is_null());
  // The row can be found under the sent id only if the service's change has already come back into
  // the local tables.
  EXPECT_EQ(value("SELECT start_timestamp FROM groups WHERE group_uuid='" + new_group + "' AND name='Trip days'"), 100);

  ASSERT_TRUE(edit("add_group_keyword", {{"group_id", group}, {"keyword", "beach"}, {"embedding", "[0.1,0.2]"}}).ok());
  // The embedding arrives as JSON text and is sent as an array, not as a string.
  EXPECT_EQ(commands_sent().back()["payload"]["embedding"], json::parse("[0.1,0.2]"));
  const std::int64_t keyword = value("SELECT id FROM group_keywords WHERE keyword='beach'");
  ASSERT_GT(keyword, 0);
  // The caller gives just the keyword's row id. The edit has to work out the owning group from
  // that row, since the command needs group_id.
  ASSERT_TRUE(edit("remove_group_keyword", {{"keyword_id", std::to_string(keyword)}}).ok());
  sent = commands_sent().back();
  EXPECT_EQ(sent["kind"], "group.remove_keyword");
  EXPECT_EQ(sent["payload"]["group_id"], "cloud-group_id");
  EXPECT_EQ(value("SELECT COUNT(*) FROM group_keywords WHERE group_id=" + group), 0);

  ASSERT_TRUE(edit("rename_group", {{"group_id", group}, {"name", "Renamed"}}).ok());
  EXPECT_EQ(db().query_text("SELECT name FROM groups WHERE id=" + group), "Renamed");

  ASSERT_TRUE(edit("add_video_to_collection",
                   {{"collection_id", std::to_string(cloud_collection)}, {"video_id", std::to_string(video("v1"))}})
                  .ok());
  // The video edit becomes the general collection.add_assets command, while locally the membership
  // still lands in collection_videos.
  EXPECT_EQ(commands_sent().back()["kind"], "collection.add_assets");
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_videos WHERE collection_id=" + std::to_string(cloud_collection)), 1);

  auto favourite = set_cloud_favorite(db(), "video", video("v1"), true);
  // The short circuit keeps value() from being read when the call failed.
  ASSERT_TRUE(favourite.ok() && favourite.value());
  EXPECT_EQ(commands_sent().back()["payload"], (json{{"asset_ids", {"v1"}}, {"favorite", true}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM favorite_videos WHERE video_id=" + std::to_string(video("v1"))), 1);

  ASSERT_TRUE(edit("delete_collection", {{"collection_id", std::to_string(cloud_collection)}}).ok());
  // The caller passed only the collection's row id; the edit translates it and adds confirm_delete
  // itself. Comparing the whole payload also rules out extra members.
  EXPECT_EQ(commands_sent().back()["payload"],
            (json{{"collection_id", "cloud-collection_id"}, {"confirm_delete", true}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM collections WHERE id=" + std::to_string(cloud_collection)), 0);
}

TEST_F(CloudRoutingTest, FaceAssignmentsAnswerTheImagesFacesEvenWhileTheCommandIsPending) {
  const std::string a1 = std::to_string(image("a1"));
  // Also prepares the second half of the test: it leaves face 5 in the replica as a candidate for
  // the OneDrive person.
  ASSERT_TRUE(edit("add_image_to_face", {{"face_id", std::to_string(cloud_person)}, {"image_id", a1},
                                         {"embedding_id", "5"}})
                  .ok());
  // In the arguments face_id is the person's row id and embedding_id the face; the command names
  // them person_id and face_embedding_id, the latter as a number.
  EXPECT_EQ(commands_sent().back()["payload"],
            (json{{"person_id", "cloud-person_id"}, {"asset_ids", {"a1"}}, {"face_embedding_id", 5}}));
  // Queues a behaviour for the next command: it reports pending and needs one further read before
  // it is done, so the edit returns with its effect not yet applied.
  with_account([](auto& account) {
    fake_cloud::CommandBehaviour pending;
    pending.status = "pending";
    pending.reads_until_done = 1;
    account.library.next.push_back(pending);
  });
  // Additions and removals are JSON text holding pairs of face embedding id and person row id,
  // here [5, cloud_person].
  auto saved = edit("save_image_face_assignments",
                    {{"image_id", a1}, {"additions", "[]"}, {"removals", "[[5," + std::to_string(cloud_person) + "]]"}});
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  ASSERT_TRUE(saved.value().has_value());
  // Each pair is expanded into an object, with the person's row id replaced by the service's id.
  EXPECT_EQ(commands_sent().back()["payload"],
            (json{{"asset_id", "a1"},
                  {"additions", json::array()},
                  {"removals", {{{"face_embedding_id", 5}, {"person_id", "cloud-person_id"}}}}}));
  // Still pending: the image's faces are the ones the replica holds (the candidate of the first edit).
  const json faces = *saved.value();
  // The removal was sent but has not taken effect, so face 5 is still listed. Its id is the
  // embedding id, and face_id is the local row id of the person.
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0]["id"], 5);
  EXPECT_EQ(faces[0]["face_id"], cloud_person);
}

TEST_F(CloudRoutingTest, TwoEditsRacingOnOneCollectionConvergeOnTheServicesState) {
  const std::string collection = std::to_string(cloud_collection);
  // Each thread opens its own connection to the same database file, so the edits compete as two
  // separate callers would. An ASSERT in here ends just the lambda, not the test.
  auto add = [&](const std::string& asset) {
    auto opened = db::open_library_database(env.dir.path());
    ASSERT_TRUE(opened.ok());
    auto done = cloud_library_edit(opened.value(), "add_image_to_collection",
                                   {{"collection_id", collection}, {"image_id", std::to_string(image(asset))}});
    EXPECT_TRUE(done.ok()) << done.error().full_text();
  };
  std::thread first(add, "a1");
  std::thread second(add, "a2");
  // Both threads have to finish before the commands are counted, or the count could miss one.
  first.join();
  second.join();
  EXPECT_EQ(commands_sent().size(), 2u);
  // Brings the replica up to date with the feed, so the result does not depend on which edit
  // finished last.
  pull_all();
  std::set<std::string> fake_members;
  // Copies the members out so they can be compared after the account callback has returned.
  with_account([&](auto& account) { fake_members = account.library.entities.at("cloud-collection_id").members; });
  EXPECT_EQ(fake_members, (std::set<std::string>{"a1", "a2"}));
  // The service's set and the local rows are checked separately: either edit could be lost on one
  // side and still be present on the other.
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_images WHERE collection_id=" + collection), 2);
}

}  // namespace
}  // namespace kestrova
