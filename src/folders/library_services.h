// What the folder and queue modules need from the subsystems around them (media indexing,
// inference, faces and groups, account, cloud library, Photos, sync, relay), as small interfaces.
//
// The queue and the folder commands call only these; the library runtime hands in the real
// implementations as their subsystems land. The defaults below answer truthfully for a build
// without the subsystem: an operation that would do work answers "not available" (so the
// executor skips or fails the job honestly), a question answers "no", and a notification that
// has nobody to notify does nothing. Pure text rules and plain rows of this library's own tables
// (the media-type tests, scan issues, scan coverage, the indexed count) are answered for real.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova::library_services {

using ImageRecord = kestrova::ImageRecord;
using VideoRecord = kestrova::VideoRecord;

// A media file's size and modification time (nanoseconds) as its row last recorded them, with
// the file's identity (device and inode) and its change time, which no user can set back: a file
// overwritten with the same size and its old modification time restored still differs there.
// Rows recorded before the identity was kept have `identified` false and zeros in its place.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool identified = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
  // The same file as `other` by device and inode, both known.
  bool same_identity(const FileStamp& other) const {
    return identified && other.identified && device == other.device && inode == other.inode;
  }
};

// The stamp a row holds in columns `at` (size), `at` + 1 (modification time) and `at` + 2 to
// `at` + 4 (device, inode, change time; NULL for a stamp recorded before those were kept), or
// nothing without a size and modification time.
std::optional<FileStamp> read_file_stamp(const db::Statement& st, int at);

// Row ids as one bit per id up to the largest inserted: rows are numbered upwards from 1, so a
// set of a whole library's ids takes a bit each and a look-up is an index. Ids from kMaxId up are
// not kept (contains answers false for them, which costs a look at the file, never a wrong skip).
class RowIdBits {
 public:
  static constexpr std::int64_t kMaxId = std::int64_t{1} << 27;
  void insert(std::int64_t id) {
    if (id < 0 || id >= kMaxId) return;
    const auto at = static_cast<std::size_t>(id);
    if (at >= bits_.size()) bits_.resize(at + 1);
    bits_[at] = true;
  }
  bool contains(std::int64_t id) const {
    return id >= 0 && static_cast<std::uint64_t>(id) < bits_.size() && bits_[static_cast<std::size_t>(id)];
  }

 private:
  std::vector<bool> bits_;
};

// One of a folder's rows as a rescan compares it with the file at its path: of the record
// get_image_by_path / get_video_by_path answer for that path (the oldest row any folder holds for
// it), only what the comparison reads. The whole record is read again only for a file that needs
// more (one that changed, or lacks its thumbnail or its capture metadata): a large folder's whole
// records, each with its path and hash on the heap, held a hundred megabytes through the scan.
struct KnownFile {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;    // of that row: another folder's row may share the path
  std::int64_t modified_at = 0;  // Unix seconds
  FileStamp stamp;               // when has_stamp
  std::uint32_t path_at = 0;     // the path in KnownFileList's text
  std::uint32_t path_size = 0;
  bool has_stamp = false;
  bool is_indexed = false;
  bool is_optimized = false;      // images
  bool has_no_duration = false;   // videos: the duration was never read
  bool has_capture_metadata = false;  // its media asset had its capture evidence (metadata_version above 0)
};

// A folder's rows of one kind in path order (a path may repeat, once per row), their paths one
// after another in one text: matched against the walk's files, also in path order, in one pass.
class KnownFileList {
 public:
  void reserve(std::size_t rows, std::size_t text) {
    rows_.reserve(rows);
    text_.reserve(text);
  }
  void add(std::string_view path, KnownFile row);
  // Puts the rows in path order; rows of one path keep the order they were added in.
  void sort_by_path();
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const KnownFile& operator[](std::size_t k) const { return rows_[k]; }
  KnownFile& operator[](std::size_t k) { return rows_[k]; }
  std::string_view path(std::size_t k) const { return {text_.data() + rows_[k].path_at, rows_[k].path_size}; }
  // The first row whose path is not below `path` (size() when none is).
  std::size_t lower_bound(std::string_view path) const;
  // The first row of `path`, or nullptr.
  const KnownFile* find(std::string_view path) const {
    const std::size_t k = lower_bound(path);
    return k < rows_.size() && this->path(k) == path ? &rows_[k] : nullptr;
  }
  // Gives the memory back.
  void release() {
    std::vector<KnownFile>().swap(rows_);
    std::string().swap(text_);
  }

 private:
  std::vector<KnownFile> rows_;
  std::string text_;
};

// The rows a scan of one folder meets, read once beside its walk.
struct KnownFiles {
  KnownFileList images;
  KnownFileList videos;
  // When the indexer could tell, beside the same read: the ids whose thumbnail was there. The
  // scan then asks for the thumbnail only of a row missing here (which draws it); without them
  // it asks for every row's, and the indexer looks for each file.
  std::optional<RowIdBits> image_thumbnails;
  std::optional<RowIdBits> video_thumbnails;
};

// The folder row's fields the per-file rules read; a scan reads them once for all of its files.
struct FolderRules {
  std::int64_t id = 0;
  std::string path;
  bool to_optimize = false;
};

// A file the scan found no row for.
struct NewFile {
  std::string path;
  bool is_video = false;
  bool optimize = false;  // images only
  std::string known_hash;  // empty: the indexer hashes the file itself
  // Where the indexer reads the file (its bytes, times, metadata and picture), when not at `path`:
  // a name DescriptorNames gave a descriptor the scan opened without following any link below
  // the folder, so that a name exchanged for a link meanwhile cannot lead the reads out of the
  // folder. The row is written for `path`.
  std::string read_path;
};

// The name under which an open descriptor reads as a file, in this process and in the tools it
// runs (ffprobe): the very file it was opened on, whatever stands at its path now.
std::string descriptor_path(int fd);

// Names with a file's own extension (which picks its decoder) for open descriptors: links, in a
// private directory of their own, to descriptor_path. Opening one opens the descriptor's file.
// The directory goes with the object; the descriptors stay the caller's.
class DescriptorNames {
 public:
  DescriptorNames();
  ~DescriptorNames();
  DescriptorNames(const DescriptorNames&) = delete;
  DescriptorNames& operator=(const DescriptorNames&) = delete;
  // A name for `fd` ending in the extension of `path`; empty when none can be made.
  std::string name(int fd, const std::string& path);
  // Takes back a name given, once nothing reads through it any more.
  void forget(const std::string& name);

 private:
  using LinkKey = std::pair<int, std::string>;  // the descriptor and the extension of a link
  std::string dir_;
  std::size_t next_ = 0;
  // A link taken back stays, under a name never handed out, for the next name asked for the same
  // descriptor and extension, which renames it: making a link takes a new inode of the temporary
  // folder's file system, which cost more than the whole look at an unchanged file.
  std::map<std::string, LinkKey, std::less<>> given_;
  std::map<LinkKey, std::string> parked_;
};
// Removes the directories of names in `temp_dir` that belong to this user and to no running
// process (one killed or crashed before it could remove its own). Each DescriptorNames does
// this before it makes its own directory. Errors are ignored.
void remove_abandoned_descriptor_names(const std::filesystem::path& temp_dir);

// True for a name DescriptorNames gave.
bool is_descriptor_path(std::string_view path);

// A file indexed without a picture to show, with the reason its decoder gave.
struct FileWithoutPicture {
  std::string path;
  AppError reason;
};

// Per-file indexing (images and videos).
class MediaIndexer {
 public:
  // One entry per row of `folder_id`, under the row's path, holding what get_image_by_path /
  // get_video_by_path would answer for that path now. A path missing here may still have a row
  // of another folder: ask get_*_by_path. Nothing when this indexer cannot read that in one go
  // (the scan then lists the folder's rows instead).
  virtual Result<std::optional<KnownFiles>> known_files(std::int64_t /*folder_id*/) {
    return std::optional<KnownFiles>{};
  }
  // Indexes `files` with the rows process_new_file / process_new_video would write called one
  // after another in this order, one result per file. Once `stop` answers true, the files not
  // yet begun are left alone (their rows absent) and answer an error. This default is that loop.
  virtual std::vector<Result<void>> process_new_files(const std::vector<NewFile>& files, std::int64_t folder_id,
                                                      std::int64_t max_side_size, const std::function<bool()>& stop) {
    std::vector<Result<void>> out;
    for (const auto& file : files) {
      if (stop()) {
        out.push_back(make_app_error("indexing stopped", "process_new_files", {{"file_path", file.path}},
                                     "Indexing stopped before this file", "Indexing was stopped",
                                     "The file will be indexed by the next scan"));
      } else if (file.is_video) {
        out.push_back(process_new_video(file.path, folder_id, file.known_hash, std::nullopt));
      } else {
        out.push_back(process_new_file(file.path, folder_id, file.known_hash, file.optimize, max_side_size, std::nullopt));
      }
    }
    return out;
  }
  // Of `files`, just indexed, those left without a thumbnail because their file cannot be
  // decoded: the user sees them as tiles without a picture. A thumbnail that could not be written
  // (a full disk) is no fault of the file and is left to the next scan. None by default.
  virtual std::vector<FileWithoutPicture> files_without_picture(const std::vector<NewFile>& /*files*/) { return {}; }

  virtual ~MediaIndexer() = default;
  virtual Result<bool> is_supported_image_file(const std::string& path, std::int64_t folder_id) = 0;
  virtual Result<bool> is_supported_video_file(const std::string& path, std::int64_t folder_id) = 0;
  // is_supported_image_file, is_supported_video_file and should_optimize_image for a folder
  // whose row the caller has already read.
  virtual Result<bool> is_supported_image_in(const std::string& path, const FolderRules& folder) {
    return is_supported_image_file(path, folder.id);
  }
  virtual Result<bool> is_supported_video_in(const std::string& path, const FolderRules& folder) {
    return is_supported_video_file(path, folder.id);
  }
  virtual Result<bool> should_optimize_image_in(const std::string& path, const FolderRules& folder) {
    return should_optimize_image(path, folder.id);
  }
  virtual Result<ImageRecord> get_image_by_path(const std::string& path) = 0;
  virtual Result<VideoRecord> get_video_by_path(const std::string& path) = 0;
  virtual Result<bool> should_optimize_image(const std::string& path, std::int64_t folder_id) = 0;
  virtual Result<void> process_new_file(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                        bool optimize, std::int64_t max_side_size,
                                        const std::optional<std::string>& stored_path) = 0;
  virtual Result<void> process_new_video(const std::string& path, std::int64_t folder_id,
                                         const std::string& known_hash,
                                         const std::optional<std::string>& stored_path) = 0;
  virtual Result<std::string> calculate_file_hash(const std::string& path) = 0;
  // Re-reading a known file and drawing its thumbnail read the file at `read_path` when it is not
  // empty (as NewFile::read_path: a name of a descriptor opened inside the folder), and by the
  // row's path otherwise; the row keeps its path. An image to optimise is read by its path.
  virtual Result<void> process_changed_image_file(std::int64_t folder_id, const std::string& known_hash,
                                                  const ImageRecord& image, bool optimize,
                                                  std::int64_t max_side_size, const std::string& read_path) = 0;
  virtual Result<void> process_changed_video_file(std::int64_t folder_id, const std::string& known_hash,
                                                  const VideoRecord& video, const std::string& read_path) = 0;
  virtual Result<void> make_image_thumbnail(const ImageRecord& image, const std::string& read_path) = 0;
  virtual Result<void> make_video_thumbnail(const VideoRecord& video, const std::string& read_path) = 0;
  virtual Result<void> process_deleted_file(const std::string& path, std::int64_t folder_id) = 0;
  virtual Result<void> process_deleted_video_file(const std::string& path, std::int64_t folder_id) = 0;
  // The rows of many files of `folder_id` found gone (`videos`: all of them videos, images
  // otherwise), as the two above remove each, together in one transaction: a subfolder of
  // thousands deleted at once cost a transaction and a connection per row. `still_gone`, when
  // given, is asked of each path inside the transaction that would remove its row, and a path it
  // denies keeps its row (a file put back meanwhile, by a restore from the trash with its row).
  // One result per path, in order. By default, one after the other.
  virtual std::vector<Result<void>> process_deleted_files(const std::vector<std::string>& paths,
                                                          std::int64_t folder_id, bool videos,
                                                          const std::function<bool(const std::string&)>& still_gone) {
    std::vector<Result<void>> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
      if (still_gone && !still_gone(path)) {
        out.emplace_back();
        continue;
      }
      out.push_back(videos ? process_deleted_video_file(path, folder_id) : process_deleted_file(path, folder_id));
    }
    return out;
  }
  virtual Result<std::vector<ImageRecord>> list_images_simple(std::int64_t folder_id, std::int64_t offset,
                                                              std::int64_t limit) = 0;
  virtual Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t folder_id, std::int64_t offset,
                                                              std::int64_t limit) = 0;
};

// One face box with its vector, and the time of its video frame (0 for an image).
struct FaceEmbedding {
  float x_start = 0, y_start = 0, x_end = 0, y_end = 0;
  std::vector<float> vector;
  std::int64_t frame_ms = 0;
};

struct ImageEmbeddingBatch {
  std::vector<ImageRecord> images;
  std::vector<std::vector<float>> vectors;
};
struct VideoEmbeddingBatch {
  std::vector<VideoRecord> videos;
  // Per video: (frame time in ms, vector).
  std::vector<std::vector<std::pair<std::int64_t, std::vector<float>>>> frames;
};
struct FaceImageEmbeddingBatch {
  std::vector<ImageRecord> images;
  std::vector<std::vector<FaceEmbedding>> faces;
};
struct FaceVideoEmbeddings {
  VideoRecord video;
  std::vector<FaceEmbedding> faces;
};

// Embeddings, local models and clustering.
class InferenceServices {
 public:
  virtual ~InferenceServices() = default;
  virtual bool image_model_files_exist() = 0;
  virtual bool face_model_files_exist() = 0;
  virtual bool is_local_model_available() = 0;
  virtual std::vector<std::string> list_available_inference_backends() = 0;
  virtual void set_active_inference_backend(const std::string& backend) = 0;
  virtual void unload_disabled_local_models() = 0;
  virtual void start_model_preload() = 0;
  virtual Result<ImageEmbeddingBatch> get_image_embeddings(const std::vector<ImageRecord>& batch) = 0;
  virtual Result<VideoEmbeddingBatch> get_video_embeddings(const std::vector<VideoRecord>& batch) = 0;
  virtual Result<FaceImageEmbeddingBatch> get_face_image_embeddings(const std::vector<ImageRecord>& batch) = 0;
  virtual Result<FaceVideoEmbeddings> get_face_video_embeddings(const VideoRecord& video) = 0;
  virtual Result<void> add_image_embeddings_to_db(const ImageEmbeddingBatch& batch) = 0;
  virtual Result<void> add_video_embeddings_to_db(const VideoEmbeddingBatch& batch) = 0;
  virtual Result<void> add_face_image_embeddings_to_db(const FaceImageEmbeddingBatch& batch) = 0;
  virtual Result<void> add_face_video_embeddings_to_db(const FaceVideoEmbeddings& faces) = 0;
  virtual Result<void> update_clusters(std::int64_t folder_id) = 0;
};

// Group and face extension. A build without the groups or the faces subsystem answers false to
// its question, and the executor then skips (never fails) the jobs of that extension.
class OrganizationServices {
 public:
  virtual ~OrganizationServices() = default;
  virtual bool can_extend_groups() { return true; }
  virtual bool can_extend_faces() { return true; }
  virtual Result<void> extend_groups_operation(std::int64_t folder_id, bool non_repeating) = 0;
  virtual Result<void> extend_faces(std::int64_t folder_id, bool videos) = 0;
};

// Sign-in state and account information.
class AccountServices {
 public:
  virtual ~AccountServices() = default;
  virtual bool has_oauth_session() = 0;
  virtual bool app_key_available() = 0;
  virtual bool app_key_configured() = 0;
  // Only `indexing_credits_remaining` of the account information is used here.
  virtual Result<std::int64_t> indexing_credits_remaining() = 0;
};

// OneDrive library.
class CloudLibraryServices {
 public:
  virtual ~CloudLibraryServices() = default;
  // Throws db::Error on a database failure.
  virtual std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) = 0;
  virtual bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id) = 0;
  // true: an ordinary local folder (scan it); false: a replica that was synced. Error: a message.
  virtual std::variant<bool, std::string> sync_onedrive_folder(std::int64_t folder_id) = 0;
  // Error: a message.
  virtual std::optional<std::string> dispatch_onedrive_action(const std::string& action,
                                                              const nlohmann::json& payload) = 0;
  virtual std::optional<std::string> configure_source(const nlohmann::json& body) = 0;
  virtual std::optional<std::string> pull_cloud_replica(db::Db& db) = 0;
};

// Apple Photos library (unsupported on this platform).
class PhotosServices {
 public:
  virtual ~PhotosServices() = default;
  virtual bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) = 0;  // throws db::Error
  // Error: a message. `cancelled` is the runtime's shutdown; a cancelled scan stops early.
  virtual std::optional<std::string> scan_apple_photos_source(std::int64_t folder_id,
                                                              std::function<bool()> cancelled) = 0;
  virtual void set_photos_source_error(db::Db& db, std::int64_t folder_id, const std::string& text) = 0;
  // Throws db::Error; refuses outside a transaction.
  virtual void set_photos_inbound_suppression(db::Db& db, bool on) = 0;
};

// Cloud sync: scan coverage, capture metadata, the storage-mode switch's preparation steps.
class SyncServices {
 public:
  virtual ~SyncServices() = default;
  virtual void record_scan_issue(db::Db& db, std::int64_t folder_id, const std::string& path,
                                 const std::string& reason) = 0;  // throws db::Error
  virtual void finish_scan_coverage(db::Db& db, std::int64_t folder_id, std::int64_t scan_start_ms,
                                    bool walk_complete) = 0;  // throws db::Error
  // Error: a message.
  virtual std::optional<std::string> refresh_image_capture_metadata(db::Db& db, const ImageRecord& image) = 0;
  virtual std::optional<std::string> refresh_video_capture_metadata(db::Db& db, const VideoRecord& video) = 0;
  virtual void wake_sync_worker() = 0;
  // The preparation steps of switching sync on, inside the caller's transaction; throws
  // db::Error (its message is the context chain) when a step fails.
  virtual void prepare_remote_sync(db::Db& db) = 0;
  virtual void seed_sync_outbox(db::Db& db) = 0;
  virtual std::string load_local_device_id(db::Db& db) = 0;
};

// The capture-metadata refresh of known media (the scan's step for files indexed before their
// capture evidence was recorded, or changed since). Reading EXIF and container metadata belongs
// to the media subsystem, which the app plugs in here.
class CaptureMetadataRefresh {
 public:
  virtual ~CaptureMetadataRefresh() = default;
  // Nothing when the media asset already has its evidence (`metadata_version` above 0); else
  // reads the file and, in one transaction on `db`, records the evidence (and the capture time
  // when it comes from the file's own metadata). Error: a message.
  virtual std::optional<std::string> refresh_image(db::Db& db, const ImageRecord& image) = 0;
  virtual std::optional<std::string> refresh_video(db::Db& db, const VideoRecord& video) = 0;
};

// The media relay's access switch.
class RelayServices {
 public:
  virtual ~RelayServices() = default;
  virtual void set_relay_access(bool on) = 0;
};

// Everything above, as one bundle the runtime hands to the queue.
struct LibraryServices {
  std::filesystem::path library_dir;
  std::shared_ptr<MediaIndexer> media;
  std::shared_ptr<InferenceServices> inference;
  std::shared_ptr<OrganizationServices> organization;
  std::shared_ptr<AccountServices> account;
  std::shared_ptr<CloudLibraryServices> cloud;
  std::shared_ptr<PhotosServices> photos;
  std::shared_ptr<SyncServices> sync;
  std::shared_ptr<RelayServices> relay;
};

// The image and video services of this build behind MediaIndexer.
std::shared_ptr<MediaIndexer> library_media_indexer(const std::filesystem::path& library_dir);

// The sync services of this build: scan issues and coverage on this library's own tables, the
// capture-metadata refresh through `capture` ("not available" without it), cloud sync itself
// not available.
std::shared_ptr<SyncServices> local_sync_services(std::shared_ptr<CaptureMetadataRefresh> capture);

// The defaults described at the top of this file, for the library at `library_dir`.
LibraryServices default_library_services(const std::filesystem::path& library_dir);

// The media-type rules of the indexer, usable by any implementation of MediaIndexer.
// `folder_path` is the path of the folder the file belongs to.
bool is_supported_image_path(const std::string& path, const std::string& folder_path);
bool is_supported_video_path(const std::string& path, const std::string& folder_path);

// The names of the directories the library writes beside the media: exports of groups and
// collections, generated images, and the originals the optimiser replaced ("_groups",
// "_collections", "_reimagines", "_original"). Only the whole name counts: "my_originals" and
// "beach_groups" are the user's.
bool is_library_output_directory_name(std::string_view name);
// True for a file below one of those directories, judged by whole directory names after
// `folder_path`; "my_original_painting.jpg" and "Scans_originals/x.jpg" are the user's.
bool is_library_output_path(const std::string& path, const std::string& folder_path);

}  // namespace kestrova::library_services
