/*
 * Drives the JSON-RPC entry point from message to reply, and the listing tools against a small
 * library on disk. A message passes the envelope checks, then the method, then for a tool call the
 * name, the argument checks and the handler, and the tests fix which stage answers first. Many of
 * them use a database that does not exist, so an error about the index shows that all earlier
 * checks were passed. The listing tests make a fresh library in a temporary directory and compare
 * both the structured content and the text. One of them also switches on the vector index, which
 * is shared state, and clears it at its end.
 */
#include <gtest/gtest.h>

#include "library/db.h"
#include "mcp/local_mcp.h"
#include "search/vector_index.h"
#include "support/mcp_fixture.h"
#include "support/paths.h"

namespace kestrova::local_mcp {
namespace {

// The directory is missing as well as the file. A call that gets as far as opening the index fails
// with the text for an unavailable index, while one refused earlier shows its own message, which
// tells the two apart.
const std::filesystem::path kNoDatabase = "/nonexistent-kestrova-library/data.db";

// An empty optional means that nothing is sent back. The text must be valid JSON, since parse
// throws before the handler is reached otherwise.
std::optional<json> dispatch(const std::filesystem::path& database, std::string_view message) {
  return handle_json_rpc_message(database, json::parse(message));
}

// The message has an id, so a reply is due and can be dereferenced. Only the result is handed on:
// a protocol error has no such member and would come back as null, which the checks of the callers
// then fail on.
json call(const std::filesystem::path& database, const json& params) {
  json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
  return (*handle_json_rpc_message(database, message))["result"];
}

// A failed tool call is still a successful JSON-RPC reply whose result has isError set. The
// default of false makes a result without the flag fail the check.
std::string tool_error_text(const json& result) {
  EXPECT_EQ(result.value("isError", false), true) << result.dump();
  return result["content"][0]["text"].get<std::string>();
}

// Whether a reply is due depends on the id alone: without one a message is a notification and gets
// no answer, not even for tools/call. An id of null is present and does get one. Ids go back
// unchanged whatever their type, even an array. A top-level array gets no reply either, so batches
// are not answered.
TEST(McpDispatchTest, EnvelopeRepliesAndErrorCodes) {
  struct Case {
    const char* message;
    const char* reply;  // nullptr: no reply at all
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_media_devices"}})", nullptr},
      {R"([{"id":1,"method":"ping"}])", nullptr},
      {R"("ping")", nullptr},
      {R"(7)", nullptr},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"x","method":"ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1,{"a":2}],"method":"ping"})", R"({"id":[1,{"a":2}],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":7})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"PING"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call"})", R"({"error":{"code":-32602,"message":"name is required"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"   "}})",
       R"({"error":{"code":-32602,"message":"name is required"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/list"})", R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":1,"method":"resources/templates/list"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[{"description":"An on-demand preview for a local photo or video asset","name":"Local media preview","uriTemplate":"kestrova://asset/{asset_id}"}]}})"},
      {R"({"id":1,"method":"resources/read","params":{}})",
       R"({"error":{"code":-32602,"message":"uri is required"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"   "}})",
       R"({"error":{"code":-32602,"message":"uri is required"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"kestrova://asset/"}})",
       R"({"error":{"code":-32602,"message":"unsupported media resource URI"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"kestrova://Asset/42"}})",
       R"({"error":{"code":-32602,"message":"unsupported media resource URI"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":" kestrova://asset/42 "}})",
       R"({"error":{"code":-32602,"message":"the Zelm local index is unavailable"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    auto reply = dispatch(kNoDatabase, c.message);
    if (c.reply == nullptr) {
      EXPECT_FALSE(reply.has_value()) << c.message;
    } else {
      // ASSERT is needed before the dereference in the next check; an empty optional has nothing
      // to dump.
      ASSERT_TRUE(reply.has_value()) << c.message;
      EXPECT_EQ(reply->dump(), c.reply) << c.message;
    }
  }
  // Paging parameters are ignored: the whole catalogue comes back.
  auto listed = dispatch(kNoDatabase, R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  EXPECT_EQ((*listed)["result"]["tools"].size(), 20u);
}

TEST(McpDispatchTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    json params;
    const char* version;
  };
  // A requested version comes back only if it is supported. For one that is not, such as
  // 2023-01-01, for a number, and for parameters that are missing or null, the answer is
  // 2025-11-25 rather than an error.
  const Case cases[] = {
      {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2023-01-01"}}, "2025-11-25"},
      {{{"protocolVersion", 20250618}}, "2025-11-25"},
      {json::object(), "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  for (const Case& c : cases) {
    json result = initialize_result(c.params);
    EXPECT_EQ(result["protocolVersion"], c.version) << c.params.dump();
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"zelm-local-media-library","version":"1.2.3-mcp.20"})");
    EXPECT_EQ(result["capabilities"].dump(),
              R"({"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}})");
    const std::string instructions = result["instructions"];
    EXPECT_EQ(instructions.find("Zelm tools expose this account's library."), 0u);
    // The fragment spans the end of one sentence and the start of the next, so it also catches a
    // lost space where the text is joined.
    EXPECT_NE(instructions.find("enabled. Apple Photos sources use opaque"), std::string::npos);
    // The last 23 characters are exactly the expected phrase, so nothing may be added after it.
    EXPECT_EQ(instructions.substr(instructions.size() - 23), "relay for remote reads.");
  }
}

// A call goes through name lookup, then checks special to a tool, then the schema, then the
// handler. The database does not exist, so the rows that end in the unavailable index are the ones
// that passed all the checks before it.
TEST(McpDispatchTest, ToolCallsResolveNamesRunPreChecksAndValidate) {
  struct Case {
    json params;
    const char* text;
  };
  // The unknown name drop_database_now does not get the usual text: the message would repeat the
  // name, which contains "database", and so it is masked. Two asset ids for assign_face meet the
  // tool's own check, while one id without a face_embedding_id gets past it and is stopped by the
  // schema. The string "true" does not count as a confirmation. Leaving out arguments acts like an
  // empty object, so locate_media reports asset_ids as required.
  const Case cases[] = {
      {{{"name", "Search_Media"}}, "unknown tool Search_Media"},
      {{{"name", "drop_database_now"}}, "Zelm could not access its private local index. Keep Zelm running and try again."},
      {{{"name", "locate_media"}}, "arguments.asset_ids is required"},
      {{{"name", "manage_person"},
        {"arguments", {{"operation", "assign_face"}, {"person_id", "p"}, {"asset_ids", {"a", "b"}}, {"face_embedding_id", 1}}}},
       "assign_face requires exactly one asset_id and face_embedding_id"},
      {{{"name", "manage_person"},
        {"arguments", {{"operation", "assign_face"}, {"person_id", "p"}, {"asset_ids", {"a"}}}}},
       "arguments.face_embedding_id is required"},
      {{{"name", "resolve_duplicates"},
        {"arguments", {{"operation", "delete_assets"}, {"asset_ids", {"a"}}, {"confirm_delete_originals", "true"}}}},
       "duplicate deletion was not confirmed"},
      {{{"name", "resolve_duplicates"}, {"arguments", "text"}}, "arguments has the wrong type"},
      // Rule 1's "create" test holds for a non-object, and its oneOf alternatives then both hold.
      {{{"name", "manage_person"}, {"arguments", json::array()}}, "arguments must match exactly one allowed schema"},
      {{{"name", "list_media_devices"}, {"arguments", {{"device_id", "d"}}}}, "arguments.device_id is not supported"},
      {{{"name", " read_media "}, {"arguments", {{"asset_id", "a"}}}}, "the Zelm local index is unavailable"},
      // Any Unicode white space around the name goes; what remains must match whole.
      {{{"name", "\u00a0\tlist_media_sources\u3000"}, {"arguments", {{"device_id", "  "}}}},
       "device_id must be a non-empty string"},
      {{{"name", "\u2003list media sources"}}, "unknown tool list media sources"},
      {{{"name", "resolve_duplicates"}, {"arguments", {{"operation", "mark_distinct"}, {"asset_ids", {"a", "b"}}}}},
       "the Zelm local index is unavailable"},
      {{{"name", "list_media_devices"}}, "the Zelm local index is unavailable"},
      {{{"name", "list_media_sources"}, {"arguments", {{"device_id", "  "}}}}, "device_id must be a non-empty string"},
  };
  for (const Case& c : cases) {
    json result = call(kNoDatabase, c.params);
    const std::string text = tool_error_text(result);
    // rfind with position 0 tests for a prefix, so the actual message may go on after the expected
    // text.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.params.dump() << " -> " << text;
    // A failed call must not carry structured data that a client could take for a result.
    EXPECT_FALSE(result.contains("structuredContent"));
  }
}

TEST(McpDispatchTest, EveryCatalogueToolReachesItsHandler) {
  // The arguments must satisfy each tool's schema and its conditional rules, or the call would
  // stop before the handler and give another text. Inner braces such as {"a", "b"} become a JSON
  // array, because their elements are strings and not pairs. When a tool gains a required
  // argument, its row here needs it too.
  const std::vector<std::pair<const char*, json>> valid_calls = {
      {"search_media", json::object()},
      {"locate_media", {{"asset_ids", {"a"}}}},
      {"read_media", {{"asset_id", "a"}}},
      {"open_media", {{"asset_id", "a"}}},
      {"list_media_devices", json::object()},
      {"list_media_sources", json::object()},
      {"inspect_library", json::object()},
      {"inspect_duplicates", {{"source_id", "s"}}},
      {"inspect_face_candidates", {{"source_name", "s"}}},
      {"manage_collection", {{"operation", "create"}, {"name", "n"}, {"source_id", "s"}}},
      {"preview_media_deletion", {{"asset_ids", {"a"}}}},
      {"apply_media_deletion", {{"plan_id", "p"}, {"confirm_delete_originals", true}}},
      {"restore_media", {{"recovery_id", "r"}}},
      {"inspect_activity", json::object()},
      {"set_favorites", {{"asset_ids", {"a"}}, {"favorite", true}}},
      {"export_media", {{"selection_type", "group"}, {"selection_id", "g"}}},
      {"get_library_command", {{"command_id", "c"}}},
      {"manage_group", {{"operation", "rename"}, {"group_id", "g"}, {"name", "n"}}},
      {"manage_person", {{"operation", "delete_candidate"}, {"asset_id", "a"}, {"face_embedding_id", 2u}}},
      {"resolve_duplicates", {{"operation", "mark_distinct"}, {"asset_ids", {"a", "b"}}}},
  };
  // A tool added to the catalogue without a row here fails at this point, before the loop.
  ASSERT_EQ(valid_calls.size(), tool_definitions().size());
  for (const auto& [name, arguments] : valid_calls) {
    const std::string text = tool_error_text(call(kNoDatabase, {{"name", name}, {"arguments", arguments}}));
    // Every handler opens the (here missing) index before it does anything else.
    EXPECT_EQ(text, std::string(kLocalIndexUnavailable)) << name;
  }
}

TEST(McpDispatchTest, ToolErrorsMaskTextsThatNameTheDatabase) {
  struct Case {
    Failure failure;
    const char* text;
  };
  // The rows keep only the pointer from c_str, so this string has to live as long as the table.
  const std::string masked(kMaskedDatabaseText);
  // The search ignores letter case and covers the whole chain of messages: "cannot open" names
  // nothing by itself, but the path behind it does. The text for the unavailable index has to pass
  // unmasked, as it tells the user what is wrong. Each wrap goes in front, so a wrapped in b and
  // then in c reads "c: b: a".
  const Case cases[] = {
      {Failure("SQLite said no"), masked.c_str()},
      {Failure("the DataBase is locked"), masked.c_str()},
      {Failure("no such table: media_assets"), masked.c_str()},
      {Failure("cannot open", "/home/u/data.db"), masked.c_str()},
      {Failure("two databases disagree"), masked.c_str()},
      {Failure("bad SQL query"), masked.c_str()},
      {Failure(std::string(kLocalIndexUnavailable)), "the Zelm local index is unavailable"},
      {Failure("outer", "inner"), "outer: inner"},
      {Failure("a").wrap("b").wrap("c"), "c: b: a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_error_result(c.failure).dump(),
              json({{"content", json::array({json{{"text", c.text}, {"type", "text"}}})}, {"isError", true}}).dump());
  }
  // An empty text still gives a content entry, and a successful result has no isError at all
  // rather than one set to false.
  EXPECT_EQ(tool_result("", json::object()).dump(), R"({"content":[{"text":"","type":"text"}],"structuredContent":{}})");
}

// GoogleTest makes a new object of this class for each test, so each one gets its own directory
// and its own library, and writes in one test cannot reach another.
class McpListingTest : public testing::Test {
 protected:
  void SetUp() override { test::create_mcp_fixture_library(dir_.path()); }
  std::filesystem::path database() const { return dir_.path() / "data.db"; }
  test::TempDir dir_{"kestrova-mcp-listing"};
};

// By name alone "Alpha OneDrive" would come before "zeta workstation", so the expected order shows
// that this computer goes first. The fixture also has the device dev-other, which the source
// listing shows but which must not appear here.
TEST_F(McpListingTest, DevicesListThisComputerThenOneDriveWithLiveCounts) {
  json result = call(database(), {{"name", "list_media_devices"}});
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  EXPECT_EQ(result["structuredContent"].dump(),
            R"({"devices":[{"active_assets":3,"id":"dev-local-1","last_indexed_at":1700000500,"last_seen_at":1700000000,"name":"zeta workstation","platform":"linux"},)"
            R"({"active_assets":1,"id":"cloud:onedrive","last_indexed_at":null,"last_seen_at":null,"name":"Alpha OneDrive","platform":"cloud"}]})");
  EXPECT_EQ(result["content"][0]["text"],
            "zeta workstation (linux, device_id=dev-local-1): 3 media items available to this app\n"
            "Alpha OneDrive (cloud, device_id=cloud:onedrive): 1 media items available to this app");
  auto violation = validate_tool_arguments(result["structuredContent"], tool_output_schema("list_media_devices"), "r");
  // The message is only evaluated when the check fails, which is just when there is a violation to
  // dereference.
  EXPECT_FALSE(violation.has_value()) << *violation;
}

// Once the search catalogue is at hand the listing takes its counts from it, and it follows each
// commit by the rows written; after every kind of write the listing must be what the plain
// statement counts: pictures held by the catalogue, assets it does not hold (no picture row, a
// removed source), moves between devices, recoverable deletion and restore, hard deletes.
TEST_F(McpListingTest, DeviceCountsFollowEveryWrite) {
  // The test writes through its own connection, while the tool is given the path, as it would be
  // when another part of the application writes.
  db::Db writer = std::move(db::initialize_database(database()).value());
  // Counts from the tables alone, as the yardstick for the tool. The condition on deleted_at
  // stands in the join and not in WHERE, so a device whose assets are all deleted keeps its row;
  // COUNT(a.id) skips the null and gives 0.
  const auto expected = [&] {
    auto row = writer.prepare(
        "SELECT d.id, d.name, d.platform, d.last_seen_at, d.last_indexed_at, COUNT(a.id) FROM devices d "
        "LEFT JOIN media_assets a ON a.device_id = d.id AND a.deleted_at IS NULL WHERE d.id = (SELECT value FROM "
        "app_settings WHERE key = 'local_device_id') OR d.id = 'cloud:onedrive' GROUP BY d.id, d.name, d.platform, "
        "d.last_seen_at, d.last_indexed_at ORDER BY CASE WHEN d.id = 'cloud:onedrive' THEN 1 ELSE 0 END, "
        "d.name COLLATE NOCASE, d.id");
    json devices = json::array();
    while (row.step()) {
      devices.push_back({{"id", row.column_text(0)},
                         {"name", row.column_text(1)},
                         {"platform", row.column_text(2)},
                         {"last_seen_at", row.column_is_null(3) ? json(nullptr) : json(row.column_int64(3))},
                         {"last_indexed_at", row.column_is_null(4) ? json(nullptr) : json(row.column_int64(4))},
                         {"active_assets", row.column_int64(5)}});
    }
    return devices;
  };
  struct Step {
    const char* name;
    const char* sql;
  };
  // The steps build on each other and must stay in order: pictures 71 to 74 have to be inserted
  // before they can be moved or deleted. This computer starts with 3, gains the four pictures and
  // a9, and loses 71 to OneDrive and 74 to the delete, so 3 + 4 + 1 - 1 - 1 = 6. The other moves
  // and deletions are undone within the list. The last step writes one row twice with no net
  // change, which must not shift the count.
  const Step steps[] = {
      {"pictures in a new folder",
       "INSERT INTO folders (id, path) VALUES (7, '/media/f');"
       "INSERT INTO images (id, path, folder_id, hash) VALUES (71, '/media/f/1.jpg', 7, 'h1'), "
       "(72, '/media/f/2.jpg', 7, 'h2'), (73, '/media/f/3.jpg', 7, 'h3')"},
      {"a picture added", "INSERT INTO images (id, path, folder_id, hash) VALUES (74, '/media/f/4.jpg', 7, 'h4')"},
      {"an asset without a picture row added",
       "INSERT INTO media_assets (id, device_id, source_id, media_type, locator, filename, created_at, updated_at) "
       "VALUES ('a9', 'dev-local-1', 'src-a', 'image', '/media/a/9.jpg', '9.jpg', 1, 1)"},
      {"a picture moved to the OneDrive device",
       "UPDATE media_assets SET device_id = 'cloud:onedrive' WHERE legacy_image_id = 71"},
      {"an asset of a removed source moved to another device",
       "UPDATE media_assets SET device_id = 'dev-other' WHERE id = 'g1'"},
      {"an asset moved back from another device", "UPDATE media_assets SET device_id = 'dev-local-1' WHERE id = 'g1'"},
      {"pictures and an asset deleted recoverably",
       "UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id IN (72, 73) OR id = 'a1'"},
      {"restored", "UPDATE media_assets SET deleted_at = NULL WHERE legacy_image_id IN (72, 73) OR id = 'a1'"},
      {"a picture row deleted", "DELETE FROM images WHERE id = 74"},
      {"an asset deleted", "DELETE FROM media_assets WHERE id = 'c1'"},
      {"a device renamed", "UPDATE devices SET name = 'aardvark' WHERE id = 'dev-local-1'"},
      {"the OneDrive picture deleted and restored in one transaction",
       "UPDATE media_assets SET deleted_at = 5 WHERE legacy_image_id = 71;"
       "UPDATE media_assets SET deleted_at = NULL WHERE legacy_image_id = 71"},
  };
  // The switch belongs to the vector index as a whole, not to this connection, and has to be on
  // before the catalogue is asked for.
  search::vector_index::set_vector_index_enabled(true);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A search or the preparation at start has made the catalogue, as in the running application.
    (void)search::vector_index::catalogue_for(writer);
    // The commit comes before both the expected rows and the calls, so the two sides look at the
    // same finished state.
    db::Transaction tx(writer);
    writer.execute_batch(step.sql);
    tx.commit();
    const json devices = expected();
    // The second call meets a catalogue that the first has already used after this write, so a
    // change applied twice would show up as a wrong count.
    for (int call_number = 0; call_number < 2; ++call_number) {
      json result = call(database(), {{"name", "list_media_devices"}});
      ASSERT_FALSE(result.contains("isError")) << result.dump();
      EXPECT_EQ(result["structuredContent"]["devices"], devices);
    }
  }
  // The writes moved every count the fixture started with (3 here and 1 on OneDrive).
  EXPECT_EQ(expected()[0]["active_assets"], 6);
  // OneDrive starts with 1, gains picture 71 and loses c1, which leaves 1 again.
  EXPECT_EQ(expected()[1]["active_assets"], 1);
  // Drops the shared index while the temporary library still exists, so that later tests do not
  // meet a catalogue made for it.
  search::vector_index::clear_vector_index();
}

// Case is ignored for the order of names only. The filter at the end shows that device ids are
// compared exactly.
TEST_F(McpListingTest, SourcesListLiveSourcesByNameWithoutRegardToCase) {
  json result = call(database(), {{"name", "list_media_sources"}});
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  std::vector<std::string> order;
  for (const json& source : result["structuredContent"]["sources"]) order.push_back(source["id"]);
  // Deleted sources and sources without a device row are not listed; Beach/beach tie on name.
  EXPECT_EQ(order, (std::vector<std::string>{"src-empty", "src-a", "src-b", "src-c"}));
  // The third entry is src-b: a source without live assets stays in the list with a count of 0.
  EXPECT_EQ(result["structuredContent"]["sources"][2]["active_assets"], 0);
  // Only the first 75 characters are compared, which covers the first line up to its count and
  // leaves the rest of the text open.
  EXPECT_EQ(result["content"][0]["text"].get<std::string>().substr(0, 75),
            "Attic (source_id=src-empty) on Other laptop (device_id=dev-other): 0 media ");
  auto violation = validate_tool_arguments(result["structuredContent"], tool_output_schema("list_media_sources"), "r");
  EXPECT_FALSE(violation.has_value()) << *violation;

  // White space around the id is dropped, so the leading space and the trailing tab do not hinder
  // the match.
  json filtered = call(database(), {{"name", "list_media_sources"}, {"arguments", {{"device_id", " cloud:onedrive\t"}}}});
  ASSERT_EQ(filtered["structuredContent"]["sources"].size(), 1u);
  EXPECT_EQ(filtered["structuredContent"]["sources"][0]["id"], "src-c");

  // An id that matches no device gives an empty list and a plain sentence, not an error.
  json none = call(database(), {{"name", "list_media_sources"}, {"arguments", {{"device_id", "CLOUD:ONEDRIVE"}}}});
  EXPECT_EQ(none["structuredContent"].dump(), R"({"sources":[]})");
  EXPECT_EQ(none["content"][0]["text"], "No media sources are available in this app's local index.");
}

TEST_F(McpListingTest, SourceArgumentsAreCheckedBeforeTheIndexOpens) {
  struct Case {
    json arguments;
    const char* text;
  };
  // The second row has two faults, and the unknown field is reported before the wrong type of
  // device_id. A null device_id is refused like a blank one and is not treated as if it had been
  // left out.
  const Case cases[] = {
      {json::array(), "list_media_sources arguments must be an object"},
      {{{"device_id", 5}, {"zone", 1}}, "unknown list_media_sources field zone"},
      {{{"device_id", "   "}}, "device_id must be a non-empty string"},
      {{{"device_id", nullptr}}, "device_id must be a non-empty string"},
  };
  for (const Case& c : cases) {
    // Running each case with a good and with a missing database must give the same text, which
    // proves that the arguments are checked before the index is opened.
    for (const auto& db : {database(), kNoDatabase}) {
      // The tool is called directly, without the schema check of the dispatcher, so these messages
      // come from its own checks.
      auto outcome = list_media_sources_tool(db, c.arguments);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().full_text(), c.text);
    }
  }
}

// This test does not use the fixture class, because its SetUp would fill the library with rows. An
// index that opens but holds no local device is a normal answer with an empty list, unlike an
// index that cannot be opened, which is an error.
TEST(McpListingEmptyTest, AnIndexWithoutRowsAnswersWithNoIdentity) {
  test::TempDir dir("kestrova-mcp-empty");
  test::create_mcp_fixture_library(dir.path(), /*with_rows=*/false);
  json devices = call(dir.path() / "data.db", {{"name", "list_media_devices"}});
  EXPECT_EQ(devices["content"][0]["text"], "No local device identity is available.");
  EXPECT_EQ(devices["structuredContent"].dump(), R"({"devices":[]})");
}

}  // namespace
}  // namespace kestrova::local_mcp
