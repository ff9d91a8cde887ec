// Process-wide settings of the C library's allocator, applied once at start.
#pragma once

namespace kestrova::base {

// Lets all of the process's threads share a few malloc heaps, where glibc gives threads heaps of
// their own, up to eight per core. To be called before any thread starts; false when the C
// library refused it.
bool share_heaps_between_threads();

// Keeps blocks of up to 32 MiB in the reusable heap instead of fresh mappings, and up to 64 MiB
// of a heap's freed top for the next picture; false when the C library refused a setting (the
// program runs as before).
bool keep_large_blocks_in_heap();

// While one of these is alive anywhere in the process, what is freed at the top of a heap beyond
// 1 MiB goes back to the system as it is freed, in whichever thread's heap the block was taken
// from. For work that gathers tens of megabytes over several threads and frees them all at its
// end, such as a folder's check: a thread's heap other than the first otherwise keeps its freed
// top (up to 64 MiB) and a trim cannot reach it. Does nothing in a process that left the C
// library's own thresholds in place, whose heaps give their tops back beyond 128 KiB anyway.
class FreedTopsGoBack {
 public:
  FreedTopsGoBack();
  ~FreedTopsGoBack();
  FreedTopsGoBack(const FreedTopsGoBack&) = delete;
  FreedTopsGoBack& operator=(const FreedTopsGoBack&) = delete;

 private:
  bool held_ = false;
};

}  // namespace kestrova::base
