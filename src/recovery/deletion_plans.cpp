/*
 * Checks local originals and turns a selection of them into a stored deletion plan.
 * deletion_eligibility reads an asset's rows, refuses sources managed elsewhere, and fills a
 * DeletionCandidate with file identity, content hash and row SQL; deletion_fingerprint condenses
 * these into the digest kept with the plan. The preview finishes its checks before it writes the
 * plan, so a refused selection stores none. Apply runs the same functions again and compares
 * digests, so changing what goes into a fingerprint invalidates plans already stored.
 */
#include "recovery/deletion_plans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/utf8.h"
#include "folders/jobs.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_services.h"
#include "recovery/row_snapshots.h"

namespace kestrova::recovery {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRegular = "original is not a regular file";

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes the high four bits first, so byte 0x3c becomes "3c" and a 32-byte digest becomes 64
// characters.
std::string to_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// One running digest: call update any number of times, then hex once. hex finalises the context,
// which takes no more data afterwards.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return to_hex(digest, len);
  }
};

// Owns the descriptor, so each throw in original_file_hash still closes it. A failed open leaves
// -1, which is not closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Expects the extension without its dot. It is taken by value so that it can be lowered in place,
// and only ASCII letters are folded, which keeps the result independent of the locale: "HEIC"
// matches "heic".
bool is_companion_extension(std::string ext) {
  static const std::set<std::string> kExtensions = {"jpg", "jpeg", "heic", "heif", "tif", "tiff", "mov", "mp4", "xmp",
                                                    "aae", "dng", "raw", "cr2", "cr3", "nef", "arw", "raf"};
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kExtensions.count(ext) != 0;
}

}  // namespace

std::int64_t now_ms() { return jobs::current_time_ms(); }

std::string display_text(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Sequence length as the lead byte announces it. A stray continuation byte (0x80 to 0xBF) gets
    // 1, fails the validity check below and is replaced.
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + n <= bytes.size() && utf8::is_valid(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte lets decoding pick up again at the next good character. In "a" E2
      // 82, E2 asks for three bytes but two remain, so E2 and 82 each become one U+FFFD.
      ++i;
    }
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  Sha256 sha;
  sha.update(text.data(), text.size());
  return sha.hex();
}

std::string original_identity(const fs::path& path) {
  struct statx sx {};
  // FUSE and network drives answer from the kernel's attribute cache unless told otherwise: a
  // file just moved there (its change time moved with its link count) could show the old
  // attributes before a read and the new ones after, and look changed between two checks.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0)
    throw Failure("original is missing or unavailable", os_error(errno));
  if (!S_ISREG(sx.stx_mode)) throw Failure(kNotRegular);
  // Whole nanoseconds in one integer: 1 s and 5 ns give 1000000005. Two writes within the same
  // second can therefore still yield different identities.
  const auto ns = [](const statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  // Without a birth time the change time stands in: it moves on every write as well, so the
  // identity stays at least as strict.
  const auto born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  return fmt::format("{}:{}:{}", sx.stx_size, ns(sx.stx_mtime), ns(born));
}

std::string original_file_hash(const fs::path& path) {
  // Non-blocking open: a FIFO at the path must not wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (file.fd < 0) throw Failure("original is missing or unavailable", os_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw Failure("original cannot be read", os_error(errno));
  // Checked on the open descriptor, not the path, so the file that was tested is the very one that
  // gets read.
  if (!S_ISREG(st.st_mode)) throw Failure(kNotRegular);
  const int flags = ::fcntl(file.fd, F_GETFL);
  // Non-blocking mode was needed only for the open; the reads below run in blocking mode.
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 sha;
  std::vector<unsigned char> buffer(65'536);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal that arrives before any data is read is no failure; the same read is made again.
      if (errno == EINTR) continue;
      throw Failure("original cannot be read", os_error(errno));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

// Builds the candidate in order from cheap to costly: database rows, source checks, file type,
// then the hash. The row SQL is produced afresh even when `expected` supplies the hash, so a
// fingerprint of the result still notices changed rows.
DeletionCandidate deletion_eligibility(db::Db& db, const std::string& asset_id, const DeletionCandidate* expected) {
  DeletionCandidate c;
  c.asset_id = asset_id;
  try {
    auto row = db.prepare(
        "SELECT a.media_type, COALESCE(i.id, v.id), COALESCE(i.folder_id, v.folder_id), a.locator,"
        " CASE WHEN a.media_type='image'"
        "  THEN EXISTS(SELECT 1 FROM favorite_images f WHERE f.image_id=i.id)"
        "  ELSE EXISTS(SELECT 1 FROM favorite_videos f WHERE f.video_id=v.id) END"
        " FROM media_assets a LEFT JOIN images i ON i.id=a.legacy_image_id"
        " LEFT JOIN videos v ON v.id=a.legacy_video_id WHERE a.id=?1 AND a.deleted_at IS NULL");
    row.bind(1, asset_id);
    if (!row.step()) throw db::Error("Query returned no rows");
    // Both joins are outer joins, so an asset whose image and video rows are gone still yields a
    // result row, with null ids.
    if (row.column_is_null(1) || row.column_is_null(2)) throw db::Error("the asset has no image or video row");
    c.media_type = row.column_text(0);
    c.legacy_id = row.column_int64(1);
    c.folder_id = row.column_int64(2);
    c.original_path = row.column_text(3);
    c.favorite = row.column_int64(4) != 0;
  } catch (const db::Error& e) {
    throw Failure("asset is unavailable on this device", e.what());
  }

  const auto services = recovery_services();
  // rfind with position 0 tests only the start of the string, so it is a prefix check. The locator
  // and the folder are both consulted; either one is enough to refuse.
  if (c.original_path.native().rfind("apple-photos:", 0) == 0 ||
      services.photos->apple_photos_source_exists(db, c.folder_id))
    throw Failure(
        "Apple Photos deletion must use the native Photos preview/apply workflow; cached files are not originals.");
  if (services.cloud->cloud_source_for_folder(db, c.folder_id) ||
      services.cloud->is_legacy_onedrive_folder(db, c.folder_id))
    throw Failure("OneDrive originals are read-only. Delete the original in OneDrive, then sync Zelm.");

  struct stat st {};
  // lstat looks at the link itself. The stat below would follow it and report the target, so a
  // symbolic link has to be refused first.
  if (::lstat(c.original_path.c_str(), &st) != 0) throw Failure("original is missing or unavailable", os_error(errno));
  if (S_ISLNK(st.st_mode)) throw Failure("symbolic-link originals must be managed manually");
  if (::stat(c.original_path.c_str(), &st) != 0) throw Failure("original is missing or unavailable", os_error(errno));
  c.logical_bytes = static_cast<std::uint64_t>(st.st_size);
  c.identity = original_identity(c.original_path);

  if (expected) {
    // Equal size, modification time and birth time stand for unchanged content here, which spares
    // apply a second full read of each file while its transaction is open.
    if (c.original_path != expected->original_path || c.identity != expected->identity)
      throw Failure("asset changed before deletion");
    c.file_hash = expected->file_hash;
  } else {
    c.file_hash = original_file_hash(c.original_path);
    // The hash can take long on a large file. Reading the identity on both sides of it catches a
    // write in between, which could leave a hash matching neither the old nor the new content.
    if (original_identity(c.original_path) != c.identity) throw Failure("asset changed while preparing deletion");
  }
  c.restore_sql = asset_restore_sql(db, c.media_type, c.legacy_id);
  c.fingerprint_sql = asset_fingerprint_sql(db, c.media_type, c.legacy_id);
  return c;
}

// Feeds path text, row SQL and content hash into one digest, in this order. Apply recomputes it,
// so a renamed file, an edited row covered by the SQL or new content each end in "preview again".
std::string deletion_fingerprint(const DeletionCandidate& c) {
  Sha256 sha;
  const std::string path = display_text(c.original_path.string());
  sha.update(path.data(), path.size());
  sha.update(c.fingerprint_sql.data(), c.fingerprint_sql.size());
  sha.update(c.file_hash.data(), c.file_hash.size());
  return sha.hex();
}

void check_related_representations(const std::vector<DeletionCandidate>& candidates) {
  std::set<fs::path> selected;
  std::map<fs::path, std::vector<const DeletionCandidate*>> by_parent;
  for (const auto& c : candidates) {
    selected.insert(c.original_path);
    by_parent[c.original_path.parent_path()].push_back(&c);
  }
  for (const auto& [parent, members] : by_parent) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) throw Failure("cannot list the original's folder", ec.message());
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw Failure("cannot list the original's folder", ec.message());
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check. Without this one, a partly read folder would pass as complete.
    if (ec) throw Failure("cannot list the original's folder", ec.message());
    for (const auto* c : members) {
      const auto stem = c->original_path.stem().native();
      for (const auto& entry : entries) {
        if (entry.filename() == c->original_path.filename()) continue;
        const auto ext = entry.extension().native();
        // Fewer than two characters means no extension or a lone dot. Stems must match exactly,
        // including case; only the extension is compared without regard to case.
        if (ext.size() < 2 || entry.stem().native() != stem) continue;
        if (!is_companion_extension(ext.substr(1))) continue;
        std::error_code type_ec;
        if (!fs::is_regular_file(entry, type_ec)) continue;
        if (selected.count(entry)) continue;
        throw Failure(std::string(kRelatedFileText), entry.string());
      }
    }
  }
}

// Cloud and Photos get the first chance to answer. An error from either ends the call, a filled
// value is the finished reply, and an empty one passes the selection on to the local checks.
Outcome<nlohmann::json> preview_media_delete(db::Db& db, const std::vector<std::string>& asset_ids) {
  const auto services = recovery_services();
  {
    const nlohmann::json payload{{"asset_ids", asset_ids}};
    auto routed = services.cloud->route_library_command_to_cloud(db, "media.preview_delete", payload, jobs::new_uuid_v4());
    if (!routed) return routed.error();
    if (routed.value()) return *routed.value();
    auto photos = services.photos->preview_photos_deletion(db, asset_ids);
    if (!photos) return photos.error();
    if (photos.value()) return *photos.value();
  }
  return guarded([&] {
    if (asset_ids.empty() || asset_ids.size() > kMaxPlanAssets) throw Failure("select between 1 and 100 assets");
    // The set drops repeats, so ids a, a, b give 2 against 3 and are refused. A repeated asset
    // would otherwise be counted twice in the totals.
    if (std::set<std::string>(asset_ids.begin(), asset_ids.end()).size() != asset_ids.size())
      throw Failure("asset IDs must be unique");
    std::vector<DeletionCandidate> candidates;
    candidates.reserve(asset_ids.size());
    for (const auto& id : asset_ids) candidates.push_back(deletion_eligibility(db, id));
    for (const auto& c : candidates) {
      if (c.folder_id != candidates.front().folder_id)
        throw Failure("all assets must belong to the same folder/source");
    }
    std::size_t restore_bytes = 0;
    for (const auto& c : candidates) restore_bytes += c.restore_sql.size();
    // Adds up the restore SQL of the whole selection, so many modest assets can exceed the limit
    // together: 100 assets of 1 MiB each are refused.
    if (restore_bytes > kMaxPlanRestoreBytes) throw Failure("recovery batch exceeds 64 MiB; select fewer assets");
    check_related_representations(candidates);

    // Taken after the checks, so time spent hashing does not shorten the plan's life.
    const std::int64_t expires_at = now_ms() + kPlanLifetimeMs;
    const std::string plan_id = jobs::new_uuid_v4();
    {
      // Plan and items are committed together. If an insert throws, no plan is left with only some
      // of its assets, which apply would take for the full selection.
      db::Transaction tx(db, db::TransactionKind::Deferred);
      db.execute("INSERT INTO deletion_plans (id, expires_at) VALUES (?1, ?2)", plan_id, expires_at);
      for (const auto& c : candidates)
        db.execute("INSERT INTO deletion_plan_items (plan_id, asset_id, fingerprint) VALUES (?1, ?2, ?3)", plan_id,
                   c.asset_id, deletion_fingerprint(c));
      tx.commit();
    }

    nlohmann::json items = nlohmann::json::array();
    std::uint64_t logical = 0;
    for (const auto& c : candidates) {
      logical += c.logical_bytes;
      items.push_back({{"asset_id", c.asset_id},
                       {"filename", display_text(c.original_path.filename().string())},
                       {"locator", display_text(c.original_path.string())},
                       {"favorite", c.favorite},
                       {"logical_bytes", c.logical_bytes}});
    }
    return nlohmann::json{
        {"plan_id", plan_id},
        {"expires_at", expires_at},
        {"operation", "move_to_recovery"},
        {"bytes_reclaimed_now", 0},
        {"logical_bytes", logical},
        {"items", std::move(items)},
        {"retention_days", kRetentionDays},
        {"warning",
         "Originals remain recoverable on the same drive for 30 days, then are permanently removed while Zelm is "
         "running and the drive is available. Disk space is freed only after permanent removal. Favorites require "
         "explicit inclusion."}};
  });
}

}  // namespace kestrova::recovery
