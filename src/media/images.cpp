/*
 * Keeps the image rows of a library in step with the files they describe. A new file passes
 * through prepare_new_file, which does the slow file work, then write_new_file, which inserts the
 * row, then a thumbnail. A changed file has its hash, optional WebP and embedding worked out
 * before the transaction begins; its files move just before the commit and move back if that
 * fails, which is why optimising is split into prepare, finish, undo and discard. The embedding,
 * staging and deletion callbacks share one mutex and are copied out before being called.
 * delete_image_rows reports failure by throwing db::Error rather than through a Result.
 */
#include "media/images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "base/file_io.h"
#include "base/logging.h"
#include "folders/folders.h"
#include "folders/library_services.h"
#include "library/db_changes.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "media/media_files.h"
#include "media/media_metadata.h"
#include "media/media_rows.h"

namespace kestrova::images {

namespace fs = std::filesystem;

namespace {

// Guards the three callbacks below. Callers copy what they need while holding it and run the copy
// after letting go, so a slow model run or deletion does not hold up a setter, and a callback may
// itself install another without deadlock.
std::mutex g_hooks_mutex;
ImageEmbeddingFn g_embed;
StageImageSegmentFn g_stage;
LegacyMediaDeleter g_deleter;

std::string errno_text(int e) { return std::generic_category().message(e); }

// Its eight columns are read by position in read_image_row, so both must change together. It lacks
// the ninth column of the by-path query, hence the with_indexed flag there.
constexpr const char* kGetImageByIdSql =
    "SELECT id, path, hash, folder_id, is_optimized, image_created_at, image_modified_at, face_processed \n"
    "        FROM images \n"
    "        WHERE id = ?";
// The same eight columns in the same order, then a ninth that says whether the image has a vector;
// read_image_row takes it as column 8.
constexpr const char* kGetImageByPathSql =
    "SELECT id, path, hash, folder_id, is_optimized, image_created_at, image_modified_at, \n"
    "                         face_processed, id IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS ")\n"
    "            FROM images \n"
    "            WHERE path = ?";
// The six placeholders follow the order in which prepare_new_file fills NewRow: path, folder,
// hash, capture time, modification time, optimised flag.
constexpr const char* kInsertImageSql =
    "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at, updated_at, is_optimized) \n"
    "            VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP, ?)";
constexpr const char* kImagesCountSql = "UPDATE folders SET images_count = images_count + 1 WHERE id = ?";
// The folder and the creation time are left alone: a changed file keeps the capture time recorded
// when it was added.
constexpr const char* kUpdateImageSql =
    "UPDATE images SET path = ?, hash = ?, image_modified_at = ?, updated_at = CURRENT_TIMESTAMP, is_optimized = ? "
    "WHERE id = ?";
// A plain UPDATE, so an image without a vector row is not given one; it matches nothing and
// changes nothing. That keeps it harmless when has_vector was merely assumed after a failed read.
constexpr const char* kUpdateImageVectorSql = "UPDATE image_embeddings SET vector = ? WHERE id = ?";
constexpr const char* kHasVectorSql = "SELECT " KESTROVA_SQL_IMAGE_HAS_VECTOR("?1");

// Fields are matched to MediaTable by position, and the numbered parameters are part of the
// contract: in the folder update ?1 is the indexed count to take off, ?2 the folder and ?3 the
// images to take off, each counter stopping at zero. The last field must give the same name as
// thumbnail_name.
constexpr media_rows::MediaTable kImagesTable{
    "image",
    "images",
    kInsertImageSql,
    kImagesCountSql,
    "SELECT id, id IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS ") FROM images WHERE path = ?1 AND folder_id = ?2 ORDER BY id "
    "LIMIT 1",
    "DELETE FROM images WHERE id = ? AND folder_id = ?",
    "UPDATE folders SET images_count = MAX(0, images_count - ?3), indexed_count = MAX(0, indexed_count - ?1) "
    "WHERE id = ?2",
    "{}.jpg",
};
constexpr std::string_view kPartlyRemoved = "The image may remain partially in the database";

// Takes the text after the last dot of the whole path, not of the file name. "/p/IMG.JPG" gives
// "jpg"; "/a.b/c" gives "b/c", which matches no extension in the lists; a path with no dot comes
// back whole. Letters outside ASCII are left as they are.
std::string lowercase_ext_of_whole_path(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// A name between slashes, read off the text: the scan asks this twice for every file it meets.
bool has_trash_component(const std::string& path) {
  constexpr std::string_view kTrash = ".zelm-trash";
  for (std::size_t at = path.find(kTrash); at != std::string::npos; at = path.find(kTrash, at + 1)) {
    const std::size_t end = at + kTrash.size();
    // Both ends must meet a slash or the edge of the text. "/p/.zelm-trash/a.jpg" counts, while
    // "/p/.zelm-trash-old/a.jpg" does not, and the search then goes on from the next character, so
    // a later true component is still found.
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

// The extension is compared exactly after lower-casing, so the lists handed in must be lower case
// and without a dot. Trash and the library's own output are turned away first, whatever their
// extension, or the library would take in files it had made or thrown away.
bool supported_with(const std::string& path, const std::string& folder_path,
                    std::initializer_list<const char*> extensions) {
  if (has_trash_component(path)) return false;
  if (library_services::is_library_output_path(path, folder_path)) return false;
  const std::string ext = lowercase_ext_of_whole_path(path);
  for (const char* e : extensions)
    if (ext == e) return true;
  return false;
}


// An empty directory stands for the relative folder "app_data", so thumbnail paths then depend on
// the working directory of the process.
std::string lib_text(const fs::path& library_dir) {
  return library_dir.empty() ? std::string("app_data") : library_dir.string();
}

}  // namespace

// Reads the columns by position, as both lookup queries list them. Pass with_indexed only for a
// query that has the ninth column; without it column 8 is not touched and is_indexed is false,
// which then means "not asked" and not "has no vector".
ImageRecord read_image_row(const db::Statement& st, bool with_indexed) {
  ImageRecord r;
  r.id = st.column_int64(0);
  r.path = st.column_text(1);
  r.hash = st.column_text(2);
  r.folder_id = st.column_int64(3);
  r.is_optimized = st.column_int64(4) != 0;
  r.created_at = st.column_int64(5);
  r.modified_at = st.column_int64(6);
  r.face_processed = st.column_int64(7) != 0;
  r.is_indexed = with_indexed && st.column_int64(8) != 0;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Folder rules

Result<FolderSettings> read_folder_settings(const fs::path& library_dir, int64_t folder_id) {
  // Takes a snapshot of the folder's rules. Callers with many files of one folder can read it once
  // and use the overloads that take FolderSettings, which do not look the folder up again.
  auto folder = folders::get_folder(library_dir, folder_id);
  if (!folder.ok()) return folder.error();
  return FolderSettings{folder->path, folder->to_optimize, folder->max_side_size};
}

bool is_supported_image_path(const std::string& path, const std::string& folder_path) {
  return supported_with(path, folder_path,
                        {"jpg", "jpeg", "png", "webp", "heic", "heif", "tif", "tiff", "bmp", "gif", "avif"});
}

bool is_supported_video_path(const std::string& path, const std::string& folder_path) {
  return supported_with(path, folder_path, {"mp4", "mov", "avi", "mkv", "webm"});
}

bool is_supported_image_file(const FolderSettings& folder, const std::string& path) {
  return !has_trash_component(path) && is_supported_image_path(path, folder.path);
}

bool should_optimize_image(const FolderSettings& folder, const std::string& path) {
  // The rfind with position 0 tests for a prefix alone. These locators name pictures held
  // elsewhere, and optimising works by moving a local file, so the folder's setting does not
  // matter for them.
  if (path.rfind("apple-photos:", 0) == 0 || path.rfind("zelm-cloud:", 0) == 0) return false;
  if (!folder.to_optimize) return false;
  // A file the library itself wrote is not optimised again, even in a folder that asks for
  // optimising.
  return !library_services::is_library_output_path(path, folder.path);
}

Result<bool> is_supported_image_file(const fs::path& library_dir, const std::string& path, int64_t folder_id) {
  // Answered before the folder is looked up, so a path in the trash gives false rather than an
  // error when the folder cannot be read.
  if (has_trash_component(path)) return false;
  auto folder = read_folder_settings(library_dir, folder_id);
  if (!folder.ok()) return folder.error();
  return is_supported_image_file(*folder, path);
}

Result<bool> should_optimize_image(const fs::path& library_dir, const std::string& path, int64_t folder_id) {
  // Tested here as well as in the overload below, so that a remote locator gets its answer without
  // a folder lookup that could fail.
  if (path.rfind("apple-photos:", 0) == 0 || path.rfind("zelm-cloud:", 0) == 0) return false;
  auto folder = read_folder_settings(library_dir, folder_id);
  if (!folder.ok()) return folder.error();
  return should_optimize_image(*folder, path);
}

// ---------------------------------------------------------------------------------------------
// Hash

Result<std::string> calculate_file_hash(const std::string& path, std::uint64_t limit) {
  // Streams the file through SHA-256 in pieces of 128 KiB, so memory use does not grow with the
  // file, and returns 64 lower-case hex digits. The text is compared with the stored hash as it
  // stands, so a change of case or digest would make each known picture look changed.
  static constexpr std::string_view kOp = "calculate_file_hash";
  ErrorMetadata meta{{"file_path", path}};
  const int fd = media_files::open_regular_file(path);
  if (fd < 0)
    return app_error_from_io(errno_text(errno), kOp, meta, fmt::format("Failed to open file for hashing: {}", path),
                             "Could not access the image file", "Please check if the file exists and is accessible");
  media_files::FdGuard guard(fd);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Frees the context on the early returns inside the loop as well as at the end.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_guard(ctx, EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(1 << 17);
  std::uint64_t hashed = 0;
  for (;;) {
    // Counts the bytes actually read instead of relying on a size taken earlier, so a file that
    // grows meanwhile is still stopped. A file of exactly limit bytes passes, since the test is
    // strict; a larger one is refused after at most one buffer beyond the limit.
    if (hashed > limit)
      return app_error_from_io(image_decoding::kFileTooLargeMessage, kOp, meta, "File too large", "File too large",
                               "Pictures larger than 256 MiB are not indexed");
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it returned data; nothing was consumed, so asking
      // again loses no bytes.
      if (errno == EINTR) continue;
      // A read that fails is no fault of the picture's data: the disk or the file system refused.
      const int e = errno;
      return app_error_from_io(errno_text(e), kOp, meta, fmt::format("Failed to read file for hashing: {}", path),
                               e == EIO ? "The file could not be read: the disk reported an input/output error"
                                        : "The file could not be read",
                               e == EIO ? "Copy the file from a backup, or check the disk it is on"
                                        : "The file might be locked by another process");
    }
    // Zero bytes means the end of the file. An empty file leaves here on the first pass and gets
    // the digest of no data, not an error.
    if (n == 0) break;
    hashed += std::uint64_t(n);
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xAF becomes "a" and then "f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// ---------------------------------------------------------------------------------------------
// Lookups

Result<ImageRecord> get_image_by_id(const fs::path& library_dir, int32_t image_id) {
  static constexpr std::string_view kOp = "get_image_by_id";
  const ErrorMetadata meta{{"id", std::to_string(image_id)}};
  // The row reader is told that the indexed column is absent, so a record found by id has
  // is_indexed false even if the image has a vector. Use get_image_by_path where that flag
  // matters.
  return media_rows::find_row<ImageRecord>(library_dir, kGetImageByIdSql, int64_t{image_id}, {kOp, meta}, "image",
                                           fmt::format("Failed to find image by id: {}", image_id),
                                           [](const db::Statement& st) { return read_image_row(st, false); });
}

Result<ImageRecord> get_image_by_path(const fs::path& library_dir, const std::string& path) {
  static constexpr std::string_view kOp = "get_image_by_path";
  const ErrorMetadata meta{{"path", path}};
  return media_rows::find_row<ImageRecord>(library_dir, kGetImageByPathSql, path, {kOp, meta}, "image",
                                           fmt::format("Failed to find image by path: {}", path),
                                           [](const db::Statement& st) { return read_image_row(st, true); });
}

// ---------------------------------------------------------------------------------------------
// New images

Result<std::optional<PreparedNewImage>> prepare_new_file(const fs::path& library_dir, const std::string& path,
                                                          int64_t folder_id, const std::string& known_hash,
                                                          bool optimize, int64_t max_side_size,
                                                          const std::optional<std::string>& stored_path) {
  // There are three outcomes: an error, an empty optional for a file the folder does not take, and
  // a prepared row. No row is written here, but with optimize set the files on disk may already
  // have been moved when it returns.
  static constexpr std::string_view kOp = "process_new_file";
  ErrorMetadata meta{{"file_path", path}, {"folder_id", std::to_string(folder_id)}, {"optimize", optimize ? "true" : "false"}};
  const media_rows::WriteContext context{kOp, meta};

  auto supported = is_supported_image_file(library_dir, path, folder_id);
  if (!supported.ok()) return media_rows::file_type_check_error(supported.error(), context, "image");
  // An unsupported file is an ordinary answer and not a failure, so a caller must check the
  // optional as well as the Result.
  if (!supported.value()) return std::optional<PreparedNewImage>{};

  auto times = media_rows::read_checked_file_times(path, context, true);
  if (!times.ok()) return times.error();
  // A file past the largest picture read is refused before any of it is read, hashed or decoded.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && std::uint64_t(st.st_size) > image_decoding::kMaxImageFileBytes)
    return make_app_error(image_decoding::kFileTooLargeMessage, kOp, meta, "File too large", "File too large",
                          "Pictures larger than 256 MiB are not indexed");

  PreparedNewImage prepared;
  // Must run before optimize_image, which moves the original into _original and leaves a
  // re-encoded picture behind. The earlier of the two file times is handed along because a copied
  // file can have a creation time later than its last modification.
  prepared.capture = media_metadata::read_capture_metadata(path, std::min(times->created, times->modified));
  prepared.working_path = path;
  if (optimize) {
    // Clamped rather than cast, so a setting of 5000000000 becomes the largest int32_t instead of
    // wrapping to an unrelated number. A negative setting stays negative, which
    // prepare_optimized_image takes as no limit.
    auto optimized = optimize_image(path, int32_t(std::clamp<int64_t>(max_side_size, INT32_MIN, INT32_MAX)));
    // When optimising fails, working_path still names the original and the file is added from
    // there; the error is not passed on.
    if (optimized.ok()) prepared.working_path = optimized.value();
  }
  std::string hash = known_hash;
  // A hash supplied by the caller describes the original bytes. After optimising, the row
  // describes the WebP, so the hash is worked out again even when one was given.
  if (hash.empty() || optimize) {
    auto computed = calculate_file_hash(prepared.working_path, image_decoding::kMaxImageFileBytes);
    if (!computed.ok()) return computed.error();
    hash = computed.value();
  }
  // The stored path may differ from the file that was read, as when the caller reads through a
  // descriptor path but wants the real name recorded. Without one, the row names the file left
  // after optimising.
  prepared.row = media_rows::NewRow{stored_path.value_or(prepared.working_path), folder_id, hash,
                                    prepared.capture.captured_at, times->modified, optimize ? 1 : 0};
  // Moved out last, because the checks above still use these details for their errors.
  // write_new_file reports with the same set, so both halves look like one operation to a reader
  // of the log.
  prepared.metadata = std::move(meta);
  return std::optional<PreparedNewImage>(std::move(prepared));
}

Result<ImageRecord> write_new_file(const fs::path& library_dir, const PreparedNewImage& prepared) {
  const media_rows::WriteContext context{"process_new_file", prepared.metadata};
  auto inserted = media_rows::insert_new_row(library_dir, kImagesTable, context, prepared.row, prepared.capture,
                                             prepared.working_path);
  if (!inserted.ok()) return inserted.error();
  // Read back from the database because the id and the indexed flag are known there and not in the
  // prepared row. The lookup uses the stored path, not the path of the file that was read.
  return get_image_by_path(library_dir, prepared.row.path);
}

Result<void> process_new_file(const fs::path& library_dir, const std::string& path, int64_t folder_id,
                              std::string& hash, bool optimize, int64_t max_side_size,
                              const std::optional<std::string>& stored_path) {
  // The hash goes both ways: a non-empty one spares the hashing when nothing is optimised, and on
  // return it holds what the row was given. For a file that is not supported it stays as it was
  // and the call succeeds.
  auto prepared = prepare_new_file(library_dir, path, folder_id, hash, optimize, max_side_size, stored_path);
  if (!prepared.ok()) return prepared.error();
  if (!prepared.value()) return {};
  hash = prepared.value()->row.hash;
  auto record = write_new_file(library_dir, *prepared.value());
  if (!record.ok()) return record.error();
  ImageRecord source = record.value();
  // The row holds the stored path, where another file may stand by now. Drawing from the
  // descriptor keeps the thumbnail and the hash on the same file. A thumbnail that fails does not
  // undo the row.
  if (library_services::is_descriptor_path(path)) source.path = path;  // the picture of the file just read
  (void)make_image_thumbnail(library_dir, source);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Thumbnails

std::string thumbnails_folder(const fs::path& library_dir) { return fmt::format("{}/thumbnails", lib_text(library_dir)); }

// This form is relied on elsewhere: id_named parses it back, look_up_thumbnails builds it again in
// its own buffer, and kImagesTable carries it as a pattern. Change them together.
std::string thumbnail_name(std::int64_t image_id) { return fmt::format("{}.jpg", image_id); }

std::string thumbnail_path(const fs::path& library_dir, const ImageRecord& image) {
  return fmt::format("{}/{}", thumbnails_folder(library_dir), thumbnail_name(image.id));
}

namespace {

// The id of a name "{id}{suffix}" written as fmt writes an id: no sign, no leading zero.
std::optional<std::int64_t> id_named(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  // Insisting on a first digit from 1 to 9 makes each id have one spelling: "12.jpg" gives 12,
  // while "012.jpg", "-3.jpg" and "0.jpg" give nothing.
  if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Both tests are needed: a number too large for 64 bits sets the error, while "12x" parses as 12
  // without one and is caught because parsing stopped before the end.
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

}  // namespace

// Reads the whole folder once, which suits a question about many ids. An empty optional means the
// folder could not be opened or read through; a folder without thumbnails gives empty sets, so
// callers can tell "unknown" from "none".
std::optional<ListedThumbnails> list_thumbnails(const fs::path& library_dir) {
  const std::string folder = thumbnails_folder(library_dir);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::nullopt;
  ListedThumbnails out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    // Whatever stands at the name counts, as it does for make_image_thumbnail.
    const std::string_view name = entry->d_name;
    if (name.starts_with("video_")) {
      if (auto id = id_named(name.substr(6), ".jpg")) out.videos.insert(*id);
    } else if (auto id = id_named(name, ".jpg")) {
      out.images.insert(*id);
    }
  }
  // Saved before closedir, which may change errno. A listing that broke off is dropped as a whole,
  // since a partial one would make existing thumbnails look absent.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return std::nullopt;
  return out;
}

// Answers for the given ids alone, one lookup each, where list_thumbnails reads the folder
// through. It returns nothing when the folder cannot be opened; a single lookup that fails, for
// whatever reason, counts as no thumbnail.
std::optional<ListedThumbnails> look_up_thumbnails(const fs::path& library_dir, const std::vector<std::int64_t>& image_ids,
                                                   const std::vector<std::int64_t>& video_ids) {
  const std::string folder = thumbnails_folder(library_dir);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  // Each look is one name in the open folder; a few threads share them, as a lookup mostly waits
  // on the directory's index rather than on a core.
  struct Look {
    std::int64_t id;
    bool video;
  };
  std::vector<Look> looks;
  looks.reserve(image_ids.size() + video_ids.size());
  for (const auto id : image_ids) looks.push_back({id, false});
  for (const auto id : video_ids) looks.push_back({id, true});
  constexpr std::size_t kLooksPerThread = 2048;
  // The division rounds down and the result is held between 1 and 4: fewer than 4096 looks stay on
  // the calling thread, 5000 use two threads, and 8192 or more use four. An empty request still
  // gets one, with nothing to do.
  const std::size_t threads = std::clamp<std::size_t>(looks.size() / kLooksPerThread, 1, 4);
  // One char for each look and not vector<bool>, which packs several flags into a byte: threads
  // writing neighbouring flags would then race. Each thread writes its own range, so no lock is
  // needed.
  std::vector<char> found(looks.size(), 0);
  auto look = [&](std::size_t from, std::size_t to) {
    char name[40];
    struct stat st {};
    for (std::size_t k = from; k < to; ++k) {
      // The longest name is "video_", 20 characters of a signed 64-bit id and ".jpg", 30 in all,
      // so the 40-byte buffer holds it; one byte is kept back for the terminator that fstatat
      // needs.
      const auto end = fmt::format_to_n(name, sizeof name - 1, "{}{}.jpg", looks[k].video ? "video_" : "", looks[k].id);
      *end.out = '\0';
      // Whatever stands at the name counts, as it does for make_image_thumbnail.
      found[k] = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
  };
  std::vector<std::thread> helpers;
  // Rounded up so that the shares cover the whole list. With 5001 looks and two threads the share
  // is 2501: the first range is 0 to 2501, the second 2501 to 5002, cut to 5001 by the min calls.
  const std::size_t share = (looks.size() + threads - 1) / threads;
  try {
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(look, std::min(looks.size(), t * share), std::min(looks.size(), (t + 1) * share));
    }
  } catch (const std::system_error&) {
    // Without more threads this one looks for the rest too.
  }
  look(0, std::min(looks.size(), share));
  // Covers the ranges of threads that could not be started. With 10000 looks, four threads planned
  // and one helper running, the share is 2500: this thread did the first 2500, the helper the
  // next, and this call takes 5000 to 10000.
  if (helpers.size() + 1 < threads) look(std::min(looks.size(), (helpers.size() + 1) * share), looks.size());
  // The helpers use dir_fd and write into found, so they must have ended before the folder is
  // closed and the flags are read.
  for (auto& helper : helpers) helper.join();
  ::close(dir_fd);
  ListedThumbnails out;
  for (std::size_t k = 0; k < looks.size(); ++k) {
    if (found[k]) (looks[k].video ? out.videos : out.images).insert(looks[k].id);
  }
  return out;
}

Result<std::string> make_image_thumbnail(const fs::path& library_dir, const ImageRecord& image, bool replace) {
  static constexpr std::string_view kOp = "make_image_thumbnail";
  const std::string out = thumbnail_path(library_dir, image);
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link also counts as a thumbnail. If
  // the status cannot be read for a reason other than absence, the picture is drawn instead of
  // being reported as present.
  if (!replace && fs::symlink_status(out, ec).type() != fs::file_type::not_found && !ec) return out;
  ErrorMetadata meta{{"image_id", std::to_string(image.id)}, {"image_path", image.path}};
  // Lets a JPEG be decoded small, but with a shorter side of at least 512, twice the 256 asked
  // for. A 4000x3000 picture can be read at a quarter, 1000x750, but not at an eighth, where the
  // shorter side would be 375.
  auto decoded = image_decoding::read_image(image.path, image_decoding::DecodeHint{256});
  if (!decoded.ok()) return decoded.error();
  auto written = media_files::write_thumbnail(decoded.value(), out, kOp, meta);
  if (!written.ok()) return written.error();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Optimisation

Result<PreparedOptimization> prepare_optimized_image(const std::string& path, int32_t max_side_size) {
  static constexpr std::string_view kOp = "optimize_image";
  const bool photos = path.rfind("apple-photos:", 0) == 0;
  if (photos || path.rfind("zelm-cloud:", 0) == 0) {
    const std::string message =
        std::string(photos ? "Apple Photos" : "OneDrive") + "' originals cannot be optimized in place";
    return make_app_error(message, kOp, {}, "Remote request failed", message,
                          "Export a copy to a local folder before optimizing it");
  }
  ErrorMetadata meta{{"image_path", path}, {"max_side_size", std::to_string(max_side_size)}};

  // From here on, the new picture is made beside the original without moving it. The caller must
  // pass the result to finish_optimized_image or discard_optimized_image, or the temporary file
  // stays in the folder.
  PreparedOptimization p;
  p.input_path = path;
  // "/p/a.jpg" gives "/p/a.webp" with its backup at "/p/_original/a.jpg". Two inputs such as a.jpg
  // and a.png share one output name, so the second is refused by the check below.
  p.output_path = fs::path(path).replace_extension("webp").string();
  // A .webp input is rewritten in place, lossily: its original is kept in _original like any
  // other format's.
  const bool in_place = p.output_path == path;
  const fs::path backup_dir = fs::path(path).parent_path() / "_original";
  p.backup_path = (backup_dir / fs::path(path).filename()).string();
  std::error_code ec;
  // An unrelated picture already named like the output, or an earlier backup of the same name,
  // must survive: refuse before doing any work.
  if (!in_place && fs::symlink_status(p.output_path, ec).type() != fs::file_type::not_found)
    return app_error_from_io(fmt::format("{} already exists", p.output_path), kOp, meta,
                             "Failed to write optimized image to disk", "Could not save the optimized image",
                             "Please check if you have write permissions for this folder");
  // This early check spares the decode and encode. It is not what protects the backup in the end:
  // a file may appear between here and the move, which is why finish_optimized_image moves without
  // replacing.
  if (fs::symlink_status(p.backup_path, ec).type() != fs::file_type::not_found)
    return app_error_from_io(fmt::format("{} already exists", p.backup_path), kOp, meta,
                             "Failed to move original image", "Could not backup the original image",
                             "The optimized image was created but the original couldn't be moved");

  auto decoded = image_decoding::read_image(path);
  if (!decoded.ok()) return decoded.error();
  imaging::Image rgba = imaging::to_rgba8(decoded->image);
  // Lets go of the decoded pixels and their part of the decode budget before the resize and the
  // encodes; the work goes on with the RGBA copy.
  decoded = image_decoding::DecodedImage{};
  // The sign is tested first, because a negative limit cast to unsigned would be a huge number.
  // The comparison is strict: with a limit of 2048, a picture of 4000x3000 is shrunk and one of
  // 2048x1536 keeps its size, so a small picture is not enlarged.
  if (max_side_size >= 0 && (rgba.width > uint32_t(max_side_size) || rgba.height > uint32_t(max_side_size))) {
    const auto size = imaging::fit_longer_side(rgba.width, rgba.height, uint32_t(max_side_size));
    rgba = imaging::resize(rgba, size.width, size.height, imaging::Filter::Lanczos3);
    meta["resized"] = "true";
    meta["new_dimensions"] = fmt::format("{}x{}", size.width, size.height);
  }
  meta["output_path"] = p.output_path;

  std::vector<uint8_t> lossless;
  std::string error;
  if (!imaging::encode_webp_lossless(rgba, lossless, error))
    return app_error_from_image(error, kOp, meta, "Failed to encode image as WebP",
                                "Could not convert the image to WebP format", "Please try with a different image");
  imaging::Image again;
  std::vector<uint8_t> lossy;
  if (!imaging::decode_webp(lossless.data(), lossless.size(), again, error) ||
      !imaging::encode_webp_lossy(again, 95.0f, lossy, error))
    return app_error_from_str("Compression failure", kOp, meta, "Failed to compress image", "Could not optimize the image",
                              "Please try with a different image or format");

  // Written in the output's own folder, so that taking the final name later can be a rename within
  // one file system and not a copy.
  auto temp = media_files::write_temp_beside(p.output_path, lossy);
  if (!temp.ok)
    return app_error_from_io(temp.error, kOp, meta, "Failed to write optimized image to disk",
                             "Could not save the optimized image",
                             "Please check if you have write permissions for this folder");
  p.temp_path = temp.path;
  return p;
}

// Performs the two moves that prepare_optimized_image got ready for. On failure it removes the
// temporary file itself, so the caller has nothing left to discard. Success leaves the original in
// _original, which undo_optimized_image can reverse.
Result<std::string> finish_optimized_image(const PreparedOptimization& p) {
  static constexpr std::string_view kOp = "optimize_image";
  ErrorMetadata meta{{"image_path", p.input_path}, {"output_path", p.output_path}};
  std::error_code ec;
  fs::create_directories(fs::path(p.backup_path).parent_path(), ec);
  if (ec) {
    discard_optimized_image(p);
    return app_error_from_io(ec.message(), kOp, meta, "Failed to create _original directory",
                             "Could not create backup folder for original images",
                             "Please check folder permissions and try again");
  }
  // Original first, never replacing an earlier backup; then the WebP, never replacing a file
  // that appeared meanwhile. A failure puts the original back, so it is always somewhere.
  if (const int e = file_io::move_no_replace(p.input_path, p.backup_path); e != 0) {
    discard_optimized_image(p);
    return app_error_from_io(errno_text(e), kOp, meta, "Failed to move original image",
                             "Could not backup the original image",
                             "The optimized image was created but the original couldn't be moved");
  }
  // For a .webp input the output name is the input's own, and it is free at this point because the
  // original has just been moved away. Doing this move first would fail on such a file.
  if (const int e = file_io::move_no_replace(p.temp_path, p.output_path); e != 0) {
    file_io::move_no_replace(p.backup_path, p.input_path);
    discard_optimized_image(p);
    return app_error_from_io(errno_text(e), kOp, meta, "Failed to write optimized image to disk",
                             "Could not save the optimized image",
                             "Please check if you have write permissions for this folder");
  }
  return p.output_path;
}

// To be called only after finish_optimized_image succeeded, when the database did not take the new
// path. Before that there is no backup to put back.
void undo_optimized_image(const PreparedOptimization& p) {
  if (p.output_path == p.input_path) {
    // The rewritten file sits at the original's name: the backup replaces it.
    (void)::rename(p.backup_path.c_str(), p.input_path.c_str());
    return;
  }
  // The WebP is removed only once the original stands at its old name again. If that move fails,
  // the WebP stays, so the folder still has a usable picture.
  if (file_io::move_no_replace(p.backup_path, p.input_path) == 0) ::unlink(p.output_path.c_str());
}

void discard_optimized_image(const PreparedOptimization& p) {
  // May run more than once, or after the file took its final name: the temporary name is then
  // gone, unlink fails and the result is ignored.
  if (!p.temp_path.empty()) ::unlink(p.temp_path.c_str());
}

// Both steps in one go, for callers with no transaction to tie the moves to. When it returns a
// path, the original has already left its old place.
Result<std::string> optimize_image(const std::string& path, int32_t max_side_size) {
  auto prepared = prepare_optimized_image(path, max_side_size);
  if (!prepared.ok()) return prepared.error();
  return finish_optimized_image(prepared.value());
}

// ---------------------------------------------------------------------------------------------
// Changed images

void set_changed_image_hooks(ImageEmbeddingFn embed, StageImageSegmentFn stage) {
  // The two are replaced under one lock, so a change that is starting copies either the old pair
  // or the new pair, not a mixture.
  std::lock_guard lock(g_hooks_mutex);
  g_embed = std::move(embed);
  g_stage = std::move(stage);
}

Result<void> process_changed_image_file(const fs::path& library_dir, int64_t folder_id, std::string& hash,
                                        const ImageRecord& image, bool optimize, int32_t max_side_size,
                                        const std::string& read_path) {
  static constexpr std::string_view kOp = "process_changed_image_file";
  ErrorMetadata meta{{"folder_id", std::to_string(folder_id)},
                     {"image_id", std::to_string(image.id)},
                     {"file_path", image.path}};
  ImageEmbeddingFn embed;
  StageImageSegmentFn stage;
  {
    std::lock_guard lock(g_hooks_mutex);
    embed = g_embed;
    stage = g_stage;
  }

  const media_rows::WriteContext context{kOp, meta};
  // When optimising, the real path is used and read_path is ignored, because the original has to
  // be moved under its own name. Otherwise read_path lets the caller have the very file it checked
  // read, while the row keeps image.path.
  const std::string& read_from = optimize || read_path.empty() ? image.path : read_path;
  auto times = media_rows::read_checked_file_times(read_from, context, false);
  if (!times.ok()) return times.error();

  // The optimised file is prepared under a temporary name; the original moves only inside the
  // transaction that records the new path, and is put back if that transaction fails.
  std::optional<PreparedOptimization> prepared;
  std::string working_path = image.path;   // the path the row will hold
  std::string content_path = read_from;    // the file whose bytes the row describes, right now
  bool is_optimized = image.is_optimized;
  if (optimize) {
    is_optimized = true;
    auto p = prepare_optimized_image(image.path, max_side_size);
    if (p.ok()) {
      prepared = std::move(p.value());
      working_path = prepared->output_path;
      content_path = prepared->temp_path;
    }
  }
  struct Discard {
    std::optional<PreparedOptimization>* p;
    bool keep = false;
    // Runs on the early returns between here and the commit, so that no failed hash, query or
    // staging leaves a temporary file beside the user's pictures. It looks through a pointer
    // because the optional is declared outside it.
    ~Discard() {
      if (*p && !keep) discard_optimized_image(**p);
    }
  } discard{&prepared};

  // Kept because hash may be overwritten just below with that of the WebP. picture_unchanged needs
  // the hash of the original file to compare with the stored one.
  const std::string given_hash = hash;
  if (optimize || hash.empty()) {
    // Reads the temporary file when there is one, since working_path does not exist yet or, for a
    // .webp input, still holds the old bytes.
    auto computed = calculate_file_hash(content_path, image_decoding::kMaxImageFileBytes);
    if (!computed.ok()) return computed.error();
    hash = computed.value();
  }

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());

  // Only an image that has a vector needs a new one: without local models or an account most
  // images have none, and their changes must still be recorded. A failed read counts as having
  // one, which only asks for the embedding.
  bool has_vector = true;
  try {
    // The query's absent value is replaced by 1, in line with the rule above that doubt counts as
    // having a vector.
    has_vector = conn.query_int64(kHasVectorSql, image.id).value_or(1) != 0;
  } catch (const db::Error&) {
  }
  // When only the encoding changes (an optimisation of an unchanged picture) the stored vector
  // and faces still describe the picture.
  std::optional<bool> unchanged;
  // The answer is worked out once, as the last case reads and hashes the whole file. It compares
  // original with original: stored hash "A" and given hash "A" mean the same picture, even though
  // the WebP made from it hashes to "B". The first call must come before the files are moved.
  auto picture_unchanged = [&] {
    if (!unchanged) {
      if (!given_hash.empty()) {
        unchanged = given_hash == image.hash;
      } else if (!optimize) {
        unchanged = hash == image.hash;
      } else {
        auto original = calculate_file_hash(image.path);  // still in place until the commit
        unchanged = original.ok() && original.value() == image.hash;
      }
    }
    return *unchanged;
  };
  // The embedding (a model run or a network request) happens before the write lock is taken.
  std::optional<std::vector<float>> vector;
  bool drop_vector = false;
  if (has_vector) {
    ImageRecord updated = image;
    // The hook gets a record of the picture as it will be, except for the path, which names the
    // file that holds those bytes at this moment.
    updated.path = content_path;
    updated.hash = hash;
    updated.is_optimized = is_optimized;
    updated.folder_id = folder_id;
    auto computed = embed ? embed(updated) : Result<std::vector<float>>(feature_unavailable_error("get_image_embeddings"));
    if (computed.ok()) {
      vector = std::move(computed.value());
    } else if (picture_unchanged()) {
      logging::module_logger("images")->info("Image {} keeps its vector: only its encoding changed", image.id);
    } else {
      // What was read is recorded all the same, or every scan would read and hash the file
      // again; the old picture's vector goes, and the new one waits for the model as a new
      // file's does.
      drop_vector = true;
      logging::module_logger("images")->info("Image {} waits for a new vector: {}", image.id,
                                             computed.error().display_message);
    }
  }
  // The faces found in the old picture are looked for again in the new one.
  const bool redo_faces = image.face_processed && !picture_unchanged();

  {
    // The inner scope ends the transaction before the connection is closed below. Each return
    // inside it comes before a successful commit, so row, vector, staging and face changes are
    // recorded together or not at all.
    std::optional<db::Transaction> tx;
    if (auto begun = media_rows::begin(tx, conn, context, "Could not begin update operation"); !begun.ok())
      return begun;
    // Values are bound in the order of the placeholders in kUpdateImageSql. working_path is
    // written although the WebP may not have that name yet; the move follows before the commit.
    auto updated_row = media_rows::run_step(
        conn, context, kUpdateImageSql,
        {"Failed to prepare image update statement", "Could not set up database operation", std::string(kDefaultAction)},
        {fmt::format("Failed to update image record for: {}", working_path),
         "Could not update image information in database", std::string(kDefaultAction)},
        working_path, hash, times->modified, is_optimized, image.id);
    if (!updated_row.ok()) return updated_row;
    static constexpr std::string_view kSearchLimited = "The image was updated but search functionality may be limited";
    if (vector) {
      auto updated_vector = media_rows::run_step(
          conn, context, kUpdateImageVectorSql,
          {"Failed to prepare embeddings update statement", "Could not set up database operation for image analysis",
           std::string(kSearchLimited)},
          {fmt::format("Failed to update embeddings for image: {}", image.id), "Could not update image analysis data",
           std::string(kSearchLimited)},
          db::vector_blob(*vector), image.id);
      if (!updated_vector.ok()) return updated_vector;
      // Written in place: no hook tells the search's copy that this picture's vector changed.
      db::note_write("image_embeddings", image.id);
    }
    if (drop_vector) {
      try {
        // The folder's indexed count falls with the vector, since the image is no longer
        // searchable; MAX keeps a count that was already 0 from becoming -1.
        conn.execute("DELETE FROM image_embeddings WHERE id = ?1", image.id);
        conn.execute("UPDATE folders SET indexed_count = MAX(0, indexed_count - 1) WHERE id = ?1", folder_id);
      } catch (const db::Error& e) {
        return app_error_from_sqlite(e.what(), kOp, meta, fmt::format("Failed to delete embeddings for image: {}", image.id),
                                     "Could not update image analysis data", kSearchLimited);
      }
    }
    // The cloud's copy follows the vector as a new file's does; an empty one takes it away.
    if (stage && (vector || drop_vector)) {
      // A returned text means failure. Leaving here rolls back the row as well, so the local
      // vector and the staged one do not drift apart.
      if (auto failure = stage(conn, image.id, vector ? *vector : std::vector<float>{}))
        return make_app_error(*failure, kOp, meta, "Failed to stage updated image embedding for remote sync",
                              "The image was updated but its remote index could not be refreshed",
                              "Please retry after checking the sync status");
    }
    if (redo_faces) {
      try {
        // Faces no one was given are simply found again; those with an assignment wait for the
        // detection, which keeps the assignments of the faces it finds in the same place.
        conn.execute(
            "DELETE FROM face_image_embeddings WHERE image_id = ?1 AND id NOT IN "
            "(SELECT embedding_id FROM face_images WHERE image_id = ?1 AND embedding_id IS NOT NULL)",
            image.id);
        conn.execute("UPDATE images SET face_processed = 0 WHERE id = ?1", image.id);
      } catch (const db::Error& e) {
        return app_error_from_sqlite(e.what(), kOp, meta, "Failed to mark the image's faces for detection",
                                     "Could not update image face processed status in the database", kDefaultAction);
      }
    }
    // The moves come after the other statements, so an error in one of those leaves the files
    // untouched. What can still fail after them is the commit, and that case is handled below.
    if (prepared) {
      auto finished = finish_optimized_image(*prepared);
      // The files are back as they were; the transaction rolls back and the next change scan
      // tries again.
      if (!finished.ok()) return finished.error();
    }
    auto committed = media_rows::commit(*tx, context, "Could not complete update operation",
                                        "The image may not have been properly updated, please try again");
    if (!committed.ok()) {
      // The row still names the old path, so the original has to be back there, or the next scan
      // would see the picture as vanished.
      if (prepared) undo_optimized_image(*prepared);
      return committed;
    }
    discard.keep = true;
  }
  // The change is already committed here, so an error from closing reports a problem with the
  // connection, not a lost update. The thumbnail is then left as it was.
  auto closed = db::close_database(std::move(conn));
  if (!closed.ok()) return closed.error();
  // The row now describes other bytes: the thumbnail is drawn again from the file it names.
  ImageRecord written = image;
  // After an optimisation the WebP has its final name and content_path no longer exists, so
  // working_path is used; otherwise the file that was read. The thumbnail is replaced only if the
  // hash differs from the stored one, and else drawn just when missing.
  written.path = prepared ? working_path : read_from;
  written.hash = hash;
  (void)make_image_thumbnail(library_dir, written, hash != image.hash);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Removal

std::pair<std::string, int64_t> delete_image_rows(db::Db& db, int64_t image_id) {
  // Opens no transaction of its own, so the caller should hold one: a throw halfway would
  // otherwise leave some tables cleared and others not. An unknown id throws before anything is
  // deleted. The path and folder are returned because the row that held them is gone afterwards.
  std::string path;
  int64_t folder_id = 0;
  bool indexed = false;
  {
    auto st = db.prepare(
        "SELECT i.path, i.folder_id,\n"
        "                    (" KESTROVA_SQL_IMAGE_HAS_VECTOR("i.id") " OR EXISTS(SELECT 1 FROM "
        "cloud_asset_index_state j WHERE j.asset_id=i.asset_uuid AND j.status='ready'))\n"
        "             FROM images i WHERE i.id = ?1");
    st.bind(1, image_id);
    if (!st.step()) throw db::Error("Query returned no rows");
    path = st.column_text(0);
    folder_id = st.column_int64(1);
    // Must be read before the deletes, which remove the evidence. An image counts as indexed with
    // a local vector or a cloud state of 'ready'; having both still takes one off the count.
    indexed = st.column_int64(2) != 0;
  }
  for (const char* sql : {"DELETE FROM duplicate_items WHERE image_id = ?1", "DELETE FROM group_images WHERE image_id = ?1",
                          "DELETE FROM collection_images WHERE image_id = ?1",
                          "DELETE FROM favorite_images WHERE image_id = ?1", "DELETE FROM reimagines WHERE image_id = ?1",
                          "DELETE FROM face_images WHERE image_id = ?1",
                          "DELETE FROM face_image_embeddings WHERE image_id = ?1",
                          "DELETE FROM image_embeddings WHERE id = ?1", "DELETE FROM images WHERE id = ?1"})
    db.execute(sql, image_id);
  // A folder at 10 images and 7 indexed goes to 9 and 6 for an indexed image, to 9 and 7 for
  // another.
  db.execute(
      "UPDATE folders\n         SET images_count = MAX(0, images_count - 1),\n             indexed_count = "
      "MAX(0, indexed_count - ?1)\n         WHERE id = ?2",
      int64_t{indexed ? 1 : 0}, folder_id);
  return {path, folder_id};
}

// What goes with a vanished image's row, in order.
constexpr media_rows::RemovalStep kImageDependants[] = {
    {"DELETE FROM image_embeddings WHERE id = ?", "Failed to prepare embeddings deletion statement",
     "Failed to delete embeddings for image id: {}", "Could not remove image analysis data", kPartlyRemoved},
    {"DELETE FROM group_images WHERE image_id = ?", "Failed to prepare group associations deletion statement",
     "Failed to delete group associations for image id: {}", "Could not remove image from groups", kPartlyRemoved},
    {"DELETE FROM collection_images WHERE image_id = ?",
     "Failed to prepare collections associations deletion statement",
     "Failed to delete collections associations for image id: {}", "Could not remove image from collections",
     kPartlyRemoved},
    {"DELETE FROM duplicate_items WHERE image_id = ?", "Failed to prepare duplicates deletion statement",
     "Failed to delete duplicate records for image id: {}", "Could not remove image duplicate information",
     kPartlyRemoved},
    {"DELETE FROM favorite_images WHERE image_id = ?", "Failed to prepare favorites associations deletion statement",
     "Failed to delete favorites associations for image id: {}", "Could not remove image from favorites",
     kPartlyRemoved},
    {"DELETE FROM reimagines WHERE image_id = ?", "Failed to prepare reimagines associations deletion statement",
     "Failed to delete reimagines associations for image id: {}", "Could not remove image from reimagines",
     kPartlyRemoved},
    {"DELETE FROM face_images WHERE image_id = ?", "Failed to prepare face images associations deletion statement",
     "Failed to delete face images associations for image id: {}", "Could not remove image from face images",
     kPartlyRemoved},
    {"DELETE FROM face_image_embeddings WHERE image_id = ?",
     "Failed to prepare face embeddings associations deletion statement",
     "Failed to delete face embeddings associations for image id: {}",
     "Could not remove image from face embeddings", kPartlyRemoved},
};

// One operation for a vanished file's removal, alone or with others of its folder.
constexpr std::string_view kDeletedFileOp = "process_deleted_file";

Result<void> process_deleted_file(const fs::path& library_dir, const std::string& path, int64_t folder_id) {
  // A path without a row has nothing to remove, so it ends in success with a warning, and
  // repeating a removal does no harm.
  if (!get_image_by_path(library_dir, path).ok()) {
    logging::module_logger("images")->warn("File not found in database, skipping: {}", path);
    return {};
  }
  return media_rows::remove_vanished_row(library_dir, kImagesTable, kDeletedFileOp,
                                         {{"file_path", path}, {"folder_id", std::to_string(folder_id)}}, path,
                                         folder_id, kImageDependants);
}

std::vector<Result<void>> process_deleted_files(const fs::path& library_dir, const std::vector<std::string>& paths,
                                                int64_t folder_id, const std::function<bool(const std::string&)>& still_gone) {
  // still_gone is handed down with the paths so that a file can be asked about again during the
  // removal; the scan that reported it missing may be some time in the past.
  return media_rows::remove_vanished_rows(library_dir, kImagesTable, kDeletedFileOp, paths, folder_id,
                                          kImageDependants, still_gone);
}

// ---------------------------------------------------------------------------------------------
// Commands

void set_legacy_media_deleter(LegacyMediaDeleter deleter) {
  std::lock_guard lock(g_hooks_mutex);
  g_deleter = std::move(deleter);
}

void register_media_commands(CommandBodies& bodies) {
  const auto body = [](const char* media_type, const char* key, const char* operation) {
    // The deleter is looked up at each call and not when the commands are registered, so the two
    // may be set up in either order; until one is installed the command answers that the feature
    // is unavailable. The captured pointers refer to string literals, which outlive the command.
    return [media_type, key, operation](AppServices&, const nlohmann::json& args) -> Result<nlohmann::json> {
      LegacyMediaDeleter deleter;
      {
        std::lock_guard lock(g_hooks_mutex);
        deleter = g_deleter;
      }
      if (!deleter) return feature_unavailable_error(operation);
      // at throws when the argument is missing and get throws when it is not a number, so a
      // malformed request does not reach the deleter with a made-up id.
      auto done = deleter(media_type, args.at(key).get<int64_t>());
      if (!done.ok()) return done.error();
      return nlohmann::json(nullptr);
    };
  };
  bodies.add("delete_image", body("image", "imageId", "delete_image"));
  bodies.add("delete_video", body("video", "videoId", "delete_video"));
}

}  // namespace kestrova::images
