#include "search/asset_catalogue.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "library/db_changes.h"
#include "search/change_log.h"

namespace kestrova::search::vector_index {

// The joins of the search statements; the casts are the filter's and the time order's.
std::string catalogue_sql(bool video, const char* where) {
  return fmt::format(
      "SELECT a.{0}, a.id, a.media_type, a.source_id, a.device_id, CAST(a.captured_at AS INTEGER), "
      "COALESCE(CAST(CAST(a.modified_at AS TEXT) AS INTEGER), CAST(CAST(a.captured_at AS TEXT) AS INTEGER)), a.rowid "
      "FROM media_assets a JOIN {1} m ON m.id = a.{0} JOIN devices d ON d.id = a.device_id "
      "JOIN media_sources s ON s.id = a.source_id AND s.deleted_at IS NULL WHERE a.deleted_at IS NULL{2}",
      video ? "legacy_video_id" : "legacy_image_id", video ? "videos" : "images", where);
}

namespace {

std::string_view text_at(const db::Statement& q, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), column))};
}

// A library has a handful of sources and devices: their ids are looked up by view and copied
// only the first time.
std::uint32_t name_of(Catalogue& c, std::string_view text) {
  if (auto it = c.name_at.find(text); it != c.name_at.end()) return it->second;
  const auto at = static_cast<std::uint32_t>(c.names.size());
  c.names.emplace_back(text);
  c.name_at.emplace(c.names.back(), at);
  c.live_assets.push_back(0);
  return at;
}

void add_entry(Catalogue& c, bool video, const db::Statement& q) {
  auto& entries = video ? c.videos : c.images;
  auto& at = video ? c.video_at : c.image_at;
  CatalogueEntry e;
  e.legacy_id = q.column_int64(0);
  e.asset_id = text_at(q, 1);
  e.media_type = text_at(q, 2);
  e.source = name_of(c, text_at(q, 3));
  e.device = name_of(c, text_at(q, 4));
  e.captured = q.column_optional_int64(5);
  e.time = q.column_optional_int64(6);
  e.asset_rowid = q.column_int64(7);
  ++c.live_assets[e.device];
  // One live asset per legacy id (a unique index); an entry the copy still has for it is stale.
  if (auto [it, fresh] = at.emplace(e.legacy_id, static_cast<std::uint32_t>(entries.size())); !fresh) {
    --c.live_assets[entries[it->second].device];
    entries[it->second] = std::move(e);
    return;
  }
  entries.push_back(std::move(e));
}

// Counts the live asset of row `rowid` among `others` when the entries do not hold it. Its device
// counts only as text: the listing joins it to the devices' text ids.
void add_other(Catalogue& c, std::int64_t rowid, const db::Statement& device) {
  if (sqlite3_column_type(device.raw(), 0) != SQLITE_TEXT) return;
  const std::uint32_t at = name_of(c, text_at(device, 0));
  c.others[rowid] = at;
  ++c.live_assets[at];
}

// The live assets the entries do not hold (of removed sources, or without their picture, video or
// device row), read from the device index.
void read_other_assets(db::Db& db, Catalogue& c) {
  std::unordered_set<std::int64_t> held;
  held.reserve(c.images.size() + c.videos.size());
  for (const auto* entries : {&c.images, &c.videos}) {
    for (const auto& e : *entries) held.insert(e.asset_rowid);
  }
  auto q = db.prepare("SELECT device_id, rowid FROM media_assets WHERE deleted_at IS NULL");
  while (q.step()) {
    if (!held.contains(q.column_int64(1))) add_other(c, q.column_int64(1), q);
  }
}

constexpr std::string_view kLiveAssetCountsSql =
    "SELECT (SELECT count(*) FROM media_assets WHERE deleted_at IS NULL), (SELECT count(*) FROM media_assets WHERE "
    "deleted_at IS NULL AND legacy_image_id IS NOT NULL), (SELECT count(*) FROM media_assets WHERE deleted_at IS NULL "
    "AND legacy_video_id IS NOT NULL)";
constexpr std::string_view kUnlinkedAssetsSql =
    "SELECT a.rowid FROM media_assets a WHERE a.deleted_at IS NULL AND a.legacy_image_id IS NULL AND "
    "a.legacy_video_id IS NULL";

std::mutex g_before_catalogue_build_mutex;
std::function<void()> g_before_catalogue_build;

std::shared_ptr<const Catalogue> build_catalogue(db::Db& db) {
  std::function<void()> before;
  {
    std::lock_guard lock(g_before_catalogue_build_mutex);
    before = g_before_catalogue_build;
  }
  if (before) before();
  auto c = std::make_shared<Catalogue>();
  for (const bool video : {false, true}) {
    // The largest id bounds the entries (ids are never reused); reading it is one index step. The
    // entries' room is only touched as they fill it.
    const auto most = db.query_int64(video ? "SELECT max(id) FROM videos" : "SELECT max(id) FROM images").value_or(0);
    const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(most, 0, 1 << 22));
    (video ? c->videos : c->images).reserve(room);
    (video ? c->video_at : c->image_at).reserve(room);
    auto q = db.prepare(catalogue_sql(video, ""));
    while (q.step()) add_entry(*c, video, q);
  }
  // No index holds both legacy ids beside deleted_at, so finding the unlinked assets reads every
  // asset row; three counts over covering indexes say first whether there are any (almost never),
  // and whether any live asset is not an entry.
  auto counts = db.prepare(std::string(kLiveAssetCountsSql));
  if (!counts.step()) throw db::Error("Query returned no rows");
  const std::int64_t live = counts.column_int64(0);
  if (live - counts.column_int64(1) - counts.column_int64(2) != 0) {
    auto q = db.prepare(std::string(kUnlinkedAssetsSql));
    while (q.step()) c->unlinked.insert(q.column_int64(0));
  }
  // Entries are live assets, one each, so as many of them as live assets are all of them.
  if (live != static_cast<std::int64_t>(c->images.size() + c->videos.size())) read_other_assets(db, *c);
  return c;
}

// Re-reads the assets the unseen writes touched: the asset rows written, and the assets of the
// image and video rows written (as the copy knows them and as they are now).
std::shared_ptr<const Catalogue> refresh_catalogue(db::Db& db, const std::shared_ptr<const Catalogue>& stale,
                                                   std::uint64_t generation) {
  auto unseen = g_catalogue_log.unseen_since(generation);
  if (!unseen) return nullptr;
  const auto& [assets, images, videos] = unseen->ids;
  std::unordered_set<std::int64_t> touched(assets.begin(), assets.end());
  for (const bool video : {false, true}) {
    const auto& at = video ? stale->video_at : stale->image_at;
    const auto& entries = video ? stale->videos : stale->images;
    auto q = db.prepare(video ? "SELECT rowid FROM media_assets WHERE legacy_video_id = ?1"
                              : "SELECT rowid FROM media_assets WHERE legacy_image_id = ?1");
    for (const std::int64_t id : video ? videos : images) {
      if (auto it = at.find(id); it != at.end()) touched.insert(entries[it->second].asset_rowid);
      q.reset();
      q.bind(1, id);
      while (q.step()) touched.insert(q.column_int64(0));
    }
  }
  if (touched.empty()) return stale;
  auto c = std::make_shared<Catalogue>(*stale);
  std::unordered_set<std::int64_t> held;  // the touched assets the entries hold again
  for (const bool video : {false, true}) {
    auto& entries = video ? c->videos : c->images;
    auto& at = video ? c->video_at : c->image_at;
    // Out first, the last entry taking each hole.
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (!touched.contains(entries[i].asset_rowid)) continue;
      --c->live_assets[entries[i].device];
      at.erase(entries[i].legacy_id);
      if (i != entries.size() - 1) {
        entries[i] = std::move(entries.back());
        at[entries[i].legacy_id] = static_cast<std::uint32_t>(i);
      }
      entries.pop_back();
    }
    auto q = db.prepare(catalogue_sql(video, " AND a.rowid = ?1"));
    for (const std::int64_t rowid : touched) {
      q.reset();
      q.bind(1, rowid);
      if (q.step()) {
        add_entry(*c, video, q);
        held.insert(rowid);
      }
    }
  }
  auto device = db.prepare("SELECT device_id FROM media_assets WHERE rowid = ?1 AND deleted_at IS NULL");
  for (const std::int64_t rowid : touched) {
    if (auto it = c->others.find(rowid); it != c->others.end()) {
      --c->live_assets[it->second];
      c->others.erase(it);
    }
    if (held.contains(rowid)) continue;
    device.reset();
    device.bind(1, rowid);
    if (device.step()) add_other(*c, rowid, device);
  }
  auto unlinked = db.prepare(std::string(kUnlinkedAssetsSql) + " AND a.rowid = ?1");
  for (const std::int64_t rowid : touched) {
    c->unlinked.erase(rowid);
    unlinked.reset();
    unlinked.bind(1, rowid);
    if (unlinked.step()) c->unlinked.insert(rowid);
  }
  return c;
}

Cache<Catalogue> g_catalogues(g_catalogue_generation, &WriteMark::catalogue, build_catalogue, refresh_catalogue,
                              [](std::uint64_t generation) { g_catalogue_log.forget_seen(generation); });

}  // namespace

std::shared_ptr<const Catalogue> catalogue_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());
  return g_catalogues.get(db);
}

std::shared_ptr<const Catalogue> catalogue_if_made(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());
  return g_catalogues.if_made(db);
}

std::shared_ptr<const Catalogue> catalogue_unless_building(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());
  return g_catalogues.get(db, Cache<Catalogue>::kUnlessBuilding);
}

std::shared_ptr<const Catalogue> catalogue_at_hand(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());
  return g_catalogues.get(db, Cache<Catalogue>::kAtHand);
}

void clear_catalogues() {
  g_catalogues.clear();
  g_catalogue_log.forget_seen(g_catalogue_generation.load());
}

void set_before_catalogue_build_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_before_catalogue_build_mutex);
  g_before_catalogue_build = std::move(hook);
}

}  // namespace kestrova::search::vector_index
