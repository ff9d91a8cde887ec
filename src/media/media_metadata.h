// Capture evidence of one media file: when it was taken (EXIF for images, the container's
// creation_time for videos, else the file times), with camera and position for images; and
// the write of that evidence to the file's media asset row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/db.h"
#include "media/exif.h"

namespace kestrova::media_metadata {

struct CaptureMetadata {
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string capture_source;  // "exif_original", "container_creation" or "filesystem_fallback"
  std::optional<std::string> capture_local_time;  // "%Y-%m-%dT%H:%M:%S", no offset
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<int32_t> capture_offset_minutes;
  int64_t captured_at = 0;  // Unix seconds, UTC

  bool operator==(const CaptureMetadata&) const = default;
};

CaptureMetadata fallback_capture_metadata(int64_t fallback_time);

// Images: reads EXIF; never fails (anything unreadable leaves the fallback values).
CaptureMetadata read_capture_metadata(const std::string& path, int64_t fallback_time);

// Videos: reads the first creation_time of FFmpeg's ffmetadata output; never fails.
CaptureMetadata read_video_creation_time(const std::string& path, int64_t fallback_time);

// The pieces of the EXIF rules, exposed for their tests.
std::optional<std::string> exif_text_field(const exif::ExifData& data, exif::Group group, uint16_t tag);

struct ParsedCaptureTime {
  std::string local_time;
  int64_t captured_at = 0;
  std::optional<int32_t> offset_minutes;
};
std::optional<ParsedCaptureTime> parse_exif_capture_time(const std::string& date_time,
                                                         const std::optional<std::string>& offset);
std::optional<double> exif_gps_coordinate(const exif::ExifData& data, uint16_t value_tag, uint16_t ref_tag,
                                          bool latitude);

// An RFC 3339 date-time ("2021-07-04T18:30:05+02:00", "…Z", fractions allowed): the UTC
// instant in whole seconds and the offset in seconds.
struct Rfc3339 {
  int64_t unix_seconds = 0;
  int32_t offset_seconds = 0;
};
std::optional<Rfc3339> parse_rfc3339(const std::string& text);

// "%Y-%m-%dT%H:%M:%S" of a Unix time (UTC wall clock of that instant).
std::string format_local_time(int64_t unix_seconds);

// Writes the evidence to the media asset row of image or video `legacy_id` inside the caller's
// transaction. Kind "image" addresses legacy_image_id, any other kind legacy_video_id. Returns
// the number of changed rows (0 when the row has no asset yet); throws db::Error.
int64_t record_capture_metadata(db::Db& db, std::string_view kind, int64_t legacy_id, const CaptureMetadata& metadata);

}  // namespace kestrova::media_metadata
