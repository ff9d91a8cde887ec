// The `zelm` scheme: request paths decoded once, web-safe types served as stored with ranges cut
// to 8 MiB, other images converted to one JPEG, SVG sandboxed, and every failure a bare 503.
#include "cloud_media_fixture.h"
#include "media/imaging.h"
#include "media/media_schemes.h"
#include "onedrive/cloud_media_scheme.h"
#include "support/media_fixtures.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace onedrive;

// Requests go to serve_cloud_media as plain structs, so these tests see the exact status, header
// order and body it returns.
class CloudSchemeTest : public test::CloudMediaFixture {
 protected:
  media_schemes::Response get(const std::string& path, std::optional<std::string> range = std::nullopt,
                              const std::string& method = "GET") {
    media_schemes::Request request;
    request.method = method;
    request.scheme = "zelm";
    request.argument = path;
    request.range = std::move(range);
    return serve_cloud_media(library(), request);
  }
  // Gives the first header whose name matches exactly, case included. An absent header comes back
  // as nullopt rather than an empty string, which lets a test assert that it was not sent.
  static std::optional<std::string> header(const media_schemes::Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  // Keeps order and duplicates, so comparing the result with a vector pins the full header set and
  // its sequence.
  static std::vector<std::string> names(const media_schemes::Response& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) out.push_back(k);
    return out;
  }
};

// Makes a flat RGB image with each channel byte at 40. The width is widened to size_t first so the
// product is not computed in 32 bits; 800 by 600 needs 1440000 bytes.
std::string preview_png(std::uint32_t width, std::uint32_t height) {
  imaging::Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 40)};
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(imaging::encode_png(image, out, error)) << error;
  return std::string(out.begin(), out.end());
}

TEST_F(CloudSchemeTest, PreviewsAndWebSafeOriginalsAreServedAsStoredWithRanges) {
  // Two and a half times the 8 MiB cut, so a range from zero gets shortened while one starting at
  // 16 MiB has less than a full slice left.
  constexpr std::uint64_t k20MiB = 20971520;
  add_source({{"img", "a.png", "image", "image/png"}, {"big", "b.png", "image", "image/png", std::int64_t(k20MiB)}});
  serve("img", "preview", preview_png(800, 600));
  knob("big", "original", [](fake_cloud::Reply& r) { r.generated_size = k20MiB; });

  auto encoded = get("img%2Fpreview");
  auto plain = get("/img/preview");
  ASSERT_EQ(encoded.status, 200);
  EXPECT_EQ(plain.body, encoded.body);
  EXPECT_EQ(content_requests("img"), 1u);  // the second was a cache hit
  EXPECT_EQ(names(encoded), (std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Ranges", "Cache-Control"}));
  // The type is image/jpeg although the stored preview bytes are PNG, so it does not come from
  // inspecting the body.
  EXPECT_EQ(header(encoded, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header(encoded, "Content-Length"), std::to_string(encoded.body.size()));

  auto ranged = get("big%2Foriginal", "bytes=0-");
  ASSERT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 8388608u);
  // The end offset is inclusive, so 8388608 bytes starting at 0 end at 8388607.
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes 0-8388607/20971520");
  EXPECT_EQ(header(ranged, "Content-Type"), "image/png");
  EXPECT_EQ(ranged.body, test::generated(8388608));
  auto tail = get("big%2Foriginal", "bytes=16777216-");
  ASSERT_EQ(tail.status, 206);
  // 20971520 - 16777216 leaves 4194304 bytes, under the cut, so this slice runs to the last byte.
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 16777216-20971519/20971520");
  // The 8 MiB cut belongs to range requests; without one, all 20 MiB go out in a single 200.
  auto whole = get("big%2Foriginal");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), k20MiB);
  EXPECT_FALSE(header(whole, "Content-Range"));

  auto head = get("big%2Foriginal", "bytes=0-", "HEAD");
  EXPECT_EQ(head.status, 206);
  // HEAD must repeat the ranged GET's header list exactly, values and order included, while
  // sending no body.
  EXPECT_EQ(head.headers, ranged.headers);
  EXPECT_TRUE(head.body.empty());
  // A range header with control characters counts as none.
  EXPECT_EQ(get("big%2Foriginal", std::string("bytes=0-\x01")).status, 200);
}

TEST_F(CloudSchemeTest, OtherImageTypesAreConvertedToOneJpegWithoutRanges) {
  add_source({{"tif", "scan.tif", "image", "image/tiff"}});
  const fs::path file = env.dir.path() / "scan.tif";
  // Needs a Python with Pillow. The path travels as an argument, so it never has to be quoted
  // inside the script text.
  test::run_python("from PIL import Image\nImage.new('RGB', (300, 200), (10, 200, 30)).save(__import__('sys').argv[1])",
                   {file.string()});
  auto bytes = test::read_file_bytes(file);
  serve("tif", "original", std::string(bytes.begin(), bytes.end()));

  // The range is ignored for a converted image: the answer is 200 with no Accept-Ranges header.
  auto converted = get("tif%2Foriginal", "bytes=0-10");
  ASSERT_EQ(converted.status, 200);
  EXPECT_EQ(names(converted), (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"}));
  EXPECT_EQ(header(converted, "Content-Type"), "image/jpeg");
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(imaging::jpeg_dimensions(reinterpret_cast<const std::uint8_t*>(converted.body.data()), converted.body.size(), w, h));
  // The longer side sets the scale: 8192 / 300 is about 27.31, and 200 times that is 5461.3, cut
  // to 5461.
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(8192u, 5461u));  // enlarged to fit 8192 × 8192
  EXPECT_TRUE(transients().empty());  // the lease went with the response
}

TEST_F(CloudSchemeTest, SvgGoesOutSandboxed) {
  add_source({{"svg", "logo.svg", "image", "image/svg+xml"}});
  serve("svg", "original", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  auto r = get("svg%2Foriginal");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "image/svg+xml");
  // A sandbox directive without allow-scripts stops the embedded script from running, and
  // default-src 'none' blocks the loads it governs.
  EXPECT_EQ(header(r, "Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

TEST_F(CloudSchemeTest, EveryFailureIsABare503) {
  add_source({{"img", "a.jpg"}, {"vid", "clip.mp4", "video"}, {"huge", "h.jpg"}});
  serve("img", "original", "jpeg-bytes");
  knob("huge", "original", [](fake_cloud::Reply& r) { r.generated_size = 70 * 1048576; });
  // The defaults make a row with just a label and a path a plain GET without a range.
  struct Case {
    const char* what;
    std::string path;
    std::string method = "GET";
    std::optional<std::string> range = std::nullopt;
  } cases[] = {
      {"POST", "img%2Foriginal", "POST"},
      {"no slash", "img"},
      {"variant playback", "img%2Fplayback"},
      {"bad id", "a.b%2Fpreview"},
      {"original of a video", "vid%2Foriginal"},
      {"unknown asset", "nothing%2Fpreview"},
      {"past the end", "img%2Foriginal", "GET", "bytes=100-"},
      {"70 MiB without a range", "huge%2Foriginal"},
      {"malformed escape", "img%2original"},
  };
  // The "past the end" row asks for offset 100 of a 10-byte body and gets 503 like the others, not
  // 416. In "malformed escape", %2o is not two hex digits.
  for (const auto& c : cases) {
    auto r = get(c.path, c.range, c.method);
    EXPECT_EQ(r.status, 503) << c.what;
    EXPECT_TRUE(r.body.empty()) << c.what;
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}})) << c.what;
  }
  // The video's original is refused before its content is requested from the service.
  EXPECT_EQ(content_requests("vid"), 0u);
  // The large original is readable by ranges.
  auto range = get("huge%2Foriginal", "bytes=67108864-");
  ASSERT_EQ(range.status, 206);
  // 67108864 is 64 MiB, leaving 6291456 bytes of the 73400320, which fits in one slice.
  EXPECT_EQ(header(range, "Content-Range"), "bytes 67108864-73400319/73400320");
}

}  // namespace
}  // namespace kestrova
