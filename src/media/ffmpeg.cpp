/*
 * Runs ffmpeg and ffprobe as child processes and turns their pipes into bytes, a duration or a
 * series of RGB frames. Every start goes through spawn(), which hands the parent ends of the pipes
 * to a Child; the caller then has to drain them and reap the pid. A child that fills a pipe nobody
 * reads would block, so output is read while the child runs, by a helper thread or by poll. In the
 * frame reader a log thread supplies the frame size and times that the calling thread waits for
 * before it delivers pixels.
 */
#include "media/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/descriptors.h"
#include "base/utf8.h"

extern char** environ;

namespace kestrova::ffmpeg {

namespace {

namespace fs = std::filesystem;

// A program next to this executable wins. Otherwise the bare name is returned, which posix_spawnp
// looks up in PATH, so the start can still fail when it is not there.
std::string beside_executable_or_path(const char* name) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path candidate = exe.parent_path() / name;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return name;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Sole owner of a descriptor, -1 when empty. Moving hands the descriptor over, and assigning
// closes the one held before.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

// Destroying a Child closes its pipes but does not reap the process: whoever spawned it has to
// wait for pid.
struct Child {
  pid_t pid = -1;
  Fd in, out, err;  // parent ends of the pipes asked for
};

// posix_spawnp with an argument vector; returns 0 or the errno of the failed start.
int spawn(const std::string& program, const std::vector<std::string>& args, Stdio in, Stdio out,
          Stdio err, Child& child) {
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    // O_CLOEXEC keeps these descriptors out of programs that other threads start meanwhile; the
    // dup2 actions below make copies on 0, 1 and 2 without the flag. When pipe2 fails, the pairs
    // made so far are closed.
    if (modes[i] == Stdio::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      const int e = errno;
      for (auto& p : pipes)
        for (int fd : p)
          if (fd >= 0) ::close(fd);
      return e;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      // The child's end: read end for stdin, write end for the outputs.
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // File actions run in the order they were added, so this has to come after the dup2 actions,
  // which still need the pipe descriptors.
  descriptors::close_beyond_standard(actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE would be inherited through exec. With the default restored, a child that
  // writes to a pipe whose reader has gone is ended by the signal.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends, or it would hold the write ends open itself and never see
  // end of file. After a failed start `parent` closes the other ends as well.
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    ::close(i == 0 ? pipes[i][0] : pipes[i][1]);
    Fd parent(i == 0 ? pipes[i][1] : pipes[i][0]);
    if (rc == 0) {
      (i == 0 ? child.in : i == 1 ? child.out : child.err) = std::move(parent);
    }
  }
  if (rc != 0) return rc;
  child.pid = pid;
  return 0;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_blocking(pid);
}

ssize_t read_retrying(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::string lossy_utf8(const std::string& s) {
  // Good enough for a log cause: keep valid sequences, replace the rest byte by byte.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length; a piece cut short by the end of the string or
    // refused as UTF-8 costs one byte only. C3 followed by "(" becomes the replacement character
    // and then "(".
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0) len = 4;
    const std::string piece = s.substr(i, len);
    if (c < 0x80 || (piece.size() == len && utf8::is_valid(piece))) {
      out += piece;
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string locate_ffmpeg() { return beside_executable_or_path("ffmpeg"); }
std::string locate_ffprobe() { return beside_executable_or_path("ffprobe"); }

bool probe_ffmpeg() {
  Child child;
  if (spawn(locate_ffmpeg(), {"-version"}, Stdio::Null, Stdio::Null, Stdio::Null, child) != 0) return false;
  const int status = wait_blocking(child.pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Installs nothing: it succeeds when a working ffmpeg is found and otherwise reports the feature
// as unavailable.
Result<void> install_ffmpeg() {
  if (probe_ffmpeg()) return {};
  return feature_unavailable_error("install_ffmpeg");
}

std::variant<std::vector<uint8_t>, RunnerError> run_ffmpeg_capture(const std::string& input,
                                                                   const std::vector<std::string>& args,
                                                                   uint64_t output_limit) {
  // The whitelist limits ffmpeg to the file and pipe protocols, so a playlist cannot make it open
  // a network address. -nostdin matters because the child inherits this process's standard input
  // and would otherwise read key commands from it.
  std::vector<std::string> argv = {"-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-i", input};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child;
  if (const int e = spawn(locate_ffmpeg(), argv, Stdio::Inherit, Stdio::Pipe, Stdio::Null, child); e != 0)
    return RunnerError{"FFmpeg is unavailable: " + errno_text(e)};
  if (child.out.get() < 0) {
    kill_and_reap(child.pid);
    return RunnerError{"decoder output unavailable"};
  }

  // The reader owns the read end and closes it at the bound, so further writes by FFmpeg fail.
  std::vector<uint8_t> buffer;
  int read_errno = 0;
  // One byte more than allowed is read on purpose: with a limit of 1000 the bound is 1001, so 1000
  // bytes pass and 1001 show an excess. The largest limit is left as it is, since adding 1 would
  // wrap to 0.
  const uint64_t bound = output_limit == UINT64_MAX ? output_limit : output_limit + 1;
  // Reads while the loop below watches the child; otherwise ffmpeg could block on a full pipe and
  // run into the timeout. buffer and read_errno belong to this thread until join().
  std::thread reader([fd = child.out.release(), bound, &buffer, &read_errno] {
    Fd own(fd);
    std::vector<uint8_t> chunk(65536);
    while (buffer.size() < bound) {
      const size_t want = size_t(std::min<uint64_t>(chunk.size(), bound - buffer.size()));
      const ssize_t n = read_retrying(own.get(), chunk.data(), want);
      if (n < 0) {
        read_errno = errno;
        break;
      }
      if (n == 0) break;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  std::optional<RunnerError> remembered;
  int exit_code = -1;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      remembered = RunnerError{errno_text(errno)};
      break;
    }
    if (r == child.pid) {
      // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL gives
      // 137. Clearing pid afterwards keeps a reaped process from being killed below.
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      child.pid = -1;
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() > 29) {
      remembered = RunnerError{"media decoder timed out"};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The kill has to come before join(): the reader waits for end of file, which a child that is
  // still running may not deliver.
  if (remembered && child.pid > 0) kill_and_reap(child.pid);
  reader.join();

  // The order decides which cause is reported. Closing the pipe at the bound can make ffmpeg fail
  // as well, so the size is checked before the exit code; otherwise too much output would read as
  // damaged media.
  if (read_errno != 0) return RunnerError{errno_text(read_errno)};
  if (buffer.size() > output_limit) return RunnerError{"decoder output exceeds safety limit"};
  if (remembered) return *remembered;
  if (exit_code != 0) return RunnerError{"unsupported or damaged media; decoder failed"};
  return buffer;
}

Result<double> get_video_duration(const std::string& path) {
  static constexpr std::string_view kOp = "get_video_duration";
  ErrorMetadata meta{{"path", path}};
  Child child;
  const int e = spawn(locate_ffprobe(),
                      {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", path},
                      Stdio::Null, Stdio::Pipe, Stdio::Pipe, child);
  if (e != 0)
    return app_error_from_io(errno_text(e), kOp, meta, "Failed to run ffprobe", "Could not analyze video file",
                             "Ensure FFprobe is available and try again");
  std::string out, err;
  // Both pipes are watched together: reading one to its end first could leave ffprobe blocked on
  // the other once that is full.
  pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read_retrying(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll ignores negative descriptors, so a finished pipe drops out here while the Child
        // still owns and closes the real one. A read error counts as the end too.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, size_t(n));
      }
    }
  }
  const int status = wait_blocking(child.pid);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return app_error_from_string(lossy_utf8(err), kOp, meta, "ffprobe returned a non-zero status",
                                 "Could not read video duration", "Try a different file or re-encode the video");
  if (!utf8::is_valid(out))
    return app_error_from_utf8("invalid utf-8 sequence", kOp, meta, "Invalid utf8 from ffprobe",
                               "Could not read video duration", "Try a different file or re-encode the video");
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, en = out.size();
  while (b < en && is_space(out[b])) ++b;
  while (en > b && is_space(out[en - 1])) --en;
  const std::string text = out.substr(b, en - b);
  double value = 0.0;
  // strtod would also take hexadecimal numbers and nan(...), which these characters give away.
  // Plain "nan" and "inf" get through to the finite check below.
  bool parsed = !text.empty() && text.find_first_of("xX(") == std::string::npos;
  if (parsed) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    parsed = end == text.c_str() + text.size();
  }
  if (!parsed)
    return app_error_from_parse_float("invalid float literal", kOp, meta, "Failed to parse duration",
                                      "Could not read video duration", "Try a different file or re-encode the video");
  // 604800 is 7 × 24 × 3600 seconds; exactly seven days still passes.
  if (!std::isfinite(value) || !(value > 0.0) || value > 604800.0)
    return app_error_from_str("Invalid duration", kOp, meta, "Invalid video duration", "Could not analyze video",
                              "Choose a valid video shorter than seven days");
  return value;
}

// ---------------------------------------------------------------------------------------------
// Frame reader

namespace {

struct StreamInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  float rate = 0.0f;
};

// Splits at commas outside parentheses.
std::vector<std::string> split_top_level(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  for (auto& p : parts) {
    const size_t b = p.find_first_not_of(' ');
    p = b == std::string::npos ? std::string() : p.substr(b);
  }
  return parts;
}

// "Stream #0:0: Video: rawvideo (RGB[24] / 0x18424752), rgb24(pc, …), 64x48, q=2-31, …, 0.20 fps, …"
std::optional<StreamInfo> parse_output_stream(const std::string& line) {
  const size_t at = line.find("Video: rawvideo");
  if (at == std::string::npos) return std::nullopt;
  StreamInfo info;
  for (const std::string& part : split_top_level(line.substr(at))) {
    unsigned w = 0, h = 0;
    char tail = 0;
    if (info.width == 0 && std::sscanf(part.c_str(), "%ux%u%c", &w, &h, &tail) >= 2 && w > 0 && h > 0) {
      info.width = w;
      info.height = h;
    }
    const auto ends_with = [&](std::string_view suffix) {
      return part.size() > suffix.size() && part.compare(part.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // A positive fps replaces a rate taken from tbr, while tbr counts only when no rate is known.
    // Both suffixes are 4 characters long; "90k tbr" leaves "90k", read as 90 and scaled to 90000.
    if (ends_with(" fps") || (info.rate == 0.0f && ends_with(" tbr"))) {
      const std::string num = part.substr(0, part.size() - 4);
      float r = std::strtof(num.c_str(), nullptr);
      if (num.size() > 1 && num.back() == 'k') r *= 1000.0f;
      if (r > 0.0f) info.rate = r;
    }
  }
  if (info.width == 0) return std::nullopt;
  return info;
}

}  // namespace

FrameReaderOutcome run_frame_reader(const std::vector<std::string>& args,
                                    const std::function<bool(const RawFrame&)>& on_frame) {
  // The stream line and the showinfo lines are logged at info level; a quieter level would leave
  // the log thread with nothing to find.
  std::vector<std::string> argv = {"-loglevel", "level+info"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool has_answer_flag = false;
  for (const auto& a : args)
    if (a == "-nostdin" || a == "-y" || a == "-n") has_answer_flag = true;
  // -n makes ffmpeg refuse an existing output file instead of asking; the question would wait on
  // the stdin pipe, which stays open until the frames are read.
  if (!has_answer_flag) argv.push_back("-n");

  Child child;
  if (const int e = spawn(locate_ffmpeg(), argv, Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, child); e != 0)
    return {FrameReaderFailure::StartFailed, errno_text(e)};
  if (child.out.get() < 0 || child.err.get() < 0) {
    kill_and_reap(child.pid);
    return {FrameReaderFailure::ReadFailed, "decoder output unavailable"};
  }

  // showinfo logs a frame as it leaves the filters, before the frame is written out, so the k-th
  // time is on its way whenever the k-th frame has arrived; without showinfo nothing is awaited.
  bool times_from_log = false;
  for (const auto& a : args)
    if (a.find("showinfo") != std::string::npos) times_from_log = true;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<StreamInfo> info;
  struct LoggedTime {
    double seconds = 0.0;
    std::optional<int64_t> ms;
  };
  std::vector<LoggedTime> logged_times;
  bool log_ended = false;
  std::thread log_reader([fd = child.err.release(), &mu, &cv, &info, &logged_times, &log_ended] {
    Fd own(fd);
    std::string pending;
    bool in_output = false;
    // showinfo's input time base ("config in time_base: 1/30000"), in which its pts are counted.
    int64_t base_num = 0, base_den = 0;
    char buf[4096];
    for (;;) {
      const ssize_t n = read_retrying(own.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t nl;
      // Progress output ends in a carriage return alone, so both characters end a line. A rest
      // without an ending stays in pending for the next read.
      while ((nl = pending.find_first_of("\r\n")) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.find("Parsed_showinfo") != std::string::npos) {
          if (const size_t at = line.find("config in time_base:"); at != std::string::npos) {
            long long num = 0, den = 0;
            if (std::sscanf(line.c_str() + at + 20, " %lld/%lld", &num, &den) == 2 && num > 0 && den > 0) {
              base_num = num;
              base_den = den;
            }
          } else if (const size_t at = line.find("pts_time:"); at != std::string::npos) {
            LoggedTime t{std::strtod(line.c_str() + at + 9, nullptr), std::nullopt};
            long long pts = 0;
            if (const size_t p = line.find(" pts:"); p != std::string::npos && p < at && base_den > 0 &&
                std::sscanf(line.c_str() + p + 5, " %lld", &pts) == 1) {
              // pts · num / den seconds, in milliseconds rounded up, without overflow.
              const __int128 scaled = pts < 0 ? 0 : __int128{pts} * base_num * 1000;
              // Adding base_den - 1 rounds up: pts 1001 at 1/30000 is 1001000 / 30000, about 33.4,
              // and becomes 34.
              const __int128 ms = (scaled + base_den - 1) / base_den;
              t.ms = ms > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : int64_t(ms);
            }
            std::lock_guard lock(mu);
            logged_times.push_back(t);
            cv.notify_all();
          }
          continue;
        }
        // Inputs print a "Stream #0:0" line too, so only one after "Output #0" describes the
        // frames on the pipe.
        if (line.find("Output #0") != std::string::npos) in_output = true;
        if (!in_output || line.find("Stream #0:0") == std::string::npos) continue;
        if (auto parsed = parse_output_stream(line)) {
          std::lock_guard lock(mu);
          if (!info) info = parsed;
          cv.notify_all();
        }
      }
    }
    std::lock_guard lock(mu);
    // Set at the end of the log, so that neither wait below hangs when the stream line or a
    // frame's time did not come.
    log_ended = true;
    cv.notify_all();
  });

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return info.has_value() || log_ended; });
  }
  FrameReaderOutcome outcome;
  bool stopped_early = false;
  if (info) {
    // Three bytes per pixel, multiplied in 64 bits: 64x48 makes 9216 bytes. Frames are cut from
    // the pipe by this size alone.
    const uint64_t frame_bytes = uint64_t{info->width} * info->height * 3;
    if (frame_bytes > 536'870'912ull) {
      outcome = {FrameReaderFailure::ReadFailed, "frame exceeds the decoder's memory limit"};
      stopped_early = true;
    } else {
      std::vector<uint8_t> frame(frame_bytes);
      size_t filled = 0;
      uint64_t index = 0;
      for (;;) {
        const ssize_t n = read_retrying(child.out.get(), frame.data() + filled, frame.size() - filled);
        if (n < 0) {
          outcome = {FrameReaderFailure::ReadFailed, errno_text(errno)};
          stopped_early = true;
          break;
        }
        if (n == 0) break;
        filled += size_t(n);
        // A pipe hands out pieces of varying size, so a frame is complete only when the buffer is
        // full; a partial one at the end is dropped.
        if (filled < frame.size()) continue;
        filled = 0;
        // The time used when the log gives none: frame index 3 at 0.20 fps lies at about 15
        // seconds, and an unknown rate gives 0.
        double t = info->rate > 0.0f ? double(float(index) / info->rate) : 0.0;
        std::optional<int64_t> ms;
        if (times_from_log) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return logged_times.size() > index || log_ended; });
          if (logged_times.size() > index) {
            t = logged_times[index].seconds;
            ms = logged_times[index].ms;
          }
        }
        ++index;
        // One buffer serves all frames in turn, so on_frame has to copy the pixels it wants to
        // keep. Returning false ends the run without setting a failure.
        if (!on_frame(RawFrame{info->width, info->height, t, &frame, ms})) {
          stopped_early = true;
          break;
        }
      }
    }
  } else {
    // No output stream was announced: nothing to deliver; let the child finish.
    char sink[65536];
    while (read_retrying(child.out.get(), sink, sizeof sink) > 0) {
    }
  }
  // The order matters: closing the pipes, and killing a child stopped early, lets the wait end;
  // the child's exit closes its stderr, which ends the log thread so that join() returns.
  child.out.reset();
  child.in.reset();
  if (stopped_early) ::kill(child.pid, SIGKILL);
  wait_blocking(child.pid);
  log_reader.join();
  return outcome;
}

}  // namespace kestrova::ffmpeg
