// Tool handlers that read the library index directly: the device and source listings. Each call
// opens its own read-only connection, so the assistant reads while the application writes (WAL).
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <sqlite3.h>

#include "library/db.h"
#include "library/db_changes.h"
#include "mcp/local_mcp.h"
#include "search/vector_index.h"

namespace kestrova::local_mcp {
namespace {

constexpr std::string_view kListingOneDriveDeviceId = "cloud:onedrive";

// The assets are counted by a column the device index holds (every asset row has a device and
// an id), so the count walks that index alone: counting a.id read every asset's wide row, about
// 0.9 s at 100,000 pictures on the first call after start and 0.15-0.45 s after each commit.
constexpr std::string_view kDeviceQuery =
    "SELECT d.id, d.name, d.platform, d.last_seen_at, d.last_indexed_at,\n"
    "       COUNT(a.device_id)\n"
    "FROM devices d LEFT JOIN media_assets a\n"
    "  ON a.device_id = d.id AND a.deleted_at IS NULL\n"
    "WHERE d.id = (SELECT value FROM app_settings WHERE key = 'local_device_id')\n"
    "   OR d.id = ?1\n"
    "GROUP BY d.id, d.name, d.platform, d.last_seen_at, d.last_indexed_at\n"
    "ORDER BY CASE WHEN d.id = ?1 THEN 1 ELSE 0 END, d.name COLLATE NOCASE, d.id";

// The same rows, ids and order without the count, for when the search catalogue supplies it.
constexpr std::string_view kDeviceRowsQuery =
    "SELECT d.id, d.name, d.platform, d.last_seen_at, d.last_indexed_at\n"
    "FROM devices d\n"
    "WHERE d.id = (SELECT value FROM app_settings WHERE key = 'local_device_id')\n"
    "   OR d.id = ?1\n"
    "ORDER BY CASE WHEN d.id = ?1 THEN 1 ELSE 0 END, d.name COLLATE NOCASE, d.id";

constexpr std::string_view kSourceQuery =
    "SELECT s.id, s.device_id, d.name, s.display_name, s.kind, COUNT(a.id)\n"
    "FROM media_sources s\n"
    "JOIN devices d ON d.id = s.device_id\n"
    "LEFT JOIN media_assets a\n"
    "  ON a.source_id = s.id AND a.deleted_at IS NULL\n"
    "WHERE s.deleted_at IS NULL\n"
    "  AND (?1 IS NULL OR s.device_id = ?1)\n"
    "GROUP BY s.id, s.device_id, d.name, s.display_name, s.kind\n"
    "ORDER BY s.display_name COLLATE NOCASE, s.id";

// Columns must hold exactly the SQLite type the listing promises; anything else is a database
// error, as a typed row reader would report it.
std::string text_column(db::Statement& row, int column) {
  if (sqlite3_column_type(row.raw(), column) != SQLITE_TEXT) {
    throw db::Error(fmt::format("invalid column type at index {}, expected text", column));
  }
  return row.column_text(column);
}

json optional_integer_column(db::Statement& row, int column) {
  int type = sqlite3_column_type(row.raw(), column);
  if (type == SQLITE_NULL) return nullptr;
  if (type != SQLITE_INTEGER) {
    throw db::Error(fmt::format("invalid column type at index {}, expected integer", column));
  }
  return row.column_int64(column);
}

std::string string_or(const json& object, const char* key, std::string_view fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

std::int64_t count_or_zero(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Outcome<db::Db> open_reader(const std::filesystem::path& database_path) {
  try {
    return db::open_database_reader(database_path);
  } catch (const db::Error&) {
    // The assistant never learns where the private index lives or why it would not open.
    return Failure(std::string(kLocalIndexUnavailable));
  }
}

json device_object(db::Statement& row, std::int64_t active_assets) {
  json device = json::object();
  device["id"] = text_column(row, 0);
  device["name"] = text_column(row, 1);
  device["platform"] = text_column(row, 2);
  device["last_seen_at"] = optional_integer_column(row, 3);
  device["last_indexed_at"] = optional_integer_column(row, 4);
  device["active_assets"] = active_assets;
  return device;
}

// The device objects with the counts the search catalogue keeps, which follows each commit by the
// rows it wrote: counting 100,000 assets again cost 60-80 ms after every commit, whatever it
// wrote, the connection having to read the device index afresh. Nothing while the catalogue is
// not at hand (being built at start, or to be rebuilt as a whole) or when a commit landed during
// the read; the statement counts then.
std::optional<json> devices_from_catalogue(db::Db& reader) {
  if (!search::vector_index::vector_index_enabled()) return std::nullopt;
  try {
    // Taken before the read: a write after it, whose rows the catalogue or the read may or may
    // not hold, sends the listing to the statement.
    const auto mark = search::vector_index::write_mark();
    db::Transaction read(reader, db::TransactionKind::Deferred);
    const auto catalogue = search::vector_index::catalogue_at_hand(reader);
    if (!catalogue) return std::nullopt;
    json devices = json::array();
    auto row = reader.prepare(kDeviceRowsQuery);
    row.bind(1, kListingOneDriveDeviceId);
    while (row.step()) {
      const auto at = sqlite3_column_type(row.raw(), 0) == SQLITE_TEXT ? catalogue->name_at.find(row.column_text(0))
                                                                        : catalogue->name_at.end();
      devices.push_back(device_object(row, at == catalogue->name_at.end() ? 0 : catalogue->live_assets[at->second]));
    }
    read.commit();
    if (!search::vector_index::unchanged_since(mark)) return std::nullopt;
    return devices;
  } catch (const db::Error&) {
    return std::nullopt;  // the statement reports its own failure
  }
}

}  // namespace

Outcome<json> list_media_devices_tool(const std::filesystem::path& database_path) {
  auto reader = open_reader(database_path);
  if (!reader) return reader.error();
  json devices = json::array();
  try {
    if (auto counted = devices_from_catalogue(*reader)) {
      devices = std::move(*counted);
    } else {
      auto row = reader->prepare(kDeviceQuery);
      row.bind(1, kListingOneDriveDeviceId);
      while (row.step()) devices.push_back(device_object(row, row.column_int64(5)));
    }
  } catch (const db::Error& e) {
    return Failure(e.what());
  }

  std::vector<std::string> lines;
  for (const json& device : devices) {
    lines.push_back(fmt::format("{} ({}, device_id={}): {} media items available to this app",
                                string_or(device, "name", "This device"), string_or(device, "platform", "unknown"),
                                string_or(device, "id", "unknown"), count_or_zero(device, "active_assets")));
  }
  std::string text = lines.empty() ? "No local device identity is available." : join_lines(lines);
  return tool_result(std::move(text), json{{"devices", std::move(devices)}});
}

Outcome<json> list_media_sources_tool(const std::filesystem::path& database_path, const json& arguments) {
  if (!arguments.is_object()) return Failure("list_media_sources arguments must be an object");
  for (const auto& [key, value] : arguments.items()) {
    if (key != "device_id") return Failure("unknown list_media_sources field " + key);
  }
  std::optional<std::string> device_filter;
  if (auto it = arguments.find("device_id"); it != arguments.end()) {
    std::string trimmed = it->is_string() ? trim_unicode_whitespace(it->get_ref<const std::string&>()) : "";
    if (trimmed.empty()) return Failure("device_id must be a non-empty string");
    device_filter = std::move(trimmed);
  }

  auto reader = open_reader(database_path);
  if (!reader) return reader.error();
  json sources = json::array();
  try {
    auto row = reader->prepare(kSourceQuery);
    row.bind(1, device_filter);
    while (row.step()) {
      json source = json::object();
      source["id"] = text_column(row, 0);
      source["device_id"] = text_column(row, 1);
      source["device_name"] = text_column(row, 2);
      source["display_name"] = text_column(row, 3);
      source["kind"] = text_column(row, 4);
      source["active_assets"] = row.column_int64(5);
      sources.push_back(std::move(source));
    }
  } catch (const db::Error& e) {
    return Failure(e.what());
  }

  std::vector<std::string> lines;
  for (const json& source : sources) {
    lines.push_back(fmt::format("{} (source_id={}) on {} (device_id={}): {} media items",
                                string_or(source, "display_name", "Unnamed"), string_or(source, "id", "unknown"),
                                string_or(source, "device_name", "Unknown device"),
                                string_or(source, "device_id", "unknown"), count_or_zero(source, "active_assets")));
  }
  std::string text = lines.empty() ? "No media sources are available in this app's local index." : join_lines(lines);
  return tool_result(std::move(text), json{{"sources", std::move(sources)}});
}

}  // namespace kestrova::local_mcp
