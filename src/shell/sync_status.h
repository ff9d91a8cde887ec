// The sync commands of the front end: `get_sync_status` (the library's sync bookkeeping with the
// worker's in-memory state), `sync_now` (wakes the worker and returns at once) and
// `rename_sync_device`. The bookkeeping itself is the sync subsystem's.
#pragma once

#include "base/command_registry.h"
#include "sync/sync_status.h"

namespace kestrova::sync_status {

using sync::load_sync_status;
using sync::remote_mcp_url;
using sync::SyncStatus;

// Commands "get_sync_status", "sync_now" and "rename_sync_device".
void register_sync_status_commands(CommandBodies& bodies);

}  // namespace kestrova::sync_status
