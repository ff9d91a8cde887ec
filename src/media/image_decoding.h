// read_image: the single way a stored image becomes pixels. The format named by the extension
// first (with the EXIF orientation), HEIC/HEIF through libheif, AVIF through FFmpeg, then a trial
// of JPEG, PNG, WebP, GIF, BMP and TIFF for misnamed files. A file is read once, whole, and only
// when it is at most kMaxImageFileBytes; its bytes, the decoder's memory and the picture are
// reserved against the process's decode budget (decode_budget.h) before they are allocated, and
// a picture that could never fit in it is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "media/imaging.h"

namespace kestrova::image_decoding {

// The largest file read as a picture: 256 MiB. Cameras and phones write single pictures of some
// tens of MB (a 100-megapixel JPEG is about 60 MB, a 16-bit TIFF of it some hundreds); a file past
// this is refused before any of it is read, and a file that grows while it is read is read only
// as far as its size when it was opened.
inline constexpr uint64_t kMaxImageFileBytes = 256ull << 20;

struct DecodedImage {
  imaging::Image image;  // 8-bit samples, 1 to 4 channels, upright
  // The part of the decode budget that stays taken while this picture lives: the picture and
  // one copy of it at four channels, which is what a caller's conversion or resample makes.
  std::shared_ptr<const void> budget;
  // The upright size of the stored picture. Equal to image's size unless a reduced JPEG scale
  // was allowed through DecodeHint.
  uint32_t source_width = 0;
  uint32_t source_height = 0;
};

struct DecodeHint {
  // When non-zero, a JPEG of the first attempt may be decoded at a reduced DCT scale (1/2, 1/4,
  // 1/8), never below `oversample` times this shorter side. Callers that resample to a fixed small size use
  // it; the final size they compute from source_width/source_height stays exact.
  uint32_t min_short_side = 0;
  // How many times min_short_side the decode keeps: twice leaves a resample that filters the
  // picture itself room to work; once, where the caller only squeezes it to a square of that side.
  uint32_t oversample = 2;
};

// True for the cloud and Photos locators read_image hands to a resolver instead of opening.
bool is_remote_locator(std::string_view locator);

// Every AppError has operation "read_image".
Result<DecodedImage> read_image(const std::string& locator, const DecodeHint& hint = {});

// A local file decoded as the format `ext` names (lower case, no dot), whatever its own name:
// lets a caller decode an open descriptor through /proc/self/fd/N, so the file it checked is
// the file it decodes.
Result<DecodedImage> read_local_image(const std::string& path, const std::string& ext, const DecodeHint& hint = {});
// The same from a descriptor already open on a regular file (read from its start, whatever its
// position; not closed). `name` only labels errors.
Result<DecodedImage> read_local_image(int fd, const std::string& name, const std::string& ext,
                                      const DecodeHint& hint = {});

// A local HEIC/HEIF file made straight into a JPEG at `quality`, upright: its 4:2:0 planes go
// from the decoder to the encoder with no colour conversion and no RGB copy between them, which
// is most of the time a camera-sized picture takes to show. nullopt when the picture needs the
// general path (read_local_image, then an encode): alpha, more than 8 bits, a colour coding
// other than JPEG's own, or a side longer than `max_side`.
std::optional<Result<std::vector<uint8_t>>> heif_as_jpeg(const std::string& path, uint32_t max_side, int quality);

// Turns a cloud or Photos locator into a local file that stays valid while the returned holder
// lives. Installed by the subsystems that own those caches; until then such locators fail with
// their "… is unavailable" record.
struct LocalCopy {
  std::string path;
  std::shared_ptr<void> keep_alive;
};
using RemoteOriginalResolver = std::function<Result<LocalCopy>(const std::string& locator)>;
void set_remote_original_resolver(RemoteOriginalResolver resolver);
// Sets the resolver of "apple-photos:" locators only; other locators keep going to the one above.
void set_photos_original_resolver(RemoteOriginalResolver resolver);
// Sets the resolver of "zelm-cloud:" locators only; other locators keep going to the others.
void set_cloud_original_resolver(RemoteOriginalResolver resolver);
// The resolver or an empty function; used by the video frame sampler too.
RemoteOriginalResolver remote_original_resolver();

// Reads a whole file in one pass, refusing anything but a regular file (a FIFO or device would
// block or never end) and a file of more than `limit` bytes ("file too large", before reading).
// At most the size the file had when opened is read. False with `error` set on failure.
bool read_regular_file(const std::string& path, std::vector<uint8_t>& out, std::string& error,
                       uint64_t limit = kMaxImageFileBytes);
// The same through an open descriptor, read from its start (pread: its position is untouched).
bool read_regular_file(int fd, std::vector<uint8_t>& out, std::string& error, uint64_t limit = kMaxImageFileBytes);
inline constexpr const char* kFileTooLargeMessage = "file too large";

// The text after the last "." of the final path component, ASCII lower-cased; empty without one.
std::string lowercase_extension(const std::string& path);

}  // namespace kestrova::image_decoding
