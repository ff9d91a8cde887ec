#include "base/allocator.h"

#include <malloc.h>

namespace kestrova::base {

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
  constexpr int kThreshold = 32 * 1024 * 1024;
  return ::mallopt(M_MMAP_THRESHOLD, kThreshold) == 1 && ::mallopt(M_TRIM_THRESHOLD, 2 * kThreshold) == 1;
}

}  // namespace kestrova::base
