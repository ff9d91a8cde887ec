// Videos of the library: frame sampling through FFmpeg, the `videos` rows (new, looked up,
// changed, removed) and their thumbnails from the first sampled frame.
//
// As in images.h, functions that touch the database or thumbnails take the library directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"
#include "library/db.h"
#include "library/records.h"
#include "media/imaging.h"

namespace kestrova::videos {


// One sampled frame: 8-bit RGB and the time of that very frame in the video, in ms from its start.
struct VideoFrame {
  imaging::Image image;
  int64_t time_ms = 0;
};

// The frame count, the selected five-second positions and the filter text for a duration: the
// filter takes, for each position, the first frame at or after index × 5 s.
struct SamplingPlan {
  uint64_t n = 0;
  std::vector<uint64_t> indices;
  std::string filter;
};
SamplingPlan plan_sampling(double duration_seconds);

// Receives each sampled frame in order and returns false to stop reading (the rest is then
// never decoded).
using FrameSink = std::function<bool(VideoFrame&& frame)>;

// One frame per five seconds, at most 100, evenly spread, handed over one at a time: a 4K frame
// is 25 MB, so only the frame being handled is ever held, never the series. AppError operation
// "read_video"; a failure after some frames were handed over is still the call's error.
Result<void> for_each_video_frame(const std::string& locator, const FrameSink& on_frame);

// The first sampled frame alone (thumbnails, previews); FFmpeg stops decoding after it. Nothing
// when the file has no picture.
Result<std::optional<VideoFrame>> read_first_video_frame(const std::string& locator);

// The whole series at once, up to 100 frames in memory: for tests and short clips only.
Result<std::vector<VideoFrame>> read_video(const std::string& locator);

Result<bool> is_supported_video_file(const std::filesystem::path& library_dir, const std::string& path,
                                     int64_t folder_id);
// The same rule with the folder's path already read.
bool is_supported_video_in(const std::string& folder_path, const std::string& path);
// One video row in the column order id, path, hash, folder_id, created, modified, duration,
// face_processed, indexed.
VideoRecord read_video_row(const db::Statement& st);

Result<VideoRecord> get_video_by_path(const std::filesystem::path& library_dir, const std::string& path);

Result<void> process_new_video(const std::filesystem::path& library_dir, const std::string& path, int64_t folder_id,
                               std::string& hash, const std::optional<std::string>& stored_path = std::nullopt);

// "{thumbnails folder}/video_{id}.jpg": images::thumbnails_folder and the name in it.
std::string video_thumbnail_path(const std::filesystem::path& library_dir, const VideoRecord& video);
std::string video_thumbnail_name(std::int64_t video_id);
// As make_image_thumbnail, from the first frame.
Result<std::string> make_video_thumbnail(const std::filesystem::path& library_dir, const VideoRecord& video,
                                         bool replace = false);

// The frames of a changed video with their vectors; installed by the embeddings subsystem.
struct FrameVector {
  std::vector<float> vector;
  int64_t time_ms = 0;
};
using VideoEmbeddingFn = std::function<Result<std::vector<FrameVector>>(const VideoRecord& video)>;
using StageVideoSegmentsFn = std::function<std::optional<std::string>(db::Db& db, int64_t video_id,
                                                                      const std::vector<FrameVector>& frames)>;
void set_changed_video_hooks(VideoEmbeddingFn embed, StageVideoSegmentsFn stage);

// Re-indexes a known video whose file changed; the frame vectors are computed before the write
// transaction begins. Its bytes, times, frames and duration are read at `read_path` when given, as
// for process_changed_image_file; the row keeps `video.path`.
Result<void> process_changed_video_file(const std::filesystem::path& library_dir, int64_t folder_id,
                                        std::string& hash, const VideoRecord& video,
                                        const std::string& read_path = {});

Result<void> process_deleted_video_file(const std::filesystem::path& library_dir, const std::string& path,
                                        int64_t folder_id);
// Many vanished videos of the folder at once, in one transaction; a path `still_gone` (when
// given) denies inside it keeps its row. One result per path.
std::vector<Result<void>> process_deleted_video_files(const std::filesystem::path& library_dir,
                                                      const std::vector<std::string>& paths, int64_t folder_id,
                                                      const std::function<bool(const std::string&)>& still_gone);

// Inside the caller's transaction; throws db::Error ("Query returned no rows" when absent).
void delete_video_rows(db::Db& db, int64_t video_id);

}  // namespace kestrova::videos
