// Putting the outbox into a complete state: seeding when sync is first switched on, the reseed
// when the index service reports a new database generation, and the preparation both share.
#pragma once

#include <string>

#include "library/db.h"

namespace kestrova::sync {

// Queues every live entity not of the OneDrive pseudo-device as an "upsert" at its revision.
void seed_sync_outbox(db::Db& db);

// The preparation steps of switching sync on and of a reseed, on the caller's transaction:
// model registration, source and file names, segment reconciliation, domain refresh.
void prepare_remote_sync(db::Db& db);

// Switching on re-queues every live local device, source and asset at its present revision:
// edits made while sync was off (which no trigger saw) are pushed, and a queued row whose
// entity moved on meanwhile is replaced rather than left to fail. Sources, assets and segments
// tombstoned since the last acknowledged push are queued as deletes the same way.
void requeue_local_identity_rows(db::Db& db);

// One transaction: refuses an empty generation ("remote database generation is empty") and a
// library with sync off ("remote sync is disabled"); empties and refills the outbox (the deletes
// since the last acknowledged push included), restarts the initial upload and stores the
// generation. Throws db::Error.
void reseed_remote_sync(db::Db& db, const std::string& generation);

}  // namespace kestrova::sync
