// The before/after history of organisation edits of one asset (collection, group, favourite and
// face memberships), kept as row snapshots in `organization_history`, and its undo.
//
// Editors call capture before they change anything and record after, both on their own
// connection inside their own transaction, and fail the edit when either fails: no edit stays
// without its history entry and no entry without its edit. An edit that changed nothing leaves
// no entry. An entry can be undone only while the rows still look exactly as the edit left
// them, so several edits of one asset and table are undone newest first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::recovery {

// A before-snapshot may be at most this long.
inline constexpr std::size_t kMaxOrganizationSnapshotBytes = 1'048'575;

struct OrganizationKind {
  const char* table;
  const char* key_column;
  const char* media_table;
};
// "collection_image", "collection_video", "group_image", "favorite_image", "favorite_video",
// "face_image", "face_video"; anything else throws Failure "unsupported organization recovery kind".
OrganizationKind organization_recovery_kind(std::string_view kind);

// What capture hands to record; the caller owns it and record consumes it.
struct OrganizationState {
  std::string kind;
  std::string asset_id;
  std::string before_sql;
  std::int64_t legacy_id = 0;
};

// Reads only. Fails with "unsupported organization recovery kind", the database's no-row error
// when the image or video row is missing, or "organization recovery exceeds safe item size".
Outcome<OrganizationState> capture_organization_state(db::Db& db, std::string_view kind, std::int64_t legacy_id);
// Writes at most one row, in the caller's transaction.
Outcome<void> record_organization_history(db::Db& db, OrganizationState state);
// Its own BEGIN IMMEDIATE … COMMIT; queues the face or group extension the undo calls for.
Outcome<nlohmann::json> undo_organization_change(db::Db& db, const std::string& history_id);

// What an undo answers when the edit's collection, group or person has been deleted since: the
// removed membership cannot come back. The entry is then marked and listed as not undoable.
inline constexpr std::string_view kCollectionGoneText = "This collection no longer exists, so the change cannot be undone";
inline constexpr std::string_view kGroupGoneText = "This group no longer exists, so the change cannot be undone";
inline constexpr std::string_view kPersonGoneText = "This person no longer exists, so the change cannot be undone";
inline constexpr std::string_view kUndoRefusedAction = "The picture itself is unchanged; add it again if you still want it there";
bool is_undo_refusal(std::string_view message);

// The size rule alone (throws Failure), so that the boundary can be tested exactly.
void check_organization_snapshot_size(std::size_t bytes);

}  // namespace kestrova::recovery
