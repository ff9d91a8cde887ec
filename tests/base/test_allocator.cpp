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

}  // namespace
