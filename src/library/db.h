// The library database: the one way to open, migrate and close `data.db`, and the small
// connection wrapper every module talks SQL through.
//
// Usage, the usual writer:
//
//   auto opened = db::open_library_database(services.library_dir);
//   if (!opened) return opened.error();
//   db::Db& conn = *opened;
//   try {
//     db::Transaction tx(conn);                       // BEGIN IMMEDIATE
//     auto insert = conn.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
//     insert.bind(1, int64_t{42}).bind(2, "text").run();
//     tx.commit();                                     // otherwise rolled back on scope exit
//   } catch (const db::Error& e) {
//     return db::to_app_error(e, "my_command", {}, "Failed to …", "There is …", kDefaultAction);
//   }
//   return db::close_database(std::move(conn));
//
// Inside a module, SQLite failures travel as `db::Error` exceptions (the SQLite message plus
// an optional context sentence); at the command boundary they become an AppError through
// `to_app_error`. Connections are never shared between threads; each operation opens its own.
//
// Opening `data.db` parses the whole schema and maps the file, which costs far more than most
// operations that follow. So a connection that is closed (or dropped) in good order is parked, and
// the next open of the same path and the same kind (read-write, or a reader) takes it back instead
// of opening anew. A reader kept this way also keeps its map of the file in place: a fresh one had
// to fault in again every page a query touched (85–100 ms for a page of a 5,000-member filter over
// 100,000 pictures, 11–20 ms on a kept reader). A hand-out is indistinguishable from a
// fresh open: nothing is left open or attached, the busy timeout and the pragmas (a reader's
// query_only among them) are applied again, the path still names the same file (device and
// inode), and a connection whose schema moved while it was parked (`PRAGMA schema_version`) is
// closed and a fresh one opened in its place. Callers keep the plain "open, use, close" shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova::db {

// A SQLite failure: the context sentence (when one was given) followed by SQLite's own message.
class Error : public std::runtime_error {
 public:
  Error(std::string message, int code = 1, int extended_code = 1)
      : std::runtime_error(std::move(message)), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }                    // SQLITE_BUSY, SQLITE_CONSTRAINT, …
  int extended_code() const { return extended_code_; }  // SQLITE_CONSTRAINT_UNIQUE, …
  bool is_busy() const;
  bool is_constraint() const;

 private:
  int code_;
  int extended_code_;
};

// Builds the AppError of a command from a database failure (logs it once, as every constructor).
AppError to_app_error(const Error& error, std::string_view method_name, ErrorMetadata metadata,
                      std::string_view log_message, std::string_view display_message,
                      std::string_view action = kDefaultAction);

class Db;

// One prepared statement. Statements come from Db::prepare and go back to the connection's
// cache when this object is destroyed (reset, bindings cleared). Parameters are 1-based,
// columns 0-based, as in SQLite. A Statement keeps a pointer to its Db: destroy it before the
// Db is moved or closed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Statement& bind_null(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances one row: true when a row is ready, false when the statement is done (it is then
  // reset, keeping its bindings, so it can be bound again and rerun).
  bool step();
  // Steps to completion, for statements that return no rows of interest. Returns changes().
  std::int64_t run();
  // Back to the start with the bindings kept (for re-running with new bindings, bind again).
  void reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // NULL reads as ""
  // The same without a copy: valid until the statement steps again or is reset.
  std::string_view column_text_view(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::optional<double> column_optional_double(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Statement(Db* owner, std::string sql, sqlite3_stmt* stmt) : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}
  void check_bind(int rc, int index);
  void release() noexcept;

  Db* owner_ = nullptr;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open connection and its cache of up to 16 prepared statements. Move-only; destroying it
// closes the connection and ignores any close error (close_database reports it instead).
class Db {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 16;

  explicit Db(sqlite3* handle);
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // A statement from the cache (or freshly prepared). Holds the statement until destroyed.
  Statement prepare(std::string_view sql);
  // Runs one or more statements without results ("PRAGMA …; CREATE …").
  void execute_batch(std::string_view sql);
  // Prepares (cached), binds the arguments in order, runs to completion; returns changes().
  template <typename... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bind_all(args...);
    return statement.run();
  }
  // First column of the first row, or nothing when there is no row.
  template <typename... Args>
  std::optional<std::int64_t> query_int64(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bind_all(args...);
    if (!statement.step()) return std::nullopt;
    return statement.column_optional_int64(0);
  }
  template <typename... Args>
  std::optional<std::string> query_text(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bind_all(args...);
    if (!statement.step()) return std::nullopt;
    return statement.column_optional_text(0);
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  bool autocommit() const;  // true when no transaction is open

  // Finalises every cached statement (the close would otherwise fail as busy).
  void flush_statement_cache();

  // The last SQLite failure on this connection, with a context sentence in front.
  [[noreturn]] void throw_last_error(std::string_view context) const;

  sqlite3* raw() const { return handle_; }
  // Hands the raw handle over to the caller; the Db no longer closes it (nor parks it).
  sqlite3* release_handle();

  // Where a connection of the library opener may be parked when it is closed: the path it was
  // opened by and the identity of the file behind it at that time.
  struct ParkingTicket {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t schema_version = 0;  // when the migrations were last found current
    bool read_only = false;           // opened by open_database_reader
  };
  // Also makes the change counters and the last rowid read as on a connection just opened.
  void set_parking_ticket(ParkingTicket ticket);

 private:
  friend class Statement;
  friend Result<void> close_database(Db db);
  void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;
  // Parks the connection when it is in a state a fresh open could have; false when it must close.
  bool park() noexcept;

  sqlite3* handle_ = nullptr;
  std::optional<ParkingTicket> ticket_;
  std::int64_t total_changes_base_ = 0;
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

enum class TransactionKind { Immediate, Deferred };

// BEGIN IMMEDIATE (or the connection's default deferred BEGIN) … COMMIT. Destroyed without
// commit() while the connection is still inside a transaction, it rolls back and ignores any
// error of the rollback.
class Transaction {
 public:
  explicit Transaction(Db& db, TransactionKind kind = TransactionKind::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

// The connection to the library's own database: `library_dir`/data.db through
// initialize_database. An empty `library_dir` means the relative directory "app_data".
Result<Db> open_library_database(const std::filesystem::path& library_dir);

// Opens (creating when missing) the database at `path` read-write, sets the busy timeout (5 s),
// foreign keys, synchronous NORMAL, the memory-map and page-cache sizes and WAL, and applies
// every missing migration in one BEGIN IMMEDIATE transaction. On an up-to-date database it
// opens no transaction and writes nothing. Failures carry operation "initialize_database".
Result<Db> initialize_database(const std::filesystem::path& path);

// A read-only (query_only) connection; creates nothing and applies no migration. Dropped or closed
// in good order it is parked for the next reader of the path (never for a writer). Throws
// db::Error "failed to open database reader at {path}: …" when the file cannot be opened.
Db open_database_reader(const std::filesystem::path& path);

// Finalises the cached statements and closes; a failed close is "close_database" /
// "Unable to close database". The connection is released either way. A library connection in
// good order is parked for the next open instead (see the top of this header).
Result<void> close_database(Db db);

// Folds the library's whole write-ahead log into data.db and cuts the log's file to nothing,
// waiting at most `wait` for the readers of older snapshots and a writer (of any process) to let
// go of it, and leaving the log as it is after that; new writers wait while it does. True when
// the log is empty now.
bool truncate_write_ahead_log(const std::filesystem::path& library_dir, std::chrono::milliseconds wait);

// Closes every parked connection (of every path). For tests and for code that is about to move,
// copy or delete a database file and wants no connection of this process left on it.
void close_parked_connections();

// How many connections (readers and read-write ones) are parked for `path` now (tests and benchmarks).
std::size_t parked_connection_count(const std::filesystem::path& path);

// Registers sqlite-vec as an automatic extension of this process (every later connection gets
// `vec0`). Loads `vec0.so` from the executable's directory, or from KESTROVA_VEC0_PATH when that
// is set. Idempotent; returns false (and logs once) when the library cannot be loaded.
bool register_vector_extension();

// Whether an image has a vector, asked of the vector table's row-id table (its rowid is the image
// id). Asking the vector table itself makes the extension fetch each vector through its chunk's
// overflow pages: at 100,000 images that read was most of a gallery page and of a rescan.
#define KESTROVA_SQL_IMAGE_VECTOR_IDS "SELECT rowid FROM image_embeddings_rowids"
#define KESTROVA_SQL_IMAGE_HAS_VECTOR(id) "EXISTS(SELECT 1 FROM image_embeddings_rowids WHERE rowid = " id ")"

// The vector tables' blob form: 32-bit floats, little-endian, no header (4608 bytes for 1152
// floats).
std::vector<std::uint8_t> vector_blob(const std::vector<float>& vector);

}  // namespace kestrova::db
