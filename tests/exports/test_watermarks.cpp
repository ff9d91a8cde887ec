// Watermark presets: strict reading of the input, the rows as stored and read back (with the
// fall-backs of unknown texts), the preset commands' errors, and the preview helpers.
#include <gtest/gtest.h>

#include "exports/watermarks.h"
#include "media/media_routes.h"
#include "support/entry_swapper.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace watermarks;
using nlohmann::json;

// A complete, valid input that the tests copy and then break or loosen one key at a time. Nearly
// every number differs (5, 6.5, 7, 8, -9, 10), so a value decoded into the wrong field shows up
// when inputs are compared.
json full_input() {
  return {{"name", "n"},          {"watermark_type", "image"}, {"text_content", nullptr}, {"text_color", nullptr},
          {"image_data", {137, 80, 78, 71}}, {"image_format", "png"}, {"mode", "tiled"}, {"position", "top_left"},
          {"tile_spacing_x", 5},  {"tile_spacing_y", 6.5},     {"size_percent", 7},    {"opacity", 8},
          {"rotation", -9},       {"margin_percent", 10}};
}

TEST(WatermarkInput, ObjectAndArrayFormsAndTheirRefusals) {
  auto object = decode_create_watermark_input(full_input());
  ASSERT_TRUE(object.ok()) << object.error().full_text();
  EXPECT_EQ(object->image_data, (std::vector<std::uint8_t>{137, 80, 78, 71}));
  EXPECT_EQ(object->position, WatermarkPosition::TopLeft);
  EXPECT_EQ(object->tile_spacing_y, 6.5);

  // The array form carries no keys, so its elements must follow the field order listed here.
  // Looping over the object itself would not do, because nlohmann's default object iterates in
  // alphabetical key order.
  json array = json::array();
  for (const char* key : {"name", "watermark_type", "text_content", "text_color", "image_data", "image_format", "mode",
                          "position", "tile_spacing_x", "tile_spacing_y", "size_percent", "opacity", "rotation",
                          "margin_percent"}) {
    array.push_back(full_input()[key]);
  }
  auto from_array = decode_create_watermark_input(array);
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(from_array.value(), object.value());

  // Three liberties are accepted at once: an unknown key is ignored, a nullable field may be
  // absent, and the mode may come as an object whose single key names the variant. The double
  // braces matter: with single ones the mode would be the array ["position", null].
  json extra = full_input();
  extra["unknown"] = 1;
  extra.erase("text_content");
  extra["mode"] = {{"position", nullptr}};
  auto lenient = decode_create_watermark_input(extra);
  ASSERT_TRUE(lenient.ok()) << lenient.error().full_text();
  EXPECT_EQ(lenient->mode, WatermarkMode::Position);

  json no_opacity = full_input();
  no_opacity.erase("opacity");
  json bad_position = full_input();
  bad_position["position"] = "centre";
  // 256 is one above the largest value a byte can hold, so the decoder has to refuse it rather
  // than wrap it to 0.
  json bad_byte = full_input();
  bad_byte["image_data"] = {1, 256};
  // Each message is only a fragment of the expected text, hence the substring search below. The
  // duplicate key goes through the text parser because a json object holds one value per key, so
  // the repetition can only be seen while the text is being read.
  struct Case {
    Outcome<CreateWatermarkInput> outcome;
    std::string message;
  } cases[] = {
      {decode_create_watermark_input(no_opacity), "missing field `opacity`"},
      {decode_create_watermark_input(json::array({"n", "text"})),
       "invalid length 2, expected struct CreateWatermarkInput with 14 elements"},
      {decode_create_watermark_input(bad_position), "unknown variant `centre`, expected one of `top_left`"},
      {decode_create_watermark_input(bad_byte), "expected u8"},
      {parse_create_watermark_input(R"({"name":"a","name":"b"})"), "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome.ok()) << c.message;
    EXPECT_NE(c.outcome.error().full_text().find(c.message), std::string::npos) << c.outcome.error().full_text();
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees another's rows.
class PresetTest : public ::testing::Test {
 protected:
  test::MediaLibrary lib;
};

TEST_F(PresetTest, StoredPresetsReadBackAsGivenNewestFirst) {
  auto input = decode_create_watermark_input(full_input()).value();
  auto created = create_watermark(lib.library_dir(), input);
  ASSERT_TRUE(created.ok());
  EXPECT_GT(created->id, 0);
  EXPECT_EQ(created->fields, input);
  const json as_json = to_json(created.value());
  EXPECT_EQ(as_json["image_data"], json({137, 80, 78, 71}));
  EXPECT_EQ(as_json["text_color"], nullptr) << "an absent colour is stored as NULL, not the column default";

  CreateWatermarkInput text;
  text.name = "second";
  auto second = create_watermark(lib.library_dir(), text);
  ASSERT_TRUE(second.ok());
  // Both rows are created moments apart and could share a timestamp. Dating the first one back to
  // 2000 fixes the order, and doing so before the update shows that editing does not renew
  // created_at.
  lib.db().execute("UPDATE watermarks SET created_at = '2000-01-01 00:00:00' WHERE id = ?1", created->id);
  text.name = "edited";
  // The update replaces the whole preset: the new fields carry no image data, so the bytes stored
  // at creation must read back as null.
  ASSERT_TRUE(update_watermark(lib.library_dir(), created->id, text).ok());
  auto list = list_watermarks(lib.library_dir());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).id, second->id) << "an update keeps a preset's place";
  EXPECT_EQ(list->at(1).fields.name, "edited");
  EXPECT_EQ(to_json(list->at(1))["image_data"], nullptr);
}

TEST_F(PresetTest, UnknownTextsInARowFallBackAndMissingIdsAreHandled) {
  // Raw SQL gets texts into the row that the enums cannot express. The colour column is left out,
  // so the column default fills it, unlike the explicit NULL stored for an absent colour.
  lib.db().execute(
      "INSERT INTO watermarks (name, watermark_type, mode, position, tile_spacing_x, tile_spacing_y) "
      "VALUES ('odd', 'svg', 'grid', 'centre', 1, 2)");
  // SQLite keeps the last rowid per connection, so it must be asked of the connection that did the
  // insert.
  auto odd = get_watermark(lib.library_dir(), lib.db().last_insert_rowid());
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->fields.watermark_type, WatermarkType::Text);
  EXPECT_EQ(odd->fields.mode, WatermarkMode::Position);
  EXPECT_EQ(odd->fields.position, WatermarkPosition::BottomRight);
  EXPECT_EQ(odd->fields.text_color, "#FFFFFF");

  const AppError not_found{std::nullopt, "get_watermark", "Watermark not found",
                           "Please try again or select a different watermark"};
  // An update of a missing id reports the same error as a lookup, down to the get_watermark
  // operation name, while deleting one counts as success.
  EXPECT_EQ(get_watermark(lib.library_dir(), 999).error(), not_found);
  EXPECT_EQ(update_watermark(lib.library_dir(), 999, CreateWatermarkInput{}).error(), not_found);
  EXPECT_TRUE(delete_watermark(lib.library_dir(), 999).ok());
  EXPECT_EQ(*lib.db().query_int64("SELECT COUNT(*) FROM watermarks"), 1);
}

TEST_F(PresetTest, PreviewHelpers) {
  // An empty library is a success without a value, not an error.
  EXPECT_EQ(get_random_preview_image(lib.library_dir()).value(), std::nullopt);
  const fs::path picture = lib.media_dir() / "a.png";
  test::write_png(picture, test::noise_image(30, 20, 4, 3));
  lib.add_image(lib.add_folder(lib.media_dir()), picture.string(), 1, 1);
  // With a single image in the library the random choice has only one possible result.
  EXPECT_EQ(get_random_preview_image(lib.library_dir()).value(), picture.string());

  media_routes::asset_scope().clear_for_tests();
  media_routes::asset_scope().allow(lib.media_dir());
  // The library directory is allowed on purpose: the refusal of data.db below then comes from the
  // reader's own rule and not from a path missing in the scope.
  media_routes::asset_scope().allow(lib.library_dir());
  Watermark unsaved{0, {}};
  unsaved.fields.watermark_type = WatermarkType::Image;
  auto no_data = render_preview(lib.library_dir(), picture.string(), unsaved, "generate_watermark_preview_from_input");
  ASSERT_FALSE(no_data.ok());
  EXPECT_EQ(no_data.error().display_message, "No watermark image data");

  // read_image_file reads what the page may reach, and nothing in the library directory itself.
  test::write_file_bytes(lib.media_dir() / "note.txt", {'h', 'i'});
  // The bytes of a plain text file come back unchanged, so the reader does not insist on image
  // content.
  EXPECT_EQ(read_image_file(lib.library_dir(), (lib.media_dir() / "note.txt").string()).value(),
            (std::vector<std::uint8_t>{'h', 'i'}));
  const AppError unreadable{std::nullopt, "read_image_file", "Unable to read the selected image",
                            "Please try a different image"};
  EXPECT_EQ(read_image_file(lib.library_dir(), (lib.media_dir() / "missing.png").string()).error(), unreadable);
  EXPECT_EQ(read_image_file(lib.library_dir(), (lib.library_dir() / "data.db").string()).error(), unreadable);
  EXPECT_EQ(read_image_file(lib.library_dir(), "/etc/hostname").error(), unreadable);
  media_routes::asset_scope().clear_for_tests();
}

// A picked folder's directory and a link to the library directory are exchanged while the page
// reads the same name again and again: each read is the folder's own file or a refusal, never
// the library's descriptor with its token.
TEST(ReadImageFile, ASwapRaceReadsNothingOfTheLibraryDirectory) {
  test::TempDir tmp;
  const fs::path library = tmp.path() / "library";
  const fs::path folder = tmp.path() / "picked";
  fs::create_directories(library);
  fs::create_directories(folder / "sub");
  // Token and decoy differ in both length and content, so a read that returned any part of the
  // token would fail the comparison below.
  const std::vector<std::uint8_t> token(96, 't');
  const std::vector<std::uint8_t> decoy = {'d', 'e', 'c', 'o', 'y'};
  test::write_file_bytes(library / "mcp-service.json", token);
  test::write_file_bytes(folder / "sub" / "mcp-service.json", decoy);
  // Exchanging this link with "sub" makes the one path being asked for lead to the library's file
  // of the same name.
  fs::create_symlink(library, folder / "swap");
  media_routes::asset_scope().clear_for_tests();
  // A failed ASSERT returns from the test at once; the destructor still clears the shared scope
  // for the tests that follow.
  struct ScopeReset {
    ~ScopeReset() { media_routes::asset_scope().clear_for_tests(); }
  } reset;
  media_routes::asset_scope().set_library_dir(library);
  media_routes::asset_scope().allow(folder);

  const std::string asked = (folder / "sub" / "mcp-service.json").string();
  int read = 0;
  {
    // The inner block ends the swapper's life before the temporary directory is removed.
    test::EntrySwapper swapping(folder / "sub", folder / "swap");
    for (int i = 0; i < 3000; ++i) {
      auto bytes = read_image_file(library, asked);
      if (!bytes.ok()) {
        ASSERT_EQ(bytes.error().display_message, "Unable to read the selected image");
        continue;
      }
      ++read;
      ASSERT_EQ(bytes.value(), decoy);
    }
    // Enough exchanges must have happened for the reads to have met both states.
    EXPECT_GT(swapping.swaps(), 100u);
  }
  // Without this check, a reader that refused every request would pass.
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace kestrova
