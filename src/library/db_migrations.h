// The schema of `data.db`: the ordered list of named migrations and the two extra steps the
// migration runner takes (the cloud replica trigger fence and the identity backfill).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::db {

class Db;

struct Migration {
  std::string_view name;  // "001_folders" …; recorded in `migrations` once applied
  std::string sql;        // one batch
};

// The 73 migrations in order of application. Built once per process (thread-safe).
const std::vector<Migration>& migration_list();

// Rewrites every trigger that does not yet mention cloud_replica_control so that it fires only
// while cloud_replica_control.applying (row 1) is 0. Repeatable. Throws db::Error
// ("Invalid database trigger" for a trigger text without BEGIN).
void install_cloud_replica_fence(Db& db);

// Gives this device, every folder and every image and video its identity rows (device, media
// source, media asset) and fills the uuid columns that are still NULL. Runs inside the caller's
// transaction; running it again adds nothing.
void backfill_stable_identities(Db& db);

}  // namespace kestrova::db
