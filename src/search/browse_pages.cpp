#include "search/browse_pages.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "search/asset_clauses.h"
#include "search/vector_index.h"

namespace kestrova::search {
namespace {

using Candidate = vector_index::CatalogueEntry;

CatalogueClauses clauses_of(const vector_index::Catalogue& catalogue, const MediaSearchFilters& f) {
  return CatalogueClauses(catalogue, AssetClauses::of(f));
}

}  // namespace

namespace {

// The browse statement's order: the time key (NULL below every integer), then the asset id, both
// in the page's direction. The catalogue's key casts the times to text first, which changes
// nothing: the columns are TEXT, so every value already is text (or NULL, or a blob read as text
// either way).
bool browse_before(const Candidate& a, const Candidate& b) { return search::browse_before(a.time, a.asset_id, b.time, b.asset_id); }

// Every catalogue entry in the browse order, oldest first; a page walks it from either end, so a
// page deep in the library costs what the first one does instead of sorting or stepping over
// every row before it. Made once per catalogue and kept with it: a commit that changes the assets
// makes a new catalogue, and the first browse after it sorts afresh (about 8 ms at 100,000).
struct BrowseOrder {
  // The time key rides along so that sorting reads the entries alone and goes to the catalogue
  // only for ties (sorting through the pointers cost about 25 ms at 100,000 pictures).
  struct Entry {
    const Candidate* candidate;
    std::int64_t time;  // 0 when untimed
    std::uint32_t source, device;
    bool timed, video;
  };
  // Not owned: a stale catalogue is not kept alive for its order's sake.
  std::weak_ptr<const vector_index::Catalogue> catalogue;
  std::vector<Entry> entries;

  bool of(const std::shared_ptr<const vector_index::Catalogue>& c) const {
    return !catalogue.expired() && !catalogue.owner_before(c) && !c.owner_before(catalogue);
  }
};

std::shared_ptr<const BrowseOrder> browse_order(const std::shared_ptr<const vector_index::Catalogue>& catalogue) {
  static std::mutex mutex;
  static std::shared_ptr<const BrowseOrder> last;
  std::lock_guard lock(mutex);
  if (last && last->of(catalogue)) return last;
  last.reset();
  auto order = std::make_shared<BrowseOrder>();
  order->catalogue = catalogue;
  order->entries.reserve(catalogue->images.size() + catalogue->videos.size());
  for (const bool video : {false, true}) {
    for (const Candidate& e : video ? catalogue->videos : catalogue->images) {
      order->entries.push_back({&e, e.time.value_or(0), e.source, e.device, e.time.has_value(), e.media_type == "video"});
    }
  }
  // browse_before on the entries' own copy of the key.
  std::sort(order->entries.begin(), order->entries.end(),
            [](const BrowseOrder::Entry& a, const BrowseOrder::Entry& b) {
              return search::browse_before(a.timed, a.time, a.candidate->asset_id, b.timed, b.time,
                                           b.candidate->asset_id);
            });
  last = std::move(order);
  return last;
}

// The page's rows (by asset row id) as the browse statement reads them; nothing when one went
// meanwhile.
std::optional<std::vector<MediaSearchResult>> read_page_rows(db::Db& db, const std::vector<std::int64_t>& page) {
  std::vector<MediaSearchResult> out;
  out.reserve(page.size());
  auto row = db.prepare(fmt::format("SELECT {} FROM media_assets a {} WHERE a.rowid = ?1 AND a.deleted_at IS NULL",
                                    result_columns("0.0"), kLiveJoins));
  for (const std::int64_t rowid : page) {
    row.reset();
    row.bind(1, rowid);
    if (!row.step()) return std::nullopt;
    out.push_back(media_search_result_from_row(row, std::nullopt));
  }
  return out;
}

// The pictures and videos (image and video ids) a group or collection filter admits, as the
// filter's sub-selects yield them (the member indexes lead with the owner).
struct Members {
  std::unordered_set<std::int64_t> images, videos;
};

Members members_of(db::Db& db, const MediaSearchFilters& f) {
  const auto read = [&](const char* sql, const std::vector<std::int64_t>& owners) {
    auto q = db.prepare(fmt::format(fmt::runtime(sql), placeholders(owners.size())));
    int index = 0;
    for (const std::int64_t owner : owners) q.bind(++index, owner);
    std::unordered_set<std::int64_t> out;
    while (q.step()) {
      if (!q.column_is_null(0)) out.insert(q.column_int64(0));
    }
    return out;
  };
  constexpr const char* kGroupImages = "SELECT image_id FROM group_images WHERE group_id IN ({}) AND is_removed = 0";
  constexpr const char* kCollectionImages =
      "SELECT image_id FROM collection_images WHERE collection_id IN ({}) AND is_removed = 0";
  constexpr const char* kCollectionVideos = "SELECT video_id FROM collection_videos WHERE collection_id IN ({})";
  Members out;
  if (!f.group_ids.empty()) {
    // A group holds pictures only, so with a collection too only the collection's pictures count.
    out.images = read(kGroupImages, f.group_ids);
    if (!f.collection_ids.empty()) {
      const auto collected = read(kCollectionImages, f.collection_ids);
      std::erase_if(out.images, [&](std::int64_t id) { return !collected.contains(id); });
    }
  } else {
    out.images = read(kCollectionImages, f.collection_ids);
    out.videos = read(kCollectionVideos, f.collection_ids);
  }
  return out;
}

// The members that pass the other clauses, in no order.
std::vector<const Candidate*> member_candidates(const vector_index::Catalogue& catalogue, const Members& members,
                                                const CatalogueClauses& filter) {
  std::vector<const Candidate*> hits;
  for (const bool video : {false, true}) {
    const auto& at = video ? catalogue.video_at : catalogue.image_at;
    const auto& entries = video ? catalogue.videos : catalogue.images;
    for (const std::int64_t id : video ? members.videos : members.images) {
      auto it = at.find(id);
      if (it == at.end()) continue;
      const Candidate& e = entries[it->second];
      // The clauses test the type beside the legacy id.
      if (e.media_type != (video ? "video" : "image") || !filter.admits(e)) continue;
      hits.push_back(&e);
    }
  }
  return hits;
}

// The page of the whole catalogue's candidates, walked in the browse order.
std::vector<const Candidate*> ordered_page(const BrowseOrder& order, const vector_index::Catalogue& catalogue,
                                           const CatalogueClauses& filter, const MediaSearchFilters& f) {
  // The type, source and device are tested on the order's own entries, which sit side by side,
  // so skipping to a deep page touches no catalogue entry it skips.
  (void)catalogue;
  if (f.media_type && *f.media_type != "image" && *f.media_type != "video") return {};  // no asset has another type
  const bool captured = filter.clauses().captured();
  std::vector<const Candidate*> page;
  std::uint64_t skipped = 0;
  const auto visit = [&](const BrowseOrder::Entry& e) {
    if (!filter.admits_kind(e.video, e.source, e.device)) return true;
    if (captured && !filter.admits(*e.candidate)) return true;
    if (skipped < f.offset) {
      ++skipped;
      return true;
    }
    page.push_back(e.candidate);
    return page.size() < f.limit;
  };
  if (f.limit == 0) return page;
  if (f.sort == MediaSearchSort::Oldest) {
    for (auto it = order.entries.begin(); it != order.entries.end() && visit(*it); ++it) {}
  } else {
    for (auto it = order.entries.rbegin(); it != order.entries.rend() && visit(*it); ++it) {}
  }
  return page;
}

// The page's asset row ids walked from media_assets_type_browse_idx in the page's order, one
// pass per media type merged as it goes, with the browse statement's joins decided on the live
// sources and the devices: what the statement gives, for a page at offset 0 reading about the
// page's share of the index (a group page of 100 among 100,000 pictures: about 2,000 entries)
// where reading every member's row, or every asset's for the catalogue, first faults in most of
// the file on a connection that has not read it yet (150-300 ms at 100,000 pictures). A capture
// range, which the index does not hold, reads the row of each asset walked. Nothing once the walk
// passes kWalkedEntries entries without making the page: a page that deep costs more to walk
// than waiting for the catalogue does (offset 90,000 of 100,000: 180-275 ms against 150-225).
constexpr std::uint64_t kWalkedEntries = 10000;

std::optional<std::vector<std::int64_t>> walked_page(db::Db& db, const MediaSearchFilters& f, const Members* members) {
  const AssetClauses clauses = AssetClauses::of(f);
  const bool captured = clauses.captured();
  // As the joins compare them: text to text.
  const auto text = [](const db::Statement& q, int column) -> std::optional<std::string_view> {
    if (sqlite3_column_type(q.raw(), column) != SQLITE_TEXT) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), column)));
  };
  const auto ids = [&](const char* sql) {
    std::set<std::string, std::less<>> out;
    auto q = db.prepare(sql);
    while (q.step()) {
      if (auto id = text(q, 0)) out.emplace(*id);
    }
    return out;
  };
  const auto live_sources = ids("SELECT id FROM media_sources WHERE deleted_at IS NULL");
  const auto devices = ids("SELECT id FROM devices");
  const char* dir = f.sort == MediaSearchSort::Oldest ? "ASC" : "DESC";
  struct Walk {
    db::Statement q;
    const std::unordered_set<std::int64_t>* members;
    bool more = true;
    std::optional<std::int64_t> time;
    std::string id;
  };
  std::vector<Walk> walks;
  for (const bool video : {false, true}) {
    const char* type = video ? "video" : "image";
    if (f.media_type && *f.media_type != type) continue;
    const auto* admitted = members ? (video ? &members->videos : &members->images) : nullptr;
    if (admitted && admitted->empty()) continue;
    // The key repeats the index's expression, or the planner cannot walk it.
    auto q = db.prepare(fmt::format(
        "SELECT a.{0}, a.source_id, a.device_id, COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS "
        "INTEGER)), a.id, a.rowid{2} FROM media_assets a WHERE a.deleted_at IS NULL AND a.media_type = ?1 ORDER BY "
        "COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS INTEGER)) {1}, a.id {1}",
        video ? "legacy_video_id" : "legacy_image_id", dir, captured ? ", CAST(a.captured_at AS INTEGER)" : ""));
    q.bind(1, type);
    walks.push_back({std::move(q), admitted, true, std::nullopt, {}});
  }
  std::uint64_t walked = 0;
  // Steps a walk to its next asset the page may hold.
  const auto advance = [&](Walk& w) {
    while ((w.more = w.q.step())) {
      ++walked;
      if (w.members && (w.q.column_is_null(0) || !w.members->contains(w.q.column_int64(0)))) continue;
      const auto source = text(w.q, 1), device = text(w.q, 2);
      if (!source || !live_sources.contains(*source) || !device || !devices.contains(*device)) continue;
      if (!clauses.admits_names(*source, *device)) continue;
      if (captured && !clauses.admits_captured(w.q.column_optional_int64(6))) continue;
      w.time = w.q.column_optional_int64(3);
      w.id = w.q.column_text(4);
      return;
    }
  };
  for (Walk& w : walks) advance(w);
  std::vector<std::int64_t> page;
  std::uint64_t skipped = 0;
  while (page.size() < f.limit) {
    Walk* next = nullptr;
    for (Walk& w : walks) {
      if (!w.more) continue;
      if (next == nullptr) {
        next = &w;
        continue;
      }
      // The browse order, in the page's direction.
      const bool less = search::browse_before(w.time, w.id, next->time, next->id);
      if (less == (f.sort == MediaSearchSort::Oldest)) next = &w;
    }
    if (next == nullptr) break;
    if (walked > kWalkedEntries) return std::nullopt;
    if (skipped < f.offset) ++skipped;
    else page.push_back(next->q.column_int64(5));
    advance(*next);
  }
  return page;
}

}  // namespace

void make_browse_order(const std::shared_ptr<const vector_index::Catalogue>& catalogue) {
  (void)browse_order(catalogue);
}

std::optional<std::vector<MediaSearchResult>> browse_in_memory(db::Db& db, const MediaSearchFilters& f) {
  // Reading a 5,000-member group's asset rows one by one costs a page of the file each (80 ms and
  // more at 100,000 pictures right after a commit, when a connection has to map them again), and
  // a page of every asset deep in the library made the statement sort or step over every row
  // before it (1.3 s at offset 90,000); the catalogue already holds every column the clauses and
  // the order read.
  if (!f.people.empty() || f.favorites_only || f.duplicates_only || f.has_reimagines_only ||
      f.indexing_state == "indexed" || f.indexing_state == "unindexed" || !vector_index::vector_index_enabled()) {
    return std::nullopt;
  }
  // A read the caller began before cannot be matched to the catalogue.
  if (!vector_index::read_begins_now(db)) return std::nullopt;
  // Taken before the read: a write after it, whose rows the catalogue or the read may or may not
  // hold, sends the page to the statement.
  const vector_index::WriteMark mark = vector_index::write_mark();
  std::optional<db::Transaction> read;
  if (db.autocommit()) read.emplace(db, db::TransactionKind::Deferred);
  const vector_index::ReadAfter begun(db, mark);

  // While another thread builds the catalogue (at start: a few hundred milliseconds at 100,000
  // pictures, longer on a busy machine) the page is walked from the browse index instead of
  // waiting for it. Taken before anything else is read, so that a catalogue brought up to date
  // here is read in the page's own read.
  auto catalogue = vector_index::catalogue_unless_building(db);
  const bool membership = !f.group_ids.empty() || !f.collection_ids.empty();
  std::optional<Members> members;
  if (membership) members = members_of(db, f);
  std::optional<std::vector<std::int64_t>> rowids;
  if (!catalogue) rowids = walked_page(db, f, members ? &*members : nullptr);
  if (!rowids) {
    if (!catalogue) catalogue = vector_index::catalogue_for(db);
    std::vector<const Candidate*> page;
    if (membership) {
      // Members always have their image or video row, so the catalogue holds every one of them.
      page = member_candidates(*catalogue, *members, clauses_of(*catalogue, f));
      const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(f.offset, page.size()));
      const std::size_t end = begin + static_cast<std::size_t>(std::min<std::uint64_t>(f.limit, page.size() - begin));
      const bool oldest = f.sort == MediaSearchSort::Oldest;
      std::partial_sort(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(end), page.end(),
                        [oldest](const Candidate* a, const Candidate* b) {
                          return oldest ? browse_before(*a, *b) : browse_before(*b, *a);
                        });
      page.erase(page.begin() + static_cast<std::ptrdiff_t>(end), page.end());
      page.erase(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(begin));
    } else {
      // The statement also returns assets the catalogue cannot hold.
      if (!catalogue->unlinked.empty()) return std::nullopt;
      page = ordered_page(*browse_order(catalogue), *catalogue, clauses_of(*catalogue, f), f);
    }
    rowids.emplace();
    for (const Candidate* c : page) rowids->push_back(c->asset_rowid);
  }
  auto rows = read_page_rows(db, *rowids);
  if (!rows) return std::nullopt;
  vector_index::begin_read(db);
  if (read) read->commit();
  if (!vector_index::unchanged_since(mark)) return std::nullopt;
  return rows;
}

std::optional<std::vector<BrowseEntry>> browse_source_in_memory(db::Db& db, const MediaSearchFilters& f) {
  // The gallery's statement walks the folder's page index from its first row, so a jump deep into
  // a large folder stepped over every row before the page (about 10 ms at offset 90,000).
  if (!f.source_id || !f.media_type || f.device_id || needs_membership_sql(f) || !vector_index::vector_index_enabled()) {
    return std::nullopt;
  }
  if (!vector_index::read_begins_now(db)) return std::nullopt;
  // Taken before the read begins: the caller goes on reading the page's rows in the snapshot begun
  // here, which the catalogue matches only while no write of its tables was made in between.
  const vector_index::WriteMark mark = vector_index::write_mark();
  std::optional<db::Transaction> read;
  if (db.autocommit()) read.emplace(db, db::TransactionKind::Deferred);
  const vector_index::ReadAfter begun(db, mark);
  std::vector<BrowseEntry> rows;
  // Not the first build: it runs at start while the window shows its first pages, and a deep
  // page that waited for it took 260-290 ms where the statement took 115-150 ms (100,000
  // pictures). A catalogue made before is brought up to date (about 6 ms after a write), before
  // anything else is read, so that it is read in the page's own read.
  const auto catalogue = vector_index::catalogue_if_made(db);
  // The statement also returns assets the catalogue cannot hold.
  if (!catalogue || !catalogue->unlinked.empty()) return std::nullopt;
  // The statement shows nothing of a removed source, whatever its assets.
  if (db.query_int64("SELECT deleted_at IS NULL FROM media_sources WHERE id = ?1", *f.source_id).value_or(0) != 0) {
    const CatalogueClauses filter = clauses_of(*catalogue, f);
    for (const Candidate* c : ordered_page(*browse_order(catalogue), *catalogue, filter, f)) {
      rows.push_back({c->asset_id, c->legacy_id});
    }
  }
  if (read) read->commit();
  if (!vector_index::unchanged_since(mark)) return std::nullopt;
  return rows;
}

}  // namespace kestrova::search
