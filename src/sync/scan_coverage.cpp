#include "sync/scan_coverage.h"

#include "base/utf8.h"
#include "sync/sync_device.h"

namespace kestrova::sync {

void record_scan_issue(db::Db& db, std::int64_t folder_id, const std::string& path, const std::string& reason) {
  // An issue's path is only ever shown; a name that is not UTF-8 is kept as text so that every
  // reader can send it on as JSON.
  db.execute(
      "INSERT INTO scan_issues(folder_id,path,reason,seen_at) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT(folder_id,path) DO UPDATE SET reason=excluded.reason,seen_at=excluded.seen_at",
      folder_id, utf8::lossy(path), reason, current_time_ms());
}

void finish_scan_coverage(db::Db& db, std::int64_t folder_id, std::int64_t scan_start_ms, bool walk_complete) {
  if (walk_complete) db.execute("DELETE FROM scan_issues WHERE folder_id=?1 AND seen_at<?2", folder_id, scan_start_ms);
  db.execute(
      "UPDATE media_sources SET scan_completed_at=?2,scan_issue_count=(SELECT COUNT(*) FROM scan_issues WHERE "
      "folder_id=?1),revision=revision+1,updated_at=?2 WHERE legacy_folder_id=?1",
      folder_id, current_time_ms());
}

}  // namespace kestrova::sync
