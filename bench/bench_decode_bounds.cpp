// What crafted files cost the real scan of the test host, beside a plain picture's in the same
// run: each folder of support/crafted_files.h is scanned by a fresh host, and the host's peak
// resident memory (VmHWM) and CPU time are read from /proc before and after, until the queue is
// idle (at most 120 s). "growing" is a .jpg that a writer keeps extending while the scan runs.
// The anchors are "plain" (one 64 x 48 JPEG) and "camera" (the same plus a 4,000 x 3,000 JPEG).
// Files live in $KESTROVA_BENCH_DIR (default /tmp/kestrova-bench-decode-bounds) and are reused.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/crafted_files.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace std::chrono_literals;

struct Cost {
  double grown_mb = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  bool idle = false;
  std::size_t issues = 0;
};

Cost scan_cost(const fs::path& library, const fs::path& folder, const std::function<void()>& while_scanning = {}) {
  fs::remove_all(library);
  fs::create_directories(library);
  test::HostProcess host(library);
  const auto before = test::process_usage(host.pid());
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t folder_id = test::add_plain_folder(host, folder);
  std::atomic<bool> done{false};
  std::thread side;
  if (while_scanning) side = std::thread([&] {
      while (!done) {
        while_scanning();
        std::this_thread::sleep_for(50ms);
      }
    });
  Cost cost;
  cost.idle = test::wait_for_state(
      [&] { return test::scan_completed_at(library, folder_id) > 0 && test::host_queue_idle(host); }, 120s);
  done = true;
  if (side.joinable()) side.join();
  const auto after = test::process_usage(host.pid());
  cost.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  cost.grown_mb = double(after.peak_kib - before.peak_kib) * 1024 / 1e6;
  cost.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  cost.issues = test::scan_issues_by_name(library, folder_id).size();
  return cost;
}

}  // namespace

int main() {
  const char* env = std::getenv("KESTROVA_BENCH_DIR");
  const fs::path root = env ? fs::path(env) : fs::path("/tmp/kestrova-bench-decode-bounds");
  const fs::path cases = root / "cases";
  if (!fs::exists(cases / "camera")) {
    fs::remove_all(cases);
    fs::create_directories(cases);
    test::write_crafted_folders(cases);
  }
  // A .jpg that a writer extends by 64 MiB every 50 ms while the scan runs (sparse: no disk used).
  const fs::path growing = root / "growing";
  fs::remove_all(growing);
  fs::create_directories(growing);
  fs::copy_file(cases / "plain" / "plain.jpg", growing / "plain.jpg");
  fs::copy_file(cases / "camera" / "camera.jpg", growing / "growing.jpg");
  const auto extend = [file = growing / "growing.jpg"] {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec && size < (64ull << 30)) fs::resize_file(file, size + (64ull << 20), ec);
  };

  std::ifstream load_file("/proc/loadavg");
  std::string load;
  std::getline(load_file, load);
  std::printf("load: %s\n", load.c_str());
  std::printf("%-18s %10s %8s %8s %9s %7s %6s\n", "folder", "peak +MB", "CPU s", "wall s", "CPU/cam", "issues",
              "idle");
  const fs::path library = root / "library";
  const Cost camera = scan_cost(library, cases / "camera");
  const auto row = [&](const std::string& name, const Cost& c) {
    std::printf("%-18s %10.1f %8.2f %8.2f %9.2f %7zu %6s\n", name.c_str(), c.grown_mb, c.cpu_seconds, c.wall_seconds,
                camera.cpu_seconds > 0 ? c.cpu_seconds / camera.cpu_seconds : 0.0, c.issues, c.idle ? "yes" : "no");
    std::fflush(stdout);
  };
  row("plain", scan_cost(library, cases / "plain"));
  row("camera", camera);
  for (const char* name : {"progressive_claim", "baseline_claim", "sparse_4gb", "four_zero_pngs", "gif_screen",
                           "tiff_bomb", "heavy_scans", "png_exif"})
    row(name, scan_cost(library, cases / name));
  row("growing", scan_cost(library, growing, extend));
  fs::remove_all(growing);
  return 0;
}
