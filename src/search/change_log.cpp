#include "search/change_log.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "library/db_changes.h"
#include "search/saved_copy.h"

namespace kestrova::search::vector_index {

std::atomic<std::uint64_t> g_vector_generation{1};
std::atomic<std::uint64_t> g_catalogue_generation{1};
std::atomic<std::uint64_t> g_membership_generation{1};
thread_local sqlite3* t_read_handle = nullptr;
thread_local WriteMark t_read_mark;

ChangeLog g_vector_log(g_vector_generation);
ChangeLog g_catalogue_log(g_catalogue_generation);

namespace {

enum Kind : unsigned { kVectors = 1, kCatalogue = 2, kMemberships = 4 };
std::atomic<bool> g_enabled{true};
// The kinds written by this thread's open transaction; a connection's transaction runs on one
// thread from its first write to its commit or rollback.
thread_local unsigned t_dirty = 0;
// Commits of the copies' tables between the bump before they become visible and the one after:
// equal generations on both sides of a read say nothing of a commit that spans the read.
std::atomic<std::int64_t> g_committing{0};
thread_local bool t_committing = false;
thread_local bool t_plain = false;

void end_committing() {
  if (t_committing) {
    t_committing = false;
    g_committing.fetch_sub(1);
  }
}

// What this thread's open transaction wrote, and its last committed changes until their commit
// is visible.
thread_local Rows t_vector_rows, t_catalogue_rows;
thread_local std::shared_ptr<Change> t_vector_committing, t_catalogue_committing;

}  // namespace

void force_rebuild() {
  Rows whole;
  whole.whole = true;
  auto change = g_vector_log.commit(whole);
  g_vector_generation.fetch_add(1);
  g_vector_log.committed(*change);
}

namespace {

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
  if (name == "duplicate_items" || name == "group_images" || name == "collection_images" ||
      name == "collection_videos" || name == "face_images" || name == "face_videos") {
    return kMemberships;
  }
  return 0;
}

void bump(unsigned kinds) {
  if (kinds & kVectors) g_vector_generation.fetch_add(1);
  if (kinds & kCatalogue) g_catalogue_generation.fetch_add(1);
  if (kinds & kMemberships) g_membership_generation.fetch_add(1);
}

void on_update(const char* table) {
  if (const unsigned kind = kind_of(table)) {
    end_committing();  // a commit whose end no hook reported (a failed commit) ended before this write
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

void on_commit(sqlite3* handle) {
  if (t_dirty != 0 && !t_committing) {
    t_committing = true;
    g_committing.fetch_add(1);  // before the bump, so a reader sees one or the other
  }
  if (t_dirty & kVectors) {
    stamp_vector_commit(handle, &t_vector_rows);
    t_vector_committing = g_vector_log.commit(t_vector_rows);
  }
  if (t_dirty & kCatalogue) t_catalogue_committing = g_catalogue_log.commit(t_catalogue_rows);
  t_vector_rows.clear();
  t_catalogue_rows.clear();
  bump(t_dirty);  // before the commit is visible; on_committed bumps again after it
}

void on_rollback() {
  bump(t_dirty);
  end_committing();
  t_dirty = 0;
  t_vector_rows.clear();
  t_catalogue_rows.clear();
}

void on_committed(sqlite3* handle) {
  if (t_dirty & kVectors) stamp_vector_commit(handle, nullptr);
  bump(t_dirty);
  if (t_vector_committing) g_vector_log.committed(*std::exchange(t_vector_committing, nullptr));
  if (t_catalogue_committing) g_catalogue_log.committed(*std::exchange(t_catalogue_committing, nullptr));
  end_committing();  // after the bump
  t_dirty = 0;
}

}  // namespace

void install_vector_change_tracking() {
  static std::once_flag once;
  std::call_once(once, [] { db::add_change_observer({on_update, on_commit, on_rollback, on_committed, on_row}); });
}

bool read_begins_now(db::Db& db) { return sqlite3_txn_state(db.raw(), "main") == SQLITE_TXN_NONE; }

void begin_read(db::Db& db) {
  // A statement over no table ("SELECT 1") begins no read.
  if (!db.autocommit() && read_begins_now(db)) (void)db.query_int64("SELECT 1 FROM media_sources LIMIT 1");
}

void note_plain_retry() {
  logging::module_logger("media_search")->info("A search was decided on the plain statements: the library changed during its reads");
}

bool read_declared(db::Db& db) { return t_read_handle != nullptr && t_read_handle == db.raw(); }

WriteMark write_mark() {
  return {g_vector_generation.load(), g_catalogue_generation.load(), g_membership_generation.load()};
}

bool memberships_unchanged_since(const WriteMark& mark) {
  if (g_committing.load() != 0) return false;
  return unchanged_since(mark) && g_membership_generation.load() == mark.memberships;
}

bool unchanged_since(const WriteMark& mark) {
  // The count first: a commit that has left it has bumped the generations already.
  if (g_committing.load() != 0) return false;
  return g_vector_generation.load() == mark.vectors && g_catalogue_generation.load() == mark.catalogue;
}

ReadAfter::ReadAfter(db::Db& db, const WriteMark& mark)
    : handle_(std::exchange(t_read_handle, db.raw())), mark_(std::exchange(t_read_mark, mark)) {}
ReadAfter::~ReadAfter() {
  t_read_handle = handle_;
  t_read_mark = mark_;
}

PlainStatements::PlainStatements() : was_(std::exchange(t_plain, true)) {}
PlainStatements::~PlainStatements() { t_plain = was_; }

void set_vector_index_enabled(bool enabled) { g_enabled = enabled; }
bool vector_index_enabled() { return g_enabled && !t_plain; }

}  // namespace kestrova::search::vector_index
