#include "search/media_search.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "library/db_changes.h"
#include "search/asset_clauses.h"
#include "search/change_log.h"
#include "search/vector_index.h"

namespace kestrova::search {
namespace {

constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string logit_sql(std::string_view d) {
  return fmt::format("(108.5813867407896 * (1.0 - (({0}) * ({0}) / 2.0)) + -15.9375)", d);
}

std::vector<std::uint8_t> blob_of(const std::vector<float>& vector) { return db::vector_blob(vector); }

std::int64_t clamp_i64(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kMaxI64)); }

std::string time_order(MediaSearchSort sort, std::string_view id_column) {
  const char* dir = sort == MediaSearchSort::Oldest ? "ASC" : "DESC";
  return fmt::format("COALESCE(CAST(modified_at AS INTEGER), CAST(captured_at AS INTEGER)) {0}, {1} {0}", dir,
                     id_column);
}

std::optional<std::int64_t> parse_i64(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the smallest value itself fits.
  std::string digits = (negative ? "-" : "") + std::string(s);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// ---- the plain statements ------------------------------------------------------------------

std::vector<MediaSearchResult> image_knn(db::Db& db, const std::vector<float>& vector,
                                         const MediaSearchFilters& filters, double cutoff, std::int64_t k) {
  const vector_index::MappedReads mapped(db);
  const FilterSql candidates = search_filter_sql(filters, "a.legacy_image_id");
  const std::string sql = fmt::format(
      "SELECT {} FROM (SELECT id, distance FROM image_embeddings WHERE vector MATCH ? AND k = ? AND id IN ({})) "
      "nearest JOIN images i ON i.id = nearest.id JOIN media_assets a ON a.legacy_image_id = i.id AND "
      "a.deleted_at IS NULL {} WHERE {} >= ?",
      result_columns("nearest.distance"), candidates.sql, kLiveJoins, logit_sql("nearest.distance"));
  auto q = db.prepare(sql);
  q.bind_blob(1, blob_of(vector)).bind(2, k);
  int next = bind_values(q, 3, candidates.values);
  q.bind(next, cutoff);
  std::vector<MediaSearchResult> out;
  while (q.step()) out.push_back(media_search_result_from_row(q, std::nullopt));
  return out;
}

struct VideoHit {
  std::int64_t video_id;
  MediaSearchResult result;
};

// One video pass of the plain statements.
std::vector<VideoHit> video_pass(db::Db& db, const std::vector<float>& vector, const MediaSearchFilters& filters,
                                 double cutoff, const std::vector<std::int64_t>& found, std::uint64_t remaining) {
  const vector_index::MappedReads mapped(db);
  FilterSql candidates = search_filter_sql(filters, "a.legacy_video_id");
  if (!found.empty()) {
    candidates.sql += " AND a.legacy_video_id NOT IN (";
    for (std::size_t i = 0; i < found.size(); ++i) candidates.sql += i ? ",?" : "?";
    candidates.sql += ")";
    for (std::int64_t id : found) candidates.values.emplace_back(id);
  }
  const bool relevance = filters.sort == MediaSearchSort::Relevance;
  const std::string nearest =
      relevance ? fmt::format(
                      "SELECT id, video_id, distance FROM video_embeddings WHERE vector MATCH ? AND k = ? AND "
                      "video_id IN ({})",
                      candidates.sql)
                : fmt::format(
                      "SELECT id, video_id, vec_distance_l2(vector, ?) AS distance FROM video_embeddings WHERE "
                      "video_id IN ({})",
                      candidates.sql);
  const std::string order = relevance ? "distance, timestamp_ms, asset_id" : time_order(filters.sort, "asset_id");
  const std::string sql = fmt::format(
      "WITH nearest AS ({}), frame_matches AS (SELECT a.id AS asset_id, a.media_type, a.filename, a.locator, "
      "CAST(a.captured_at AS TEXT) AS captured_at, a.duration_ms, nearest.distance AS distance, d.id AS device_id, "
      "d.name AS device_name, d.platform, d.last_seen_at, s.id AS source_id, s.display_name AS source_name, "
      "s.kind AS source_kind, CAST(a.modified_at AS TEXT) AS modified_at, timestamps.timestamp_ms, "
      "nearest.id AS embedding_id, nearest.video_id FROM nearest JOIN video_embedding_timestamps timestamps ON "
      "timestamps.embedding_id = nearest.id JOIN videos v ON v.id = nearest.video_id JOIN media_assets a ON "
      "a.legacy_video_id = v.id AND a.deleted_at IS NULL {}), ranked_videos AS (SELECT frame_matches.*, "
      "ROW_NUMBER() OVER (PARTITION BY asset_id ORDER BY distance, timestamp_ms, embedding_id) AS frame_rank FROM "
      "frame_matches) SELECT asset_id, media_type, filename, locator, captured_at, duration_ms, distance, "
      "device_id, device_name, platform, last_seen_at, source_id, source_name, source_kind, modified_at, "
      "timestamp_ms, video_id FROM ranked_videos WHERE frame_rank = 1 AND {} >= ? ORDER BY {} LIMIT ?",
      nearest, kLiveJoins, logit_sql("distance"), order);
  auto q = db.prepare(sql);
  q.bind_blob(1, blob_of(vector));
  int next = 2;
  if (relevance) {
    const std::uint64_t want = remaining > kMaxI64 / 100 ? kMaxI64 : remaining * 100;
    q.bind(next++, static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(want, 100), kKnnLimit)));
  }
  next = bind_values(q, next, candidates.values);
  q.bind(next, cutoff).bind(next + 1, clamp_i64(remaining));
  std::vector<VideoHit> out;
  while (q.step()) {
    const std::int64_t video_id = q.column_int64(16);
    const std::int64_t timestamp = q.column_int64(15);
    out.push_back({video_id, media_search_result_from_row(q, timestamp)});
  }
  return out;
}

// ---- the in-memory scan --------------------------------------------------------------------

using Candidate = vector_index::CatalogueEntry;

// Decides the clauses over the asset's own columns exactly as the filter's SQL does.
class CatalogueFilter : public CatalogueClauses {
 public:
  CatalogueFilter(const vector_index::Catalogue& catalogue, const MediaSearchFilters& f)
      : CatalogueClauses(catalogue, AssetClauses::of(f)) {}
  bool operator()(const Candidate& e) const { return admits(e); }
};

// Whether every membership clause of the filters is one read from its own table (people,
// collections, groups, duplicate sets): the tables memberships_unchanged_since follows.
bool members_from_tables(const MediaSearchFilters& f) {
  return !f.favorites_only && !f.has_reimagines_only && f.indexing_state != "indexed" &&
         f.indexing_state != "unindexed";
}

// The image (or video) ids the membership clauses admit. `typed`: read from the membership tables
// themselves, so an asset must also be of the kind the clauses test ("+a.media_type = …").
struct MemberIds {
  std::unordered_set<std::int64_t> ids;
  bool typed = false;
};

// Read only when a membership clause is active. The clauses over people, collections, groups and
// duplicate sets are read from their own tables (each clause's ids, intersected), where the
// filter's sub-select tested every asset of the library, and a duplicate set's size was counted
// once per asset; the other clauses take the filter's own sub-select. `duplicates` gives the
// duplicate sets' picture members.
std::optional<MemberIds> membership_ids(db::Db& db, const MediaSearchFilters& filters, bool video,
                                        const std::function<std::unordered_set<std::int64_t>()>& duplicates) {
  if (!needs_membership_sql(filters)) return std::nullopt;
  MemberIds out;
  if (!members_from_tables(filters)) {
    const FilterSql candidates = search_filter_sql(filters, video ? "a.legacy_video_id" : "a.legacy_image_id");
    auto q = db.prepare(candidates.sql);
    bind_values(q, 1, candidates.values);
    while (q.step()) out.ids.insert(q.column_int64(0));
    return out;
  }
  out.typed = true;
  bool first = true;
  const auto take = [&](const std::string& sql, const std::vector<std::int64_t>& bound) {
    if (!first && out.ids.empty()) return;
    std::unordered_set<std::int64_t> read;
    auto q = db.prepare(sql);
    for (std::size_t i = 0; i < bound.size(); ++i) q.bind(static_cast<int>(i + 1), bound[i]);
    while (q.step()) {
      const std::int64_t id = q.column_int64(0);
      if (first || out.ids.contains(id)) read.insert(id);
    }
    out.ids = std::move(read);
    first = false;
  };
  const auto none = [&] {
    out.ids.clear();
    first = false;
  };
  for (const auto& person : filters.people) {
    const std::string list = placeholders(person.size());
    take(video ? fmt::format("SELECT fv.video_id FROM face_videos fv WHERE fv.is_removed = 0 AND fv.face_id IN ({})", list)
               : fmt::format("SELECT fi.image_id FROM face_images fi WHERE fi.is_removed = 0 AND fi.face_id IN ({})", list),
         person);
  }
  if (!filters.collection_ids.empty()) {
    const std::string list = placeholders(filters.collection_ids.size());
    take(video ? fmt::format("SELECT cv.video_id FROM collection_videos cv WHERE cv.collection_id IN ({})", list)
               : fmt::format("SELECT ci.image_id FROM collection_images ci WHERE ci.collection_id IN ({}) AND "
                             "ci.is_removed = 0",
                             list),
         filters.collection_ids);
  }
  if (!filters.group_ids.empty()) {
    if (video) none();
    else {
      take(fmt::format("SELECT gi.image_id FROM group_images gi WHERE gi.group_id IN ({}) AND gi.is_removed = 0",
                       placeholders(filters.group_ids.size())),
           filters.group_ids);
    }
  }
  if (filters.duplicates_only) {
    if (video) none();
    else if (first || !out.ids.empty()) {
      std::unordered_set<std::int64_t> members = duplicates();
      if (!first) std::erase_if(members, [&](std::int64_t id) { return !out.ids.contains(id); });
      out.ids = std::move(members);
      first = false;
    }
  }
  return out;
}

// The catalogue entry of `legacy_id` when it is a candidate of the filters.
// The entry's own tests: the filter's clauses, and a typed membership's media type.
bool entry_admitted(const Candidate& e, bool video, const CatalogueFilter& filter,
                    const std::optional<MemberIds>& members) {
  return filter(e) && !(members && members->typed && e.media_type != (video ? "video" : "image"));
}

const Candidate* candidate_of(const vector_index::Catalogue& catalogue, bool video, std::int64_t legacy_id,
                              const CatalogueFilter& filter, const std::optional<MemberIds>& members) {
  const auto& at = video ? catalogue.video_at : catalogue.image_at;
  auto it = at.find(legacy_id);
  if (it == at.end()) return nullptr;
  const Candidate& e = (video ? catalogue.videos : catalogue.images)[it->second];
  if (!entry_admitted(e, video, filter, members)) return nullptr;
  if (members && !members->ids.contains(legacy_id)) return nullptr;
  return &e;
}

// The positions of a copy's vectors (images, or frames) whose asset is a candidate of the
// filters, in the copy's order so the scan reads memory front to back, with each one's entry.
struct ScanCandidates {
  std::vector<std::uint32_t> positions;
  std::vector<const Candidate*> owners;
};

// For one copy and one catalogue: each picture position's catalogue entry, and each picture id's
// position. Every filter's candidates are then a walk of one array, or a look-up per member,
// where each filter looked every position up in the catalogue's hash map (~4 ms at 100,000
// pictures, paid again by each filter after any write to the library) and a copy's positions
// were put into a hash map of their own. Picture ids are row ids, dense in practice, so both maps
// are arrays indexed by id when the ids fill a good part of their range, hash maps otherwise.
// Memory: about 36 bytes per picture (3.6 MB at 100,000), one set kept.
class PictureEntries {
 public:
  // What the catalogue clauses test of a position's entry, packed so a walk of every position
  // reads 24 bytes of each rather than the entry's two cache lines.
  struct Traits {
    std::int64_t captured = 0;
    std::uint32_t source = 0, device = 0;
    bool timed = false;
    std::uint8_t type = 0;  // 0: the text "image", 1: "video", 2: any other text
  };

  PictureEntries(const vector_index::Snapshot& copy, const vector_index::Catalogue& catalogue) {
    const auto& ids = copy.image_ids;
    std::int64_t largest = -1;
    bool dense = true;
    const auto see = [&](std::int64_t id) {
      if (id < 0) dense = false;
      largest = std::max(largest, id);
    };
    for (const std::int64_t id : ids) see(id);
    for (const Candidate& e : catalogue.images) see(e.legacy_id);
    const std::size_t room = 4 * (ids.size() + catalogue.images.size()) + 4096;
    dense = dense && (largest < 0 || static_cast<std::uint64_t>(largest) < room);
    owner_.assign(ids.size(), nullptr);
    if (dense) {
      std::vector<std::uint32_t> entry_at(static_cast<std::size_t>(largest + 1), 0);
      for (std::uint32_t i = 0; i < catalogue.images.size(); ++i) {
        entry_at[static_cast<std::size_t>(catalogue.images[i].legacy_id)] = i + 1;
      }
      dense_.assign(static_cast<std::size_t>(largest + 1), 0);
      for (std::uint32_t p = 0; p < ids.size(); ++p) {
        const auto id = static_cast<std::size_t>(ids[p]);
        if (!dense_[id]) dense_[id] = p + 1;
        if (const std::uint32_t e = entry_at[id]) owner_[p] = &catalogue.images[e - 1];
      }
      fill_traits();
      return;
    }
    sparse_.reserve(ids.size());
    for (std::uint32_t p = 0; p < ids.size(); ++p) {
      sparse_.emplace(ids[p], p);
      if (const auto at = catalogue.image_at.find(ids[p]); at != catalogue.image_at.end()) {
        owner_[p] = &catalogue.images[at->second];
      }
    }
    fill_traits();
  }

  std::size_t size() const { return owner_.size(); }
  // The entry of the picture at `position`, or nullptr when the catalogue holds none.
  const Candidate* owner(std::uint32_t position) const { return owner_[position]; }
  const Traits& traits(std::uint32_t position) const { return traits_[position]; }
  std::optional<std::uint32_t> position_of(std::int64_t image_id) const {
    if (!sparse_.empty() || dense_.empty()) {
      const auto at = sparse_.find(image_id);
      if (at == sparse_.end()) return std::nullopt;
      return at->second;
    }
    if (image_id < 0 || static_cast<std::uint64_t>(image_id) >= dense_.size()) return std::nullopt;
    if (const std::uint32_t p = dense_[static_cast<std::size_t>(image_id)]) return p - 1;
    return std::nullopt;
  }

 private:
  void fill_traits() {
    traits_.resize(owner_.size());
    for (std::size_t p = 0; p < owner_.size(); ++p) {
      const Candidate* c = owner_[p];
      if (!c) continue;
      traits_[p] = {c->captured.value_or(0), c->source, c->device, c->captured.has_value(),
                    static_cast<std::uint8_t>(c->media_type == "image" ? 0 : c->media_type == "video" ? 1 : 2)};
    }
  }

  std::vector<const Candidate*> owner_;
  std::vector<Traits> traits_;
  std::vector<std::uint32_t> dense_;  // position + 1 by id, 0 for none
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
};

// The entries of the copy and catalogue searched last. They point into that catalogue, which
// the caller holds, and are handed out only for the very copy and catalogue they were made from.
class PictureEntriesCache {
 public:
  std::shared_ptr<const PictureEntries> of(const std::shared_ptr<const vector_index::Snapshot>& copy,
                                           const std::shared_ptr<const vector_index::Catalogue>& catalogue) {
    {
      std::lock_guard lock(mutex_);
      if (entries_ && copy_.lock() == copy && catalogue_.lock() == catalogue) return entries_;
    }
    auto entries = std::make_shared<const PictureEntries>(*copy, *catalogue);
    std::lock_guard lock(mutex_);
    copy_ = copy;
    catalogue_ = catalogue;
    entries_ = entries;
    return entries;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<const vector_index::Snapshot> copy_;
  std::weak_ptr<const vector_index::Catalogue> catalogue_;
  std::shared_ptr<const PictureEntries> entries_;
};

PictureEntriesCache g_picture_entries;

// The pictures the duplicates clause admits by their sets (search_filter_conditions): each member
// of a set of two or more members with a live asset and a vector (or in a OneDrive replica
// folder) that has a vector itself (or is in such a folder). Read in one pass over the set rows:
// whether a member has a vector is whether the copy holds one, and an asset the catalogue holds
// is live, so only a member without an entry has its asset looked up; where a statement looked
// each member's vector and asset up twice, ~35 ms for 2,500 sets at 100,000 pictures. The copy
// and the catalogue answer for the caller's read, as the scan they serve does.
std::unordered_set<std::int64_t> duplicate_members(db::Db& db, const vector_index::Catalogue& catalogue,
                                                   const PictureEntries& entries) {
  std::unordered_set<std::int64_t> onedrive;
  {
    auto q = db.prepare(
        "SELECT legacy_folder_id FROM media_sources WHERE device_id = 'cloud:onedrive' AND deleted_at IS NULL AND "
        "legacy_folder_id IS NOT NULL");
    while (q.step()) onedrive.insert(q.column_int64(0));
  }
  struct Row {
    std::int64_t folder, cluster, image;
  };
  std::vector<Row> rows;
  {
    // A row with no folder, set or picture joins no set and names no asset.
    auto q = db.prepare(
        "SELECT folder_id, cluster_id, image_id FROM duplicate_items WHERE folder_id IS NOT NULL AND cluster_id IS "
        "NOT NULL AND image_id IS NOT NULL");
    while (q.step()) rows.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2)});
  }
  std::optional<db::Statement> live;
  const auto is_live = [&](std::int64_t image) {
    if (catalogue.image_at.contains(image)) return true;
    if (!live) live.emplace(db.prepare("SELECT EXISTS(SELECT 1 FROM media_assets WHERE legacy_image_id = ?1 AND "
                                       "deleted_at IS NULL)"));
    live->reset();
    live->bind(1, image);
    return live->step() && live->column_int64(0) != 0;
  };
  // A member counts when it has a vector or sits in a OneDrive replica folder; toward its set's
  // size only when its asset is live as well.
  const auto counts = [&](const Row& r) { return onedrive.contains(r.folder) || entries.position_of(r.image); };
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> sizes;
  for (const Row& r : rows) {
    if (counts(r) && is_live(r.image)) ++sizes[{r.folder, r.cluster}];
  }
  std::unordered_set<std::int64_t> out;
  for (const Row& r : rows) {
    const auto it = sizes.find({r.folder, r.cluster});
    if (it != sizes.end() && it->second >= 2 && counts(r)) out.insert(r.image);
  }
  return out;
}

ScanCandidates find_scan_candidates(const std::shared_ptr<const vector_index::Snapshot>& copy,
                                    const std::shared_ptr<const vector_index::Catalogue>& catalogue_ptr, bool video,
                                    const CatalogueFilter& filter, const std::optional<MemberIds>& members) {
  const vector_index::Snapshot& index = *copy;
  const vector_index::Catalogue& catalogue = *catalogue_ptr;
  ScanCandidates out;
  if (!video) {
    const auto entries = g_picture_entries.of(copy, catalogue_ptr);
    if (members) {
      std::vector<std::pair<std::uint32_t, const Candidate*>> found;
      found.reserve(members->ids.size());
      for (const std::int64_t id : members->ids) {
        const auto at = entries->position_of(id);
        if (!at) continue;
        // A member is in the set by construction: the entry's own tests remain.
        if (const Candidate* c = entries->owner(*at); c && entry_admitted(*c, false, filter, members)) {
          found.emplace_back(*at, c);
        }
      }
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.positions.reserve(found.size());
      out.owners.reserve(found.size());
      for (const auto& [p, c] : found) {
        out.positions.push_back(p);
        out.owners.push_back(c);
      }
      return out;
    }
    // The clauses on the packed traits; an entry whose type text is neither "image" nor "video",
    // or a type clause of another text, is tested on the entry itself.
    const auto& clauses = filter.clauses();
    const bool text_type = clauses.media_type && *clauses.media_type != "image" && *clauses.media_type != "video";
    const auto passes_traits = [&](std::uint32_t p, const Candidate* c) {
      const PictureEntries::Traits& t = entries->traits(p);
      if (text_type || t.type == 2) return filter(*c);
      if (filter.impossible() || !filter.admits_kind(t.type == 1, t.source, t.device)) return false;
      return clauses.admits_captured(t.timed ? std::optional<std::int64_t>(t.captured) : std::nullopt);
    };
    const auto n = static_cast<std::uint32_t>(entries->size());
    out.positions.reserve(n);
    out.owners.reserve(n);
    for (std::uint32_t p = 0; p < n; ++p) {
      if (const Candidate* c = entries->owner(p); c && passes_traits(p, c)) {
        out.positions.push_back(p);
        out.owners.push_back(c);
      }
    }
    return out;
  }
  // A video's frames sit together in the copy: look each video up once.
  std::int64_t last_video = 0;
  const Candidate* last = nullptr;
  for (std::uint32_t p = 0; p < index.frames.size(); ++p) {
    const std::int64_t video_id = index.frames[p].video_id;
    if (p == 0 || video_id != last_video) {
      last_video = video_id;
      last = candidate_of(catalogue, true, video_id, filter, members);
    }
    if (last) {
      out.positions.push_back(p);
      out.owners.push_back(last);
    }
  }
  return out;
}

// A filter's candidates with, once the filter is searched again, their codes gathered into one
// run (vector_index::gather_codes): `codes`, when set, holds the codes of positions[i] at i.
struct KeptCandidates {
  std::shared_ptr<const ScanCandidates> lists;
  std::shared_ptr<const vector_index::VectorBlocks> codes;
};

// The candidates of the last few filters searched, per kind, for the copy and the catalogue they
// were found in: looking 100,000 ids up in the catalogue took a good part of a warm search, a
// repeated search ("find similar" from the gallery, the next page of a text search) asks for the
// same ones again, and a user who switches between two filters asks for each in turn. A picture
// filter searched again gets its candidates' codes gathered into one run, within a budget (memory:
// at most 80 MB of them over all entries). Candidates of a membership filter are kept only when
// the membership tables were read in a read begun after a known mark, and used again only by a
// read begun after that same mark with nothing written to those tables since: then both reads
// hold the same members. Filters over favourites, reimagined pictures or the index state are found
// anew each time.
class CandidateCache {
 public:
  // `gather`: the caller's pass takes gathered codes (a nearest-first pass over pictures).
  KeptCandidates get(db::Db& db, const std::shared_ptr<const vector_index::Snapshot>& index,
                     const std::shared_ptr<const vector_index::Catalogue>& catalogue, bool video,
                     const MediaSearchFilters& f, bool gather) {
    const bool membership = needs_membership_sql(f);
    std::optional<vector_index::WriteMark> mark;
    if (membership && members_from_tables(f) && vector_index::t_read_handle == db.raw()) {
      mark = vector_index::t_read_mark;
    }
    const bool kept = !membership || mark;
    const std::string key = key_of(f, video);
    if (kept) {
      std::unique_lock lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key || it->index.lock() != index || it->catalogue.lock() != catalogue) continue;
        if (it->mark && !(same(*it->mark, *mark) && vector_index::memberships_unchanged_since(*it->mark))) continue;
        entries_.splice(entries_.begin(), entries_, it);
        Entry& entry = entries_.front();
        if (!gather || entry.gathering_tried || video || !worth_gathering(*entry.lists, index->image_vectors.count)) {
          return {entry.lists, entry.codes};
        }
        // Searched again: its codes are gathered now, once, outside the lock (6–30 ms for 40,000
        // pictures), when the budget allows.
        entry.gathering_tried = true;
        const auto lists = entry.lists;
        if (!within_budget(lists->positions.size())) return {lists, nullptr};
        lock.unlock();
        const auto& positions = lists->positions;
        std::shared_ptr<const vector_index::VectorBlocks> codes;
        try {
          codes = std::make_shared<const vector_index::VectorBlocks>(
              vector_index::gather_codes(index->image_vectors, positions.data(), positions.size()));
        } catch (const std::bad_alloc&) {
          // The scattered positions answer as well.
          return {lists, nullptr};
        }
        lock.lock();
        keep_codes(lists, codes);
        return {lists, std::move(codes)};
      }
    }
    const CatalogueFilter filter(*catalogue, f);
    auto lists = std::make_shared<const ScanCandidates>(
        find_scan_candidates(index, catalogue, video, filter, membership_ids(db, f, video, [&] {
          return duplicate_members(db, *catalogue, *g_picture_entries.of(index, catalogue));
        })));
    // A write to the membership tables since the mark: what this read found need not be what the
    // next read finds.
    if (!kept || (mark && !vector_index::memberships_unchanged_since(*mark))) return {lists, nullptr};
    std::lock_guard lock(mutex_);
    // A write to the library's assets makes a new catalogue, and most leave a filter's candidates
    // as they were: codes gathered for the same positions of the same copy serve again, where a
    // library being imported into would gather them anew with each write.
    std::shared_ptr<const vector_index::VectorBlocks> codes;
    for (const Entry& e : entries_) {
      if (e.codes && e.key == key && e.index.lock() == index && e.lists->positions == lists->positions) {
        codes = e.codes;
        break;
      }
    }
    // The entries of copies and catalogues no longer in use are never found again: their gathered
    // codes go with them now, not only once eight newer entries have pushed them out.
    std::erase_if(entries_, [](const Entry& e) { return e.index.expired() || e.catalogue.expired(); });
    entries_.push_front(Entry{index, catalogue, key, mark, lists, codes, codes != nullptr});
    if (entries_.size() > kEntries) entries_.pop_back();
    return {lists, gather ? codes : nullptr};
  }

 private:
  static constexpr std::size_t kEntries = 8;
  // The gathered codes kept at most, over all entries: a capture range admitting 40 % of 100,000
  // pictures gathers 47 MB, a group of 5,000 6 MB. An entry searched again once the budget is
  // spent keeps its scattered positions (the pass then takes about as long as over every picture)
  // rather than pushing another's codes out, which filters searched in turn would otherwise
  // gather again and again.
  static constexpr std::size_t kGatheredBytes = std::size_t{80} << 20;
  static constexpr std::size_t kBytesPerVector =
      2 * vector_index::kPackedBytes + sizeof(vector_index::VectorCode);

  // Worth it for a list of the copy's pictures that is not one run of positions already and leaves
  // out a good part of the copy: over 60 % of it, a pass over the scattered positions reads nearly
  // what a pass over the gathered codes reads.
  static bool worth_gathering(const ScanCandidates& lists, std::size_t copy_count) {
    const auto& p = lists.positions;
    if (p.empty() || p.back() - p.front() + 1 == p.size()) return false;
    return 10 * p.size() <= 6 * copy_count;
  }

  // Whether the codes of `count` more vectors fit beside those the entries hold (each once: the
  // entries of two catalogues may share them). Under the lock.
  bool within_budget(std::size_t count) const {
    std::size_t held = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto same_codes = [&](const Entry& e) { return e.codes == it->codes; };
      if (!it->codes || std::find_if(entries_.begin(), it, same_codes) != it) continue;
      held += it->codes->count * kBytesPerVector;
    }
    return held + count * kBytesPerVector <= kGatheredBytes;
  }

  // Under the lock; the entry may have been pushed out meanwhile.
  void keep_codes(const std::shared_ptr<const ScanCandidates>& lists,
                  const std::shared_ptr<const vector_index::VectorBlocks>& codes) {
    if (!within_budget(codes->count)) return;
    for (Entry& e : entries_) {
      if (e.lists == lists) e.codes = codes;
    }
  }

  static bool same(const vector_index::WriteMark& a, const vector_index::WriteMark& b) {
    return a.vectors == b.vectors && a.catalogue == b.catalogue && a.memberships == b.memberships;
  }

  static std::string key_of(const MediaSearchFilters& f, bool video) {
    const auto opt = [](const auto& v) { return v ? fmt::format("={}", *v) : std::string("-"); };
    std::string people;
    for (const auto& person : f.people) people += fmt::format("[{}]", fmt::join(person, ","));
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", video, opt(f.media_type), opt(f.source_id), opt(f.device_id),
                       opt(f.captured_from), opt(f.captured_to), people, fmt::join(f.collection_ids, ","),
                       fmt::join(f.group_ids, ","), f.duplicates_only);
  }

  struct Entry {
    std::weak_ptr<const vector_index::Snapshot> index;
    std::weak_ptr<const vector_index::Catalogue> catalogue;
    std::string key;
    std::optional<vector_index::WriteMark> mark;  // for a membership filter's candidates
    std::shared_ptr<const ScanCandidates> lists;
    std::shared_ptr<const vector_index::VectorBlocks> codes;  // gathered once searched again
    bool gathering_tried = false;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};

CandidateCache g_candidates;

struct Scored {
  const Candidate* candidate;
  float distance;
  std::int64_t timestamp_ms = 0;
  std::int64_t embedding_id = 0;
  std::uint32_t slot = 0;  // index into the scan's positions
};

bool passes(float distance, double cutoff) { return relevance_logit(static_cast<double>(distance)) >= cutoff; }

// The logit falls as the distance grows (every step of it is monotonic in floating point), so a
// bound that passes makes every distance below it pass, and one that fails every distance above.
bool bound_passes(double distance, double cutoff) { return relevance_logit(distance) >= cutoff; }

// The scan's intervals from the compact copy and the exact distances computed so far, by index
// into its positions. Every interval starts from the coarse codes; `tighten` narrows those a
// decision needs with the whole codes, whose fine halves are read from a file, so a search first
// picks with the coarse intervals what to tighten and then picks again with the tighter ones.
// The `count`-th smallest of `values` (1-based), or infinity when there are fewer; reorders them.
double nth_smallest_of(std::vector<double>& values, std::uint64_t count) {
  if (count == 0 || values.size() < count) return std::numeric_limits<double>::infinity();
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(count - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

class ScanDistances {
  // The arrays of one scan, handed on from search to search: at 100,000 pictures they are a few
  // megabytes, and taken afresh from the allocator each time, their page faults and zeroing cost
  // more than the scan's arithmetic. One set is kept; searches at the same time take their own.
  struct Arrays {
    std::vector<double> lower, upper, low, high;
    std::vector<float> exact, out;
    std::vector<char> known, tight;
    std::vector<std::int32_t> coarse_dots, dots;
    std::vector<std::uint32_t> todo, at, reached;
    std::vector<double> sure;
  };
  static std::unique_ptr<Arrays> take_arrays() {
    std::lock_guard lock(arrays_mutex_);
    return kept_arrays_ ? std::move(kept_arrays_) : std::make_unique<Arrays>();
  }

 public:
  ScanDistances(const std::vector<float>& query, const vector_index::VectorBlocks& vectors,
                const std::vector<std::uint32_t>& positions)
      : query_(query), compact_(vector_index::compact_query(query.data())), vectors_(vectors), positions_(positions),
        a_(take_arrays()), lower(a_->lower), upper(a_->upper) {
    const std::size_t n = positions.size();
    lower.resize(n);
    upper.resize(n);
    a_->exact.assign(n, std::numeric_limits<float>::quiet_NaN());
    a_->known.assign(n, 0);
    a_->tight.assign(n, 0);
    a_->coarse_dots.resize(n);
    vector_index::coarse_bounds(compact_, vectors, positions.data(), n, lower.data(), upper.data(),
                                a_->coarse_dots.data());
  }
  ~ScanDistances() {
    std::lock_guard lock(arrays_mutex_);
    kept_arrays_ = std::move(a_);
  }
  ScanDistances(const ScanDistances&) = delete;
  ScanDistances& operator=(const ScanDistances&) = delete;

  // Narrows the intervals of `which` (both bounds hold, so their intersection does).
  void tighten(const std::vector<std::uint32_t>& which) {
    auto& a = *a_;
    a.todo.clear();
    a.at.clear();
    a.dots.clear();
    for (const std::uint32_t i : which) {
      if (a.tight[i] || a.known[i]) continue;
      a.tight[i] = 1;
      a.todo.push_back(i);
      a.at.push_back(positions_[i]);
      a.dots.push_back(a.coarse_dots[i]);
    }
    a.low.resize(a.at.size());
    a.high.resize(a.at.size());
    vector_index::distance_bounds(compact_, vectors_, a.at.data(), a.at.size(), a.low.data(), a.high.data(),
                                  a.dots.data());
    for (std::size_t n = 0; n < a.todo.size(); ++n) {
      lower[a.todo[n]] = std::max(lower[a.todo[n]], a.low[n]);
      upper[a.todo[n]] = std::min(upper[a.todo[n]], a.high[n]);
    }
  }

  // Those that may be among the `count` nearest that pass the cut-off: whatever lies beyond the
  // count-th smallest upper bound of those sure to pass is beaten by that many. Valid until the
  // next call.
  const std::vector<std::uint32_t>& within_reach(std::uint64_t count, double cutoff) {
    auto& a = *a_;
    a.sure.clear();
    for (std::uint32_t i = 0; i < upper.size(); ++i) {
      if (bound_passes(upper[i], cutoff)) a.sure.push_back(upper[i]);
    }
    const double reach = nth_smallest_of(a.sure, count);
    a.reached.clear();
    for (std::uint32_t i = 0; i < lower.size(); ++i) {
      if (lower[i] <= reach && bound_passes(lower[i], cutoff)) a.reached.push_back(i);
    }
    return a.reached;
  }

  // Computes the exact distances of the indices not computed yet.
  void settle(const std::vector<std::uint32_t>& which) {
    auto& a = *a_;
    a.todo.clear();
    a.at.clear();
    for (const std::uint32_t i : which) {
      if (a.known[i]) continue;
      a.known[i] = 1;
      a.todo.push_back(i);
      a.at.push_back(positions_[i]);
    }
    a.out.resize(a.at.size());
    vector_index::exact_distances(query_.data(), vectors_, a.at.data(), a.at.size(), a.out.data());
    for (std::size_t n = 0; n < a.todo.size(); ++n) a.exact[a.todo[n]] = a.out[n];
  }

  // The exact distance of a settled index.
  float exact(std::uint32_t i) const { return a_->exact[i]; }
  // Settled and a number: a vector the writers could not have stored is NaN, which no search
  // returns.
  bool present(std::uint32_t i) const { return a_->known[i] && !std::isnan(a_->exact[i]); }

 private:
  static inline std::mutex arrays_mutex_;
  static inline std::unique_ptr<Arrays> kept_arrays_;
  const std::vector<float>& query_;
  const vector_index::CompactQuery compact_;
  const vector_index::VectorBlocks& vectors_;
  const std::vector<std::uint32_t>& positions_;
  std::unique_ptr<Arrays> a_;

 public:
  std::vector<double>& lower;
  std::vector<double>& upper;
};

double nth_smallest(std::vector<double> values, std::uint64_t count) { return nth_smallest_of(values, count); }

// Distances compare as SQLite compares the reals they become (no NaN reaches here).
bool by_relevance(const Scored& a, const Scored& b, bool video) {
  if (a.distance != b.distance) return a.distance < b.distance;
  if (video && a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
  return a.candidate->asset_id < b.candidate->asset_id;
}

// SQL's order of a time key: NULL below every integer.
bool by_time(const Scored& a, const Scored& b, MediaSearchSort sort) {
  const auto& ta = a.candidate->time;
  const auto& tb = b.candidate->time;
  if (ta != tb) {
    const bool less = !ta || (tb && *ta < *tb);
    return sort == MediaSearchSort::Oldest ? less : !less;
  }
  return sort == MediaSearchSort::Oldest ? a.candidate->asset_id < b.candidate->asset_id
                                         : a.candidate->asset_id > b.candidate->asset_id;
}

// Rows are left out only in relevance order: the time orders sort the merged hits by the rows'
// times.
bool rows_wanted(const MediaSearchFilters& f) { return f.hit_rows || f.sort != MediaSearchSort::Relevance; }

void keep_first(std::vector<Scored>& scored, std::uint64_t count, const auto& less) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), less);
  scored.resize(n);
}

// The rows of the hits, in their order, read by one statement per 500 hits (where each hit was
// a statement of its own, prepared and stepped alone). Throws db::Error when a hit has no row.
// Without `rows`, only what the catalogue entry holds, which the read the scan ran in agrees with.
std::vector<MediaSearchResult> load_hit_rows(db::Db& db, bool video, const std::vector<Scored>& hits, bool rows) {
  constexpr std::size_t kPerStatement = 500;
  std::vector<MediaSearchResult> out(hits.size());
  if (!rows) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const Scored& h = hits[i];
      out[i].asset_id = h.candidate->asset_id;
      out[i].media_type = h.candidate->media_type;
      out[i].legacy_id = h.candidate->legacy_id;
      if (video) out[i].segment_start_ms = h.timestamp_ms;
      out[i].distance = static_cast<double>(h.distance);
    }
    return out;
  }
  // The hits by their row ids, sorted: one block, where a hash map of lists took two allocations a
  // hit. `done` marks a row id whose row was read: a later statement that names it again skips it.
  std::vector<std::pair<std::int64_t, std::size_t>> at(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) at[i] = {hits[i].candidate->asset_rowid, i};
  std::sort(at.begin(), at.end());
  std::vector<char> done(at.size());
  std::size_t found = 0;
  for (std::size_t from = 0; from < hits.size(); from += kPerStatement) {
    const std::size_t count = std::min(kPerStatement, hits.size() - from);
    // By the assets' row ids, which the catalogue the hits come from holds for the read it matched:
    // one page read a hit, where the look-up by the legacy id read the index's page first. The
    // live joins stay, and a row that is not the hit's asset and picture or video counts as missing.
    const char* legacy = video ? "legacy_video_id" : "legacy_image_id";
    const std::string sql =
        fmt::format("SELECT {}, a.rowid, a.{} FROM media_assets a {} WHERE a.rowid IN ({}) AND a.deleted_at IS NULL",
                    result_columns("0.0"), legacy, kLiveJoins, placeholders(count));
    auto q = db.prepare(sql);
    for (std::size_t k = 0; k < count; ++k) q.bind(static_cast<int>(k + 1), hits[from + k].candidate->asset_rowid);
    while (q.step()) {
      const std::int64_t rowid = q.column_int64(15);
      const auto first = std::lower_bound(at.begin(), at.end(), std::pair<std::int64_t, std::size_t>{rowid, 0});
      if (first == at.end() || first->first != rowid || done[static_cast<std::size_t>(first - at.begin())]) continue;
      done[static_cast<std::size_t>(first - at.begin())] = 1;
      for (auto same = first; same != at.end() && same->first == rowid; ++same) {
        const std::size_t i = same->second;
        const Scored& h = hits[i];
        MediaSearchResult row =
            media_search_result_from_row(q, video ? std::optional<std::int64_t>(h.timestamp_ms) : std::nullopt);
        if (row.asset_id != h.candidate->asset_id || q.column_optional_int64(16) != h.candidate->legacy_id) continue;
        out[i] = std::move(row);
        out[i].distance = static_cast<double>(h.distance);
        ++found;
      }
    }
  }
  if (found != hits.size()) throw db::Error("Query returned no rows");
  return out;
}

std::vector<MediaSearchResult> indexed_images(db::Db& db, const std::shared_ptr<const vector_index::Snapshot>& copy,
                                              const std::vector<float>& vector, const MediaSearchFilters& filters,
                                              double cutoff, std::uint64_t window) {
  const vector_index::Snapshot& index = *copy;
  const auto catalogue = vector_index::catalogue_for(db);
  const auto kept =
      g_candidates.get(db, copy, catalogue, false, filters, filters.sort == MediaSearchSort::Relevance);
  const auto& positions = kept.lists->positions;
  const auto& owners = kept.lists->owners;
  const auto n = static_cast<std::uint32_t>(positions.size());
  std::vector<Scored> scored;
  if (filters.sort == MediaSearchSort::Relevance) {
    // The nearest `window` passing rows: whatever lies beyond the window-th smallest upper bound
    // of the rows sure to pass is beaten by that many rows, so only the rest need their floats.
    std::vector<double> lowers;
    // Over the candidates' gathered codes, when kept, the vector at index i is the i-th candidate.
    std::vector<std::uint32_t> in_order;
    if (kept.codes) {
      in_order.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) in_order[i] = i;
    }
    const auto reached =
        vector_index::nearest_reach(vector_index::compact_query(vector.data()),
                                    kept.codes ? *kept.codes : index.image_vectors,
                                    kept.codes ? in_order.data() : positions.data(), n, window, bound_passes, cutoff,
                                    &lowers);
    // Their floats in one round, the nearest lower bounds first: a vector whose lower bound lies
    // beyond the window-th passing distance found by the time it comes up is beaten by that many
    // and is not read, which spares about half the reads, where a second round for them cost the
    // helpers' wake-up (the caller's 14 wakes alone took 90–130 µs) and the wait for the first
    // round's last slice again.
    std::vector<std::pair<double, std::uint32_t>> order(reached.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = {lowers[k], reached[k]};
    // Only the `window` nearest need to come first: once their distances are known, every later
    // vector is held to the bound in whatever order it comes (a sort of them all took 50–90 µs).
    const auto nth = order.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(window, order.size()));
    std::nth_element(order.begin(), nth, order.end());
    std::vector<std::uint32_t> at(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      at[k] = positions[order[k].second];
      lowers[k] = order[k].first;
    }
    std::vector<float> exact(at.size());
    vector_index::nearest_exact(vector.data(), index.image_vectors, at.data(), lowers.data(), at.size(), window,
                                bound_passes, cutoff, exact.data());
    for (std::size_t k = 0; k < order.size(); ++k) {
      // NaN: not read, or a vector the writers could not have stored, which no search returns.
      const float d = exact[k];
      if (!std::isnan(d) && passes(d, cutoff)) scored.push_back({owners[order[k].second], d, 0, 0, order[k].second});
    }
    keep_first(scored, window, [](const Scored& a, const Scored& b) { return by_relevance(a, b, false); });
  } else {
    ScanDistances d(vector, index.image_vectors, positions);
    // The first `window` passing rows in time order. A row whose interval straddles the cut-off
    // needs its floats only when it comes before the window-th row sure to pass.
    const auto later = [&](const Scored& a, const Scored& b) { return by_time(a, b, filters.sort); };
    // Picked twice: with the coarse intervals, to tighten the straddling rows that matter, then
    // with the tighter ones.
    std::vector<Scored> sure, maybe;
    std::vector<std::uint32_t> straddling;
    const auto classify = [&] {
      sure.clear();
      maybe.clear();
      straddling.clear();
      for (std::uint32_t i = 0; i < n; ++i) {
        if (bound_passes(d.upper[i], cutoff)) sure.push_back({owners[i], 0, 0, 0, i});
        else if (bound_passes(d.lower[i], cutoff)) maybe.push_back({owners[i], 0, 0, 0, i});
      }
      keep_first(sure, std::min(window, kMaxI64), later);
      for (const auto& m : maybe) {
        if (sure.size() < window || later(m, sure.back())) straddling.push_back(m.slot);
      }
    };
    classify();
    if (!straddling.empty()) {
      d.tighten(straddling);
      classify();
    }
    d.settle(straddling);
    scored = std::move(sure);
    for (const auto& m : maybe) {
      if (d.present(m.slot) && passes(d.exact(m.slot), cutoff)) scored.push_back(m);
    }
    keep_first(scored, std::min(window, kMaxI64), later);
    std::vector<std::uint32_t> hits;
    for (const auto& h : scored) hits.push_back(h.slot);
    d.settle(hits);
    std::erase_if(scored, [&](const Scored& h) { return !d.present(h.slot); });
    for (auto& h : scored) h.distance = d.exact(h.slot);
  }
  return load_hit_rows(db, false, scored, rows_wanted(filters));
}

std::vector<MediaSearchResult> indexed_videos(db::Db& db, const std::shared_ptr<const vector_index::Snapshot>& copy,
                                              const std::vector<float>& vector, const MediaSearchFilters& filters,
                                              double cutoff, std::uint64_t window) {
  const vector_index::Snapshot& index = *copy;
  const auto catalogue = vector_index::catalogue_for(db);
  const auto lists = g_candidates.get(db, copy, catalogue, true, filters, false).lists;
  const auto& positions = lists->positions;
  const auto& owners = lists->owners;
  ScanDistances d(vector, index.frame_vectors, positions);
  const auto n = static_cast<std::uint32_t>(positions.size());
  const auto frame_of = [&](std::uint32_t i) {
    const auto& f = index.frames[positions[i]];
    return Scored{owners[i], d.exact(i), f.timestamp_ms, f.embedding_id, i};
  };
  auto best_frame = [](const Scored& a, const Scored& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
    return a.embedding_id < b.embedding_id;
  };
  // The best frame of each video among `frames` (all settled), kept when it passes the cut-off.
  auto best_per_video = [&](const std::vector<std::uint32_t>& pool) {
    std::unordered_map<const Candidate*, Scored> best;
    for (const std::uint32_t i : pool) {
      const Scored f = frame_of(i);
      auto [it, fresh] = best.emplace(f.candidate, f);
      if (!fresh && best_frame(f, it->second)) it->second = f;
    }
    std::vector<Scored> out;
    for (const auto& [owner, f] : best) {
      if (passes(f.distance, cutoff)) out.push_back(f);
    }
    return out;
  };

  std::vector<Scored> hits;
  if (filters.sort != MediaSearchSort::Relevance) {
    // A video's best distance lies between the smallest lower and the smallest upper bound of its
    // frames; its best frame is among the frames whose interval starts below that upper bound.
    struct Video {
      double lower = std::numeric_limits<double>::infinity(), upper = std::numeric_limits<double>::infinity();
      std::vector<std::uint32_t> frames;
    };
    std::unordered_map<const Candidate*, Video> videos;
    for (std::uint32_t i = 0; i < n; ++i) videos[owners[i]].frames.push_back(i);
    const auto best_of = [&](const std::vector<const Candidate*>& owners_wanted) {
      std::vector<std::uint32_t> pool;
      for (const Candidate* c : owners_wanted) {
        pool.insert(pool.end(), videos.at(c).frames.begin(), videos.at(c).frames.end());
      }
      d.tighten(pool);
      pool.clear();
      for (const Candidate* c : owners_wanted) {
        const auto& v = videos.at(c);
        double best_upper = std::numeric_limits<double>::infinity();
        for (const std::uint32_t i : v.frames) best_upper = std::min(best_upper, d.upper[i]);
        for (const std::uint32_t i : v.frames) {
          if (d.lower[i] <= best_upper) pool.push_back(i);
        }
      }
      d.settle(pool);
      std::erase_if(pool, [&](std::uint32_t i) { return !d.present(i); });
      return pool;
    };
    const auto later = [&](const Scored& a, const Scored& b) { return by_time(a, b, filters.sort); };
    // The videos that may be among the first `window` by time: picked with the coarse intervals,
    // whose frames are then tightened, and picked again with the tighter ones.
    const auto pick = [&] {
      std::vector<Scored> sure, maybe;
      for (auto& [owner, v] : videos) {
        v.lower = v.upper = std::numeric_limits<double>::infinity();
        for (const std::uint32_t i : v.frames) {
          v.lower = std::min(v.lower, d.lower[i]);
          v.upper = std::min(v.upper, d.upper[i]);
        }
        if (bound_passes(v.upper, cutoff)) sure.push_back({owner, 0});
        else if (bound_passes(v.lower, cutoff)) maybe.push_back({owner, 0});
      }
      keep_first(sure, std::min(window, kMaxI64), later);
      std::vector<const Candidate*> wanted;
      for (const auto& v : sure) wanted.push_back(v.candidate);
      for (const auto& m : maybe) {
        if (sure.size() < window || later(m, sure.back())) wanted.push_back(m.candidate);
      }
      return wanted;
    };
    std::vector<std::uint32_t> frames;
    for (const Candidate* c : pick()) {
      frames.insert(frames.end(), videos.at(c).frames.begin(), videos.at(c).frames.end());
    }
    d.tighten(frames);
    hits = best_per_video(best_of(pick()));
    keep_first(hits, std::min(window, kMaxI64), later);
  } else {
    // The passes over the nearest frames: each takes the k nearest frames of the videos not yet
    // found, as the KNN statement would. The order (exact distance, frame id) is known as far
    // as the passes read: up to the m-th smallest upper bound, every frame below it has its
    // floats read, and the frames at or below it form the order's head.
    std::vector<std::uint32_t> order;
    bool complete = n == 0;
    std::uint64_t m = 0;
    const auto extend = [&](std::uint64_t k) {
      m = std::max<std::uint64_t>(2 * m, k);
      if (m >= n) complete = true;
      double reach = 0;
      std::vector<std::uint32_t> reached;
      const auto within_reach = [&] {
        reach = complete ? std::numeric_limits<double>::infinity() : nth_smallest(d.upper, m);
        reached.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
          if (d.lower[i] <= reach) reached.push_back(i);
        }
      };
      within_reach();
      if (!complete) {
        d.tighten(reached);
        within_reach();
      }
      d.settle(reached);
      std::erase_if(reached, [&](std::uint32_t i) { return !d.present(i) || d.exact(i) > reach; });
      std::sort(reached.begin(), reached.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (d.exact(a) != d.exact(b)) return d.exact(a) < d.exact(b);
        return index.frames[positions[a]].embedding_id < index.frames[positions[b]].embedding_id;
      });
      order = std::move(reached);
    };
    std::unordered_set<const Candidate*> found;
    while (hits.size() < window) {
      const std::uint64_t remaining = window - hits.size();
      const std::uint64_t want = remaining > kMaxI64 / 100 ? kMaxI64 : remaining * 100;
      const std::uint64_t k = std::min<std::uint64_t>(std::max<std::uint64_t>(want, 100), kKnnLimit);
      std::vector<std::uint32_t> nearest;
      for (std::size_t i = 0; nearest.size() < k; ++i) {
        while (i == order.size() && !complete) extend(k);
        if (i == order.size()) break;
        if (!found.contains(owners[order[i]])) nearest.push_back(order[i]);
      }
      auto pass = best_per_video(nearest);
      keep_first(pass, remaining, [](const Scored& a, const Scored& b) { return by_relevance(a, b, true); });
      if (pass.empty()) break;
      for (auto& h : pass) {
        found.insert(h.candidate);
        hits.push_back(h);
      }
    }
  }
  return load_hit_rows(db, true, hits, rows_wanted(filters));
}

std::mutex g_onedrive_mutex;
std::shared_ptr<OneDriveSearch> g_onedrive = std::make_shared<OneDriveSearch>();

}  // namespace

double relevance_logit(double distance) {
  return (108.5813867407896 * (1.0 - ((distance) * (distance) / 2.0)) + -15.9375);
}

double search_policy_threshold() {
  static const double threshold = [] {
    const auto policy = nlohmann::json::parse(R"({"keyword_logit_threshold": -6.0})", nullptr, false);
    if (policy.is_discarded()) throw SearchError("The shared search policy must be valid JSON");
    const auto& value = policy["keyword_logit_threshold"];
    if (!value.is_number()) throw SearchError("The shared relevance cutoff must be numeric");
    return value.get<double>();
  }();
  return threshold;
}

void check_query_vector(const std::vector<float>& vector) {
  if (vector.size() != kQueryDimensions) throw SearchError("search embedding must contain 1152 dimensions");
  for (float x : vector) {
    if (!std::isfinite(x)) throw SearchError("search embedding must contain only finite values");
  }
  double sum = 0.0;
  for (float x : vector) sum += static_cast<double>(x) * static_cast<double>(x);
  if (!(std::abs(sum - 1.0) < 0.02)) throw SearchError("search embedding must be normalized");
}

std::uint64_t search_window(const MediaSearchFilters& f) {
  return f.limit > std::numeric_limits<std::uint64_t>::max() - f.offset ? std::numeric_limits<std::uint64_t>::max()
                                                                        : f.offset + f.limit;
}

std::optional<MediaSearchFilters> OneDriveSearch::scope_search_filters_to_source(db::Db&, const MediaSearchFilters&,
                                                                                 const std::string&) {
  return std::nullopt;
}
std::vector<MediaSearchResult> OneDriveSearch::onedrive_semantic_search(db::Db&, const std::vector<float>&,
                                                                        const MediaSearchFilters&, double) {
  throw SearchError("no OneDrive source");
}
std::vector<MediaSearchResult> OneDriveSearch::onedrive_similar_search(db::Db&, const std::string&,
                                                                       const MediaSearchFilters&) {
  throw SearchError("no OneDrive source");
}

void set_onedrive_search(std::shared_ptr<OneDriveSearch> search) {
  std::lock_guard lock(g_onedrive_mutex);
  g_onedrive = search ? std::move(search) : std::make_shared<OneDriveSearch>();
}

std::shared_ptr<OneDriveSearch> onedrive_search() {
  std::lock_guard lock(g_onedrive_mutex);
  return g_onedrive;
}

std::vector<MediaSearchResult> search_media_exact(db::Db& db, const std::vector<float>& vector,
                                                  const MediaSearchFilters& filters, double cutoff,
                                                  std::uint64_t row_limit) {
  const vector_index::MappedReads mapped(db);
  const FilterSql candidates = search_filter_sql(filters, "a.legacy_image_id");
  const std::string order = filters.sort == MediaSearchSort::Relevance ? "distance, id" : time_order(filters.sort, "id");
  const std::string sql = fmt::format(
      "WITH exact_matches AS (SELECT a.id, a.media_type, a.filename, a.locator, CAST(a.captured_at AS TEXT) AS "
      "captured_at, a.duration_ms, vec_distance_l2(e.vector, ?) AS distance, d.id AS device_id, d.name AS "
      "device_name, d.platform, d.last_seen_at, s.id AS source_id, s.display_name AS source_name, s.kind AS "
      "source_kind, CAST(a.modified_at AS TEXT) AS modified_at FROM image_embeddings e JOIN images i ON i.id = "
      "e.id JOIN media_assets a ON a.legacy_image_id = i.id AND a.deleted_at IS NULL {} WHERE e.id IN ({})) "
      "SELECT id, media_type, filename, locator, captured_at, duration_ms, distance, device_id, device_name, "
      "platform, last_seen_at, source_id, source_name, source_kind, modified_at FROM exact_matches WHERE {} >= ? "
      "ORDER BY {} LIMIT ?",
      kLiveJoins, candidates.sql, logit_sql("distance"), order);
  auto q = db.prepare(sql);
  q.bind_blob(1, blob_of(vector));
  int next = bind_values(q, 2, candidates.values);
  q.bind(next, cutoff).bind(next + 1, clamp_i64(row_limit));
  std::vector<MediaSearchResult> out;
  while (q.step()) out.push_back(media_search_result_from_row(q, std::nullopt));
  return out;
}

bool relevance_less(const MediaSearchResult& a, const MediaSearchResult& b) {
  auto order = std::strong_order(a.distance, b.distance);
  if (order != 0) return order < 0;
  const std::int64_t sa = a.segment_start_ms.value_or(0), sb = b.segment_start_ms.value_or(0);
  if (sa != sb) return sa < sb;
  return a.asset_id < b.asset_id;
}

std::int64_t time_key(const MediaSearchResult& r) {
  if (auto v = parse_i64(r.modified_at)) return *v;
  if (auto v = parse_i64(r.captured_at)) return *v;
  return std::numeric_limits<std::int64_t>::min();
}

std::vector<MediaSearchResult> sort_search_results(std::vector<MediaSearchResult> results,
                                                   const MediaSearchFilters& filters) {
  if (filters.sort == MediaSearchSort::Relevance) {
    if (!std::is_sorted(results.begin(), results.end(), relevance_less)) {
      std::stable_sort(results.begin(), results.end(), relevance_less);
    }
  } else {
    std::stable_sort(results.begin(), results.end(), [](const MediaSearchResult& a, const MediaSearchResult& b) {
      const auto ta = time_key(a), tb = time_key(b);
      if (ta != tb) return ta < tb;
      return a.asset_id < b.asset_id;
    });
    if (filters.sort == MediaSearchSort::Newest) std::reverse(results.begin(), results.end());
  }
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(filters.offset, results.size()));
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(skip));
  if (filters.limit < results.size()) results.resize(static_cast<std::size_t>(filters.limit));
  return results;
}

namespace {
std::vector<MediaSearchResult> local_search(db::Db& db, const std::vector<float>& vector,
                                            const MediaSearchFilters& filters, double cutoff);
}  // namespace

std::vector<MediaSearchResult> search_local_media_by_vector(db::Db& db, const std::vector<float>& vector,
                                                            const MediaSearchFilters& filters, double cutoff) {
  check_query_vector(vector);
  if (search_window(filters) == 0) return {};
  // The copies decide the hits and the read gives their rows: both must hold the same commits.
  return vector_index::in_one_read(db, [&] { return local_search(db, vector, filters, cutoff); });
}

namespace {

std::vector<MediaSearchResult> local_search(db::Db& db, const std::vector<float>& vector,
                                            const MediaSearchFilters& filters, double cutoff) {
  const std::uint64_t window = search_window(filters);
  if (window == 0) return {};
  const bool want_images = !(filters.media_type && *filters.media_type == "video");
  const bool want_videos = !(filters.media_type && *filters.media_type == "image");

  std::vector<MediaSearchResult> merged;
  if (vector_index::vector_index_enabled()) {
    auto index = vector_index::snapshot_for(db);
    if (want_images) merged = indexed_images(db, index, vector, filters, cutoff, window);
    if (want_videos) {
      for (auto& hit : indexed_videos(db, index, vector, filters, cutoff, window)) merged.push_back(std::move(hit));
    }
  } else {
    if (want_images) {
      if (filters.sort != MediaSearchSort::Relevance) {
        merged = search_media_exact(db, vector, filters, cutoff, std::min(window, kMaxI64));
      } else {
        const auto k = static_cast<std::int64_t>(std::min<std::uint64_t>(window, kKnnLimit));
        merged = image_knn(db, vector, filters, cutoff, k);
        if (window > static_cast<std::uint64_t>(kKnnLimit) && merged.size() == static_cast<std::size_t>(kKnnLimit)) {
          merged = search_media_exact(db, vector, filters, cutoff, std::min(window, kMaxI64));
        }
      }
    }
    if (want_videos) {
      std::vector<std::int64_t> found_ids;
      std::set<std::int64_t> found;
      std::vector<MediaSearchResult> videos;
      while (videos.size() < window) {
        auto pass = video_pass(db, vector, filters, cutoff, found_ids, window - videos.size());
        bool added = false;
        for (auto& hit : pass) {
          if (!found.insert(hit.video_id).second) continue;
          found_ids.push_back(hit.video_id);
          videos.push_back(std::move(hit.result));
          added = true;
        }
        if (filters.sort != MediaSearchSort::Relevance || !added) break;
      }
      for (auto& hit : videos) merged.push_back(std::move(hit));
    }
  }
  // The pictures' hits come in this order already; a result is large, and a sort moves each of
  // them through a buffer.
  if (!std::is_sorted(merged.begin(), merged.end(), relevance_less)) {
    std::stable_sort(merged.begin(), merged.end(), relevance_less);
  }
  // Each asset's first hit, its id looked up in place rather than copied into the set.
  std::vector<char> first(merged.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) first[i] = seen.insert(merged[i].asset_id).second;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (!first[i]) continue;
    if (i != kept) merged[kept] = std::move(merged[i]);
    ++kept;
  }
  merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(kept), merged.end());
  return sort_search_results(std::move(merged), filters);
}

}  // namespace

std::vector<MediaSearchResult> search_media_by_vector(db::Db& db, const std::vector<float>& vector,
                                                      const MediaSearchFilters& filters, double cutoff) {
  if (filters.device_id && *filters.device_id != "cloud:onedrive") {
    return search_local_media_by_vector(db, vector, filters, cutoff);
  }
  auto onedrive = onedrive_search();
  if (filters.source_id) {
    bool hosted = false;
    {
      // Reset before the search: a statement left on its row would hold a read open through it.
      auto q = db.prepare(
          "SELECT EXISTS(SELECT 1 FROM media_sources WHERE id=?1 AND device_id='cloud:onedrive' AND deleted_at IS NULL)");
      q.bind(1, *filters.source_id);
      hosted = q.step() && q.column_int64(0) != 0;
    }
    if (hosted) return onedrive->onedrive_semantic_search(db, vector, filters, cutoff);
    return search_local_media_by_vector(db, vector, filters, cutoff);
  }
  std::vector<std::string> sources;
  {
    auto q = db.prepare("SELECT id FROM media_sources WHERE device_id='cloud:onedrive' AND deleted_at IS NULL ORDER BY id");
    while (q.step()) sources.push_back(q.column_text(0));
  }
  if (sources.empty()) return search_local_media_by_vector(db, vector, filters, cutoff);
  MediaSearchFilters wide = filters;
  wide.offset = 0;
  wide.limit = search_window(filters);
  auto results = search_local_media_by_vector(db, vector, wide, cutoff);
  for (const auto& source : sources) {
    auto scoped = onedrive->scope_search_filters_to_source(db, wide, source);
    if (!scoped) continue;
    try {
      for (auto& hit : onedrive->onedrive_semantic_search(db, vector, *scoped, cutoff)) results.push_back(std::move(hit));
    } catch (const std::exception& e) {
      throw SearchError::wrap("OneDrive semantic search requires a connection. Select a local folder to search offline",
                              e);
    }
  }
  std::unordered_set<std::string> seen;
  std::vector<MediaSearchResult> unique;
  for (auto& hit : results) {
    if (seen.insert(hit.asset_id).second) unique.push_back(std::move(hit));
  }
  return sort_search_results(std::move(unique), filters);
}

std::vector<MediaSearchResult> search_media_with_policy(db::Db& db, const std::vector<float>& vector,
                                                        const MediaSearchFilters& filters) {
  return search_media_by_vector(db, vector, filters, search_policy_threshold());
}

std::optional<MediaSearchResult> load_media_search_result(db::Db& db, const std::string& asset_id) {
  const std::string sql = fmt::format("SELECT {} FROM media_assets a {} WHERE a.id = ?1 AND a.deleted_at IS NULL",
                                      result_columns("0.0"), kLiveJoins);
  auto q = db.prepare(sql);
  q.bind(1, asset_id);
  if (!q.step()) return std::nullopt;
  return media_search_result_from_row(q, std::nullopt);
}

}  // namespace kestrova::search
