// Crafted files whose headers or sizes would make a decode take gigabytes or many seconds, and a
// host scan measured from outside: what the decode-bounds tests and their bench share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/host_process.h"

namespace kestrova::test {

// Writes one folder per case under `root`, each holding its crafted files and one plain JPEG,
// "plain.jpg" (the folder "plain" holds only that, "camera" a 4,000 x 3,000 JPEG of noise,
// camera.jpg, beside it):
//   progressive_claim  claims_65500.jpg  a progressive JPEG of 521 bytes claiming 65,500 x 65,500
//                      claims_16000.jpg  and one claiming 16,000 x 16,000: 770 MB of coefficients
//   baseline_claim     claims_65500.jpg  the same claim in a baseline JPEG
//   sparse_4gb         photo.jpg         a JPEG header at the start of a sparse 4 GiB file
//   four_zero_pngs     zeros_{0..3}.png  four 514 kB PNGs of 11,500 x 11,500 RGBA zeros
//   gif_screen         screen.gif        an 11,500 x 11,500 logical screen around one pixel
//   tiff_bomb          bomb.tif          one deflated strip of 11,500 x 11,500 RGBA zeros
//   heavy_scans        heavy.jpg         a 6,000 x 6,000 JPEG of 90 scans, most of them a full
//                                        refinement of the luma
//   png_exif           exif.png          a PNG with a 100 MB eXIf chunk: an IFD that points back
//                                        at itself, with one field claiming 50 million SHORTs
void write_crafted_folders(const std::filesystem::path& root);

// The process's peak resident memory (VmHWM, KiB) and its CPU time so far (seconds).
struct ProcessUsage {
  long peak_kib = 0;
  double cpu_seconds = 0;
};
ProcessUsage process_usage(pid_t pid);

// The folder's scan issues by file name.
std::map<std::string, std::string> scan_issues_by_name(const std::filesystem::path& library, std::int64_t folder_id);
std::int64_t scan_completed_at(const std::filesystem::path& library, std::int64_t folder_id);
bool host_queue_idle(HostProcess& host);
// The file has an image row and that row's thumbnail.
bool indexed_with_thumbnail(const std::filesystem::path& library, const std::filesystem::path& file);
// add_folder without optimisation or faces; returns the folder's id.
std::int64_t add_plain_folder(HostProcess& host, const std::filesystem::path& folder);

// Waits for `done` polling every 100 ms; false once `limit` has passed without it.
template <class Done>
bool wait_for_state(Done&& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace kestrova::test
