// Exports of OneDrive collections and groups: the choice of way, the watermark way's uploads with
// their aggregate failure, the private temporary root, and the cloud command.
#include <unistd.h>
#include <sys/stat.h>

#include "exports/media_exports.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "onedrive/cloud_commands.h"
#include "onedrive/cloud_media_fetch.h"
#include "onedrive/cloud_routing.h"
#include "onedrive/onedrive_export.h"
#include "onedrive/outputs.h"
#include "support/onedrive_library.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
namespace fs = std::filesystem;

// Encodes a plain grey square that the export can really decode. The side is widened to size_t
// before multiplying, so the buffer size is not computed in 32 bits. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string jpeg_bytes(std::uint32_t side) {
  imaging::Image picture{side, side, 3, std::vector<std::uint8_t>(std::size_t{side} * side * 3, 128)};
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(imaging::encode_jpeg(picture, 90, out, error)) << error;
  return std::string(out.begin(), out.end());
}

watermarks::Watermark text_preset() {
  watermarks::Watermark preset;
  preset.fields.name = "Stamp";
  preset.fields.text_content = "(c)";
  preset.fields.text_color = "#ffffff";
  return preset;
}

class OneDriveExportTest : public test::OneDriveLibraryTest {
 protected:
  void SetUp() override {
    test::OneDriveLibraryTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be tested
    // for here before the library is used.
    if (HasFatalFailure()) return;
    install_cloud_library_routes();
    const fs::path library = env.dir.path();
    image_decoding::set_cloud_original_resolver([library](const std::string& locator) -> Result<image_decoding::LocalCopy> {
      const std::string asset = locator.substr(13, locator.find('/', 13) - 13);
      auto lease = fetch_cloud_media(library, asset, "original", ignore_progress);
      if (!lease.ok()) return AppError{std::nullopt, "read_image", lease.error().message(), ""};
      // The lease travels inside the returned copy as a shared pointer. It must live as long as
      // the caller reads the path, since the lease is what holds the fetched file.
      auto held = std::make_shared<MediaFileLease>(std::move(lease).value());
      return image_decoding::LocalCopy{held->path().string(), held};
    });
    // A known UUID source, so the temporary root's name is known; the process id keeps the roots
    // of tests running side by side in the shared temporary folder apart.
    set_onedrive_uuid_source([this] { return uuid(++uuids); });
    // The export names its copies by asset id, which must be a UUID.
    with_account([&](auto& account) {
      account.add_folder("f-export", "Export", account.root,
                         {file(kImage1, "one.jpg"), file(kImage2, "two.jpg"), file(kVideo, "clip.mp4", "video")});
      export_source = account.add_source("f-export", false, "remote");
    });
    // The folder was added only at the service, so it has to be pulled before the commands below
    // can refer to its assets.
    pull_all();
    for (const char* id : {kImage1, kImage2}) serve(id, jpeg_bytes(64));
    // Makes a collection and a group through the same two commands, which differ only in their
    // prefix and the name of the id key. The create has to come before add_assets, which refers to
    // its id.
    for (const auto& [kind, key] : {std::pair{"collection", "collection_id"}, std::pair{"group", "group_id"}}) {
      const std::string cloud_id = std::string("cloud-") + kind;
      ASSERT_TRUE(submit_cloud_command(db(), std::string(kind) + ".create",
                                       {{key, cloud_id}, {"source_id", export_source}, {"name", "Trip"}},
                                       fresh_idempotency_key())
                      .ok());
      // The group holds the two images and the collection also holds the video. Tests that need
      // the video handled use the collection.
      const json assets = std::string(kind) == "group" ? json{kImage1, kImage2} : json{kImage1, kImage2, kVideo};
      ASSERT_TRUE(submit_cloud_command(db(), std::string(kind) + ".add_assets", {{key, cloud_id}, {"asset_ids", assets}},
                                       fresh_idempotency_key())
                      .ok());
    }
    // The exports take local row ids, so these are looked up by the cloud ids just submitted. The
    // checks below stop the set-up if either row was not written.
    collection = value("SELECT id FROM collections WHERE collection_uuid='cloud-collection'");
    group = value("SELECT id FROM groups WHERE group_uuid='cloud-group'");
    ASSERT_GT(collection, 0);
    ASSERT_GT(group, 0);
    // Drops the set-up's own traffic, so that the tests count only what the export sends.
    env.cloud.clear_requests();
  }
  // Both hooks are global and outlast the test. The uuid source captures this fixture, so it must
  // be cleared before the object is destroyed.
  void TearDown() override {
    set_onedrive_uuid_source({});
    image_decoding::set_cloud_original_resolver({});
  }

  // Sets what the fake sends for an asset's original. The reply is reset first, so nothing from an
  // earlier reply for the same asset carries over.
  void serve(const std::string& id, std::string bytes) {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& reply = env.cloud.state().media[id + ":original"];
    reply = fake_cloud::Reply{};
    reply.body = std::move(bytes);
  }
  // Picks the payloads of the export commands out of all the commands sent, which may include
  // other kinds.
  std::vector<json> exports_submitted() {
    std::vector<json> out;
    for (const auto& body : commands_sent()) {
      if (body.value("kind", "") == "media.export") out.push_back(body["payload"]);
    }
    return out;
  }
  // Reads the JSON from the first part of each multipart upload: it starts after the first blank
  // line, hence the 4 for the two line breaks, and ends at the next line break. This relies on the
  // metadata being the first part and written on one line.
  std::vector<json> upload_metadata() {
    std::vector<json> out;
    for (const auto& r : env.cloud.requests_to("/providers/onedrive/outputs")) {
      if (r.method != "POST") continue;
      const auto start = r.body.find("\r\n\r\n") + 4;
      out.push_back(json::parse(r.body.substr(start, r.body.find("\r\n", start) - start)));
    }
    return out;
  }
  // Puts the process id in hex in the first group and the counter in the last. Process 4660 and
  // counter 3 give 00001234-0000-4000-8000-000000000003, which has the form of a version 4 UUID.
  static std::string uuid(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012}", ::getpid(), i); }
  // The temporary roots this test's exports used.
  std::vector<fs::path> roots() {
    std::vector<fs::path> out;
    // Lists a path for each uuid handed out so far. Some uuids serve other purposes, such as
    // idempotency keys, so a path in this list may never have existed.
    for (int i = 1; i <= uuids; ++i) out.push_back(onedrive_export_root(uuid(i)));
    return out;
  }
  // The result has three outcomes: an error, success without a value when the selection is not
  // OneDrive's, and success with the export's answer.
  Outcome<std::optional<json>> run(const std::string& kind, std::int64_t id,
                                   const std::optional<watermarks::Watermark>& preset,
                                   const std::optional<std::string>& directory = std::nullopt) {
    return export_onedrive_selection(db(), env.dir.path(), kind, id, preset, directory);
  }

  static constexpr const char* kImage1 = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kImage2 = "22222222-2222-4222-8222-222222222222";
  static constexpr const char* kVideo = "33333333-3333-4333-8333-333333333333";
  int uuids = 0;
  std::string export_source;
  std::int64_t collection = 0, group = 0;
};

TEST_F(OneDriveExportTest, ALocalSelectionIsNotOneDrives) {
  db().execute("INSERT INTO collections(name,folder_id) VALUES('Local',?1)", local_folder);
  auto result = run("collection", db().last_insert_rowid(), text_preset());
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(env.cloud.requests().size(), 0u);
}

TEST_F(OneDriveExportTest, WatermarkWayUploadsEachImageAndRemovesItsRoot) {
  auto result = run("group", group, text_preset());
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(result->value(), (json{{"destination", "OneDrive/Zelm"}, {"exported", 2}, {"failed", 0}}));
  auto uploads = upload_metadata();
  ASSERT_EQ(uploads.size(), 2u);
  // A set is compared because the order of the uploads is not part of what is checked; together
  // with the size check it shows each image was sent once.
  std::set<std::string> origins;
  for (const auto& metadata : uploads) {
    EXPECT_EQ(metadata["purpose"], "watermark");
    EXPECT_EQ(metadata["prompt"], "");
    origins.insert(metadata["asset_id"].get<std::string>());
  }
  EXPECT_EQ(origins, (std::set<std::string>{kImage1, kImage2}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_output_cache WHERE purpose='watermark'"), 2);
  EXPECT_TRUE(exports_submitted().empty());
  // An empty list would let the loop below pass without looking at anything.
  ASSERT_FALSE(roots().empty());
  for (const auto& root : roots()) EXPECT_FALSE(fs::exists(root)) << root;
}

TEST_F(OneDriveExportTest, WatermarkWayHandsACollectionsVideosToTheService) {
  auto result = run("collection", collection, text_preset());
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(upload_metadata().size(), 2u);  // the video was left out of the rendering
  auto submitted = exports_submitted();
  ASSERT_EQ(submitted.size(), 1u);
  // The media_type limits the service's export to the videos. Without it the service would export
  // the two images again, this time without the watermark.
  EXPECT_EQ(submitted[0], (json{{"media_type", "video"}, {"selection_id", "cloud-collection"},
                                {"selection_type", "collection"}}));
  EXPECT_TRUE(result->value().contains("export_id"));
}

TEST_F(OneDriveExportTest, EmptySelectionInTheWatermarkWayExportsNothing) {
  // Empties the group but leaves it in place, so it is still recognised as OneDrive's. The export
  // then succeeds with zero counts and does not report an error.
  ASSERT_TRUE(submit_cloud_command(db(), "group.remove_assets",
                                   {{"group_id", "cloud-group"}, {"asset_ids", {kImage1, kImage2}}},
                                   fresh_idempotency_key())
                  .ok());
  auto result = run("group", group, text_preset());
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(result->value(), (json{{"destination", "OneDrive/Zelm"}, {"exported", 0}, {"failed", 0}}));
}

TEST_F(OneDriveExportTest, CloudWayWithoutWatermarkOrFolderSubmitsTheSelection) {
  auto result = run("group", group, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  auto submitted = exports_submitted();
  ASSERT_EQ(submitted.size(), 1u);
  // There is no media_type here, in contrast to the watermark way: the service exports the whole
  // selection.
  EXPECT_EQ(submitted[0], (json{{"selection_id", "cloud-group"}, {"selection_type", "group"}}));
  EXPECT_TRUE(upload_metadata().empty());
  EXPECT_EQ(uuids, 1);  // only the command's idempotency key; no root was made
}

TEST_F(OneDriveExportTest, DownloadFolderRunsTheLocalExportThere) {
  test::TempDir downloads{"kestrova-downloads"};
  // A preset is passed along with the folder, and the folder decides the way: nothing is uploaded
  // and no command is submitted.
  auto result = run("collection", collection, text_preset(), downloads.path().string());
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  const json& manifest = result->value();
  EXPECT_EQ(manifest["exported"], 3);  // the video too, copied as it is
  // The path is made canonical before comparing because the system's temporary directory may be
  // reached through a symbolic link.
  EXPECT_TRUE(manifest["destination"].get<std::string>().starts_with(fs::canonical(downloads.path()).string()));
  EXPECT_TRUE(upload_metadata().empty());
  EXPECT_TRUE(exports_submitted().empty());
}

// The temporary root holds the user's rendered pictures in the shared temporary directory.
TEST_F(OneDriveExportTest, TemporaryRootIsPrivateWhileItExists) {
  std::optional<mode_t> seen;
  // The upload request is a moment when the root must exist, so its mode is read inside the
  // handler. The first root found is kept, and the mask leaves only the permission bits. The 503
  // then makes the export fail, so the removal after a failure is checked too.
  env.cloud.route("POST", "/providers/onedrive/outputs", [&](const fake_cloud::RecordedRequest&) {
    for (const auto& root : roots()) {
      struct stat st {};
      if (!seen && ::stat(root.c_str(), &st) == 0) seen = st.st_mode & 0777;
    }
    return fake_cloud::Reply::json(503, {{"error", "down"}});
  });
  auto result = run("group", group, text_preset());
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, 0700u);
  for (const auto& root : roots()) EXPECT_FALSE(fs::exists(root)) << root;
}

TEST_F(OneDriveExportTest, FailedItemsAreCountedAndTheFirstThreeListed) {
  // All five failures are counted but only the first three are spelled out, joined by "; ", which
  // keeps the message short for a large selection.
  EXPECT_EQ(export_failure_text(3, {"a: x", "b: y", "c: z", "d: w", "e: v"}), "3 exported; 5 failed: a: x; b: y; c: z");
  EXPECT_EQ(export_failure_text(0, {"Export failed"}), "0 exported; 1 failed: Export failed");

  // One image that cannot be read fails its item; the other is still uploaded.
  serve(kImage2, "not a picture");
  auto result = run("group", group, text_preset());
  ASSERT_FALSE(result.ok());
  // Only the start of the message is compared, since the rest is the reason given by the code that
  // failed to read the picture.
  EXPECT_TRUE(result.error().message().starts_with("1 exported; 1 failed: ")) << result.error().message();
  EXPECT_EQ(upload_metadata().size(), 1u);
  for (const auto& root : roots()) EXPECT_FALSE(fs::exists(root)) << root;
}

TEST_F(OneDriveExportTest, UploadFailuresNameTheFileAndTheLoopGoesOn) {
  int calls = 0;
  env.cloud.route("POST", "/providers/onedrive/outputs", [&](const fake_cloud::RecordedRequest&) {
    ++calls;
    return fake_cloud::Reply::json(400, {{"error", "refused"}});
  });
  auto result = run("group", group, text_preset());
  ASSERT_FALSE(result.ok());
  // Two calls for two images: the first refusal did not end the loop, and neither upload was tried
  // again after its 400.
  EXPECT_EQ(calls, 2);
  const std::string text = result.error().message();
  EXPECT_TRUE(text.starts_with("0 exported; 2 failed: ")) << text;
  // Each reason follows the name of its file, and the separator shows that both failures are
  // listed.
  EXPECT_NE(text.find(".jpg: "), std::string::npos) << text;
  EXPECT_NE(text.find("; "), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrova
