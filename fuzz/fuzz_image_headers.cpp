// The image decoders behind read_image, their header paths above all. The first byte picks the
// extension and a reduced-scale hint; the rest is the file. Checked: a decoded picture is
// consistent (size, channels, buffer) and within the 512 MiB limit; the process's allocation
// limit (scripts/fuzz sets it just above) catches a decoder that allocates before checking.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "media/image_decoding.h"
#include "media/imaging.h"

using namespace kestrova;

namespace {
// AVIF goes through the ffmpeg program: a child process per input is no fuzzing speed.
constexpr const char* kExtensions[] = {"jpg", "png", "webp", "gif", "bmp", "tif", "heic", "dat"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string extension = kExtensions[data[0] % std::size(kExtensions)];
  image_decoding::DecodeHint hint;
  if (data[0] & 0x80) hint.min_short_side = 16;
  const auto path = fuzz::scratch_dir() / ("picture." + extension);
  fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  auto decoded = image_decoding::read_image(path.string(), hint);
  if (!decoded) return 0;
  const imaging::Image& image = decoded->image;
  if (image.empty()) fuzz::fail("an empty picture decoded as a success");
  if (image.channels < 1 || image.channels > 4) fuzz::fail("a picture of " + std::to_string(image.channels) + " channels");
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * image.channels;
  if (image.pixels.size() != bytes) fuzz::fail("a pixel buffer of the wrong size");
  if (bytes > imaging::kDecodeAllocationLimit) fuzz::fail("a picture beyond the decode limit");
  if (decoded->source_width < image.width || decoded->source_height < image.height) {
    fuzz::fail("a source size below the decoded size");
  }
  return 0;
}
