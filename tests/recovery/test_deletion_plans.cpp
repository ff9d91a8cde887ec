/*
 * Exercises the preview step of a deletion, which checks a selection of asset ids against the
 * library and the disk and, if all is well, stores a plan with its items. Each test builds its own
 * RecoveryLibrary, puts files and rows in it and then asks for a preview. Refusals come back as a
 * result whose text is compared through failure_of, while the file checks underneath throw and are
 * compared through thrown. The last tests cover the fingerprint, hash and identity helpers
 * directly.
 */
#include "recovery/deletion_plans.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "recovery/recovery_error.h"
#include "support/recovery_library.h"

namespace kestrova::recovery {
namespace {
namespace fs = std::filesystem;
using test::RecoveryLibrary;
using test::failure_of;
using test::thrown;
using test::write_text_file;

TEST(Preview, CountsUniquenessAndOneFolder) {
  RecoveryLibrary lib;
  lib.add_image_file("a.jpg", "a");
  const auto a = lib.asset_of_path("a.jpg");
  const auto other_folder = lib.add_folder(lib.media_dir() / "sub");
  fs::create_directories(lib.media_dir() / "sub");
  write_text_file(lib.media_dir() / "sub" / "x.jpg", "x");
  lib.add_image(other_folder, (lib.media_dir() / "sub" / "x.jpg").string(), 1, 1);
  const auto x = lib.asset_of_path("sub/x.jpg");
  // The same id 101 times breaks both the size and the uniqueness rule; the expected text shows
  // that the size is checked first.
  const std::vector<std::string> too_many(101, a);
  const struct {
    std::vector<std::string> ids;
    std::string expected;
  } cases[] = {
      {{}, "select between 1 and 100 assets"},
      {too_many, "select between 1 and 100 assets"},
      {{a, a}, "asset IDs must be unique"},
      {{a, x}, "all assets must belong to the same folder/source"},
      {{"no-such-asset"}, "asset is unavailable on this device"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(preview_media_delete(lib.db(), c.ids)), c.expected);
  // No refused preview may leave a plan row behind.
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM deletion_plans"), 0);

  // A row marked as deleted gets the same answer as an unknown id. Only x is selected, so the
  // folder rule cannot be what refuses it.
  lib.db().execute("UPDATE media_assets SET deleted_at = 1 WHERE id = ?1", x);
  EXPECT_EQ(failure_of(preview_media_delete(lib.db(), {x})), "asset is unavailable on this device");
}

TEST(Preview, HundredAssetsOfOneFolderMakeOnePlanInRequestOrder) {
  RecoveryLibrary lib;
  std::vector<std::string> ids;
  // File i holds i bytes, so the total is 0 + 1 + ... + 99 = 4950, and p0.png shows that an empty
  // file is accepted. One hundred is also the largest selection allowed.
  for (int i = 0; i < 100; ++i) {
    lib.add_image(lib.folder_id(), lib.path_of("p" + std::to_string(i) + ".png").string(), 1, 1);
    write_text_file(lib.path_of("p" + std::to_string(i) + ".png"), std::string(static_cast<std::size_t>(i), 'x'));
    ids.push_back(lib.asset_of_path("p" + std::to_string(i) + ".png"));
  }
  // Reversing the ids makes the request order differ from the order of insertion, so items listed
  // in table order would fail the check below.
  std::reverse(ids.begin(), ids.end());
  auto plan = preview_media_delete(lib.db(), ids);
  ASSERT_TRUE(plan) << plan.error().full_text();
  const auto& p = plan.value();
  EXPECT_EQ(p["operation"], "move_to_recovery");
  EXPECT_EQ(p["logical_bytes"], 4950);
  ASSERT_EQ(p["items"].size(), 100u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(p["items"][i]["asset_id"], ids[i]);
  EXPECT_EQ(p["items"][0]["filename"], "p99.png");
  // The deadline given to the caller must be the stored one.
  EXPECT_EQ(p["expires_at"].get<std::int64_t>(),
            lib.db().query_int64("SELECT expires_at FROM deletion_plans WHERE id=?1", p["plan_id"].get<std::string>()));
  EXPECT_EQ(lib.db().query_int64("SELECT COUNT(*) FROM deletion_plan_items"), 100);
}

TEST(Preview, RefusesLinksDirectoriesAndSpecialFiles) {
  RecoveryLibrary lib;
  // The link points at a regular file, so a check that followed links would accept it; the entry
  // itself has to be examined.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  } cases[] = {
      {"link.jpg", [&](const fs::path& p) { write_text_file(lib.path_of("target.bin"), "t"); fs::create_symlink(lib.path_of("target.bin"), p); },
       "symbolic-link originals must be managed manually"},
      {"dir.jpg", [](const fs::path& p) { fs::create_directory(p); }, "original is not a regular file"},
      {"fifo.jpg", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "original is not a regular file"},
  };
  for (const auto& c : cases) {
    // The entry is created on disk before its library row is added and looked up.
    c.make(lib.path_of(c.name));
    lib.add_image(lib.folder_id(), lib.path_of(c.name).string(), 1, 1);
    EXPECT_EQ(failure_of(preview_media_delete(lib.db(), {lib.asset_of_path(c.name)})), c.expected) << c.name;
  }
  // A FIFO is refused by the hash as well, without waiting for a writer.
  EXPECT_EQ(thrown([&] { original_file_hash(lib.path_of("fifo.jpg")); }), "original is not a regular file");
  // A missing file has its own text, distinct from that of an entry of the wrong type.
  EXPECT_EQ(thrown([&] { original_file_hash(lib.path_of("missing.jpg")); }), "original is missing or unavailable");
}

TEST(Preview, CompanionFilesMustBeSelectedToo) {
  RecoveryLibrary lib;
  lib.add_image_file("IMG_1.jpg", "jpeg");
  const auto jpeg = lib.asset_of_path("IMG_1.jpg");
  // None of these counts as a companion: .txt is not a related type, img_1 differs in case, IMG_1
  // has no extension, and IMG_10 merely begins with the same characters.
  for (const char* harmless : {"IMG_1.txt", "img_1.CR2", "IMG_1", "IMG_10.cr2"}) write_text_file(lib.path_of(harmless), "x");
  EXPECT_TRUE(preview_media_delete(lib.db(), {jpeg}));

  lib.add_image_file("IMG_1.CR2", "raw");
  // Selecting one half of the pair is refused, and the message carries the full path of the other
  // half so that the user can find it.
  const auto refused = preview_media_delete(lib.db(), {jpeg});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(),
            "related representation is outside this selection; keep the pair or manage it explicitly: " +
                lib.path_of("IMG_1.CR2").string());
  EXPECT_TRUE(preview_media_delete(lib.db(), {jpeg, lib.asset_of_path("IMG_1.CR2")}));
  // A sidecar that is not in the library counts as well.
  write_text_file(lib.path_of("IMG_1.xmp"), "<x/>");
  // Both pictures are selected, yet the sidecar on disk still blocks the plan.
  const auto sidecar = preview_media_delete(lib.db(), {jpeg, lib.asset_of_path("IMG_1.CR2")});
  ASSERT_FALSE(sidecar);
  EXPECT_NE(sidecar.error().full_text().find("IMG_1.xmp"), std::string::npos);
}

// The limit is 64 MiB, or 67,108,864 bytes. The padding adds up to exactly that: 33,554,432 +
// 33,514,432 + 40,000.
TEST(Preview, TheRestoreTextLimitOfAPlanIsInclusive) {
  RecoveryLibrary lib;
  const auto a = lib.add_image_file("a.jpg", "a");
  const auto b = lib.add_image_file("b.jpg", "b");
  const auto c = lib.add_image_file("c.jpg", "c");
  constexpr std::size_t kSmall = 40'000;
  lib.pad_restore_sql(a, 33'554'432);
  lib.pad_restore_sql(b, 33'554'432 - kSmall);
  lib.pad_restore_sql(c, kSmall);
  const std::vector<std::string> all = {lib.asset_of_path("a.jpg"), lib.asset_of_path("b.jpg"), lib.asset_of_path("c.jpg")};
  auto exact = preview_media_delete(lib.db(), all);
  EXPECT_TRUE(exact) << exact.error().full_text();
  // One more character in a stored prompt lengthens the restore text by one byte and takes the
  // batch over the limit.
  lib.db().execute("UPDATE reimagines SET prompt = prompt || 'x' WHERE image_id = ?1", c);
  EXPECT_EQ(failure_of(preview_media_delete(lib.db(), all)), "recovery batch exceeds 64 MiB; select fewer assets");
}

TEST(Fingerprint, ChangesWithPathRowsAndContent) {
  DeletionCandidate c;
  c.original_path = "/m/a.jpg";
  c.fingerprint_sql = "INSERT INTO images (id) VALUES (1);\n";
  c.file_hash = std::string(64, 'a');
  const auto base = deletion_fingerprint(c);
  EXPECT_EQ(base.size(), 64u);
  // Pins the exact recipe: path, row text and file hash joined in this order with no separator,
  // then hashed.
  EXPECT_EQ(base, sha256_hex(c.original_path.string() + c.fingerprint_sql + c.file_hash));
  auto moved = c;
  moved.original_path = "/m/b.jpg";
  auto edited = c;
  edited.fingerprint_sql += "INSERT INTO favorite_images (image_id) VALUES (1);\n";
  auto rewritten = c;
  rewritten.file_hash = std::string(64, 'b');
  // Each copy differs from the base in a single part, so a part left out of the hash would show up
  // here.
  for (const auto& changed : {moved, edited, rewritten}) EXPECT_NE(deletion_fingerprint(changed), base);
}

TEST(FileChecks, HashReadsTheWholeFileAndIdentitySeesEveryWrite) {
  RecoveryLibrary lib;
  const auto path = lib.path_of("big.bin");
  std::string content(200'000, '\0');
  // Since 7 is odd, the bytes run through all 256 values, zero included, so reading the file as
  // text or stopping at a zero byte would give another hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_text_file(path, content);
  EXPECT_EQ(original_file_hash(path), sha256_hex(content));
  const auto identity = original_identity(path);
  EXPECT_EQ(original_identity(path), identity);
  // Flips one bit of the last byte. The size stays at 200,000, so the identity cannot rest on the
  // length alone.
  content[199'999] ^= 1;
  write_text_file(path, content);
  EXPECT_NE(original_identity(path), identity);
}

}  // namespace
}  // namespace kestrova::recovery
