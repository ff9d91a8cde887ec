#include "library/db.h"
#include "library/db_changes.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/crash_point.h"
#include "base/logging.h"
#include "library/db_migrations.h"

namespace kestrova::db {
namespace {

const std::shared_ptr<spdlog::logger>& db_logger() {
  static const auto logger = logging::module_logger("db");
  return logger;
}

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kInitMethod = "initialize_database";
constexpr std::string_view kDbIssue = "There is an issue with the database";
constexpr std::string_view kSetupIssue = "There is an issue with database setup";
constexpr std::string_view kRestart = "Please restart the application";

// Same on read-write and read-only connections: they change no result, only how much of the
// file (and of sqlite-vec's large vector blocks) stays in memory. The file is read, not mapped:
// through a map, every page a connection ever read stayed resident in this process, once per
// pooled connection, for as long as it lived (a gallery paged through 100,000 pictures held
// +139 to +265 MB that way after 1,000 pages). Each connection keeps a page cache of at most
// 4 MiB instead while it is used, so the pages a call reads again (the indexes' upper levels
// above all) are not read anew within it, and lets it go when parked; the rest is the kernel's
// file cache. The searches read the vectors from their own copy.
constexpr const char* kCachePragmas = "PRAGMA mmap_size = 0; PRAGMA cache_size = -4096;";

std::string sqlite_message(sqlite3* handle, int rc) {
  if (handle != nullptr) return sqlite3_errmsg(handle);
  return sqlite3_errstr(rc);
}

Error error_from(sqlite3* handle, int rc, std::string_view context) {
  std::string message = sqlite_message(handle, rc);
  int extended = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
  if (!context.empty()) message = fmt::format("{}: {}", context, message);
  return Error(std::move(message), rc & 0xff, extended);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

using VecInit = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

}  // namespace

bool Error::is_busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }
bool Error::is_constraint() const { return code_ == SQLITE_CONSTRAINT; }

AppError to_app_error(const Error& error, std::string_view method_name, ErrorMetadata metadata,
                      std::string_view log_message, std::string_view display_message,
                      std::string_view action) {
  return app_error_from_sqlite(error.what(), method_name, std::move(metadata), log_message,
                               display_message, action);
}

// --- Change tracking ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxObservers = 8;
std::mutex g_observers_mutex;
std::array<ChangeObserver, kMaxObservers> g_observers;
// Observers are only appended, and published by this count, so the hooks read them unlocked.
std::atomic<std::size_t> g_observer_count{0};
std::atomic<std::uint64_t> g_write_generation{1};

template <typename Call>
void each_observer(Call call) {
  const std::size_t n = g_observer_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) call(g_observers[i]);
}

void on_update(void*, int, const char*, const char* table, sqlite3_int64 rowid) {
  each_observer([&](const ChangeObserver& o) {
    if (o.on_update) o.on_update(table);
    if (o.on_row) o.on_row(table, rowid);
  });
}

int on_commit(void* handle) {
  g_write_generation.fetch_add(1);
  each_observer([&](const ChangeObserver& o) {
    if (o.on_commit) o.on_commit(static_cast<sqlite3*>(handle));
  });
  return 0;
}

void on_rollback(void*) {
  each_observer([](const ChangeObserver& o) {
    if (o.on_rollback) o.on_rollback();
  });
}

// Runs after every commit in WAL mode. Installing it replaces SQLite's automatic checkpoint
// hook, so it checkpoints at the same default threshold (1000 frames).
int on_wal_commit(void*, sqlite3* handle, const char* name, int frames) {
  g_write_generation.fetch_add(1);
  each_observer([&](const ChangeObserver& o) {
    if (o.on_committed) o.on_committed(handle);
  });
  if (frames >= 1000) sqlite3_wal_checkpoint(handle, name);
  return SQLITE_OK;
}

int auto_track(sqlite3* handle, char**, const void*) {
  track_changes(handle);
  return SQLITE_OK;
}

void start_change_tracking() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(auto_track)); });
}

bool same_observer(const ChangeObserver& a, const ChangeObserver& b) {
  return a.on_update == b.on_update && a.on_commit == b.on_commit && a.on_rollback == b.on_rollback &&
         a.on_committed == b.on_committed && a.on_row == b.on_row;
}

}  // namespace

void note_write(const char* table, std::int64_t rowid) { on_update(nullptr, SQLITE_UPDATE, "main", table, rowid); }

void add_change_observer(const ChangeObserver& observer) {
  start_change_tracking();
  std::lock_guard lock(g_observers_mutex);
  const std::size_t n = g_observer_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    if (same_observer(g_observers[i], observer)) return;
  }
  if (n == kMaxObservers) throw std::logic_error("too many database change observers");
  g_observers[n] = observer;
  g_observer_count.store(n + 1, std::memory_order_release);
}

void track_changes(sqlite3* handle) {
  sqlite3_update_hook(handle, on_update, nullptr);
  sqlite3_commit_hook(handle, on_commit, handle);
  sqlite3_rollback_hook(handle, on_rollback, nullptr);
  sqlite3_wal_hook(handle, on_wal_commit, nullptr);
}

std::uint64_t write_generation() { return g_write_generation.load(); }

bool register_vector_extension() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    // SQLite's memory statistics take one process-wide mutex on every allocation; opening a
    // connection parses the whole schema (thousands of allocations), so with the worker, the
    // persister and the commands opening connections at once that mutex is contended. Nothing
    // here reads the statistics. Only possible before SQLite initialises, hence first.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Every page cache, including the one of each short-lived ephemeral table a trigger's
    // IN (SELECT …) builds, would otherwise take one bulk block of pages up front and free it
    // at close. A block of that size at the top of the heap makes glibc give the memory back to
    // the kernel and take it again for the next statement: a collection edit of 100 images
    // spent most of its 400 ms in those system calls. Pages one by one cost nothing of the kind.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    std::filesystem::path path;
    if (const char* env = std::getenv("KESTROVA_VEC0_PATH"); env != nullptr && *env != '\0') {
      path = env;
    } else {
      path = executable_dir() / "vec0.so";
    }
    // Kept loaded for the life of the process: every later connection calls into it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      db_logger()->error("Failed to load the vector extension {}: {}", path.string(), dlerror());
      return;
    }
    auto init = reinterpret_cast<VecInit>(dlsym(library, "sqlite3_vec_init"));
    if (init == nullptr) {
      db_logger()->error("The vector extension {} has no sqlite3_vec_init", path.string());
      return;
    }
    registered = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)) == SQLITE_OK;
  });
  return registered;
}

// --- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  other.owner_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    sql_ = std::move(other.sql_);
    stmt_ = other.stmt_;
    other.owner_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (owner_ != nullptr) {
    owner_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) {
    throw error_from(sqlite3_db_handle(stmt_), rc, fmt::format("failed to bind parameter {}", index));
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT), index);
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Ready to be bound and run again; the bindings stay.
    sqlite3_reset(stmt_);
    return false;
  }
  sqlite3* handle = sqlite3_db_handle(stmt_);
  Error error = error_from(handle, rc, "");
  sqlite3_reset(stmt_);
  throw error;
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_text_view(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, column));
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::optional<double> Statement::column_optional_double(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_double(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// --- Db ----------------------------------------------------------------------------------------

Db::Db(sqlite3* handle) : handle_(handle) {}

Db::Db(Db&& other) noexcept
    : handle_(other.handle_),
      ticket_(std::move(other.ticket_)),
      total_changes_base_(other.total_changes_base_),
      cache_(std::move(other.cache_)) {
  other.handle_ = nullptr;
  other.ticket_.reset();
  other.cache_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (!park()) {
      flush_statement_cache();
      if (handle_ != nullptr) sqlite3_close_v2(handle_);
    }
    handle_ = other.handle_;
    ticket_ = std::move(other.ticket_);
    total_changes_base_ = other.total_changes_base_;
    cache_ = std::move(other.cache_);
    other.handle_ = nullptr;
    other.ticket_.reset();
    other.cache_.clear();
  }
  return *this;
}

Db::~Db() {
  if (park()) return;
  flush_statement_cache();
  // close_v2 defers the close while a statement outside the cache is still alive, so a
  // dropped connection never leaks and never fails.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Statement Db::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      std::string text = std::move(it->first);
      cache_.erase(it);
      return Statement(this, std::move(text), stmt);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) throw error_from(handle_, rc, "failed to prepare statement");
  if (stmt == nullptr) throw Error("failed to prepare statement: empty SQL");
  return Statement(this, std::string(sql), stmt);
}

void Db::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
  if (handle_ == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace_front(std::move(sql), stmt);
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

void Db::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error(detail, rc & 0xff, sqlite3_extended_errcode(handle_));
  }
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
std::int64_t Db::changes() const {
  // A handed-out connection still reports its previous user's last statement until it runs one.
  if (sqlite3_total_changes64(handle_) == total_changes_base_) return 0;
  return sqlite3_changes64(handle_);
}
std::int64_t Db::total_changes() const { return sqlite3_total_changes64(handle_) - total_changes_base_; }

void Db::set_parking_ticket(ParkingTicket ticket) {
  ticket_ = std::move(ticket);
  total_changes_base_ = sqlite3_total_changes64(handle_);
  sqlite3_set_last_insert_rowid(handle_, 0);
}
bool Db::autocommit() const { return sqlite3_get_autocommit(handle_) != 0; }

void Db::flush_statement_cache() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
}

void Db::throw_last_error(std::string_view context) const {
  throw error_from(handle_, sqlite3_errcode(handle_), context);
}

sqlite3* Db::release_handle() {
  flush_statement_cache();
  sqlite3* handle = handle_;
  handle_ = nullptr;
  ticket_.reset();
  return handle;
}

// --- Parked connections ------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxParkedPerPath = 8;
constexpr std::size_t kMaxParked = 16;
// The log's file keeps the size of its largest burst of writes unless a limit says otherwise:
// with one, a log that was checkpointed whole is cut back to it when writing starts over.
constexpr const char* kConnectionPragmas =
    "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864;";
// A reader's own settings; its cache sizes too, since nothing else resets them on a hand-out.
const std::string kReaderPragmas = std::string("PRAGMA query_only = ON; PRAGMA foreign_keys = ON; ") + kCachePragmas;

// The settings of a fresh open put back on a parked connection. Setting a flag by its pragma
// (foreign_keys, query_only) expires every statement the connection has prepared, even when the
// flag was already set, so every hand-out made its cached statements compile again at their next
// use: a sixth of a short queue job. The flags are set through the connection's own switch, or
// only when they are off, which expires nothing when nothing changes.
void restore_fresh_settings(Db& db, bool read_only) {
  int enforced = 0;
  if (sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enforced) != SQLITE_OK || enforced != 1) {
    db.throw_last_error("could not enforce foreign keys");
  }
  if (!read_only) {
    db.execute_batch("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864;");
    return;
  }
  bool query_only = false;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.raw(), "PRAGMA query_only", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      query_only = sqlite3_column_int(stmt, 0) != 0;
    }
    sqlite3_finalize(stmt);
  }
  if (!query_only) db.execute_batch("PRAGMA query_only = ON");
  db.execute_batch(kCachePragmas);
}

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct ParkedConnection {
  Db db;
  std::string path;
  FileIdentity identity;
  std::int64_t schema_version = 0;
  bool read_only = false;  // handed out to readers only, and a read-write one to writers only
};

// Most recently parked last. Connections leave the lot only under the lock and are closed
// outside it, since a close may checkpoint the WAL.
class ParkingLot {
 public:
  ~ParkingLot() {
    std::deque<ParkedConnection> closing;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closing.swap(parked_);
    }
  }

  // Keeps the newest connections: the oldest of the same path, then the oldest overall, close.
  void put(ParkedConnection connection) {
    std::deque<ParkedConnection> evicted;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        evicted.push_back(std::move(connection));
        return;
      }
      const auto same_kind = [&](const ParkedConnection& entry) {
        return entry.path == connection.path && entry.read_only == connection.read_only;
      };
      if (static_cast<std::size_t>(std::count_if(parked_.begin(), parked_.end(), same_kind)) >= kMaxParkedPerPath) {
        auto oldest = std::find_if(parked_.begin(), parked_.end(), same_kind);
        evicted.push_back(std::move(*oldest));
        parked_.erase(oldest);
      }
      parked_.push_back(std::move(connection));
      while (parked_.size() > kMaxParked) {
        evicted.push_back(std::move(parked_.front()));
        parked_.pop_front();
      }
    }
  }

  std::optional<ParkedConnection> take(const std::string& path, bool read_only) {
    std::lock_guard lock(mutex_);
    for (auto it = parked_.rbegin(); it != parked_.rend(); ++it) {
      if (it->path != path || it->read_only != read_only) continue;
      ParkedConnection taken = std::move(*it);
      parked_.erase(std::next(it).base());
      return taken;
    }
    return std::nullopt;
  }

  std::size_t count(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : parked_) n += entry.path == path ? 1 : 0;
    return n;
  }

  void clear() {
    std::deque<ParkedConnection> closing;
    std::lock_guard lock(mutex_);
    closing.swap(parked_);
  }

 private:
  std::mutex mutex_;
  std::deque<ParkedConnection> parked_;
  bool closed_ = false;
};

ParkingLot& parking_lot() {
  static ParkingLot lot;
  return lot;
}

bool is_broken(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

// A parked connection for `path` of the kind asked for that can stand in for a fresh open, or nothing.
std::optional<Db> take_parked(const std::string& path, bool read_only) {
  auto identity = identity_of(path);
  if (!identity) return std::nullopt;
  while (auto parked = parking_lot().take(path, read_only)) {
    // Anything that fails below closes the connection as `parked` goes out of scope.
    if (parked->identity != *identity) continue;
    Db& db = parked->db;
    if (!db.autocommit()) continue;
    try {
      if (sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs) != SQLITE_OK) continue;
      if (db.query_int64("PRAGMA schema_version").value_or(-1) != parked->schema_version) continue;
      restore_fresh_settings(db, read_only);
    } catch (const Error&) {
      continue;
    }
    db.set_parking_ticket(
        Db::ParkingTicket{path, identity->device, identity->inode, parked->schema_version, read_only});
    return std::move(db);
  }
  return std::nullopt;
}

}  // namespace

bool Db::park() noexcept {
  if (handle_ == nullptr || !ticket_) return false;
  ParkingTicket ticket = std::move(*ticket_);
  ticket_.reset();
  try {
    if (is_broken(sqlite3_extended_errcode(handle_))) return false;
    // A statement still held by a caller keeps the connection busy; it closes once that goes.
    std::size_t live = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle_, nullptr); s != nullptr; s = sqlite3_next_stmt(handle_, s)) ++live;
    if (live != cache_.size()) return false;
    if (!autocommit()) {
      sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!autocommit()) return false;
    }
    // Attached databases and temporary objects would outlive the caller that made them.
    if (sqlite3_db_name(handle_, 2) != nullptr) return false;
    if (query_int64("SELECT EXISTS(SELECT 1 FROM temp.sqlite_master)").value_or(1) != 0) return false;
    auto identity = identity_of(ticket.path);
    if (!identity || *identity != FileIdentity{ticket.device, ticket.inode}) return false;
    // A schema changed through this very connection counts as moved too: the migrations were
    // only found current for the schema it was handed out with.
    auto schema_version = query_int64("PRAGMA schema_version");
    if (!schema_version || *schema_version != ticket.schema_version) return false;
    if (sqlite3_stricmp(query_text("PRAGMA journal_mode").value_or("").c_str(), "wal") != 0) return false;
    // A parked connection keeps no page cache: sixteen of them could hold 4 MiB each (a window just
    // started held 5 to 6 MiB that way), a write between two uses empties a connection's cache
    // anyway, and the pages a later call reads come from the system's file cache.
    sqlite3_db_release_memory(handle_);
    parking_lot().put(
        ParkedConnection{std::move(*this), std::move(ticket.path), *identity, *schema_version, ticket.read_only});
    return true;
  } catch (...) {
    return false;
  }
}

void close_parked_connections() { parking_lot().clear(); }

std::size_t parked_connection_count(const std::filesystem::path& path) { return parking_lot().count(path.native()); }

// --- Transaction -------------------------------------------------------------------------------

Transaction::Transaction(Db& db, TransactionKind kind) : db_(db) {
  db_.execute_batch(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (done_ || db_.raw() == nullptr || db_.autocommit()) return;
  sqlite3_exec(db_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.execute_batch("COMMIT");
  done_ = true;
}

// --- Opening and closing -----------------------------------------------------------------------

namespace {

struct StepFailure {
  std::string log_message;
  std::string display;
  std::string action;
  ErrorMetadata metadata;
};

AppError init_error(const Error& cause, const StepFailure& step) {
  return app_error_from_sqlite(cause.what(), kInitMethod, step.metadata, step.log_message, step.display,
                               step.action);
}

StepFailure db_step(std::string log_message) {
  return StepFailure{std::move(log_message), std::string(kDbIssue), std::string(kDefaultAction), {}};
}

constexpr const char* kNamesQuery = "SELECT name FROM migrations";

// Step 7 and 10: the applied names. The three failure texts differ by where it failed.
std::set<std::string> read_applied_names(Db& db, const StepFailure& prepare_failure,
                                         const StepFailure& run_failure, const StepFailure& row_failure,
                                         const StepFailure* column_failure, std::optional<StepFailure>& failed) {
  std::set<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  if (int rc = sqlite3_prepare_v2(db.raw(), kNamesQuery, -1, &stmt, nullptr); rc != SQLITE_OK) {
    failed = prepare_failure;
    db.throw_last_error("");
  }
  bool first = true;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      failed = first ? run_failure : row_failure;
      Error error = error_from(db.raw(), rc, "");
      sqlite3_finalize(stmt);
      throw error;
    }
    first = false;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (text == nullptr) {
      if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) {
        failed = column_failure != nullptr ? *column_failure : row_failure;
        sqlite3_finalize(stmt);
        throw Error("invalid column type Null for the migration name");
      }
      continue;
    }
    names.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return names;
}

}  // namespace

namespace {

Result<Db> open_fresh(const std::filesystem::path& path) {
  const std::string& text = path.native();
  sqlite3* handle = nullptr;
  int rc = SQLITE_CANTOPEN;
  if (text.find('\0') == std::string::npos) {
    rc = sqlite3_open_v2(text.c_str(), &handle,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    Error cause = error_from(handle, rc, "");
    if (handle != nullptr) sqlite3_close_v2(handle);
    return init_error(cause, StepFailure{"Failed to open database", "There is an issue with the database file",
                                         std::string(kDefaultAction), {}});
  }
  // Again here although the automatic extension installed them: SQLite sets its own WAL hook
  // (the automatic checkpoint) after the automatic extensions ran.
  track_changes(handle);
  Db db(handle);
  std::optional<StepFailure> failed;
  int applied_count = 0;
  try {
    if (sqlite3_busy_timeout(handle, kBusyTimeoutMs) != SQLITE_OK) {
      failed = db_step("Failed to configure database busy timeout");
      db.throw_last_error("");
    }
    failed = db_step("Failed to configure database connection");
    db.execute_batch(std::string(kConnectionPragmas) + " " + kCachePragmas);

    failed = db_step("Failed to read database journal mode");
    std::string mode = db.query_text("PRAGMA journal_mode").value_or("");
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
      failed = db_step("Failed to enable database WAL mode");
      // The switch needs the file to itself and SQLite answers "locked" at once, without the
      // busy handler, while another first open holds it: retry for as long as the busy timeout.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
      for (;;) {
        try {
          db.prepare("PRAGMA journal_mode = WAL").run();
          break;
        } catch (const Error& e) {
          if (!e.is_busy() || std::chrono::steady_clock::now() >= give_up) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    failed = db_step("Failed to inspect database migrations");
    bool has_table = db.query_int64(
                           "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'migrations')")
                         .value_or(0) != 0;
    if (!has_table) {
      failed = db_step("Failed to create migrations table");
      db.execute_batch(
          "CREATE TABLE IF NOT EXISTS migrations ("
          "name TEXT PRIMARY KEY, applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    }

    const StepFailure column_failure = db_step("Failed to get migration name");
    auto applied = read_applied_names(db, db_step("Failed to prepare migrations query"),
                                      db_step("Failed to execute migrations query"),
                                      db_step("Failed to read migration row"), &column_failure, failed);
    const auto& list = migration_list();
    bool current = true;
    for (const auto& migration : list) {
      if (!applied.contains(std::string(migration.name))) {
        current = false;
        break;
      }
    }
    failed.reset();
    if (current) return db;

    failed = db_step("Failed to start migrations transaction");
    Transaction tx(db);
    applied = read_applied_names(db, db_step("Failed to refresh migrations inside transaction"),
                                 db_step("Failed to query migrations inside transaction"),
                                 db_step("Failed to read migrations inside transaction"), nullptr, failed);
    bool backfill_due = false;
    for (const auto& migration : list) {
      std::string name(migration.name);
      if (applied.contains(name)) continue;
      ErrorMetadata metadata{{"migration", name}};
      failed = StepFailure{fmt::format("Failed to apply migration '{}'", name), std::string(kSetupIssue),
                           std::string(kRestart), metadata};
      db.execute_batch(migration.sql);
      if (name == "067_cloud_source_replicas") {
        try {
          install_cloud_replica_fence(db);
        } catch (const Error& e) {
          failed.reset();
          return app_error_from_context_error(e.what(), kInitMethod, metadata, "Failed to install cloud replica fence",
                                              kSetupIssue, kRestart);
        }
      }
      failed = StepFailure{fmt::format("Failed to record migration '{}'", name), std::string(kSetupIssue),
                           std::string(kRestart), metadata};
      db.execute("INSERT INTO migrations (name) VALUES (?1)", name);
      db_logger()->info("Applied migration: {}", name);
      ++applied_count;
      if (name == "040_cross_device_index") backfill_due = true;
    }
    if (backfill_due) {
      failed = StepFailure{"Failed to initialize stable device and media identities", std::string(kSetupIssue),
                           std::string(kRestart), {}};
      backfill_stable_identities(db);
    }
    crash_point::reach("migrations.before_commit");
    failed = StepFailure{"Failed to commit migrations transaction", std::string(kSetupIssue), std::string(kRestart),
                         {{"applied_count", std::to_string(applied_count)}}};
    tx.commit();
  } catch (const Error& e) {
    // The Transaction guard has rolled back by now; the connection closes as `db` goes.
    StepFailure step = failed.value_or(db_step("Failed to configure database connection"));
    return init_error(e, step);
  }
  if (applied_count > 0) db_logger()->info("Applied {} migrations", applied_count);
  return db;
}

}  // namespace

Result<Db> initialize_database(const std::filesystem::path& path) {
  register_vector_extension();
  start_change_tracking();
  if (auto parked = take_parked(path.native(), false)) return std::move(*parked);
  auto opened = open_fresh(path);
  if (opened.ok()) {
    auto identity = identity_of(path.native());
    std::optional<std::int64_t> schema_version;
    try {
      schema_version = opened->query_int64("PRAGMA schema_version");
    } catch (const Error&) {
      // Such a connection is simply never parked.
    }
    if (identity && schema_version) {
      opened->set_parking_ticket(
          Db::ParkingTicket{path.native(), identity->device, identity->inode, *schema_version});
    }
  }
  return opened;
}

Result<Db> open_library_database(const std::filesystem::path& library_dir) {
  std::filesystem::path dir = library_dir.empty() ? std::filesystem::path("app_data") : library_dir;
  return initialize_database(dir / "data.db");
}

bool truncate_write_ahead_log(const std::filesystem::path& library_dir, std::chrono::milliseconds wait) {
  const std::filesystem::path dir = library_dir.empty() ? std::filesystem::path("app_data") : library_dir;
  std::error_code ec;
  if (std::filesystem::file_size(dir / "data.db-wal", ec) == 0 || ec) return true;
  auto opened = open_library_database(dir);
  if (!opened.ok()) return false;
  Db db = std::move(opened.value());
  sqlite3_busy_timeout(db.raw(), static_cast<int>(wait.count()));
  const int rc = sqlite3_wal_checkpoint_v2(db.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Parked again: it must behave as a fresh connection does.
  sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs);
  (void)close_database(std::move(db));
  return rc == SQLITE_OK;
}

Db open_database_reader(const std::filesystem::path& path) {
  register_vector_extension();
  start_change_tracking();
  if (auto parked = take_parked(path.native(), true)) return std::move(*parked);
  sqlite3* handle = nullptr;
  const std::string& text = path.native();
  int rc = SQLITE_CANTOPEN;
  if (text.find('\0') == std::string::npos) rc = sqlite3_open_v2(text.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    Error cause = error_from(handle, rc, fmt::format("failed to open database reader at {}", path.string()));
    if (handle != nullptr) sqlite3_close_v2(handle);
    throw cause;
  }
  track_changes(handle);
  Db db(handle);
  if (int busy = sqlite3_busy_timeout(handle, kBusyTimeoutMs); busy != SQLITE_OK) throw error_from(handle, busy, "");
  db.execute_batch(kReaderPragmas);
  auto identity = identity_of(text);
  std::optional<std::int64_t> schema_version;
  try {
    schema_version = db.query_int64("PRAGMA schema_version");
  } catch (const Error&) {
    // Such a reader is simply never parked.
  }
  if (identity && schema_version) {
    db.set_parking_ticket(Db::ParkingTicket{text, identity->device, identity->inode, *schema_version, true});
  }
  return db;
}

Result<void> close_database(Db db) {
  if (db.park()) return {};
  db.flush_statement_cache();
  sqlite3* handle = db.release_handle();
  if (handle == nullptr) return {};
  int rc = sqlite3_close(handle);
  if (rc == SQLITE_OK) return {};
  Error cause = error_from(handle, rc, "");
  // Statements outside the cache still hold the connection: let SQLite close it once they go.
  sqlite3_close_v2(handle);
  return to_app_error(cause, "close_database", {}, "Failed to close database", "Unable to close database",
                      kDefaultAction);
}

std::vector<std::uint8_t> vector_blob(const std::vector<float>& vector) {
  std::vector<std::uint8_t> out(vector.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
      for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return out;
}

}  // namespace kestrova::db
