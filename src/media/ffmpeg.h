// The door to the external FFmpeg and ffprobe programs: where they are, a bounded capture of
// FFmpeg's standard output, ffprobe's duration probe, and a raw-frame reader for sampling.
// Children get an argument vector through posix_spawn; no shell ever sees a path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/types.h"

namespace kestrova::ffmpeg {

// `ffmpeg` beside the running executable when that file exists, else the bare name resolved
// through PATH. Worked out afresh on every call.
std::string locate_ffmpeg();
std::string locate_ffprobe();

// True when `ffmpeg -version` starts and exits with success.
bool probe_ffmpeg();

// FFmpeg comes from the system's package manager here; nothing is downloaded. Succeeds when
// probe_ffmpeg() does, else fails with "FFmpeg is unavailable".
Result<void> install_ffmpeg();

struct RunnerError {
  std::string message;  // the runner's text, with ": {system error}" appended where one exists
};

inline constexpr uint64_t kDecoderOutputLimit = 134'217'728;  // 128 MiB of PNG
inline constexpr uint64_t kMetadataOutputLimit = 1'048'576;   // 1 MiB of ffmetadata

// Runs `ffmpeg -nostdin -v error -protocol_whitelist file,pipe -i {input} {args…}` and returns
// what it wrote to standard output: at most `output_limit` bytes, within 30 seconds (the child
// is killed and reaped after that).
std::variant<std::vector<uint8_t>, RunnerError> run_ffmpeg_capture(const std::string& input,
                                                                   const std::vector<std::string>& args,
                                                                   uint64_t output_limit);

// Duration in seconds by ffprobe: finite, above 0, at most 604800. AppError operation
// "get_video_duration".
Result<double> get_video_duration(const std::string& path);

// One raw RGB frame delivered by the frame reader.
struct RawFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  // The time showinfo logged for this frame when the filter ends in showinfo; else its
  // position in the output / the output frame rate.
  double time_seconds = 0.0;
  const std::vector<uint8_t>* bytes = nullptr;
  // When showinfo logged the frame's timestamp and its time base: the exact time in whole
  // milliseconds, rounded up, so that a stamp never falls before its frame (the logged
  // pts_time has six significant digits: 10 ms steps past 1,000 s).
  std::optional<int64_t> time_ms;
};

enum class FrameReaderFailure { None, StartFailed, ReadFailed };

struct FrameReaderOutcome {
  FrameReaderFailure failure = FrameReaderFailure::None;
  std::string cause;
};

// Starts `ffmpeg -loglevel level+info {args…} [-n]`, learns the output stream's size and frame
// rate from its log, and hands each width × height × 3 frame of standard output to `on_frame`,
// which returns false to stop early (the process is then killed and reaped). With a filter that
// ends in showinfo, each frame carries the time showinfo logged for it: the frame's own time.
FrameReaderOutcome run_frame_reader(const std::vector<std::string>& args,
                                    const std::function<bool(const RawFrame&)>& on_frame);

}  // namespace kestrova::ffmpeg
