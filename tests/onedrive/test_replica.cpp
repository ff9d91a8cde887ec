// The replica of the OneDrive metadata feed: page checks, the appliers of sources, assets and asset
// states, namespace and account resets, the incremental folder counts against a full recount, and
// the fence over the full schema.
#include <random>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "folders/folders.h"
#include "library/db.h"
#include "onedrive/replica.h"
#include "support/cloud_events.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
using test::event;

// The locator is built from the name, so two sources with the same name also share a locator, and
// only the event id tells them apart. The caller passes the id and revision of the event
// separately.
json source_payload(const std::string& name) {
  return {{"locator", "onedrive://drive/" + name}, {"display_name", name}, {"created_at", 5},
          {"updated_at", 6},                       {"revision", 1},        {"detect_faces", 1}};
}

// The defaults describe a ready image at revision 1. The extra object is merged last, so
// {{"revision", 0}} replaces the default revision, while {{"device_id", 7}} adds a key the
// defaults do not have.
json asset_payload(const std::string& source, const std::string& filename, json extra = json::object()) {
  json payload = {{"source_id", source}, {"media_type", "image"}, {"filename", filename}, {"revision", 1},
                  {"created_at", 1},     {"updated_at", 2},       {"index_status", "ready"}};
  payload.update(extra);
  return payload;
}

// A fresh temporary directory and library database back every test, so cursors, revisions and
// integer ids start from nothing. The tests talk to the replica through the helpers below and then
// read the tables with plain SQL.
class ReplicaTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and gtest then skips the test body, so no test runs with an
  // empty conn.
  void SetUp() override {
    auto opened = db::open_library_database(dir.path());
    ASSERT_TRUE(opened.ok());
    conn.emplace(std::move(opened.value()));
  }

  db::Db& db() { return *conn; }

  // Applies one page that must be accepted and returns how many events it wrote. A refusal is
  // recorded as a test failure and gives -1, which no expected count equals. The generation is
  // passed on only when a test wants the account check.
  std::int64_t apply(std::vector<CloudEvent> events, std::int64_t next, std::optional<std::string> ns = std::nullopt,
                     std::optional<std::int64_t> generation = std::nullopt) {
    CloudPage page{std::move(events), next, std::move(ns)};
    auto written = apply_cloud_replica_page(db(), page, generation);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The streamed
    // text is evaluated only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(written.ok()) << written.error().full_text();
    return written.ok() ? written.value() : -1;
  }

  // The opposite of apply: the page must be refused, and the message is returned for comparison.
  // If the page goes through after all, the failure is recorded and an empty string comes back.
  std::string apply_error(std::vector<CloudEvent> events, std::int64_t next) {
    auto written = apply_cloud_replica_page(db(), CloudPage{std::move(events), next, std::nullopt}, std::nullopt);
    EXPECT_FALSE(written.ok());
    return written.ok() ? std::string() : written.error().message();
  }

  // The fallback is -1 rather than 0, so a query that yields no value cannot pass for an expected
  // count of zero. It also reads single columns, such as a folder id or a flag, not just COUNT(*).
  std::int64_t count(const std::string& sql) { return db().query_int64(sql).value_or(-1); }

  // A fingerprint of everything the replica writes, to show that a refused page left no trace.
  std::string snapshot() {
    std::string out;
    for (const char* sql : {"SELECT COUNT(*) FROM folders", "SELECT COUNT(*) FROM images", "SELECT COUNT(*) FROM videos",
                            "SELECT COUNT(*) FROM media_assets", "SELECT COUNT(*) FROM cloud_replica_rows",
                            "SELECT sequence FROM cloud_replica_control", "SELECT COUNT(*) FROM favorite_images",
                            "SELECT COUNT(*) FROM app_settings WHERE key='cloud_replica_namespace'"}) {
      // The comma keeps neighbouring numbers apart; without it the counts 1 and 11 would read the
      // same as 11 and 1.
      out += std::to_string(count(sql)) + ",";
    }
    return out;
  }

  // The directory is declared before the connection because members are destroyed in reverse
  // order: the database closes first, and only then does the directory object go.
  test::TempDir dir{"kestrova-replica"};
  std::optional<db::Db> conn;
};

TEST(CloudPayload, IntegerReaderTakesIntegersAndDecimalStringsOnly) {
  const json payload = {{"int", 42},       {"str", "42"},     {"plus", "+42"},   {"neg", "-7"},    {"frac", 4.5},
                        {"sfrac", "4.5"},  {"empty", ""},     {"sign", "-"},     {"trail", "12a"}, {"big", 18446744073709551615ULL},
                        {"sbig", "9223372036854775808"},     {"min", "-9223372036854775808"},       {"null", nullptr}};
  // Values that do not fit read as 0 instead of wrapping: "big" is the largest unsigned 64-bit
  // number and would turn into -1 in a plain cast, and "sbig" is one above INT64_MAX. "min" is
  // exactly INT64_MIN and still fits. "absent" is deliberately not in the payload.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"int", 42},   {"str", 42},    {"plus", 42},  {"neg", -7}, {"frac", 0},   {"sfrac", 0},   {"empty", 0},
      {"sign", 0},   {"trail", 0},   {"big", 0},    {"sbig", 0}, {"min", INT64_MIN}, {"absent", 0}, {"null", 0}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(cloud_payload_integer(payload, key), expected) << key;
  EXPECT_EQ(cloud_payload_optional_integer(payload, "null"), std::nullopt);
  EXPECT_EQ(cloud_payload_optional_integer(payload, "absent"), std::nullopt);
  // The optional reader answers nullopt only where there is no value, that is for null or a
  // missing key. A value that is present but unusable, like 4.5, still gives 0.
  EXPECT_EQ(cloud_payload_optional_integer(payload, "frac"), 0);
  // A payload that is not an object reads as if the key were missing, without throwing.
  EXPECT_EQ(cloud_payload_integer(json::array(), "int"), 0);
}

TEST(CloudPayload, LocatorFormEncodesTheFileName) {
  // This is form encoding, not path encoding: the space becomes a plus sign, the slash is escaped
  // so the name stays a single segment, and é is escaped as its two UTF-8 bytes C3 A9.
  EXPECT_EQ(cloud_asset_locator("a1", "my trip/é.jpg"), "zelm-cloud://a1/my+trip%2F%C3%A9.jpg");
  // The star, hyphen, dot and underscore pass unescaped, while the tilde is escaped, which differs
  // from usual URL encoding. The locator is stored as the image path, so a change here would
  // change stored paths.
  EXPECT_EQ(cloud_asset_locator("a1", "x*-._~!.png"), "zelm-cloud://a1/x*-._%7E%21.png");
}

TEST_F(ReplicaTest, PageChecksRefuseWholePagesAndLeaveNoTrace) {
  // With s1 known and the cursor at 10, the cases below can use a valid source and a valid next
  // cursor of 11, so each page is refused for the one thing its case names.
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("Trip"))}, 10), 1);
  const std::string before = snapshot();

  // One event over the limit of 1250. The events also name an unknown asset, yet the size message
  // is the one returned, so the size is checked before the events are applied.
  std::vector<CloudEvent> too_many(1251, event("asset_state", "x", 1, {{"asset_id", "none"}}));
  EXPECT_EQ(apply_error(too_many, 11), "Cloud page exceeds the metadata limit");

  // An empty message means that only the refusal matters and the wording is left open. In the
  // unknown kind case a valid asset stands before the bad event, so a page written event by event
  // would show up as one more asset in the snapshot.
  struct Case {
    const char* what;
    std::vector<CloudEvent> events;
    std::int64_t next;
    const char* message;
  } cases[] = {
      {"cursor back", {}, 9, "Cloud metadata cursor moved backwards"},
      {"operation case", {event("asset", "a1", 1, asset_payload("s1", "a.jpg"), "Upsert")}, 11, "Invalid cloud event"},
      {"other operation", {event("asset", "a1", 1, asset_payload("s1", "a.jpg"), "patch")}, 11, "Invalid cloud event"},
      {"revision 0", {event("asset", "a1", 0, asset_payload("s1", "a.jpg"))}, 11, "Invalid cloud event"},
      {"desktop row",
       {event("asset", "a1", 1, asset_payload("s1", "a.jpg", {{"device_id", "my-laptop"}}))},
       11,
       "Cloud feed contains a desktop-owned row"},
      {"unknown kind among valid events",
       {event("asset", "a1", 1, asset_payload("s1", "a.jpg")), event("mystery", "m", 1, json::object())},
       11,
       "Unsupported cloud metadata kind; update Zelm"},
      {"library entity without its type",
       {event("library_entity", "e1", 1, json::object())},
       11,
       "Cloud metadata is missing entity_type"},
      {"missing field", {event("asset", "a1", 1, json{{"media_type", "image"}})}, 11, "Cloud metadata is missing source_id"},
      {"bad media type", {event("asset", "a1", 1, asset_payload("s1", "a.jpg", {{"media_type", "gif"}}))}, 11,
       "Invalid cloud media type"},
      {"unknown source", {event("asset", "a1", 1, asset_payload("s9", "a.jpg"))}, 11,
       "Cloud source has not been replicated yet"},
      {"state of unknown asset", {event("asset_state", "a9", 1, {{"asset_id", "a9"}, {"favorite", 1}})}, 11,
       "Cloud asset is not replicated"},
      {"asset revision 0 in payload", {event("asset", "a1", 1, asset_payload("s1", "a.jpg", {{"revision", 0}}))}, 11,
       ""},
  };
  for (auto& c : cases) {
    const std::string message = apply_error(c.events, c.next);
    if (*c.message) {
      EXPECT_EQ(message, c.message) << c.what;
    }
    EXPECT_EQ(snapshot(), before) << c.what;
    // The applying flag keeps the fenced triggers silent during a page. If a refused page left it
    // at 1, later local writes would go uncaptured.
    EXPECT_EQ(count("SELECT applying FROM cloud_replica_control"), 0) << c.what;
  }

  // A numeric device_id passes; exactly 1250 events are accepted; an equal cursor is fine.
  std::vector<CloudEvent> full;
  // The ids run from a0 to a1249 without repeats, so every event is written and the return value
  // equals the page size.
  for (int i = 0; i < 1250; ++i) {
    full.push_back(event("asset", "a" + std::to_string(i), 1,
                         asset_payload("s1", std::to_string(i) + ".jpg", {{"device_id", 7}})));
  }
  EXPECT_EQ(apply(full, 10), 1250);
  EXPECT_EQ(apply({}, 10), 0);
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 10);
}

// An id that cannot be a locator host must not hold the feed: its events are left out, the
// rest of the page is written and the cursor moves on.
TEST_F(ReplicaTest, EventsNamingAnUnusableAssetIdAreSkippedAndThePageStillApplies) {
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("Trip"))}, 10), 1);
  // 201 and 200 characters sit on either side of the length limit: the first id is skipped below
  // and the second is accepted.
  const std::string too_long(201, 'a');
  const std::string longest(200, 'b');
  // Five of the eight events are skipped: the ids with a slash, with a colon, empty and too long,
  // and the state that names the slashed asset. The two good assets and one state remain, hence 3.
  EXPECT_EQ(apply({event("asset", "a/b", 1, asset_payload("s1", "x.jpg")),
                   event("asset", "", 1, asset_payload("s1", "y.jpg")),
                   event("asset", too_long, 1, asset_payload("s1", "z.jpg")),
                   event("asset", "x:1", 1, asset_payload("s1", "w.jpg")),
                   event("asset_state", "a/b", 1, {{"asset_id", "a/b"}, {"favorite", 1}}),
                   event("asset", "good_1-A", 1, asset_payload("s1", "good.jpg")),
                   event("asset", longest, 1, asset_payload("s1", "long.jpg")),
                   event("asset_state", "good_1-A", 1, {{"asset_id", "good_1-A"}, {"favorite", 1}})},
                  11),
            3);
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 11);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE path = 'zelm-cloud://good_1-A/good.jpg'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 1);
  // Skipped events leave no revision row either: the three rows belong to the two good assets and
  // the one state.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_replica_rows WHERE kind IN ('asset','asset_state')"), 3);
  // The library holds a single folder here, the one of s1, so the query needs no WHERE clause.
  EXPECT_EQ(count("SELECT images_count FROM folders"), 2);
  // The service sending the same bad row again does not stop the next page either.
  EXPECT_EQ(apply({event("asset", "a/b", 2, asset_payload("s1", "x.jpg")),
                   event("asset", "c1", 1, asset_payload("s1", "c.jpg"))},
                  12),
            1);
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 12);
  EXPECT_EQ(count("SELECT images_count FROM folders"), 3);
}

TEST_F(ReplicaTest, APageOvertakenByAnotherPullerIsDroppedButABackwardsAnswerFails) {
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("T"))}, 10), 1);
  const CloudPage overtaken{{event("asset", "a1", 1, asset_payload("s1", "a.jpg"))}, 8, std::nullopt};
  // The last argument is the cursor the page was asked for. An answer of 8 to a request from 5 is
  // a proper step forward, but the stored cursor already stands at 10, so the page is late rather
  // than wrong and is dropped with 0.
  auto dropped = apply_cloud_replica_page(db(), overtaken, std::nullopt, 5);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.value(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 10);
  // The service answering behind the very cursor it was asked for is still an error.
  const CloudPage behind{{}, 9, std::nullopt};
  // Here the request itself went out from 10, so an answer of 9 really goes backwards and is
  // refused.
  auto refused = apply_cloud_replica_page(db(), behind, std::nullopt, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cloud metadata cursor moved backwards");
}

TEST_F(ReplicaTest, StaleEventsAreSkippedAndKindsApplyInDependencyOrder) {
  // The asset comes first in the page, its source second: kind order, not page order.
  ASSERT_EQ(apply({event("asset_state", "a1", 1, {{"asset_id", "a1"}, {"favorite", "1"}}),
                   event("asset", "a1", 3, asset_payload("s1", "a.jpg")), event("source", "s1", 1, source_payload("T"))},
                  1),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 1);
  // Revision 3 equals the stored one, and only a higher revision counts as new. The page is still
  // accepted, so the result is 0 and not an error.
  EXPECT_EQ(apply({event("asset", "a1", 3, asset_payload("s1", "renamed.jpg"))}, 2), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE path LIKE '%renamed%'"), 0);
  EXPECT_EQ(apply({event("asset", "a1", 4, asset_payload("s1", "renamed.jpg"))}, 3), 1);
  // The locator holds the file name, so a rename also rewrites the path of the legacy row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE path = 'zelm-cloud://a1/renamed.jpg'"), 1);
}

TEST_F(ReplicaTest, SourceApplierCreatesHidesAndRevivesTheFolder) {
  // Deleting a source that was never replicated counts as one applied event, but it must not
  // create a folder just to hide it.
  EXPECT_EQ(apply({event("source", "ghost", 1, {{"updated_at", 9}}, "delete")}, 1), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);

  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("Trip")), event("asset", "a1", 1, asset_payload("s1", "a.jpg")),
                   event("asset_state", "a1", 1, {{"asset_id", "a1"}, {"favorite", 1}})},
                  2),
            3);
  // The integer id of the folder is kept for the whole test, because hiding and reviving must both
  // work on this same row.
  const std::int64_t folder = *cloud_legacy_id(db(), "source", "s1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE indexing_status='ready' AND source_uuid='s1' AND detect_faces=1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_sources WHERE id='s1' AND kind='media_store' AND device_id='cloud:onedrive'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_source_cache WHERE source_id='s1' AND inference_mode='local'"), 1);
  EXPECT_EQ(cloud_source_for_folder(db(), folder), "s1");

  // The delete carries only updated_at, and that value becomes the deletion time: 77 turns up as
  // deleted_at below.
  ASSERT_EQ(apply({event("source", "s1", 2, {{"updated_at", 77}}, "delete")}, 3), 1);
  // The folder row is hidden, not deleted, which is how its integer id survives until the source
  // returns. The images and favourite marks under it do go.
  EXPECT_EQ(count("SELECT cloud_hidden FROM folders WHERE id=" + std::to_string(folder)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 0);
  EXPECT_EQ(count("SELECT deleted_at FROM media_sources WHERE id='s1'"), 77);
  EXPECT_EQ(cloud_source_for_folder(db(), folder), std::nullopt);
  // The purge sets the asset's stored revision back to 0. Left at 1, the asset sent again at
  // revision 1 below would be skipped as stale and the revived folder would stay empty.
  EXPECT_EQ(count("SELECT revision FROM cloud_replica_rows WHERE kind='asset' AND id='a1'"), 0);

  // A later upsert brings the folder back under its id; its asset returns at any revision.
  ASSERT_EQ(apply({event("source", "s1", 3, source_payload("Trip")), event("asset", "a1", 1, asset_payload("s1", "a.jpg"))},
                  4),
            2);
  EXPECT_EQ(*cloud_legacy_id(db(), "source", "s1"), folder);
  EXPECT_EQ(count("SELECT cloud_hidden FROM folders WHERE id=" + std::to_string(folder)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE folder_id=" + std::to_string(folder)), 1);
}

TEST_F(ReplicaTest, SourcesSharingAFolderNameStillApply) {
  // A local folder already holds the name in lower case. Since the first source still becomes
  // "Trip (2)", names are compared without regard to case.
  db().execute("INSERT INTO folders (path, name) VALUES ('/photos/trip', 'trip')");
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("Trip")), event("source", "s2", 1, source_payload("Trip"))}, 1),
            2);
  EXPECT_EQ(db().query_text("SELECT name FROM folders WHERE source_uuid='s1'"), "Trip (2)");
  EXPECT_EQ(db().query_text("SELECT name FROM folders WHERE source_uuid='s2'"), "Trip (3)");
  // Only the folder name gets a number; the identity rows keep the display name as the feed sent
  // it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_sources WHERE display_name='Trip'"), 2);
  // A folder keeps its own name through later upserts.
  ASSERT_EQ(apply({event("source", "s1", 2, source_payload("Trip"))}, 2), 1);
  EXPECT_EQ(db().query_text("SELECT name FROM folders WHERE source_uuid='s1'"), "Trip (2)");
}

// The shared name is cut to make room for its number; a cut inside a character would store
// invalid UTF-8, which every JSON writer of the folder list then has to cope with.
TEST_F(ReplicaTest, ASharedLongNameIsCutBetweenCharacters) {
  // The single leading "a" shifts the two-byte characters so that the cut falls inside one. The
  // limit is 200 bytes and " (2)" takes 4, leaving 196: the "a" plus 195 bytes, or 97 and a half
  // é.
  std::string long_name = "a";
  for (int i = 0; i < 150; ++i) long_name += "\xC3\xA9";  // é
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload(long_name)), event("source", "s2", 1, source_payload(long_name))},
                  1),
            2);
  const auto second = db().query_text("SELECT name FROM folders WHERE source_uuid='s2'");
  ASSERT_TRUE(second);
  EXPECT_TRUE(utf8::is_valid(*second)) << *second;
  EXPECT_LE(second->size(), 200u);
  // The cut moves back one byte to 195, so the stored name is 199 bytes long, just under the
  // limit.
  EXPECT_EQ(*second, long_name.substr(0, 195) + " (2)");  // "a" and 97 whole é, not 97 and a half
}

TEST_F(ReplicaTest, AssetApplierWritesLegacyRowsIdentityAndIndexState) {
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("A"))}, 1), 1);
  // Durations are cut toward zero when turned into seconds: 1999 ms gives 1 and -1999 ms gives -1,
  // not -2. A null index status is stored as pending. A captured_at sent as text reaches both
  // tables, while one sent as a number reaches the image row only. A size sent as the text "123"
  // is stored as 123.
  struct Case {
    const char* id;
    json extra;
    const char* check;  // a query that must answer 1
  } cases[] = {
      {"v1", {{"media_type", "video"}, {"duration_ms", 1999}}, "SELECT duration=1 FROM videos WHERE asset_uuid='v1'"},
      {"v2", {{"media_type", "video"}, {"duration_ms", -1999}}, "SELECT duration=-1 FROM videos WHERE asset_uuid='v2'"},
      {"i1", {{"index_status", "ready"}, {"detect_faces", 1}}, "SELECT face_processed=1 FROM images WHERE asset_uuid='i1'"},
      {"i2", {{"index_status", "pending"}, {"detect_faces", 1}}, "SELECT face_processed=0 FROM images WHERE asset_uuid='i2'"},
      {"i3", {{"index_status", nullptr}}, "SELECT status='pending' FROM cloud_asset_index_state WHERE asset_id='i3'"},
      {"i4", {{"captured_at", "1700"}},
       "SELECT i.image_created_at=1700 AND a.captured_at='1700' FROM images i JOIN media_assets a ON a.id=i.asset_uuid "
       "WHERE i.asset_uuid='i4'"},
      {"i5", {{"captured_at", 1700}},
       "SELECT i.image_created_at=1700 AND a.captured_at IS NULL FROM images i JOIN media_assets a ON a.id=i.asset_uuid "
       "WHERE i.asset_uuid='i5'"},
      {"i6", {{"original_size", "123"}, {"fingerprint", "fp"}},
       "SELECT s.size=123 AND i.hash='fp' AND a.capture_source='provider' FROM cloud_asset_index_state s JOIN images i "
       "ON i.asset_uuid=s.asset_id JOIN media_assets a ON a.id=s.asset_id WHERE s.asset_id='i6'"},
  };
  std::int64_t next = 2;
  for (auto& c : cases) {
    ASSERT_EQ(apply({event("asset", c.id, 1, asset_payload("s1", std::string(c.id) + ".bin", c.extra))}, next++), 1)
        << c.id;
    EXPECT_EQ(count(c.check), 1) << c.id;
  }
  // Fenced triggers stayed silent: the identity rows are the replica's own, nothing was captured.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE device_id <> 'cloud:onedrive'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);

  // A delete removes the legacy row and tombstones the asset; a second delete only tombstones.
  const std::int64_t legacy = *cloud_legacy_id(db(), "asset", "i1");
  ASSERT_EQ(apply({event("asset", "i1", 2, asset_payload("s1", "x", {{"updated_at", 50}}), "delete")}, next++), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE asset_uuid='i1'"), 0);
  EXPECT_EQ(count("SELECT deleted_at FROM media_assets WHERE id='i1'"), 50);
  // There is no legacy row left to remove, but the newer revision still moves the deletion time
  // from 50 to 60.
  ASSERT_EQ(apply({event("asset", "i1", 3, asset_payload("s1", "x", {{"updated_at", 60}}), "delete")}, next++), 1);
  EXPECT_EQ(count("SELECT deleted_at FROM media_assets WHERE id='i1'"), 60);
  // Re-created under the same integer id.
  ASSERT_EQ(apply({event("asset", "i1", 4, asset_payload("s1", "back.jpg"))}, next++), 1);
  // The old integer id is reused, so anything that refers to the image by that id points at the
  // same asset again.
  EXPECT_EQ(count("SELECT id FROM images WHERE asset_uuid='i1'"), legacy);
  EXPECT_EQ(count("SELECT deleted_at IS NULL FROM media_assets WHERE id='i1'"), 1);
}

TEST_F(ReplicaTest, FavouriteMarksFollowTheAssetState) {
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("A")), event("asset", "a1", 1, asset_payload("s1", "a.jpg"))}, 1),
            2);
  // The order matters because each case starts from the mark the previous one left. The 0 clears
  // the first mark, and the last payload, which has no favorite key, clears the one set by the
  // text "1".
  const std::pair<json, std::int64_t> cases[] = {
      {{{"asset_id", "a1"}, {"favorite", 1}}, 1},   {{{"asset_id", "a1"}, {"favorite", 0}}, 0},
      {{{"asset_id", "a1"}, {"favorite", "1"}}, 1}, {{{"asset_id", "a1"}}, 0},
  };
  std::int64_t revision = 1;
  for (const auto& [payload, marked] : cases) {
    ASSERT_EQ(apply({event("asset_state", "a1", revision, payload)}, revision + 1), 1);
    ++revision;
    EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), marked) << payload.dump();
  }
  // Never on an asset whose legacy row is gone.
  ASSERT_EQ(apply({event("asset", "a1", 2, asset_payload("s1", "a.jpg"), "delete")}, 20), 1);
  // The state event still counts as applied and returns 1, although no image row is left to carry
  // a mark.
  ASSERT_EQ(apply({event("asset_state", "a1", revision, {{"asset_id", "a1"}, {"favorite", 1}})}, 21), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite_images"), 0);
}

TEST_F(ReplicaTest, AnAssetMovedToAnotherSourceMovesItsRows) {
  ASSERT_EQ(apply({event("source", "s1", 1, source_payload("A")), event("source", "s2", 1, source_payload("B")),
                   event("asset", "a1", 1, asset_payload("s1", "a.jpg"))},
                  1),
            3);
  // The id stays the same and only source_id changes, so the existing image must move to the other
  // folder instead of gaining a second row.
  ASSERT_EQ(apply({event("asset", "a1", 2, asset_payload("s2", "a.jpg"))}, 2), 1);
  const std::int64_t b = *cloud_legacy_id(db(), "source", "s2");
  EXPECT_EQ(count("SELECT folder_id FROM images WHERE asset_uuid='a1'"), b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE id='a1' AND source_id='s2'"), 1);
  // Removing the old source no longer takes the moved asset with it.
  ASSERT_EQ(apply({event("source", "s1", 2, {{"updated_at", 3}}, "delete")}, 3), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE asset_uuid='a1'"), 1);
  EXPECT_EQ(count("SELECT images_count FROM folders WHERE id=" + std::to_string(b)), 1);
}

TEST_F(ReplicaTest, NamespaceChangeAndAccountResetDropTheReplica) {
  // Both rows start at revision 5 so that the revision 1 sent by the new namespace later would be
  // stale if the reset left the old revisions in place.
  ASSERT_EQ(apply({event("source", "s1", 5, source_payload("A")), event("asset", "a1", 5, asset_payload("s1", "a.jpg"))},
                  40, "ns-1"),
            2);
  const std::int64_t folder = *cloud_legacy_id(db(), "source", "s1");
  const std::int64_t image = *cloud_legacy_id(db(), "asset", "a1");
  EXPECT_EQ(db().query_text("SELECT value FROM app_settings WHERE key='cloud_replica_namespace'"), "ns-1");

  // Another namespace: reset, the new namespace stored, 1 returned, none of its events applied.
  EXPECT_EQ(apply({event("source", "s2", 1, source_payload("B"))}, 3, "ns-2"), 1);
  // The cursor is back at 0, so the new namespace is read from its beginning, including the source
  // event just ignored.
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 0);
  EXPECT_EQ(count("SELECT auth_generation FROM cloud_replica_control"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_sources WHERE id='s2'"), 0);
  EXPECT_EQ(count("SELECT cloud_hidden FROM folders WHERE id=" + std::to_string(folder)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(db().query_text("SELECT value FROM app_settings WHERE key='cloud_replica_namespace'"), "ns-2");

  // The new namespace re-sends the rows at lower revisions: they return under their old ids.
  EXPECT_EQ(apply({event("source", "s1", 1, source_payload("A")), event("asset", "a1", 1, asset_payload("s1", "a.jpg"))},
                  2, "ns-2"),
            2);
  EXPECT_EQ(*cloud_legacy_id(db(), "source", "s1"), folder);
  EXPECT_EQ(count("SELECT id FROM images WHERE asset_uuid='a1'"), image);
  EXPECT_EQ(count("SELECT cloud_hidden FROM folders WHERE id=" + std::to_string(folder)), 0);

  // A page fetched under the generation before an account change is dropped.
  const std::int64_t generation = count("SELECT auth_generation FROM cloud_replica_control");
  {
    db::Transaction tx(db());
    // The reset runs inside the caller's transaction, which must be committed for it to last.
    reset_cloud_replica(db());
    tx.commit();
  }
  // The generation was read before the reset, so it no longer matches. The page is dropped with 0,
  // and its cursor 9 is not stored either.
  EXPECT_EQ(apply({event("source", "s3", 1, source_payload("C"))}, 9, std::nullopt, generation), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_sources WHERE id='s3'"), 0);
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 0);
  // An account reset clears the stored namespace, unlike the namespace change above, which
  // replaces it with the new one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key='cloud_replica_namespace'"), 0);
}

// The folder counts the apply keeps incrementally equal a full recount after any mix of pages,
// moves, purges, resets and the folder counters' own passes.
TEST_F(ReplicaTest, IncrementalCountsMatchTheFullRecount) {
  // The fixed seed repeats the same walk on every run, so a failure in a given round can be
  // reproduced.
  std::mt19937 random(1234);
  std::map<std::string, std::int64_t> revisions;
  // Revisions only rise, even across refused pages and resets, so no event of the walk is skipped
  // as stale. Sources use keys with an "s:" prefix to keep their numbers apart from those of the
  // assets.
  auto next_revision = [&](const std::string& key) { return ++revisions[key]; };
  std::int64_t sequence = 0;
  const std::vector<std::string> sources = {"s1", "s2", "s3"};
  for (const auto& s : sources) ASSERT_EQ(apply({event("source", s, next_revision("s:" + s), source_payload(s))}, ++sequence), 1);

  // All folders are flattened into one vector of four numbers each, in id order, so a single
  // comparison covers them and also notices an added or missing folder.
  auto counts = [&] {
    std::vector<std::int64_t> out;
    auto query = db().prepare("SELECT id, images_count, videos_count, indexed_count FROM folders ORDER BY id");
    while (query.step()) {
      for (int c = 0; c < 4; ++c) out.push_back(query.column_int64(c));
    }
    return out;
  };
  std::int64_t most_images = 0;
  int applied = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<CloudEvent> page;
    for (int i = 0; i < 12; ++i) {
      const std::string asset = "a" + std::to_string(random() % 40);
      const std::string source = sources[random() % sources.size()];
      // Of ten values, 0 to 6 upsert an asset, 7 and 8 delete one, and 9 upserts or deletes a
      // source. With 40 assets and 12 events a page, the same asset can appear twice in one page.
      const int action = static_cast<int>(random() % 10);
      json payload = asset_payload(source, asset + ".jpg",
                                   {{"media_type", random() % 3 == 0 ? "video" : "image"},
                                    {"index_status", random() % 2 ? "ready" : "pending"}});
      // An asset keeps its media type for life; the feed never changes it.
      payload["media_type"] = (std::hash<std::string>{}(asset) % 3 == 0) ? "video" : "image";
      if (action < 7) {
        page.push_back(event("asset", asset, next_revision(asset), payload));
      } else if (action < 9) {
        page.push_back(event("asset", asset, next_revision(asset), payload, "delete"));
      } else {
        const std::string s = sources[random() % sources.size()];
        page.push_back(event("source", s, next_revision("s:" + s), source_payload(s), random() % 2 ? "upsert" : "delete"));
      }
    }
    // Called directly and not through apply, because a refused page is a normal outcome of this
    // walk and must not fail the test.
    auto written = apply_cloud_replica_page(db(), CloudPage{page, ++sequence, std::nullopt}, std::nullopt);
    if (!written.ok()) {
      // An asset of a source not replicated yet (or hidden and revived later): the page is refused.
      ASSERT_EQ(written.error().message(), "Cloud source has not been replicated yet");
      // A refused page leaves the stored cursor alone, so the local number steps back with it and
      // the next page uses the same value.
      --sequence;
    } else {
      ++applied;
    }
    most_images = std::max(most_images, count("SELECT MAX(images_count) FROM folders"));
    // Resuming the pending indexing queues update_counts for every folder, OneDrive folders too;
    // they keep the counts the replica gave them.
    if (round % 5 == 4) {
      auto folders = db().prepare("SELECT id FROM folders");
      while (folders.step()) {
        const std::int64_t folder = folders.column_int64(0);
        // Both calls go through the library directory and not this connection. They must succeed
        // without touching the replica's numbers; if the added 1 stuck, the comparison with the
        // recount at the end of the round would differ.
        ASSERT_TRUE(folders::update_counts(dir.path(), folder)) << "folder " << folder;
        ASSERT_TRUE(folders::add_to_indexed_count(dir.path(), folder, 1, "test", {})) << "folder " << folder;
      }
    }
    // This happens after rounds 19, 39 and 59. The reset hides the sources and puts the cursor at
    // 0, so the local sequence restarts and the sources are sent again; otherwise the asset pages
    // that follow would be refused.
    if (round % 20 == 19) {
      db::Transaction tx(db());
      reset_cloud_replica(db());
      tx.commit();
      sequence = 0;
      for (const auto& s : sources) ASSERT_EQ(apply({event("source", s, next_revision("s:" + s), source_payload(s))}, ++sequence), 1);
    }
    // Taken before the recount, which overwrites the same columns. Undoing the recount matters as
    // well: kept, it would repair a small drift each round and hide an error that builds up.
    const auto incremental = counts();
    {
      db::Transaction tx(db());
      recount_all_cloud_folders(db());
      EXPECT_EQ(counts(), incremental) << "round " << round;
    }  // rolled back: the next round goes on from the incremental numbers
  }
  // The walk really exercised the counts.
  EXPECT_GT(most_images, 3);
  EXPECT_GT(applied, 40);
}

TEST_F(ReplicaTest, TheFenceCoversVideosAndEveryFencedTriggerReparses) {
  // The flag is raised by hand to stand in for a page being applied, so plain inserts show whether
  // the triggers respect it.
  db().execute("UPDATE cloud_replica_control SET applying = 1 WHERE id = 1");
  db().execute("INSERT INTO folders (path) VALUES ('/replica')");
  // Read straight after the folder insert, because the next insert on this connection changes the
  // last row id.
  const std::int64_t folder = db().last_insert_rowid();
  db().execute("INSERT INTO videos (path, folder_id, hash) VALUES ('zelm-cloud://v/x.mp4', ?1, 'h')", folder);
  db().execute("INSERT INTO images (path, folder_id, hash) VALUES ('zelm-cloud://i/x.jpg', ?1, 'h')", folder);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_sources WHERE locator='/replica'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  db().execute("UPDATE cloud_replica_control SET applying = 0 WHERE id = 1");

  // Every stored trigger text is accepted again by the parser when it is re-created.
  std::vector<std::pair<std::string, std::string>> triggers;
  {
    // The list is copied out first, so the query has finished with sqlite_master before the loop
    // starts dropping and creating triggers.
    auto query = db().prepare("SELECT name, sql FROM sqlite_master WHERE type='trigger'");
    while (query.step()) triggers.emplace_back(query.column_text(0), query.column_text(1));
  }
  ASSERT_FALSE(triggers.empty());
  // The transaction is never committed, so the dropped and re-created triggers are rolled back at
  // the end of the test.
  db::Transaction tx(db());
  for (const auto& [name, sql] : triggers) {
    // SQLite parses a trigger's text when it is created, so a stored text it cannot read back
    // throws here, and the name shows which trigger it was.
    EXPECT_NO_THROW(db().execute_batch("DROP TRIGGER \"" + name + "\"; " + sql)) << name;
  }
}

}  // namespace
}  // namespace kestrova
