/*
 * Pins the text form of queue operations: the JSON payload, kind name, dedup key and entity id
 * written for each variant, and what the reader accepts or refuses. The reader returns either an
 * operation or a PayloadError, and two helpers unwrap that result so that the cases compare plain
 * values. Written text is compared byte for byte, while reading is looser about layout and field
 * order. Refusals are compared with their full message and position, except in the malformed-JSON
 * case, which asks only for an error that carries a position.
 */
#include <gtest/gtest.h>

#include "folders/operation_kind.h"

namespace kestrova::queue {
namespace {

// Returns a marker instead of failing when the text parses, so a comparison with an expected
// message shows which input was wrongly accepted.
std::string read_error(std::string_view text) {
  auto result = operation_kind_from_json(text);
  if (auto* e = std::get_if<PayloadError>(&result)) return e->message;
  return "<no error>";
}

// ADD_FAILURE records the error and carries on, which a helper with a return value needs, since
// FAIL() returns without one. The caller then gets a default OperationKind, and a table loop still
// reaches its other rows.
OperationKind read_ok(std::string_view text) {
  auto result = operation_kind_from_json(text);
  if (auto* e = std::get_if<PayloadError>(&result)) {
    ADD_FAILURE() << "unexpected error for " << text << ": " << e->message;
    return {};
  }
  return std::get<OperationKind>(result);
}

TEST(OperationKindTest, StoredTextsPerVariant) {
  // One operation with its expected texts; key is empty for an operation that must not be merged.
  struct Case {
    OperationKind op;
    std::string kind;
    std::optional<std::string> key;
    std::string json;
  };
  // The key is made of kind and folder id only, so extend_groups:12 says nothing of non_repeating.
  // File changes have no key even with an empty path list: a merge returns the waiting job
  // unchanged, so the paths of a second batch would be lost. In the JSON, folder_id comes first
  // and there are no spaces.
  const std::vector<Case> cases = {
      {OperationKind::of(OperationVariant::ScanFolder, 12), "scan_folder", "scan_folder:12",
       R"({"ScanFolder":{"folder_id":12}})"},
      {OperationKind::of(OperationVariant::UpdateCounts, 1), "update_counts", "update_counts:1",
       R"({"UpdateCounts":{"folder_id":1}})"},
      {OperationKind::of(OperationVariant::FillImageEmbeddings, 2), "fill_image_embeddings",
       "fill_image_embeddings:2", R"({"FillImageEmbeddings":{"folder_id":2}})"},
      {OperationKind::of(OperationVariant::FillVideoEmbeddings, 2), "fill_video_embeddings",
       "fill_video_embeddings:2", R"({"FillVideoEmbeddings":{"folder_id":2}})"},
      {OperationKind::of(OperationVariant::FillFaceImageEmbeddings, 2), "fill_face_image_embeddings",
       "fill_face_image_embeddings:2", R"({"FillFaceImageEmbeddings":{"folder_id":2}})"},
      {OperationKind::of(OperationVariant::FillFaceVideoEmbeddings, 2), "fill_face_video_embeddings",
       "fill_face_video_embeddings:2", R"({"FillFaceVideoEmbeddings":{"folder_id":2}})"},
      {OperationKind::of(OperationVariant::UpdateImageClusters, 2), "update_image_clusters",
       "update_image_clusters:2", R"({"UpdateImageClusters":{"folder_id":2}})"},
      {OperationKind::extend_groups(12, true), "extend_groups", "extend_groups:12",
       R"({"ExtendGroups":{"folder_id":12,"non_repeating":true}})"},
      {OperationKind::of(OperationVariant::ExtendFaces, 3), "extend_faces", "extend_faces:3",
       R"({"ExtendFaces":{"folder_id":3}})"},
      {OperationKind::process_file_changes(12, {"D:\\Photos\\a.jpg", "D:\\Photos\\b.mp4"}), "process_file_changes",
       std::nullopt, R"({"ProcessFileChanges":{"folder_id":12,"changed_paths":["D:\\Photos\\a.jpg","D:\\Photos\\b.mp4"]}})"},
      {OperationKind::process_file_changes(12, {}), "process_file_changes", std::nullopt,
       R"({"ProcessFileChanges":{"folder_id":12,"changed_paths":[]}})"},
      {OperationKind::of(OperationVariant::ScanFolder, -3), "scan_folder", "scan_folder:-3",
       R"({"ScanFolder":{"folder_id":-3}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_kind_name(c.op), c.kind);
    EXPECT_EQ(dedup_key_for_operation(c.op), c.key);
    EXPECT_EQ(operation_kind_to_json(c.op), c.json);
    // The entity id is the bare folder number in decimal, sign included, so folder -3 gives "-3".
    EXPECT_EQ(operation_entity_id(c.op), std::to_string(c.op.folder_id));
    // Reads the expected text rather than the writer's output, so the reader is checked on its own
    // even if the writer changes.
    EXPECT_EQ(read_ok(c.json), c.op) << c.json;
  }
}

TEST(OperationKindTest, PathsWithQuotesBackslashesControlsAndNonAsciiRoundTrip) {
  const std::vector<std::string> paths = {"/photos/\"quoted\".jpg", "C:\\dir\\x.png", "/ünïcødé/写真.heic",
                                          std::string("/ctl/\x01\b\t\n\f\r\x1f.jpg"), "/a/b/c.mp4", "",
                                          "/not-utf8/\xff\xfe\xc3.jpg"};  // a file name's bytes, kept
  const auto op = OperationKind::process_file_changes(7, paths);
  const std::string json = operation_kind_to_json(op);
  // Control characters without a short escape are written as four lowercase hex digits; those that
  // have one use it, as the check on \b to \r shows.
  EXPECT_NE(json.find("\\u0001"), std::string::npos);
  EXPECT_NE(json.find("\\u001f"), std::string::npos);
  EXPECT_NE(json.find("\\b\\t\\n\\f\\r"), std::string::npos);
  EXPECT_NE(json.find("/ünïcødé/写真.heic"), std::string::npos);  // written as itself, slash too
  EXPECT_EQ(read_ok(json), op);
  // Escaped forms written by other writers read the same.
  EXPECT_EQ(read_ok(R"({"ProcessFileChanges":{"folder_id":1,"changed_paths":["\u00fc\/\ud83d\ude00"]}})")
                .changed_paths,
            std::vector<std::string>{"ü/😀"});
}

TEST(OperationKindTest, ReaderAcceptsLenientForms) {
  // An array stands for the fields in their written order, here folder_id and then non_repeating.
  EXPECT_EQ(read_ok(R"({"ExtendGroups":[12,true]})"), OperationKind::extend_groups(12, true));
  // Unknown fields are skipped whatever they nest, and blank space is allowed around every token
  // and after the end.
  EXPECT_EQ(read_ok(" \n{ \"UpdateCounts\" : { \"extra\" : [1, {\"a\": null}], \"folder_id\" : 5 } }\r\n\t"),
            OperationKind::of(OperationVariant::UpdateCounts, 5));
  EXPECT_EQ(read_ok(R"({"ExtendGroups":{"non_repeating":false,"folder_id":9}})"),
            OperationKind::extend_groups(9, false));
  // The smallest 64-bit value has no positive counterpart, so a reader that parsed the digits
  // first and negated afterwards would overflow here.
  EXPECT_EQ(read_ok(R"({"ScanFolder":{"folder_id":-9223372036854775808}})").folder_id,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_ok(R"({"ProcessFileChanges":[3,["/a","/b"]]})"),
            OperationKind::process_file_changes(3, {"/a", "/b"}));
}

TEST(OperationKindTest, ReaderRejectsWithExactMessages) {
  // The list names the variants in a fixed order and is part of the message, so a new or moved
  // variant changes this text too.
  const std::string variants =
      "one of `ScanFolder`, `UpdateCounts`, `FillImageEmbeddings`, `FillVideoEmbeddings`, "
      "`FillFaceImageEmbeddings`, `FillFaceVideoEmbeddings`, `UpdateImageClusters`, `ExtendGroups`, "
      "`ExtendFaces`, `ProcessFileChanges`";
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"Nope":{"folder_id":1}})", "unknown variant `Nope`, expected " + variants + " at line 1 column 7"},
      {R"("scanfolder")", "unknown variant `scanfolder`, expected " + variants + " at line 1 column 12"},
      {R"("ScanFolder")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"({"UpdateCounts":{}})", "missing field `folder_id` at line 1 column 18"},
      {R"({"ExtendGroups":{"folder_id":1}})", "missing field `non_repeating` at line 1 column 31"},
      {R"({"ProcessFileChanges":{"folder_id":1}})", "missing field `changed_paths` at line 1 column 37"},
      {R"({"ScanFolder":{"folder_id":1,"folder_id":2}})", "duplicate field `folder_id` at line 1 column 40"},
      {R"({"ScanFolder":[]})", "invalid length 0, expected struct variant OperationKind::ScanFolder with 1 element at line 1 column 16"},
      {R"({"ExtendGroups":[4]})",
       "invalid length 1, expected struct variant OperationKind::ExtendGroups with 2 elements at line 1 column 19"},
      {R"({"ProcessFileChanges":[4]})",
       "invalid length 1, expected struct variant OperationKind::ProcessFileChanges with 2 elements at line 1 column 25"},
      {R"({"ScanFolder":{"folder_id":5.0}})", "invalid type: floating point `5.0`, expected i64 at line 1 column 30"},
      {R"({"ScanFolder":{"folder_id":"5"}})", "invalid type: string \"5\", expected i64 at line 1 column 30"},
      {R"({"ScanFolder":{"folder_id":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
      {R"({"ExtendGroups":{"folder_id":1,"non_repeating":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 48"},
      {R"({"ProcessFileChanges":{"folder_id":1,"changed_paths":"x"}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 56"},
      {R"({"ProcessFileChanges":{"folder_id":1,"changed_paths":[1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 55"},
      {R"({"ScanFolder":7})", "invalid type: integer `7`, expected struct variant OperationKind::ScanFolder at line 1 column 15"},
      {R"({"ScanFolder":{"folder_id":1},"UpdateCounts":{"folder_id":1}})", "expected value at line 1 column 30"},
      {R"({"ScanFolder":{"folder_id":1}} x)", "trailing characters at line 1 column 32"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"12", "expected value at line 1 column 1"},
      {"[1]", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"\n\n  false", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.input), c.message) << c.input;
  }
}

TEST(OperationKindTest, MalformedJsonFailsWithPosition) {
  // The inputs stop after a value, after a comma, before a colon and inside a string, or hold a
  // bad escape or a missing value. Two of the faults sit in the unknown field x, so a skipped
  // value must still be valid JSON.
  for (std::string_view input : {R"({"ScanFolder":{"folder_id":1)", R"({"ScanFolder":{"folder_id":1,)",
                                 R"({"ScanFolder":{"folder_id":1,"x":"\q"}})", R"({"ScanFolder")",
                                 R"({"ScanFolder":{"folder_id":1,"x":"abc)", "{\"ScanFolder\":{\"folder_id\"\n:}}"}) {
    const std::string error = read_error(input);
    EXPECT_NE(error, "<no error>") << input;
    // Only the presence of a position is checked, which leaves the wording for broken JSON free to
    // change.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
}

TEST(OperationKindTest, FolderChangePayloadIsTheFolderIdObject) {
  // This payload is the bare object, without the variant name that wraps the operation texts
  // above, so operation_kind_from_json is not its reader.
  EXPECT_EQ(folder_change_payload(7).dump(), R"({"folder_id":7})");
}

}  // namespace
}  // namespace kestrova::queue
