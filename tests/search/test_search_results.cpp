// The search result record: file names from Windows-style paths, where an asset can be reached
// from, the row mapper over a real library row, the twelve-key MCP object and the tolerant
// decoding of hosted replies (object and array forms, and the reader's error texts).
#include "search/search_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "search/search_filters.h"
#include "support/media_library.h"

namespace kestrova::search {
namespace {

using nlohmann::json;

// The expected column fixes three rules. Both separators split a path, even mixed in one text.
// Trailing separators and "." parts are skipped, so "C:\Photos\.\" gives "Photos". When no name is
// left to take, as with a drive root, a bare server share or a path ending in "..", the whole text
// comes back unchanged.
TEST(SearchResultFields, FileNamesOfWindowsAndPosixPaths) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\Photos\\2020\\cat.jpg", "cat.jpg"},
      {"C:/Photos/cat.jpg", "cat.jpg"},
      {"/home/u/Pictures/dog.png", "dog.png"},
      {"Photos\\mixed/sep\\bird.heic", "bird.heic"},
      {"\\\\server\\share\\dir\\x.mp4", "x.mp4"},
      {"C:\\Photos\\trailing\\\\", "trailing"},
      {"C:\\Photos\\.\\", "Photos"},
      {"plain.jpg", "plain.jpg"},
      {"", ""},
      {"C:\\", "C:\\"},
      {"/", "/"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"C:\\Photos\\..", "C:\\Photos\\.."},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_of(c.text), c.expected) << c.text;
}

// The label and the flag come from separate functions and must not be derived from each other: the
// missing file is still labelled "local_device" while its flag is false. The first two rows share
// a locator and differ only in the device, which alone changes the label.
TEST(SearchResultFields, AvailabilityByDeviceAndLocator) {
  struct Case {
    const char* device;
    const char* locator;
    const char* availability;
    bool available;
  };
  const Case cases[] = {
      {"cloud:onedrive", "zelm-cloud://a1", "local_device", true},
      {"this-pc", "zelm-cloud://a1", "device_unspecified", true},
      {"this-pc", "apple-photos:ABC/L0/001", "local_device", true},
      {"this-pc", "Apple-photos:ABC", "local_device", false},  // the prefixes are case-sensitive
      {"this-pc", "/no/such/file.jpg", "local_device", false},
      {"this-pc", "/", "local_device", true},  // a directory counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    EXPECT_EQ(availability_of(c.device, c.locator), c.availability);
    EXPECT_EQ(is_available(c.locator), c.available);
  }
}

// The mapper reads columns by position, so the SELECT order below is part of its contract. The
// library row is made with the times 100 and 200, which must come back as captured_at and
// modified_at in that order.
TEST(SearchResultRow, MapsTheFifteenColumnsOfALibraryRow) {
  test::MediaLibrary lib;
  const auto folder = lib.add_folder(lib.media_dir());
  const auto path = lib.media_dir() / "v.mp4";
  // The temporary stream closes at the end of this statement, so the file exists on disk before
  // the mapper looks for it.
  std::ofstream(path) << "x";
  const auto video = lib.add_video(folder, path.string(), 100, 200);
  const std::string asset = lib.asset_of_video(video);
  // Parameter ?2 stands in the distance column, which lets the test choose the value. The
  // sixteenth column, 'extra', shows that columns after the fifteenth do no harm.
  auto q = lib.db().prepare(
      "SELECT a.id, a.media_type, a.filename, a.locator, CAST(a.captured_at AS TEXT), a.duration_ms, ?2, d.id, "
      "d.name, d.platform, d.last_seen_at, s.id, s.display_name, s.kind, CAST(a.modified_at AS TEXT), 'extra' "
      "FROM media_assets a JOIN devices d ON d.id = a.device_id JOIN media_sources s ON s.id = a.source_id "
      "WHERE a.id = ?1");
  q.bind(1, asset).bind(2, std::int64_t{3});  // an integer distance reads as a float
  ASSERT_TRUE(q.step());
  const MediaSearchResult r = media_search_result_from_row(q, 5000);
  EXPECT_EQ(r.asset_id, asset);
  EXPECT_EQ(r.media_type, "video");
  EXPECT_EQ(r.filename, "v.mp4");
  EXPECT_EQ(r.locator, path.string());
  EXPECT_EQ(r.captured_at, "100");
  EXPECT_EQ(r.modified_at, "200");
  EXPECT_EQ(r.distance, 3.0);
  // The segment start comes from the second argument of the mapper and not from a column.
  EXPECT_EQ(r.segment_start_ms, 5000);
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.availability, "local_device");
  EXPECT_EQ(r.device.id, lib.device_id());
  // No column holds this URI; it is built from the asset id.
  EXPECT_EQ(r.open_uri, "kestrova://asset/" + asset);

  // The file is gone: the row still maps, as unavailable. A NULL where text is required fails.
  std::filesystem::remove(path);
  // Resetting lets the same SELECT run again from its start. Only the file was removed and the
  // library row remains, so availability has to be looked up while mapping.
  q.reset();
  q.bind(1, asset).bind(2, 0.5);
  ASSERT_TRUE(q.step());
  EXPECT_FALSE(media_search_result_from_row(q, std::nullopt).available);
  // The third column, the filename, is the only required one that is NULL. The other NULLs sit in
  // optional positions: captured_at, duration, last_seen_at and modified_at.
  auto broken = lib.db().prepare("SELECT 'a', 'image', NULL, '/x', NULL, NULL, 0.0, 'd', 'n', 'p', NULL, 's', 'n', 'k', NULL");
  ASSERT_TRUE(broken.step());
  EXPECT_THROW(media_search_result_from_row(broken, std::nullopt), db::Error);
  // All four values are valid here, so the error can only come from the eleven missing columns.
  auto short_row = lib.db().prepare("SELECT 'a', 'image', 'f', '/x'");
  ASSERT_TRUE(short_row.step());
  EXPECT_THROW(media_search_result_from_row(short_row, std::nullopt), db::Error);
}

// This record is the expected value for both decoding forms, so a change here must be repeated in
// object_form(), in the array text and in the dumped text. The fields are set by hand, without
// calling availability_of or is_available.
MediaSearchResult sample() {
  MediaSearchResult r;
  r.asset_id = "a1";
  r.media_type = "video";
  r.filename = "v.mp4";
  r.locator = "zelm-cloud://a1";
  r.captured_at = "100";
  r.modified_at = "200";
  r.duration_ms = 1500;
  r.segment_start_ms = 5000;
  r.distance = 0.25;
  r.available = true;
  r.availability = "device_unspecified";
  r.device = {"cloud:onedrive", "OneDrive", "cloud", 42};
  r.source = {"s1", "Photos", "filesystem"};
  r.open_uri = "kestrova://asset/a1";
  return r;
}

// The encoder writes twelve keys although the record has fourteen fields: modified_at and
// available are left out.
TEST(SearchResultJson, TwelveKeysInByteOrderWithNulls) {
  const json full = media_search_result_json(sample());
  // Comparing the dumped text, not the parsed value, also pins the key order and the number
  // format.
  EXPECT_EQ(full.dump(),
            R"({"asset_id":"a1","availability":"device_unspecified","captured_at":"100","device":{"id":"cloud:onedrive",)"
            R"("last_seen_at":42,"name":"OneDrive","platform":"cloud"},"distance":0.25,"duration_ms":1500,)"
            R"("filename":"v.mp4","locator":"zelm-cloud://a1","media_type":"video","open_uri":"kestrova://asset/a1",)"
            R"("segment_start_ms":5000,"source":{"display_name":"Photos","id":"s1","kind":"filesystem"}})");
  MediaSearchResult bare = sample();
  bare.captured_at.reset();
  bare.duration_ms.reset();
  bare.segment_start_ms.reset();
  bare.device.last_seen_at.reset();
  // JSON has no NaN or infinity. The library would print either as null, but the value in memory
  // would still be a number, so is_null() below proves that the encoder itself stores null.
  for (double distance : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    bare.distance = distance;
    const json j = media_search_result_json(bare);
    // Empty optional fields stay in the object as null; dropping them would lower this count.
    EXPECT_EQ(j.size(), 12u);
    EXPECT_TRUE(j["distance"].is_null());
    EXPECT_TRUE(j["captured_at"].is_null());
    EXPECT_TRUE(j["duration_ms"].is_null());
    EXPECT_TRUE(j["segment_start_ms"].is_null());
    EXPECT_TRUE(j["device"]["last_seen_at"].is_null());
  }
}

// Each call returns a new object, so tests can change it freely. The extra unknown_key must be
// ignored by the decoder, or the comparison with sample() could not succeed.
json object_form() {
  return json{{"asset_id", "a1"},
              {"media_type", "video"},
              {"filename", "v.mp4"},
              {"locator", "zelm-cloud://a1"},
              {"captured_at", "100"},
              {"modified_at", "200"},
              {"duration_ms", 1500},
              {"segment_start_ms", 5000},
              {"distance", 0.25},
              {"available", true},
              {"availability", "device_unspecified"},
              {"device", {{"id", "cloud:onedrive"}, {"name", "OneDrive"}, {"platform", "cloud"}, {"last_seen_at", 42}}},
              {"source", {{"id", "s1"}, {"display_name", "Photos"}, {"kind", "filesystem"}}},
              {"open_uri", "kestrova://asset/a1"},
              {"unknown_key", {1, 2}}};
}

TEST(SearchResultJson, DecodesObjectAndArrayForms) {
  EXPECT_EQ(media_search_result_from_json(object_form()), sample());
  // The array form has no keys, so position alone gives the meaning, in the nested device and
  // source arrays too.
  const json array_form = json::parse(
      R"(["a1","video","v.mp4","zelm-cloud://a1","100","200",1500,5000,0.25,true,"device_unspecified",)"
      R"(["cloud:onedrive","OneDrive","cloud",42],["s1","Photos","filesystem"],"kestrova://asset/a1"])");
  EXPECT_EQ(media_search_result_from_json(array_form), sample());

  // Optional fields absent or null; available and availability absent; an integer distance.
  json sparse = object_form();
  // Absent and null differ for available and availability: left out, they fall back to false and
  // empty text, while an explicit null is an error, as the next test shows.
  for (const char* key : {"captured_at", "modified_at", "available", "availability"}) sparse.erase(key);
  sparse["duration_ms"] = nullptr;
  sparse["distance"] = 2;
  sparse["device"].erase("last_seen_at");
  const MediaSearchResult r = media_search_result_from_json(sparse);
  EXPECT_FALSE(r.captured_at || r.modified_at || r.duration_ms || r.device.last_seen_at);
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.availability, "");
  EXPECT_EQ(r.distance, 2.0);

  // A key given twice keeps its last value.
  const json twice = json::parse(R"({"id":"first","display_name":"d","kind":"k","id":"last"})");
  // The JSON parser already merges the repeated key, so the decoder sees only "last".
  EXPECT_EQ(source_result_from_json(twice).id, "last");
}

TEST(SearchResultJson, DecodingErrorsCarryTheReadersTexts) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message;
  };
  // Each case makes one change to a valid object, so the message belongs to that change. The value
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, and is reported as an
  // invalid value, not an invalid type. Arrays that are too short and too long have different
  // texts: two of three source elements names the struct, five device elements for four fields
  // does not.
  const Case cases[] = {
      {"missing asset id", [](json& j) { j.erase("asset_id"); }, "missing field `asset_id`"},
      {"missing open uri", [](json& j) { j.erase("open_uri"); }, "missing field `open_uri`"},
      {"missing device name", [](json& j) { j["device"].erase("name"); }, "missing field `name`"},
      {"number as text", [](json& j) { j["filename"] = 7; }, "invalid type: integer `7`, expected a string"},
      {"float duration", [](json& j) { j["duration_ms"] = 1.5; }, "invalid type: floating point `1.5`, expected i64"},
      {"duration past i64", [](json& j) { j["duration_ms"] = 9223372036854775808ull; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"text distance", [](json& j) { j["distance"] = "0.1"; }, "invalid type: string \"0.1\", expected f64"},
      {"null available", [](json& j) { j["available"] = nullptr; }, "invalid type: null, expected a boolean"},
      {"null availability", [](json& j) { j["availability"] = nullptr; }, "invalid type: null, expected a string"},
      {"device as text", [](json& j) { j["device"] = "pc"; },
       "invalid type: string \"pc\", expected struct DeviceResult"},
      {"short source array", [](json& j) { j["source"] = {"s1", "Photos"}; },
       "invalid length 2, expected struct SourceResult with 3 elements"},
      {"long device array", [](json& j) { j["device"] = {"d", "n", "p", 1, 2}; },
       "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = object_form();
    c.change(j);
    // The exact text matters, so the exception is caught by hand. The JSON library's own
    // exceptions do not derive from std::runtime_error and would escape this handler, failing the
    // test.
    try {
      media_search_result_from_json(j);
      ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    media_search_result_from_json(json::array({"a1", "video"}));
    ADD_FAILURE() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid length 2, expected struct MediaSearchResult with 14 elements");
  }
  // One bad element fails the whole list.
  json bad = object_form();
  bad.erase("source");
  // Two good elements decode to two results, which shows that the throw below is caused by the
  // missing source and not by the list form.
  EXPECT_EQ(media_search_results_from_json(json::array({object_form(), object_form()})).size(), 2u);
  EXPECT_THROW(media_search_results_from_json(json::array({object_form(), bad})), std::runtime_error);
}

}  // namespace
}  // namespace kestrova::search
