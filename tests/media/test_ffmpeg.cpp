#include "media/ffmpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "media/videos.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::ffmpeg {
namespace {

using test::TempDir;

// PATH pointing at an empty directory for the scope: no ffmpeg or ffprobe can be found.
class NoFfmpegOnPath {
 public:
  NoFfmpegOnPath() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") { ::setenv("PATH", dir_.path().c_str(), 1); }
  ~NoFfmpegOnPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  TempDir dir_{"nopath"};
  std::string saved_;
};

const std::vector<std::string> kGrayRaw = {"-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"};

TEST(FfmpegRunner, OutputLimitIsExactAndRejectedInputFails) {
  TempDir dir("ffmpeg");
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=8x4", "-frames:v", "1", (dir.path() / "p.png").string()});
  const std::string png = (dir.path() / "p.png").string();

  auto exact = run_ffmpeg_capture(png, kGrayRaw, 32);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(exact)) << std::get<RunnerError>(exact).message;
  EXPECT_EQ(std::get<std::vector<uint8_t>>(exact).size(), 32u);

  auto over = run_ffmpeg_capture(png, kGrayRaw, 31);
  ASSERT_TRUE(std::holds_alternative<RunnerError>(over));
  EXPECT_EQ(std::get<RunnerError>(over).message, "decoder output exceeds safety limit");

  // Far more output than the limit: the reader stops at limit + 1 and FFmpeg's writes fail.
  auto flood = run_ffmpeg_capture(png, {"-vf", "scale=4000:4000", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}, 1000);
  ASSERT_TRUE(std::holds_alternative<RunnerError>(flood));
  EXPECT_EQ(std::get<RunnerError>(flood).message, "decoder output exceeds safety limit");

  test::write_file_bytes(dir.path() / "text.heic", {'n', 'o', 'p', 'e'});
  auto rejected = run_ffmpeg_capture((dir.path() / "text.heic").string(), kGrayRaw, 1000);
  ASSERT_TRUE(std::holds_alternative<RunnerError>(rejected));
  EXPECT_EQ(std::get<RunnerError>(rejected).message, "unsupported or damaged media; decoder failed");
}

TEST(FfmpegRunner, MissingProgramsAreReportedNotDownloaded) {
  TempDir dir("ffmpeg");
  test::write_file_bytes(dir.path() / "x.avif", {1, 2, 3});
  NoFfmpegOnPath guard;
  auto r = run_ffmpeg_capture((dir.path() / "x.avif").string(), kGrayRaw, 100);
  ASSERT_TRUE(std::holds_alternative<RunnerError>(r));
  EXPECT_EQ(std::get<RunnerError>(r).message.rfind("FFmpeg is unavailable", 0), 0u);
  EXPECT_FALSE(probe_ffmpeg());
  EXPECT_FALSE(install_ffmpeg().ok());

  auto d = get_video_duration((dir.path() / "x.mp4").string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().display_message, "Could not analyze video file");
  EXPECT_EQ(d.error().action, "Ensure FFprobe is available and try again");
}

TEST(VideoDuration, ProbesClipsAndRejectsOthers) {
  TempDir dir("ffmpeg");
  const auto clip = dir.path() / "clip.mp4";
  test::make_test_clip(clip, 2.0);
  auto d = get_video_duration(clip.string());
  ASSERT_TRUE(d.ok());
  EXPECT_NEAR(d.value(), 2.0, 0.25);

  test::write_file_bytes(dir.path() / "bad.mp4", {'x'});
  auto bad = get_video_duration((dir.path() / "bad.mp4").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().method_name, "get_video_duration");
  EXPECT_EQ(bad.error().display_message, "Could not read video duration");

  // A still picture has no container duration: ffprobe prints N/A.
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=8x8", "-frames:v", "1", (dir.path() / "still.png").string()});
  auto still = get_video_duration((dir.path() / "still.png").string());
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.error().display_message, "Could not read video duration");
}

}  // namespace
}  // namespace kestrova::ffmpeg

namespace kestrova::videos {
namespace {

using test::TempDir;

TEST(VideoSampling, PlanFollowsTheFiveSecondRule) {
  const auto p0 = plan_sampling(2.4);
  EXPECT_EQ(p0.n, 0u);
  EXPECT_EQ(p0.indices, std::vector<uint64_t>{0});
  EXPECT_EQ(p0.filter, "select=eq(n\\,0)");

  const auto p1 = plan_sampling(2.5);
  EXPECT_EQ(p1.n, 1u);
  // The first frame at or after each wanted time: one past more of them than the last kept one.
  EXPECT_EQ(p1.filter,
            "setpts=PTS-STARTPTS,select='isnan(prev_selected_t)+gt(floor(t/5)\\,floor(prev_selected_t/5))',showinfo");

  const auto p100 = plan_sampling(500);
  EXPECT_EQ(p100.n, 100u);
  ASSERT_EQ(p100.indices.size(), 100u);
  EXPECT_EQ(p100.indices.back(), 99u);

  const auto p200 = plan_sampling(1000);
  EXPECT_EQ(p200.n, 200u);
  ASSERT_EQ(p200.indices.size(), 100u);
  EXPECT_EQ(p200.indices[0], 0u);
  EXPECT_EQ(p200.indices[1], 2u);
  EXPECT_EQ(p200.indices[50], 100u);  // ⌊50·199/99⌋
  EXPECT_EQ(p200.indices[99], 199u);
  EXPECT_EQ(p200.filter,
            "setpts=PTS-STARTPTS,select='isnan(prev_selected_t)+gt(ceil(99*(floor(t/5)+1)/199)\\,"
            "ceil(99*(floor(prev_selected_t/5)+1)/199))',showinfo");
}

// Every stamped time must show what the video has at that time. The clips' brightness tells the
// time: a 12-second ramp at 10 frames a second (where the nearest-to-the-grid choice of an fps
// filter handed over the frame of 6.2 s for 5 s), and 1,000 seconds at one frame a second, black
// to 500 s and white after (where output positions × 5 s stamped white frames at 250–495 s).
TEST(VideoSampling, EveryFrameTimeShowsThePictureOfThatTime) {
  struct Case {
    const char* name;
    int seconds;
    int rate;
    const char* luma;                           // geq expression of the time T
    std::function<double(double)> expected;     // luma at t seconds
    std::size_t frames;
  };
  const Case cases[] = {
      {"ramp", 12, 10, "16+18*T", [](double t) { return 16 + 18 * t; }, 2},
      {"step", 1000, 1, "if(lt(T\\,500)\\,16\\,235)", [](double t) { return t < 500 ? 16.0 : 235.0; }, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("frames");
    const auto clip = dir.path() / "clip.mp4";
    test::run_ffmpeg({"-f", "lavfi", "-i",
                      fmt::format("color=c=black:size=16x16:rate={}:duration={},format=yuv420p,geq=lum='{}':cb=128:cr=128", c.rate,
                                  c.seconds, c.luma),
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    auto frames = read_video(clip.string());
    ASSERT_TRUE(frames.ok()) << frames.error().display_message;
    ASSERT_EQ(frames->size(), c.frames);
    int64_t previous = -1;
    for (const VideoFrame& frame : *frames) {
      EXPECT_GT(frame.time_ms, previous);
      previous = frame.time_ms;
      // rgb24 of limited-range grey: R = (Y − 16) · 255 / 219.
      const double luma = frame.image.pixels[0] * 219.0 / 255.0 + 16.0;
      EXPECT_NEAR(luma, c.expected(frame.time_ms / 1000.0), 4.0) << "frame stamped " << frame.time_ms << " ms";
    }
  }
}

// A 20-minute clip at 30000/1001 frames a second (time base 1/30000), each frame showing its own
// number as sixteen black or white bars: every stamp lies within the frame it shows, at most 1 ms
// after the frame begins, so that seeking to it shows that frame. Times logged with six
// significant digits were 10 ms steps past 1,000 s and fell before their frame or on the next.
TEST(VideoSampling, EveryStampOfATwentyMinuteClipLiesWithinItsFrame) {
  TempDir dir("frames");
  const auto clip = dir.path() / "clip.mp4";
  test::run_ffmpeg({"-f", "lavfi", "-i",
                    "color=c=black:size=64x2:rate=30000/1001:duration=1200,format=gray,"
                    "geq=lum='if(mod(floor(N/pow(2\\,floor(X/4)))\\,2)\\,255\\,0)'",
                    "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv444p", clip.string()});
  auto frames = read_video(clip.string());
  ASSERT_TRUE(frames.ok()) << frames.error().display_message;
  ASSERT_EQ(frames->size(), 100u);
  int past_1000_s = 0;
  for (const VideoFrame& frame : *frames) {
    ASSERT_EQ(frame.image.width, 64u);
    std::int64_t number = 0;
    for (int bit = 0; bit < 16; ++bit)
      if (frame.image.pixels[std::size_t(4 * bit + 1) * 3] > 128) number |= std::int64_t{1} << bit;
    // Frame n begins at n · 1001/30 ms and the next at (n + 1) · 1001/30.
    const std::int64_t thirtieths = frame.time_ms * 30;
    EXPECT_GE(thirtieths, number * 1001) << "frame " << number << " stamped " << frame.time_ms << " ms";
    EXPECT_LT(thirtieths, number * 1001 + 30) << "frame " << number << " stamped " << frame.time_ms << " ms";
    if (frame.time_ms > 1'000'000) ++past_1000_s;
  }
  EXPECT_GT(past_1000_s, 10);
}

TEST(VideoSampling, TwentyThreeSecondClipGivesFiveFramesFiveSecondsApart) {
  TempDir dir("frames");
  const auto clip = dir.path() / "clip.mp4";
  test::make_test_clip(clip, 23.0);
  auto frames = read_video(clip.string());
  ASSERT_TRUE(frames.ok()) << frames.error().display_message;
  ASSERT_EQ(frames->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*frames)[i].time_ms, int64_t(i) * 5000);
    EXPECT_EQ((*frames)[i].image.width, 64u);
    EXPECT_EQ((*frames)[i].image.height, 48u);
    EXPECT_EQ((*frames)[i].image.pixels.size(), 64u * 48 * 3);
  }
}

// Streaming hands over the same frames as the whole series: a sink can stop after any frame, and
// the first frame alone (thumbnails) is the series' first, pixel for pixel.
TEST(VideoSampling, StreamedFramesMatchTheSeriesAndStopWhenAsked) {
  TempDir dir("frames");
  const auto clip = dir.path() / "clip.mp4";
  test::make_test_clip(clip, 23.0);
  auto series = read_video(clip.string());
  ASSERT_TRUE(series.ok()) << series.error().display_message;
  ASSERT_EQ(series->size(), 5u);

  std::vector<int64_t> times;
  auto stopped = for_each_video_frame(clip.string(), [&](VideoFrame&& frame) {
    EXPECT_EQ(frame.image.pixels, (*series)[times.size()].image.pixels);
    times.push_back(frame.time_ms);
    return times.size() < 2;
  });
  ASSERT_TRUE(stopped.ok()) << stopped.error().display_message;
  EXPECT_EQ(times, (std::vector<int64_t>{0, 5000}));

  auto first = read_first_video_frame(clip.string());
  ASSERT_TRUE(first.ok()) << first.error().display_message;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->time_ms, 0);
  EXPECT_EQ((*first)->image.width, 64u);
  EXPECT_EQ((*first)->image.pixels, series->front().image.pixels);
}

TEST(VideoSampling, RotatedClipSwapsFrameSizesAndShortClipGivesOneFrame) {
  TempDir dir("frames");
  const auto plain = dir.path() / "plain.mp4";
  const auto rotated = dir.path() / "rotated.mp4";
  test::make_test_clip(plain, 1.0);
  // A stream copy is where this FFmpeg still turns the rotate tag into a display matrix.
  test::run_ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()});
  auto frames = read_video(rotated.string());
  ASSERT_TRUE(frames.ok()) << frames.error().display_message;
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].time_ms, 0);
  EXPECT_EQ((*frames)[0].image.width, 48u);
  EXPECT_EQ((*frames)[0].image.height, 64u);
}

TEST(VideoSampling, FilesWithoutPicturesGiveNoFramesOrTheProbeError) {
  TempDir dir("frames");
  const auto audio = dir.path() / "audio.mp4";
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", audio.string()});
  auto frames = read_video(audio.string());
  ASSERT_TRUE(frames.ok()) << frames.error().display_message;
  EXPECT_TRUE(frames->empty());
  auto first = read_first_video_frame(audio.string());
  ASSERT_TRUE(first.ok()) << first.error().display_message;
  EXPECT_FALSE(first->has_value());

  test::write_file_bytes(dir.path() / "zero.mp4", {});
  auto zero = read_video((dir.path() / "zero.mp4").string());
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().method_name, "get_video_duration");
}

}  // namespace
}  // namespace kestrova::videos
