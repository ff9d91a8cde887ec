// Change tracking for the library database's connections, owned by the connection layer (db.cpp).
#pragma once

#include <cstdint>

struct sqlite3;

namespace kestrova::db {

// Change tracking. SQLite keeps one update, commit, rollback and WAL hook per connection, so this
// module owns those slots on every connection it opens and fans each event out to the
// observers registered here. An observer runs on the thread of the connection that wrote, inside
// SQLite: it must be quick and must not use that connection.
struct ChangeObserver {
  // A row of `table` was written inside this thread's open transaction.
  void (*on_update)(const char* table) = nullptr;
  // The transaction of connection `handle` is about to commit; its changes are not yet visible to
  // other connections.
  void (*on_commit)(sqlite3* handle) = nullptr;
  void (*on_rollback)() = nullptr;
  // The transaction of connection `handle` has committed (WAL) and other connections can now read it.
  void (*on_committed)(sqlite3* handle) = nullptr;
  // The row of `table` with this row id was written; called after on_update for the same row.
  void (*on_row)(const char* table, std::int64_t rowid) = nullptr;
};

// Adds an observer for the life of the process (at most eight). Idempotent per observer value.
void add_change_observer(const ChangeObserver& observer);

// Reports a write of row `rowid` that no hook sees to the observers, as the update hook would:
// the vector extension replaces a stored vector in place through a blob handle, which fires none.
// Call it on the writing thread inside the transaction that wrote.
void note_write(const char* table, std::int64_t rowid);

// Puts the hooks on a connection not opened here (or opened before change tracking started).
// Idempotent. An automatic extension gives every other connection the update, commit and
// rollback hooks, but not the WAL hook, which SQLite takes for its checkpoint after it.
void track_changes(sqlite3* handle);

// A process-wide counter that moves after every commit of a write transaction by any connection
// of this process, once before the commit becomes visible and once after. Equal readings taken
// before two reads mean no write of this process committed between them.
std::uint64_t write_generation();

}  // namespace kestrova::db
