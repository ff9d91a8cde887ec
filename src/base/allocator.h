// Process-wide settings of the C library's allocator, applied once at start.
#pragma once

namespace kestrova::base {

// Keeps blocks of up to 32 MiB in the reusable heap instead of fresh mappings, and up to 64 MiB
// of a heap's freed top for the next picture; false when the C library refused a setting (the
// program runs as before).
bool keep_large_blocks_in_heap();

}  // namespace kestrova::base
