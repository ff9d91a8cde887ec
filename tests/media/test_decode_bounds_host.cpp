// Crafted files whose headers or sizes would make a decode take gigabytes or many seconds, each
// in a folder beside one plain JPEG, scanned by the real scan of the test host. The process must
// grow by less than 512 MB, name the crafted file as a scan issue, index the plain one, and be idle
// again within a minute. The watcher's batches name the files they cannot read as the scan does.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "support/crafted_files.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::decode_bounds_host {
namespace {
namespace fs = std::filesystem;
using test::HostProcess;
using namespace std::chrono_literals;

struct Case {
  const char* folder;
  // Each crafted file with the scan issue it must have; an empty reason: indexed with no issue.
  std::map<std::string, std::string> files;
};

TEST(CraftedFilesThroughTheScan, StayUnderTheBudgetAreNamedAsIssuesAndLeaveTheRestIndexed) {
  test::TempDir dir;
  const fs::path cases_dir = dir.path() / "cases";
  fs::create_directories(cases_dir);
  test::write_crafted_folders(cases_dir);

  const std::string undecodable = "read_image: Could not decode image";
  const std::vector<Case> cases = {
      {"progressive_claim", {{"claims_65500.jpg", undecodable}, {"claims_16000.jpg", undecodable}}},
      {"baseline_claim", {{"claims_65500.jpg", undecodable}}},
      {"sparse_4gb", {{"photo.jpg", "process_new_file: File too large"}}},
      {"four_zero_pngs",
       {{"zeros_0.png", undecodable}, {"zeros_1.png", undecodable}, {"zeros_2.png", undecodable},
        {"zeros_3.png", undecodable}}},
      {"gif_screen", {{"screen.gif", undecodable}}},
      {"tiff_bomb", {{"bomb.tif", undecodable}}},
      {"heavy_scans", {{"heavy.jpg", undecodable}}},
      {"png_exif", {{"exif.png", ""}}},
  };
  // 512 MB: what the process may grow by, whatever a folder holds.
  constexpr long kAllowedGrowthKib = 500'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path library = dir.path() / "libraries" / c.folder;
    const fs::path photos = cases_dir / c.folder;
    fs::create_directories(library);
    HostProcess host(library);
    const test::ProcessUsage before = test::process_usage(host.pid());
    const std::int64_t folder_id = test::add_plain_folder(host, photos);
    // Each row is judged even when an earlier one failed.
    EXPECT_TRUE(test::wait_for_state(
        [&] { return test::scan_completed_at(library, folder_id) > 0 && test::host_queue_idle(host); }, 60s))
        << "the queue was not idle within a minute";
    const test::ProcessUsage after = test::process_usage(host.pid());
    std::cout << fmt::format("{}: peak {} -> {} KiB (+{} MB), CPU {:.2f} s\n", c.folder, before.peak_kib,
                             after.peak_kib, (after.peak_kib - before.peak_kib) * 1024 / 1'000'000,
                             after.cpu_seconds - before.cpu_seconds);
    EXPECT_LT(after.peak_kib - before.peak_kib, kAllowedGrowthKib) << "KiB of peak growth";
    std::map<std::string, std::string> expected_issues;
    for (const auto& [name, reason] : c.files) {
      if (!reason.empty()) expected_issues[name] = reason;
      else EXPECT_TRUE(test::indexed_with_thumbnail(library, photos / name)) << name;
    }
    EXPECT_EQ(test::scan_issues_by_name(library, folder_id), expected_issues);
    EXPECT_TRUE(test::indexed_with_thumbnail(library, photos / "plain.jpg"));
  }
}

TEST(CraftedFilesThroughTheWatcher, AFileTheBatchCannotReadIsNamedAtOnce) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library";
  const fs::path photos = dir.path() / "photos";
  const fs::path staging = dir.path() / "staging";
  fs::create_directories(library);
  fs::create_directories(photos);
  fs::create_directories(staging);
  // Two JPEGs cut off inside their headers: typed as pictures by their signature, never decodable.
  test::run_python(R"PY(
import io, os, sys
from PIL import Image
photos, staging = sys.argv[1], sys.argv[2]
Image.new("RGB", (64, 48), (200, 40, 40)).save(os.path.join(photos, "plain.jpg"), quality=90)
for i, cut in enumerate((120, 300)):
    out = io.BytesIO()
    Image.new("RGB", (640, 480), (i * 50, 90, 30)).save(out, "JPEG", quality=90)
    open(os.path.join(staging, "damaged_%d.jpg" % i), "wb").write(out.getvalue()[:cut])
)PY",
                   {photos.string(), staging.string()});

  HostProcess host(library);
  const std::int64_t folder_id = test::add_plain_folder(host, photos);
  ASSERT_TRUE(test::wait_for_state(
      [&] { return test::scan_completed_at(library, folder_id) > 0 && test::host_queue_idle(host); }, 60s));
  ASSERT_TRUE(test::scan_issues_by_name(library, folder_id).empty());
  const test::ProcessUsage before = test::process_usage(host.pid());
  for (const char* name : {"damaged_0.jpg", "damaged_1.jpg"}) fs::rename(staging / name, photos / name);

  const std::map<std::string, std::string> expected{{"damaged_0.jpg", "read_image: Could not decode image"},
                                                    {"damaged_1.jpg", "read_image: Could not decode image"}};
  EXPECT_TRUE(test::wait_for_state(
      [&] { return test::scan_issues_by_name(library, folder_id) == expected && test::host_queue_idle(host); }, 60s))
      << "the watcher's batch did not name the damaged files";
  const test::ProcessUsage after = test::process_usage(host.pid());
  std::cout << fmt::format("watcher batch: peak +{} KiB, CPU {:.2f} s\n", after.peak_kib - before.peak_kib,
                           after.cpu_seconds - before.cpu_seconds);
  EXPECT_EQ(test::scan_issues_by_name(library, folder_id), expected);
  EXPECT_TRUE(test::indexed_with_thumbnail(library, photos / "plain.jpg"));
}

}  // namespace
}  // namespace kestrova::decode_bounds_host
