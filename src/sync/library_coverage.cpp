/*
 * Reports, for each live media source, how many assets are known, how many are visually indexed,
 * what the last scan left behind and whether the source can be reached now. The command handler
 * reads the whole source list first, then builds one coverage object per source from the database
 * and labels each sampled scan issue with a kind. An error on one source ends the command with
 * that error, so a caller gets the full list or none of it.
 */
#include "sync/library_coverage.h"

#include <filesystem>

#include "base/types.h"
#include "folders/folders.h"
#include "media/images.h"
#include "photos/photos_bridge.h"
#include "photos/photos_sources.h"

namespace kestrova::sync {
namespace {

using nlohmann::json;

constexpr const char* kOcrNote =
    "For OCR searches, use search_media with visual_query: text '<your text>'. This searches visible text through the "
    "visual model, not an extracted-text index.";

// The shape is checked before the value, so an answer without a text "authorization" counts as not
// authorized instead of throwing.
bool photos_authorized(const json& answer) {
  return answer.is_object() && answer.contains("authorization") && answer["authorization"].is_string() &&
         answer["authorization"] == "authorized";
}

// For an Apple Photos source the bridge's authorization decides and `locator` is not looked at;
// any other source must be an existing directory. A bridge that throws means "not present", which
// keeps one unreachable source from failing the whole command.
bool source_present(db::Db& db, std::int64_t folder_id, const std::string& locator) {
  if (photos::apple_photos_source_exists(db, folder_id)) {
    try {
      return photos_authorized(photos::photos_bridge_request(json{{"action", "status"}}));
    } catch (const std::exception&) {
      return false;
    }
  }
  // The error_code overload turns an unreadable or vanished path into false rather than an
  // exception.
  std::error_code ec;
  return std::filesystem::is_directory(locator, ec) && !ec;
}

}  // namespace

json source_coverage(db::Db& db, const std::string& source_id) {
  std::optional<std::int64_t> folder, completed, issues;
  std::string locator;
  {
    auto row = db.prepare(
        "SELECT legacy_folder_id,scan_completed_at,scan_issue_count,locator FROM media_sources WHERE id=?1 AND "
        "deleted_at IS NULL");
    row.bind(1, source_id);
    if (!row.step()) throw db::Error("Query returned no rows");
    folder = row.column_optional_int64(0);
    completed = row.column_optional_int64(1);
    issues = row.column_optional_int64(2);
    locator = row.column_text(3);
  }
  json out = json::object();
  {
    // The OR yields 0 or 1 per asset, so the sum counts assets and not embeddings: a video with 40
    // embedded frames adds 1. SUM over no rows is NULL, which COALESCE turns into 0.
    auto counts = db.prepare(
        "SELECT COUNT(*),COALESCE(SUM(" KESTROVA_SQL_IMAGE_HAS_VECTOR("a.legacy_image_id") " OR "
        "EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id=a.legacy_video_id)),0) FROM media_assets a WHERE "
        "source_id=?1 AND deleted_at IS NULL");
    counts.bind(1, source_id);
    // An aggregate without GROUP BY yields exactly one row, even for a source with no assets, so
    // the result of step() needs no check.
    counts.step();
    out["known_assets"] = counts.column_int64(0);
    out["visually_indexed_assets"] = counts.column_int64(1);
  }
  // Null means that no figure is stored, which a reader must keep apart from a stored count of 0
  // issues.
  out["scan_completed_at"] = completed ? json(*completed) : json(nullptr);
  out["scan_issue_count"] = issues ? json(*issues) : json(nullptr);
  out["scan_issues_sample"] = json::array();
  if (folder) {
    auto sample = db.prepare("SELECT path,reason FROM scan_issues WHERE folder_id=?1 ORDER BY path LIMIT 20");
    sample.bind(1, *folder);
    while (sample.step()) out["scan_issues_sample"].push_back({{"path", sample.column_text(0)}, {"reason", sample.column_text(1)}});
  }
  out["source_present"] = folder ? source_present(db, *folder, locator) : false;
  out["video_index"] = "sampled_frames";
  out["ocr"] = kOcrNote;
  out["transcripts"] = "not_supported";
  return out;
}

// The empty-file reason is tested before the file type: an empty .mp4 gives "empty_file", not
// "video_unreadable".
std::optional<std::string> scan_issue_kind(const std::string& path, const std::string& reason) {
  if (reason == folders::kEmptyFileIssue) return "empty_file";
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (images::is_supported_video_path(path, folder)) return "video_unreadable";
  if (images::is_supported_image_path(path, folder)) return "picture_unreadable";
  return std::nullopt;
}

void register_library_coverage_command(CommandBodies& bodies) {
  bodies.add("library_coverage", [](AppServices& services, const json&) -> Result<json> {
    auto opened = db::open_library_database(services.library_dir);
    if (!opened) return opened.error();
    std::vector<std::pair<std::string, std::string>> sources;
    try {
      auto rows = opened->prepare("SELECT id,display_name FROM media_sources WHERE deleted_at IS NULL ORDER BY display_name");
      while (rows.step()) sources.emplace_back(rows.column_text(0), rows.column_text(1));
    } catch (const db::Error& e) {
      return app_error_from_database(e.what());
    }
    json list = json::array();
    for (const auto& [id, name] : sources) {
      // Catches std::exception and not just db::Error, because the JSON reads below can throw
      // their own type.
      try {
        json coverage = source_coverage(*opened, id);
        // The page says in the user's language what kind of problem each file has; the reason
        // stays beside it as the decoder gave it.
        for (json& issue : coverage["scan_issues_sample"]) {
          auto kind = scan_issue_kind(issue["path"].get<std::string>(), issue["reason"].get<std::string>());
          issue["kind"] = kind ? json(*kind) : json(nullptr);
        }
        list.push_back({{"source_id", id}, {"name", name}, {"coverage", std::move(coverage)}});
      } catch (const std::exception& e) {
        return app_error_from_str(e.what(), "library_coverage", {}, "Failed to read library coverage",
                                  "Could not retrieve your folders from the database",
                                  "Check if the folder exists and you have access permissions");
      }
    }
    (void)db::close_database(std::move(*opened));
    return json{{"sources", std::move(list)}};
  });
}

}  // namespace kestrova::sync
