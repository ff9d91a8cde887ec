// The process's decode budget: who waits, who is refused, what a decoder borrows inside a
// decode's scope, and what a decoded picture keeps of it. Then the bounds the decoders and the
// readers keep with it: a header's claim checked against the budget and the work it would take,
// a file's size capped before it is read, EXIF values parsed only so far.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "media/decode_budget.h"
#include "media/exif.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::decode_budget_tests {
namespace {
namespace fs = std::filesystem;
using decode_budget::kBudgetBytes;

TEST(DecodeBudget, RefusesWhatCouldNeverFitAndMakesOnlyThreadsHoldingNothingWait) {
  ASSERT_EQ(decode_budget::bytes_taken(), 0u);
  EXPECT_FALSE(decode_budget::reserve(kBudgetBytes + 1).has_value());

  auto all = decode_budget::reserve(kBudgetBytes);
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->try_grow(1));  // nothing is left to take without waiting
  {
    // A thread that holds part of the budget is never made to wait: it could wait for ever on
    // another holder doing the same.
    auto more = decode_budget::reserve(1);
    EXPECT_TRUE(more.has_value());
    EXPECT_EQ(decode_budget::bytes_taken(), kBudgetBytes + 1);
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto half = decode_budget::reserve(kBudgetBytes / 2);
    got = half.has_value();
  });
  // The whole budget is held: the waiter cannot have its half yet, whatever the timing.
  EXPECT_FALSE(got);
  all->shrink_to(kBudgetBytes / 2);  // exactly the half it waits for comes free
  waiter.join();
  EXPECT_TRUE(got);
  all.reset();
  EXPECT_EQ(decode_budget::bytes_taken(), 0u);
}

TEST(DecodeBudget, AllowancesInsideAScopeBorrowItsReservationAndNeverWait) {
  auto reservation = decode_budget::reserve(1000);
  ASSERT_TRUE(reservation.has_value());
  auto others = decode_budget::reserve(kBudgetBytes - 1000);  // everything else is taken
  ASSERT_TRUE(others.has_value());
  {
    decode_budget::DecodeScope scope(*reservation, 0);
    {
      decode_budget::Allowance fits(600);
      EXPECT_TRUE(fits.granted());
      decode_budget::Allowance beyond(600);  // 400 left, and no room to grow: refused for now
      EXPECT_FALSE(beyond.granted());
      EXPECT_FALSE(beyond.never_fits());
    }
    decode_budget::Allowance whole(1000);  // the first two gave their bytes back
    EXPECT_TRUE(whole.granted());
    decode_budget::Allowance never(kBudgetBytes + 1);
    EXPECT_TRUE(never.never_fits());
    EXPECT_EQ(scope.busy_need(), 600u);
  }
  others.reset();
  {
    decode_budget::DecodeScope scope(*reservation, 0);
    decode_budget::Allowance grown(5000);  // the budget has room again: the reservation grows
    EXPECT_TRUE(grown.granted());
    EXPECT_EQ(reservation->bytes(), 5000u);
  }
  reservation.reset();
  EXPECT_EQ(decode_budget::bytes_taken(), 0u);
}

TEST(DecodeBudget, APictureKeepsItsPartWhileItLivesAndAFailedDecodeKeepsNone) {
  test::TempDir dir;
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (300, 200), (10, 20, 30)).save(sys.argv[1] + "/sound.png")
open(sys.argv[1] + "/broken.png", "wb").write(b"\x89PNG\r\n\x1a\n" + b"\0" * 64)
)PY",
                   {dir.path().string()});
  {
    auto decoded = image_decoding::read_image((dir.path() / "sound.png").string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
    // The picture and one copy of it at four channels; the file's bytes are given back.
    EXPECT_EQ(decode_budget::bytes_taken(), 300u * 200 * 3 + 300u * 200 * 4);
  }
  EXPECT_EQ(decode_budget::bytes_taken(), 0u);
  EXPECT_FALSE(image_decoding::read_image((dir.path() / "broken.png").string()).ok());
  EXPECT_EQ(decode_budget::bytes_taken(), 0u);
}

// Headers whose claims would cost hundreds of MB or many seconds before any pixel is known.
TEST(DecodeBudget, JpegHeadersAreCheckedForTheirCoefficientsAndTheirWorkBeforeDecoding) {
  test::TempDir dir;
  test::run_python(R"PY(
import io, struct, sys
from PIL import Image
def claiming(progressive, w, h):
    out = io.BytesIO()
    Image.new("RGB", (16, 16), (10, 20, 30)).save(out, "JPEG", quality=50, progressive=progressive)
    data = bytearray(out.getvalue())
    sof = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", h, w)
    return bytes(data)
open(sys.argv[1] + "/progressive_10000.jpg", "wb").write(claiming(True, 10000, 10000))
open(sys.argv[1] + "/baseline_65500.jpg", "wb").write(claiming(False, 65500, 65500))
)PY",
                   {dir.path().string()});
  struct Case {
    const char* name;
    unsigned scale;
    const char* error;
  };
  // The progressive file's coefficients alone are 300 MB, whatever the scale; its picture at
  // full scale another 300 MB twice. The baseline one visits 100 million blocks.
  const Case cases[] = {
      {"progressive_10000.jpg", 1, decode_budget::kTooLargeMessage},
      {"baseline_65500.jpg", 8, "JPEG needs more decoding work than any camera's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = test::read_file_bytes(dir.path() / c.name);
    imaging::Image out;
    std::string error;
    EXPECT_FALSE(imaging::decode_jpeg(bytes.data(), bytes.size(), out, error, c.scale));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(decode_budget::bytes_taken(), 0u);
  }
}

TEST(ReadRegularFile, RefusesAFileOverTheCapBeforeReadingAndReadsADescriptorFromItsStart) {
  test::TempDir dir;
  const fs::path file = dir.path() / "photo.jpg";
  test::write_file_bytes(file, std::vector<uint8_t>(4096, 7));
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(image_decoding::read_regular_file(file.string(), bytes, error, 4095));
  EXPECT_EQ(error, image_decoding::kFileTooLargeMessage);

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  EXPECT_TRUE(image_decoding::read_regular_file(fd, bytes, error, 4096)) << error;
  EXPECT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);  // its position is the caller's
  ::close(fd);
}

// Little-endian TIFF-structured EXIF: IFD0 at 8 with the given entries, values after it.
struct ExifEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
std::vector<uint8_t> exif_block(const std::vector<ExifEntry>& entries, size_t total) {
  std::vector<uint8_t> b(total, 0);
  const auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); };
  const auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); };
  std::memcpy(b.data(), "II*\0", 4);
  put32(4, 8);
  put16(8, uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = 10 + i * 12;
    put16(e, entries[i].tag);
    put16(e + 2, entries[i].type);
    put32(e + 4, entries[i].count);
    put32(e + 8, entries[i].value);
  }
  return b;
}

TEST(ExifParsing, ReadsNoMoreValuesThanItsBoundsWhateverTheBlockClaims) {
  constexpr size_t kTotal = 4 << 20;
  constexpr uint32_t kValues = 1 << 16;  // where the values start
  // A field of two million SHORTs, the orientation, and an Exif IFD pointer back at IFD0 itself.
  std::vector<ExifEntry> entries = {{0x0110, 3, (kTotal - kValues) / 2, kValues}, {0x0112, 3, 1, 6}, {0x8769, 4, 1, 8}};
  auto parsed = exif::parse_exif_block(exif_block(entries, kTotal));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(exif::orientation(*parsed), 6);
  const exif::Field* model = parsed->find(exif::Group::Tiff, 0x0110);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->type, exif::ValueType::Other);
  EXPECT_TRUE(model->integers.empty());

  // Four thousand fields each pointing at the same 32 KiB of ASCII: only the first bytes parsed
  // up to the block's bound are read.
  entries.clear();
  for (uint16_t i = 0; i < 4000; ++i) entries.push_back({uint16_t(0x9000 + i), 2, 32 * 1024, kValues});
  parsed = exif::parse_exif_block(exif_block(entries, kValues + 32 * 1024));
  ASSERT_TRUE(parsed.has_value());
  size_t read = 0;
  for (uint16_t i = 0; i < 4000; ++i)
    if (const exif::Field* f = parsed->find(exif::Group::Tiff, uint16_t(0x9000 + i)); f && f->type == exif::ValueType::Ascii)
      read += 32 * 1024;
  EXPECT_LE(read, exif::kMaxExifParsedBytes);
  EXPECT_GT(read, 0u);
}

// An AVIF is decoded by FFmpeg at the size of its coded picture; a container that claims another
// size for it is a crafted or broken file, named as one.
TEST(ContainerClaims, AnAvifWhoseSizeBoxDisagreesWithItsPictureIsRefused) {
  test::TempDir dir;
  const fs::path sound = dir.path() / "sound.avif";
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture",
                    "1", sound.string()});
  const auto bytes = test::read_file_bytes(sound);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t ispe = text.find("ispe");
  ASSERT_NE(ispe, std::string_view::npos);
  // One claim within the container reader's own limits, one past them.
  for (uint32_t side : {4000u, 60000u}) {
    auto lying = bytes;
    for (size_t at : {ispe + 8, ispe + 12})  // after the version and flags: width, height
      for (int i = 0; i < 4; ++i) lying[at + i] = uint8_t(side >> (24 - 8 * i));
    const fs::path file = dir.path() / ("claims_" + std::to_string(side) + ".avif");
    test::write_file_bytes(file, lying);
    auto refused = image_decoding::read_image(file.string());
    ASSERT_FALSE(refused.ok()) << side;
    EXPECT_EQ(refused.error().display_message, "Could not decode image");
  }
  auto decoded = image_decoding::read_image(sound.string());
  ASSERT_TRUE(decoded.ok()) << decoded.error().display_message;
  EXPECT_EQ(decoded->image.width, 64u);
}

}  // namespace
}  // namespace kestrova::decode_budget_tests
