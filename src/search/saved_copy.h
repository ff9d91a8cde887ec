// The copy saved beside the library (search-copy.bin, its float file and its journal), the stamp
// file that says whether it is still current, and the thread that saves copies.
//
// What must stay true: a saved copy is loaded only while provably current. Before a commit that
// writes vectors can become visible, every process of this application either adds the ids it
// wrote to the saved copy's journal (which a start re-reads into the loaded copy) or clears the
// copy's token in the stamp, both durably; the database holds the token of the copy saved from
// it, so a library file restored or put in its place does not match. A copy is saved only when no
// vector was written since the stamp epoch read before its build read a row; its files are
// written and synced before its token goes into the database, and into the stamp last.
// Threads: the stamp is updated under an exclusive file lock (and this process's mutex) from the
// commit hooks of any writing thread; saves run one at a time on the saver's own thread; the exit
// waits for the save under way.
// Memory: a save holds the copy it writes until it is done; a load maps the copy's records and
// coarse halves in place (the kernel's page cache) and reads the fine halves as searches ask.
// Disk: from 20,000 vectors on, 1,180 bytes per vector and its float file (4,608 bytes per vector)
// until a later save replaces them; the journal holds at most 1,024 ids.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/change_log.h"
#include "search/vector_index.h"

struct sqlite3;

namespace kestrova::search::vector_index {

// The saved copy of a library beside its database file is only trusted while nothing could have
// changed a vector since it was saved. The hooks cannot write to the database, so the evidence
// lives in a small stamp file beside it, which every process of this application updates under a
// file lock before and after each commit that writes a vector: its epoch counts those commits,
// and its token names the saved copy that is still current (none once any such commit began).
// The token is cleared, and made durable, before the commit it answers for can be: a crash after
// that only costs a rebuild. The epoch also tells a process that another one wrote vectors
// (its own commits it accounts for as it makes them), so its copies in memory go too.
constexpr std::uint64_t kStampMagic = 0x31504d5453435346ULL;  // "FSCSTMP1"

using Token = std::array<std::uint8_t, 16>;

struct Stamp {
  std::uint64_t magic = kStampMagic;
  std::uint64_t epoch = 0;
  Token token{};
};

// The ids a saved copy's journal names: [0] images, [1] frames.
using JournalIds = std::array<std::vector<std::int64_t>, 2>;

// Saved copies smaller than this rebuild faster than they load.
extern std::atomic<std::size_t> g_save_from;

// The folder of `handle`'s main database file; empty when it has none.
std::string folder_of(sqlite3* handle);

// A commit writing vectors is about to happen (`written`: its rows) or has just happened (null) on
// `handle`. Before it, the saved copy either gets the ids in its journal or stops being current.
void stamp_vector_commit(sqlite3* handle, const Rows* written);

// Before a search: a vector write by another process since this one last looked makes its copies
// stale. Returns the epoch seen.
std::uint64_t check_other_writers(const std::string& folder);

// The stamp of `folder` as it is now (epoch 0 when there is none).
Stamp stamp_now(const std::string& folder);

// The saved copy of `db`'s library when it is provably current: the stamp still names it (no
// vector was written since it was saved, by any process of this application) and so does the
// database (it is the file the copy was saved from, not one restored or put in its place).
// `journal` gets the ids written since it was saved, which the copy does not have yet.
std::shared_ptr<Snapshot> load_saved_copy(db::Db& db, JournalIds& journal);

// Saves copy `s`, built from `database_file` at stamp epoch `epoch`, on the saver's thread; a newer
// copy replaces one still waiting.
void save_later(std::string database_file, std::shared_ptr<const Snapshot> s, std::uint64_t epoch);

}  // namespace kestrova::search::vector_index
