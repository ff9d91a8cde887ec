#include "search/vector_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <unordered_set>

#include <fmt/format.h>

#include "library/db_changes.h"

namespace kestrova::search::vector_index {
namespace {

// One generation per kind of table a copy is built from; a write bumps its kind's generation.
enum Kind : unsigned { kVectors = 1, kCatalogue = 2 };
std::atomic<std::uint64_t> g_vector_generation{1};
std::atomic<std::uint64_t> g_catalogue_generation{1};
std::atomic<bool> g_enabled{true};
// The kinds written by this thread's open transaction; a connection's transaction runs on one
// thread from its first write to its commit or rollback.
thread_local unsigned t_dirty = 0;

// Beyond this many ids a change is cheaper to take in by rebuilding the copy.
constexpr std::size_t kMaxChangedIds = 8192;
constexpr std::uint64_t kPending = std::numeric_limits<std::uint64_t>::max();

// The rows of one kind a transaction wrote, by list: for the vectors, image ids and frame
// (embedding) ids; for the catalogue, asset row ids, image ids and video ids. `whole` when its
// rows are not known or too many.
struct Rows {
  std::array<std::vector<std::int64_t>, 3> ids;
  bool whole = false;

  std::size_t size() const { return ids[0].size() + ids[1].size() + ids[2].size(); }
  void add(std::size_t list, std::int64_t id) {
    ids[list].push_back(id);
    if (size() > kMaxChangedIds) whole = true;
  }
  void clear() {
    for (auto& list : ids) list.clear();
    whole = false;
  }
};

struct Change {
  std::uint64_t visible_at = kPending;  // the kind's generation once the commit was visible
  Rows rows;
};

// The committed changes of one kind that some copy may not have seen yet.
class ChangeLog {
 public:
  explicit ChangeLog(std::atomic<std::uint64_t>& generation) : generation_(generation) {}

  std::shared_ptr<Change> commit(Rows& written) {
    auto change = std::make_shared<Change>();
    if (written.whole) change->rows.whole = true;
    else change->rows = std::move(written);
    std::lock_guard lock(mutex_);
    ids_ += change->rows.size();
    changes_.push_back(change);
    fold();
    return change;
  }

  void committed(Change& change) {
    // Read after this commit's bump: a copy stamped with this generation or later saw the commit.
    const std::uint64_t now = generation_.load();
    std::lock_guard lock(mutex_);
    change.visible_at = now;
  }

  // What a copy stamped `generation` has not seen, or nullopt when it must be rebuilt. A change
  // whose commit is not yet known to be visible counts as unseen; re-reading a row the copy
  // already has changes nothing.
  std::optional<Rows> unseen_since(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    Rows out;
    for (const auto& c : changes_) {
      if (c->visible_at <= generation) continue;
      if (c->rows.whole) return std::nullopt;
      for (std::size_t l = 0; l < out.ids.size(); ++l) {
        out.ids[l].insert(out.ids[l].end(), c->rows.ids[l].begin(), c->rows.ids[l].end());
      }
      if (out.size() > kMaxChangedIds) return std::nullopt;
    }
    return out;
  }

  // A copy stamped `generation` now stands for the file: what it saw leaves the log.
  void forget_seen(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    std::erase_if(changes_, [&](const std::shared_ptr<Change>& c) {
      if (c->visible_at > generation) return false;
      ids_ -= c->rows.size();
      return true;
    });
  }

 private:
  // Settled changes fold into one `whole` change once the log holds too many ids (no copy
  // would apply that many by id), so a log no search reads stays small.
  void fold() {
    if (ids_ <= kMaxChangedIds) return;
    auto folded = std::make_shared<Change>();
    folded->rows.whole = true;
    folded->visible_at = 0;
    std::vector<std::shared_ptr<Change>> kept;
    ids_ = 0;
    for (auto& c : changes_) {
      if (c->visible_at == kPending) {
        ids_ += c->rows.size();
        kept.push_back(std::move(c));
      } else {
        folded->visible_at = std::max(folded->visible_at, c->visible_at);
      }
    }
    if (folded->visible_at != 0) kept.push_back(std::move(folded));
    changes_ = std::move(kept);
  }

  std::atomic<std::uint64_t>& generation_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Change>> changes_;
  std::size_t ids_ = 0;
};

ChangeLog g_vector_log(g_vector_generation);
ChangeLog g_catalogue_log(g_catalogue_generation);

// What this thread's open transaction wrote, and its last committed changes until their commit
// is visible.
thread_local Rows t_vector_rows, t_catalogue_rows;
thread_local std::shared_ptr<Change> t_vector_committing, t_catalogue_committing;

unsigned kind_of(const char* table) {
  if (!table) return 0;
  std::string_view name(table);
  if (name.starts_with("image_embeddings") || name.starts_with("video_embeddings") ||
      name.starts_with("video_embedding_timestamps")) {
    return kVectors;
  }
  if (name == "media_assets" || name == "media_sources" || name == "devices" || name == "images" ||
      name == "videos") {
    return kCatalogue;
  }
  return 0;
}

void bump(unsigned kinds) {
  if (kinds & kVectors) g_vector_generation.fetch_add(1);
  if (kinds & kCatalogue) g_catalogue_generation.fetch_add(1);
}

void on_update(const char* table) {
  if (const unsigned kind = kind_of(table)) {
    t_dirty |= kind;
    bump(kind);
  }
}

// Which row a write names. The vector tables' id maps (`*_rowids`, keyed by the vector's id)
// change on every insert and delete; their chunk tables change with them and say nothing more. A
// vector replaced in place is reported by its writer under the table's own name. A write to any
// other part of the vector tables, or to a source or a device, names no row a copy can re-read.
void on_row(const char* table, std::int64_t rowid) {
  const unsigned kind = kind_of(table);
  const std::string_view name(table ? table : "");
  if (kind == kVectors) {
    auto& w = t_vector_rows;
    if (name == "image_embeddings_rowids" || name == "image_embeddings") w.add(0, rowid);
    else if (name == "video_embeddings_rowids" || name == "video_embeddings" || name == "video_embedding_timestamps")
      w.add(1, rowid);
    else if (!name.starts_with("image_embeddings_chunks") && !name.starts_with("image_embeddings_vector_chunks") &&
             !name.starts_with("video_embeddings_chunks") && !name.starts_with("video_embeddings_vector_chunks"))
      w.whole = true;
  } else if (kind == kCatalogue) {
    auto& w = t_catalogue_rows;
    if (name == "media_assets") w.add(0, rowid);
    else if (name == "images") w.add(1, rowid);
    else if (name == "videos") w.add(2, rowid);
    else w.whole = true;
  }
}

void on_commit() {
  if (t_dirty & kVectors) t_vector_committing = g_vector_log.commit(t_vector_rows);
  if (t_dirty & kCatalogue) t_catalogue_committing = g_catalogue_log.commit(t_catalogue_rows);
  t_vector_rows.clear();
  t_catalogue_rows.clear();
  bump(t_dirty);  // before the commit is visible; on_committed bumps again after it
}

void on_rollback() {
  bump(t_dirty);
  t_dirty = 0;
  t_vector_rows.clear();
  t_catalogue_rows.clear();
}

void on_committed() {
  bump(t_dirty);
  if (t_vector_committing) g_vector_log.committed(*std::exchange(t_vector_committing, nullptr));
  if (t_catalogue_committing) g_catalogue_log.committed(*std::exchange(t_catalogue_committing, nullptr));
  t_dirty = 0;
}

// The copy of one kind for the database file searched last. `refresh`, when given, turns the
// file's stale copy into a fresh one by applying what changed since its generation, or answers
// nullptr when it cannot; `settled` hears the generation of every copy stored.
template <typename T>
class Cache {
 public:
  using Build = std::shared_ptr<const T> (*)(db::Db&);
  using Refresh = std::shared_ptr<const T> (*)(db::Db&, const std::shared_ptr<const T>&, std::uint64_t);
  using Settled = void (*)(std::uint64_t);

  Cache(std::atomic<std::uint64_t>& generation, Build build, Refresh refresh, Settled settled)
      : generation_(generation), build_(build), refresh_(refresh), settled_(settled) {}

  std::shared_ptr<const T> get(db::Db& db) {
    const char* file = sqlite3_db_filename(db.raw(), "main");
    const std::string key = file ? file : "";
    struct stat st {};
    const bool on_disk = !key.empty() && ::stat(key.c_str(), &st) == 0;
    if (auto fresh = lookup(key, on_disk, st)) return fresh;
    // One build at a time: a search that finds the copy stale while another builds it waits for
    // that build instead of holding a second copy in memory.
    std::lock_guard building(build_mutex_);
    const std::uint64_t generation = generation_.load();
    if (auto fresh = lookup(key, on_disk, st)) return fresh;
    std::shared_ptr<const T> built;
    {
      std::unique_lock lock(mutex_);
      auto it = entries_.find(key);
      if (refresh_ && on_disk && it != entries_.end() && it->second.device == st.st_dev &&
          it->second.inode == st.st_ino) {
        const auto stale = it->second.value;
        const std::uint64_t stale_generation = it->second.generation;
        lock.unlock();
        built = refresh_(db, stale, stale_generation);
        lock.lock();
      }
      // Searches in flight keep theirs; nothing else holds them now. The copies of other files
      // go too: the app searches one library at a time.
      entries_.clear();
    }
    if (!built) built = build_(db);
    if (on_disk) {
      std::lock_guard lock(mutex_);
      entries_[key] = Entry{generation, st.st_dev, st.st_ino, built};
    }
    if (settled_) settled_(generation);
    return built;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<const T> value;
  };

  std::shared_ptr<const T> lookup(const std::string& key, bool on_disk, const struct stat& st) {
    // Read before the copy is looked at: a copy stamped with an older generation is stale.
    const std::uint64_t generation = generation_.load();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.generation == generation && on_disk && it->second.device == st.st_dev &&
        it->second.inode == st.st_ino) {
      return it->second.value;
    }
    return nullptr;
  }

  std::atomic<std::uint64_t>& generation_;
  Build build_;
  Refresh refresh_;
  Settled settled_;
  std::mutex mutex_;
  std::mutex build_mutex_;
  std::map<std::string, Entry> entries_;
};

bool valid_vector(const void* blob, std::size_t bytes) { return blob && bytes == kDimensions * sizeof(float); }

// Writes the vector at `position`; a blob of another length cannot come from the writers and is
// stored as NaN, which never passes a cut-off.
void put_vector(VectorBlocks& v, std::size_t position, const void* blob, std::size_t bytes) {
  float* to = v.blocks[position / kBlockVectors]->data() + (position % kBlockVectors) * kDimensions;
  if (valid_vector(blob, bytes)) std::memcpy(to, blob, kDimensions * sizeof(float));
  else std::fill(to, to + kDimensions, std::numeric_limits<float>::quiet_NaN());
}

constexpr std::size_t kBlockFloats = kBlockVectors * kDimensions;

// Blocks are reserved whole and filled by appending, so no vector is written twice.
void append_vector(VectorBlocks& v, const void* blob, std::size_t bytes) {
  if (v.blocks.empty() || v.blocks.back()->size() == kBlockFloats) {
    v.blocks.push_back(std::make_shared<std::vector<float>>());
    v.blocks.back()->reserve(kBlockFloats);
  }
  auto& block = *v.blocks.back();
  const auto* floats = static_cast<const float*>(blob);
  if (valid_vector(blob, bytes)) block.insert(block.end(), floats, floats + kDimensions);
  else block.insert(block.end(), kDimensions, std::numeric_limits<float>::quiet_NaN());
  ++v.count;
}

void read_vector(const db::Statement& q, int column, VectorBlocks& out) {
  append_vector(out, sqlite3_column_blob(q.raw(), column), static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), column)));
}

bool read_image_chunks(db::Db& db, Snapshot& s) {
  std::vector<std::int64_t> ids;
  VectorBlocks vectors;
  std::int64_t rows = 0;
  try {
    rows = db.query_int64("SELECT count(*) FROM image_embeddings_rowids").value_or(0);
  } catch (const db::Error&) {
    return false;
  }
  ids.reserve(static_cast<std::size_t>(rows));
  vectors.blocks.reserve(static_cast<std::size_t>(rows) / kBlockVectors + 1);
  const bool read = read_vector_chunks(db, "image_embeddings", [&](std::int64_t id, const float* vector) {
    ids.push_back(id);
    append_vector(vectors, vector, kDimensions * sizeof(float));
  });
  if (!read) return false;
  s.image_ids = std::move(ids);
  s.image_vectors = std::move(vectors);
  return true;
}

constexpr const char* kFramesSql =
    "SELECT e.id, e.video_id, t.timestamp_ms, e.vector FROM video_embeddings e "
    "JOIN video_embedding_timestamps t ON t.embedding_id = e.id";

std::shared_ptr<const Snapshot> build_snapshot(db::Db& db) {
  auto s = std::make_shared<Snapshot>();
  if (!read_image_chunks(db, *s)) {
    auto count = db.query_int64("SELECT count(*) FROM image_embeddings").value_or(0);
    s->image_ids.reserve(count);
    auto q = db.prepare("SELECT id, vector FROM image_embeddings");
    while (q.step()) {
      s->image_ids.push_back(q.column_int64(0));
      read_vector(q, 1, s->image_vectors);
    }
  }
  auto frames = db.query_int64("SELECT count(*) FROM video_embedding_timestamps").value_or(0);
  s->frames.reserve(frames);
  {
    auto q = db.prepare(kFramesSql);
    while (q.step()) {
      if (q.column_is_null(1)) continue;  // joins no video row in the statements either
      s->frames.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2)});
      read_vector(q, 3, s->frame_vectors);
    }
  }
  return s;
}

// Applies the current rows of `changed` ids to a copy's ids and vectors, whose blocks it shares
// with the stale copy until it writes one. `read` reads an id's row: false when the row is gone
// (or would join nothing in the search statements), else it fills the record and points at the
// row's vector.
template <typename Id>
class Applier {
 public:
  Applier(std::vector<Id>& ids, VectorBlocks& vectors) : ids_(ids), vectors_(vectors) {}

  template <typename IdOf, typename Read>
  void apply(std::vector<std::int64_t> changed, IdOf id_of, Read read) {
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    if (changed.empty()) return;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t p = 0; p < ids_.size(); ++p) {
      if (std::binary_search(changed.begin(), changed.end(), id_of(ids_[p]))) at.emplace(id_of(ids_[p]), p);
    }
    std::vector<std::size_t> removed;
    for (const std::int64_t id : changed) {
      auto it = at.find(id);
      Id record{};
      const void* blob = nullptr;
      std::size_t bytes = 0;
      if (!read(id, record, blob, bytes)) {
        if (it != at.end()) removed.push_back(it->second);
        continue;
      }
      if (it != at.end()) {
        ids_[it->second] = record;
        own(it->second);
        put_vector(vectors_, it->second, blob, bytes);
      } else {
        ids_.push_back(record);
        if (vectors_.count % kBlockVectors != 0) own(vectors_.count - 1);  // the tail block grows
        append_vector(vectors_, blob, bytes);
        owned_.insert(vectors_.blocks.size() - 1);
      }
    }
    // Highest first, so the last vector moved into a hole is never one still to be removed.
    std::sort(removed.rbegin(), removed.rend());
    for (const std::size_t p : removed) {
      const std::size_t last = ids_.size() - 1;
      own(last);
      if (p != last) {
        ids_[p] = ids_[last];
        own(p);
        put_vector(vectors_, p, vectors_.at(last), kDimensions * sizeof(float));
      }
      ids_.pop_back();
      auto& block = *vectors_.blocks.back();
      block.resize(block.size() - kDimensions);
      if (block.empty()) vectors_.blocks.pop_back();
      --vectors_.count;
    }
  }

 private:
  // The block of `position` becomes this copy's own before it is written.
  void own(std::size_t position) {
    const std::size_t block = position / kBlockVectors;
    if (owned_.insert(block).second) {
      auto copy = std::make_shared<std::vector<float>>();
      copy->reserve(kBlockFloats);
      copy->assign(vectors_.blocks[block]->begin(), vectors_.blocks[block]->end());
      vectors_.blocks[block] = std::move(copy);
    }
  }

  std::vector<Id>& ids_;
  VectorBlocks& vectors_;
  std::unordered_set<std::size_t> owned_;
};

std::shared_ptr<const Snapshot> refresh_snapshot(db::Db& db, const std::shared_ptr<const Snapshot>& stale,
                                                 std::uint64_t generation) {
  auto unseen = g_vector_log.unseen_since(generation);
  if (!unseen) return nullptr;
  if (unseen->size() == 0) return stale;
  auto s = std::make_shared<Snapshot>(*stale);  // shares every block
  {
    auto q = db.prepare("SELECT vector FROM image_embeddings WHERE id = ?1");
    Applier<std::int64_t>(s->image_ids, s->image_vectors)
        .apply(std::move(unseen->ids[0]), [](std::int64_t id) { return id; },
               [&](std::int64_t id, std::int64_t& record, const void*& blob, std::size_t& bytes) {
                 q.reset();
                 q.bind(1, id);
                 if (!q.step()) return false;
                 record = id;
                 blob = sqlite3_column_blob(q.raw(), 0);
                 bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 0));
                 return true;
               });
  }
  {
    auto q = db.prepare(std::string(kFramesSql) + " WHERE e.id = ?1");
    Applier<Frame>(s->frames, s->frame_vectors)
        .apply(std::move(unseen->ids[1]), [](const Frame& f) { return f.embedding_id; },
               [&](std::int64_t id, Frame& record, const void*& blob, std::size_t& bytes) {
                 q.reset();
                 q.bind(1, id);
                 if (!q.step() || q.column_is_null(1)) return false;
                 record = {q.column_int64(0), q.column_int64(1), q.column_int64(2)};
                 blob = sqlite3_column_blob(q.raw(), 3);
                 bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 3));
                 return true;
               });
  }
  return s;
}

Cache<Snapshot> g_snapshots(g_vector_generation, build_snapshot, refresh_snapshot,
                            [](std::uint64_t generation) { g_vector_log.forget_seen(generation); });

// The joins of the search statements; the casts are the filter's and the time order's.
std::string catalogue_sql(bool video, const char* where) {
  return fmt::format(
      "SELECT a.{0}, a.id, a.media_type, a.source_id, a.device_id, CAST(a.captured_at AS INTEGER), "
      "COALESCE(CAST(CAST(a.modified_at AS TEXT) AS INTEGER), CAST(CAST(a.captured_at AS TEXT) AS INTEGER)), a.rowid "
      "FROM media_assets a JOIN {1} m ON m.id = a.{0} JOIN devices d ON d.id = a.device_id "
      "JOIN media_sources s ON s.id = a.source_id AND s.deleted_at IS NULL WHERE a.deleted_at IS NULL{2}",
      video ? "legacy_video_id" : "legacy_image_id", video ? "videos" : "images", where);
}

void add_entry(Catalogue& c, bool video, const db::Statement& q) {
  auto name = [&](std::string text) {
    auto [it, fresh] = c.name_at.emplace(text, static_cast<std::uint32_t>(c.names.size()));
    if (fresh) c.names.push_back(std::move(text));
    return it->second;
  };
  auto& entries = video ? c.videos : c.images;
  auto& at = video ? c.video_at : c.image_at;
  CatalogueEntry e;
  e.legacy_id = q.column_int64(0);
  e.asset_id = q.column_text(1);
  e.media_type = q.column_text(2);
  e.source = name(q.column_text(3));
  e.device = name(q.column_text(4));
  e.captured = q.column_optional_int64(5);
  e.time = q.column_optional_int64(6);
  e.asset_rowid = q.column_int64(7);
  // One live asset per legacy id (a unique index); an entry the copy still has for it is stale.
  if (auto [it, fresh] = at.emplace(e.legacy_id, static_cast<std::uint32_t>(entries.size())); !fresh) {
    entries[it->second] = std::move(e);
    return;
  }
  entries.push_back(std::move(e));
}

std::shared_ptr<const Catalogue> build_catalogue(db::Db& db) {
  auto c = std::make_shared<Catalogue>();
  for (const bool video : {false, true}) {
    auto q = db.prepare(catalogue_sql(video, ""));
    while (q.step()) add_entry(*c, video, q);
  }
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
  for (const bool video : {false, true}) {
    auto& entries = video ? c->videos : c->images;
    auto& at = video ? c->video_at : c->image_at;
    // Out first, the last entry taking each hole.
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (!touched.contains(entries[i].asset_rowid)) continue;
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
      if (q.step()) add_entry(*c, video, q);
    }
  }
  return c;
}

Cache<Catalogue> g_catalogues(g_catalogue_generation, build_catalogue, refresh_catalogue,
                              [](std::uint64_t generation) { g_catalogue_log.forget_seen(generation); });

}  // namespace

bool read_vector_chunks(db::Db& db, std::string_view table,
                        const std::function<void(std::int64_t rowid, const float* vector)>& visit) {
  constexpr std::size_t kBytes = kDimensions * sizeof(float);
  // A chunk's vectors are read through one blob handle into one buffer for the whole pass: taking
  // the 4.7 MB column as a value allocated and copied it afresh for every chunk, which cost more
  // than the read itself.
  struct Blob {
    sqlite3_blob* handle = nullptr;
    ~Blob() { sqlite3_blob_close(handle); }
  } blob;
  const std::string vector_table = fmt::format("{}_vector_chunks00", table);
  std::vector<float> vectors;
  try {
    auto q = db.prepare(fmt::format("SELECT c.chunk_id, c.size, c.validity, c.rowids FROM \"{0}_chunks\" c "
                                    "ORDER BY c.chunk_id",
                                    table));
    std::int64_t visited = 0;
    while (q.step()) {
      const std::int64_t chunk = q.column_int64(0);
      const auto slots = static_cast<std::size_t>(q.column_int64(1));
      const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 2));
      const auto validity_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 2));
      const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 3));
      const auto rowid_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 3));
      if (validity_bytes * 8 < slots || rowid_bytes < slots * 8) return false;
      std::size_t last = 0;  // one past the last live slot: only that much of the blob is read
      for (std::size_t slot = 0; slot < slots; ++slot)
        if ((validity[slot / 8] >> (slot % 8)) & 1) last = slot + 1;
      if (last == 0) continue;
      const int opened = blob.handle ? sqlite3_blob_reopen(blob.handle, chunk)
                                     : sqlite3_blob_open(db.raw(), "main", vector_table.c_str(), "vectors", chunk, 0,
                                                         &blob.handle);
      if (opened != SQLITE_OK) return false;
      if (static_cast<std::size_t>(sqlite3_blob_bytes(blob.handle)) < last * kBytes) return false;
      vectors.resize(last * kDimensions);
      if (sqlite3_blob_read(blob.handle, vectors.data(), static_cast<int>(last * kBytes), 0) != SQLITE_OK) return false;
      for (std::size_t slot = 0; slot < last; ++slot) {
        if (((validity[slot / 8] >> (slot % 8)) & 1) == 0) continue;
        std::int64_t id = 0;
        std::memcpy(&id, rowids + slot * 8, 8);
        visit(id, vectors.data() + slot * kDimensions);
        ++visited;
      }
    }
    // Every row of the table, and no more: else the layout is not the one read here.
    return visited == db.query_int64(fmt::format("SELECT count(*) FROM \"{}_rowids\"", table)).value_or(-1);
  } catch (const db::Error&) {
    return false;
  }
}

void install_vector_change_tracking() {
  static std::once_flag once;
  std::call_once(once, [] { db::add_change_observer({on_update, on_commit, on_rollback, on_committed, on_row}); });
}

std::shared_ptr<const Snapshot> snapshot_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());  // a connection opened before the tracking started gets them now
  return g_snapshots.get(db);
}

std::shared_ptr<const Catalogue> catalogue_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());
  return g_catalogues.get(db);
}

void clear_vector_index() {
  g_snapshots.clear();
  g_vector_log.forget_seen(g_vector_generation.load());
  g_catalogues.clear();
  g_catalogue_log.forget_seen(g_catalogue_generation.load());
}

void set_vector_index_enabled(bool enabled) { g_enabled = enabled; }
bool vector_index_enabled() { return g_enabled; }

float l2_distance(const float* a, const float* b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kDimensions; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

namespace {

void l2_distances_serial(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count,
                         float* out) {
  std::size_t n = 0;
  // Four vectors per step, one per SSE lane: each lane adds its squares in component order,
  // exactly as the scalar loop does.
  for (; n + 4 <= count; n += 4) {
    const float* r0 = vectors.at(positions[n]);
    const float* r1 = vectors.at(positions[n + 1]);
    const float* r2 = vectors.at(positions[n + 2]);
    const float* r3 = vectors.at(positions[n + 3]);
    __m128 acc = _mm_setzero_ps();
    for (std::size_t i = 0; i < kDimensions; i += 4) {
      __m128 c0 = _mm_loadu_ps(r0 + i), c1 = _mm_loadu_ps(r1 + i), c2 = _mm_loadu_ps(r2 + i),
             c3 = _mm_loadu_ps(r3 + i);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c_k now holds component i+k of the four vectors
      const __m128 q = _mm_loadu_ps(query + i);
      __m128 d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0x00), c0);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0x55), c1);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0xAA), c2);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0xFF), c3);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
    }
    alignas(16) float sums[4];
    _mm_store_ps(sums, acc);
    for (int l = 0; l < 4; ++l) out[n + l] = std::sqrt(sums[l]);
  }
  for (; n < count; ++n) out[n] = l2_distance(query, vectors.at(positions[n]));
}

}  // namespace

void l2_distances(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count,
                  float* out) {
  // A large scan is bound by memory bandwidth, which one core does not exhaust; each part is the
  // same arithmetic on its own slice, so the split changes no result.
  constexpr std::size_t kPerPart = 16384;
  const std::size_t parts = std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                                   (count + kPerPart - 1) / kPerPart});
  if (parts <= 1) return l2_distances_serial(query, vectors, positions, count, out);
  const std::size_t per = (count + parts - 1) / parts;
  std::vector<std::jthread> helpers;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t from = p * per, to = std::min(count, from + per);
    if (from < to) {
      helpers.emplace_back([=, &vectors] { l2_distances_serial(query, vectors, positions + from, to - from, out + from); });
    }
  }
  l2_distances_serial(query, vectors, positions, std::min(per, count), out);
}

}  // namespace kestrova::search::vector_index
