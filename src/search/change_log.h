// The change log the copies kept beside the library follow, the commit hooks that fill it, and the
// cache that hands the copies out (the vector copy, the catalogue): what the copies' files share.
//
// What must stay true: a write to a copy's tables bumps its kind's generation before the commit
// can be visible and again after it; a committed change stays in its log until a copy stamped with
// a generation read after the commit was visible is stored; a copy is stamped with a generation
// read before the read it was made from began (a caller whose read began earlier gets a copy read
// on a connection of its own, unless a ReadAfter on its thread names the mark its read began
// after). g_committing counts the commits between their two bumps, so equal generations around a
// read mean nothing was committed across it only while it is 0.
//
// Threads: the hooks run on the writing connection's thread (a transaction runs on one thread
// from its first write to its end; the rows it wrote are thread-local until it commits); the logs
// and the caches lock their own mutex; a cache builds one copy at a time.
// Memory: the log holds at most kMaxChangedIds ids of settled changes (it folds them into one
// "rebuild" change past that), plus those of commits under way; the cache holds one copy per kind,
// for the file searched last.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/db.h"
#include "search/vector_index.h"

namespace kestrova::search::vector_index {

// One generation per kind of table a copy is built from; a write bumps its kind's generation.
extern std::atomic<std::uint64_t> g_vector_generation;
extern std::atomic<std::uint64_t> g_catalogue_generation;
// The connection whose read on this thread began after t_read_mark was taken (ReadAfter).
extern thread_local sqlite3* t_read_handle;
extern thread_local WriteMark t_read_mark;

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

extern ChangeLog g_vector_log;
extern ChangeLog g_catalogue_log;

// Makes every copy in this process stale, for a write no hook of this process saw.
void force_rebuild();

// The copy of one kind for the database file searched last. `refresh`, when given, turns the
// file's stale copy into a fresh one by applying what changed since its generation, or answers
// nullptr when it cannot; `settled` hears the generation of every copy stored.
template <typename T>
class Cache {
 public:
  using Build = std::shared_ptr<const T> (*)(db::Db&);
  using Refresh = std::shared_ptr<const T> (*)(db::Db&, const std::shared_ptr<const T>&, std::uint64_t);
  using Settled = void (*)(std::uint64_t);

  Cache(std::atomic<std::uint64_t>& generation, std::uint64_t WriteMark::*kind, Build build, Refresh refresh,
        Settled settled)
      : generation_(generation), kind_(kind), build_(build), refresh_(refresh), settled_(settled) {}

  // How far a caller goes for the copy: waits for a build under way and builds it (kWait); gets
  // nullptr instead of waiting (kUnlessBuilding); or also instead of a whole build, taking only a
  // copy that is fresh or brought up to date by the rows written since (kAtHand).
  enum Reach { kWait, kUnlessBuilding, kAtHand };

  std::shared_ptr<const T> get(db::Db& db, Reach reach = kWait) {
    const auto [key, on_disk, st] = file_of(db);
    if (auto fresh = lookup(key, on_disk, st)) return fresh;
    // One build at a time: a search that finds the copy stale while another builds it waits for
    // that build instead of holding a second copy in memory.
    std::unique_lock building(build_mutex_, std::defer_lock);
    if (reach == kWait) building.lock();
    else if (!building.try_lock()) return nullptr;
    std::uint64_t generation = generation_.load();
    if (auto fresh = lookup(key, on_disk, st)) return fresh;
    // The copy is stamped with `generation`, so its rows must come from a read that begins after
    // it: a read the caller's transaction already holds (or has written in) began earlier and
    // lacks the commits in between, which the stamp would then have the log forget for good. Such
    // a read is stamped with what was taken before it began, when that is known, and otherwise
    // the copy is read on a connection of its own.
    std::optional<db::Db> own;
    bool read_begins_here = sqlite3_txn_state(db.raw(), "main") == SQLITE_TXN_NONE;
    if (!read_begins_here && t_read_handle == db.raw() &&
        sqlite3_txn_state(db.raw(), "main") == SQLITE_TXN_READ) {
      generation = t_read_mark.*kind_;
      read_begins_here = true;
    }
    if (!read_begins_here && on_disk) own.emplace(db::open_database_reader(key));
    db::Db& from = own ? *own : db;
    std::shared_ptr<const T> built;
    {
      std::unique_lock lock(mutex_);
      auto it = entries_.find(key);
      if (refresh_ && on_disk && it != entries_.end() && it->second.device == st.st_dev &&
          it->second.inode == st.st_ino) {
        const auto stale = it->second.value;
        const std::uint64_t stale_generation = it->second.generation;
        lock.unlock();
        built = refresh_(from, stale, stale_generation);
        lock.lock();
      }
      if (!built && reach == kAtHand) return nullptr;
      // Searches in flight keep theirs; nothing else holds them now. The copies of other files
      // go too: the app searches one library at a time.
      entries_.clear();
    }
    if (!built) built = build_(from);
    if (!read_begins_here && !own) return built;  // not a file another connection can read: kept by no one
    if (on_disk) {
      std::lock_guard lock(mutex_);
      entries_[key] = Entry{generation, st.st_dev, st.st_ino, built};
    }
    if (settled_) settled_(generation);
    return built;
  }

  // get()'s copy when one was made for `db`'s file before (it is brought up to date); nothing
  // when none was, so the first build, which may be under way, is neither made nor waited for.
  std::shared_ptr<const T> if_made(db::Db& db) {
    {
      const auto [key, on_disk, st] = file_of(db);
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (!on_disk || it == entries_.end() || it->second.device != st.st_dev || it->second.inode != st.st_ino) {
        return nullptr;
      }
    }
    return get(db);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // `db`'s main file as the entries are keyed, and whether (and as what) it is on disk.
  struct File {
    std::string key;
    bool on_disk = false;
    struct stat st {};
  };
  static File file_of(db::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    File f{name ? name : "", false, {}};
    f.on_disk = !f.key.empty() && ::stat(f.key.c_str(), &f.st) == 0;
    return f;
  }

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
  std::uint64_t WriteMark::*kind_;
  Build build_;
  Refresh refresh_;
  Settled settled_;
  std::mutex mutex_;
  std::mutex build_mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kestrova::search::vector_index
