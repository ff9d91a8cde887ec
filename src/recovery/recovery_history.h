// The recovery history: one list, newest first, of trash entries, organisation edits and
// Apple Photos deletions, paged with a total order (created_at descending, then id).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::recovery {

// The library operation "library.history". Fails with "invalid history page" unless
// 1 <= limit <= 100 and offset >= 0. Reads only.
Outcome<nlohmann::json> library_history_page(db::Db& db, std::int64_t limit, std::int64_t offset);

}  // namespace kestrova::recovery
