// The replica's organisation rows: collections, groups with their keywords, people, memberships,
// face candidates and duplicate sets, applied page by page as the feed sends them.
#include <gtest/gtest.h>

#include "library/db.h"
#include "media/media_listing.h"
#include "onedrive/replica.h"
#include "support/cloud_events.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
using test::event;

// Feeds hand-built pages of cloud events to apply_cloud_replica_page and checks the resulting
// tables with SQL. entity() and member() build payloads, and event() wraps them with a kind, an
// id, a revision and, where given, an operation. SetUp() lays down two sources and three assets
// that later events refer to, so its page has to go in first. apply() expects success and advances
// the page sequence, while apply_error() expects a refusal and leaves it alone. Within a test the
// pages build on each other: an id is sent again with a higher revision to show what an update or
// a delete changes.
json entity(const std::string& type, const std::string& name, json extra = json::object()) {
  json payload = {{"entity_type", type}, {"source_id", "s1"}, {"name", name}};
  // Keys in `extra` win over the defaults, so passing source_id "s2" replaces "s1".
  payload.update(extra);
  return payload;
}

// The payload has no added_manually key unless `extra` brings one, which lets tests cover both the
// flag and its absence.
json member(const std::string& type, const std::string& entity_id, const std::string& asset, json extra = json::object()) {
  json payload = {{"entity_type", type}, {"entity_id", entity_id}, {"asset_id", asset}};
  payload.update(extra);
  return payload;
}

class CloudAppliersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_library_database(dir.path());
    ASSERT_TRUE(opened.ok());
    // The connection is optional because it can only be made here, once opening has succeeded.
    conn.emplace(std::move(opened.value()));
    // One source with two images and a video, as every test starts from.
    apply({event("source", "s1", 1,
                 {{"locator", "onedrive://d/s1"}, {"display_name", "Trip"}, {"created_at", 1}, {"updated_at", 1},
                  {"revision", 1}}),
           event("source", "s2", 1,
                 {{"locator", "onedrive://d/s2"}, {"display_name", "Work"}, {"created_at", 1}, {"updated_at", 1},
                  {"revision", 1}}),
           asset("a1", "s1", "image"), asset("a2", "s1", "image"), asset("v1", "s1", "video")});
  }

  // The file name follows the type: "a1" as an image becomes a1.jpg and "v1" as a video becomes
  // v1.mp4.
  static CloudEvent asset(const std::string& id, const std::string& source, const std::string& type) {
    return event("asset", id, 1,
                 {{"source_id", source}, {"media_type", type}, {"filename", id + (type == "image" ? ".jpg" : ".mp4")},
                  {"revision", 1}, {"created_at", 1}, {"updated_at", 1}, {"index_status", "ready"}});
  }

  db::Db& db() { return *conn; }

  void apply(std::vector<CloudEvent> events) {
    // `next` starts at 10 and is raised before use, so the page from SetUp() has sequence 11.
    auto written = apply_cloud_replica_page(db(), CloudPage{std::move(events), ++next, std::nullopt}, std::nullopt);
    ASSERT_TRUE(written.ok()) << written.error().full_text();
  }

  std::string apply_error(std::vector<CloudEvent> events) {
    // Uses the following sequence without storing it, so the next good page takes the same number.
    auto written = apply_cloud_replica_page(db(), CloudPage{std::move(events), next + 1, std::nullopt}, std::nullopt);
    EXPECT_FALSE(written.ok());
    return written.ok() ? std::string() : written.error().message();
  }

  // A query without a value gives -1, which keeps a missing row apart from a count or flag of 0.
  std::int64_t value(const std::string& sql) { return db().query_int64(sql).value_or(-1); }
  // The image tables refer to an integer id, while events name assets by text; this looks up the
  // one for the other.
  std::int64_t image(const std::string& asset_id) {
    return db().query_int64("SELECT legacy_image_id FROM media_assets WHERE id=?1", asset_id).value_or(-1);
  }

  std::vector<std::pair<std::int64_t, std::string>> keywords(std::int64_t group) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    // Ordering by row id makes positions meaningful: a keyword that kept its old row sorts before
    // one inserted later.
    auto rows = db().prepare("SELECT id,keyword FROM group_keywords WHERE group_id=?1 ORDER BY id");
    rows.bind(1, group);
    while (rows.step()) out.emplace_back(rows.column_int64(0), rows.column_text(1));
    return out;
  }

  std::int64_t next = 10;
  test::TempDir dir{"kestrova-cloud-appliers"};
  // Declared after `dir` and so destroyed before it, which closes the database before its
  // directory goes.
  std::optional<db::Db> conn;
};

// Follows one collection through creation, rename, deletion and return. Its integer id must
// survive all of these, because other rows refer to it.
TEST_F(CloudAppliersTest, EntitiesLandInTheirTablesAndKeepTheirIdsAcrossRenames) {
  apply({event("library_entity", "c1", 1, entity("collection", "Summer")),
         event("library_entity", "p1", 1, entity("person", "Ada"))});
  const std::int64_t collection = value("SELECT id FROM collections WHERE collection_uuid='c1'");
  // value() gives -1 for a missing row, so without this check the comparisons with `collection`
  // below could pass as -1 against -1.
  ASSERT_GT(collection, 0);
  // This mapping row holds the integer id for the cloud id, and it is what lets the id come back
  // after a delete.
  EXPECT_EQ(value("SELECT legacy_id FROM cloud_replica_rows WHERE kind='library_entity' AND id='c1'"), collection);
  EXPECT_EQ(value("SELECT folder_id FROM collections WHERE collection_uuid='c1'"),
            value("SELECT id FROM folders WHERE source_uuid='s1'"));
  // A person has no table of that name here: the row lands in faces, keyed by person_uuid.
  EXPECT_EQ(value("SELECT COUNT(*) FROM faces WHERE person_uuid='p1' AND name='Ada'"), 1);

  // A re-send renames only; the folder named by a moved source_id stays the first one.
  apply({event("library_entity", "c1", 2, entity("collection", "Summer 2024", {{"source_id", "s2"}}))});
  // The new name is part of the condition, so a single query proves both the rename and the
  // unchanged id.
  EXPECT_EQ(value("SELECT id FROM collections WHERE collection_uuid='c1' AND name='Summer 2024'"), collection);
  EXPECT_EQ(value("SELECT folder_id FROM collections WHERE id=" + std::to_string(collection)),
            value("SELECT id FROM folders WHERE source_uuid='s1'"));

  // A delete removes the row and its members but the mapping keeps the id for a later return.
  apply({event("library_membership", "m1", 1, member("collection", "c1", "a1"))});
  apply({event("library_entity", "c1", 3, entity("collection", "Summer 2024"), "delete")});
  EXPECT_EQ(value("SELECT COUNT(*) FROM collections WHERE collection_uuid='c1'"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_images"), 0);
  apply({event("library_entity", "c1", 4, entity("collection", "Back"))});
  // The collection row was gone, so an equal id can only come from the mapping and not from the
  // old row.
  EXPECT_EQ(value("SELECT id FROM collections WHERE collection_uuid='c1'"), collection);

  // A delete of an entity never seen does nothing.
  apply({event("library_entity", "ghost", 1, entity("group", "G"), "delete")});
  EXPECT_EQ(value("SELECT COUNT(*) FROM groups"), 0);
}

TEST_F(CloudAppliersTest, GroupKeywordsKeepTheirRowIdsAndAbsentDiffersFromEmpty) {
  const json two = json::array({{{"id", "k1"}, {"keyword", "beach"}}, {{"id", "k2"}, {"keyword", "sunset"}}});
  // One timestamp is sent as a number and the other as a string; both must read back as integers,
  // 100 and 200.
  apply({event("library_entity", "g1", 1,
               entity("group", "Holiday", {{"keywords", two}, {"start_timestamp", 100}, {"end_timestamp", "200"}}))});
  const std::int64_t group = value("SELECT id FROM groups WHERE group_uuid='g1'");
  EXPECT_EQ(value("SELECT start_timestamp FROM groups WHERE id=" + std::to_string(group)), 100);
  EXPECT_EQ(value("SELECT end_timestamp FROM groups WHERE id=" + std::to_string(group)), 200);
  const auto first = keywords(group);
  ASSERT_EQ(first.size(), 2u);
  // The feed sends no vectors, so both keywords are stored with an empty one.
  EXPECT_EQ(value("SELECT COUNT(*) FROM group_keywords WHERE length(vector)=0"), 2);
  // k2 was listed second and so has the second row. first[1] is kept to recognise that row after
  // the next page.
  EXPECT_EQ(value("SELECT legacy_id FROM cloud_keyword_ids WHERE id='k2' AND group_id='g1'"), first[1].first);

  // Re-sent with only k2 (and a new k3): k2 keeps its row id, k1's row goes, its mapping stays.
  apply({event("library_entity", "g1", 2,
               entity("group", "Holiday",
                      {{"keywords", json::array({{{"id", "k3"}, {"keyword", "sea"}}, {{"id", "k2"}, {"keyword", "dusk"}}})}}))});
  const auto second = keywords(group);
  ASSERT_EQ(second.size(), 2u);
  // The payload lists k3 first, yet k2 comes back first, because its reused row id is lower than
  // the one k3 has just been given. Its text still changes from "sunset" to "dusk".
  EXPECT_EQ(second[0], std::make_pair(first[1].first, std::string("dusk")));
  EXPECT_EQ(second[1].second, "sea");
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_keyword_ids WHERE id='k1'"), 1);
  // Dates absent: cleared, as the payload no longer has them.
  EXPECT_EQ(value("SELECT start_timestamp IS NULL FROM groups WHERE id=" + std::to_string(group)), 1);

  // Without a keywords key the two rows stay, unlike the dates, which absence clears. The empty
  // array in revision 4 is what removes them.
  apply({event("library_entity", "g1", 3, entity("group", "Holiday"))});
  EXPECT_EQ(keywords(group).size(), 2u);
  apply({event("library_entity", "g1", 4, entity("group", "Holiday", {{"keywords", json::array()}}))});
  EXPECT_EQ(keywords(group).size(), 0u);
}

TEST_F(CloudAppliersTest, MembershipsFollowTheTableOfTheirEntityAndMedia) {
  apply({event("library_entity", "c1", 1, entity("collection", "C")), event("library_entity", "g1", 1, entity("group", "G")),
         event("library_entity", "p1", 1, entity("person", "P"))});
  // The entity type and the media type together choose the table: m1 goes to collection_images, m2
  // to collection_videos, m3 to group_images and m4 to face_videos.
  apply({event("library_membership", "m1", 1, member("collection", "c1", "a1", {{"added_manually", 1}})),
         event("library_membership", "m2", 1, member("collection", "c1", "v1", {{"added_manually", 1}})),
         event("library_membership", "m3", 1, member("group", "g1", "a2")),
         event("library_membership", "m4", 1, member("person", "p1", "v1", {{"added_manually", 1}}))});
  EXPECT_EQ(value("SELECT added_manually FROM collection_images WHERE image_id=" + std::to_string(image("a1"))), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_videos"), 1);
  // m3 was sent without the flag, which is stored as 0 and not as null.
  EXPECT_EQ(value("SELECT added_manually FROM group_images"), 0);
  EXPECT_EQ(value("SELECT added_manually FROM face_videos"), 1);

  // An upsert replaces the row; a delete only removes it.
  apply({event("library_membership", "m1", 2, member("collection", "c1", "a1"))});
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_images"), 1);
  // Revision 2 carries no flag, so the earlier 1 must not survive: the row is replaced, not
  // merged.
  EXPECT_EQ(value("SELECT added_manually FROM collection_images"), 0);
  apply({event("library_membership", "m1", 3, member("collection", "c1", "a1"), "delete")});
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_images"), 0);

  // Unreplicated entity: an upsert fails the page, a delete does nothing.
  apply({event("library_membership", "m9", 1, member("collection", "nobody", "a1"), "delete")});

  // Each change must fail its page with its own message. In the first case both g1 and v1 are
  // replicated, so the refusal comes from the pairing: a group takes images only.
  struct Case {
    const char* name;
    CloudEvent change;
    const char* message;
  } cases[] = {
      {"group with a video", event("library_membership", "x1", 1, member("group", "g1", "v1")), "Invalid cloud membership"},
      {"unknown entity", event("library_membership", "x2", 1, member("collection", "nobody", "a1")),
       "Cloud entity is not replicated"},
      {"unknown asset", event("library_membership", "x3", 1, member("collection", "c1", "zz")),
       "Cloud asset is not replicated"},
      {"missing entity id", event("library_membership", "x4", 1, {{"entity_type", "group"}, {"asset_id", "a1"}}),
       "Cloud metadata is missing entity_id"},
      {"unsupported entity", event("library_entity", "x5", 1, entity("album", "A")), "Unsupported cloud entity"},
      {"entity of an unknown source", event("library_entity", "x6", 1, entity("group", "G", {{"source_id", "s9"}})),
       "Cloud source has not been replicated yet"},
      {"entity without a name", event("library_entity", "x7", 1, {{"entity_type", "group"}, {"source_id", "s1"}}),
       "Cloud metadata is missing name"},
      {"keyword without an id",
       event("library_entity", "x8", 1, entity("group", "G", {{"keywords", json::array({{{"keyword", "k"}}})}})),
       "Cloud metadata is missing id"},
  };
  // Each change goes in as a page of its own, so the message can't come from another case.
  for (auto& c : cases) EXPECT_EQ(apply_error({c.change}), c.message) << c.name;
}

// Duplicate sets have text ids in the feed, while duplicate_items groups its images by an integer
// cluster. cloud_duplicate_scores links the two and numbers the sets in order of arrival: d1 gets
// 1 and d2 gets 2.
TEST_F(CloudAppliersTest, DuplicateSetsNumberTheirClustersFromTheirOwnSequence) {
  apply({event("duplicate_set", "d1", 1, {{"source_id", "s1"}, {"similarity_score", 0.9}, {"asset_count", 2}}),
         event("duplicate_membership", "dm1", 1, {{"duplicate_set_id", "d1"}, {"asset_id", "a1"}, {"source_id", "s1"}}),
         event("duplicate_membership", "dm2", 1, {{"duplicate_set_id", "d1"}, {"asset_id", "a2"}, {"source_id", "s1"}})});
  // d2 has no score and no members. The score must be stored as null rather than 0, and the
  // missing members must not keep the page from applying.
  apply({event("duplicate_set", "d2", 1, {{"source_id", "s1"}, {"asset_count", 3}})});
  EXPECT_EQ(value("SELECT cluster_id FROM cloud_duplicate_scores WHERE set_id='d1'"), 1);
  EXPECT_EQ(value("SELECT cluster_id FROM cloud_duplicate_scores WHERE set_id='d2'"), 2);
  EXPECT_EQ(value("SELECT similarity_score IS NULL FROM cloud_duplicate_scores WHERE set_id='d2'"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM duplicate_items WHERE cluster_id=1"), 2);

  // Re-sending keeps the cluster and updates score and count; a member applied twice stays one row.
  apply({event("duplicate_set", "d1", 2, {{"source_id", "s1"}, {"similarity_score", 0.5}, {"asset_count", 4}}),
         event("duplicate_membership", "dm1", 2, {{"duplicate_set_id", "d1"}, {"asset_id", "a1"}, {"source_id", "s1"}})});
  // Putting asset_count in the condition checks the update and the kept cluster at once. The 4 is
  // the number from the payload; the set itself still has two members.
  EXPECT_EQ(value("SELECT cluster_id FROM cloud_duplicate_scores WHERE set_id='d1' AND asset_count=4"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM duplicate_items WHERE cluster_id=1 AND image_id=" + std::to_string(image("a1"))), 1);

  // A set delete empties the set in the source's folder and keeps the score row.
  apply({event("duplicate_set", "d1", 3, {{"source_id", "s1"}, {"asset_count", 0}}, "delete")});
  EXPECT_EQ(value("SELECT COUNT(*) FROM duplicate_items WHERE cluster_id=1"), 0);
  // The surviving row still holds the cluster number of d1.
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_duplicate_scores WHERE set_id='d1'"), 1);

  // Duplicate items refer to images, so the replicated video v1 is refused even though its set d2
  // exists.
  EXPECT_EQ(apply_error({event("duplicate_membership", "dm3", 1,
                               {{"duplicate_set_id", "d2"}, {"asset_id", "v1"}, {"source_id", "s1"}})}),
            "Duplicate member is not an image");
  // Here even a delete fails when the set is unknown, unlike a library_membership delete, which is
  // ignored when its entity is not replicated.
  EXPECT_EQ(apply_error({event("duplicate_membership", "dm4", 1,
                               {{"duplicate_set_id", "d9"}, {"asset_id", "a1"}, {"source_id", "s1"}}, "delete")}),
            "Duplicate set is not replicated");
}

// If detection_deleted_at is in the payload, its value decides: 1700 marks the candidate deleted
// and null does not, even on a delete. If the key is absent, the operation decides: a delete
// marks, an upsert does not.
TEST_F(CloudAppliersTest, FaceCandidatesAreMarkedNeverRemoved) {
  struct Case {
    const char* name;
    const char* operation;
    json extra;
    std::int64_t deleted;
  } cases[] = {
      {"upsert", "upsert", json::object(), 0},
      {"upsert with a deletion time", "upsert", {{"detection_deleted_at", 1700}}, 1},
      {"delete without the key", "delete", json::object(), 1},
      {"delete with a null deletion time", "delete", {{"detection_deleted_at", nullptr}}, 0},
  };
  // The cases all update the one row fc1, so the revision has to rise from case to case.
  std::int64_t revision = 0;
  for (const auto& c : cases) {
    json payload = {{"id", "fc1"}, {"asset_id", "a1"}, {"face_embedding_id", 7}, {"y_start", 0.25}, {"person_id", "p1"}};
    payload.update(c.extra);
    apply({event("face_candidate", "fc1", ++revision, payload, c.operation)});
    EXPECT_EQ(value("SELECT deleted FROM cloud_face_candidates WHERE id='fc1'"), c.deleted) << c.name;
  }
  // x_start was not in any payload and must be null, not 0, while the y_start that was sent is
  // kept.
  EXPECT_EQ(value("SELECT x_start IS NULL AND y_start=0.25 FROM cloud_face_candidates WHERE id='fc1'"), 1);
  // A move to another asset keeps the first asset and detection.
  apply({event("face_candidate", "fc1", ++revision, {{"id", "fc1"}, {"asset_id", "a2"}, {"face_embedding_id", 9}})});
  // The last event names a2 and embedding 9, but the row stays with a1 and 7. The person is not
  // protected in this way: the payload has no person_id, so the earlier p1 is cleared.
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_face_candidates WHERE asset_id='a1' AND face_embedding_id=7 AND "
                  "person_id IS NULL"),
            1);
}

// The feed writes OneDrive rows only: an event naming a photo of this computer is left out (the
// rest of its page applies), so the photo stays in its folder, keeps its favourite and joins no
// cloud group or duplicate set.
TEST_F(CloudAppliersTest, EventsNamingALocalAssetAreSkippedAndTheRestOfThePageApplies) {
  // The local folder, photo and favourite are written by SQL and not by the feed, which is what
  // makes them rows of this computer.
  db().execute("INSERT INTO folders(path,name,indexing_status) VALUES('/photos/home','Home','ready')");
  const std::int64_t home = db().last_insert_rowid();
  db().execute("INSERT INTO images(path,folder_id,hash) VALUES('/photos/home/h.jpg',?1,'h')", home);
  const std::int64_t local_image = db().last_insert_rowid();
  db().execute("INSERT INTO favorite_images(image_id) VALUES(?1)", local_image);
  // Nothing above wrote to media_assets, so its row for the photo must have come from the insert
  // into images. The feed would name the photo by this id.
  const std::string local = db().query_text("SELECT id FROM media_assets WHERE legacy_image_id=?1", local_image).value_or("");
  ASSERT_FALSE(local.empty());
  // Joining with || gives null as soon as one part is null. A live photo has no deleted_at, so it
  // is replaced by "-" to keep the whole string comparable.
  const std::string local_row = "SELECT device_id||'|'||source_id||'|'||locator||'|'||COALESCE(deleted_at,'-') "
                                "FROM media_assets WHERE id='" + local + "'";
  const std::string before = db().query_text(local_row).value_or("");
  // The group and the set must exist, or the membership cases below would be refused for a missing
  // target instead of skipped for the local asset.
  apply({event("library_entity", "g1", 1, entity("group", "G")),
         event("duplicate_set", "d1", 1, {{"source_id", "s1"}, {"asset_count", 2}})});

  // One event for each way the feed could reach the local photo. All of them would touch it or
  // link to it if its origin were not checked.
  struct Case {
    const char* name;
    CloudEvent foreign;
  } cases[] = {
      {"asset upsert", event("asset", local, 5, {{"source_id", "s1"}, {"media_type", "image"}, {"filename", "x.jpg"},
                                                 {"revision", 5}, {"created_at", 1}, {"updated_at", 1}})},
      {"asset delete", event("asset", local, 6, {{"media_type", "image"}, {"updated_at", 9}}, "delete")},
      {"favourite cleared", event("asset_state", local, 1, {{"asset_id", local}, {"favorite", 0}})},
      {"group membership", event("library_membership", "m1", 1, member("group", "g1", local))},
      {"duplicate membership",
       event("duplicate_membership", "dm1", 1, {{"duplicate_set_id", "d1"}, {"asset_id", local}, {"source_id", "s1"}})},
      {"face candidate", event("face_candidate", "fc1", 1, {{"id", "fc1"}, {"asset_id", local}, {"face_embedding_id", 1}})},
  };
  std::int64_t favourite_revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cloud asset's favourite on the same page goes in as usual.
    const std::int64_t sequence = next + 1;
    // The counter is both the revision and the value: 1 sets the favourite, 2 clears it, 3 sets it
    // again. As the expected state flips with each case, a page that was not applied would show.
    ++favourite_revision;
    // The foreign event stands first, so the change to a1 shows that skipping it does not end the
    // page.
    apply({c.foreign, event("asset_state", "a1", favourite_revision,
                            {{"asset_id", "a1"}, {"favorite", favourite_revision % 2}})});
    // The sequence must advance although an event was left out. Two pages came before the loop,
    // with 11 and 12, so the first case expects 13.
    EXPECT_EQ(value("SELECT sequence FROM cloud_replica_control"), sequence);
    EXPECT_EQ(value("SELECT COUNT(*) FROM favorite_images WHERE image_id=" + std::to_string(image("a1"))),
              favourite_revision % 2);

    EXPECT_EQ(db().query_text(local_row).value_or(""), before);
    // Also asks the listing used for folders, so the photo must still be found there as the only
    // image and not just exist as a row.
    auto listed = media_listing::list_images_simple(dir.path(), home, 0, 10, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].id, local_image);
    EXPECT_EQ(value("SELECT folder_id FROM images WHERE id=" + std::to_string(local_image)), home);
    // The photo was made a favourite before the loop; this catches the "favourite cleared" case,
    // which sends 0 for it.
    EXPECT_EQ(value("SELECT COUNT(*) FROM favorite_images WHERE image_id=" + std::to_string(local_image)), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM group_images WHERE image_id=" + std::to_string(local_image)), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM duplicate_items WHERE image_id=" + std::to_string(local_image)), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_face_candidates"), 0);
    // A skipped event must not leave a mapping row either. These checks run after each case on the
    // same database, so a leftover from an earlier case would be caught as well.
    EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_replica_rows WHERE id='" + local + "' OR id IN ('m1','dm1','fc1')"), 0);
  }
}

}  // namespace
}  // namespace kestrova
