// A small EXIF reader: finds the EXIF block of a JPEG, PNG, WebP, HEIF or TIFF file and reads the
// fields of the primary image (IFD0, its Exif IFD and its GPS IFD). Only what the library needs:
// ASCII, SHORT/LONG and RATIONAL values; no thumbnails, no maker notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::exif {

enum class Group { Tiff, Exif, Gps };

enum class ValueType { Ascii, Short, Long, Rational, Other };

struct Field {
  ValueType type = ValueType::Other;
  std::vector<std::string> ascii;  // Ascii: the NUL-separated strings (a final empty one dropped)
  std::vector<uint32_t> integers;  // Short and Long
  std::vector<std::pair<uint32_t, uint32_t>> rationals;  // Rational: numerator, denominator
};

class ExifData {
 public:
  const Field* find(Group group, uint16_t tag) const;
  void set(Group group, uint16_t tag, Field field) { fields_[{group, tag}] = std::move(field); }
  bool empty() const { return fields_.empty(); }

 private:
  std::map<std::pair<Group, uint16_t>, Field> fields_;
};

// Parses a TIFF-structured EXIF block (starting at its byte-order mark; a leading "Exif\0\0" is
// skipped). Nothing when the block is not valid EXIF. A value of more than kMaxExifValueBytes is
// kept only by its type, and at most kMaxExifParsedBytes of values are read from one block:
// whatever the block holds (a field of millions of numbers, thousands of fields pointing at one
// large value), parsing it costs a bounded amount of time and memory.
inline constexpr size_t kMaxExifValueBytes = 64 * 1024;
inline constexpr size_t kMaxExifParsedBytes = 1 << 20;
std::optional<ExifData> parse_exif_block(const std::vector<uint8_t>& block);

// Reads the EXIF data of a file, streaming through it without decoding pixels. Nothing when the
// file cannot be read, its container is unknown or it carries no EXIF block.
std::optional<ExifData> read_exif_from_file(const std::filesystem::path& path);

// The EXIF block of an in-memory JPEG (its APP1 "Exif" segment), for decoders that hold the
// whole file. Empty when there is none.
std::vector<uint8_t> exif_block_from_jpeg(const uint8_t* data, size_t size);

// The EXIF block of an in-memory JPEG, PNG (eXIf chunk) or WebP (EXIF chunk), found by the
// file's own signature. Empty when there is none.
std::vector<uint8_t> exif_block_from_memory(const uint8_t* data, size_t size);

// The Orientation tag (274) of IFD0 when it holds a SHORT in 1..8; otherwise nothing.
std::optional<int> orientation(const ExifData& data);

inline constexpr uint16_t kTagMake = 271;
inline constexpr uint16_t kTagModel = 272;
inline constexpr uint16_t kTagOrientation = 274;
inline constexpr uint16_t kTagDateTimeOriginal = 36867;
inline constexpr uint16_t kTagOffsetTimeOriginal = 36881;
inline constexpr uint16_t kTagGpsLatitudeRef = 1;
inline constexpr uint16_t kTagGpsLatitude = 2;
inline constexpr uint16_t kTagGpsLongitudeRef = 3;
inline constexpr uint16_t kTagGpsLongitude = 4;

}  // namespace kestrova::exif
