// Exports of groups and collections: folder and copy names, the journal and summary records, the
// export folder's life (new, keyed re-run, interrupted), per-asset failures, and the command body.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "exports/media_exports.h"
#include "support/fake_app_handle.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/refused_moves.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace media_exports;
using nlohmann::json;

// Exports groups and collections of pictures from a throwaway library into real folders, then
// checks the returned manifest against what is on disk. The name and record tests call pure
// functions; the others use a fixture that builds pictures, groups and requests over one database.
// A run leaves a folder holding the copies, `manifest.jsonl` with one line per member, and
// `result.json` with the summary. The tests read these back through the parsers and compare them
// with the manifest. The last test goes through the command body, which also opens the folder and
// turns a partial export into an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A newline at the end of the file adds no empty last entry, so for a journal the size of the
// result is its number of records.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `times` counts pieces, not bytes: repeating a three-byte character 80 times gives 240 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The cases show that the rule works on characters, not bytes: accented letters, CJK and the
// Arabic digit stay, while each other character, a space included, becomes one underscore. Names
// stop at 80 characters, and an empty name falls back to `export`.
TEST(ExportNames, FolderNamesKeepLettersDigitsAndHyphens) {
  struct Case {
    std::string name;
    std::string expected_prefix;
  } cases[] = {
      {"Trip: Rome/2024", "Trip__Rome_2024"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"!?.", "___"},
      {"", "export"},
      {"Åre-Été 東京 ٣", "Åre-Été_東京_٣"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_folder_name(c.name, "s"), c.expected_prefix + "-s") << c.name;

  // Names in three- and four-byte scripts stop at the file systems' 255 bytes, between characters.
  const std::string suffix(64, 'f');
  // With a 64-byte suffix and the hyphen, 255 − 65 = 190 bytes are left for the prefix. 63
  // three-byte characters take 189, a leading `a` brings that to exactly 190, and 47 four-byte
  // characters take 188. The last case stays whole because 80 characters at 160 bytes reach
  // neither limit.
  const struct {
    std::string name;
    std::string expected_prefix;
  } long_cases[] = {
      {repeat("東", 80), repeat("東", 63)},             // 240 bytes would give 305
      {"a" + repeat("東", 79), "a" + repeat("東", 63)},  // 190 bytes: the next character does not fit
      {repeat("𠀀", 80), repeat("𠀀", 47)},             // four bytes each: 188
      {repeat("é", 80), repeat("é", 80)},               // 160 bytes: within both limits
  };
  for (const auto& c : long_cases) {
    const std::string name = export_folder_name(c.name, suffix);
    EXPECT_LE(name.size(), kMaxFolderNameBytes);
    EXPECT_EQ(name, c.expected_prefix + "-" + suffix);
  }
  // A keyed suffix is 64 characters long, the length the long names above were tried with, so
  // those cases are the tightest a keyed export meets.
  EXPECT_EQ(keyed_suffix("group", 1, "k").size(), 64u);
  // The kind of selection and its id both go into the suffix along with the key. Without them, two
  // selections sharing a key and a name would land in the same folder.
  EXPECT_NE(keyed_suffix("group", 1, "k"), keyed_suffix("group", 2, "k"));
  EXPECT_NE(keyed_suffix("group", 1, "k"), keyed_suffix("collection", 1, "k"));
}

// The name is split at its last dot, so `a.tar.gz` keeps `a.tar` as its stem, and a leading dot
// alone starts no extension. A missing extension, or one that is not valid UTF-8, becomes `bin`,
// while bad bytes in the stem are kept. A watermarked copy is named `.jpg` whatever its source
// was.
TEST(ExportNames, CopyNamesTakeTheStemIdAndExtension) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string file;
    bool watermarked;
    std::string expected;
  } cases[] = {
      {"IMG_1.HEIC", true, "IMG_1-" + id + ".jpg"},
      {"IMG_1.HEIC", false, "IMG_1-" + id + ".HEIC"},
      {"README", false, "README-" + id + ".bin"},
      {"a.tar.gz", false, "a.tar-" + id + ".gz"},
      {"bad\xFF.\xFF", false, "bad\xFF-" + id + ".bin"},
      {".profile", false, ".profile-" + id + ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_name(c.file, id, c.watermarked), c.expected) << c.file;
  // 199 bytes of "é" plus one more byte: cut to at most 160 bytes, never inside a character.
  const std::string stem = "x" + [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xC3\xA9"; return s; }();
  // The leading `x` makes each two-byte character start at an odd offset, so a cut at byte 160
  // would split the eightieth `é`. The longest whole prefix is 1 + 79 × 2 = 159 bytes.
  const std::string cut = copy_name(stem + ".jpg", id, false);
  // The stem is recovered by searching for the hyphen and the id together, since the id has
  // hyphens of its own.
  const std::string kept = cut.substr(0, cut.find("-" + id));
  EXPECT_EQ(kept.size(), 159u);
  EXPECT_EQ(kept, stem.substr(0, 159));
}

TEST(ExportRecords, WrittenRecordsReadBackAndStrictReadingRefusesBadShapes) {
  // One item carries an output path and the other an error, so both optional fields are written
  // and read back in their set and unset states.
  ExportManifest m{"dev", "/x/_groups/a-s", "/x/_groups/a-s/manifest.jsonl", 1, 1,
                   {{"a", "a.jpg", "/x/a.jpg", std::nullopt}, {"b", "b.jpg", std::nullopt, "boom"}}, false};
  const std::string text = to_json(m).dump();
  // No value in this manifest contains a space, so one found here could only come from formatting.
  // The compact form keeps a record on a single line.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = parse_export_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(back.value(), m);
  // A record is also accepted as an array, with its values in field order; the table below shows
  // that a shorter array is refused.
  EXPECT_TRUE(parse_export_manifest(R"(["d","/x","/m",0,0,[],true])").ok());

  // Unknown fields are ignored, but a missing or repeated field is an error, and the counters take
  // neither negative nor fractional numbers.
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"device_id":"d","destination":"/x","manifest_path":"/m","exported":0,"failed":0,"items":[],"items_truncated":false,"extra":1})", ""},
      {R"({"device_id":"d","destination":"/x","manifest_path":"/m","exported":0,"failed":0,"items":[]})", "missing field `items_truncated`"},
      {R"({"device_id":"d","device_id":"d","destination":"/x","manifest_path":"/m","exported":0,"failed":0,"items":[],"items_truncated":false})", "duplicate field `device_id`"},
      {R"({"device_id":"d","destination":"/x","manifest_path":"/m","exported":-1,"failed":0,"items":[],"items_truncated":false})", "expected u64"},
      {R"({"device_id":"d","destination":"/x","manifest_path":"/m","exported":1.5,"failed":0,"items":[],"items_truncated":false})", "expected u64"},
      {R"(["d","/x","/m",0,0,[]])", "invalid length 6, expected struct ExportManifest with 7 elements"},
      {R"("text")", "expected struct ExportManifest"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_export_manifest(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      // Only a part of the text is compared, so the parser may add details such as a position
      // around the message.
      EXPECT_NE(parsed.error().full_text().find(c.message), std::string::npos) << parsed.error().full_text();
    }
  }
  // Absent optional fields read as unset, unlike `items_truncated` above, which must be present.
  auto bare = parse_export_item(R"({"asset_id":"a","filename":"f"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value(), (ExportItem{"a", "f", std::nullopt, std::nullopt}));
  // Text after the closing brace is refused, so a journal line must hold exactly one record.
  EXPECT_FALSE(parse_export_item(R"({"asset_id":"a","filename":"f"} x)").ok());
}

// GoogleTest builds a new fixture object for each test, so `lib` and its rows are not shared
// between tests. `SetUp` registers the media folder first because the pictures and groups are
// inserted with `folder_id`.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_id = lib.add_folder(lib.media_dir()); }

  // The path's length is the last argument to `noise_image`, so names of equal length, such as
  // `a.jpg` and `b.jpg`, are made from the same arguments. Tell such members apart by asset id,
  // not by their pixels. The file goes through `write_jpeg` even when its name ends in `.png`.
  std::int64_t add_picture(const std::string& name) {
    const fs::path path = lib.media_dir() / name;
    test::write_jpeg(path, test::noise_image(32, 24, 3, static_cast<std::uint32_t>(path.string().size())));
    return lib.add_image(folder_id, path.string(), 1, 1);
  }
  std::int64_t add_group(const std::string& name, const std::vector<std::int64_t>& images) {
    lib.db().execute("INSERT INTO groups (name, folder_id) VALUES (?1, ?2)", name, folder_id);
    // The id has to be read before the members are inserted, because those inserts can change the
    // last row id.
    const auto id = lib.db().last_insert_rowid();
    for (auto image : images) lib.db().execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", id, image);
    return id;
  }
  // Requests are written as positional lists: kind, selection id, watermark preset, idempotency
  // key, source folder, and the flag that leaves videos out. An unset key asks for a new folder on
  // each run.
  Outcome<ExportManifest> run(const ExportRequest& request) {
    return export_selection(lib.db(), lib.library_dir(), request);
  }

  test::MediaLibrary lib;
  std::int64_t folder_id = 0;
};

TEST_F(ExportTest, GroupExportWritesCopiesJournalAndSummaryThatAgree) {
  const auto a = add_picture("a.jpg");
  const auto b = add_picture("b.JPG");
  const auto removed = add_picture("removed.jpg");
  const auto group = add_group("Trip: Rome", {a, b, removed});
  // The membership row stays and is only flagged, so the count of 2 below shows that the export
  // filters on the flag and not just on the presence of a row.
  lib.db().execute("UPDATE group_images SET is_removed = 1 WHERE image_id = ?1", removed);

  auto result = run({"group", group, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  const ExportManifest& m = result.value();
  EXPECT_EQ(m.exported, 2u);
  EXPECT_EQ(m.failed, 0u);
  EXPECT_EQ(m.device_id, lib.device_id());
  const fs::path destination(m.destination);
  // The media folder is made canonical before comparing because the temporary directory may itself
  // be reached through a symbolic link.
  EXPECT_EQ(destination.parent_path(), fs::canonical(lib.media_dir()) / "_groups");
  // `rfind` with position 0 is a starts-with check; the suffix of an export without a key cannot
  // be predicted here.
  EXPECT_EQ(destination.filename().string().rfind("Trip__Rome-", 0), 0u);
  EXPECT_EQ(read_text(destination / "result.json"), to_json(m).dump());
  const auto lines = lines_of(m.manifest_path);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto item = parse_export_item(lines[i]);
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item.value(), m.items[i]);
    ASSERT_TRUE(item->output_path);
    // Asset ids need not follow the order in which the pictures were added, so the expected order
    // is worked out from the two ids.
    const auto source_id = i == 0 ? std::min(lib.asset_of_image(a), lib.asset_of_image(b))
                                  : std::max(lib.asset_of_image(a), lib.asset_of_image(b));
    EXPECT_EQ(item->asset_id, source_id) << "members come in asset id order";
  }
  // Byte-for-byte copies, named stem-{asset id}.{extension}; no temporary file is left.
  for (const auto& item : m.items) {
    const fs::path copy(*item.output_path);
    EXPECT_EQ(copy.filename().string(), copy_name(item.filename, item.asset_id, false));
    EXPECT_EQ(test::read_file_bytes(copy), test::read_file_bytes(lib.media_dir() / item.filename));
  }
  std::size_t entries = 0;
  // Names starting with a dot are left out of the count. The four expected entries are two copies,
  // `manifest.jsonl` and `result.json`.
  for (const auto& e : fs::directory_iterator(destination)) entries += e.path().filename().string()[0] != '.';
  EXPECT_EQ(entries, 4u);
  for (const auto& e : fs::directory_iterator(destination)) EXPECT_NE(e.path().extension(), ".part");
}

// A name of 80 three-byte characters (240 bytes) exports on a real file system, plain and keyed.
TEST_F(ExportTest, LongNamesInThreeByteScriptsExport) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "写";
  ASSERT_EQ(name.size(), 240u);
  const auto group = add_group(name, {add_picture("a.jpg")});
  // The keyed run is the tighter one: its 64-character suffix leaves 190 bytes, room for 63 of
  // these characters.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("key-1")}) {
    auto result = run({"group", group, std::nullopt, key, std::nullopt, false});
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(result->exported, 1u);
    const fs::path destination(result->destination);
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_LE(destination.filename().string().size(), kMaxFolderNameBytes);
    // Comparing 60 characters, 180 bytes, stays below the 189 that fit beside a keyed suffix, so
    // one check serves both runs.
    EXPECT_EQ(destination.filename().string().rfind(name.substr(0, 60 * 3), 0), 0u) << destination;
  }
}

TEST_F(ExportTest, KeyedRerunsReturnTheStoredSummaryOnlyForTheSameSelection) {
  // Both groups have the same name, so only the suffix can keep their folders apart.
  const auto group = add_group("Same", {add_picture("a.jpg")});
  const auto other = add_group("Same", {add_picture("b.jpg")});
  const ExportRequest keyed{"group", group, std::nullopt, "key-1", std::nullopt, false};
  auto first = run(keyed);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  auto again = run(keyed);
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  EXPECT_EQ(again.value(), first.value());
  // A second pass over the one member would have appended a second line to the journal.
  EXPECT_EQ(lines_of(first->manifest_path).size(), 1u) << "the re-run wrote nothing";

  auto another = run({"group", other, std::nullopt, "key-1", std::nullopt, false});
  ASSERT_TRUE(another.ok());
  EXPECT_NE(another->destination, first->destination);
  // Image 2 is the second picture added, `b.jpg`; adding a picture before it in this test would
  // shift the number.
  EXPECT_EQ(another->items.at(0).asset_id, lib.asset_of_image(2));

  // A keyed folder without `result.json` is how an unfinished export is recognised. The re-run
  // then stops with an error naming the folder, and neither resumes nor starts over.
  fs::remove(fs::path(first->destination) / "result.json");
  auto interrupted = run(keyed);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().message(), "previous export was interrupted; review " + first->destination +
                                               " before requesting a new export");

  auto one = run({"group", group, std::nullopt, std::nullopt, std::nullopt, false});
  auto two = run({"group", group, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->destination, two->destination);
}

TEST_F(ExportTest, DrivesThatRefuseTheNoReplaceRenameGetEveryCopyAndTheSummary) {
  const auto a = add_picture("a.jpg");
  const auto b = add_picture("b.png");
  const auto group = add_group("On the drive", {a, b});
  watermarks::Watermark preset;
  preset.fields.text_content = "x";
  for (const auto refused : test::kEveryRefusal) {
    for (const bool stamped : {false, true}) {
      const std::string label = fmt::format("{}{}", test::name_of(refused), stamped ? ", watermarked" : "");
      // The drive is declared inside the loop so that each kind of refusal covers a single export.
      test::RefusingDrive drive(refused);
      // The counter keeps growing across the iterations, so the check below uses the difference
      // from this value.
      const int refusals = test::refused_renames.load();
      auto result = run({"group", group, stamped ? std::optional(preset) : std::nullopt, std::nullopt, std::nullopt, false});
      ASSERT_TRUE(result.ok()) << label << ": " << result.error().full_text();
      EXPECT_EQ(result->exported, 2u) << label;
      EXPECT_EQ(test::refused_renames.load() - refusals, 3) << label << ": two copies and the summary";
      for (const auto& item : result->items) {
        ASSERT_TRUE(item.output_path) << label;
        // A watermarked copy is encoded anew, so only plain copies can be compared byte for byte
        // with their originals.
        if (!stamped) {
          EXPECT_EQ(test::read_file_bytes(*item.output_path), test::read_file_bytes(lib.media_dir() / item.filename))
              << label;
        }
      }
      EXPECT_EQ(read_text(fs::path(result->destination) / "result.json"), to_json(result.value()).dump()) << label;
      std::size_t files = 0;
      for (const auto& e : fs::directory_iterator(result->destination)) {
        EXPECT_NE(e.path().extension(), ".part") << label;
        ++files;
      }
      // Hidden files are counted here too, so a leftover under another name than `.part` would
      // also break the total of two copies, journal and summary.
      EXPECT_EQ(files, 4u) << label;
    }
  }
}

TEST_F(ExportTest, AFailedMemberIsRecordedAndTheExportGoesOn) {
  const auto missing = add_picture("gone.jpg");
  // The file goes but its database row and membership stay, so the export still meets the member
  // and has to record it as failed.
  fs::remove(lib.media_dir() / "gone.jpg");
  const auto broken = lib.add_image(folder_id, (lib.media_dir() / "broken.jpg").string(), 1, 1);
  // Three bytes that are no picture fail only because the run has a preset and must decode them; a
  // plain export copies bytes without decoding.
  test::write_file_bytes(lib.media_dir() / "broken.jpg", {'n', 'o', 't'});
  const auto fine = add_picture("fine.png");
  const auto group = add_group("g", {missing, broken, fine});
  watermarks::Watermark preset;
  preset.fields.text_content = "x";

  auto result = run({"group", group, preset, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(result->exported, 1u);
  EXPECT_EQ(result->failed, 2u);
  for (const auto& item : result->items) {
    if (item.asset_id == lib.asset_of_image(missing)) {
      EXPECT_EQ(item.error, "original is missing or unavailable");
    }
    if (item.asset_id == lib.asset_of_image(broken)) {
      // A failed member has an error and no output path, so a reader of the record is never
      // pointed to a file that was not finished.
      EXPECT_TRUE(item.error && !item.output_path);
    }
    if (item.asset_id == lib.asset_of_image(fine)) {
      ASSERT_TRUE(item.output_path);
      // The source is named `fine.png`, so the extension shows that the name follows the
      // watermarked format.
      EXPECT_EQ(fs::path(*item.output_path).extension(), ".jpg");
      const auto bytes = test::read_file_bytes(*item.output_path);
      EXPECT_EQ(bytes.at(0), 0xFF) << "a watermarked copy is a JPEG";
    }
  }
  // The undecodable member left neither its final name nor a temporary file behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(result->destination)) {
    EXPECT_NE(e.path().extension(), ".part");
    ++files;
  }
  EXPECT_EQ(files, 3u);  // the copy, manifest.jsonl, result.json
}

TEST_F(ExportTest, CollectionsTruncateTheirItemsAndLeaveVideosOutWhenAsked) {
  lib.db().execute("INSERT INTO collections (name, folder_id) VALUES ('c', ?1)", folder_id);
  const auto collection = lib.db().last_insert_rowid();
  // One transaction around the loop spares a commit for each of the many inserts.
  lib.db().execute_batch("BEGIN");
  for (int i = 0; i < 150; ++i) {
    const fs::path path = lib.media_dir() / ("p" + std::to_string(i) + ".bin");
    // `i` stays below 150 and so fits in one byte, which gives each file its own content. The
    // files need not be pictures, as no watermark is applied.
    test::write_file_bytes(path, {static_cast<std::uint8_t>(i)});
    lib.db().execute("INSERT INTO collection_images (collection_id, image_id) VALUES (?1, ?2)", collection,
                     lib.add_image(folder_id, path.string(), 1, 1));
  }
  lib.db().execute_batch("COMMIT");
  test::write_file_bytes(lib.media_dir() / "clip.mp4", {1, 2, 3});
  lib.db().execute("INSERT INTO collection_videos (collection_id, video_id) VALUES (?1, ?2)", collection,
                   lib.add_video(folder_id, (lib.media_dir() / "clip.mp4").string(), 1, 1));

  auto all = run({"collection", collection, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(all.ok()) << all.error().full_text();
  // 150 images and one video make 151 members. The manifest returns only the first 100 items and
  // sets `items_truncated`, while the counters and the journal cover them all, so a caller needing
  // the full list must read the journal.
  EXPECT_EQ(all->exported, 151u);
  EXPECT_EQ(all->items.size(), 100u);
  EXPECT_TRUE(all->items_truncated);
  EXPECT_EQ(lines_of(all->manifest_path).size(), 151u);
  EXPECT_EQ(fs::path(all->destination).parent_path().filename(), "_collections");

  auto images = run({"collection", collection, std::nullopt, std::nullopt, std::nullopt, true});
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(images->exported, 150u);
}

TEST_F(ExportTest, ExportLevelFailures) {
  const auto group = add_group("g", {add_picture("a.jpg")});
  const ExportRequest plain{"group", group, std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(run({"album", group, std::nullopt, std::nullopt, std::nullopt, false}).error().message(),
            "unsupported export selection");
  EXPECT_EQ(run({"group", 999, std::nullopt, std::nullopt, std::nullopt, false}).error().message(),
            "export selection does not exist");
  // The fifth value overrides the source folder, and nothing in this test creates `offline`.
  EXPECT_EQ(run({"group", group, std::nullopt, std::nullopt, lib.library_dir() / "offline", false}).error().message(),
            "source folder is offline or missing");

  test::TempDir elsewhere("kestrova-export-root");
  // The link points to a directory that exists, so it is refused for being a link and not for a
  // missing target. `create_symlink` throws if `_groups` is already there, so this line also shows
  // that the three failures above created no export root.
  fs::create_symlink(elsewhere.path(), lib.media_dir() / "_groups");
  EXPECT_EQ(run(plain).error().message(), "export root must not be a symbolic link");
  // `fs::remove` deletes the link itself and leaves its target alone. Each obstacle must be gone
  // before the next one can take the name.
  fs::remove(lib.media_dir() / "_groups");
  test::write_file_bytes(lib.media_dir() / "_groups", {1});
  EXPECT_EQ(run(plain).error().message(), "export root is not a directory");
  fs::remove(lib.media_dir() / "_groups");

  // The missing device id makes the export fail only after its folder and journal have been
  // created, unlike the failures above.
  lib.db().execute("DELETE FROM app_settings WHERE key = 'local_device_id'");
  auto no_device = run(plain);
  ASSERT_FALSE(no_device.ok());
  std::size_t journals = 0;
  for (const auto& e : fs::directory_iterator(lib.media_dir() / "_groups")) {
    // `file_size` throws when a folder has no journal, so the loop also checks that each entry in
    // `_groups` has one.
    journals += fs::file_size(e.path() / "manifest.jsonl") == 0;
  }
  EXPECT_EQ(journals, 1u) << "the folder and an empty journal stay for the user to see";
}

TEST_F(ExportTest, CommandOpensTheFolderAndReportsPartialExportsAfterwards) {
  const auto a = add_picture("a.jpg");
  const auto group = add_group("g", {a});
  auto handle = std::make_shared<test::FakeAppHandle>();
  AppServices services;
  services.library_dir = lib.library_dir();
  services.app = handle;

  auto done = materialize_selection(services, "group", group, std::nullopt, "/ignored/download");
  ASSERT_TRUE(done.ok()) << done.error().display_message;
  for (const char* key : {"device_id", "destination", "manifest_path", "exported", "failed", "items", "items_truncated"}) {
    EXPECT_TRUE(done->contains(key)) << key;
  }
  ASSERT_EQ(handle->opened.size(), 1u);
  // The fake records what it was asked to open, and this must be the folder from the manifest, not
  // the download path passed in.
  EXPECT_EQ(handle->opened[0], "path:" + done->at("destination").get<std::string>());

  // No file manager: the export still succeeded.
  handle->open_failure = "xdg-open not found";
  EXPECT_TRUE(materialize_selection(services, "group", group, std::nullopt, std::nullopt).ok());

  fs::remove(lib.media_dir() / "a.jpg");
  handle->open_failure.reset();
  // Clearing the list makes the count below belong to the next call alone.
  handle->opened.clear();
  // The one member has lost its file, so the command returns an error although the folder, its
  // journal and the summary were written.
  auto partial = materialize_selection(services, "group", group, std::nullopt, std::nullopt);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().display_message, "Export partially completed. Review manifest.jsonl in the export folder.");
  EXPECT_EQ(handle->opened.size(), 1u) << "the folder is shown before the failure is reported";

  // Each earlier call had its own folder, so the entries are counted before and after. An
  // unchanged count shows that the watermark is looked up before anything is created on disk.
  const auto before = std::distance(fs::directory_iterator(lib.media_dir() / "_groups"), fs::directory_iterator());
  auto unknown = materialize_selection(services, "group", group, 12345, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display_message, "Watermark not found");
  EXPECT_EQ(std::distance(fs::directory_iterator(lib.media_dir() / "_groups"), fs::directory_iterator()), before);
}

}  // namespace
}  // namespace kestrova
