/*
 * Checks the exact message validate_tool_arguments returns for good and bad arguments, then two
 * text helpers. In the tool tables a row gives a tool name, an argument object and the expected
 * text, and run_cases fetches that tool's schema through input_schema, so a changed limit in the
 * catalogue shows up as a failing row. A call yields one message even when a value breaks several
 * rules, which makes the order of the checks part of what the rows fix. A further table brings its
 * own schemas to test single keywords. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "mcp/local_mcp.h"

namespace kestrova::local_mcp {
namespace {

// Returns a copy of the first schema with a matching name. An unknown name throws, because a null
// schema lets a value through (the vocabulary table has such a row) and a misspelt tool would then
// look like a pass.
json input_schema(std::string_view tool) {
  for (const json& definition : tool_definitions()) {
    if (definition["name"] == tool) return definition["inputSchema"];
  }
  throw std::runtime_error("no tool " + std::string(tool));
}

// The count is in units, not bytes: repeat("é", 200) gives 200 code points that take 400 bytes in
// UTF-8. A count of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// The entries are distinct and not empty, so the list can be at fault only through its length.
// Without json::array() a count of 0 would return null instead of an empty list.
json ids(std::size_t count) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back("id" + std::to_string(i));
  return list;
}

// "" means the arguments pass.
struct Case {
  const char* tool;
  // The integer kind matters. nlohmann stores 1u as unsigned and -1 as signed, and its parser
  // stores whole numbers without a minus sign as unsigned, so the u suffix gives a row the value a
  // parsed request would hold.
  json arguments;
  std::string expected;
};

// The third argument is the root of the path in the message; members add .name and elements add
// [index], as in arguments.people_ids[1]. No violation becomes the empty string, so one comparison
// serves passing and failing rows. EXPECT_EQ carries on after a mismatch, so one run reports all
// the wrong rows.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto violation = validate_tool_arguments(c.arguments, input_schema(c.tool), "arguments");
    EXPECT_EQ(violation.value_or(""), c.expected) << c.tool << " " << c.arguments.dump();
  }
}

TEST(ToolArgumentValidatorTest, SearchMediaArguments) {
  // These 400 bytes pass as source_name while 201 one-byte letters fail, which holds only if the
  // limit counts code points.
  const std::string two_byte_200 = repeat("é", 200);
  // Edges are tested from both sides: limit takes 1 and 100 and refuses 0 and 101. 20.0 is refused
  // although it is whole, because it is stored as a float. When no alternative of a member fits,
  // the message does not say why, so for captured_to an empty text, 41 characters, 1.5 and true
  // all read the same.
  run_cases({
      {"search_media", json::object(), ""},
      {"search_media", {{"limitt", 1}}, "arguments.limitt is not supported"},
      {"search_media", {{"limit", 1u}}, ""},
      {"search_media", {{"limit", 100u}}, ""},
      {"search_media", {{"limit", 0u}}, "arguments.limit is below the minimum"},
      {"search_media", {{"limit", 101u}}, "arguments.limit is above the maximum"},
      {"search_media", json::parse(R"({"limit": 20.0})"), "arguments.limit has the wrong type"},
      {"search_media", {{"limit", "20"}}, "arguments.limit has the wrong type"},
      {"search_media", {{"offset", -1}}, "arguments.offset is below the minimum"},
      {"search_media", {{"offset", 1000001u}}, "arguments.offset is above the maximum"},
      {"search_media", {{"captured_from", 1700000000u}}, ""},
      {"search_media", {{"captured_from", -5}}, ""},
      {"search_media", {{"captured_from", "2024-05-01"}}, ""},
      {"search_media", {{"captured_from", repeat("x", 40)}}, ""},
      {"search_media", {{"captured_to", repeat("x", 41)}}, "arguments.captured_to does not match any allowed schema"},
      {"search_media", {{"captured_to", ""}}, "arguments.captured_to does not match any allowed schema"},
      {"search_media", {{"captured_to", 1.5}}, "arguments.captured_to does not match any allowed schema"},
      {"search_media", {{"captured_to", true}}, "arguments.captured_to does not match any allowed schema"},
      {"search_media", json::parse(R"({"captured_from": 9007199254740992})"),
       "arguments.captured_from does not match any allowed schema"},
      {"search_media", json::parse(R"({"captured_from": -9007199254740992})"),
       "arguments.captured_from does not match any allowed schema"},
      {"search_media", {{"people_ids", json::array()}}, ""},
      {"search_media", {{"people_ids", ids(20)}}, ""},
      {"search_media", {{"people_names", ids(21)}}, "arguments.people_names has too many items"},
      {"search_media", {{"people_ids", json::array({"a", ""})}}, "arguments.people_ids[1] is too short"},
      {"search_media", {{"media_type", "images"}}, "arguments.media_type has an unsupported value"},
      {"search_media", {{"media_type", "Image"}}, "arguments.media_type has an unsupported value"},
      // enum is checked before type, so a number gets the enum message.
      {"search_media", {{"sort", 3}}, "arguments.sort has an unsupported value"},
      {"search_media", {{"source_name", two_byte_200}}, ""},
      {"search_media", {{"source_name", repeat("a", 201)}}, "arguments.source_name is too long"},
      {"search_media", {{"visual_query", repeat("a", 500)}}, ""},
      {"search_media", {{"visual_query", repeat("a", 501)}}, "arguments.visual_query is too long"},
      {"search_media", {{"person", ""}}, "arguments.person is too short"},
      {"search_media", {{"favorites_only", "true"}}, "arguments.favorites_only has the wrong type"},
      // Both pass the schema; the search handler refuses the first combination.
      {"search_media", {{"visual_query", "red car"}, {"similar_to_asset_id", "a1"}}, ""},
      {"search_media", nullptr, "arguments has the wrong type"},
  });
}

// A member of the same name can have another limit in another tool: read_media refuses an asset_id
// of 201 characters, while open_media takes 500. Look up the tool's own schema before adding a
// row.
TEST(ToolArgumentValidatorTest, LocateReadAndOpenArguments) {
  // A bad element is reported by its zero-based index, so the 4 after a, b and c is asset_ids[3].
  // Maximums are inclusive: start_ms takes 9007199254740991 and refuses the next integer.
  run_cases({
      {"locate_media", {{"asset_ids", ids(100)}}, ""},
      {"locate_media", {{"asset_ids", ids(101)}}, "arguments.asset_ids has too many items"},
      {"locate_media", {{"asset_ids", json::array()}}, "arguments.asset_ids has too few items"},
      {"locate_media", {{"asset_ids", json::array({"a", "b", "c", 4})}}, "arguments.asset_ids[3] has the wrong type"},
      {"locate_media", {{"asset_ids", ids(1)}, {"include_metadata", "true"}},
       "arguments.include_metadata has the wrong type"},
      {"locate_media", json::object(), "arguments.asset_ids is required"},
      // required comes before additionalProperties.
      {"locate_media", {{"zzz", 1}}, "arguments.asset_ids is required"},
      {"read_media", {{"asset_id", repeat("a", 200)}}, ""},
      {"read_media", {{"asset_id", repeat("a", 201)}}, "arguments.asset_id is too long"},
      {"read_media", {{"asset_id", "a"}, {"start_ms", 9007199254740991u}}, ""},
      {"read_media", {{"asset_id", "a"}, {"start_ms", 9007199254740992u}}, "arguments.start_ms is above the maximum"},
      {"read_media", {{"asset_id", "a"}, {"start_ms", 1.5}}, "arguments.start_ms has the wrong type"},
      {"read_media", {{"asset_id", "a"}, {"rendition", "STILL"}}, "arguments.rendition has an unsupported value"},
      {"open_media", {{"asset_id", repeat("a", 500)}}, ""},
      {"open_media", {{"asset_id", "a"}, {"idempotency_key", repeat("k", 201)}},
       "arguments.idempotency_key is too long"},
      {"open_media", {{"asset_id", "a"}, {"idempotency_key", ""}}, "arguments.idempotency_key is too short"},
      // Two unknown names: the first in byte order, upper case before lower.
      {"open_media", {{"asset_id", "a"}, {"beta", 1}, {"Zeta", 2}}, "arguments.Zeta is not supported"},
  });
}

// For inspect_duplicates, both source members, neither, or only device_id give the same message,
// since oneOf reports that the number of matches was not one and names no member. inspect_activity
// takes both members together, and inspect_library does not know source_name.
TEST(ToolArgumentValidatorTest, InspectionArgumentsAndTheSourceRule) {
  // Meeting the oneOf rule does not end the check: a source_name of 201 characters fulfils it by
  // being there and then fails on its length. sort is known to inspect_duplicates but not to
  // inspect_face_candidates.
  run_cases({
      {"list_media_devices", json::object(), ""},
      {"list_media_devices", {{"device_id", "d"}}, "arguments.device_id is not supported"},
      {"list_media_sources", {{"device_id", ""}}, "arguments.device_id is too short"},
      {"inspect_library", {{"device_id", "d"}, {"source_id", "s"}}, ""},
      {"inspect_library", {{"source_name", "s"}}, "arguments.source_name is not supported"},
      {"inspect_duplicates", {{"source_id", "s"}}, ""},
      {"inspect_duplicates", {{"source_name", "s"}}, ""},
      {"inspect_duplicates", {{"source_id", "s"}, {"source_name", "s"}},
       "arguments must match exactly one allowed schema"},
      {"inspect_duplicates", json::object(), "arguments must match exactly one allowed schema"},
      {"inspect_duplicates", {{"device_id", "d"}}, "arguments must match exactly one allowed schema"},
      {"inspect_duplicates", {{"source_id", "s"}, {"offset", 5000000u}}, ""},
      {"inspect_duplicates", {{"source_id", "s"}, {"sort", "random"}}, ""},
      {"inspect_face_candidates", {{"source_id", "s"}, {"sort", "random"}}, "arguments.sort is not supported"},
      {"inspect_face_candidates", {{"source_name", repeat("n", 201)}}, "arguments.source_name is too long"},
      // null passes both alternatives (required does not apply to it), so oneOf reports first.
      {"inspect_face_candidates", nullptr, "arguments must match exactly one allowed schema"},
      {"inspect_activity", {{"source_id", "s"}, {"source_name", "n"}}, ""},
      {"inspect_activity", json::parse(R"({"limit": 20.0})"), "arguments.limit has the wrong type"},
  });
}

// In these tools the operation decides which other members are required or allowed. So add_assets
// on a collection refuses keyword, but only once asset_ids is there, because a missing member is
// reported first.
TEST(ToolArgumentValidatorTest, OrganisationOperationRules) {
  // confirm_delete has three outcomes: absent is reported as required, false must equal true, and
  // true passes. In update_dates null is an accepted date but has to be written out, as leaving
  // end_timestamp away is an error. keyword_id may be a number or a text, so 0 fails while "0"
  // passes. Inside edit_labels the path goes down through list and object, as in
  // additions[0].person_id.
  run_cases({
      {"manage_collection", {{"operation", "create"}, {"name", "n"}, {"source_id", "s"}}, ""},
      {"manage_collection", {{"operation", "create"}, {"name", "n"}, {"source_id", "s"}, {"source_name", "t"}},
       "arguments must match exactly one allowed schema"},
      {"manage_collection", {{"operation", "create"}, {"name", "n"}}, "arguments must match exactly one allowed schema"},
      {"manage_collection", {{"operation", "create"}, {"source_id", "s"}}, "arguments.name is required"},
      {"manage_collection", {{"operation", "delete"}, {"collection_id", "c"}}, "arguments.confirm_delete is required"},
      {"manage_collection", {{"operation", "delete"}, {"collection_id", "c"}, {"confirm_delete", false}},
       "arguments.confirm_delete must equal true"},
      {"manage_collection", {{"operation", "delete"}, {"collection_id", "c"}, {"confirm_delete", true}}, ""},
      {"manage_collection", {{"operation", "rename"}, {"collection_id", "c"}, {"name", "n"}},
       "arguments.operation has an unsupported value"},
      {"manage_collection", {{"operation", "add_assets"}, {"collection_id", "c"}, {"asset_ids", ids(501)}},
       "arguments.asset_ids has too many items"},
      {"manage_collection", {{"operation", "add_assets"}, {"collection_id", "c"}, {"keyword", "k"}},
       "arguments.asset_ids is required"},
      {"manage_collection",
       {{"operation", "add_assets"}, {"collection_id", "c"}, {"asset_ids", ids(1)}, {"keyword", "k"}},
       "arguments.keyword is not supported"},
      {"manage_group", {{"operation", "update_dates"}, {"group_id", "g"}, {"start_timestamp", nullptr},
                        {"end_timestamp", nullptr}}, ""},
      {"manage_group", {{"operation", "update_dates"}, {"group_id", "g"}, {"start_timestamp", nullptr}},
       "arguments.end_timestamp is required"},
      {"manage_group", {{"operation", "update_dates"}, {"group_id", "g"}, {"start_timestamp", "2024"},
                        {"end_timestamp", nullptr}}, "arguments.start_timestamp has the wrong type"},
      {"manage_group", {{"operation", "remove_keyword"}, {"group_id", "g"}, {"keyword_id", 0}},
       "arguments.keyword_id does not match any allowed schema"},
      {"manage_group", {{"operation", "remove_keyword"}, {"group_id", "g"}, {"keyword_id", 7u}}, ""},
      {"manage_group", {{"operation", "remove_keyword"}, {"group_id", "g"}, {"keyword_id", "0"}}, ""},
      {"manage_group", {{"operation", "rename"}, {"group_id", "g"}, {"name", repeat("n", 200)},
                        {"idempotency_key", repeat("k", 200)}}, ""},
      {"manage_group", {{"operation", "rename"}, {"group_id", "g"}, {"name", repeat("n", 201)}},
       "arguments.name is too long"},
      {"manage_person", {{"operation", "assign_face"}, {"person_id", "p"}, {"asset_ids", ids(2)},
                         {"face_embedding_id", 3u}}, "arguments.asset_ids has too many items"},
      {"manage_person", {{"operation", "assign_face"}, {"person_id", "p"}, {"asset_ids", ids(1)},
                         {"face_embedding_id", 3u}}, ""},
      {"manage_person", {{"operation", "add_assets"}, {"person_id", "p"}, {"asset_ids", ids(1)}},
       "arguments.operation has an unsupported value"},
      {"manage_person", {{"operation", "remove_assets"}, {"person_id", "p"}}, "arguments.asset_ids is required"},
      {"manage_person", {{"operation", "edit_labels"}, {"asset_id", "a"}, {"additions", json::array()},
                         {"removals", json::array()}}, ""},
      {"manage_person",
       {{"operation", "edit_labels"}, {"asset_id", "a"}, {"removals", json::array()},
        {"additions", json::array({json{{"face_embedding_id", 1u}}})}},
       "arguments.additions[0].person_id is required"},
      {"manage_person",
       {{"operation", "edit_labels"}, {"asset_id", "a"}, {"removals", json::array()},
        {"additions", json::array({json{{"face_embedding_id", 0}, {"person_id", "p"}}})}},
       "arguments.additions[0].face_embedding_id is below the minimum"},
      {"manage_person",
       {{"operation", "edit_labels"}, {"asset_id", "a"}, {"additions", json::array()},
        {"removals", json::array({json{{"face_embedding_id", 1u}, {"person_id", "p"}, {"x", 1}}})}},
       "arguments.removals[0].x is not supported"},
  });
}

// Passing the schema means the shape is right, not that a deletion is confirmed:
// apply_media_deletion needs confirm_delete_originals to be present and a boolean, and false meets
// that.
TEST(ToolArgumentValidatorTest, DeletionFavouriteExportAndCommandArguments) {
  // The operation switches a condition on: mark_distinct passes with or without plan_id, while
  // delete_assets is refused without it. An id may appear twice in preview_media_deletion. Enum
  // words are compared with their case, so Group fails where group passes.
  run_cases({
      {"resolve_duplicates", {{"operation", "mark_distinct"}, {"asset_ids", ids(2)}}, ""},
      {"resolve_duplicates", {{"operation", "mark_distinct"}, {"asset_ids", ids(2)}, {"plan_id", "p"},
                              {"confirm_delete_originals", false}, {"include_favorites", true}}, ""},
      {"resolve_duplicates", {{"operation", "delete_assets"}, {"asset_ids", ids(2)}, {"plan_id", "p"},
                              {"confirm_delete_originals", true}}, ""},
      // The conditional rule comes before the schema's own required list.
      {"resolve_duplicates", {{"operation", "delete_assets"}, {"confirm_delete_originals", true}},
       "arguments.plan_id is required"},
      {"resolve_duplicates", {{"operation", "erase"}, {"asset_ids", ids(1)}},
       "arguments.operation has an unsupported value"},
      {"preview_media_deletion", {{"asset_ids", json::array({"a", "a"})}}, ""},
      {"preview_media_deletion", {{"asset_ids", ids(1)}, {"source_id", "s"}}, "arguments.source_id is not supported"},
      {"apply_media_deletion", {{"plan_id", "p"}, {"confirm_delete_originals", false}}, ""},
      {"apply_media_deletion", {{"plan_id", "p"}}, "arguments.confirm_delete_originals is required"},
      {"apply_media_deletion", {{"plan_id", "p"}, {"confirm_delete_originals", "yes"}},
       "arguments.confirm_delete_originals has the wrong type"},
      {"restore_media", {{"recovery_id", repeat("r", 1000)}}, ""},
      {"restore_media", {{"recovery_id", ""}}, "arguments.recovery_id is too short"},
      {"restore_media", json::array(), "arguments has the wrong type"},
      {"set_favorites", {{"asset_ids", ids(1)}}, "arguments.favorite is required"},
      {"set_favorites", {{"asset_ids", ids(1)}, {"favorite", "true"}}, "arguments.favorite has the wrong type"},
      {"export_media", {{"selection_type", "Group"}, {"selection_id", "g"}},
       "arguments.selection_type has an unsupported value"},
      {"export_media", {{"selection_type", "group"}, {"selection_id", "g"}, {"watermark_id", 0}},
       "arguments.watermark_id is below the minimum"},
      {"export_media", {{"selection_type", "group"}, {"selection_id", "g"}, {"watermark_id", 1u}}, ""},
      {"get_library_command", {{"command_id", "c"}, {"wait_ms", 20000u}}, ""},
      {"get_library_command", {{"command_id", "c"}, {"wait_ms", 20001u}}, "arguments.wait_ms is above the maximum"},
      {"get_library_command", {{"command_id", repeat("c", 201)}}, "arguments.command_id is too long"},
  });
}

// Each row fixes how this validator treats a keyword, apart from the tool schemas. Some outcomes
// are its own: current JSON Schema counts 2.0 as an integer and 1 as equal to 1.0, so another
// validator would fail these rows.
TEST(ToolArgumentValidatorTest, VocabularyEdgesOutsideTheCatalogue) {
  struct Raw {
    json value;
    json schema;
    std::string expected;
  };
  // The empty lists follow from what each keyword asks: anyOf and oneOf find no match and refuse,
  // while allOf has nothing left to satisfy and accepts. In a type list the 7 is passed over and
  // integer still matches. Items given as a list are not applied, so 1 passes beside a string
  // entry. In the row with else, 1 is not a string, so else applies and its minimum of 5 refuses
  // 1. A member holding null is present and must still fit its type.
  const Raw cases[] = {
      {"x", nullptr, ""},
      {"x", true, ""},
      {false, {{"const", true}}, "v must equal true"},
      {"b", {{"const", "a"}}, "v must equal \"a\""},
      // 1 never equals 1.0.
      {json::parse("1.0"), {{"const", 1u}}, "v must equal 1"},
      {json::parse("1"), {{"enum", json::array({json::parse("1.0")})}}, "v has an unsupported value"},
      {1, {{"enum", json::array()}}, "v has an unsupported value"},
      {1, {{"anyOf", json::array()}}, "v does not match any allowed schema"},
      {1, {{"oneOf", json::array()}}, "v must match exactly one allowed schema"},
      {1, {{"allOf", json::array()}}, ""},
      {1, {{"type", json::array()}}, "v has the wrong type"},
      {1, {{"type", 5}}, "v has the wrong type"},
      {1, {{"type", json::array({7, "integer"})}}, ""},
      {json::parse("2.0"), {{"type", "integer"}}, "v has the wrong type"},
      {-3, {{"type", "integer"}}, ""},
      {{{"anything", 1}}, {{"additionalProperties", false}}, ""},
      {json::array({1, "x"}), {{"items", json::array({{{"type", "string"}}})}}, ""},
      // Lengths given as signed integers are not honoured.
      {"", {{"minLength", 1}}, ""},
      {"", {{"minLength", 1u}}, "v is too short"},
      // if/then only take effect inside allOf.
      {1, {{"if", {{"type", "integer"}}}, {"then", {{"type", "string"}}}}, ""},
      {1, {{"allOf", json::array({{{"if", {{"type", "string"}}}, {"else", {{"minimum", 5u}}}}})}}, "v is below the minimum"},
      {{{"k", nullptr}}, {{"properties", {{"k", {{"type", "string"}}}}}}, "v.k has the wrong type"},
  };
  for (const Raw& c : cases) {
    EXPECT_EQ(validate_tool_arguments(c.value, c.schema, "v").value_or(""), c.expected)
        << c.value.dump() << " against " << c.schema.dump();
  }
}

TEST(ToolArgumentValidatorTest, TextHelpersCountCodePointsAndTrimUnicodeSpace) {
  EXPECT_EQ(code_point_count("abc"), 3u);
  // Six bytes, two for é and four for the emoji, or three UTF-16 units, but two code points; the
  // result tells the three ways of counting apart.
  EXPECT_EQ(code_point_count("é😀"), 2u);
  // Both ends mix ASCII and Unicode spaces, so trimming has to go on from one kind to the next and
  // not stop at the first change.
  EXPECT_EQ(trim_unicode_whitespace("\u3000 \t search_media\u00a0\n"), "search_media");
  EXPECT_EQ(trim_unicode_whitespace(" a b "), "a b");
  // A text of nothing but space comes back empty, here from the three bytes of U+2003.
  EXPECT_EQ(trim_unicode_whitespace("\u2003"), "");
}

}  // namespace
}  // namespace kestrova::local_mcp
