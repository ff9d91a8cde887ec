// read_media: inline photos and video stills, same-machine video links with their playback hint,
// the order of its checks, and the stable codes of read failures.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include "library/db.h"
#include "media/imaging.h"
#include "mcp/local_mcp.h"
#include "support/entry_swapper.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova::local_mcp {
namespace {

namespace fs = std::filesystem;

// Each test gets its own library with one photo and one video. Tests reach the tool in two ways:
// read goes through call_tool, and refusal calls the handler directly to see texts which the
// schema check would otherwise pre-empt.
class ReadMediaTest : public testing::Test {
 protected:
  // The clip is 2048 repeated bytes and no playable video, so the video tests can rest only on its
  // name, its size and the database row. The folder has to exist before the photo and the video
  // are added to it.
  void SetUp() override {
    folder_ = lib_.add_folder(lib_.media_dir());
    auto folder = folder_;
    const auto photo = lib_.media_dir() / "small.jpg";
    test::write_jpeg(photo, test::noise_image(40, 30, 3));
    image_ = lib_.asset_of_image(lib_.add_image(folder, photo.string(), 1, 1));
    const auto clip = lib_.media_dir() / "clip.mp4";
    test::write_file_bytes(clip, std::vector<std::uint8_t>(2048, 0x76));
    auto video = lib_.add_video(folder, clip.string(), 1, 1);
    video_ = lib_.asset_of_video(video);
    // The still is found by the integer id of the video row, not by the asset id. Having it on
    // disk lets a still be served although the clip itself cannot be decoded.
    test::write_jpeg(lib_.library_dir() / "thumbnails" / fmt::format("video_{}.jpg", video), test::noise_image(16, 9, 3));
    // A duration of 10000 ms sets the boundary that the tests use: a start of 9999 is accepted and
    // 10000 is refused.
    lib_.db().execute("UPDATE media_assets SET duration_ms = 10000 WHERE id = ?1", video_);
  }
  // A refusal by the tool is still an ok result that carries isError, so callers check that member
  // themselves. When call_tool itself fails, the test is marked failed and a null document comes
  // back.
  json read(const json& arguments) {
    auto result = call_tool(database(), {{"name", "read_media"}, {"arguments", arguments}});
    EXPECT_TRUE(result.ok());
    return result.ok() ? std::move(result).value() : json();
  }
  // The failure the handler itself gives, below the schema check.
  std::string refusal(const json& arguments) {
    // The handler can refuse with a Failure or with an answer marked isError, and both are reduced
    // to their text. An unexpected success becomes "(answered)", which equals none of the expected
    // texts and so shows up as a mismatch.
    auto result = read_media_tool(database(), arguments);
    if (!result.ok()) return result.error().full_text();
    return result->value("isError", false) ? (*result)["content"][0].value("text", "") : "(answered)";
  }
  fs::path database() const { return lib_.library_dir() / "data.db"; }

  test::MediaLibrary lib_;
  std::int64_t folder_ = 0;
  std::string image_;
  std::string video_;
};

TEST_F(ReadMediaTest, APhotoComesInlineWithItsOriginalBytesAndALink) {
  // The blanks around the id check that it is trimmed. The texts and the link below must carry the
  // bare id.
  json result = read({{"asset_id", " " + image_ + " "}});
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  ASSERT_EQ(result["content"].size(), 3u);
  const std::uint64_t size = fs::file_size(lib_.media_dir() / "small.jpg");
  EXPECT_EQ(result["content"][0]["text"],
            fmt::format("Full-resolution original image (unchanged bytes) for small.jpg (asset_id={}); {} bytes, "
                        "image/jpeg.",
                        image_, size));
  EXPECT_EQ(result["content"][1]["type"], "image");
  EXPECT_EQ(result["content"][1]["mimeType"], "image/jpeg");
  EXPECT_EQ(result["content"][2]["type"], "resource_link");
  EXPECT_EQ(result["content"][2]["uri"], "kestrova://asset/" + image_);
  EXPECT_EQ(result["structuredContent"]["content_kind"], "original_image");
  EXPECT_EQ(result["structuredContent"]["byte_length"], size);
  EXPECT_EQ(result["structuredContent"]["result"]["asset_id"], image_);
}

TEST_F(ReadMediaTest, AVideoIsALinkWithItsPlaybackHintAndAStillOnRequest) {
  struct Case {
    json start_ms;
    const char* fragment;
  };
  // The hint turns milliseconds into seconds without trailing zeros: 1500 gives 1.5, 2000 gives 2
  // and 1 gives 0.001. A start of 0 adds no fragment, just like a missing one.
  for (const Case& c : {Case{json(), ""}, Case{json(0), ""}, Case{json(9999), "#t=9.999"}, Case{json(1500), "#t=1.5"},
                        Case{json(2000), "#t=2"}, Case{json(1), "#t=0.001"}}) {
    json arguments = {{"asset_id", video_}};
    // A null in the table means that the member is left out, not that null is sent.
    if (!c.start_ms.is_null()) arguments["start_ms"] = c.start_ms;
    json result = read(arguments);
    ASSERT_FALSE(result.contains("isError")) << result.dump();
    ASSERT_EQ(result["content"].size(), 2u);
    const json& structured = result["structuredContent"];
    const std::string url = structured["content_url"];
    // rfind with position 0 can match only at the very beginning, so this is a "starts with" test.
    // The text checks further down use it in the same way.
    EXPECT_EQ(url.rfind("file:///", 0), 0u);
    EXPECT_TRUE(url.ends_with(std::string("clip.mp4") + c.fragment)) << url;
    EXPECT_EQ(structured["content_kind"], "video_stream");
    EXPECT_EQ(structured["duration_ms"], 10000);
    EXPECT_EQ(structured["byte_length"], 2048);
    EXPECT_EQ(structured["delivery_status"], "not_fetched");
    const json& link = result["content"][1];
    EXPECT_EQ(link["uri"], url);
    EXPECT_EQ(link["size"], 2048);
    EXPECT_EQ(link["mimeType"], structured["mime_type"]);
    const std::string text = result["content"][0]["text"];
    // Only the beginning is compared, because the text goes on after the size. An omitted start_ms
    // is reported as 0.
    EXPECT_EQ(text.rfind(fmt::format("Video resource for clip.mp4 (asset_id={}); content_url={}; duration_ms=10000; "
                                     "start_ms={}; 2048 bytes, ",
                                     video_, url, c.start_ms.is_null() ? 0 : c.start_ms.get<int>()),
                         0),
              0u)
        << text;
  }

  json still = read({{"asset_id", video_}, {"rendition", "still"}});
  ASSERT_EQ(still["content"].size(), 3u);
  EXPECT_EQ(still["structuredContent"]["content_kind"], "video_still");
  EXPECT_EQ(still["content"][1]["mimeType"], "image/jpeg");
  EXPECT_EQ(still["content"][0]["text"].get<std::string>().rfind("Video still (not the full video) for clip.mp4", 0), 0u);
  // The link says what reading it returns: the still, a JPEG.
  EXPECT_EQ(still["content"][2]["mimeType"], "image/jpeg");

  // Without a known duration there is no end to compare the start with, so even 9007199254740991
  // (2^53 - 1), the largest start accepted, goes through. The next test shows 2^53 refused.
  lib_.db().execute("UPDATE media_assets SET duration_ms = NULL WHERE id = ?1", video_);
  json unknown = read({{"asset_id", video_}, {"start_ms", 9007199254740991ULL}});
  EXPECT_TRUE(unknown["structuredContent"]["duration_ms"].is_null());
  EXPECT_NE(unknown["content"][0]["text"].get<std::string>().find("duration_ms=unknown;"), std::string::npos);
}

TEST_F(ReadMediaTest, TheHandlersChecksComeInTheirOrderWithTheirTexts) {
  struct Case {
    json arguments;
    std::string text;
  };
  const std::string not_found = "The media item is no longer available from its owning source.";
  const std::string hint = "start_ms is a video playback hint; it cannot select an inline still frame";
  const std::string rendition = "rendition must be auto or still";
  const std::string safe = "start_ms must be a nonnegative safe integer";
  // The "nope" case would also break the still-frame rule, so getting the not-found text proves
  // the order. Renditions are compared exactly, with no trimming or change of letter case, unlike
  // asset_id. A start of 1.0 is refused although its value is whole, because the number's type
  // counts.
  const Case cases[] = {
      {{{"asset_id", "   "}}, "asset_id is required"},
      // The asset is looked up before the other members are checked.
      {{{"asset_id", "nope"}, {"rendition", "still"}, {"start_ms", 10}}, not_found},
      {{{"asset_id", image_}, {"rendition", "Still"}}, rendition},
      {{{"asset_id", image_}, {"rendition", " still"}}, rendition},
      {{{"asset_id", image_}, {"rendition", 1}}, rendition},
      {{{"asset_id", video_}, {"start_ms", 9007199254740992ULL}}, safe},
      {{{"asset_id", video_}, {"start_ms", -1}}, safe},
      {{{"asset_id", video_}, {"start_ms", 1.0}}, safe},
      {{{"asset_id", video_}, {"start_ms", "10"}}, safe},
      {{{"asset_id", image_}, {"start_ms", 5}}, hint},
      {{{"asset_id", video_}, {"rendition", "still"}, {"start_ms", 10}}, hint},
      {{{"asset_id", video_}, {"start_ms", 10000}}, "start_ms must be before the end of the video"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.arguments), c.text) << c.arguments.dump();

  // An empty original is said to be one, not a read that merely failed.
  test::write_file_bytes(lib_.media_dir() / "empty.jpg", {});
  const std::string empty = lib_.asset_of_image(lib_.add_image(folder_, (lib_.media_dir() / "empty.jpg").string(), 1, 1));
  json nothing = read({{"asset_id", empty}});
  EXPECT_EQ(nothing["content"][0]["text"], "The original image is empty; no thumbnail was substituted.");
  // The error object travels as JSON text in the second content item, so it has to be parsed
  // before its code can be read.
  EXPECT_EQ(json::parse(nothing["content"][1]["text"].get<std::string>())["error"]["code"], "media_read_failed");

  json missing = read({{"asset_id", "nope"}});
  ASSERT_EQ(missing["content"].size(), 2u);
  EXPECT_EQ(json::parse(missing["content"][1]["text"].get<std::string>()),
            json({{"error", {{"code", "media_not_found"}, {"message", not_found}, {"retryable", false}}}}));
}

// Another program of the user exchanges a picture of the folder with a link to a private file,
// over and over, while an assistant reads it: an answer shows the folder's picture or refuses,
// whether the original is sent as it is or adapted (a TIFF always is).
TEST_F(ReadMediaTest, APictureExchangedWithALinkNeverSendsTheFileBehindIt) {
  test::TempDir outside;
  // The two extensions take the two ways an image can be delivered: the JPEG as its original
  // bytes, the TIFF converted first.
  for (const std::string ext : {"jpg", "tif"}) {
    SCOPED_TRACE(ext);
    const fs::path photo = lib_.media_dir() / ("swapped." + ext);
    const fs::path link = lib_.media_dir() / ("link." + ext);
    const fs::path secret = outside.path() / ("private." + ext);
    // The colours tell which file an answer came from: red for the folder's picture, blue for the
    // private one. Flat and far apart, they stay on their own side of the threshold of 128 even
    // after lossy compression.
    test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (64, 64), (230, 10, 10)).save(sys.argv[1])
Image.new("RGB", (64, 64), (10, 10, 230)).save(sys.argv[2])
)PY",
                     {photo.string(), secret.string()});
    fs::create_symlink(secret, link);
    // The picture is registered while its name still leads to the real file. The exchange starts
    // only later.
    const std::string asset = lib_.asset_of_image(lib_.add_image(folder_, photo.string(), 1, 1));
    const std::string expected_kind = ext == "jpg" ? "original_image" : "adapted_image";

    // "inside", "outside" or "refused": what one answer shows.
    auto shown = [&](const json& result) -> std::string {
      // A refusal holds no image, so it has to be settled before the content is decoded.
      if (result.value("isError", false)) return "refused";
      EXPECT_EQ(result["structuredContent"]["content_kind"], expected_kind);
      const std::string data = result["content"][1]["data"];
      // Base64 text decodes to fewer bytes than it has characters, so a buffer of the text's
      // length is large enough. The real length arrives in size.
      std::vector<std::uint8_t> bytes(data.size());
      std::size_t size = 0;
      if (sodium_base642bin(bytes.data(), bytes.size(), data.data(), data.size(), nullptr, &size, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) != 0) {
        return "undecodable";
      }
      imaging::Image image;
      std::string error;
      const bool png = result["structuredContent"]["mime_type"] == "image/png";
      if (!(png ? imaging::decode_png(bytes.data(), size, image, error)
                : imaging::decode_jpeg(bytes.data(), size, image, error))) {
        return "undecodable";
      }
      // Pixel number width * height / 2 is taken: in a 64 by 64 image that is 2048, the first
      // pixel of row 32. Multiplying by the channel count gives its byte offset, with red at index
      // 0 and blue at index 2.
      const std::uint8_t* p = image.pixels.data() + (image.width * image.height / 2) * image.channels;
      return p[0] > 128 && p[2] < 128 ? "inside" : p[2] > 128 && p[0] < 128 ? "outside" : "other";
    };
    // A read before any exchange must show the red picture. This makes sure that the asset and the
    // colour test work before the race begins.
    ASSERT_EQ(shown(read({{"asset_id", asset}})), "inside");
    std::map<std::string, int> seen;
    {
      // The inner block limits the swapper's life to the 300 reads, so the counts are checked
      // after it is gone.
      test::EntrySwapper swapping(photo, link);
      for (int i = 0; i < 300; ++i) ++seen[shown(read({{"asset_id", asset}}))];
    }
    EXPECT_EQ(seen["outside"], 0) << "the private picture behind the link was sent";
    EXPECT_EQ(seen["other"] + seen["undecodable"], 0);
    // Refusals are allowed in any number short of all, since at least one answer must show the
    // folder's picture. Without this check a tool that refused everything would pass.
    EXPECT_GT(seen["inside"], 0);
  }
}

TEST(MediaReadErrorTest, TheFirstMatchingPhraseDecidesTheCode) {
  struct Case {
    Failure failure;
    const char* code;
    bool retryable;
  };
  // The phrase is looked for in the whole failure text, detail included: "Too many video
  // resources" stands in the detail and still decides. Letter case does not matter, as DENIED
  // shows. In the last case both "decode" and "missing" occur, and the decode code wins.
  const Case cases[] = {
      {Failure("could not open video", "Too many video resources are active"), "media_busy", true},
      {Failure("original image is unavailable"), "media_not_found", false},
      {Failure("inline image budget is too small"), "media_read_failed", false},
      {Failure("Photos access was DENIED"), "media_access_denied", false},
      {Failure("failed to decode", "file missing"), "media_decode_failed", false},
  };
  for (const Case& c : cases) {
    json result = media_read_error(c.failure);
    EXPECT_EQ(result["isError"], true);
    ASSERT_EQ(result["content"].size(), 2u);
    json error = json::parse(result["content"][1]["text"].get<std::string>())["error"];
    EXPECT_EQ(error["code"], c.code) << c.failure.full_text();
    EXPECT_EQ(error["retryable"], c.retryable);
    // The message inside the error object must be the same text that the first content item shows.
    EXPECT_EQ(error["message"], result["content"][0]["text"]);
  }
}

}  // namespace
}  // namespace kestrova::local_mcp
