#include "search/saved_copy.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "library/db.h"
#include "search/copy_files.h"

namespace kestrova::search::vector_index {

namespace {

constexpr const char* kStampName = "search-copy.stamp";
constexpr const char* kCopyName = "search-copy.bin";
constexpr const char* kTokenKey = "search_copy_token";
// The ids of the vectors written since the copy was saved, which a start re-reads into the loaded
// copy; past this many a start rebuilds instead (each id is a read through the vector table).
constexpr const char* kJournalName = "search-copy.journal";
constexpr std::size_t kMaxJournalIds = 1024;

bool empty_token(const Token& t) {
  return std::all_of(t.begin(), t.end(), [](std::uint8_t b) { return b == 0; });
}

std::string token_text(const Token& t) {
  std::string out;
  for (const std::uint8_t b : t) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string folder_of(sqlite3* handle) {
  const char* file = handle ? sqlite3_db_filename(handle, "main") : nullptr;
  if (!file || !*file) return {};
  return std::filesystem::path(file).parent_path().string();
}

namespace {

class StampFiles {
 public:
  // Runs `change` on the stamp of `folder` under an exclusive lock and writes it back; `durable`
  // asks for the write to reach the disk before returning. False when the stamp cannot be used.
  template <typename Change>
  bool update(const std::string& folder, Change change) {
    std::lock_guard lock(mutex_);
    const int fd = open_locked(folder);
    if (fd < 0) return false;
    Stamp stamp = read(fd);
    const bool durable = change(stamp, known_[folder]);
    bool ok = ::pwrite(fd, &stamp, sizeof stamp, 0) == static_cast<ssize_t>(sizeof stamp);
    if (ok && durable) ok = ::fdatasync(fd) == 0;
    ::flock(fd, LOCK_UN);
    return ok;
  }

  // The journal of `folder`'s saved copy (-1 when it cannot be opened); only inside `update` or
  // `look`, whose lock covers it too.
  int journal_locked(const std::string& folder) {
    auto it = journals_.find(folder);
    if (it == journals_.end()) {
      const std::string path = (std::filesystem::path(folder) / kJournalName).string();
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return -1;
      it = journals_.emplace(folder, fd).first;
    }
    return it->second;
  }

  // The stamp of `folder` as it is now (a zero stamp when there is none), and this process's own
  // account of its epoch.
  template <typename Look>
  void look(const std::string& folder, Look look) {
    std::lock_guard lock(mutex_);
    const int fd = open_locked(folder, LOCK_SH);
    if (fd < 0) {
      Stamp none;
      none.magic = 0;
      look(none, known_[folder]);
      return;
    }
    const Stamp stamp = read(fd);
    ::flock(fd, LOCK_UN);
    look(stamp, known_[folder]);
  }

 private:
  int open_locked(const std::string& folder, int how = LOCK_EX) {
    auto it = fds_.find(folder);
    if (it == fds_.end()) {
      const std::string path = (std::filesystem::path(folder) / kStampName).string();
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return -1;
      it = fds_.emplace(folder, fd).first;
    }
    while (::flock(it->second, how) != 0) {
      if (errno != EINTR) return -1;
    }
    return it->second;
  }

  static Stamp read(int fd) {
    Stamp stamp;
    if (::pread(fd, &stamp, sizeof stamp, 0) != static_cast<ssize_t>(sizeof stamp) || stamp.magic != kStampMagic) {
      stamp = Stamp{};
    }
    return stamp;
  }

  std::mutex mutex_;
  std::map<std::string, int> fds_;
  std::map<std::string, int> journals_;
  // Per folder: the epoch this process has accounted for, once it has looked.
  std::map<std::string, std::optional<std::uint64_t>> known_;
};

StampFiles g_stamps;

// The journal: the token of the saved copy it belongs to, then (list, id) pairs, list 0 for
// images and 1 for frames. A journal naming another token is empty for the copy saved now: any
// write since that copy was saved would have started the journal anew.
struct JournalEntry {
  std::int64_t list = 0;
  std::int64_t id = 0;
};

// Adds the ids `written` to the journal of the copy saved as `token`, on disk before it returns;
// false when the copy cannot be kept up by ids (too many, rows not named, or no journal).
bool journal_ids(int fd, const Token& token, const Rows& written) {
  if (fd < 0 || written.whole || !written.ids[2].empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  auto size = static_cast<std::size_t>(st.st_size);
  Token head{};
  if (size < sizeof head || ::pread(fd, head.data(), sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      head != token || (size - sizeof head) % sizeof(JournalEntry) != 0) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, token.data(), sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
      return false;
    }
    size = sizeof head;
  }
  std::vector<JournalEntry> added;
  for (std::int64_t list = 0; list < 2; ++list) {
    for (const std::int64_t id : written.ids[static_cast<std::size_t>(list)]) added.push_back({list, id});
  }
  if ((size - sizeof head) / sizeof(JournalEntry) + added.size() > kMaxJournalIds) return false;
  const auto bytes = static_cast<ssize_t>(added.size() * sizeof(JournalEntry));
  if (::pwrite(fd, added.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(size)) != bytes) return false;
  return ::fdatasync(fd) == 0;
}

// The ids journalled for the copy saved as `token`; nullopt when the journal cannot be read.
std::optional<JournalIds> read_journal(int fd, const Token& token) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  Token head{};
  if (size < sizeof head || ::pread(fd, head.data(), sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      head != token) {
    return JournalIds{};
  }
  if ((size - sizeof head) % sizeof(JournalEntry) != 0) return std::nullopt;
  std::vector<JournalEntry> entries((size - sizeof head) / sizeof(JournalEntry));
  const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(JournalEntry));
  if (::pread(fd, entries.data(), static_cast<std::size_t>(bytes), sizeof head) != bytes) return std::nullopt;
  JournalIds ids;
  for (const auto& e : entries) {
    if (e.list != 0 && e.list != 1) return std::nullopt;
    ids[static_cast<std::size_t>(e.list)].push_back(e.id);
  }
  return ids;
}

}  // namespace

// A commit writing vectors is about to happen (`written`: its rows) or has just happened (null) on
// `handle`. Before it, the saved copy either gets the ids in its journal or stops being current.
void stamp_vector_commit(sqlite3* handle, const Rows* written) {
  const std::string folder = folder_of(handle);
  if (folder.empty()) return;
  const bool stamped = g_stamps.update(folder, [&](Stamp& stamp, std::optional<std::uint64_t>& known) {
    if (known && stamp.epoch != *known) force_rebuild();
    ++stamp.epoch;
    known = stamp.epoch;
    if (!written || empty_token(stamp.token)) return false;
    if (journal_ids(g_stamps.journal_locked(folder), stamp.token, *written)) return false;
    stamp.token = Token{};
    return true;
  });
  // No stamp to clear: the saved copy, if any, goes instead.
  if (!stamped && written) ::unlink((std::filesystem::path(folder) / kCopyName).c_str());
}

// Before a search: a vector write by another process since this one last looked makes its copies
// stale. Returns the epoch seen.
std::uint64_t check_other_writers(const std::string& folder) {
  std::uint64_t seen = 0;
  g_stamps.look(folder, [&](const Stamp& stamp, std::optional<std::uint64_t>& known) {
    if (known && stamp.epoch != *known) force_rebuild();
    known = stamp.epoch;
    seen = stamp.epoch;
  });
  return seen;
}

namespace {

// The saved copy: a header, the image ids, the frames, the images' and then the frames' code
// records, their coarse halves and, last, their fine halves, in this machine's layout; its floats
// are in the float file named after its token. A start maps the whole file and reads the codes
// in place. A file of another layout — another version of this one
// included, such as the copies that kept whole bytes — is never read (its header says so); the
// copy is built anew and saved in this layout.
struct CopyHeader {
  std::array<char, 8> magic{'K', 'S', 'C', 'O', 'P', 'Y', '0', '2'};
  std::uint32_t dimensions = kDimensions;
  std::uint32_t code_record_bytes = sizeof(VectorCode);
  Token token{};
  std::uint64_t images = 0;
  std::uint64_t frames = 0;
  std::uint64_t float_slots = 0;
};

std::string floats_name(const Token& token) { return fmt::format("search-copy-{}.floats", token_text(token)); }

bool write_all(int fd, const void* data, std::size_t bytes) {
  const auto* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t bytes) {
  auto* at = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::read(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_records(int fd, const VectorBlocks& v) {
  for (const auto& block : v.blocks) {
    if (!write_all(fd, block->meta.data(), block->meta.size() * sizeof(VectorCode))) return false;
  }
  return true;
}

bool write_coarse(int fd, const VectorBlocks& v) {
  for (const auto& block : v.blocks) {
    if (!write_all(fd, block->coarse_data(), block->meta.size() * kPackedBytes)) return false;
  }
  return true;
}

bool write_fine(int fd, const VectorBlocks& v) {
  std::vector<std::uint8_t> buffer;
  for (const auto& block : v.blocks) {
    try {
      if (!write_all(fd, block->fine_data(0, block->meta.size(), buffer), block->meta.size() * kPackedBytes)) return false;
    } catch (const db::Error&) {
      return false;
    }
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Saved copies smaller than this rebuild faster than they load.
std::atomic<std::size_t> g_save_from{20000};

Stamp stamp_now(const std::string& folder) {
  Stamp now;
  g_stamps.look(folder, [&](const Stamp& stamp, std::optional<std::uint64_t>&) { now = stamp; });
  return now;
}

// The saved copy of `db`'s library when it is provably current: the stamp still names it (no
// vector was written since it was saved, by any process of this application) and so does the
// database (it is the file the copy was saved from, not one restored or put in its place).
// `journal` gets the ids written since it was saved, which the copy does not have yet.
std::shared_ptr<Snapshot> load_saved_copy(db::Db& db, JournalIds& journal) {
  const std::string folder = folder_of(db.raw());
  if (folder.empty()) return nullptr;
  Stamp stamp;
  std::optional<JournalIds> written;
  g_stamps.look(folder, [&](const Stamp& now, std::optional<std::uint64_t>&) {
    stamp = now;
    if (!empty_token(now.token)) written = read_journal(g_stamps.journal_locked(folder), now.token);
  });
  if (stamp.magic != kStampMagic || empty_token(stamp.token) || !written) return nullptr;
  journal = std::move(*written);
  Fd copy{::open((std::filesystem::path(folder) / kCopyName).c_str(), O_RDONLY | O_CLOEXEC)};
  CopyHeader header;
  if (copy.fd < 0 || !read_all(copy.fd, &header, sizeof header) || header.magic != CopyHeader{}.magic ||
      header.dimensions != kDimensions || header.code_record_bytes != sizeof(VectorCode) || header.token != stamp.token) {
    return nullptr;
  }
  try {
    if (db.query_text("SELECT value FROM app_settings WHERE key = ?1", kTokenKey) != token_text(header.token)) {
      return nullptr;
    }
  } catch (const db::Error&) {
    return nullptr;
  }
  const int floats = ::open((std::filesystem::path(folder) / floats_name(header.token)).c_str(), O_RDONLY | O_CLOEXEC);
  if (floats < 0) return nullptr;
  struct stat st {};
  if (::fstat(floats, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < header.float_slots * kDimensions * sizeof(float)) {
    ::close(floats);
    return nullptr;
  }
  // The coarse and fine halves are read in place from a map of the file (its pages are the
  // kernel's page cache, shared and never copied); the rest is copied out.
  const std::uint64_t images = header.images, frames = header.frames;
  if (images > (1ULL << 32) || frames > (1ULL << 32)) {
    ::close(floats);
    return nullptr;
  }
  const std::uint64_t vectors = images + frames;
  const std::uint64_t mapped_size =
      sizeof header + images * sizeof(std::int64_t) + frames * sizeof(Frame) + vectors * (sizeof(VectorCode) + kPackedBytes);
  const std::uint64_t size = mapped_size + vectors * kPackedBytes;
  if (::fstat(copy.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) {
    ::close(floats);
    return nullptr;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, copy.fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(floats);
    return nullptr;
  }
  std::shared_ptr<const void> map(mapped, [size](const void* at) { ::munmap(const_cast<void*>(at), size); });
  auto codes = std::make_shared<CodeFile>(std::exchange(copy.fd, -1));
  const char* at = static_cast<const char*>(mapped) + sizeof header;
  const char* file_name = sqlite3_db_filename(db.raw(), "main");
  auto file = std::make_shared<FloatFile>(file_name ? file_name : "", floats, header.float_slots);
  auto s = std::make_shared<Snapshot>();
  s->image_vectors.file = s->frame_vectors.file = file;
  auto take = [&](void* to, std::uint64_t bytes) {
    std::memcpy(to, at, bytes);
    at += bytes;
  };
  s->image_ids.resize(images);
  take(s->image_ids.data(), images * sizeof(std::int64_t));
  s->frames.resize(frames);
  take(s->frames.data(), frames * sizeof(Frame));
  auto records = [&](std::uint64_t count, VectorBlocks& v) {
    for (std::uint64_t from = 0; from < count; from += kBlockVectors) {
      auto block = std::make_shared<CodeBlock>();
      block->meta.resize(std::min<std::uint64_t>(kBlockVectors, count - from));
      take(block->meta.data(), block->meta.size() * sizeof(VectorCode));
      for (const auto& m : block->meta) {
        if (m.slot >= header.float_slots) return false;
      }
      v.blocks.push_back(std::move(block));
    }
    v.count = count;
    return true;
  };
  if (!records(images, s->image_vectors) || !records(frames, s->frame_vectors)) return nullptr;
  for (VectorBlocks* v : {&s->image_vectors, &s->frame_vectors}) {
    for (auto& block : v->blocks) {
      block->coarse_mapped = reinterpret_cast<const std::uint8_t*>(at);
      block->map = map;
      at += block->meta.size() * kPackedBytes;
    }
  }
  std::uint64_t fine_at = mapped_size;
  for (VectorBlocks* v : {&s->image_vectors, &s->frame_vectors}) {
    for (auto& block : v->blocks) {
      block->file = codes;
      block->offset = fine_at;
      block->fine_mapped = static_cast<const std::uint8_t*>(mapped) + fine_at;
      block->fine_map = map;
      fine_at += block->meta.size() * kPackedBytes;
    }
  }
  return s;
}

namespace {

std::mutex g_before_save_mutex;
std::function<void()> g_before_save;

std::function<void()> before_save_hook() {
  std::lock_guard lock(g_before_save_mutex);
  return g_before_save;
}

// Saves a copy built from the database at stamp epoch `epoch` (read before the build read a row),
// unless a vector was written since: the copy's files first, then its token in the database and,
// last, in the stamp.
void save_copy(const std::string& database_file, const std::shared_ptr<const Snapshot>& s, std::uint64_t epoch) {
  if (auto before = before_save_hook()) before();
  const std::filesystem::path folder = std::filesystem::path(database_file).parent_path();
  Token token{};
  std::random_device random;
  while (empty_token(token)) {
    for (auto& b : token) b = static_cast<std::uint8_t>(random());
  }
  const std::string floats = (folder / floats_name(token)).string();
  const auto float_slots = s->image_vectors.file->persist(floats);
  if (!float_slots) return;
  bool saved = false;
  {
    const std::string temporary = (folder / fmt::format("{}.{}.tmp", kCopyName, ::getpid())).string();
    Fd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    CopyHeader header;
    header.token = token;
    header.images = s->image_ids.size();
    header.frames = s->frames.size();
    header.float_slots = *float_slots;
    const std::uint64_t vectors = header.images + header.frames;
    const std::uint64_t size = sizeof header + header.images * sizeof(std::int64_t) + header.frames * sizeof(Frame) +
                               vectors * (sizeof(VectorCode) + 2 * kPackedBytes);
    // The whole file is reserved before a byte is written, so a disk that fills meanwhile fails
    // the save here rather than the user's edits halfway through it. A file system without
    // reservations was at least found to have the room.
    saved = out.fd >= 0 && leaves_margin(out.fd, size) &&
            (::fallocate(out.fd, 0, 0, static_cast<off_t>(size)) == 0 || errno == EOPNOTSUPP) &&
            write_all(out.fd, &header, sizeof header) &&
            write_all(out.fd, s->image_ids.data(), s->image_ids.size() * sizeof(std::int64_t)) &&
            write_all(out.fd, s->frames.data(), s->frames.size() * sizeof(Frame)) &&
            write_records(out.fd, s->image_vectors) && write_records(out.fd, s->frame_vectors) &&
            write_coarse(out.fd, s->image_vectors) && write_coarse(out.fd, s->frame_vectors) &&
            write_fine(out.fd, s->image_vectors) && write_fine(out.fd, s->frame_vectors) && ::fdatasync(out.fd) == 0 &&
            ::rename(temporary.c_str(), (folder / kCopyName).c_str()) == 0;
    if (!saved) ::unlink(temporary.c_str());
    if (!saved) {
      // The float file was named for a copy that will not be: nothing would ever load it.
      ::unlink(floats.c_str());
      return;
    }
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (saved) saved = dir.fd >= 0 && ::fsync(dir.fd) == 0;
  }
  if (saved) {
    try {
      auto opened = db::open_library_database(folder);
      if (!opened.ok()) return;
      db::Db db = std::move(opened.value());
      db.execute_batch("BEGIN IMMEDIATE");
      // With the write lock held no commit is under way, so the epoch is final while it is compared.
      g_stamps.update(folder.string(), [&](Stamp& stamp, std::optional<std::uint64_t>&) {
        if (stamp.epoch != epoch) return false;
        try {
          db.execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     kTokenKey, token_text(token));
          db.execute_batch("COMMIT");
        } catch (const db::Error&) {
          return false;
        }
        stamp.token = token;
        return true;
      });
      if (db.raw() && !sqlite3_get_autocommit(db.raw())) db.execute_batch("ROLLBACK");
    } catch (const db::Error&) {
      // The copy is rebuilt on the next start.
    }
  }
  // Float files of earlier copies.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("search-copy-") && name.ends_with(".floats") && entry.path() != floats) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

// Saves copies off the searching thread, one at a time; a newer copy replaces one still waiting.
class Saver {
 public:
  ~Saver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void save(std::string database_file, std::shared_ptr<const Snapshot> s, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    job_ = Job{std::move(database_file), std::move(s), epoch};
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !job_ && !busy_; });
  }

  bool wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return !job_ && !busy_; });
  }

 private:
  struct Job {
    std::string database_file;
    std::shared_ptr<const Snapshot> snapshot;
    std::uint64_t epoch = 0;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || job_; });
      if (stopping_) return;
      Job job = std::move(*job_);
      job_.reset();
      busy_ = true;
      lock.unlock();
      save_copy(job.database_file, job.snapshot, job.epoch);
      job.snapshot.reset();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Saver g_saver;

}  // namespace

void save_later(std::string database_file, std::shared_ptr<const Snapshot> s, std::uint64_t epoch) {
  g_saver.save(std::move(database_file), std::move(s), epoch);
}

void save_copies_from(std::size_t vectors) { g_save_from = vectors; }
void wait_for_saved_copies() { g_saver.wait(); }
bool wait_for_saved_copies(std::chrono::steady_clock::time_point until) { return g_saver.wait_until(until); }
void set_before_save_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_before_save_mutex);
  g_before_save = std::move(hook);
}

void remove_stale_copy_files(const std::filesystem::path& library_dir) {
  // The float file the saved copy names is the one to keep; a save killed before its rename
  // leaves its temporary and a float file nothing names.
  std::optional<std::string> kept;
  {
    Fd copy{::open((library_dir / kCopyName).c_str(), O_RDONLY | O_CLOEXEC)};
    CopyHeader header;
    if (copy.fd >= 0 && read_all(copy.fd, &header, sizeof header) && header.magic == CopyHeader{}.magic) {
      kept = floats_name(header.token);
    }
  }
  const std::string temporary_prefix = std::string(kCopyName) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(library_dir, ec)) {
    const std::string name = entry.path().filename().string();
    const bool temporary = name.starts_with(temporary_prefix) && name.ends_with(".tmp");
    const bool orphan = name.starts_with("search-copy-") && name.ends_with(".floats") && name != kept;
    std::error_code remove_error;
    if ((temporary || orphan) && entry.is_regular_file(remove_error)) std::filesystem::remove(entry.path(), remove_error);
  }
}

}  // namespace kestrova::search::vector_index
