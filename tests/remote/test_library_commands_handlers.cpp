// Payload readers, the lookups of stable ids, and the collection, favourite, group and
// duplicate handlers as library commands run them.
#include <gtest/gtest.h>

#include <cmath>

#include "library_commands_fixture.h"
#include "remote/library_command_readers.h"

namespace kestrova::test {
namespace {

using nlohmann::json;

// Runs the body and hands back the text of the CommandFailure it throws, so a test can compare
// messages with EXPECT_EQ. A body that throws nothing yields a fixed phrase that matches none of
// the expected errors, so a missing failure shows up as a mismatch. Exceptions of other types are
// not caught here and fail the test through gtest.
template <typename Body>
std::string failure_of(Body&& body) {
  try {
    body();
  } catch (const remote::CommandFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

// The table drives each reader with bad payloads and compares the exact message; the lines after
// it check the values that good payloads yield. The messages are compared in full, so rewording
// one in the readers breaks its row here.
TEST(LibraryCommandReaders, EachReaderNamesTheFaultOfItsKey) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* error;
  };
  // The number is 2^63, one more than the largest signed 64-bit integer. JSON parsing keeps it as
  // an unsigned integer, so it passes as a non-negative integer and must be refused for its size
  // instead, which is a different message from the one for -1 or 5.0.
  const json big = json::parse("{\"limit\": 9223372036854775808, \"offset\": 9223372036854775808}");
  const Case cases[] = {
      {"blank text", [] { remote::required_string_field({{"name", " \t "}}, "name"); }, "command payload requires name"},
      {"text not a string", [] { remote::required_string_field({{"name", 3}}, "name"); }, "command payload requires name"},
      {"payload not an object", [] { remote::required_string_field(json::array({"name"}), "name"); },
       "command payload requires name"},
      {"asset ids absent", [] { remote::asset_ids_field(json::object()); }, "command payload requires asset_ids"},
      {"asset ids null", [] { remote::asset_ids_field({{"asset_ids", nullptr}}); }, "command payload requires asset_ids"},
      {"asset ids empty", [] { remote::asset_ids_field({{"asset_ids", json::array()}}); }, "asset_ids must not be empty"},
      {"asset id a number", [] { remote::asset_ids_field({{"asset_ids", {"a", 1}}}); }, "asset_ids must contain strings"},
      {"limit zero", [] { remote::limit_field({{"limit", 0}}); }, "command payload limit must be between 1 and 100"},
      {"limit 101", [] { remote::limit_field({{"limit", 101}}); }, "command payload limit must be between 1 and 100"},
      {"limit negative", [] { remote::limit_field({{"limit", -1}}); }, "command payload limit must be a non-negative integer"},
      {"limit float", [] { remote::limit_field({{"limit", 5.0}}); }, "command payload limit must be a non-negative integer"},
      {"limit null", [] { remote::limit_field({{"limit", nullptr}}); }, "command payload limit must be a non-negative integer"},
      {"limit huge", [&] { remote::limit_field(big); }, "command payload limit is too large"},
      {"offset huge", [&] { remote::offset_field(big); }, "command payload offset is too large"},
      {"offset text", [] { remote::offset_field({{"offset", "3"}}); }, "command payload offset must be a non-negative integer"},
      {"bound fraction", [] { remote::optional_integer_field({{"start", 1.5}}, "start"); }, "start must be an integer or null"},
      {"bound boolean", [] { remote::optional_integer_field({{"start", true}}, "start"); }, "start must be an integer or null"},
  };
  // The row's name is printed on a mismatch, and EXPECT rather than ASSERT lets the remaining rows
  // run after one fails.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.read), c.error) << c.name;

  // A text field is trimmed at both ends before it is returned, which is also why the blank text
  // above counts as missing.
  EXPECT_EQ(remote::required_string_field({{"name", "  Trip \n"}}, "name"), "Trip");
  // Asset ids, unlike text fields, come back exactly as sent: no trimming, no removal of repeats
  // or empty strings, and the order is kept.
  EXPECT_EQ(remote::asset_ids_field({{"asset_ids", {" a", "a", ""}}}), (std::vector<std::string>{" a", "a", ""}));
  // An absent limit means 20, while an explicit null is refused in the table above. Both ends of 1
  // to 100 are allowed.
  EXPECT_EQ(remote::limit_field(json::object()), 20);
  EXPECT_EQ(remote::limit_field({{"limit", 100}}), 100);
  EXPECT_EQ(remote::offset_field(json::object()), 0);
  // An offset has no cap of 100 as a limit has; it is refused as too large when it does not fit a
  // signed 64-bit integer.
  EXPECT_EQ(remote::offset_field({{"offset", 5000}}), 5000);
  EXPECT_EQ(remote::optional_integer_field({{"start", nullptr}}, "start"), std::nullopt);
  // Bounds may be negative, unlike limit and offset.
  EXPECT_EQ(remote::optional_integer_field({{"start", -7}}, "start"), -7);
}

TEST(LibraryCommandReaders, LookupsFindOnlyLiveLocalObjects) {
  CommandLibrary lib;
  const auto image = lib.image_asset("a.jpg");
  auto conn = lib.db();
  const auto target = remote::load_asset_target(conn, image);
  EXPECT_EQ(target.media_type, "image");
  EXPECT_EQ(target.folder_id, lib.folder);

  // The row stays in the table and just gets a deletion time. The lookup must treat it like an id
  // that was never there, so both cases give the same message.
  conn.execute("UPDATE media_assets SET deleted_at = 1 WHERE id = ?1", image);
  EXPECT_EQ(failure_of([&] { remote::load_asset_target(conn, image); }),
            "asset " + image + " is not available on this device: no matching row");
  EXPECT_EQ(failure_of([&] { remote::load_asset_target(conn, "nope"); }),
            "asset nope is not available on this device: no matching row");
  EXPECT_EQ(failure_of([&] { remote::source_legacy_folder(conn, "nope"); }),
            "source nope is not available on this device: no matching row");
  EXPECT_EQ(remote::source_legacy_folder(conn, lib.source()), lib.folder);
  // A table the resolver does not accept gets its own message, distinct from the one for a missing
  // row in an accepted table, as the next check shows.
  EXPECT_EQ(failure_of([&] { remote::resolve_library_object(conn, "images", "id", "1"); }),
            "invalid library object table");
  EXPECT_EQ(failure_of([&] { remote::resolve_library_object(conn, "collections", "collection_uuid", "c"); }),
            "collections object c does not exist: no matching row");
}

TEST(CollectionCommands, CreateAddRemoveAndDelete) {
  CommandLibrary lib;
  const auto image = lib.image_asset("a.jpg");
  const auto video = lib.asset_of_video(lib.add_video("b.mp4"));
  // The id is sent with spaces around it; the result below shows that it is trimmed before it is
  // stored and reported.
  const json create = {{"collection_id", " c-1 "}, {"source_id", lib.source()}, {"name", "Best"},
                       {"asset_ids", {image, video}}};
  const auto created = lib.done("collection.create", create, "cmd-1");
  ASSERT_TRUE(created.succeeded) << created.error.value_or("");
  EXPECT_EQ(created.result, json({{"collection_id", "c-1"}}));
  // Pictures and videos of a collection sit in separate tables, so one mixed list of two assets
  // must give one row in each.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_images WHERE is_removed = 0"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_videos"), 1);

  // Same stable id again: the same row.
  lib.done("collection.create", {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "X"}}, "cmd-2");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collections"), 1);

  // The same video is listed twice. The repeat has nothing left to remove and must not fail the
  // command.
  EXPECT_TRUE(lib.done("collection.remove_assets", {{"collection_id", "c-1"}, {"asset_ids", {video, video}}}, "cmd-3")
                  .succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_videos"), 0);

  // The collection does not exist either, yet the error is about the confirmation: that is checked
  // before the collection is looked up.
  EXPECT_EQ(lib.done("collection.delete", {{"collection_id", "missing"}, {"confirm_delete", false}}, "cmd-4").error,
            "collection deletion was not confirmed");
  // Confirmation must be the JSON boolean true; the text "true" does not count.
  EXPECT_EQ(lib.done("collection.delete", {{"collection_id", "c-1"}, {"confirm_delete", "true"}}, "cmd-5").error,
            "collection deletion was not confirmed");
  EXPECT_TRUE(lib.done("collection.delete", {{"collection_id", "c-1"}, {"confirm_delete", true}}, "cmd-6").succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collections"), 0);
  // There is no is_removed filter here, so the member rows themselves must be gone, not just
  // marked as removed.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_images"), 0);
}

TEST(CollectionCommands, AnAssetOfAnotherSourceRollsBackTheWholeCommand) {
  CommandLibrary lib;
  const auto mine = lib.image_asset("a.jpg");
  const auto other_folder =
      testing_support::insert_folder(lib.library_dir(), (lib.dir.path() / "other").string(), "Other");
  // The picture is inserted directly under the second folder; RETURNING hands back its row id,
  // which is then turned into an asset id.
  const auto other_image = lib.db()
                               .query_int64("INSERT INTO images (path, folder_id, hash) VALUES ('/o/x.jpg', ?1, 'hx') "
                                            "RETURNING id",
                                            other_folder)
                               .value();
  const auto theirs = lib.asset_of_image(other_image);
  const auto failed = lib.done(
      "collection.create",
      {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "Best"}, {"asset_ids", {mine, theirs}}},
      "cmd-1");
  EXPECT_EQ(failed.error, "asset /o/x.jpg belongs to a different media source");
  // The valid asset comes first in the list, so work done before the second one is refused must be
  // undone too: neither the collection nor its first member may remain.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collections"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_images"), 0);

  const auto favourite = lib.done("media.set_favorite", {{"asset_ids", {mine, theirs}}, {"favorite", true}}, "cmd-2");
  EXPECT_EQ(favourite.error, "all assets must belong to the same folder/source");
  // The first asset alone would have been a valid favourite, so a count of 0 shows that the
  // command does not apply part of its list.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM favorite_images"), 0);

  const auto distinct = lib.done("duplicates.mark_distinct", {{"asset_ids", {mine, theirs}}}, "cmd-3");
  EXPECT_EQ(distinct.error, "All selected assets must belong to the same Zelm folder/source");
}

TEST(FavoriteCommands, CountsOnlyMarksThatChange) {
  CommandLibrary lib;
  const auto a = lib.image_asset("a.jpg");
  const auto b = lib.image_asset("b.jpg");
  const auto v = lib.asset_of_video(lib.add_video("c.mp4"));
  lib.done("media.set_favorite", {{"asset_ids", {a}}, {"favorite", true}}, "cmd-1");
  // Of the three assets, a is already a favourite from the first command, so changed is 2 while
  // the result still lists all three ids.
  const auto second = lib.done("media.set_favorite", {{"asset_ids", {a, b, v}}, {"favorite", true}}, "cmd-2");
  ASSERT_TRUE(second.succeeded) << second.error.value_or("");
  EXPECT_EQ(second.result, json({{"asset_ids", {a, b, v}}, {"changed", 2}, {"favorite", true}}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM favorite_videos"), 1);

  // The limit counts ids as sent, not distinct ones: 101 copies of a single id are refused.
  std::vector<std::string> many(101, a);
  EXPECT_EQ(lib.done("media.set_favorite", {{"asset_ids", many}, {"favorite", false}}, "cmd-3").error,
            "at most 100 assets may be changed per command");
  // With 100 copies the command passes. The asset has one mark to lose, so changed is 1, not 100.
  many.resize(100);
  const auto hundred = lib.done("media.set_favorite", {{"asset_ids", many}, {"favorite", false}}, "cmd-4");
  EXPECT_EQ(hundred.result->at("changed"), 1);
  EXPECT_EQ(lib.done("media.set_favorite", {{"asset_ids", {"gone"}}, {"favorite", true}}, "cmd-5").error,
            "asset gone is not available on this device: no matching row");
}

// Each component is 1/sqrt(1152), so the squares add up to 1 when n is 1152. With n = 1151 they
// add up to 1151/1152, about 0.9991, so such a vector is wrong in its length and very nearly
// normalized.
std::vector<double> unit_vector(std::size_t n) {
  return std::vector<double>(n, 1.0 / std::sqrt(1152.0));
}

TEST(GroupCommands, CreateAndEditAGroup) {
  CommandLibrary lib;
  const auto image = lib.image_asset("a.jpg");
  // asset_ids is null here on purpose: null is refused, whereas leaving the key out, as done
  // further down, is allowed.
  const json create = {{"group_id", "g-1"}, {"source_id", lib.source()}, {"name", "Trip"}, {"asset_ids", nullptr}};
  EXPECT_EQ(lib.done("group.create", create, "cmd-0").error, "command payload requires asset_ids");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups"), 0);

  json with_members = create;
  with_members["asset_ids"] = {image};
  ASSERT_TRUE(lib.done("group.create", with_members, "cmd-1").succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM group_images WHERE is_removed = 0"), 1);
  json again = create;
  again.erase("asset_ids");
  ASSERT_TRUE(lib.done("group.create", again, "cmd-2").succeeded);
  // The repeated g-1 leads to the existing group, not to a second row.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups"), 1);

  EXPECT_TRUE(lib.done("group.rename", {{"group_id", "g-1"}, {"name", "Holiday"}}, "cmd-3").succeeded);
  EXPECT_EQ(lib.db().query_text("SELECT name FROM groups"), "Holiday");

  EXPECT_TRUE(
      lib.done("group.update_dates", {{"group_id", "g-1"}, {"start_timestamp", 10}, {"end_timestamp", 20}}, "cmd-4")
          .succeeded);
  EXPECT_EQ(lib.count("SELECT end_timestamp FROM groups"), 20);
  // An explicit null clears a bound. A missing key is an error instead, as the next check shows,
  // so a sender cannot wipe a bound by forgetting it.
  EXPECT_TRUE(
      lib.done("group.update_dates", {{"group_id", "g-1"}, {"start_timestamp", nullptr}, {"end_timestamp", nullptr}},
               "cmd-5")
          .succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups WHERE start_timestamp IS NULL AND end_timestamp IS NULL"), 1);
  EXPECT_EQ(lib.done("group.update_dates", {{"group_id", "g-1"}, {"end_timestamp", 5}}, "cmd-6").error,
            "start_timestamp is required for update_dates; pass null to remove the bound");
  EXPECT_EQ(
      lib.done("group.update_dates", {{"group_id", "g-1"}, {"start_timestamp", 1.5}, {"end_timestamp", 5}}, "cmd-7")
          .error,
      "start_timestamp must be an integer or null");

  EXPECT_TRUE(lib.done("group.remove_assets", {{"group_id", "g-1"}, {"asset_ids", {image}}}, "cmd-8").succeeded);
  // Counts members not marked as removed, so it holds whether the row is deleted or merely marked.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM group_images WHERE is_removed = 0"), 0);

  // The number 1 is no confirmation either.
  EXPECT_EQ(lib.done("group.delete", {{"group_id", "g-1"}, {"confirm_delete", 1}}, "cmd-9").error,
            "group deletion was not confirmed");
  EXPECT_TRUE(lib.done("group.delete", {{"group_id", "g-1"}, {"confirm_delete", true}}, "cmd-10").succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM groups"), 0);
}

TEST(GroupCommands, KeywordsCheckTheirEmbeddingAndTheirGroup) {
  CommandLibrary lib;
  // Both groups must exist, so that the later removal through g-2 fails over who owns the keyword
  // and not over a missing group.
  for (const char* uuid : {"g-1", "g-2"})
    lib.done("group.create", {{"group_id", uuid}, {"source_id", lib.source()}, {"name", uuid}}, std::string("c-") + uuid);

  json bad_type = unit_vector(1152);
  // The bad value sits in the last place, so a check that stops early would miss it.
  bad_type[1151] = "x";
  json short_by_one = unit_vector(1151);
  struct Case {
    const char* name;
    json embedding;
    const char* error;
  };
  const Case cases[] = {
      {"absent", nullptr, "embedding is required"},
      {"zeros", std::vector<double>(1152, 0.0), "embedding must be normalized"},
      {"1151 values", short_by_one, "embedding must contain 1152 values"},
      {"a string, tested before the length", [] {
         // This vector is wrong twice, with 10 values and a string among them. The expected
         // message fixes the order: element types are checked before the length.
         json v = unit_vector(10);
         v[3] = "x";
         return v;
       }(), "embedding must contain finite numbers"},
      {"a string at the end", bad_type, "embedding must contain finite numbers"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json payload = {{"group_id", "g-1"}, {"keyword", "beach"}};
    // A null in the table stands for leaving the key out of the payload altogether.
    if (!c.embedding.is_null()) payload["embedding"] = c.embedding;
    EXPECT_EQ(lib.done("group.add_keyword", payload, "k-" + std::to_string(++n)).error, c.error) << c.name;
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM group_keywords"), 0);

  const auto added =
      lib.done("group.add_keyword", {{"group_id", "g-1"}, {"keyword", "beach"}, {"embedding", unit_vector(1152)}}, "add");
  ASSERT_TRUE(added.succeeded) << added.error.value_or("");
  const auto keyword = added.result->at("keyword_id").get<std::int64_t>();
  // 4608 is 1152 values of 4 bytes each: the doubles of the payload are stored in 32 bits apiece.
  EXPECT_EQ(lib.count("SELECT length(vector) FROM group_keywords"), 4608);

  EXPECT_EQ(lib.done("group.remove_keyword", {{"group_id", "g-2"}, {"keyword_id", keyword}}, "rm-1").error,
            "group keyword belongs to a different group");
  // -4 is a proper integer, so it gets as far as the lookup and fails there; the text "1" below is
  // treated as if no id had been given.
  EXPECT_EQ(lib.done("group.remove_keyword", {{"group_id", "g-1"}, {"keyword_id", -4}}, "rm-2").error,
            "group keyword -4 does not exist: no matching row");
  EXPECT_EQ(lib.done("group.remove_keyword", {{"group_id", "g-1"}, {"keyword_id", "1"}}, "rm-3").error,
            "keyword_id is required");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM group_keywords"), 1);
  const auto removed = lib.done("group.remove_keyword", {{"group_id", "g-1"}, {"keyword_id", keyword}}, "rm-4");
  EXPECT_EQ(removed.result, json({{"group_id", "g-1"}, {"keyword_id", keyword}}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM group_keywords"), 0);
}

TEST(DuplicateCommands, MarkDistinctTakesImagesOutOfTheirSets) {
  CommandLibrary lib;
  const auto a = lib.add_image("a.jpg", 0.1f, false);
  const auto b = lib.add_image("b.jpg", 0.1f, false);
  // Both pictures go into cluster 1 of the folder; ?1 is bound once and used in both rows.
  lib.db().execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, 1, ?2), (?1, 1, ?3)",
                   lib.folder, a, b);
  const auto video = lib.asset_of_video(lib.add_video("c.mp4"));
  // The list starts with a valid picture, and the count below shows that it was not taken out
  // before the video was refused.
  EXPECT_EQ(lib.done("duplicates.mark_distinct", {{"asset_ids", {lib.asset_of_image(a), video}}}, "cmd-1").error,
            "duplicate candidates currently contain images only");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM duplicate_items"), 2);

  const auto done = lib.done("duplicates.mark_distinct", {{"asset_ids", {lib.asset_of_image(a)}}}, "cmd-2");
  EXPECT_EQ(done.result, json({{"asset_ids", {lib.asset_of_image(a)}}, {"operation", "duplicates.mark_distinct"}}));
  // Reads the image id of the remaining row: only a was named, so b must still be there, though
  // its set now has no other member.
  EXPECT_EQ(lib.count("SELECT image_id FROM duplicate_items"), b);
}

}  // namespace
}  // namespace kestrova::test
