#include "base/allocator.h"

#include <malloc.h>

#include <mutex>

namespace kestrova::base {

namespace {

// The most malloc heaps the threads share. One heap would hand back every free top at a trim (a
// trim returns only the first heap's; any other keeps its top up to the trim threshold, 64 MiB, so
// the start's check of a large folder can leave 25-30 MB at a worker's top in some starts), but the
// decoders of a folder being indexed then wait on that heap's lock: indexing 200 camera pictures
// took 0.30-0.31 times vipsthumbnail and sha256sum over the same files with one heap against
// 0.20-0.29 with four, in three pairs of runs (bench_indexing BM_IndexCameraJpegs,
// MALLOC_ARENA_MAX set).
constexpr int kSharedHeaps = 4;

constexpr int kMappingThreshold = 32 * 1024 * 1024;
constexpr int kKeptTop = 2 * kMappingThreshold;
constexpr int kKeptTopWhileGivingBack = 1024 * 1024;

struct TrimSetting {
  std::mutex mutex;
  bool fixed = false;  // the thresholds are this program's own, not the C library's moving ones
  int givers = 0;      // FreedTopsGoBack alive
};

TrimSetting& trim_setting() {
  static TrimSetting setting;
  return setting;
}

}  // namespace

// With a heap per thread, the window's ninety threads (workers, GL, the engine's own) held tens of
// megabytes apart. And a command runs on whichever of the blocking pool's eight threads has waited
// longest, so each call ran in a heap of its own: the 96 rows of a find similar were read at
// 10.8 µs a row (median), where they take 5.5-5.9 with the heaps shared or with every call on one
// thread; with the page's other reads, 0.4 to 1 ms of each find similar through the bridge.
bool share_heaps_between_threads() { return ::mallopt(M_ARENA_MAX, kSharedHeaps) == 1; }

// glibc maps blocks above a moving threshold (128 KiB at start, raised only as far as the largest
// mapped block freed so far) straight from the kernel, which faults in and clears every page on
// each use and unmaps it on free. Decoding a camera photo allocates and frees tens of MiB of
// such blocks per picture (the HEVC decoder's frames and planes), so every picture paid for its
// memory afresh: about half the time of a 12-MP HEIC's display rendition. Fixed at the largest
// value glibc documents, blocks below it come from the heap, where the next picture reuses what
// the last one freed. Fixing it also stops glibc raising the trim threshold with it (to twice
// the mapping threshold), which left it at 128 KiB: every heap, the decoding threads' included,
// gave its freed top back at once, and a phone photo's grid of tiles, each decoded with fresh
// buffers, faulted all of them in again (half the time of its rendition). The trim threshold is
// set where glibc's own scheme would put it, so at most 64 MiB of a heap's free top is kept.
bool keep_large_blocks_in_heap() {
  TrimSetting& setting = trim_setting();
  std::lock_guard lock(setting.mutex);
  const bool set = ::mallopt(M_MMAP_THRESHOLD, kMappingThreshold) == 1 &&
                   ::mallopt(M_TRIM_THRESHOLD, setting.givers > 0 ? kKeptTopWhileGivingBack : kKeptTop) == 1;
  setting.fixed = setting.fixed || set;
  return set;
}

// glibc looks at a heap's top against the trim threshold whenever a large block is freed into
// that heap (the first heap's top also at a trim); the threshold is one for the whole process, so
// lowering it while the work frees its blocks reaches every heap they came from. The decoders
// keep their 64 MiB otherwise: with the threshold at 8 MiB throughout, a 12-MP HEIC's display
// rendition took about a tenth longer.
FreedTopsGoBack::FreedTopsGoBack() {
  TrimSetting& setting = trim_setting();
  std::lock_guard lock(setting.mutex);
  if (!setting.fixed) return;
  held_ = true;
  if (setting.givers++ == 0) ::mallopt(M_TRIM_THRESHOLD, kKeptTopWhileGivingBack);
}

FreedTopsGoBack::~FreedTopsGoBack() {
  if (!held_) return;
  TrimSetting& setting = trim_setting();
  std::lock_guard lock(setting.mutex);
  if (--setting.givers == 0) ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

}  // namespace kestrova::base
