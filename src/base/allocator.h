// Process-wide settings of the C library's allocator, applied once at start.
#pragma once

namespace kestrova::base {

// Keeps blocks of up to 32 MiB in the reusable heap instead of fresh mappings; false when the
// C library refused the setting (the program runs as before).
bool keep_large_blocks_in_heap();

}  // namespace kestrova::base
