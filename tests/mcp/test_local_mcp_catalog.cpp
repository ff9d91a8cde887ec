/*
 * Holds the published tool catalogue to fixed expectations, from the whole text down to single
 * schema rules. tool_definitions supplies the JSON that most tests take apart, and find_tool picks
 * one entry out of it by name. The golden file covers the full tools/list answer, while the tables
 * below say in readable form which names, flags, lengths and rule counts matter. The output
 * schemas are also put to work: validate_tool_arguments runs sample results against them. A wanted
 * change to the catalogue therefore has to be made in the golden file and in the tables it
 * touches.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mcp/local_mcp.h"
#include "support/paths.h"

namespace kestrova::local_mcp {
namespace {

// Binary mode keeps the line ends as they are on disk, which a byte comparison needs. A file that
// cannot be opened gives an empty string, so the caller's comparison fails instead of an exception
// being thrown here.
std::string read_golden_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The result refers into the caller's array, so that array must outlive it; the tests keep the
// catalogue in a local variable for this reason. A name that is not found throws, which fails the
// test at once.
const json& find_tool(const json& tools, std::string_view name) {
  for (const json& tool : tools) {
    if (tool["name"] == name) return tool;
  }
  throw std::runtime_error("no tool " + std::string(name));
}

TEST(ToolCatalogTest, ToolsListMatchesTheCheckedInGoldenFile) {
  const std::string expected = read_golden_file(test::source_dir() / "tests/golden/mcp_tools_list.json");
  // The request has an id, so a reply is due and the optional can be dereferenced. The database
  // path does not exist, so the listing must work without a library.
  const json reply = *handle_json_rpc_message("/nonexistent/data.db", json::parse(R"({"id":1,"method":"tools/list"})"));
  // The golden file is indented by two spaces and ends with a newline, which dump does not write
  // itself.
  EXPECT_EQ(reply["result"].dump(2) + "\n", expected);
  // Two answers are equal byte for byte.
  EXPECT_EQ(tool_definitions().dump(), tool_definitions().dump());
}

TEST(ToolCatalogTest, TwentyToolsInOrderWithSixKeysAndTheirAnnotations) {
  struct Row {
    const char* name;
    const char* title;
    bool read_only, destructive, idempotent;
  };
  // The three flags stand in the order read_only, destructive, idempotent. The read-only tools are
  // all idempotent and not destructive; set_favorites is the one writing tool marked idempotent,
  // and open_media has none of the three although it deletes nothing.
  const Row rows[] = {
      {"search_media", "Search the Zelm media library", true, false, true},
      {"locate_media", "Locate media files", true, false, true},
      {"read_media", "Read media", true, false, true},
      {"open_media", "Open a local media file", false, false, false},
      {"list_media_devices", "List available media owners", true, false, true},
      {"list_media_sources", "List indexed folders", true, false, true},
      {"inspect_library", "Inspect local library organization", true, false, true},
      {"inspect_duplicates", "Inspect local duplicate sets", true, false, true},
      {"inspect_face_candidates", "Inspect unassigned local faces", true, false, true},
      {"manage_collection", "Manage a collection", false, true, false},
      {"preview_media_deletion", "Preview recoverable deletion", false, false, false},
      {"apply_media_deletion", "Apply reviewed deletion", false, true, false},
      {"restore_media", "Restore media or undo an edit", false, false, false},
      {"inspect_activity", "Inspect recovery activity", true, false, true},
      {"set_favorites", "Set media favorites", false, false, true},
      {"export_media", "Export a collection or group", false, false, false},
      {"get_library_command", "Check a library command", true, false, true},
      {"manage_group", "Manage a group", false, true, false},
      {"manage_person", "Manage a recognized person", false, true, false},
      {"resolve_duplicates", "Resolve local duplicate candidates", false, true, false},
  };
  const json tools = tool_definitions();
  // This must stop the test on a mismatch: the loop runs to tools.size() and would read past the
  // end of rows if the catalogue were longer.
  ASSERT_EQ(tools.size(), std::size(rows));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json& tool = tools[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(tool["name"], rows[i].name);
    EXPECT_EQ(tool["title"], rows[i].title);
    // The 16 characters are the opening brace, the quoted key with its colon and the brace of its
    // value, so annotations must come first in the text and be an object.
    EXPECT_EQ(tool.dump().substr(0, 16), R"({"annotations":{)");
    std::vector<std::string> keys;
    // Collecting the keys and comparing the full list refuses a seventh key as well as a missing
    // one.
    for (const auto& [key, value] : tool.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema", "name", "outputSchema",
                                              "title"}));
    // The whole object is compared, so a fourth hint in the annotations would fail too.
    EXPECT_EQ(tool["annotations"],
              (json{{"destructiveHint", rows[i].destructive},
                    {"idempotentHint", rows[i].idempotent},
                    {"readOnlyHint", rows[i].read_only}}));
    // The schema published in the catalogue and the one looked up by name must stay equal, since a
    // client sees the first and other code may ask for the second.
    EXPECT_EQ(tool["outputSchema"], tool_output_schema(rows[i].name));
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    // Without this flag a JSON schema lets undeclared arguments through, and a misspelt one would
    // go unnoticed.
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  }
}

// Lengths are counted in code points, not bytes: a character that takes three bytes in UTF-8
// counts as one. Editing a description therefore usually means a new number here besides the new
// golden file.
TEST(ToolCatalogTest, DescriptionsHaveTheirPublishedLengthsInCharacters) {
  const json tools = tool_definitions();
  const std::pair<const char*, std::size_t> lengths[] = {
      {"search_media", 649},         {"locate_media", 110},        {"read_media", 637},
      {"open_media", 208},           {"list_media_devices", 124},  {"list_media_sources", 121},
      {"inspect_library", 87},       {"inspect_duplicates", 191},  {"inspect_face_candidates", 139},
      {"manage_collection", 544},    {"preview_media_deletion", 435}, {"apply_media_deletion", 396},
      {"restore_media", 217},        {"inspect_activity", 223},    {"set_favorites", 128},
      {"export_media", 436},         {"get_library_command", 280}, {"manage_group", 846},
      {"manage_person", 765},        {"resolve_duplicates", 180},
  };
  for (const auto& [name, length] : lengths) {
    EXPECT_EQ(code_point_count(find_tool(tools, name)["description"].get<std::string>()), length) << name;
  }
  const json& search = find_tool(tools, "search_media")["inputSchema"]["properties"];
  const std::pair<const char*, std::size_t> property_lengths[] = {
      {"media_type", 96},       {"device_id", 107},       {"source_id", 45},       {"source_name", 127},
      {"person", 126},          {"person_id", 65},        {"people_ids", 76},      {"people_names", 105},
      {"captured_from", 191},   {"captured_to", 225},     {"collection_id", 41},   {"collection_name", 66},
      {"group_id", 46},         {"group_name", 61},       {"favorites_only", 39},  {"duplicates_only", 60},
      {"has_reimagines_only", 50}, {"indexing_state", 68}, {"sort", 107},        {"visual_query", 393},
      {"similar_to_asset_id", 97}, {"limit", 26},         {"offset", 50},
  };
  // The size check catches a property that was added to the schema but not to the table. The loop
  // then needs each listed name to exist, because search is const and the const operator[] does
  // not add a missing key.
  EXPECT_EQ(search.size(), std::size(property_lengths));
  for (const auto& [name, length] : property_lengths) {
    EXPECT_EQ(code_point_count(search[name]["description"].get<std::string>()), length) << name;
  }
  EXPECT_EQ(code_point_count(
                find_tool(tools, "inspect_duplicates")["inputSchema"]["properties"]["sort"]["description"].get<std::string>()),
            91u);
  EXPECT_EQ(code_point_count(media_item_schema()["properties"]["segment_start_ms"]["description"].get<std::string>()),
            144u);
}

TEST(ToolCatalogTest, OrganisationToolsShareOneShapeWithTheirOwnRules) {
  const json tools = tool_definitions();
  struct Row {
    const char* name;
    std::size_t properties, rules;
  };
  // The second number counts the properties and the third the conditional rules under allOf. Only
  // operation is required outright, so whatever else an operation needs has to come from those
  // rules; a new rule changes the third number.
  for (const Row& row : {Row{"manage_collection", 9, 5}, Row{"manage_group", 13, 8}, Row{"manage_person", 13, 8}}) {
    const json& schema = find_tool(tools, row.name)["inputSchema"];
    EXPECT_EQ(schema["properties"].size(), row.properties) << row.name;
    EXPECT_EQ(schema["allOf"].size(), row.rules) << row.name;
    EXPECT_EQ(schema["required"], json::array({"operation"}));
  }
  const json& person = find_tool(tools, "manage_person")["inputSchema"]["properties"];
  // Both lists must take entries of the same shape, so a change to one schema has to be made to
  // the other.
  EXPECT_EQ(person["additions"], person["removals"]);
}

TEST(ToolCatalogTest, OutputSchemasFallBackToTheEmptyObjectSchema) {
  const json empty = {{"additionalProperties", false}, {"properties", json::object()}, {"required", json::array()},
                      {"type", "object"}};
  // The lookup is exact: other letter case or a trailing space already counts as unknown. The
  // answer is then a schema for an object without properties, not an error.
  for (const char* name : {"", "Search_Media", "list_media_devices ", "unknown"}) {
    EXPECT_EQ(tool_output_schema(name), empty) << name;
  }
  EXPECT_EQ(object_schema(json::object(), {}).dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  // Required names keep their given order although they sort otherwise.
  EXPECT_EQ(object_schema(json::object(), {"plan_id", "confirm_delete_originals"})["required"].dump(),
            R"(["plan_id","confirm_delete_originals"])");
  // With an argument of 1 both item bounds print as 1, and the strings in the array must not be
  // empty.
  EXPECT_EQ(string_array_schema(1).dump(),
            R"({"items":{"minLength":1,"type":"string"},"maxItems":1,"minItems":1,"type":"array"})");
  // The eleven command-result tools publish one schema.
  for (const char* name : {"inspect_activity", "open_media", "set_favorites", "resolve_duplicates"}) {
    EXPECT_EQ(tool_output_schema(name), tool_output_schema("manage_collection")) << name;
  }
  // This tool differs because its command may be null and a result must stand beside it, as the
  // cases of the next test show.
  EXPECT_NE(tool_output_schema("get_library_command"), tool_output_schema("manage_collection"));
}

TEST(ToolCatalogTest, OutputSchemasAcceptAndRefuseTheirResults) {
  // The validator doubles as a schema checker for the published output schemas.
  const json command = {{"id", "c"},        {"device_id", "d"},      {"kind", "media.open"}, {"payload", json::object()},
                        {"status", "pending"}, {"attempt", 1},       {"requested_at", 5},    {"claimed_at", nullptr},
                        {"completed_at", nullptr}, {"result", nullptr}, {"error", nullptr}};
  struct Case {
    const char* tool;
    json result;
    bool valid;
  };
  // Each bad copy changes one field of the good command, so a refusal can only come from that
  // field.
  json bad_status = command;
  bad_status["status"] = "queued";
  json array_payload = command;
  array_payload["payload"] = json::array();
  // A null command passes for get_library_command but not for open_media, and even there leaving
  // out result is refused. The two device rows differ only in active_assets, 0 against -1, which
  // pins the lower bound at zero. The last two rows differ only in an extra key.
  const Case cases[] = {
      {"open_media", {{"command", command}}, true},
      {"open_media", {{"command", bad_status}}, false},
      {"open_media", {{"command", array_payload}}, false},
      {"get_library_command", {{"command", nullptr}, {"result", nullptr}}, true},
      {"get_library_command", {{"command", nullptr}}, false},
      {"open_media", {{"command", nullptr}}, false},
      {"list_media_sources", {{"sources", json::array()}}, true},
      {"list_media_devices",
       {{"devices", json::array({json{{"id", "d"}, {"name", "n"}, {"platform", "linux"}, {"last_seen_at", nullptr},
                                      {"last_indexed_at", 3}, {"active_assets", 0}}})}},
       true},
      {"list_media_devices",
       {{"devices", json::array({json{{"id", "d"}, {"name", "n"}, {"platform", "linux"}, {"last_seen_at", nullptr},
                                      {"last_indexed_at", 3}, {"active_assets", -1}}})}},
       false},
      {"search_media",
       {{"results", json::array()}, {"requested_filters", json::object()}, {"coverage_warning", nullptr},
        {"search_backend", "local"}},
       false},
      {"inspect_library", {{"sources", json::array()}}, true},
      {"inspect_library", {{"sources", json::array()}, {"extra", 1}}, false},
  };
  for (const Case& c : cases) {
    // No value means the result fits the schema; otherwise the text tells what was wrong, and it
    // is printed with the failing case.
    auto violation = validate_tool_arguments(c.result, tool_output_schema(c.tool), "result");
    EXPECT_EQ(!violation.has_value(), c.valid) << c.tool << " " << c.result.dump() << " " << violation.value_or("");
  }
}

}  // namespace
}  // namespace kestrova::local_mcp
