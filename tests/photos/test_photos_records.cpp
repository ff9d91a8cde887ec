// The Photos bridge, its error record, the bridge records and the pure naming rules.
#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "photos/photos_bridge.h"
#include "photos/photos_cache.h"
#include "photos/photos_records.h"
#include "photos/photos_scan.h"

namespace kestrova::photos {
namespace {
using nlohmann::json;

// With a null bridge installed, a status request still gets an answer, so a caller can ask about
// support without handling an exception; the other requests tried here throw.
TEST(PhotosBridge, UnsupportedBridgeAnswersOnlyStatusExactly) {
  install_photos_bridge(nullptr);
  EXPECT_EQ(photos_bridge_request({{"action", "status"}}), json({{"supported", false}, {"authorization", "not_determined"}}));
  // The action is matched exactly: a different case, a missing action and a numeric one get the
  // same platform refusal as real requests, not a parse or type error.
  const json refused[] = {json{{"action", "STATUS"}}, json::object(), json{{"action", 1}}, json{{"action", "albums"}},
                          json{{"action", "export"}, {"asset_id", "x"}}};
  for (const auto& request : refused) {
    try {
      (void)photos_bridge_request(request);
      // Reached only when the request did not throw. The failure is not fatal, so the remaining
      // requests are still tried.
      ADD_FAILURE() << request.dump();
    } catch (const PhotosError& e) {
      EXPECT_STREQ(e.what(), "Apple Photos is available on macOS only") << request.dump();
      EXPECT_EQ(e.code(), std::optional<std::string>("unsupported_platform"));
    }
  }
}

// The causes follow the message from the outermost to the innermost, joined with a colon and a
// space. An error built without a code leaves the record's code empty.
TEST(PhotosBridge, ErrorRecordJoinsCausesAndHasNoCode) {
  const AppError error = apple_photos_error(PhotosError("outer", {"middle", "inner"}));
  EXPECT_EQ(error, (AppError{std::nullopt, "apple_photos", "outer: middle: inner", "Try again"}));
}

// Gives the same raw text for any request, so what is under test is how photos_bridge_request
// parses a reply.
class TextBridge final : public PhotosBridge {
 public:
  explicit TextBridge(std::string text) : text_(std::move(text)) {}
  BridgeOutcome request(const json&) override { return text_; }

 private:
  std::string text_;
};

// The three replies are a repeated key, text after the closing brace, and a valid array where an
// object is needed. A lenient parser would let the first one through.
TEST(PhotosBridge, RepliesAreReadStrictly) {
  for (const char* text : {R"({"assets": [], "assets": []})", R"({"a": 1} x)", "[1]"}) {
    install_photos_bridge(std::make_shared<TextBridge>(text));
    EXPECT_THROW((void)photos_bridge_request({{"action", "scan"}}), PhotosError) << text;
  }
  // The installed bridge outlives the test, so the null one is put back for whatever runs next in
  // this process.
  install_photos_bridge(nullptr);
}

// A valid record with every optional field filled in, used as the base for single changes. One
// time is an integer and the other a fraction, because both number forms must decode.
json full_asset() {
  return {{"id", "A1"},         {"media_type", "image"}, {"filename", "a.jpg"}, {"created_at", 1700000000},
          {"modified_at", 1.5}, {"width", 10},          {"height", 20},       {"duration_ms", 5},
          {"latitude", 1.25},   {"longitude", -2.5},    {"favorite", true},   {"is_live_photo", true},
          {"albums", json::array({{{"id", "L"}, {"title", "Trip"}}})}};
}

TEST(PhotosRecords, DecodesObjectsAndArrays) {
  json extra = full_asset();
  // Unknown keys are ignored whatever their value, here an array and a null.
  extra["unknown"] = json::array({1, 2});
  extra["other"] = nullptr;
  auto full = decode_asset(extra);
  ASSERT_TRUE(full) << full.error().full_text();
  EXPECT_EQ(full->created_at, std::optional<double>(1700000000.0));
  EXPECT_EQ(full->albums, (std::vector<Album>{{"L", "Trip"}}));
  EXPECT_TRUE(full->favorite);

  // Five fields are enough: absent times and coordinates become empty, the duration 0, the flags
  // false and the album list empty.
  auto minimal = decode_asset({{"id", "A"}, {"media_type", "video"}, {"filename", "v"}, {"width", 1}, {"height", 2}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Asset{"A", "video", "v", {}, {}, 1, 2, 0, {}, {}, false, false, {}}));

  // The array form goes by position, in the order of the Asset members. Ten elements suffice, as
  // the two flags and the albums may be left off the end; null stands for an absent time or
  // coordinate.
  auto array = decode_asset(json::array({"A", "image", "f", nullptr, 2.0, 3, 4, 0, nullptr, nullptr}));
  ASSERT_TRUE(array) << array.error().full_text();
  EXPECT_EQ(array->modified_at, std::optional<double>(2.0));
  // With all thirteen elements given, an album may itself be an array of id and title.
  auto album_array = decode_asset(json::array({"A", "image", "f", nullptr, nullptr, 3, 4, 0, nullptr, nullptr, false,
                                               false, json::array({json::array({"L", "T"})})}));
  ASSERT_TRUE(album_array);
  EXPECT_EQ(album_array->albums, (std::vector<Album>{{"L", "T"}}));
}

TEST(PhotosRecords, RefusesBadValuesNamingTheField) {
  struct Case {
    const char* name;
    json value;
    std::string expected;  // a part of the failure text
  };
  // Both helpers change one field of a valid record, so a refusal can only come from that field.
  auto with = [](const char* key, json v) {
    json a = full_asset();
    a[key] = std::move(v);
    return a;
  };
  auto without = [](const char* key) {
    json a = full_asset();
    a.erase(key);
    return a;
  };
  // A number's written type counts: 1.0 and 1e3 are floats and fail as a type, while -1 is an
  // integer and fails as a value. Arrays of 9 and 14 elements lie just outside the accepted 10 to
  // 13.
  const Case cases[] = {
      {"negative width", with("width", -1), "invalid value for `width`"},
      {"float width", with("width", 1.0), "invalid type for `width`"},
      {"exponent height", with("height", 1e3), "invalid type for `height`"},
      {"null duration", with("duration_ms", nullptr), "invalid type for `duration_ms`"},
      {"null favorite", with("favorite", nullptr), "invalid type for `favorite`"},
      {"numeric id", with("id", 7), "invalid type for `id`"},
      {"missing filename", without("filename"), "missing field `filename`"},
      {"album without title", with("albums", json::array({{{"id", "L"}}})), "missing field `title`"},
      {"nine elements", json::array({"A", "image", "f", nullptr, nullptr, 3, 4, 0, nullptr}), "invalid length 9"},
      {"fourteen elements",
       json::array({"A", "image", "f", nullptr, nullptr, 3, 4, 0, nullptr, nullptr, false, false, json::array(), 1}),
       "invalid length 14"},
      {"a string", "asset", "invalid type"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_asset(c.value);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().full_text().find(c.expected), std::string::npos) << c.name << ": " << decoded.error().full_text();
  }
  // A repeated key is caught while parsing, before any asset is decoded, so the missing fields
  // play no part in the message.
  auto parsed = strict_json::parse(R"({"id": "a", "id": "b", "media_type": "image"})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().full_text(), "duplicate field `id`");
}

// Decoding a list is all or nothing: the valid records around a bad one are not returned. Null is
// a failure, not an empty list.
TEST(PhotosRecords, OneBadElementYieldsNoAssets) {
  EXPECT_FALSE(decode_assets(json::array({full_asset(), json{{"id", 7}}, full_asset()})));
  EXPECT_FALSE(decode_assets(nullptr));
  auto two = decode_assets(json::array({full_asset(), full_asset()}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

// Elements with a numeric id and elements that are no objects are skipped, and the first match
// wins over a later duplicate. Ids are case-sensitive, and a value that is not an array finds
// nothing.
TEST(PhotosRecords, FindAlbumByIdPassesOverNonMatchingElements) {
  const json albums = json::array({{{"id", 5}, {"title", "number"}}, "text", {{"id", "x"}, {"title", "second"}},
                                   {{"id", "x"}, {"title", "third"}}});
  const json* found = find_album_by_id(albums, "x");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["title"], "second");
  EXPECT_EQ(find_album_by_id(albums, "X"), nullptr);
  EXPECT_EQ(find_album_by_id(json::object(), "x"), nullptr);
}

// Whole numbers keep a trailing ".0". The exponent form starts at 1e16, so 9999999999999998.0, the
// nearest double below it, is still written out; on the small side 1e-4 is written out and 1.5e-5
// is not.
TEST(PhotosNaming, RevisionTimeTextIsTheShortestRoundTripForm) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {1700000000.0, "Some(1700000000.0)"}, {1e16, "Some(1e16)"},   {1.5e-5, "Some(1.5e-5)"},
      {std::nullopt, "None"},               {0.1, "Some(0.1)"},     {1e-4, "Some(0.0001)"},
      {9999999999999998.0, "Some(9999999999999998.0)"}, {-2.5, "Some(-2.5)"}, {0.0, "Some(0.0)"},
      {1.2345e20, "Some(1.2345e20)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(photos_revision_time_text(value), text);
}

TEST(PhotosNaming, RevisionChangesOnlyWithContentFields) {
  Asset a{"id", "image", "a.jpg", 1.0, 2.0, 10, 20, 0, {}, {}, false, false, {}};
  const std::string base = photos_asset_revision(a);
  EXPECT_EQ(base.size(), 64u);
  Asset renamed = a;
  renamed.filename = "b.jpg";
  renamed.favorite = true;
  EXPECT_EQ(photos_asset_revision(renamed), base);
  Asset modified = a;
  // Losing the modification time counts as a change, whereas the new name and the favourite flag
  // above do not.
  modified.modified_at.reset();
  EXPECT_NE(photos_asset_revision(modified), base);
  EXPECT_NE(photos_asset_key(1, a), photos_asset_key(2, a));
}

// A cache name is 64 lowercase hex digits, a dash, 1 to 128 letters, digits, underscores or
// dashes, and then .jpg or .mp4. A dot inside the middle part is refused.
TEST(PhotosNaming, CacheNamesAndLocators) {
  const std::string hex(64, 'a');
  const std::pair<std::string, bool> names[] = {
      {hex + "-r1.jpg", true},
      {hex + "-A_b-9.mp4", true},
      {hex + "-" + std::string(128, 'x') + ".jpg", true},
      {hex + "-" + std::string(129, 'x') + ".jpg", false},
      {hex + "-.jpg", false},
      {hex + "-r.png", false},
      {std::string(63, 'a') + "-r.jpg", false},
      {std::string(64, 'A') + "-r.jpg", false},
      {hex + "-r.v.jpg", false},
      {"pending-x.jpg", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_photos_cache_name(name), ok) << name;

  // The last locator has a prefix one character shorter and one digit more, so its total length is
  // right (14 + 65 = 15 + 64) and only comparing the prefix refuses it.
  const std::pair<std::string, bool> locators[] = {
      {"apple-photos://" + hex, true},
      {"apple-photos://" + std::string(64, 'A'), false},
      {"apple-photos://" + std::string(63, 'a'), false},
      {"apple-photos://" + std::string(65, 'a'), false},
      {"zelm-photos://" + hex + "a", false},
  };
  for (const auto& [locator, ok] : locators) EXPECT_EQ(is_photos_locator(locator), ok) << locator;
}

}  // namespace
}  // namespace kestrova::photos
