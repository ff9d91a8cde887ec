// "Find similar" when the search copy's floats are not in memory: a machine short of memory lets
// the float file's pages go, and a picture never searched before finds most of its nearest's
// floats on the disk. Each round drops the float file from the kernel's cache, times an
// in-process find similar of a picture not searched before in the run (cold), calls it twice
// more (the third call is the warm one), and then, dropped again, times the anchor: a plain read
// of 350 vectors' floats (about as many as a search's nearest come to) at random slots of the
// same file, hinted all together and read on one thread. The cold call's cost over the warm one
// is set beside the anchor, with what the cold call read from the disk.
//
//   bench_cold_floats --keep DIR [--rounds R]
//
// DIR is a library that bench_find_similar --keep built (100,000 pictures with vectors).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/db.h"
#include "search/gallery_search.h"
#include "search/query_vectors.h"
#include "search/vector_index.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kVectorBytes = 1152 * sizeof(float);
constexpr std::size_t kAnchorVectors = 350;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double storage_reads() {
  std::ifstream io("/proc/self/io");
  std::string line;
  while (std::getline(io, line)) {
    if (line.starts_with("read_bytes:")) return std::stod(line.substr(11));
  }
  return 0;
}

std::vector<std::filesystem::path> float_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with("search-copy-") && name.ends_with(".floats")) out.push_back(e.path());
  }
  return out;
}

void drop(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string keep;
  int rounds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--keep") keep = argv[i + 1];
    else if (key == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  if (keep.empty()) {
    fmt::print(stderr, "usage: bench_cold_floats --keep DIR [--rounds R] (DIR: bench_find_similar's library)\n");
    return 2;
  }
  if (!db::register_vector_extension()) return 1;
  search::vector_index::install_vector_change_tracking();
  auto opened = db::open_library_database(keep);
  if (!opened.ok()) {
    fmt::print(stderr, "cannot open the library in {}\n", keep);
    return 1;
  }
  db::Db db = std::move(opened.value());
  search::install_gallery_search();
  std::vector<std::string> assets;
  {
    auto q = db.prepare(
        "SELECT a.id FROM media_assets a JOIN image_embeddings e ON e.id = a.legacy_image_id "
        "WHERE a.deleted_at IS NULL ORDER BY a.id");
    while (q.step()) assets.push_back(q.column_text(0));
  }
  if (assets.size() < static_cast<std::size_t>(rounds) + 1) {
    fmt::print(stderr, "the library in {} has too few pictures with vectors\n", keep);
    return 1;
  }
  std::mt19937_64 random(79);
  std::shuffle(assets.begin(), assets.end(), random);
  search::MediaSearchFilters filters;
  filters.media_type = "image";
  filters.limit = 96;
  // The first call loads the copy; its picture is not timed.
  (void)search::search_similar_media(db, assets.back(), filters);
  const auto files = float_files(keep);
  if (files.empty()) {
    fmt::print(stderr, "no search-copy-*.floats under {}\n", keep);
    return 1;
  }
  const int anchor_fd = ::open(files.front().c_str(), O_RDONLY | O_CLOEXEC);
  const auto slots = static_cast<std::size_t>(std::filesystem::file_size(files.front()) / kVectorBytes);
  if (anchor_fd < 0 || slots == 0) return 1;
  (void)::posix_fadvise(anchor_fd, 0, 0, POSIX_FADV_RANDOM);
  std::vector<float> buffer(1152);
  std::vector<double> cold, warm, extra, anchor, ratio, read_kb;
  std::uniform_int_distribution<std::size_t> any_slot(0, slots - 1);
  for (int r = 0; r < rounds; ++r) {
    const std::string& asset = assets[static_cast<std::size_t>(r)];
    drop(files);
    const double before = storage_reads();
    auto t0 = Clock::now();
    const auto first = search::search_similar_media(db, asset, filters);
    const double cold_ms = ms_since(t0);
    const double bytes = storage_reads() - before;
    // The second call may read from the disk floats the cold call did not need: the third is
    // the warm one.
    (void)search::search_similar_media(db, asset, filters);
    t0 = Clock::now();
    const auto again = search::search_similar_media(db, asset, filters);
    const double warm_ms = ms_since(t0);
    if (first.size() != again.size()) {
      fmt::print(stderr, "the cold and warm calls gave lists of {} and {}\n", first.size(), again.size());
      return 1;
    }
    for (std::size_t k = 0; k < first.size(); ++k) {
      if (first[k].asset_id != again[k].asset_id) {
        fmt::print(stderr, "the cold and warm calls differ at {}\n", k);
        return 1;
      }
    }
    std::vector<std::size_t> picked(kAnchorVectors);
    for (auto& s : picked) s = any_slot(random);
    drop(files);
    t0 = Clock::now();
    for (const auto s : picked) {
      (void)::posix_fadvise(anchor_fd, static_cast<off_t>(s * kVectorBytes), kVectorBytes, POSIX_FADV_WILLNEED);
    }
    for (const auto s : picked) {
      if (::pread(anchor_fd, buffer.data(), kVectorBytes, static_cast<off_t>(s * kVectorBytes)) !=
          static_cast<ssize_t>(kVectorBytes)) {
        fmt::print(stderr, "cannot read the float file\n");
        return 1;
      }
    }
    anchor.push_back(ms_since(t0));
    cold.push_back(cold_ms);
    warm.push_back(warm_ms);
    extra.push_back(cold_ms - warm_ms);
    ratio.push_back((cold_ms - warm_ms) / std::max(1e-9, anchor.back()));
    read_kb.push_back(bytes / 1024);
  }
  ::close(anchor_fd);
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  fmt::print("find similar in process, 96 of the library, {} rounds, each a picture not searched before\n", rounds);
  fmt::print("load average: {}\n", load);
  fmt::print("{:<48}{:>10}\n", "median of the rounds", "ms");
  fmt::print("{:<48}{:>10.2f}\n", "cold call (float file dropped)", median(cold));
  fmt::print("{:<48}{:>10.2f}\n", "warm call (the same picture, third call)", median(warm));
  fmt::print("{:<48}{:>10.2f}\n", "cold over warm", median(extra));
  fmt::print("{:<48}{:>10.2f}\n", "anchor: 350 vectors hinted together, read", median(anchor));
  fmt::print("{:<48}{:>10.2f}x\n", "cold over warm / anchor", median(ratio));
  fmt::print("{:<48}{:>10.0f}\n", "disk KB read by the cold call", median(read_kb));
  return 0;
}
