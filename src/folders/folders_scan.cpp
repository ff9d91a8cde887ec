// The full scan of a local folder and the processing of changed files.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "base/logging.h"
#include "folders/directory_walk.h"
#include "folders/folders.h"
#include "folders/jobs.h"
#include "folders/queue.h"

namespace kestrova::folders {
namespace {

using library_services::ImageRecord;
using library_services::VideoRecord;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& scan_log() {
  static const auto logger = logging::module_logger("folders");
  return logger;
}

// Directories the library writes beside the user's media; never walked below the folder root.
bool is_skipped_directory_name(const std::string& name) {
  return name == "_groups" || name == "_collections" || name == "_reimagines" || name == ".zelm-trash" ||
         name == "_original";
}

// The part of `path` below the folder, so that words in the folder's own path do not count.
std::string below_folder(const std::string& path, const std::string& folder_path) {
  if (!folder_path.empty() && path.starts_with(folder_path)) return path.substr(folder_path.size());
  return path;
}

bool is_kept_original(const std::string& path, const std::string& folder_path) {
  return below_folder(path, folder_path).find("_original") != std::string::npos;
}

std::string record_reason(const AppError& e) { return fmt::format("{}: {}", e.method_name, e.display_message); }

std::string scan_elapsed_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  if (ns >= 1'000'000'000) return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

// Enough files to keep every core busy between two waits for the serial writes, few enough that a
// stop or an error reaches the user soon.
constexpr std::size_t kNewFilesPerBatch = 256;

// The walk's one directory filter beyond the skipped names: the application's own directories
// are never entered. The root is tested with its ancestors, which the walk itself never meets.
bool walks_into(const fs::path& dir, const fs::path& root, const ApplicationDirectories& own) {
  return dir == root ? !own.covers(dir) : !own.contains(dir);
}

// Skipped directory names and the application's own directories are not entered.
void walk_folder_files(const fs::path& root, const ApplicationDirectories& own,
                       const std::function<void(const fs::path&)>& on_file,
                       const std::function<void(const WalkError&)>& on_error) {
  walk_directory_tree(root, {[](std::string_view name) { return is_skipped_directory_name(std::string(name)); },
                             [&](const fs::path& dir) { return walks_into(dir, root, own); }, on_file, on_error});
}

// The paths of a folder's rows of one kind, one entry per row, matched against walked paths in
// constant time per file. A walked file takes one entry with its exact path (a multiset match:
// two rows with one path leave one).
class KnownRows {
 public:
  explicit KnownRows(std::vector<std::string> paths) : paths_(std::move(paths)), taken_(paths_.size(), false) {
    by_path_.reserve(paths_.size());
    for (std::size_t k = 0; k < paths_.size(); ++k) by_path_.emplace(paths_[k], k);
  }
  void take_first(const std::string& path) {
    auto [begin, end] = by_path_.equal_range(path);
    std::size_t best = paths_.size();
    auto chosen = by_path_.end();
    for (auto it = begin; it != end; ++it) {
      if (it->second < best) {
        best = it->second;
        chosen = it;
      }
    }
    if (chosen == by_path_.end()) return;
    taken_[best] = true;
    by_path_.erase(chosen);
  }
  // The paths no walked file matched, in their original order.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < paths_.size(); ++k) {
      if (!taken_[k]) out.push_back(paths_[k]);
    }
    return out;
  }

 private:
  std::vector<std::string> paths_;
  std::vector<bool> taken_;
  std::unordered_multimap<std::string_view, std::size_t> by_path_;  // views into paths_
};

template <typename Record>
std::vector<std::string> paths_of(std::vector<Record>&& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.path));
  return out;
}

}  // namespace

Result<void> check_folder_initial(PersistentQueueHandle& queue, std::int64_t folder_id) {
  const auto& dir = queue.library_dir();
  auto& media = *queue.services().media;
  auto& sync = *queue.services().sync;
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  if (auto s = update_folder_status(dir, folder_id, "processing"); !s) return s.error();
  const auto started = std::chrono::steady_clock::now();
  // A scan that stops half-way must not leave the folder "processing": refresh_folder would
  // refuse to queue another scan for good.
  auto failed = [&](AppError error) -> Result<void> {
    (void)update_folder_status(dir, folder_id, "failed");
    return error;
  };
  auto folder_read = get_folder(dir, folder_id);
  if (!folder_read) return failed(folder_read.error());
  const FolderRecord folder = *folder_read;
  metadata["folder_path"] = folder.path;
  metadata["max_side_size"] = std::to_string(folder.max_side_size);
  {
    // A row written before paths were checked may hold one the file system cannot name.
    std::error_code ec;
    const bool valid = is_valid_folder_path(folder.path);
    if (valid) (void)fs::status(folder.path, ec);
    if (!valid || ec) {
      if (auto s = update_folder_status(dir, folder_id, "failed"); !s) return s.error();
      return app_error_from_str("Path not found", "check_folder_initial", metadata, "Folder path does not exist",
                                "The specified folder could not be found", "Please verify the folder path and try again");
    }
  }
  // The rows of the folder's paths in one read, with the folder's own rows among them; a path not
  // in it is looked up on its own. An indexer that cannot read them in one go lists the folder.
  std::optional<library_services::KnownFiles> known_files;
  if (auto read = media.known_files(folder_id); read.ok()) {
    known_files = std::move(read.value());
  } else {
    scan_log()->warn("Reading the known files of folder {} failed; looking each file up: {}", folder_id,
                     read.error().display_message);
  }
  std::vector<std::string> folder_image_paths, folder_video_paths;
  if (known_files) {
    folder_image_paths = std::move(known_files->folder_image_paths);
    folder_video_paths = std::move(known_files->folder_video_paths);
  } else {
    auto known_images_read = media.list_images_simple(folder_id, 0, 10'000'000);
    if (!known_images_read) return failed(known_images_read.error());
    auto known_videos_read = media.list_videos_simple(folder_id, 0, 10'000'000);
    if (!known_videos_read) return failed(known_videos_read.error());
    folder_image_paths = paths_of(std::move(*known_images_read));
    folder_video_paths = paths_of(std::move(*known_videos_read));
  }
  KnownRows known_images(std::move(folder_image_paths));
  KnownRows known_videos(std::move(folder_video_paths));

  const library_services::FolderRules rules{folder_id, folder.path, folder.to_optimize};
  // The known row of `path`, or its own lookup's answer kept in `looked_up`.
  auto image_by_path = [&](const std::string& path, std::optional<ImageRecord>& looked_up) -> const ImageRecord* {
    if (known_files) {
      if (auto it = known_files->images.find(path); it != known_files->images.end()) return &it->second;
    }
    auto read = media.get_image_by_path(path);
    if (!read) return nullptr;
    return &looked_up.emplace(std::move(read.value()));
  };
  auto video_by_path = [&](const std::string& path, std::optional<VideoRecord>& looked_up) -> const VideoRecord* {
    if (known_files) {
      if (auto it = known_files->videos.find(path); it != known_files->videos.end()) return &it->second;
    }
    auto read = media.get_video_by_path(path);
    if (!read) return nullptr;
    return &looked_up.emplace(std::move(read.value()));
  };

  const std::int64_t scan_start = jobs::current_time_ms();
  auto c1_opened = db::open_library_database(dir);
  if (!c1_opened) return failed(c1_opened.error());
  db::Db& c1 = *c1_opened;
  bool changed = false;
  bool walk_error_seen = false;
  auto record_issue = [&](const std::string& path, const std::string& reason) {
    std::error_code size_error;
    const bool empty = fs::is_regular_file(path, size_error) && fs::file_size(path, size_error) == 0 && !size_error;
    try {
      sync.record_scan_issue(c1, folder_id, path, empty ? std::string(kEmptyFileIssue) : reason);
    } catch (const db::Error&) {
      // A lost issue only makes the coverage report less complete.
    }
  };
  // New files wait here so that their file work runs side by side; rows keep the walk's order.
  const auto& cancel = queue.cancellation();
  const std::function<bool()> stopping = [&cancel] { return cancel.is_cancelled(); };
  std::vector<library_services::NewFile> pending;
  auto flush_new_files = [&] {
    if (pending.empty()) return;
    auto results = media.process_new_files(pending, folder_id, folder.max_side_size, stopping);
    for (std::size_t i = 0; i < pending.size() && i < results.size(); ++i) {
      if (!results[i] && !stopping()) record_issue(pending[i].path, record_reason(results[i].error()));
    }
    // A file that indexed but cannot be decoded is a tile without a picture: named from the first
    // scan, as the next scan's thumbnail pass would name it.
    if (!stopping()) {
      for (const auto& file : media.files_without_picture(pending)) record_issue(file.path, record_reason(file.reason));
    }
    pending.clear();
  };
  auto handle_file = [&](const fs::path& entry) {
    if (stopping()) return;
    const std::string path = entry.string();
    metadata["current_file"] = path;
    known_images.take_first(path);
    known_videos.take_first(path);
    auto is_image_r = media.is_supported_image_in(path, rules);
    const bool is_image = is_image_r && *is_image_r;
    bool is_video = false;
    if (!is_image) {
      auto is_video_r = media.is_supported_video_in(path, rules);
      is_video = is_video_r && *is_video_r;
    }
    if (!is_image && !is_video) {
      if (is_camera_raw_file(path)) record_issue(path, "unsupported camera RAW format");
      return;
    }
    if (is_image) {
      std::optional<ImageRecord> looked_up;
      const ImageRecord* known = image_by_path(path, looked_up);
      if (!known) {
        auto opt = media.should_optimize_image_in(path, rules);
        const bool optimize = opt && *opt;
        if (!is_kept_original(path, folder.path)) {
          pending.push_back({path, false, optimize});
          if (pending.size() >= kNewFilesPerBatch) flush_new_files();
        }
        changed = true;
        return;
      }
      const ImageRecord& image = *known;
      metadata["image_id"] = std::to_string(image.id);
      if (!image.is_indexed) changed = true;
      bool rewritten = false;
      if (!image.is_optimized) {
        auto opt = media.should_optimize_image_in(path, rules);
        if (opt && *opt) {
          rewritten = true;
          auto redone = media.process_changed_image_file(folder_id, "", image, true, folder.max_side_size);
          if (!redone) scan_log()->error("Failed to process edited file {}: {}", path, redone.error().display_message);
          changed = true;
        }
      }
      // The refresh would read the same flag and stop; a row rewritten just now may have lost it.
      if (rewritten || !known_files || !known_files->images_with_capture_metadata.contains(image.id)) {
        if (auto m = sync.refresh_image_capture_metadata(c1, image)) record_issue(path, *m);
      }
      if (auto t = media.make_image_thumbnail(image); !t) record_issue(path, record_reason(t.error()));
      crash_point::reach("scan.between_files");
      return;
    }
    std::optional<VideoRecord> looked_up;
    const VideoRecord* known = video_by_path(path, looked_up);
    if (!known) {
      if (!is_kept_original(path, folder.path)) {
        pending.push_back({path, true, false});
        if (pending.size() >= kNewFilesPerBatch) flush_new_files();
      }
      changed = true;
      return;
    }
    const VideoRecord& video = *known;
    metadata["video_id"] = std::to_string(video.id);
    const bool rewritten = video.duration == 0;
    if (rewritten) {
      auto redone = media.process_changed_video_file(folder_id, "", video);
      if (!redone) scan_log()->error("Failed to process edited file {}: {}", path, redone.error().display_message);
      changed = true;
    } else if (!video.is_indexed) {
      changed = true;
    }
    if (rewritten || !known_files || !known_files->videos_with_capture_metadata.contains(video.id)) {
      if (auto m = sync.refresh_video_capture_metadata(c1, video)) record_issue(path, *m);
    }
    if (auto t = media.make_video_thumbnail(video); !t) record_issue(path, record_reason(t.error()));
    crash_point::reach("scan.between_files");
  };
  const ApplicationDirectories own(dir);
  walk_folder_files(fs::path(folder.path), own, handle_file, [&](const WalkError& e) {
    scan_log()->warn("Error walking directory: {}", e.message);
    record_issue(folder.path, e.message);
    walk_error_seen = true;
  });
  flush_new_files();
  if (stopping()) {
    // Shutdown: the files not reached keep their rows and are indexed by the next start's scan.
    (void)db::close_database(std::move(c1));
    return failed(make_app_error("scan stopped", "check_folder_initial", metadata, "Folder scan stopped by shutdown",
                                 "The folder scan was stopped", "The folder will be scanned again at the next start"));
  }
  try {
    sync.finish_scan_coverage(c1, folder_id, scan_start, !walk_error_seen);
  } catch (const db::Error& e) {
    (void)db::close_database(std::move(c1));
    return failed(app_error_from_database(e.what()));
  }
  (void)db::close_database(std::move(c1));

  // Only files the file system reports as gone, or reaches only through a link, are removed;
  // nothing at all after a walk error.
  auto really_missing = [&](const std::string& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return st.type() == fs::file_type::not_found || path_crosses_link(folder.path, path);
  };
  std::vector<std::string> images = known_images.leftovers();
  std::vector<std::string> videos = known_videos.leftovers();
  if (walk_error_seen) {
    images.clear();
    videos.clear();
  }
  std::erase_if(images, [&](const std::string& path) { return !really_missing(path); });
  std::erase_if(videos, [&](const std::string& path) { return !really_missing(path); });
  if (!images.empty()) {
    metadata["missing_images_count"] = std::to_string(images.size());
    for (const auto& path : images) {
      metadata["deleted_file"] = path;
      (void)media.process_deleted_file(path, folder_id);
    }
    changed = true;
  }
  if (!videos.empty()) {
    metadata["missing_videos_count"] = std::to_string(videos.size());
    for (const auto& path : videos) {
      metadata["deleted_file"] = path;
      (void)media.process_deleted_video_file(path, folder_id);
    }
    changed = true;
  }

  auto c2_opened = db::open_library_database(dir);
  if (!c2_opened) return failed(c2_opened.error());
  db::Db& c2 = *c2_opened;
  auto stats = count_pending_folder_work(c2, folder_id, folder.detect_faces, "check_folder_initial", metadata);
  if (!stats) return failed(stats.error());
  metadata["missing_image_embeddings_count"] = std::to_string(stats->missing_image_embeddings);
  metadata["missing_video_embeddings_count"] = std::to_string(stats->missing_video_embeddings);
  metadata["missing_image_faces_count"] = std::to_string(stats->missing_image_faces);
  metadata["missing_video_faces_count"] = std::to_string(stats->missing_video_faces);
  const bool due = changed || stats->missing_image_embeddings > 0 || stats->missing_video_embeddings > 0 ||
                   stats->missing_image_faces > 0 || stats->missing_video_faces > 0 || stats->updated_groups > 0 ||
                   stats->updated_faces > 0;
  metadata["folder_changed"] = due ? "true" : "false";
  if (due) queue::enqueue_follow_up_operations(queue, folder_id, folder.detect_faces, folder.non_repeating_groups);
  if (auto s = update_folder_status(dir, folder_id, "ready"); !s) return failed(s.error());
  if (auto m = mark_folder_checked(c2, folder_id, "check_folder_initial", metadata); !m) return m.error();
  if (auto closed = db::close_database(std::move(c2)); !closed) return closed.error();
  scan_log()->info("Folder '{}' check completed in {}", folder.path,
                   scan_elapsed_text(std::chrono::steady_clock::now() - started));
  return {};
}

Result<void> process_file_changes(PersistentQueueHandle& queue, std::int64_t folder_id,
                                  const std::vector<std::string>& paths) {
  const auto& dir = queue.library_dir();
  auto& media = *queue.services().media;
  auto folder = get_folder(dir, folder_id);
  if (!folder) return folder.error();
  auto opened = db::open_library_database(dir);
  if (!opened) return opened.error();
  for (const auto& path : paths) {
    auto is_image_r = media.is_supported_image_file(path, folder_id);
    auto is_video_r = media.is_supported_video_file(path, folder_id);
    const bool is_image = is_image_r && *is_image_r;
    const bool is_video = is_video_r && *is_video_r;
    if (!is_image && !is_video) continue;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
      scan_log()->info("File deleted: {}", path);
      auto removed = is_image ? media.process_deleted_file(path, folder_id) : media.process_deleted_video_file(path, folder_id);
      if (!removed) scan_log()->warn("Failed to process deleted file {}: {}", path, removed.error().display_message);
      continue;
    }
    // An unreachable or refused path keeps its row, its organisation and its embeddings.
    if (ec) continue;
    if (is_image) {
      auto known = media.get_image_by_path(path);
      if (!known) {
        if (is_kept_original(path, folder->path)) continue;
        auto opt = media.should_optimize_image(path, folder_id);
        (void)media.process_new_file(path, folder_id, "", opt && *opt, folder->max_side_size, std::nullopt);
        continue;
      }
      auto hash = media.calculate_file_hash(path);
      if (!hash) {
        scan_log()->warn("Failed to calculate hash for {}: {}", path, hash.error().display_message);
        continue;
      }
      bool optimize = false;
      bool reprocess = *hash != known->hash;
      if (!known->is_optimized) {
        auto opt = media.should_optimize_image(path, folder_id);
        optimize = opt && *opt;
        reprocess = reprocess || optimize;
      }
      if (reprocess) (void)media.process_changed_image_file(folder_id, *hash, *known, optimize, folder->max_side_size);
      (void)media.make_image_thumbnail(*known);
      continue;
    }
    auto known = media.get_video_by_path(path);
    if (!known) {
      if (!is_kept_original(path, folder->path)) (void)media.process_new_video(path, folder_id, "", std::nullopt);
      continue;
    }
    auto hash = media.calculate_file_hash(path);
    if (!hash) {
      scan_log()->warn("Failed to calculate hash for {}: {}", path, hash.error().display_message);
      continue;
    }
    if (*hash != known->hash) {
      auto redone = media.process_changed_video_file(folder_id, *hash, *known);
      if (!redone) scan_log()->error("Failed to process edited file {}: {}", path, redone.error().display_message);
    }
    (void)media.make_video_thumbnail(*known);
  }
  if (auto closed = db::close_database(std::move(*opened)); !closed) return closed.error();
  (void)update_counts(dir, folder_id);
  return {};
}

}  // namespace kestrova::folders
