/*
 * Turns video files into library rows, sampled frames, thumbnails and frame vectors, and removes
 * their rows again. Sampling starts from a plan derived from the duration; FFmpeg then pushes each
 * chosen frame through a callback, on which the first-frame, whole-series and thumbnail functions
 * are all built. New files are inserted first and drawn afterwards, because a thumbnail is named
 * after the row's id. Changed files are read, hashed and embedded before the transaction opens,
 * and their row, vectors and timestamps are then replaced in one commit. The embedding and staging
 * callbacks are process-wide, guarded by a mutex, and may be unset.
 */
#include "media/videos.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.h"
#include "media/ffmpeg.h"
#include "media/image_decoding.h"
#include "media/images.h"
#include "media/media_files.h"
#include "media/media_metadata.h"
#include "media/media_rows.h"

namespace kestrova::videos {

namespace fs = std::filesystem;

namespace {

// Guards both callbacks below. Hold it only to set or copy them, not while one of them runs.
std::mutex g_hooks_mutex;
VideoEmbeddingFn g_embed;
StageVideoSegmentsFn g_stage;

// read_video_row reads these columns by position, so the order here and the indexes there must
// change together. The last column is computed: a video counts as indexed when video_embeddings
// holds at least one row for it.
constexpr const char* kGetVideoByPathSql =
    "SELECT id, path, hash, folder_id, video_created_at, video_modified_at, duration, \n"
    "                         face_processed, id IN (SELECT video_id FROM video_embeddings) FROM videos WHERE path = ?";
constexpr const char* kInsertVideoSql =
    "INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration, updated_at) \n"
    "            VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
constexpr const char* kVideosCountSql = "UPDATE folders SET videos_count = videos_count + 1 WHERE id = ?";
// Leaves folder_id and video_created_at as they are: a content change alters neither the row's
// folder nor its recorded creation time.
constexpr const char* kUpdateVideoSql =
    "UPDATE videos SET path = ?, hash = ?, video_modified_at = ?, duration = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";

// The SQL texts and wording that the shared media_rows functions need to treat videos as they
// treat other media. The count update uses numbered placeholders out of textual order (?3, ?1,
// ?2), so its values must be bound by number. The file name pattern has to stay equal to the one
// in video_thumbnail_name, or thumbnails would be written under one name and looked up under
// another.
constexpr media_rows::MediaTable kVideosTable{
    "video",
    "videos",
    kInsertVideoSql,
    kVideosCountSql,
    "SELECT id, id IN (SELECT video_id FROM video_embeddings) FROM videos WHERE path = ?1 AND folder_id = ?2 ORDER BY "
    "id LIMIT 1",
    "DELETE FROM videos WHERE id = ? AND folder_id = ?",
    "UPDATE folders SET videos_count = MAX(0, videos_count - ?3), indexed_count = MAX(0, indexed_count - ?1) "
    "WHERE id = ?2",
    "video_{}.jpg",
};
constexpr std::string_view kPartlyRemoved = "The video may remain partially in the database";

// Rounds seconds to the nearest millisecond, so 0.0416 s gives 42. NaN, infinities, zero and
// negative times all become 0.
int64_t frame_time_ms(double t) {
  if (!std::isfinite(t) || !(t > 0.0)) return 0;
  const double ms = std::round(t * 1000.0);
  // The constant is 2^63, the first double beyond int64_t; converting it or anything larger would
  // be undefined behaviour, so the result saturates instead.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return int64_t(ms);
}

// Rounds a duration up to whole seconds, so 12.1 gives 13 and a clip of 0.3 s still counts as 1.
// NaN gives 0, and values outside int64_t, infinities included, saturate at its ends.
int64_t ceil_seconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double c = std::ceil(seconds);
  if (c >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (c <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(c);
}


}  // namespace

// Expects a statement already stepped onto a row with the column order of kGetVideoByPathSql. The
// two flags arrive as integers, and any non-zero value means true.
VideoRecord read_video_row(const db::Statement& st) {
  VideoRecord r;
  r.id = st.column_int64(0);
  r.path = st.column_text(1);
  r.hash = st.column_text(2);
  r.folder_id = st.column_int64(3);
  r.created_at = st.column_int64(4);
  r.modified_at = st.column_int64(5);
  r.duration = st.column_int64(6);
  r.face_processed = st.column_int64(7) != 0;
  r.is_indexed = st.column_int64(8) != 0;
  return r;
}

// Plans one frame for every 5 seconds, with at most 100 frames in all. The indices count 5-second
// positions, not frames, and there is always at least one, since index 0 is added even for a clip
// too short for a full position.
SamplingPlan plan_sampling(double duration_seconds) {
  SamplingPlan plan;
  // Rounds duration / 5 to the nearest whole number: 12 s gives floor(2.4 + 0.5) = 2, 13 s gives
  // floor(2.6 + 0.5) = 3, and 2.4 s gives 0.
  const double x = std::floor(duration_seconds / 5.0 + 0.5);
  // The negated comparison also catches NaN, which would pass a plain `x <= 0` test. The upper
  // bound is 2^64, from where the conversion to uint64_t would be undefined.
  plan.n = !(x > 0.0) ? 0 : x >= 1.8446744073709552e19 ? std::numeric_limits<uint64_t>::max() : uint64_t(x);
  // Spreads 100 indices evenly from 0 to n − 1, both ends included. For a 1000 s video n is 200,
  // so k = 1 gives 199 / 99 = 2 (10 s) and k = 99 gives 199 (995 s).
  if (plan.n > 100) {
    for (uint64_t k = 0; k < 100; ++k) {
      // k·(n−1)/99 without overflow for huge n.
      const unsigned __int128 v = (unsigned __int128)k * (plan.n - 1) / 99;
      plan.indices.push_back(uint64_t(v));
    }
  } else if (plan.n >= 1) {
    for (uint64_t i = 0; i < plan.n; ++i) plan.indices.push_back(i);
  } else {
    plan.indices.push_back(0);
  }
  // A clip without a full position takes its very first frame, chosen by frame number. There is no
  // showinfo in this filter, so no time is reported through it.
  if (plan.n == 0) {
    plan.filter = "select=eq(n\\,0)";
  } else {
    // Each wanted position is a time (index × 5 s) and takes the first frame at or after it: a
    // frame is kept when it lies past more wanted times than the last kept one. showinfo then
    // reports the kept frame's own time, which is the one stamped. An fps filter handed over
    // whichever frame lay nearest its own grid (seconds away on short clips), and its output
    // positions are not the source times once positions are skipped. One counting expression
    // rather than a term per time: FFmpeg refuses expressions nested 100 deep.
    const auto passed = [&](std::string_view t) {
      // n ≤ 100: the times are 5 s apart. Else index k is ⌊k·(n−1)/99⌋, and the number of
      // wanted times up to m·5 s (m = ⌊t/5⌋) is ⌈99·(m+1)/(n−1)⌉.
      if (plan.n <= 100) return fmt::format("floor({}/5)", t);
      // With n = 200 the count is 1 for m = 0 (99/199) and m = 1 (198/199), and becomes 2 at m = 2
      // (297/199). The second frame is therefore taken at 10 s, which agrees with index 2 in the
      // list above.
      return fmt::format("ceil(99*(floor({}/5)+1)/{})", t, plan.n - 1);
    };
    // setpts moves the first frame to time 0, so the 5-second grid and the stamped times count
    // from the start of the stream even when its timestamps do not. prev_selected_t is NaN until a
    // frame has been kept, and the isnan term makes the first frame pass. The commas inside gt are
    // escaped because a bare comma would end the select filter.
    plan.filter = fmt::format("setpts=PTS-STARTPTS,select='isnan(prev_selected_t)+gt({}\\,{})',showinfo",
                              passed("t"), passed("prev_selected_t"));
  }
  return plan;
}

namespace {

// The sampled frames of one file handed to `on_frame` as they leave FFmpeg. With `first_only`
// FFmpeg stops after the first output frame, which is the same frame the full series starts
// with (index 0 is always selected).
Result<void> read_sampled_frames(const std::string& locator, bool first_only, const FrameSink& on_frame) {
  static constexpr std::string_view kOp = "read_video";
  // A locator is either a local path or a remote original marked by its prefix. A remote one is
  // resolved to a local copy first, and the function then calls itself with that copy's path.
  const bool photos = locator.rfind("apple-photos:", 0) == 0;
  if (photos || locator.rfind("zelm-cloud:", 0) == 0) {
    const std::string display = photos ? "Apple Photos video is unavailable" : "Cloud video is unavailable";
    const std::string action = photos ? "Check Photos access and your internet connection, then retry"
                                      : "Reconnect or use a cached original";
    auto resolver = image_decoding::remote_original_resolver();
    if (!resolver)
      return make_app_error("remote originals are not available in this build", kOp, {}, "Remote request failed",
                            display, action);
    auto copy = resolver(locator);
    if (!copy.ok()) {
      // An error that already carries a code goes to the caller unchanged; the others are wrapped
      // so that the user reads a message fitting the source.
      if (copy.error().code) return copy.error();
      return make_app_error(copy.error().display_message, kOp, {}, "Remote request failed", display, action);
    }
    // `copy` stays in scope until the nested read has returned, so whatever it holds for the local
    // file outlives the decoding.
    return read_sampled_frames(copy->path, first_only, on_frame);
  }
  ErrorMetadata meta{{"path", locator}};
  // A failed installation does not end the read here. Control goes on to the duration probe, and
  // an error from that is what the caller receives.
  if (!ffmpeg::probe_ffmpeg()) {
    auto installed = ffmpeg::install_ffmpeg();
    if (!installed.ok())
      (void)make_app_error(installed.error().display_message, "setup", {}, "Failed to download ffmpeg",
                           "Unable to download ffmpeg", kDefaultAction);
  }
  // The duration is required here, because the whole sampling plan depends on it. The functions
  // that write rows are more lenient and store 0 when the probe fails.
  auto duration = ffmpeg::get_video_duration(locator);
  if (!duration.ok()) return duration.error();
  const SamplingPlan plan = plan_sampling(duration.value());
  const std::size_t wanted = first_only ? 1 : plan.indices.size();

  // Each frame is copied out of the reader's buffer and handed on; nothing keeps it afterwards.
  std::size_t delivered = 0;
  // Counts the frame before calling the sink, so a sink that stops at its first frame still counts
  // as served and does not set off the fallback below. The sink's return value goes back to the
  // reader: false ends the reading.
  const auto deliver = [&](const ffmpeg::RawFrame& raw) {
    VideoFrame f;
    f.image = imaging::Image{raw.width, raw.height, 3, *raw.bytes};
    // The reader's exact millisecond time is preferred; the value in seconds is converted only
    // when there is none.
    f.time_ms = raw.time_ms ? *raw.time_ms : frame_time_ms(raw.time_seconds);
    ++delivered;
    return on_frame(std::move(f));
  };
  // The frame limit is needed besides the filter, which has no upper end of its own. A 12 s clip
  // has n = 2, yet its frame at 10 s would pass the filter too; the limit stops after those at 0 s
  // and 5 s. `vfr` keeps FFmpeg from duplicating frames to fill the gaps between the selected
  // ones.
  auto first = ffmpeg::run_frame_reader({"-i", locator, "-filter", plan.filter, "-fps_mode", "vfr", "-frames:v",
                                         std::to_string(wanted), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                        deliver);
  if (first.failure == ffmpeg::FrameReaderFailure::StartFailed)
    return app_error_from_io(first.cause, kOp, meta, "Failed to start video decoding", "Could not decode video",
                             "Ensure the file is readable and ffmpeg is available");
  // This can come after some frames have already reached the sink, so a caller must not take its
  // frames as complete until the result is ok.
  if (first.failure == ffmpeg::FrameReaderFailure::ReadFailed)
    return make_app_error(first.cause, kOp, meta, "Failed to read decoded frames", "Could not decode video",
                          "Try a different file or re-encode the video");
  // When the plan yields no frame at all, one more run asks for the file's first frame by number.
  // A read failure in that run matters only if it delivered nothing. If neither run fails nor
  // delivers, the function succeeds without having called the sink.
  if (delivered == 0) {
    auto fallback = ffmpeg::run_frame_reader(
        {"-i", locator, "-filter", "select=eq(n\\,0)", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        [&](const ffmpeg::RawFrame& raw) {
          deliver(raw);
          return false;  // the first frame is all the fallback wants
        });
    if (fallback.failure == ffmpeg::FrameReaderFailure::StartFailed)
      return app_error_from_io(fallback.cause, kOp, meta, "Failed to start fallback video decoding",
                               "Could not decode video", "Ensure the file is readable and ffmpeg is available");
    if (fallback.failure == ffmpeg::FrameReaderFailure::ReadFailed && delivered == 0)
      return make_app_error(fallback.cause, kOp, meta, "Failed to read fallback decoded frames",
                            "Could not decode video", "Try a different file or re-encode the video");
  }
  return {};
}

}  // namespace

Result<void> for_each_video_frame(const std::string& locator, const FrameSink& on_frame) {
  return read_sampled_frames(locator, false, on_frame);
}

// Has three outcomes: an error, a frame, or an empty optional when decoding ended without failure
// but gave no frame. An error wins even if a frame had already arrived.
Result<std::optional<VideoFrame>> read_first_video_frame(const std::string& locator) {
  std::optional<VideoFrame> first;
  auto read = read_sampled_frames(locator, true, [&first](VideoFrame&& frame) {
    first = std::move(frame);
    return false;
  });
  if (!read.ok()) return read.error();
  return first;
}

// Keeps every sampled frame in memory at once, up to 100 of them. At 1920 × 1080 and 3 bytes a
// pixel that is about 6.2 MB each, or some 620 MB together; for_each_video_frame lets a caller
// handle them one at a time.
Result<std::vector<VideoFrame>> read_video(const std::string& locator) {
  std::vector<VideoFrame> frames;
  auto read = for_each_video_frame(locator, [&frames](VideoFrame&& frame) {
    frames.push_back(std::move(frame));
    return true;
  });
  if (!read.ok()) return read.error();
  return frames;
}

namespace {
bool has_trash_part(const std::string& path) {
  for (const auto& part : fs::path(path))
    if (part == ".zelm-trash") return true;
  return false;
}
}  // namespace

bool is_supported_video_in(const std::string& folder_path, const std::string& path) {
  return !has_trash_part(path) && images::is_supported_video_path(path, folder_path);
}

// The trash test comes before the folder settings are read, so a trashed file is answered with
// false even when its folder's settings cannot be loaded.
Result<bool> is_supported_video_file(const fs::path& library_dir, const std::string& path, int64_t folder_id) {
  if (has_trash_part(path)) return false;
  auto folder = images::read_folder_settings(library_dir, folder_id);
  if (!folder.ok()) return folder.error();
  return is_supported_video_in(folder->path, path);
}

Result<VideoRecord> get_video_by_path(const fs::path& library_dir, const std::string& path) {
  static constexpr std::string_view kOp = "get_video_by_path";
  const ErrorMetadata meta{{"path", path}};
  return media_rows::find_row<VideoRecord>(library_dir, kGetVideoByPathSql, path, {kOp, meta}, "video",
                                           fmt::format("Failed to find video by path: {}", path), read_video_row);
}

// `path` is the file to read, and `stored_path`, when given, is what the row records instead.
// `hash` works both ways: a non-empty value is used as it is, an empty one is computed and handed
// back to the caller. An unsupported file is a success that writes nothing.
Result<void> process_new_video(const fs::path& library_dir, const std::string& path, int64_t folder_id,
                               std::string& hash, const std::optional<std::string>& stored_path) {
  static constexpr std::string_view kOp = "process_new_video";
  ErrorMetadata meta{{"file_path", path}, {"folder_id", std::to_string(folder_id)}};
  const media_rows::WriteContext context{kOp, meta};
  auto supported = is_supported_video_file(library_dir, path, folder_id);
  if (!supported.ok()) return media_rows::file_type_check_error(supported.error(), context, "video");
  if (!supported.value()) return {};
  auto times = media_rows::read_checked_file_times(path, context, true);
  if (!times.ok()) return times.error();
  // Only regular files go to FFmpeg: a FIFO would keep it waiting.
  {
    // The descriptor serves only this check and is closed at the end of the block. errno is read
    // directly after the failed open, before another call can overwrite it.
    const int fd = media_files::open_regular_file(path);
    if (fd < 0)
      return app_error_from_io(std::generic_category().message(errno), kOp, meta,
                               fmt::format("Failed to get metadata for file: {}", path), "Could not read file information",
                               "Please check file permissions and try again");
    media_files::FdGuard guard(fd);
  }
  const auto capture = media_metadata::read_video_creation_time(path, std::min(times->created, times->modified));
  // An unreadable duration does not keep the video out of the library; the row is then stored with
  // 0.
  int64_t duration = 0;
  if (auto d = ffmpeg::get_video_duration(path); d.ok()) duration = ceil_seconds(d.value());
  if (hash.empty()) {
    auto computed = images::calculate_file_hash(path);
    if (!computed.ok()) return computed.error();
    hash = computed.value();
  }
  const std::string stored = stored_path.value_or(path);

  const media_rows::NewRow row{stored, folder_id, hash, capture.captured_at, times->modified, duration};
  auto inserted = media_rows::insert_new_row(library_dir, kVideosTable, context, row, capture, path);
  if (!inserted.ok()) return inserted;
  // Reads the row back for its id, which the thumbnail's name needs. The lookup uses the stored
  // path, since the path read may differ from it. A failed thumbnail is ignored: the row is
  // already in place by then.
  auto record = get_video_by_path(library_dir, stored);
  if (!record.ok()) return record.error();
  VideoRecord source = record.value();
  if (library_services::is_descriptor_path(path)) source.path = path;  // the frame of the file just read
  (void)make_video_thumbnail(library_dir, source);
  return {};
}

// Depends on the id alone, so a video whose path changes keeps its thumbnail.
std::string video_thumbnail_path(const fs::path& library_dir, const VideoRecord& video) {
  return fmt::format("{}/{}", images::thumbnails_folder(library_dir), video_thumbnail_name(video.id));
}

std::string video_thumbnail_name(std::int64_t video_id) { return fmt::format("video_{}.jpg", video_id);
}

// Draws the video's first sampled frame to its thumbnail file and returns that file's path.
// Without `replace`, an existing entry is returned as it stands and the video is not opened.
Result<std::string> make_video_thumbnail(const fs::path& library_dir, const VideoRecord& video, bool replace) {
  static constexpr std::string_view kOp = "make_video_thumbnail";
  const std::string out = video_thumbnail_path(library_dir, video);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing thumbnail.
  // `ec` is tested after the call has filled it, and a lookup that failed leads on to drawing.
  if (!replace && fs::symlink_status(out, ec).type() != fs::file_type::not_found && !ec) return out;
  ErrorMetadata meta{{"video_id", std::to_string(video.id)}, {"video_path", video.path}};
  auto frame = read_first_video_frame(video.path);
  if (!frame.ok()) return frame.error();
  // Decoding may succeed without giving a frame; for a thumbnail that is an error.
  if (!frame.value())
    return app_error_from_str("Failed to read video", kOp, meta, "Failed to read video", "Could not read video",
                              "Please check if the file exists and try again");
  image_decoding::DecodedImage first;
  first.image = std::move(frame.value()->image);
  first.source_width = first.image.width;
  first.source_height = first.image.height;
  auto written = media_files::write_thumbnail(first, out, kOp, meta);
  if (!written.ok()) return written.error();
  return out;
}

// Replaces both callbacks under one lock, so a reader copying them sees a matching pair. Empty
// functions switch the steps off.
void set_changed_video_hooks(VideoEmbeddingFn embed, StageVideoSegmentsFn stage) {
  std::lock_guard lock(g_hooks_mutex);
  g_embed = std::move(embed);
  g_stage = std::move(stage);
}

// Brings an existing row up to date with new file content. `read_path` names the file to read when
// it differs from the recorded one, and empty means the recorded path. `hash` is filled in when it
// arrives empty. Returns before the commit leave it uncalled, while an error from closing the
// database comes after the changes are committed.
Result<void> process_changed_video_file(const fs::path& library_dir, int64_t folder_id, std::string& hash,
                                        const VideoRecord& video, const std::string& read_path) {
  static constexpr std::string_view kOp = "process_changed_video_file";
  ErrorMetadata meta{{"folder_id", std::to_string(folder_id)},
                     {"video_id", std::to_string(video.id)},
                     {"file_path", video.path}};
  VideoEmbeddingFn embed;
  StageVideoSegmentsFn stage;
  {
    // Copies the callbacks so that they run without the lock; embedding a whole video under it
    // would block set_changed_video_hooks for as long.
    std::lock_guard lock(g_hooks_mutex);
    embed = g_embed;
    stage = g_stage;
  }
  const media_rows::WriteContext context{kOp, meta};
  const std::string& read_from = read_path.empty() ? video.path : read_path;
  auto times = media_rows::read_checked_file_times(read_from, context, false);
  if (!times.ok()) return times.error();
  int64_t duration = 0;
  if (auto d = ffmpeg::get_video_duration(read_from); d.ok()) duration = ceil_seconds(d.value());
  if (hash.empty()) {
    auto computed = images::calculate_file_hash(read_from);
    if (!computed.ok()) return computed.error();
    hash = computed.value();
  }
  // The embedding callback receives a copy carrying the new hash and folder. `video` itself keeps
  // the old hash, which the thumbnail step at the end compares against.
  VideoRecord updated = video;
  updated.path = read_from;  // the frames are sampled from the file read
  updated.hash = hash;
  updated.folder_id = folder_id;
  // Frames are sampled and embedded before the write lock is taken. Without them what was read is
  // recorded all the same, or every scan would read and hash the whole video again; the old
  // content's frames go, and the new ones wait for the model as a new file's do.
  auto frames = embed ? embed(updated) : Result<std::vector<FrameVector>>(feature_unavailable_error("get_video_embeddings"));
  if (!frames.ok()) {
    logging::module_logger("videos")->info("Video {} waits for new frame vectors: {}", video.id,
                                           frames.error().display_message);
    // Replaces the error with an empty list, so that the value can be read below and an empty list
    // alone stands for "no new vectors".
    frames = std::vector<FrameVector>{};
  }

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  {
    // Declared inside the block, so the transaction object is gone before the connection is moved
    // into close_database. On an early return it is likewise destroyed before the connection.
    std::optional<db::Transaction> tx;
    if (auto begun = media_rows::begin(tx, conn, context, "Could not begin update operation"); !begun.ok())
      return begun;
    // Stores video.path, not the path read, so a temporary read location does not end up in the
    // library. The values follow the order of the placeholders in kUpdateVideoSql.
    auto updated_row = media_rows::run_step(
        conn, context, kUpdateVideoSql,
        {"Failed to prepare video update statement", "Could not set up database operation", std::string(kDefaultAction)},
        {fmt::format("Failed to update video record for: {}", video.path),
         "Could not update video information in database", std::string(kDefaultAction)},
        video.path, hash, times->modified, duration, video.id);
    if (!updated_row.ok()) return updated_row;
    static constexpr std::string_view kTimingDisplay = "Could not update video frame timing";
    static constexpr std::string_view kTimingAction = "Please retry indexing the video";
    try {
      conn.execute("DELETE FROM video_embedding_timestamps WHERE video_id = ?1", video.id);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), kOp, meta, "Failed to delete old video frame timestamps",
                                   kTimingDisplay, kTimingAction);
    }
    static constexpr std::string_view kSearchLimited = "The video was updated but search functionality may be limited";
    if (frames->empty()) {
      // A video with frame vectors counts as indexed; without new ones it no longer does.
      try {
        // Must run before the vectors are deleted, because the EXISTS test looks for them. A
        // folder count of 5 drops to 4 if this video had vectors and stays 5 if it had none; after
        // the deletion it would never drop.
        conn.execute(
            "UPDATE folders SET indexed_count = MAX(0, indexed_count - 1) WHERE id = ?1 AND "
            "EXISTS(SELECT 1 FROM video_embeddings WHERE video_id = ?2)",
            folder_id, video.id);
      } catch (const db::Error& e) {
        return app_error_from_sqlite(e.what(), kOp, meta, "Failed to update the folder's indexed count",
                                     "Could not update video analysis data", kSearchLimited);
      }
    }
    auto cleared = media_rows::run_step(
        conn, context, "DELETE FROM video_embeddings WHERE video_id = ?",
        {"Failed to prepare embeddings deletion statement", "Could not set up database operation for video analysis",
         std::string(kSearchLimited)},
        {fmt::format("Failed to delete embeddings for video: {}", video.id), "Could not delete video analysis data",
         std::string(kSearchLimited)},
        video.id);
    if (!cleared.ok()) return cleared;
    for (const FrameVector& frame : frames.value()) {
      auto inserted = media_rows::run_step(
          conn, context, "INSERT INTO video_embeddings (video_id, vector) VALUES (?, ?)",
          {"Failed to prepare embeddings update statement", "Could not set up database operation for video analysis",
           std::string(kSearchLimited)},
          {fmt::format("Failed to update embeddings for video: {}", video.id), "Could not update video analysis data",
           std::string(kSearchLimited)},
          video.id, db::vector_blob(frame.vector));
      if (!inserted.ok()) return inserted;
      // The new row's id ties the timestamp to its vector. It has to be read before the next
      // insert, which changes the connection's last row id.
      const int64_t row = conn.last_insert_rowid();
      try {
        conn.execute(
            "INSERT INTO video_embedding_timestamps(embedding_id, video_id, timestamp_ms)\n                 VALUES (?1, ?2, ?3)",
            row, video.id, frame.time_ms);
      } catch (const db::Error& e) {
        return app_error_from_sqlite(e.what(), kOp, meta, "Failed to save an updated video frame timestamp",
                                     kTimingDisplay, kTimingAction);
      }
    }
    // Staging runs on the same connection before the commit, so a failure returns without
    // committing the local changes. The callback reports failure by returning a message.
    if (stage) {
      if (auto failure = stage(conn, video.id, frames.value()))
        return make_app_error(*failure, kOp, meta, "Failed to stage updated video embeddings for remote sync",
                              "The video was updated but its remote index could not be refreshed",
                              "Please retry after checking the sync status");
    }
    auto committed = media_rows::commit(*tx, context, "Could not complete update operation",
                                        "The video may not have been properly updated, please try again");
    if (!committed.ok()) return committed;
  }
  // Closed explicitly so that an error while closing reaches the caller.
  auto closed = db::close_database(std::move(conn));
  if (!closed.ok()) return closed.error();
  // The row now describes other bytes: its thumbnail is drawn again, from the file read.
  VideoRecord drawn = video;
  // Replacement is asked for only when the hash differs from the recorded one. With equal content,
  // a thumbnail is drawn only if none exists yet.
  drawn.path = read_from;
  (void)make_video_thumbnail(library_dir, drawn, hash != video.hash);
  return {};
}

// Reports failure by throwing db::Error, also when the id has no row, and begins no transaction
// itself. A caller that needs all the deletions or none must hold one around the call.
void delete_video_rows(db::Db& db, int64_t video_id) {
  int64_t folder_id = 0;
  bool indexed = false;
  {
    // The stored is_indexed column is never set by indexing; a video counts as indexed (and in
    // the folder's indexed_count) as soon as it has frame vectors.
    auto st = db.prepare(
        "SELECT folder_id,is_indexed OR EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id=videos.id) "
        "FROM videos WHERE id=?1");
    // Folder and indexed state are read first, because the deletions below remove the rows they
    // come from. The inner block ends the statement before those deletions start.
    st.bind(1, video_id);
    if (!st.step()) throw db::Error("Query returned no rows");
    folder_id = st.column_int64(0);
    indexed = st.column_int64(1) != 0;
  }
  for (const char* table : {"video_embedding_timestamps", "video_embeddings", "face_videos", "face_video_embeddings",
                            "collection_videos", "favorite_videos"})
    db.execute(fmt::format("DELETE FROM {} WHERE video_id=?1", table), video_id);
  // The video's own row goes after the rows that refer to it.
  db.execute("DELETE FROM videos WHERE id=?1", video_id);
  // Takes one from the folder's video count, and one from its indexed count only if the video was
  // indexed. MAX keeps a count that is already 0 from turning negative.
  db.execute(
      "UPDATE folders SET videos_count=MAX(0,videos_count-1),indexed_count=MAX(0,indexed_count-?2) WHERE id=?1",
      folder_id, int64_t{indexed ? 1 : 0});
}

// What goes with a vanished video's row, in order.
constexpr media_rows::RemovalStep kVideoDependants[] = {
    // One plain statement: its failure to prepare says the same as its failure to run.
    {"DELETE FROM video_embedding_timestamps WHERE video_id = ?1", "Failed to delete video frame timestamps",
     "Failed to delete video frame timestamps", "Could not remove video timing data", kDefaultAction,
     "Could not remove video timing data"},
    {"DELETE FROM video_embeddings WHERE video_id = ?", "Failed to prepare embeddings deletion statement",
     "Failed to delete embeddings for video id: {}", "Could not remove video analysis data", kPartlyRemoved},
    {"DELETE FROM face_videos WHERE video_id = ?", "Failed to prepare face videos associations deletion statement",
     "Failed to delete face videos associations for video id: {}", "Could not remove video from face videos",
     kPartlyRemoved},
    {"DELETE FROM face_video_embeddings WHERE video_id = ?",
     "Failed to prepare face embeddings associations deletion statement",
     "Failed to delete face embeddings associations for video id: {}",
     "Could not remove video from face embeddings", kPartlyRemoved},
    {"DELETE FROM collection_videos WHERE video_id = ?", "Failed to prepare collections associations deletion statement",
     "Failed to delete collections associations for video id: {}", "Could not remove video from collections",
     kPartlyRemoved},
    {"DELETE FROM favorite_videos WHERE video_id = ?", "Failed to prepare favorites associations deletion statement",
     "Failed to delete favorites associations for video id: {}", "Could not remove video from favorites",
     kPartlyRemoved},
};

// One operation for a vanished file's removal, alone or with others of its folder.
constexpr std::string_view kDeletedVideoFileOp = "process_deleted_video_file";

// A path without a row is logged and counts as success, so a second call for the same vanished
// file is not an error.
Result<void> process_deleted_video_file(const fs::path& library_dir, const std::string& path, int64_t folder_id) {
  if (!get_video_by_path(library_dir, path).ok()) {
    logging::module_logger("videos")->warn("File not found in database, skipping: {}", path);
    return {};
  }
  return media_rows::remove_vanished_row(library_dir, kVideosTable, kDeletedVideoFileOp,
                                         {{"file_path", path}, {"folder_id", std::to_string(folder_id)}}, path,
                                         folder_id, kVideoDependants);
}

// Uses the same table description, operation name and dependants as the single removal, but makes
// no lookup of its own first: the paths and the `still_gone` test go straight to the shared
// function.
std::vector<Result<void>> process_deleted_video_files(const fs::path& library_dir,
                                                      const std::vector<std::string>& paths, int64_t folder_id,
                                                      const std::function<bool(const std::string&)>& still_gone) {
  return media_rows::remove_vanished_rows(library_dir, kVideosTable, kDeletedVideoFileOp, paths, folder_id,
                                          kVideoDependants, still_gone);
}

}  // namespace kestrova::videos
