/*
 * Maintains this device's row in `devices` and reads two sync settings. Both writers look up the
 * local device id first and then make one conditional UPDATE, so the database itself decides
 * whether anything changed and whether the revision rises. The UTF-8 helpers serve the rename,
 * which trims and measures names by character and not by byte.
 */
#include "sync/sync_device.h"

#include <fmt/format.h>

#include "folders/jobs.h"
#include "inference/sync_staging.h"

namespace kestrova::sync {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one scalar at `i` (the text is valid UTF-8: it came through JSON).
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  // The lead byte gives the length, and the mask keeps its payload bits. For E3 80 80 the length
  // is 3, the mask is 0x0F, and the value grows from 3 to 0xC0 to 0x3000, the ideographic space.
  length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0xFF >> (length + 1));
  // The size check stops the loop at the end of a text that is cut off inside a character.
  for (std::size_t k = 1; k < length && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// One forward pass remembers the start of the first kept character and the end of the last, so
// inner spaces survive: for "  a b " these are 2 and 5, which gives "a b".
std::string trim_unicode(const std::string& text) {
  std::size_t begin = 0, end = text.size(), first_kept = std::string::npos, last_end = 0;
  for (std::size_t i = begin, length = 0; i < end; i += length) {
    const char32_t c = decode_at(text, i, length);
    if (!is_unicode_space(c)) {
      if (first_kept == std::string::npos) first_kept = i;
      last_end = i + length;
    }
  }
  if (first_kept == std::string::npos) return {};
  return text.substr(first_kept, last_end - first_kept);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t scalar_count(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::int64_t current_time_ms() { return jobs::current_time_ms(); }

void touch_local_device(db::Db& db) {
  const std::int64_t now = current_time_ms();
  const std::string id = sync_staging::load_local_device_id(db);
  // The interval test sits in the WHERE clause, so a call that comes too early changes no row and
  // leaves the revision alone. COALESCE keeps the old last_indexed_at when the device has no live
  // segments.
  db.execute(
      "UPDATE devices SET last_seen_at = ?1, last_indexed_at = COALESCE((SELECT MAX(s.updated_at) FROM media_segments s "
      "JOIN media_assets a ON a.id = s.asset_id WHERE a.device_id = ?2 AND a.deleted_at IS NULL AND s.deleted_at IS "
      "NULL), last_indexed_at), revision = revision + 1, updated_at = ?1 WHERE id = ?2 AND (last_seen_at IS NULL OR "
      "last_seen_at <= ?3)",
      now, id, now - kDeviceTouchIntervalMs);
}

void rename_local_device(db::Db& db, const std::string& requested) {
  const std::string name = trim_unicode(requested);
  if (name.empty()) throw db::Error("device name cannot be empty");
  if (scalar_count(name) > 80) throw db::Error("device name cannot be longer than 80 characters");
  const std::string id = sync_staging::load_local_device_id(db);
  const std::int64_t changed = db.execute(
      "UPDATE devices SET name = ?1, revision = revision + 1, updated_at = ?2 WHERE id = ?3 AND name != ?1", name,
      current_time_ms(), id);
  // Zero changed rows can mean the same name or no row at all; the second query tells them apart,
  // and only the missing row is an error.
  if (changed == 0 && !db.query_int64("SELECT 1 FROM devices WHERE id = ?1", id)) {
    throw db::Error("local device record is missing");
  }
}

std::optional<std::string> load_remote_sync_generation(db::Db& db) {
  try {
    return db.query_text("SELECT value FROM app_settings WHERE key = 'remote_sync_generation'");
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to read the remote sync generation: {}", e.what()));
  }
}

bool read_sync_bootstrap_initialized(db::Db& db) {
  // A setting that was never stored reads as false.
  return db.query_int64("SELECT value = 'true' OR value = '1' FROM app_settings WHERE key = 'sync_bootstrap_initialized'")
             .value_or(0) != 0;
}

}  // namespace kestrova::sync
