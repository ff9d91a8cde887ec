// EXIF and capture-metadata readers on JPEG, PNG, WebP, TIFF and HEIF containers. The first byte
// picks the file name's extension (the readers go by content, the name must not matter to
// safety); the rest is the file. Checked: the readers never fail, and what they report is a
// valid instant, offset and position.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "media/exif.h"
#include "media/media_metadata.h"

using namespace kestrova;

namespace {
constexpr const char* kExtensions[] = {"jpg", "png", "webp", "tif", "heic", "heif", "jpeg", "tiff"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string extension = kExtensions[data[0] % std::size(kExtensions)];
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  const auto path = fuzz::scratch_dir() / ("capture." + extension);
  fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  (void)exif::parse_exif_block(bytes);
  const auto block = exif::exif_block_from_jpeg(bytes.data(), bytes.size());
  if (!block.empty()) (void)exif::parse_exif_block(block);
  if (auto parsed = exif::read_exif_from_file(path)) {
    if (auto o = exif::orientation(*parsed); o && (*o < 1 || *o > 8)) fuzz::fail("an orientation outside 1..8");
  }

  constexpr std::int64_t kFallback = 1'600'000'000;
  const auto metadata = media_metadata::read_capture_metadata(path.string(), kFallback);
  if (metadata.capture_source == "filesystem_fallback") {
    if (metadata.captured_at != kFallback) fuzz::fail("a fallback that is not the file time");
  } else if (metadata.capture_source == "exif_original") {
    if (!metadata.capture_local_time || metadata.capture_local_time->size() != 19) {
      fuzz::fail("an EXIF capture without its local time");
    }
  } else {
    fuzz::fail("an image capture source of " + metadata.capture_source);
  }
  if (metadata.capture_offset_minutes && std::abs(*metadata.capture_offset_minutes) > 24 * 60) {
    fuzz::fail("an offset beyond a day");
  }
  if (metadata.latitude && !(std::fabs(*metadata.latitude) <= 90.0)) fuzz::fail("a latitude beyond the poles");
  if (metadata.longitude && !(std::fabs(*metadata.longitude) <= 180.0)) fuzz::fail("a longitude beyond ±180");
  return 0;
}
