/*
 * Brings one Photos source's inventory into the library database and imports the photos and videos
 * whose revision has changed. A scan first sends the library's pending changes to Photos, then
 * asks the bridge for a full inventory, stores it, imports what is not current, removes what is
 * absent and reconciles deletions and organization. The asset key ties the steps together: it is
 * the record id in apple_photos_assets and, behind the locator prefix, the path in images or
 * videos. An asset is due for import while `indexed_revision` is null or differs from `revision`,
 * so the inventory must be stored before imports are chosen.
 */
#include "photos/photos_scan.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/utf8.h"
#include "folders/library_services.h"
#include "inference/sync_staging.h"
#include "media/images.h"
#include "media/videos.h"
#include "photos/photos_bridge.h"
#include "photos/photos_cache.h"
#include "photos/photos_deletion.h"
#include "photos/photos_organization.h"

namespace kestrova::photos {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const auto& scan_log() {
  static const auto logger = logging::module_logger("apple_photos");
  return logger;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::int64_t scan_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole-number part of an inventory time: NaN is 0, values past the 64-bit range clamp.
std::optional<std::int64_t> whole_time(const std::optional<double>& t) {
  if (!t) return std::nullopt;
  if (std::isnan(*t)) return 0;
  // As a double this literal is 2^63, so the test catches each value too large for the cast below.
  // Ordinary values lose their fraction toward zero: 1700000000.9 gives 1700000000 and -1.5 gives
  // -1.
  if (*t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (*t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(*t));
}

bool is_image(const Asset& asset) { return asset.media_type == "image"; }

// Images and videos keep the same facts under different table and column names. These strings are
// spliced into SQL text, so they must stay fixed literals and never come from input.
struct Columns {
  const char* table;
  const char* created;
  const char* modified;
  const char* media_column;
};
// Anything other than "image" is taken as a video; the upsert refuses other types before the scan
// imports anything.
Columns columns_for(const std::string& media_type) {
  if (media_type == "image") return {"images", "image_created_at", "image_modified_at", "legacy_image_id"};
  return {"videos", "video_created_at", "video_modified_at", "legacy_video_id"};
}

// Turns db::Error into PhotosError and lets other exceptions, including a PhotosError thrown in
// `body`, pass through. The per-asset handler in the scan catches only PhotosError, so a database
// error raised outside this wrapper would end the whole scan instead of one import.
template <typename F>
auto db_step(F&& body) {
  try {
    return body();
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
}

// SQLite integers are signed 64-bit, so a larger value is stored as 9223372036854775807 instead of
// wrapping to a negative number.
std::int64_t as_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(v);
}

// The source can be removed while an asset is being exported or hashed, so the import repeats this
// check after those steps and inside its write transactions. The joins need the asset record, its
// source, its folder and a media source not marked deleted; losing one of them stops the import.
void ensure_photos_import_target(db::Db& db, std::int64_t folder_id, const Asset& asset, const std::string& locator) {
  if (locator != std::string(kPhotosLocatorPrefix) + photos_asset_key(folder_id, asset)) {
    throw PhotosError("Apple Photos import identity does not match its source");
  }
  const bool exists = db_step([&] {
    return db.query_int64(
               "SELECT EXISTS(SELECT 1 FROM apple_photos_assets p\n"
               "JOIN apple_photos_sources s ON s.folder_id=p.folder_id JOIN folders f ON f.id=s.folder_id\n"
               "JOIN media_sources m ON m.id=f.source_uuid AND m.deleted_at IS NULL\n"
               "WHERE p.id=?1 AND p.folder_id=?2 AND p.local_id=?3 AND p.media_type=?4)",
               locator.substr(15), folder_id, asset.id, asset.media_type)
               .value_or(0) != 0;
  });
  if (!exists) throw PhotosError("Apple Photos source or asset was removed during import");
}

// Removes results computed from the previous content and resets the processed flags. It must share
// a transaction with the write of the new hash: otherwise a failure between them could leave the
// new hash beside old results, and the next import would see equal hashes and skip the reset.
void reset_photos_media_derivatives(db::Db& db, const std::string& media_type, std::int64_t row_id) {
  if (media_type == "image") {
    // Group rows marked added_manually or is_removed are kept; only the automatic memberships go.
    for (const char* sql : {"DELETE FROM duplicate_items WHERE image_id=?1",
                            "DELETE FROM group_images WHERE image_id=?1 AND added_manually=0 AND is_removed=0",
                            "DELETE FROM face_images WHERE image_id=?1",
                            "DELETE FROM face_image_embeddings WHERE image_id=?1",
                            "DELETE FROM image_embeddings WHERE id=?1", "UPDATE images SET face_processed=0 WHERE id=?1"}) {
      db.execute(sql, row_id);
    }
  } else {
    for (const char* sql : {"DELETE FROM face_videos WHERE video_id=?1", "DELETE FROM face_video_embeddings WHERE video_id=?1",
                            "DELETE FROM video_embedding_timestamps WHERE video_id=?1",
                            "DELETE FROM video_embeddings WHERE video_id=?1",
                            "UPDATE videos SET face_processed=0,is_indexed=0 WHERE id=?1"}) {
      db.execute(sql, row_id);
    }
  }
  std::vector<std::string> segments;
  {
    // The ids are collected first and the statement's scope ends before the loop below, so no read
    // cursor is open while segments are being tombstoned.
    auto rows = db.prepare(fmt::format(
        "SELECT id FROM media_segments WHERE deleted_at IS NULL AND asset_id IN (SELECT id FROM media_assets WHERE {}=?1)",
        columns_for(media_type).media_column));
    rows.bind(1, row_id);
    while (rows.step()) segments.push_back(rows.column_text(0));
  }
  for (const auto& segment : segments) sync_staging::tombstone_media_segment(db, segment);
}

// Looks the row up by locator, so the import must already have moved the row's path there; a row
// still under its cache path would not be found.
void refresh_photos_thumbnail(const fs::path& library_dir, library_services::MediaIndexer& media, const Asset& asset,
                              const std::string& locator) {
  std::string thumbnail;
  std::optional<ImageRecord> image;
  std::optional<VideoRecord> video;
  if (is_image(asset)) {
    auto row = media.get_image_by_path(locator);
    if (!row) throw PhotosError(row.error().display_message);
    image = *row;
    thumbnail = images::thumbnail_path(library_dir, *image);
  } else {
    auto row = media.get_video_by_path(locator);
    if (!row) throw PhotosError(row.error().display_message);
    video = *row;
    thumbnail = videos::video_thumbnail_path(library_dir, *video);
  }
  const fs::path parent = fs::path(thumbnail).parent_path();
  if (parent.empty()) throw PhotosError("Thumbnail directory is missing");
  struct stat st {};
  // lstat examines the directory entry itself where stat would follow a link, so a symlinked
  // thumbnail directory is refused before anything is deleted in it.
  if (::lstat(parent.c_str(), &st) != 0) throw PhotosError("failed to read the thumbnail directory", {std::strerror(errno)});
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw PhotosError("Thumbnail directory cannot be redirected");
  // ENOENT is accepted because a first import has no old thumbnail.
  if (::unlink(thumbnail.c_str()) != 0 && errno != ENOENT) {
    throw PhotosError("failed to remove the old thumbnail", {std::strerror(errno)});
  }
  auto made = image ? media.make_image_thumbnail(*image, {}) : media.make_video_thumbnail(*video, {});
  if (!made) throw PhotosError(made.error().display_message);
}

}  // namespace

// This text feeds the revision hash, so its format is in effect stored data: writing a value
// differently changes the revision of the assets that hold it and makes the next scan import them
// again. Results look like "None", "Some(0.0)", "Some(1700000000.5)" and "Some(1e16)".
std::string photos_revision_time_text(const std::optional<double>& modified_at) {
  if (!modified_at) return "None";
  const double v = *modified_at;
  std::string text;
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v < 0 ? "-inf" : "inf";
  } else {
    char buf[64];
    const double magnitude = std::fabs(v);
    // Zero is kept out of the small-number case by its own test and so takes the fixed form,
    // "0.0".
    if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
      auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
      std::string sci(buf, end);  // "1.5e-05", "1e+16"
      const auto e = sci.find('e');
      std::string mantissa = sci.substr(0, e);
      // Reading the exponent as an integer drops its plus sign and leading zeros: "1.5e-05"
      // becomes "1.5e-5" and "1e+16" becomes "1e16".
      int exponent = std::stoi(sci.substr(e + 1));
      text = mantissa + "e" + std::to_string(exponent);
    } else {
      auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
      text.assign(buf, end);
      // The shortest fixed form of a whole number has no point, so 1700000000 needs ".0" added.
      if (text.find('.') == std::string::npos) text += ".0";
    }
  }
  return "Some(" + text + ")";
}

std::string photos_asset_key(std::int64_t folder_id, const Asset& asset) {
  std::string text = std::to_string(folder_id);
  // The NUL keeps folder and id apart: without it, folder 1 with id "23" and folder 12 with id "3"
  // would hash the same text. Including the folder gives one photo in two sources two separate
  // keys.
  text.push_back('\0');
  text += asset.id;
  return sha256_hex(text);
}

// Only these five values decide whether an asset is imported again. A new filename, location,
// favorite flag or album list leaves the revision as it was and reaches the database through the
// upsert alone.
std::string photos_asset_revision(const Asset& asset) {
  return sha256_hex(fmt::format("{}|{}|{}|{}|{}", photos_revision_time_text(asset.modified_at), asset.media_type,
                                asset.width, asset.height, asset.duration_ms));
}

// Updates rows that already exist and inserts none, so during the upsert it changes nothing for an
// asset not yet imported. The import calls it again once the row is in place.
void sync_photos_media_rows(db::Db& db, std::int64_t folder_id, const Asset& asset) {
  const std::string locator = std::string(kPhotosLocatorPrefix) + photos_asset_key(folder_id, asset);
  const Columns c = columns_for(asset.media_type);
  // COALESCE keeps the stored time when the inventory gives none. IS NOT compares nulls as values,
  // so a row is touched only when a supplied time differs from it.
  db.execute(fmt::format("UPDATE {0} SET {1}=COALESCE(?3,{1}),{2}=COALESCE(?4,{2}) WHERE folder_id=?1 AND path=?2 AND "
                         "((?3 IS NOT NULL AND {1} IS NOT ?3) OR (?4 IS NOT NULL AND {2} IS NOT ?4))",
                         c.table, c.created, c.modified),
             folder_id, locator, whole_time(asset.created_at), whole_time(asset.modified_at));
  // Unlike the times above, a null latitude or longitude overwrites the stored one. The WHERE
  // clause repeats the compared columns so that `revision` rises only on a difference; a column
  // added to SET needs a matching test there.
  db.execute(
      "UPDATE media_assets SET filename=?2,width=?3,height=?4,duration_ms=?5,latitude=?6,longitude=?7,capture_source=CASE "
      "WHEN ?8 IS NULL THEN capture_source ELSE 'photokit' END,\n"
      "capture_local_time=CASE WHEN ?8 IS NULL THEN capture_local_time ELSE NULL END,capture_offset_minutes=CASE WHEN ?8 "
      "IS NULL THEN capture_offset_minutes ELSE NULL END,\n"
      "metadata_version=1,revision=revision+1,updated_at=unixepoch('subsec')*1000\n"
      "WHERE locator=?1 AND deleted_at IS NULL AND (filename IS NOT ?2 OR width IS NOT ?3 OR height IS NOT ?4 OR "
      "duration_ms IS NOT ?5 OR latitude IS NOT ?6 OR longitude IS NOT ?7 OR (?8 IS NOT NULL AND "
      "(capture_source!='photokit' OR capture_local_time IS NOT NULL OR capture_offset_minutes IS NOT NULL)))",
      locator, asset.filename, as_i64(asset.width), as_i64(asset.height), as_i64(asset.duration_ms), asset.latitude,
      asset.longitude, asset.created_at);
}

// The whole list shares one transaction that commits after the last asset, so an unsupported media
// type part-way through means none of the list is committed.
void upsert_apple_photos_asset(db::Db& db, std::int64_t folder_id, const std::vector<Asset>& assets) {
  db_step([&] {
    db::Transaction tx(db, db::TransactionKind::Deferred);
    for (const auto& asset : assets) {
      if (asset.media_type != "image" && asset.media_type != "video") throw PhotosError("Unsupported PhotoKit media type");
      const std::string key = photos_asset_key(folder_id, asset);
      // The conflict branch leaves indexed_revision alone. When the content changes, the new
      // revision no longer matches it, and that mismatch makes the scan import the asset again.
      auto insert = db.prepare(
          "INSERT INTO apple_photos_assets(id,folder_id,local_id,media_type,filename,created_at,modified_at,width,height,"
          "duration_ms,latitude,longitude,is_live_photo,favorite,revision)\n"
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)\n"
          "ON CONFLICT(id) DO UPDATE SET filename=excluded.filename,created_at=excluded.created_at,modified_at=excluded."
          "modified_at,width=excluded.width,height=excluded.height,duration_ms=excluded.duration_ms,latitude=excluded."
          "latitude,longitude=excluded.longitude,is_live_photo=excluded.is_live_photo,favorite=excluded.favorite,"
          "revision=excluded.revision");
      insert.bind_all(key, folder_id, asset.id, asset.media_type, asset.filename, asset.created_at, asset.modified_at,
                      as_i64(asset.width), as_i64(asset.height), as_i64(asset.duration_ms), asset.latitude,
                      asset.longitude, asset.is_live_photo, asset.favorite, photos_asset_revision(asset));
      insert.run();
      // Memberships are replaced as a whole, which also drops albums the asset has left.
      db.execute("DELETE FROM apple_photos_asset_albums WHERE asset_id=?1", key);
      for (const auto& album : asset.albums) {
        db.execute("INSERT OR IGNORE INTO apple_photos_asset_albums(asset_id,album_id,title) VALUES(?1,?2,?3)", key,
                   album.id, album.title);
      }
      sync_photos_media_rows(db, folder_id, asset);
    }
    tx.commit();
  });
}

// Deletes the folder's records whose keys are not in `kept_keys`. An empty set removes them all,
// so the caller must pass the keys of a complete inventory. Each removal has its own transaction,
// so earlier ones stand if a later one fails.
void remove_apple_photos_assets(db::Db& db, std::int64_t folder_id, const std::set<std::string>& kept_keys) {
  db_step([&] {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto list = db.prepare("SELECT id,media_type FROM apple_photos_assets WHERE folder_id=?1");
      list.bind(1, folder_id);
      while (list.step()) rows.emplace_back(list.column_text(0), list.column_text(1));
    }
    for (const auto& [key, media_type] : rows) {
      if (kept_keys.count(key)) continue;
      db::Transaction tx(db, db::TransactionKind::Deferred);
      // Removals that come from Photos must not be mirrored back to Photos.
      set_photos_inbound_suppression(db, true);
      const bool image = media_type == "image";
      auto row = db.query_int64(fmt::format("SELECT id FROM {} WHERE folder_id=?1 AND path=?2", image ? "images" : "videos"),
                                folder_id, std::string(kPhotosLocatorPrefix) + key);
      // An asset whose import never succeeded has a record but no library row; then only the
      // record goes.
      if (row) {
        if (image) {
          images::delete_image_rows(db, *row);
        } else {
          videos::delete_video_rows(db, *row);
        }
      }
      db.execute("DELETE FROM apple_photos_assets WHERE id=?1", key);
      // Suppression ends inside the transaction that began it, so it covers this one removal only.
      set_photos_inbound_suppression(db, false);
      tx.commit();
    }
  });
}

// Fetches, indexes and marks one asset as current. The slow fetch and hash run before this
// function opens a transaction, and the writes that follow are split into short ones. A failure at
// any step leaves indexed_revision unset or out of date, so the next scan tries again.
void import_photos_asset(const fs::path& library_dir, db::Db& db, std::int64_t folder_id, const Asset& asset,
                         const std::string& locator) {
  std::shared_ptr<PhotosResource> resource;
  try {
    resource = fetch_apple_photos_resource(library_dir, locator);
  } catch (const PhotosError&) {
    // A source removed while its asset was exporting fails the fetch's own re-check with advice
    // to sync a library that no longer exists; the scan reports the removal instead.
    ensure_photos_import_target(db, folder_id, asset, locator);
    throw;
  }
  const std::string cached = resource->path();
  // The path goes into the library as text (the row found by it, the indexer's reads).
  if (!utf8::is_valid(cached)) throw PhotosError("Invalid Photos cache path");
  ensure_photos_import_target(db, folder_id, asset, locator);
  const Columns c = columns_for(asset.media_type);
  std::optional<std::pair<std::int64_t, std::string>> existing = db_step([&] {
    // The row may sit under the locator or still under the cache path. `path=?2` yields 1 for the
    // locator and 0 otherwise, so descending order prefers the locator row when both exist.
    auto row = db.prepare(fmt::format(
        "SELECT id,hash FROM {} WHERE folder_id=?1 AND (path=?2 OR path=?3) ORDER BY path=?2 DESC LIMIT 1", c.table));
    row.bind_all(folder_id, locator, cached);
    std::optional<std::pair<std::int64_t, std::string>> found;
    if (row.step()) found.emplace(row.column_int64(0), row.column_text(1));
    return found;
  });
  auto media = library_services::library_media_indexer(library_dir);
  auto hashed = media->calculate_file_hash(cached);
  if (!hashed) throw PhotosError(hashed.error().display_message);
  const std::string hash = *hashed;
  ensure_photos_import_target(db, folder_id, asset, locator);

  std::int64_t row_id = 0;
  if (!existing) {
    auto indexed = is_image(asset) ? media->process_new_file(cached, folder_id, hash, false, 1920, locator)
                                   : media->process_new_video(cached, folder_id, hash, locator);
    if (!indexed) throw PhotosError(indexed.error().display_message);
    auto id = db_step([&] {
      return db.query_int64(fmt::format("SELECT id FROM {} WHERE folder_id=?1 AND path=?2", c.table), folder_id, locator);
    });
    if (!id) throw PhotosError("the imported Photos asset has no library row");
    row_id = *id;
  } else {
    row_id = existing->first;
    // An equal hash means the bytes are unchanged, as when only the modification time moved, so
    // the derived data is kept and just the fields below are refreshed.
    if (existing->second != hash) {
      db_step([&] {
        db::Transaction tx(db, db::TransactionKind::Deferred);
        ensure_photos_import_target(db, folder_id, asset, locator);
        reset_photos_media_derivatives(db, asset.media_type, row_id);
        db.execute(fmt::format("UPDATE {} SET hash=?2,updated_at=CURRENT_TIMESTAMP WHERE id=?1", c.table), row_id, hash);
        tx.commit();
      });
    }
  }

  db_step([&] {
    db::Transaction tx(db, db::TransactionKind::Deferred);
    ensure_photos_import_target(db, folder_id, asset, locator);
    // This also moves a row found under its cache path to the locator, which later lookups use.
    // Any count but one means the row is gone from this folder.
    const auto changed = db.execute(
        fmt::format("UPDATE {0} SET path=?2,{1}=COALESCE(?3,{1}),{2}=COALESCE(?4,{2}),updated_at=CURRENT_TIMESTAMP "
                    "WHERE id=?1 AND folder_id=?5",
                    c.table, c.created, c.modified),
        row_id, locator, whole_time(asset.created_at), whole_time(asset.modified_at), folder_id);
    if (changed != 1) throw PhotosError("Apple Photos asset was removed during import");
    if (!is_image(asset)) {
      // Whole seconds, rounded down: 65900 ms is stored as 65.
      db.execute("UPDATE videos SET duration=?2 WHERE id=?1", row_id, as_i64(asset.duration_ms / 1000));
    }
    sync_photos_media_rows(db, folder_id, asset);
    tx.commit();
  });

  refresh_photos_thumbnail(library_dir, *media, asset, locator);

  db_step([&] {
    db::Transaction tx(db, db::TransactionKind::Deferred);
    ensure_photos_import_target(db, folder_id, asset, locator);
    // Written last, and only if the record still has the revision just imported. If a newer
    // revision was stored meanwhile, no row matches and the asset stays due.
    db.execute("UPDATE apple_photos_assets SET indexed_revision=?2 WHERE id=?1 AND revision=?2",
               photos_asset_key(folder_id, asset), photos_asset_revision(asset));
    tx.commit();
  });
}

void scan_apple_photos_source(const fs::path& library_dir, std::int64_t folder_id,
                              const std::function<bool()>& cancelled) {
  // Taken before any work, so the coverage record and last_scan carry the time the scan began, not
  // the time it ended.
  const std::int64_t started = scan_now_ms();
  auto opened = db::open_library_database(library_dir);
  if (!opened) throw PhotosError(opened.error().display_message);
  db::Db& db = *opened;
  auto sync = library_services::local_sync_services(nullptr);
  // An empty `cancelled` means the scan cannot be cancelled; calling it without this test would
  // throw.
  const auto is_cancelled = [&] { return cancelled && cancelled(); };

  const auto album = db_step([&] { return db.query_text("SELECT album_id FROM apple_photos_sources WHERE folder_id=?1", folder_id); });
  if (!album) throw PhotosError("Apple Photos source not found");
  // The library's own organisation changes reach Photos before Photos is asked, and the epoch
  // read here tells the reconciliation whether the mirror changed Photos while the scan ran.
  const std::int64_t epoch = db_step([&] {
    requeue_failed_photos_jobs(db, folder_id);
    (void)run_photos_organization_jobs(db);
    return read_native_epoch(db);
  });

  const json reply = photos_bridge_request({{"action", "scan"}, {"album_id", album->empty() ? json(nullptr) : json(*album)}});
  auto full = reply.find("full_scan");
  // Absence from the reply is later treated as removal, so a partial inventory would delete assets
  // that still exist. A missing, non-boolean or false flag therefore stops the scan before
  // anything from the reply is stored.
  if (full == reply.end() || !full->is_boolean() || !full->get<bool>()) {
    throw PhotosError("Incomplete Photos inventory; existing library preserved");
  }
  auto assets_member = reply.find("assets");
  auto decoded = decode_assets(assets_member == reply.end() ? json(nullptr) : *assets_member);
  if (!decoded) throw PhotosError(decoded.error().full_text());
  const std::vector<Asset>& assets = decoded.value();
  if (is_cancelled()) throw PhotosError("Apple Photos scan cancelled");
  // Must come before the query below, which compares against the revisions stored here. If a width
  // goes from 4000 to 3000, the revision changes, the key is missing from `current`, and the loop
  // imports the asset.
  upsert_apple_photos_asset(db, folder_id, assets);

  // The assets already imported at their current revision, read in one pass: a point query per
  // asset made an unchanged rescan of a large library cost a second more.
  std::set<std::string> current;
  db_step([&] {
    auto rows = db.prepare(
        "SELECT id FROM apple_photos_assets WHERE folder_id=?1 AND indexed_revision IS NOT NULL AND "
        "indexed_revision=revision");
    rows.bind(1, folder_id);
    while (rows.step()) current.insert(rows.column_text(0));
  });
  std::int64_t failures = 0;
  std::set<std::string> keys;
  for (const auto& asset : assets) {
    // Stands outside the try block, so cancelling ends the scan instead of counting as one failed
    // item.
    if (is_cancelled()) throw PhotosError("Apple Photos scan cancelled");
    const std::string key = photos_asset_key(folder_id, asset);
    // Recorded before the skip and the import, so unchanged and failed assets still count as
    // present and are not removed below.
    keys.insert(key);
    const std::string locator = std::string(kPhotosLocatorPrefix) + key;
    if (current.count(key)) continue;
    try {
      import_photos_asset(library_dir, db, folder_id, asset, locator);
      db_step([&] { db.execute("DELETE FROM scan_issues WHERE folder_id=?1 AND path=?2", folder_id, locator); });
    } catch (const PhotosError& e) {
      // A transaction still open after the failure must end first, or recording the issue would
      // become part of the abandoned work.
      if (!db.autocommit()) db.execute_batch("ROLLBACK");
      ++failures;
      scan_log()->warn("Apple Photos import failed for {}: {}", locator, e.full_text());
      db_step([&] { sync->record_scan_issue(db, folder_id, locator, e.full_text()); });
    }
  }
  // The last point at which cancelling takes effect; the removals and bookkeeping after it run
  // without asking again.
  if (is_cancelled()) throw PhotosError("Apple Photos scan cancelled");
  remove_apple_photos_assets(db, folder_id, keys);
  // A failure here is only logged, so the organization step and the coverage record still follow.
  try {
    reconcile_photos_deletion_receipts(db);
  } catch (const std::exception& e) {
    if (!db.autocommit()) db.execute_batch("ROLLBACK");
    const auto* photos = dynamic_cast<const PhotosError*>(&e);
    scan_log()->warn("Apple Photos deletion outcome remains unconfirmed; check Photos and sync again: {}",
                     photos ? photos->full_text() : std::string(e.what()));
  }
  db_step([&] { reconcile_photos_organization(db, folder_id, reply, epoch); });
  db_step([&] {
    // One failed item is enough to report the coverage as incomplete. With no failures
    // `last_error` is null, which clears the text left by an earlier scan.
    sync->finish_scan_coverage(db, folder_id, started, failures == 0);
    const std::optional<std::string> last_error =
        failures ? std::optional<std::string>(fmt::format("{} items could not be downloaded; refresh to retry", failures))
                 : std::nullopt;
    db.execute("UPDATE apple_photos_sources SET last_scan=?2,last_error=?3 WHERE folder_id=?1", folder_id, started,
               last_error);
  });
  // Thrown only after the outcome is recorded: finished imports and removals stay, and the caller
  // still learns that, say, 3 items failed.
  if (failures) {
    throw PhotosError(fmt::format(
        "{} Apple Photos items could not be downloaded. Check iCloud connectivity and refresh to retry", failures));
  }
}

}  // namespace kestrova::photos
