// Media fixtures made at test time: Pillow (through /usr/bin/python3) for images with EXIF and
// reference resamples, ffmpeg's lavfi sources for clips. Nothing is checked in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::test {

// Runs a program with an argument vector (no shell); returns its exit status (-1 when it could
// not start). Standard output and error go to the test log.
int run_program(const std::vector<std::string>& argv);

// Runs a Python snippet with Debian's python3 (which has Pillow and numpy); the snippet gets
// sys.argv[1:] = args. Throws std::runtime_error when it fails.
void run_python(const std::string& code, const std::vector<std::string>& args = {});

// `ffmpeg -y -v error {args…}`; throws when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// A small clip of `seconds` from the lavfi test source (64 × 48, 5 fps, H.264 in MP4).
void make_test_clip(const std::filesystem::path& out, double seconds, const std::vector<std::string>& extra = {});

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace kestrova::test
