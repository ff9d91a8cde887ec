#include "base/allocator.h"

#include <malloc.h>

#include <cstdlib>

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

}  // namespace
