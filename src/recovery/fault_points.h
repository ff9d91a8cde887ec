// Named points inside apply and restore where a test may stop the process (SIGKILL) to prove
// that no moment between two durable steps loses a file. Without a hook installed a point
// costs one relaxed load.
#pragma once

#include <functional>
#include <string_view>

namespace kestrova::recovery {

// "apply.journal_committed", "apply.file_moved" (after each rename), "apply.before_move_commit",
// "apply.after_move_commit", "restore.file_renamed"; "cache.file_renamed" between a cloud media
// download's rename into the cache and its row; "config.chunk_written" after each piece of
// an assistant client's configuration file is written.
void fault_point(std::string_view name);
void set_fault_hook_for_tests(std::function<void(std::string_view)> hook);

}  // namespace kestrova::recovery
