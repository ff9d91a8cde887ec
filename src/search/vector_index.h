// A process-wide, read-mostly f32 copy of the library's image and video-frame vectors, so a
// search scans contiguous memory instead of stepping through the vector tables' blocks.
//
// The vector tables stay the store of record. From install_vector_change_tracking on, the database
// layer's change hooks (on every connection of this process) tell the copy of each row written to
// a vector table, and it bumps a process-wide generation once the transaction commits or rolls
// back. A vector replaced in place fires no hook; its writer reports it (db::note_write). Each
// committed transaction leaves the ids it wrote in a change log, and the first search after it
// re-reads those rows alone into a new copy that shares every untouched block of vectors with the
// old one; only a change too large to apply by id (or one that names no rows) rebuilds the copy,
// reading the image vectors chunk by chunk from the table's own storage rather than row by row.
// A copy never outlives a commit its read did not see: the generation it is stamped with is read
// before that read begins, and the log keeps a transaction's ids until a copy stamped after its
// commit became visible exists. A database file replaced under the process (another device or
// inode at the same path) is a different copy.
//
// The copy holds each vector in a compact form, not its floats: one signed byte per component
// times a per-vector scale, with the exact norm of what that form leaves out. A scan over it gives
// every vector an interval that provably holds the distance the vector extension computes (the
// squared differences summed in 32-bit floats from the first component to the last, then a
// 32-bit square root): the query goes in as 16-bit integers with its own rounding norm, the
// integer dot product is exact, and the triangle inequality plus the worst-case rounding of the
// 32-bit sum widen the interval. A scan first takes every vector's interval from the high four
// bits of its bytes, which it keeps in memory, then the narrower one of the whole bytes for the
// vectors those leave in question; a nearest-first scan does both in one pass, reading a vector's
// low bits only while its coarse interval can still beat the running bound of the nearest, or,
// where the coarse intervals rule out almost none (vectors spread evenly around the query), taking
// both halves in one product. The searches then compute the exact distance of only the vectors
// whose interval the others' intervals cannot rule out (exact_distances) and decide with those,
// so every hit, order and cut-off is what a scan of the floats would give. The floats themselves
// sit in an unnamed file beside the library: the kernel's page cache holds them (or the disk,
// under memory pressure), and a search copies in only the vectors it reads. The kernel splits a
// large scan over up to sixteen threads, helpers kept for the process. The order of vectors in
// the copy is not the tables' order (a removed vector's place is taken by the last one); no
// result depends on it.
//
// Beside it sits the catalogue of the live assets a search can return (asset_catalogue.h).
//
// A copy built from the tables is also saved beside the library (search-copy.bin with its float
// file), so the next start of the application loads it, mapping its codes in place, instead of
// reading every vector. It is loaded only while provably current: every process of this
// application, before a commit that writes vectors can become visible, either adds the ids of
// those vectors to the saved copy's journal (which a start re-reads into the loaded copy) or, when
// they are too many or not known, clears the saved copy's token in a stamp file beside the
// library; both durably. The database holds the token of the copy saved from it, so a library
// file restored or put in its place does not match. The stamp's epoch
// counts those commits, which also tells a process that another one wrote vectors; its copies in
// memory are then rebuilt.
//
// Memory: 604 bytes per vector (100,000 images ≈ 60 MB, plus the same per video frame): its
// coarse halves and its record; and about 100 bytes per asset in the catalogue. A vector's fine
// halves (576 bytes) are on the heap only in the last, partial block and in the blocks a copy
// updated by id wrote (or everywhere when the disk takes no file); elsewhere they are in a file —
// the saved copy a start loaded, or one with no name beside the library that a build writes each
// block to as it fills — and mapped from there, so they are the kernel's cache (resident file
// pages, another 58 MB at 100,000 pictures once a search has read them), which it can let go under
// memory pressure. A loaded copy maps the saved file's coarse and fine halves. One copy is kept, for
// the file searched last; a stale copy is dropped before its successor is built and only one build
// runs at a time, so besides the current copy only the copies still held by searches in flight
// stay alive (and a copy updated by id shares all but its changed blocks with its predecessor). A
// build streams the tables' chunks and lets go of the database pages it mapped to read them.
// Disk: 4,608 bytes per vector in the float file (and 576 in a built copy's code file while the
// copy lives), plus each vector changed since the last build; past twice the live vectors a change
// rebuilds the copy instead, which starts a new file. A saved copy (from 20,000 vectors on) keeps
// 1,180 bytes per vector and its float file beside the library until a later save replaces them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/db.h"
#include "search/asset_catalogue.h"

struct sqlite3;

namespace kestrova::search::vector_index {

inline constexpr std::size_t kDimensions = 1152;

struct Frame {
  std::int64_t embedding_id = 0;
  std::int64_t video_id = 0;
  std::int64_t timestamp_ms = 0;
};

// Vectors per block: a change copies its block (1.2 MB), never the whole copy.
inline constexpr std::size_t kBlockVectors = 1024;

class FloatFile;

// A vector's compact form is one signed byte per component times a per-vector scale, kept as two
// halves of four bits each: `coarse` holds every byte's high half, `fine` its low half, packed two
// components to a byte (kPackedBytes per vector). The coarse half alone gives an interval; with
// the fine half it gives the byte's, several times narrower. The coarse halves are what a copy
// keeps in memory; the fine halves of a full block sit in a file and are read only for the vectors
// the coarse intervals leave in question.
inline constexpr std::size_t kPackedBytes = kDimensions / 2;

// What the compact form of one vector keeps besides its codes. The vector is `scale` × codes
// plus a remainder whose norm is at most `error`; `norm2` is the codes' exact squared norm;
// `coarse_error` and `coarse_norm2` are the same for the value the coarse half alone stands for.
// `exact_only` marks a vector the form cannot bound (a component not finite, or one so large that
// the 32-bit sum could overflow): its interval is [0, ∞]. `slot` is where its floats are in the
// copy's float file.
struct VectorCode {
  float scale = 0;
  float error = 0;
  float coarse_error = 0;
  std::int32_t norm2 = 0;
  std::int32_t coarse_norm2 = 0;
  std::uint32_t slot = 0;
  bool exact_only = false;
};

// A file of fine halves, mapped block by block where the kernel allows it (else read with pread):
// its pages are the kernel's cache, shared and clean, which it can let go under memory pressure
// and read back as a scan touches them; closed with the last block naming it.
struct CodeFile {
  explicit CodeFile(int descriptor) : fd(descriptor) {}
  ~CodeFile();
  CodeFile(const CodeFile&) = delete;
  CodeFile& operator=(const CodeFile&) = delete;
  int fd = -1;
};

struct CodeBlock {
  // Coarse halves: on the heap, or read in place from a loaded copy's map, which `map` keeps alive.
  std::vector<std::uint8_t> coarse;
  const std::uint8_t* coarse_mapped = nullptr;
  std::shared_ptr<const void> map;
  // Fine halves: on the heap, or, for a full block of a built or loaded copy, in `file` from
  // `offset` on (`fine` then stays empty), read in place from a map of that file where one could
  // be made (`fine_mapped`, kept alive by `fine_map`). A block is copied before it is written.
  std::vector<std::uint8_t> fine;
  std::shared_ptr<const CodeFile> file;
  std::uint64_t offset = 0;
  const std::uint8_t* fine_mapped = nullptr;
  std::shared_ptr<const void> fine_map;
  std::vector<VectorCode> meta;

  const std::uint8_t* coarse_data() const { return coarse_mapped ? coarse_mapped : coarse.data(); }
  // The fine halves in place (heap or map), or nullptr when they must be read from `file`.
  const std::uint8_t* fine_in_place() const {
    if (fine_mapped) return fine_mapped;
    return file ? nullptr : fine.data();
  }
  // The fine halves of the block's vectors [from, from + count): in place when on the heap or
  // mapped, else read into `buffer`. Throws db::Error when the file cannot be read.
  const std::uint8_t* fine_data(std::size_t from, std::size_t count, std::vector<std::uint8_t>& buffer) const;
};

// Compact vectors, kBlockVectors to a block; blocks are shared between copies and never written
// once a copy holding them is published. The floats of every vector are in `file`, which copies
// share and only append to, so a slot never changes once written.
struct VectorBlocks {
  std::vector<std::shared_ptr<CodeBlock>> blocks;
  std::size_t count = 0;
  std::shared_ptr<FloatFile> file;

  const std::uint8_t* coarse(std::size_t position) const {
    return blocks[position / kBlockVectors]->coarse_data() + (position % kBlockVectors) * kPackedBytes;
  }
  const VectorCode& meta(std::size_t position) const {
    return blocks[position / kBlockVectors]->meta[position % kBlockVectors];
  }
};

struct Snapshot {
  std::vector<std::int64_t> image_ids;
  VectorBlocks image_vectors;  // image_ids[p]'s vector at position p
  // Frames with a time row only (the search statements join the times).
  std::vector<Frame> frames;
  VectorBlocks frame_vectors;
};

// Every vector of the vector table `table` (a table of this schema with one vector column of
// kDimensions floats), read straight from the table's chunks: one 4.7 MB blob per 1,024 vectors
// front to back, where a read through the table fetches each vector on its own. `visit` gets each
// live row's id and vector (valid for the call only), in the table's storage order. False when the
// chunks are not laid out as expected; whatever was visited then is to be thrown away and the
// table read through its rows. Reads inside the caller's transaction, if any.
bool read_vector_chunks(db::Db& db, std::string_view table,
                        const std::function<void(std::int64_t rowid, const float* vector)>& visit);

// While one lives, `db` reads the library file through a memory map (1 GiB of it), for a read of
// the vector tables' chunks, which it reads whole: page by page through the connection's small
// page cache, a build or a plain statement's scan took many times longer. At its end the map is
// dropped, and the file's pages it held go with it. Declare it before the statements it serves.
class MappedReads {
 public:
  explicit MappedReads(db::Db& db);
  ~MappedReads();
  MappedReads(const MappedReads&) = delete;
  MappedReads& operator=(const MappedReads&) = delete;

 private:
  static constexpr std::int64_t kMappedBytes = 1073741824;
  db::Db& db_;
  std::int64_t was_ = -1;  // the size to restore, or -1: left as it was
};

// Registers the change hooks for every connection opened from now on. Idempotent.
void install_vector_change_tracking();

// The copy for `db`'s file, built (or rebuilt) when missing or stale. Throws db::Error.
std::shared_ptr<const Snapshot> snapshot_for(db::Db& db);

// The floats stored for picture `image_id`, read from the copy for `db`'s file (made or brought
// up to date as for a search): what its vector table holds, read without touching the table,
// whose module keeps statements on the connection that stop it from being parked for the next
// caller. Nothing when the copy holds no vector for it, or one it cannot bound (an invalid or
// non-finite vector): the table is to be read then. Throws db::Error.
std::optional<std::vector<float>> stored_image_vector(db::Db& db, std::int64_t image_id);

// Drops every copy (tests and the benchmark's cold runs).
void clear_vector_index();

// Whether the searches use the copy (default) or the plain statements only.
void set_vector_index_enabled(bool enabled);
// For tests: the copy's float file acts as on a disk that takes nothing more (its floats then
// stay in memory).
void refuse_vector_file_writes(bool refused);
bool vector_index_enabled();

// Where the copies' tables stood for this process's writes, taken before a read that is to be
// decided on the copies (the catalogue, its browse order and device counts, the vector copy).
struct WriteMark {
  std::uint64_t vectors = 0;
  std::uint64_t catalogue = 0;
  // The tables the membership filters read (groups, collections, people, duplicate sets); only
  // memberships_unchanged_since looks at it.
  std::uint64_t memberships = 0;
};
WriteMark write_mark();
// Whether no write of this process to the copies' tables was made, committed or under way since
// `mark`. Then a read the caller began after taking `mark`, and every copy handed out since, hold
// exactly the same commits: a page decided on the copies names only rows that read finds, and
// misses none. A copy is only ever marked as having seen a commit when the read it was made from
// began after that commit was visible; a caller whose read began earlier gets a copy read on a
// connection of its own.
bool unchanged_since(const WriteMark& mark);
// The same, and no write of this process to the membership filters' tables either: what was read
// from those tables in a read begun after `mark` is what a read begun now finds.
bool memberships_unchanged_since(const WriteMark& mark);

// While one lives, the read `db` begins next on this thread is known to begin after `mark` was
// taken: a copy made or brought up to date inside that read is read there and stamped with `mark`
// (what it holds is at least that), where it would otherwise be read on a connection of its own.
class ReadAfter {
 public:
  ReadAfter(db::Db& db, const WriteMark& mark);
  ~ReadAfter();
  ReadAfter(const ReadAfter&) = delete;
  ReadAfter& operator=(const ReadAfter&) = delete;

 private:
  sqlite3* handle_;
  WriteMark mark_;
};

// While one lives, the copies are off for the searches of this thread (vector_index_enabled()
// answers false): a search retried on the plain statements inside the read it began.
class PlainStatements {
 public:
  PlainStatements();
  ~PlainStatements();
  PlainStatements(const PlainStatements&) = delete;
  PlainStatements& operator=(const PlainStatements&) = delete;

 private:
  bool was_ = false;
};

// Whether a read of `db` would begin now: no transaction of it has read or written yet.
bool read_begins_now(db::Db& db);
// Begins the read of `db`'s open transaction, if it has not begun. Called before the check that
// the copies matched the read: an answer decided on the copies alone (an empty page, a filter no
// asset passes) reads no table, and the caller's next statement would otherwise begin the read
// after that check, holding commits the answer never saw.
void begin_read(db::Db& db);

// Whether `db`'s read is one a ReadAfter of this thread declared (a search inside another).
bool read_declared(db::Db& db);
// Logs that a search was decided on the plain statements because the library changed meanwhile.
void note_plain_retry();

// Runs `run`, a search decided on the copies, in one read that begins here (in the caller's
// transaction when it has not read yet), and keeps its answer when the copies matched that read;
// else once more in a fresh read when the transaction is its own, and then on the plain statements
// in the read it holds, which answer for that read alone. A caller whose read began before (the
// copies may hold commits it lacks) gets the plain statements at once, unless that read is one
// this runs inside.
template <typename Run>
auto in_one_read(db::Db& db, Run&& run) -> decltype(run()) {
  if (!vector_index_enabled() || read_declared(db)) return run();
  if (!read_begins_now(db)) {
    const PlainStatements plain;
    return run();
  }
  const bool own = db.autocommit();
  for (int attempt = 1;; ++attempt) {
    const WriteMark mark = write_mark();
    std::optional<db::Transaction> read;
    if (own) read.emplace(db, db::TransactionKind::Deferred);
    try {
      const ReadAfter begun(db, mark);
      auto out = run();
      begin_read(db);
      if (unchanged_since(mark)) {
        if (read) read->commit();
        return out;
      }
    } catch (const std::exception&) {
      // A hit the copies named that a commit took away: the answer of the read is still owed.
      if (unchanged_since(mark)) throw;
    }
    if (own && attempt < 2) continue;
    note_plain_retry();
    const PlainStatements plain;
    auto out = run();
    if (read) read->commit();
    return out;
  }
}

// How many copies this process built from the vector tables and how many it loaded from the copy
// saved beside the library.
struct CopyCounts {
  std::size_t built = 0;
  std::size_t loaded = 0;
};
CopyCounts copy_counts();
// Built copies of at least this many vectors are saved beside the library (tests lower it).
void save_copies_from(std::size_t vectors);
// Waits until the saves under way are done (tests and the benchmark).
void wait_for_saved_copies();
// The same, giving up at `until`; false when a save was still under way then. The exit waits
// with it: a process ended during a save loses the save and leaves its files half written.
bool wait_for_saved_copies(std::chrono::steady_clock::time_point until);
// Removes what saves ended by a kill left in the library directory: temporary copies, and float
// files the saved copy does not name. Only while no process of this application uses the
// library (at the start, once the library is claimed).
void remove_stale_copy_files(const std::filesystem::path& library_dir);
// A save leaves the library's disk at least 256 MiB free, or is not made; so does the float file
// a build writes (its floats then stay in memory).
// For tests: runs `hook` at the start of every save, on the saving thread (nullptr: none).
void set_before_save_for_tests(std::function<void()> hook);
// For tests: every disk reports `bytes` free (nullopt: the real figure).
void report_free_space_for_tests(std::optional<std::uint64_t> bytes);

// For tests: Σ query[i] × half[i] over the kDimensions half-bytes packed as a copy packs them,
// through the scan's kernel for this processor or, with `portable`, the one for processors
// without AVX2.
std::int64_t packed_half_dot_for_tests(const std::int16_t* query, const std::uint8_t* packed, bool portable);
// For tests: Σ query[i] × (16 × coarse[i] + fine[i]) over both halves packed as a copy packs
// them, through the kernel that reads both at once, for this processor or the portable one.
std::int64_t packed_whole_dot_for_tests(const std::int16_t* query, const std::uint8_t* coarse,
                                        const std::uint8_t* fine, bool portable);
// For tests: packs kDimensions half-bytes (each below 16) as a copy does.
std::vector<std::uint8_t> pack_halves_for_tests(const std::vector<std::uint8_t>& halves);

// The extension's L2 distance of two vectors of kDimensions floats.
float l2_distance(const float* a, const float* b);

// A query prepared for the compact scan.
struct CompactQuery {
  std::vector<std::int16_t> codes;  // kDimensions
  // The same codes in the order the AVX2 kernel over both halves takes them (kDimensions).
  std::vector<std::int16_t> whole_order;
  std::int64_t code_sum = 0;        // Σ codes
  double scale = 0;
  double error = 0;  // an upper bound of |query − scale × codes|
  double norm2 = 0;  // the query's squared norm
};
CompactQuery compact_query(const float* query);

// lower[i] ≤ l2_distance(query, v) ≤ upper[i] for the stored floats v of vectors position
// positions[i]; lower is never negative. From the coarse halves alone, which are in memory;
// `coarse_dots`, when given, gets each vector's dot of the query with its coarse halves, which
// distance_bounds then need not compute again.
void coarse_bounds(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                   std::size_t count, double* lower, double* upper, std::int32_t* coarse_dots = nullptr);
// The same from the whole codes, reading the fine halves where they are not in memory (a whole
// block in one read where many of its vectors are asked for). Throws db::Error when a file
// cannot be read.
void distance_bounds(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                     std::size_t count, double* lower, double* upper, const std::int32_t* coarse_dots = nullptr);

// The codes of the vectors at positions[0], …, positions[count − 1], in that order, as blocks of
// their own in memory (1,180 bytes a vector), for repeated passes over a filter's candidates
// spread through the copy: a pass over them reads one run of memory, where over the copy's
// scattered positions it read about as much as a pass over every vector. The floats stay where
// they are: each vector keeps its slot in the same float file. Throws db::Error when a file of fine
// halves cannot be read.
VectorBlocks gather_codes(const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count);

// Whether a distance passes a search's cut-off; monotonic: a distance that passes makes every
// smaller one pass.
using DistancePasses = bool (*)(double distance, double cutoff);

// The indices i, ascending, of every vector positions[i] that may be among the `nearest` nearest
// of those whose distance passes: its lower bound passes and is at most the `nearest`-th smallest
// upper bound of those whose upper bound passes. One pass over the codes, in slices over the
// scan's threads: a vector's fine halves are read only while its coarse interval can still beat
// the running bound the slices share (the `nearest`-th smallest upper bound found so far in any of
// them), unless the slice finds the coarse intervals ruling out too few to pay for their test;
// `lowers`, when given, gets each one's lower bound. Throws db::Error when a file cannot be read.
std::vector<std::uint32_t> nearest_reach(const CompactQuery& query, const VectorBlocks& vectors,
                                         const std::uint32_t* positions, std::size_t count, std::uint64_t nearest,
                                         DistancePasses passes, double cutoff, std::vector<double>* lowers = nullptr);

// out[i] = l2_distance(query, the stored floats of the vector at positions[i]). Throws db::Error
// when the float file cannot be read.
void exact_distances(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions,
                     std::size_t count, float* out);

// The same for the vectors that may be among the `nearest` nearest whose distance passes, with
// lowers[i] a lower bound of each one's distance, in the order the floats are best read in
// (nearest lower bound first): out[i] is NaN where the floats of positions[i] were not read,
// because `nearest` distances that pass and lie below lowers[i] were known by then. Every vector
// among the `nearest` nearest that pass (ties by anything) gets its distance. Throws db::Error when
// the float file cannot be read.
void nearest_exact(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions,
                   const double* lowers, std::size_t count, std::uint64_t nearest, DistancePasses passes,
                   double cutoff, float* out);

}  // namespace kestrova::search::vector_index
