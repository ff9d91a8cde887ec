// This library as one device of the user's cloud index: its row in `devices`, the periodic
// refresh of its last-seen and last-indexed times during sync passes, its rename, and the
// readers of the sync settings. The capture triggers queue a "device" upsert whenever the row's
// name, platform, times or revision change while the library is in the remote-sync mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library/db.h"

namespace kestrova::sync {

inline constexpr std::int64_t kDeviceTouchIntervalMs = 300000;

// Whole Unix milliseconds, UTC.
std::int64_t current_time_ms();

// At most one update of this device's row per five minutes of `last_seen_at`, however often
// passes run; each update raises the revision, so the device is pushed again at that rate.
void touch_local_device(db::Db& db);

// Trims Unicode white space; refuses an empty name ("device name cannot be empty") and one of
// more than 80 characters ("device name cannot be longer than 80 characters"). The current name
// succeeds without raising the revision. Throws db::Error.
void rename_local_device(db::Db& db, const std::string& name);

// The stored generation of the index service's database; nothing when none is stored.
std::optional<std::string> load_remote_sync_generation(db::Db& db);
bool read_sync_bootstrap_initialized(db::Db& db);

}  // namespace kestrova::sync
