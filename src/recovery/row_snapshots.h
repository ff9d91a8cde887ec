// Row snapshots: SQL text that recreates, on the same schema, exactly the rows it was taken
// from ("INSERT INTO t (a,b) VALUES (…);\n" per row, every value rendered by SQLite's quote()).
// Putting state back is then one batch on the caller's connection inside the caller's
// transaction, with no per-table code. The builders only read; they never replay anything.
//
// The text must be byte-identical for unchanged rows (organisation history compares two
// snapshots to decide whether an edit changed anything): rows are ordered by the quoted first
// column, compared as text, so an integer 10 sorts before 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library/db.h"

namespace kestrova::recovery {

// A restore text may be at most this long; exactly this long is accepted.
inline constexpr std::size_t kMaxAssetRestoreBytes = 33'554'432;

// Every row of `table` whose `key_column` equals `key`, all columns in declaration order.
// Throws db::Error (an unknown table or column included). The names come from this
// subsystem's fixed lists only, never from outside.
std::string organization_snapshot_sql(db::Db& db, std::string_view table, std::string_view key_column,
                                      std::int64_t key);

// The media row and every dependent row that removing it takes along, in an order that puts
// referenced rows first. Exactly "image" selects the image tables; anything else the video
// ones. An image's "not duplicates" marks come last, each put back only when the other image
// of the pair is in the library at that moment (a mark names two images; the other may be in
// the recovery area or gone for good). Throws db::Error, or Failure "asset recovery data
// exceeds safe batch size; manage this item separately" above kMaxAssetRestoreBytes.
std::string asset_restore_sql(db::Db& db, std::string_view media_type, std::int64_t legacy_id);

// asset_restore_sql with the media row's stamp columns (size, times, device and inode as the
// scan records them) as NULL: what a deletion preview binds itself to, so that a chmod, a touch
// or a hard link between preview and apply is no change. Throws db::Error.
std::string asset_fingerprint_sql(db::Db& db, std::string_view media_type, std::int64_t legacy_id);

// The size rule alone, so that the boundary can be checked without building 32 MiB of rows.
void check_asset_restore_size(std::size_t bytes);

}  // namespace kestrova::recovery
