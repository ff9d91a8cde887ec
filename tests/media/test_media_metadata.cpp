/*
 * Checks how capture time, camera and position are read from pictures and video containers, and
 * what the record holds when they cannot be read. Some tests write a real JPEG or clip into a
 * temporary directory and read it back through the public readers, which covers tag lookup and
 * parsing together. The others hand text or a tag set built in memory straight to the parsers, so
 * that many accepted and refused forms stay cheap to list. The readers are given a fallback time,
 * and a test recognises the fallback by that value or by comparing the whole record.
 */
#include "media/media_metadata.h"

#include <gtest/gtest.h>

#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::media_metadata {
namespace {

using test::TempDir;

// Differs from the real capture times expected below, so a fallback cannot pass for a time that
// was read.
constexpr int64_t kFallback = 1'600'000'000;

// Writes a JPEG whose EXIF carries the given tags (Pillow: IFD0, Exif IFD 0x8769, GPS IFD 0x8825).
void make_exif_jpeg(const std::filesystem::path& out, const std::string& python_tags) {
  // The tags are pasted as Python statements between the empty dictionaries and the save, so they
  // must start at column zero and may use `exif`, `ifd`, `gps` and `R`. An empty dictionary is not
  // attached, which leaves that IFD out of the file.
  test::run_python(R"PY(
import sys
from PIL import Image
from PIL.TiffImagePlugin import IFDRational as R
exif = Image.Exif()
ifd = {}
gps = {}
)PY" + python_tags + R"PY(
if ifd: exif[0x8769] = ifd
if gps: exif[0x8825] = gps
Image.new("RGB", (8, 8), (1, 2, 3)).save(sys.argv[1], exif=exif.tobytes())
)PY",
                   {out.string()});
}

TEST(CaptureMetadata, ExifTimeWithOffsetGpsAndCameraAreRecorded) {
  TempDir dir("meta");
  const auto path = dir.path() / "camera.jpg";
  // C++ leaves the raw string alone; Python turns each \0 into a NUL byte, so the make is stored
  // with NULs and spaces after it.
  make_exif_jpeg(path, R"PY(
exif[271] = "Canon\0\0  "
exif[272] = " EOS R6 "
ifd[36867] = "2021:07:04 18:30:05"
ifd[36881] = "+02:00"
gps[1] = "S"
gps[2] = (R(33, 1), R(52, 1), R(3600, 100))
gps[3] = "E"
gps[4] = (R(151, 1), R(12, 1), R(0, 1))
)PY");
  const CaptureMetadata m = read_capture_metadata(path.string(), kFallback);
  EXPECT_EQ(m.capture_source, "exif_original");
  EXPECT_EQ(m.captured_at, 1625416205);  // 2021-07-04T16:30:05Z
  // The camera's own clock reading, not shifted by the offset; only captured_at is converted to
  // UTC.
  EXPECT_EQ(m.capture_local_time, "2021-07-04T18:30:05");
  EXPECT_EQ(m.capture_offset_minutes, 120);
  EXPECT_EQ(m.camera_make, "Canon");
  EXPECT_EQ(m.camera_model, "EOS R6");
  ASSERT_TRUE(m.latitude.has_value());
  // The seconds are stored as 3600/100, which is 36, and the southern reference makes the sum
  // negative.
  EXPECT_NEAR(*m.latitude, -(33 + 52 / 60.0 + 36 / 3600.0), 1e-9);
  ASSERT_TRUE(m.longitude.has_value());
  EXPECT_NEAR(*m.longitude, 151.2, 1e-9);
}

TEST(CaptureMetadata, PlaceholderDateFallsBackButCameraIsStillRead) {
  TempDir dir("meta");
  const auto path = dir.path() / "placeholder.jpg";
  make_exif_jpeg(path, R"PY(
exif[271] = "Nikon"
ifd[36867] = "0000:00:00 00:00:00"
gps[1] = "s"
gps[2] = (R(10, 1), R(0, 1), R(0, 1))
gps[3] = "E"
gps[4] = (R(10, 1), R(0, 0), R(0, 1))
)PY");
  const CaptureMetadata m = read_capture_metadata(path.string(), kFallback);
  EXPECT_EQ(m.capture_source, "filesystem_fallback");
  EXPECT_EQ(m.captured_at, kFallback);
  EXPECT_FALSE(m.capture_local_time.has_value());
  // A refused date must not discard the other tags of the same file.
  EXPECT_EQ(m.camera_make, "Nikon");
  EXPECT_FALSE(m.latitude.has_value());   // lower-case reference
  EXPECT_FALSE(m.longitude.has_value());  // zero denominator
}

TEST(CaptureMetadata, UnreadableFilesGiveTheFallbackRecord) {
  TempDir dir("meta");
  test::write_file_bytes(dir.path() / "plain.txt", {'h', 'i'});
  for (const auto& p : {dir.path() / "plain.txt", dir.path() / "missing.jpg"})
    EXPECT_EQ(read_capture_metadata(p.string(), kFallback), fallback_capture_metadata(kFallback));
}

TEST(CaptureMetadata, ExifTimeTextRules) {
  struct Case {
    const char* date;
    std::optional<std::string> offset;
    bool parses;
    int64_t captured_at;
    std::optional<int32_t> minutes;
  } cases[] = {
      {"2021:07:04 18:30:05", "+02:00", true, 1625416205, 120},
      {"2021:07:04 18:30:05", std::nullopt, true, 1625423405, std::nullopt},
      {" 2021:07:04 18:30:05 ", " -03:30 ", true, 1625423405 + 210 * 60, -210},
      {"2021:07:04 18:30:05", "+0200", false, 0, std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt, false, 0, std::nullopt},
      {"2021:02:29 10:00:00", std::nullopt, false, 0, std::nullopt},
      {"2021-07-04 18:30:05", std::nullopt, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const auto parsed = parse_exif_capture_time(c.date, c.offset);
    // Stops at a wrong verdict, so the zero times in the refused rows are never compared.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    // 18:30:05 taken as UTC is 1625423405. An offset of +02:00 subtracts 7200 and gives
    // 1625416205, -03:30 adds 12600, and a missing offset leaves the value as it is.
    EXPECT_EQ(parsed->captured_at, c.captured_at);
    EXPECT_EQ(parsed->offset_minutes, c.minutes);
    EXPECT_EQ(parsed->local_time, "2021-07-04T18:30:05");
  }
}

TEST(CaptureMetadata, GpsCoordinateRules) {
  // Puts the reference and the value under the latitude tags in memory, which allows values a real
  // file would make awkward to write.
  const auto with = [](const char* ref, std::vector<std::pair<uint32_t, uint32_t>> value) {
    exif::ExifData d;
    exif::Field r;
    r.type = exif::ValueType::Ascii;
    r.ascii = {ref};
    d.set(exif::Group::Gps, exif::kTagGpsLatitudeRef, r);
    exif::Field v;
    v.type = exif::ValueType::Rational;
    v.rationals = std::move(value);
    d.set(exif::Group::Gps, exif::kTagGpsLatitude, v);
    return exif_gps_coordinate(d, exif::kTagGpsLatitude, exif::kTagGpsLatitudeRef, true);
  };
  EXPECT_NEAR(*with("N", {{45, 1}, {30, 1}, {0, 1}}), 45.5, 1e-12);
  EXPECT_NEAR(*with("S", {{45, 1}, {30, 1}, {0, 1}}), -45.5, 1e-12);
  EXPECT_FALSE(with("s", {{45, 1}, {30, 1}, {0, 1}}).has_value());
  // The whole reference text has to match, not just its first letter.
  EXPECT_FALSE(with("NS", {{45, 1}, {30, 1}, {0, 1}}).has_value());
  // E is a longitude reference, so it is refused for a latitude.
  EXPECT_FALSE(with("E", {{45, 1}, {30, 1}, {0, 1}}).has_value());
  EXPECT_FALSE(with("N", {{91, 1}, {0, 1}, {0, 1}}).has_value());
  EXPECT_FALSE(with("N", {{45, 1}, {30, 1}}).has_value());
  // The limit is inclusive: 90 degrees is accepted where 91 was refused.
  EXPECT_TRUE(with("N", {{90, 1}, {0, 1}, {0, 1}}).has_value());
}

TEST(CaptureMetadata, VideoCreationTimeComesFromTheContainer) {
  TempDir dir("meta");
  const auto tagged = dir.path() / "tagged.mp4";
  test::make_test_clip(tagged, 1.0, {"-metadata", "creation_time=2020-01-02T03:04:05.000000Z"});
  const CaptureMetadata m = read_video_creation_time(tagged.string(), kFallback);
  EXPECT_EQ(m.capture_source, "container_creation");
  EXPECT_EQ(m.captured_at, 1577934245);
  // The Z counts as a known offset of zero, unlike an EXIF time without an offset, whose minutes
  // stay empty.
  EXPECT_EQ(m.capture_offset_minutes, 0);
  EXPECT_EQ(m.capture_local_time, "2020-01-02T03:04:05");
  EXPECT_FALSE(m.camera_make.has_value());

  const auto untagged = dir.path() / "untagged.mkv";
  test::make_test_clip(untagged, 1.0);
  EXPECT_EQ(read_video_creation_time(untagged.string(), kFallback), fallback_capture_metadata(kFallback));
}

TEST(CaptureMetadata, Rfc3339Forms) {
  EXPECT_EQ(parse_rfc3339("2020-01-02T03:04:05.000000Z")->unix_seconds, 1577934245);
  EXPECT_EQ(parse_rfc3339("2020-01-02T05:04:05+02:00")->unix_seconds, 1577934245);
  EXPECT_EQ(parse_rfc3339("2020-01-02T05:04:05+02:00")->offset_seconds, 7200);
  // A zone is required here, while the EXIF parser accepts a time without one.
  EXPECT_FALSE(parse_rfc3339("2020-01-02T03:04:05").has_value());
  EXPECT_FALSE(parse_rfc3339("2020-13-02T03:04:05Z").has_value());
  EXPECT_EQ(format_local_time(1577934245), "2020-01-02T03:04:05");
  // One second before the epoch belongs to the previous day: day -1, second 86399. Division that
  // rounds toward zero would pick day 0.
  EXPECT_EQ(format_local_time(-1), "1969-12-31T23:59:59");
}

}  // namespace
}  // namespace kestrova::media_metadata
