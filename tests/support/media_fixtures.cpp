/*
 * Starts external programs and waits for them, so a fixture is complete when its helper returns.
 * The Python and ffmpeg helpers put fixed arguments before the caller's and go through
 * run_program, turning any status other than 0 into an exception. The byte helpers read and write
 * whole files in binary mode.
 */
#include "support/media_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kestrova::test {

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit status and gives -1, the same as one that could not
  // start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_python(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_program(argv) != 0) throw std::runtime_error("python fixture failed");
}

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_program(argv) != 0) throw std::runtime_error("ffmpeg fixture failed");
}

void make_test_clip(const std::filesystem::path& out, double seconds, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", std::to_string(seconds),
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  // ffmpeg applies options to the output file that follows them, so extra has to come before the
  // path. At 5 frames a second, 2 seconds give 10 frames.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  run_ffmpeg(args);
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just like an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace kestrova::test
