// search_media, locate_media and asset resources through the local service: argument refusals, name and identifier
// look-ups, source resolution, the browse page, the result text, resource links and backend label.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "library/db.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"
#include "search/search_results.h"
#include "support/mcp_fixture.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova::local_mcp {
namespace {

using namespace std::chrono_literals;

// On top of the listing fixture: folders tied to the sources, legacy image rows, capture times,
// people, collections and a group. src-a holds a1 (newest), a2 (video) and a4 (oldest).
constexpr const char* kSearchRowsSql = R"SQL(
PRAGMA foreign_keys = OFF;
INSERT INTO folders (id, path, source_uuid) VALUES (1, '/media/a', 'src-a'), (2, '/media/c', 'src-c');
-- The image rows' trigger makes a4; a1 exists already.
INSERT INTO images (id, path, folder_id, hash, asset_uuid) VALUES
  (10, '/media/a/1.jpg', 1, 'h1', 'a1'), (11, '/media/a/4.jpg', 1, 'h4', 'a4');
UPDATE media_assets SET legacy_image_id = 10, captured_at = '1700000000', modified_at = '1700000000' WHERE id = 'a1';
UPDATE media_assets SET filename = '4.jpg', captured_at = '1600000000', modified_at = '1600000000' WHERE id = 'a4';
UPDATE media_assets SET captured_at = 'not a time', modified_at = '1650000000', duration_ms = 5000 WHERE id = 'a2';
INSERT INTO faces (id, name, folder_id, person_uuid) VALUES
  (1, 'Marguerite Dupont', 1, 'person-m'), (2, 'MARGUERITE DUPONT', 2, 'person-m2'), (3, 'Bob', 1, 'person-b'),
  (4, 'Cloud "Only"', 2, 'person-c');
INSERT INTO face_images (face_id, image_id, is_removed) VALUES (1, 10, 0), (3, 11, 0), (3, 10, 1);
INSERT INTO collections (id, name, folder_id, collection_uuid) VALUES (1, 'Trips', 1, 'col-1'), (2, 'trips', 2, 'col-2');
INSERT INTO collection_images (collection_id, image_id, is_removed) VALUES (1, 11, 0);
INSERT INTO groups (id, name, folder_id, group_uuid) VALUES (1, 'Pets', 1, 'grp-1');
INSERT INTO group_images (group_id, image_id, is_removed) VALUES (1, 10, 0);
PRAGMA foreign_keys = ON;
)SQL";

// Each test runs a real service on a library of its own and talks to it through one socket.
// Requests go out one at a time, so the next line read is the reply to the last request. The
// database is also opened directly where a test has to change rows.
class SearchMediaTest : public testing::Test {
 protected:
  void SetUp() override {
    test::create_mcp_fixture_library(dir_.path());
    {
      // The extra rows are written and the database closed before the service starts, so the
      // service finds the complete library from its first request.
      auto opened = db::initialize_database(dir_.path() / "data.db");
      ASSERT_TRUE(opened.ok());
      opened->execute_batch(kSearchRowsSql);
      ASSERT_TRUE(db::close_database(std::move(opened).value()).ok());
    }
    auto started = start_local_mcp_service(dir_.path());
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    service_ = std::move(started).value();
    auto connected = detail::connect_loopback(service_->port(), 1000ms);
    ASSERT_TRUE(connected.ok());
    fd_ = std::move(connected).value();
    // Reads give up after 10 seconds, so a reply that does not come fails the test instead of
    // blocking it for good.
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The reader gets only the descriptor number, and fd_ keeps ownership. As fd_ is declared
    // before reader_, the reader is destroyed first and does not outlive the open descriptor.
    reader_ = std::make_unique<detail::LineReader>(fd_.get());
  }
  // GoogleTest runs TearDown even when an ASSERT ended SetUp early, so the service may not exist
  // yet.
  void TearDown() override {
    if (service_) {
      service_->request_stop();
      // The wait for the stop lasts at most 600 * 5 ms, about 3 seconds. After that the service is
      // destroyed whether or not it has reported that it stopped.
      for (int i = 0; i < 600 && !service_->stopped(); ++i) std::this_thread::sleep_for(5ms);
      service_.reset();
    }
  }

  // The "result" of a tools/call sent over the service's socket.
  json search(const json& arguments, const char* tool = "search_media") {
    json message = {{"jsonrpc", "2.0"},
                    {"id", ++id_},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}};
    // The request line carries the service's token along with the JSON-RPC message, and the reply
    // comes wrapped in a "response" member. That is why the result is read from
    // reply["response"]["result"].
    EXPECT_TRUE(detail::send_all(fd_.get(), detail::ipc_request_line(service_->token(), message)).ok());
    std::string line;
    int error = 0;
    EXPECT_EQ(reader_->read_line(line, SIZE_MAX, error), detail::LineReader::Status::Line);
    json reply = json::parse(line);
    // Tool refusals also arrive under "result", marked with isError. A JSON-RPC error in its place
    // is a test failure here, even for the cases that expect a refusal.
    EXPECT_TRUE(reply["response"].contains("result")) << line;
    return reply["response"]["result"];
  }
  std::string error_text(const json& arguments, const char* tool = "search_media") {
    json result = search(arguments, tool);
    EXPECT_EQ(result.value("isError", false), true) << arguments.dump() << " -> " << result.dump();
    return result["content"][0].value("text", "");
  }
  // The ids keep the order of the answer, so the tests that compare them check sorting and paging
  // as well as selection.
  std::vector<std::string> hit_ids(const json& arguments) {
    json result = search(arguments);
    EXPECT_FALSE(result.contains("isError")) << arguments.dump() << " -> " << result.dump();
    std::vector<std::string> ids;
    for (const json& hit : result["structuredContent"]["results"]) ids.push_back(hit["asset_id"]);
    return ids;
  }

  // The directory is declared before the service and the socket, so it is destroyed after them and
  // its files outlast whatever uses them.
  test::TempDir dir_{"kestrova-mcp-search"};
  std::unique_ptr<LocalMcpService> service_;
  detail::Fd fd_;
  std::unique_ptr<detail::LineReader> reader_;
  int id_ = 0;
};

// Some cases break more than one rule on purpose, and the text shows which is reported. With the
// unknown fields foo and aaa the answer names aaa, though foo is written first. With both a source
// pair and a group pair, the source conflict is the one named.
TEST_F(SearchMediaTest, ArgumentsAreRefusedWithTheFirstFailingRule) {
  const std::string long_query(501, 'x');
  struct Case {
    // Arguments written as parsed JSON text keep their number form: 20.0 stays a floating-point
    // number and is refused as no integer. The limits 0 and -1 get different texts: 0 is out of
    // range, while a negative number already fails the integer rule.
    json arguments;
    const char* text;
  };
  // Unix seconds must be sent as a number, so the string "1700000000" is read as a date and
  // refused. An end given as a bare date covers that whole day: 2023-11-14 ends just before
  // 2023-11-15T00:00:00Z, so a range from that moment back to that date is reversed.
  const Case cases[] = {
      {{{"foo", 1}, {"aaa", 2}}, "unknown search_media field \"aaa\"; refresh the Zelm MCP schema"},
      {{{"limit", 0}}, "limit must be between 1 and 100"},
      {json::parse(R"({"limit": 20.0})"), "limit must be an integer"},
      {{{"limit", -1}}, "limit must be an integer"},
      {{{"offset", 1000001}}, "offset must be between 0 and 1000000"},
      {{{"media_type", "Image"}}, "media_type must be image or video"},
      {{{"visual_query", "   "}}, "visual_query must be a non-empty string"},
      {{{"visual_query", long_query}}, "visual_query is too long"},
      {{{"source_name", nullptr}}, "source_name must be a string"},
      {{{"people_ids", json::array({"a", " "})}}, "people_ids must contain non-empty strings"},
      {{{"people_names", json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
                                      "p", "q", "r", "s", "t", "u"})}},
       "people_names must contain at most 20 values"},
      {{{"favorites_only", "true"}}, "favorites_only must be a boolean"},
      {{{"captured_from", "1700000000"}},
       "captured_from must be Unix seconds, YYYY-MM-DD, or RFC 3339: input contains invalid characters"},
      {{{"captured_to", "2024-02-30"}},
       "captured_to must be Unix seconds, YYYY-MM-DD, or RFC 3339: input is out of range"},
      {{{"captured_to", std::string(41, '1')}}, "captured_to must be Unix seconds, YYYY-MM-DD, or RFC 3339"},
      {json::parse(R"({"captured_from": 1.5})"), "captured_from must be Unix seconds, YYYY-MM-DD, or RFC 3339"},
      {{{"source_id", "x"}, {"source_name", "y"}, {"group_id", "g"}, {"group_name", "h"}},
       "source_id and source_name cannot be combined"},
      {{{"visual_query", "dog"}, {"similar_to_asset_id", "a1"}},
       "visual_query and similar_to_asset_id cannot be combined"},
      {{{"media_type", "video"}, {"duplicates_only", true}},
       "groups, duplicate sets, and reimagines contain images only"},
      // Checks that need the library.
      {{{"captured_from", "2023-11-15T00:00:00Z"}, {"captured_to", "2023-11-14"}},
       "captured_from must not be after captured_to"},
      {{{"device_id", "dev-none"}}, "device_id dev-none is not present in this Zelm library"},
      {{{"source_name", "beach"}}, "source name \"beach\" is ambiguous; provide device_id or use source_id from inspect_library"},
      {{{"source_name", "Say \"hi\""}}, "source named \"Say \\\"hi\\\"\" is not present; use inspect_library to list folder names"},
      {{{"source_id", "src-gone"}}, "source_id src-gone is not present on the selected device"},
      {{{"source_id", "src-a"}, {"device_id", "dev-other"}}, "source_id src-a is not present on the selected device"},
      {{{"person_id", "person-c"}, {"source_id", "src-a"}}, "person_id person-c is not present in the selected source"},
      {{{"people_names", {"bob", "Nobody"}}},
       "person named \"Nobody\" is not present in the selected source; use inspect_library to list recognized people"},
      {{{"collection_id", "col-2"}, {"source_id", "src-a"}}, "collection_id col-2 is not present in the selected source"},
      {{{"group_name", "cats"}}, "group named \"cats\" is not present in the selected source; use inspect_library to list it"},
      {{{"visual_query", "margot on a bike"}},
       "visual_query is only for unstructured visual content; put the recognized person in person=\"Marguerite "
       "Dupont\". Remove those constraints from visual_query, or omit visual_query entirely for metadata-only search"},
      {{{"visual_query", "bob at the beach in 1999"}},
       "visual_query is only for unstructured visual content; put the recognized person in person=\"Bob\" and put "
       "the captured-date range in captured_from/captured_to. Remove those constraints from visual_query, or omit "
       "visual_query entirely for metadata-only search"},
  };
  // Look-ups by id or name stay within the selected source. person-c and col-2 do exist, but in
  // the folder of src-c, so together with src-a they are reported as not present. Of the names bob
  // and Nobody, only the one that fails is quoted.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.arguments), c.text) << c.arguments.dump();
}

TEST_F(SearchMediaTest, FiltersSelectTheAssetsTheyName) {
  struct Case {
    json arguments;
    // The order is part of the expectation, because the vectors are compared element by element.
    std::vector<std::string> ids;
  };
  // The default order puts the newest first. a2 has no usable capture time, so its modified time
  // 1650000000 places it between a1 (1700000000) and a4 (1600000000), and "oldest" turns the three
  // round. On the local device that makes a1, a2, a4: limit 2 cuts off a4, and offset 1 skips a1.
  const Case cases[] = {
      {json::object(), {"a1", "a2", "a4", "c1"}},
      {{{"sort", "oldest"}, {"source_id", "src-a"}}, {"a4", "a2", "a1"}},
      {{{"media_type", "video"}}, {"a2"}},
      {{{"source_name", "Cloud PICTURES"}}, {"c1"}},
      {{{"device_id", "dev-local-1"}, {"limit", 2}}, {"a1", "a2"}},
      {{{"device_id", "dev-local-1"}, {"offset", 1}}, {"a2", "a4"}},
      // Capture dates: a date-only range covers its whole UTC day (a1 was captured 2023-11-14T22:13:20Z).
      {{{"captured_from", "2023-11-14"}, {"captured_to", "2023-11-14"}}, {"a1"}},
      {{{"captured_from", "2023-11-15"}}, {}},
      {{{"captured_to", "2023-11-14T22:13:19Z"}, {"media_type", "image"}}, {"a4"}},
      {{{"captured_to", "2023-11-15T00:13:20+02:00"}, {"media_type", "image"}}, {"a1", "a4"}},
      // People: a name in other letter case matches, and a removed face no longer counts.
      {{{"person", " marguerite dupont "}}, {"a1"}},
      {{{"person", "BOB"}}, {"a4"}},
      {{{"person_id", "person-m"}, {"person", "bob"}}, {}},
      {{{"collection_name", "TRIPS"}}, {"a4"}},
      {{{"collection_id", "col-1"}, {"source_id", "src-a"}}, {"a4"}},
      {{{"group_id", "grp-1"}}, {"a1"}},
      // Local search is off in a fresh library and nothing has a vector: no embedding is asked for.
      {{{"visual_query", "sunset over water"}}, {}},
  };
  // The captured_to bound is inclusive: 22:13:19Z lies one second before a1 and leaves it out,
  // while 00:13:20+02:00 is 22:13:20Z, exactly a1's time, and keeps it. Filters combine by
  // intersection: person-m is only in a1 and Bob, after his removal from a1, only in a4, so asking
  // for both finds nothing. Of the two collections named trips only the first holds an image,
  // hence a4 alone.
  for (const Case& c : cases) EXPECT_EQ(hit_ids(c.arguments), c.ids) << c.arguments.dump();
}

TEST_F(SearchMediaTest, TheResultCarriesTextLinksFiltersAndBackend) {
  // The published schema refuses a padded media type before the handler; the handler itself
  // trims it and still reports the value as sent.
  auto direct = search_media_tool(dir_.path() / "data.db", {{"source_id", "src-a"}, {"media_type", " image "}});
  ASSERT_TRUE(direct.ok()) << direct.error().full_text();
  json result = std::move(direct).value();
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  // The direct call with the padded type and the socket call with the plain one must give the same
  // content, which shows that trimming takes place before the search.
  EXPECT_EQ(result["content"],
            search({{"source_id", "src-a"}, {"media_type", "image"}})["content"]);
  const json& structured = result["structuredContent"];
  EXPECT_EQ(structured["search_backend"], "local");
  EXPECT_EQ(structured["coverage_warning"],
            "Search is limited to the available index; use inspect_library(include_coverage=true) to inspect coverage.");
  // The filters are reported with their defaults filled in, such as limit 20 and sort "relevance",
  // next to the two that were sent.
  EXPECT_EQ(structured["requested_filters"],
            json::parse(R"({"duplicates_only":false,"favorites_only":false,"has_reimagines_only":false,
              "indexing_state":"any","limit":20,"media_type":" image ","offset":0,"sort":"relevance","source_id":"src-a"})"));
  ASSERT_EQ(structured["results"].size(), 2u);
  // The number of members in a hit is fixed here, so adding a field to the hits or removing one
  // means changing this count.
  EXPECT_EQ(structured["results"][0].size(), 12u);
  // The availability is taken from the hit and put into the expected text, so the text and the
  // structured result have to agree whichever value it has.
  const std::string availability = structured["results"][0]["availability"];
  // Capture times are shown as UTC dates: 1700000000 becomes 2023-11-14 and 1600000000 becomes
  // 2020-09-13. a2 is absent because it is a video.
  EXPECT_EQ(result["content"][0]["text"],
            "Found 2 matching media items in this device's local index.\n"
            "1. asset_id=a1 filename=1.jpg locator=/media/a/1.jpg media_type=image availability=" +
                availability + "\n captured=2023-11-14\n" +
                "2. asset_id=a4 filename=4.jpg locator=/media/a/4.jpg media_type=image availability=" + availability +
                "\n captured=2020-09-13");
  // One text item comes first, followed by one link for each hit in the same order.
  ASSERT_EQ(result["content"].size(), 3u);
  const json& link = result["content"][1];
  EXPECT_EQ(link["type"], "resource_link");
  EXPECT_EQ(link["mimeType"], "image/jpeg");
  EXPECT_EQ(link["name"], "1.jpg");
  EXPECT_EQ(link["uri"], structured["results"][0]["open_uri"]);
  // The fixture's files are not on disk.
  EXPECT_EQ(link["description"], availability == "local_device" ? "indexed locally but missing from its path"
                                                                 : "missing from its indexed path");

  // The video has no integer capture time, so its entry has no captured line; one hit says "item".
  json video = search({{"media_type", "video"}});
  EXPECT_EQ(video["content"][0]["text"].get<std::string>().rfind("Found 1 matching media item in ", 0), 0u);
  EXPECT_EQ(video["content"][0]["text"].get<std::string>().find("captured="), std::string::npos);
  // Reading the link returns the video's still.
  EXPECT_EQ(video["content"][1]["mimeType"], "image/jpeg");
}

// The service writes a tool call's written result inside the reply as it is: the line must read
// back and dump to the same bytes, so its members are in the document's order and form.
TEST_F(SearchMediaTest, TheReplyLineIsWhatItsDocumentDumpsTo) {
  for (const char* tool : {"search_media", "locate_media"}) {
    const json arguments = std::string_view(tool) == "search_media"
                               ? json{{"source_id", "src-a"}}
                               : json{{"asset_ids", {"a4", "missing", "a1"}}, {"include_metadata", true}};
    // The id is a string with a non-ASCII letter, so the echo of the id is checked for its
    // encoding too, not only the result.
    json message = {{"jsonrpc", "2.0"}, {"id", "x\u00e9"}, {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}};
    ASSERT_TRUE(detail::send_all(fd_.get(), detail::ipc_request_line(service_->token(), message)).ok());
    std::string line;
    int error = 0;
    ASSERT_EQ(reader_->read_line(line, SIZE_MAX, error), detail::LineReader::Status::Line);
    // The line still ends with its line break, which has to go before the text can be compared
    // with the dump.
    line.pop_back();
    const json reply = json::parse(line);
    EXPECT_EQ(compact_json(reply), line);
    EXPECT_EQ(reply["response"]["id"], "x\u00e9");
    // src-a gives the three hits a1, a2 and a4. locate_media drops the unknown id and is left with
    // two.
    EXPECT_EQ(reply["response"]["result"]["structuredContent"]["results"].size(),
              std::string_view(tool) == "search_media" ? 3u : 2u)
        << line;
  }
}

TEST_F(SearchMediaTest, TheBackendFollowsTheSelectedDeviceAndSource) {
  struct Case {
    json arguments;
    const char* backend;
    const char* text_start;
  };
  // The backend follows from the selection, not from the hits: src-a with a start date in the
  // future finds nothing and is still "local", and the same date without a source stays
  // "local_and_onedrive". dev-other is a known device without matches, so it gives an empty
  // answer, whereas the unknown dev-none is refused in the test above.
  const Case cases[] = {
      {json::object(), "local_and_onedrive", "Found 4 matching media items in this device's index and connected OneDrive library."},
      {{{"device_id", "cloud:onedrive"}}, "remote", "Found 1 matching media item in the connected OneDrive library."},
      {{{"source_id", "src-c"}}, "remote", "Found 1 matching media item in the connected OneDrive library."},
      {{{"source_id", "src-a"}, {"captured_from", 1800000000}}, "local", "No matching local photos or videos were found."},
      {{{"device_id", "dev-other"}}, "local", "No matching local photos or videos were found."},
      {{{"captured_from", 1800000000}}, "local_and_onedrive",
       "No matching photos or videos were found in this device's index or the connected OneDrive library."},
  };
  for (const Case& c : cases) {
    json result = search(c.arguments);
    EXPECT_EQ(result["structuredContent"]["search_backend"], c.backend) << c.arguments.dump();
    // Only the opening sentence is compared, since the list of items follows it when there are
    // hits.
    EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind(c.text_start, 0), 0u)
        << c.arguments.dump() << " -> " << result["content"][0]["text"];
  }
}

TEST_F(SearchMediaTest, LocateMediaKeepsRequestOrderAndReportsCaptureEvidence) {
  {
    // The rows change while the service is running. The second connection is closed before the
    // first request, so the evidence is fully written by the time the service reads it.
    auto opened = db::initialize_database(dir_.path() / "data.db");
    ASSERT_TRUE(opened.ok());
    opened->execute_batch(
        "UPDATE media_assets SET capture_source = 'exif', capture_offset_minutes = 120, camera_make = 'Acme', "
        "latitude = 48.5, metadata_version = 3 WHERE id = 'a1';");
    ASSERT_TRUE(db::close_database(std::move(opened).value()).ok());
  }
  struct Case {
    json arguments;
    std::vector<std::string> ids;
  };
  // Each requested id is answered in its place, repeats included: c1, nope, a1, c1 gives c1, a1,
  // c1. Unknown ids are left out without an error, and blanks around an id are trimmed.
  const Case cases[] = {
      {{{"asset_ids", {"c1", "nope", "a1", "c1"}}}, {"c1", "a1", "c1"}},
      // A deleted asset and an asset of a deleted source are not located.
      {{{"asset_ids", {"a3", "g1", " a4 "}}}, {"a4"}},
      {{{"asset_ids", {"nope"}}}, {}},
  };
  for (const Case& c : cases) {
    json result = search(c.arguments, "locate_media");
    ASSERT_FALSE(result.contains("isError")) << result.dump();
    std::vector<std::string> ids, links;
    for (const json& hit : result["structuredContent"]["results"]) ids.push_back(hit["asset_id"]);
    // The links begin at index 1, because item 0 is the text.
    for (std::size_t i = 1; i < result["content"].size(); ++i) links.push_back(result["content"][i]["uri"]);
    EXPECT_EQ(ids, c.ids) << c.arguments.dump();
    ASSERT_EQ(links.size(), c.ids.size());
    for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i], "kestrova://asset/" + c.ids[i]);
    EXPECT_FALSE(result["structuredContent"].contains("metadata"));
  }
  EXPECT_EQ(search({{"asset_ids", {"nope"}}}, "locate_media")["content"],
            json::parse(R"([{"text":"None of those assets exist in the local library.","type":"text"}])"));

  json located = search({{"asset_ids", {"a1", "g1", "c1", "nope"}}, {"include_metadata", true}}, "locate_media");
  const json& metadata = located["structuredContent"]["metadata"];
  // g1's source is gone, so it is not located, but its row still has evidence.
  EXPECT_EQ(located["structuredContent"]["results"].size(), 2u);
  // Evidence is gathered for each requested id that has a row, independently of whether it is
  // located. So a1, c1 and g1 have entries, and only "nope" has none.
  EXPECT_EQ(metadata.size(), 3u);
  // Evidence that was not recorded appears as an explicit null instead of being left out. The
  // capture time keeps the string form in which it is stored, and original_present is false
  // because the fixture's file is not on disk.
  EXPECT_EQ(metadata["a1"], json::parse(R"({"camera_make":"Acme","camera_model":null,"capture_local_time":null,
    "capture_offset_minutes":120,"capture_source":"exif","captured_at":"1700000000","latitude":48.5,"longitude":null,
    "metadata_version":3,"original_present":false,"resource_access":"filesystem"})"));
  EXPECT_EQ(metadata["c1"]["resource_access"], "onedrive");
  // For a OneDrive item the presence of the original is null, which is neither true nor false.
  // Code that reads this member has to handle all three values.
  EXPECT_TRUE(metadata["c1"]["original_present"].is_null());
  EXPECT_EQ(metadata["g1"]["resource_access"], "filesystem");
  // The evidence item comes after the links, so it is the last one. Its text holds the same
  // metadata object, dumped, that the structured result carries.
  EXPECT_EQ(located["content"].back()["text"],
            "Capture evidence (unknown timezone stays unknown): " + metadata.dump());

  // The limit counts ids as sent, not distinct ones: a1 repeated 101 times is refused, and
  // repeated 100 times it gives 100 results.
  std::vector<std::string> many(101, "a1");
  EXPECT_EQ(error_text({{"asset_ids", many}}, "locate_media"), "arguments.asset_ids has too many items");
  EXPECT_EQ(search({{"asset_ids", std::vector<std::string>(100, "a1")}}, "locate_media")["structuredContent"]["results"].size(),
            100u);
}

TEST(SearchMediaCreditsTest, ExhaustedCreditsAreAnAnswerWithTheErrorObject) {
  // The answer is built by a plain function, so neither a library nor a service is needed here.
  json result = similarity_credits_exhausted_result();
  EXPECT_EQ(result["isError"], true);
  // There is no structured result in this answer, so a client finds the code and the allowed
  // operations only in the JSON text of the second item.
  EXPECT_FALSE(result.contains("structuredContent"));
  ASSERT_EQ(result["content"].size(), 2u);
  const std::string message = result["content"][0]["text"];
  EXPECT_EQ(message.rfind("No search credits remaining. Hosted OneDrive similarity searches", 0), 0u);
  json error = json::parse(result["content"][1]["text"].get<std::string>())["error"];
  EXPECT_EQ(error["code"], "search_credits_exhausted");
  EXPECT_EQ(error["message"], message);
  EXPECT_EQ(error["retryable"], false);
  EXPECT_EQ(error["available_operations"], json::array({"metadata_search", "library_inspection"}));
  EXPECT_TRUE(error["account_url"].get<std::string>().ends_with("/en/account"));
  // Compact text: no blank between tokens.
  EXPECT_EQ(result["content"][1]["text"].get<std::string>().find(": "), std::string::npos);
}

}  // namespace
}  // namespace kestrova::local_mcp

namespace kestrova::local_mcp {
namespace {

// The message goes straight to the handler, without a socket or a token. It carries an id, so it
// is a request and not a notification, and the reply is dereferenced without a check for its
// absence.
json read_resource(const std::filesystem::path& database, const std::string& uri) {
  json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "resources/read"}, {"params", {{"uri", uri}}}};
  return *handle_json_rpc_message(database, message);
}

// The buffer starts at the length of the base64 text, which is more than the decoded bytes need,
// and is then cut to the real length. A decoding failure is recorded in the test, and the function
// still returns.
std::vector<std::uint8_t> decoded(const json& contents) {
  const std::string text = contents["blob"];
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(length);
  return bytes;
}

// Unlike read_media, a resource read returns just one entry with the image itself. For a video
// that entry is the still.
TEST(AssetResourceTest, ReadingAnAssetReturnsItsImageWithItsType) {
  test::MediaLibrary lib;
  auto folder = lib.add_folder(lib.media_dir());
  const auto photo = lib.media_dir() / "small.jpg";
  test::write_jpeg(photo, test::noise_image(40, 30, 3));
  const std::string image = lib.asset_of_image(lib.add_image(folder, photo.string(), 1, 1));
  // No clip.mp4 is written in this test, only its row. The read below succeeds all the same,
  // because it needs nothing but the still, stored under the video's integer id.
  auto video = lib.add_video(folder, (lib.media_dir() / "clip.mp4").string(), 1, 1);
  const auto still = lib.library_dir() / "thumbnails" / fmt::format("video_{}.jpg", video);
  test::write_jpeg(still, test::noise_image(16, 9, 3));
  // This row has no file behind it, which separates a known asset with a missing original from an
  // id that is not known at all.
  const std::string missing = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "gone.jpg").string(), 1, 1));
  const auto database = lib.library_dir() / "data.db";

  // The blanks around the address are trimmed, and the reply has to name the address without them.
  json reply = read_resource(database, "  kestrova://asset/" + image + " ");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const json& contents = reply["result"]["contents"];
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]["uri"], "kestrova://asset/" + image);
  EXPECT_EQ(contents[0]["mimeType"], "image/jpeg");
  // The photo must come back byte for byte, so an encoder that wrote an equal-looking picture
  // would not be enough.
  EXPECT_EQ(decoded(contents[0]), test::read_file_bytes(photo));

  json video_reply = read_resource(database, "kestrova://asset/" + lib.asset_of_video(video));
  ASSERT_TRUE(video_reply.contains("result")) << video_reply.dump();
  EXPECT_EQ(video_reply["result"]["contents"][0]["mimeType"], "image/jpeg");
  EXPECT_EQ(decoded(video_reply["result"]["contents"][0]), test::read_file_bytes(still));

  struct Case {
    std::string uri;
    const char* message;
  };
  const Case failures[] = {
      {"kestrova://asset/" + missing, "original image is unavailable; no thumbnail was substituted"},
      {"kestrova://asset/nope", "media asset was not found in an active source"},
  };
  for (const Case& c : failures) {
    json failed = read_resource(database, c.uri);
    // -32602 is the JSON-RPC code for invalid parameters. Both failures share it, so only the
    // message tells them apart.
    EXPECT_EQ(failed["error"]["code"], -32602) << c.uri;
    EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << failed.dump();
  }
}

}  // namespace
}  // namespace kestrova::local_mcp

namespace kestrova::local_mcp {
namespace {

// The tools' result text is written straight from the hits and must be what building the document
// from them and dumping it wrote: names, order, number forms, escapes, nulls, names not UTF-8.
TEST(HitsResultText, IsWhatTheResultDocumentDumpsTo) {
  // This makes a complete, ordinary hit. The rows after it each change only the fields whose
  // written form they are meant to test.
  const auto hit = [](std::string id, std::string media_type, std::string filename, std::string locator) {
    search::MediaSearchResult r;
    r.asset_id = std::move(id);
    r.media_type = std::move(media_type);
    r.filename = std::move(filename);
    r.locator = std::move(locator);
    r.open_uri = "kestrova://asset/" + r.asset_id;
    r.captured_at = "1700000000";
    r.modified_at = "1700000001";
    // A fraction with this many digits shows whether numbers are written with full precision. The
    // quotes in the device name and the accents in the source name below test escaping and plain
    // UTF-8.
    r.distance = 0.8123456789012345;
    r.available = true;
    r.availability = "local_device";
    r.device = {"dev-1", "Desk \"top\"", "linux", 1700000002};
    r.source = {"src-1", "Photos/Été", "folder"};
    return r;
  };
  std::vector<search::MediaSearchResult> hits;
  hits.push_back(hit("a1", "image", "1.jpg", "/p/1.jpg"));
  hits.push_back(hit("a2", "video", "clip.MP4", "/p/clip.MP4"));
  hits.back().duration_ms = 61000;
  hits.back().segment_start_ms = 12500;
  // A whole number held as a double has to keep its floating-point form, so 1.0 must not turn into
  // 1.
  hits.back().distance = 1.0;
  // The bytes ff and fe cannot occur in UTF-8, and the path also holds a tab and the control
  // character 01. The writer must treat invalid bytes and escapes just as the dump does.
  hits.push_back(hit("a3", "image", "bad\xff\xfe.PNG", "/p/t\tab\x01/bad\xff\xfe.PNG"));
  hits.back().captured_at.reset();
  hits.back().device.last_seen_at.reset();
  // JSON has no way to write NaN, and the document's dump turns it into null. The direct writer
  // needs a case of its own for this.
  hits.back().distance = std::numeric_limits<double>::quiet_NaN();
  hits.back().available = false;
  hits.push_back(hit("a4", "image", "写真.webp", "zelm-cloud:item"));
  hits.back().device = {"cloud:onedrive", "OneDrive", "cloud", std::nullopt};
  // Negative zero compares equal to zero but is dumped with its sign, so only a comparison of the
  // text can notice a difference.
  hits.back().distance = -0.0;
  hits.push_back(hit("a5", "image", "p.heic", "apple-photos:XYZ"));
  hits.back().distance = 1e-7;
  hits.push_back(hit("a6", "image", "far.gif", "D:\\far.gif"));
  hits.back().availability = "different_device";
  // Here the text stops in the middle of a character: c3 opens a two-byte sequence, and e2 82 are
  // the first two bytes of a three-byte one. The writer must cope with a string that ends before
  // the sequence is complete.
  hits.back().device.name = "Laptop \xc3";
  hits.back().source.display_name = "\xe2\x82";

  const json filters = {{"limit", 96}, {"similar_to_asset_id", "a1"}, {"media_type", "image"}};
  const json extra = {{"text", "evidence \u00e9"}, {"type", "text"}};
  // No hits, one hit and all hits cover the empty array, an array without a comma and one with
  // commas between its elements.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, hits.size()}) {
    const std::vector<search::MediaSearchResult> some(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count));
    const std::string text = "Found \"them\"\n1. filename=bad\xff";
    json content = json::array({json{{"text", text}, {"type", "text"}}});
    json results = json::array();
    for (const auto& h : some) {
      // The expected document is built from the same hits with the functions for a single link and
      // a single result, so both arrays keep the order of the hits.
      content.push_back(asset_resource_link(h));
      results.push_back(search::media_search_result_json(h));
    }
    json structured = {{"coverage_warning", "Search is limited"}, {"requested_filters", filters},
                       {"results", results}, {"search_backend", "local"}};
    // The members are passed as finished JSON text in two lists, one written before "results" and
    // one after. The dump sorts names, so callers must split them alphabetically: coverage_warning
    // and requested_filters come before results, search_backend after it.
    EXPECT_EQ(hits_result_text(text, some, {},
                               {{"coverage_warning", compact_json("Search is limited")},
                                {"requested_filters", compact_json(filters)}},
                               {{"search_backend", compact_json("local")}}),
              compact_json(json{{"content", content}, {"structuredContent", structured}}));

    // locate_media's shape: a member before the results, an item after the links.
    content.push_back(extra);
    // The extra content item is passed already written and is placed behind the links. The member
    // "metadata" sorts before "results", so it belongs in the first list, and the second stays
    // empty.
    EXPECT_EQ(hits_result_text(text, some, {compact_json(extra)}, {{"metadata", compact_json(filters)}}, {}),
              compact_json(json{{"content", content}, {"structuredContent", {{"metadata", filters}, {"results", results}}}}));
  }
}

}  // namespace
}  // namespace kestrova::local_mcp
