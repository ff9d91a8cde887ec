/*
 * Works out when, where and with what camera a photo or video was captured, and stores the result
 * on its media_assets row. Both readers start from a record holding the caller's fallback time and
 * replace it only when an EXIF or container date parses completely, so a failed read still gives a
 * usable record. Dates go through strict fixed-width parsers and integer calendar arithmetic, so
 * the machine's time zone plays no part. The instant (unix seconds) is kept apart from the local
 * clock text and its offset; the final UPDATE writes the latter two but not captured_at.
 */
#include "media/media_metadata.h"

#include <cmath>
#include <cstdio>
#include <variant>

#include "media/ffmpeg.h"

namespace kestrova::media_metadata {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so the leap day falls at the end of a year and January and February
  // count to the year before.
  y -= m <= 2;
  // Integer division truncates toward zero; the shift by 399 makes it round down for negative
  // years and keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years; the last line moves January and
// February back into the following calendar year.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes the leap days out before dividing, so the last day of a leap year does not spill into
  // the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexes the table with m - 1, so m must already be within 1..12.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at `pos`.
bool digits(const std::string& s, size_t& pos, size_t width, int64_t& out) {
  // On failure neither pos nor out changes; both are set only once the full width has been read.
  if (pos + width > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

bool valid_civil(const Civil& c) {
  // The month is tested before the day because days_in_month relies on it. The year goes
  // unchecked: the parsers' four digits limit it to 0..9999.
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) && c.hour <= 23 &&
         c.minute <= 59 && c.second <= 59;
}

// Reads the fields as UTC; a caller that knows an offset subtracts it from the result.
int64_t civil_to_unix(const Civil& c) {
  return days_from_civil(c.year, c.month, c.day) * 86400 + int64_t(c.hour) * 3600 + int64_t(c.minute) * 60 +
         c.second;
}

// The 'T' form lets parse_exif_capture_time append an offset and hand the text to parse_rfc3339.
std::string format_civil(const Civil& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

// "%Y:%m:%d %H:%M:%S" with two-digit fields (the EXIF form); the year takes four digits.
std::optional<Civil> parse_exif_date_time(const std::string& s) {
  size_t p = 0;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, p, 4, y) || !expect(s, p, ':') || !digits(s, p, 2, mo) || !expect(s, p, ':') ||
      !digits(s, p, 2, d) || !expect(s, p, ' ') || !digits(s, p, 2, h) || !expect(s, p, ':') ||
      !digits(s, p, 2, mi) || !expect(s, p, ':') || !digits(s, p, 2, se) || p != s.size())
    return std::nullopt;
  Civil c{y, unsigned(mo), unsigned(d), unsigned(h), unsigned(mi), unsigned(se)};
  // Digits alone do not make a date: "2023:02:29 10:00:00" gets this far and is refused here.
  if (!valid_civil(c)) return std::nullopt;
  return c;
}

}  // namespace

std::optional<Rfc3339> parse_rfc3339(const std::string& s) {
  size_t p = 0;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d))
    return std::nullopt;
  if (p >= s.size() || !(s[p] == 'T' || s[p] == 't' || s[p] == ' ')) return std::nullopt;
  ++p;
  if (!digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !digits(s, p, 2, se))
    return std::nullopt;
  // Fractional seconds are checked for at least one digit, then dropped.
  if (p < s.size() && s[p] == '.') {
    ++p;
    const size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == start) return std::nullopt;
  }
  // The zone is mandatory; a time without "Z" or an offset names no instant.
  if (p >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int64_t oh = 0, om = 0;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * int32_t(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // A leap second (":60") is accepted as the last second of its minute.
  Civil c{y, unsigned(mo), unsigned(d), unsigned(h), unsigned(mi), unsigned(se == 60 ? 59 : se)};
  if (!valid_civil(c)) return std::nullopt;
  // Local time minus offset gives UTC: 12:00:00+02:00 becomes 10:00:00 with offset 7200.
  return Rfc3339{civil_to_unix(c) - offset, offset};
}

std::string format_local_time(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // The remainder takes the sign of the dividend. For -1, days 0 and rem -1 become day -1 and
  // 86399, that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = unsigned(rem / 3600);
  c.minute = unsigned(rem % 3600 / 60);
  c.second = unsigned(rem % 60);
  return format_civil(c);
}

CaptureMetadata fallback_capture_metadata(int64_t fallback_time) {
  CaptureMetadata m;
  m.capture_source = "filesystem_fallback";
  m.captured_at = fallback_time;
  return m;
}

// Uses only the field's first string. A field holding nothing but blanks or NULs gives an empty
// string, not nullopt.
std::optional<std::string> exif_text_field(const exif::ExifData& data, exif::Group group, uint16_t tag) {
  const exif::Field* f = data.find(group, tag);
  if (!f || f->type != exif::ValueType::Ascii || f->ascii.empty()) return std::nullopt;
  // Invalid UTF-8 bytes become U+FFFD.
  const std::string& raw = f->ascii.front();
  std::string text;
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      text.append(raw, i, len);
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      // Skips a single byte, so the bytes after a bad lead are judged afresh: E2 82 41 gives two
      // replacement characters and then "A".
      ++i;
    }
  }
  // NUL padding goes first because trim does not count NUL as space; "ABC \0" would otherwise keep
  // its blank.
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '\0') ++b;
  while (e > b && text[e - 1] == '\0') --e;
  return trim(text.substr(b, e - b));
}

std::optional<ParsedCaptureTime> parse_exif_capture_time(const std::string& date_time,
                                                         const std::optional<std::string>& offset) {
  const auto civil = parse_exif_date_time(trim(date_time));
  if (!civil) return std::nullopt;
  ParsedCaptureTime out;
  out.local_time = format_civil(*civil);
  // Without an offset the camera's clock is taken as UTC, and offset_minutes stays unset to show
  // that the zone is unknown.
  if (!offset) {
    out.captured_at = civil_to_unix(*civil);
    return out;
  }
  const auto parsed = parse_rfc3339(out.local_time + trim(*offset));
  if (!parsed) return std::nullopt;
  out.captured_at = parsed->unix_seconds;
  out.offset_minutes = parsed->offset_seconds / 60;
  return out;
}

std::optional<double> exif_gps_coordinate(const exif::ExifData& data, uint16_t value_tag, uint16_t ref_tag,
                                          bool latitude) {
  const exif::Field* f = data.find(exif::Group::Gps, value_tag);
  if (!f || f->type != exif::ValueType::Rational || f->rationals.size() != 3) return std::nullopt;
  for (const auto& [num, den] : f->rationals)
    if (den == 0) return std::nullopt;
  const auto ref = exif_text_field(data, exif::Group::Gps, ref_tag);
  if (!ref) return std::nullopt;
  const auto value = [&](int i) { return double(f->rationals[i].first) / double(f->rationals[i].second); };
  // Degrees, minutes and seconds: 48/1, 30/1, 36/1 gives 48 + 0.5 + 0.01 = 48.51, negated for "S"
  // or "W". A missing or different reference letter rejects the coordinate, since its sign would
  // be unknown.
  double coordinate = value(0) + value(1) / 60.0 + value(2) / 3600.0;
  if (latitude) {
    if (*ref == "S") coordinate = -coordinate;
    else if (*ref != "N") return std::nullopt;
  } else {
    if (*ref == "W") coordinate = -coordinate;
    else if (*ref != "E") return std::nullopt;
  }
  if (!std::isfinite(coordinate) || std::fabs(coordinate) > (latitude ? 90.0 : 180.0)) return std::nullopt;
  return coordinate;
}

CaptureMetadata read_capture_metadata(const std::string& path, int64_t fallback_time) {
  CaptureMetadata m = fallback_capture_metadata(fallback_time);
  const auto data = exif::read_exif_from_file(path);
  if (!data) return m;
  if (const auto date = exif_text_field(*data, exif::Group::Exif, exif::kTagDateTimeOriginal)) {
    const auto offset = exif_text_field(*data, exif::Group::Exif, exif::kTagOffsetTimeOriginal);
    auto parsed = parse_exif_capture_time(*date, offset);
    // An unreadable or blank offset fails the first parse; the date alone is still better than the
    // fallback time, so it is tried again without the offset.
    if (!parsed && offset) parsed = parse_exif_capture_time(*date, std::nullopt);
    if (parsed) {
      m.capture_source = "exif_original";
      m.captured_at = parsed->captured_at;
      m.capture_local_time = parsed->local_time;
      m.capture_offset_minutes = parsed->offset_minutes;
    }
  }
  // Camera and position are read whether or not a date was found, so they can accompany a fallback
  // time.
  m.camera_make = exif_text_field(*data, exif::Group::Tiff, exif::kTagMake);
  m.camera_model = exif_text_field(*data, exif::Group::Tiff, exif::kTagModel);
  m.latitude = exif_gps_coordinate(*data, exif::kTagGpsLatitude, exif::kTagGpsLatitudeRef, true);
  m.longitude = exif_gps_coordinate(*data, exif::kTagGpsLongitude, exif::kTagGpsLongitudeRef, false);
  return m;
}

CaptureMetadata read_video_creation_time(const std::string& path, int64_t fallback_time) {
  CaptureMetadata m = fallback_capture_metadata(fallback_time);
  // Has ffmpeg write the container's metadata to its standard output as key=value lines.
  auto captured = ffmpeg::run_ffmpeg_capture(path, {"-map_metadata", "0", "-f", "ffmetadata", "pipe:1"},
                                             ffmpeg::kMetadataOutputLimit);
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&captured);
  if (!bytes) return m;
  const std::string text(bytes->begin(), bytes->end());
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind at position 0 is a prefix test; 14 is the length of "creation_time=".
    if (line.rfind("creation_time=", 0) == 0) {
      if (const auto parsed = parse_rfc3339(line.substr(14))) {
        m.capture_source = "container_creation";
        m.captured_at = parsed->unix_seconds;
        m.capture_offset_minutes = parsed->offset_seconds / 60;
        m.capture_local_time = format_local_time(parsed->unix_seconds + parsed->offset_seconds);
      }
      // The first creation_time line decides, even when it does not parse; the fallback then
      // stands.
      break;
    }
    if (nl == text.size()) break;
    start = nl + 1;
  }
  return m;
}

int64_t record_capture_metadata(db::Db& db, std::string_view kind, int64_t legacy_id,
                                const CaptureMetadata& m) {
  // Any kind other than "image" is matched by legacy_video_id. Each run raises the revision, even
  // when the values are unchanged.
  const char* sql = kind == "image"
                        ? "UPDATE media_assets SET capture_source=?2,capture_local_time=?3,capture_offset_minutes=?4,"
                          "camera_make=?5,camera_model=?6,latitude=?7,longitude=?8,metadata_version=1,revision=revision+1,"
                          "updated_at=unixepoch('subsec')*1000 WHERE legacy_image_id=?1"
                        : "UPDATE media_assets SET capture_source=?2,capture_local_time=?3,capture_offset_minutes=?4,"
                          "camera_make=?5,camera_model=?6,latitude=?7,longitude=?8,metadata_version=1,revision=revision+1,"
                          "updated_at=unixepoch('subsec')*1000 WHERE legacy_video_id=?1";
  auto st = db.prepare(sql);
  st.bind(1, legacy_id);
  st.bind(2, m.capture_source);
  st.bind(3, m.capture_local_time);
  // An unknown offset must be stored as NULL, because 0 means UTC.
  if (m.capture_offset_minutes) st.bind(4, int64_t{*m.capture_offset_minutes});
  else st.bind_null(4);
  st.bind(5, m.camera_make);
  st.bind(6, m.camera_model);
  st.bind(7, m.latitude);
  st.bind(8, m.longitude);
  return st.run();
}

}  // namespace kestrova::media_metadata
