#include "base/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The setting must be accepted, and then a decoder-sized block must come from the heap instead
// of a fresh mapping (on the library's defaults it is mapped).
TEST(AllocatorTest, KeepsADecoderSizedBlockInTheHeap) {
  ASSERT_TRUE(kestrova::base::keep_large_blocks_in_heap());
  const std::size_t mapped_before = mallinfo2().hblkhd;
  void* block = std::malloc(24u * 1024 * 1024);
  ASSERT_NE(block, nullptr);
  const std::size_t mapped_during = mallinfo2().hblkhd;
  std::free(block);
  EXPECT_EQ(mapped_during, mapped_before);
}

// A decoder's freed buffers stay in the heap for the next picture instead of going back to the
// kernel as soon as they are free (glibc's trim threshold is otherwise left at 128 KiB).
TEST(AllocatorTest, KeepsADecoderSizedFreedTopOfTheHeap) {
  ASSERT_TRUE(kestrova::base::keep_large_blocks_in_heap());
  constexpr std::size_t kBlock = 24u * 1024 * 1024;
  auto* block = static_cast<volatile char*>(std::malloc(kBlock));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < kBlock; i += 4096) block[i] = 1;
  const std::size_t heap_during = mallinfo2().arena;
  std::free(const_cast<char*>(block));
  EXPECT_GE(mallinfo2().arena + 1024 * 1024, heap_during);
}

// A worker thread's heap keeps a freed top of a few tens of MiB for its next picture, and hands
// it back as it is freed while a FreedTopsGoBack is alive somewhere in the process; afterwards it
// keeps it again.
TEST(AllocatorTest, AWorkerHeapGivesItsFreedTopBackOnlyWhileAskedTo) {
  ASSERT_TRUE(kestrova::base::keep_large_blocks_in_heap());
  constexpr std::size_t kBlock = 24u * 1024 * 1024;
  // Of the block's bytes, how many the heap still holds once it is freed.
  const auto kept_after_free = [&](bool give_back) {
    std::size_t during = 0, after = 0;
    std::thread worker([&] {
      auto* block = static_cast<volatile char*>(std::malloc(kBlock));
      ASSERT_NE(block, nullptr);
      for (std::size_t i = 0; i < kBlock; i += 4096) block[i] = 1;
      during = mallinfo2().arena;
      if (give_back) {
        const kestrova::base::FreedTopsGoBack back;
        std::free(const_cast<char*>(block));
      } else {
        std::free(const_cast<char*>(block));
      }
      after = mallinfo2().arena;
    });
    worker.join();
    return static_cast<long long>(after + kBlock) - static_cast<long long>(during);
  };
  EXPECT_GT(kept_after_free(false), static_cast<long long>(kBlock / 2));
  EXPECT_LT(kept_after_free(true), static_cast<long long>(kBlock / 8));
  EXPECT_GT(kept_after_free(false), static_cast<long long>(kBlock / 2)) << "the threshold was not set back";
}

}  // namespace
