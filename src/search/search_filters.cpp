#include "search/search_filters.h"

#include <fmt/format.h>

#include "search/asset_clauses.h"
#include "search/media_search.h"

namespace kestrova::search {
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

namespace {

void push_ids(std::vector<BoundValue>& values, const std::vector<std::int64_t>& ids) {
  for (std::int64_t id : ids) values.emplace_back(id);
}

constexpr std::string_view kBrowseTime = "COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS INTEGER))";

}  // namespace

SearchError SearchError::wrap(const std::string& context, const std::exception& cause) {
  bool credits = false;
  if (const auto* inner = dynamic_cast<const SearchError*>(&cause)) credits = inner->credits_exhausted();
  return SearchError(context + ": " + cause.what(), credits);
}

int bind_values(db::Statement& statement, int first, const std::vector<BoundValue>& values) {
  int index = first;
  for (const auto& value : values) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            statement.bind_blob(index, v);
          } else {
            statement.bind(index, v);
          }
        },
        value);
    ++index;
  }
  return index;
}

FilterSql search_filter_conditions(const MediaSearchFilters& f) {
  FilterSql out;
  std::string& sql = out.sql;
  auto& values = out.values;
  sql = "a.deleted_at IS NULL AND EXISTS (SELECT 1 FROM media_sources s WHERE s.id = a.source_id AND s.deleted_at "
        "IS NULL)";
  // A membership filter over every source reads its members through the legacy ids and sorts
  // them; were the type left open to the indexes, the planner would walk every asset of the type
  // in page order to test membership, ~50 ms for a ten-picture group among 100,000 pictures
  // where reading the members takes ~10 ms. A plain browse over every source walks that index.
  const bool members = !f.people.empty() || !f.collection_ids.empty() || !f.group_ids.empty();
  AssetClauses::of(f).append_sql(sql, values, members && !f.source_id);
  // Membership clauses are sets read once, not a probe per asset: with an id list the planner
  // probed each asset through the owner's index (every member of the group per asset), 28 s for a
  // 5,000-image group among 100,000 assets. Their own type tests are kept off the indexes ("+")
  // for the reason given above.
  for (const auto& person : f.people) {
    const std::string list = placeholders(person.size());
    sql += fmt::format(
        " AND ((+a.media_type = 'image' AND a.legacy_image_id IN (SELECT fi.image_id FROM face_images fi WHERE "
        "fi.is_removed = 0 AND fi.face_id IN ({0}))) OR (+a.media_type = 'video' AND a.legacy_video_id IN "
        "(SELECT fv.video_id FROM face_videos fv WHERE fv.is_removed = 0 AND fv.face_id IN ({0}))))",
        list);
    push_ids(values, person);
    push_ids(values, person);
  }
  if (!f.collection_ids.empty()) {
    const std::string list = placeholders(f.collection_ids.size());
    sql += fmt::format(
        " AND ((+a.media_type = 'image' AND a.legacy_image_id IN (SELECT ci.image_id FROM collection_images ci "
        "WHERE ci.collection_id IN ({0}) AND ci.is_removed = 0)) OR (+a.media_type = 'video' AND a.legacy_video_id "
        "IN (SELECT cv.video_id FROM collection_videos cv WHERE cv.collection_id IN ({0}))))",
        list);
    push_ids(values, f.collection_ids);
    push_ids(values, f.collection_ids);
  }
  if (!f.group_ids.empty()) {
    sql += fmt::format(
        " AND +a.media_type = 'image' AND a.legacy_image_id IN (SELECT gi.image_id FROM group_images gi WHERE "
        "gi.group_id IN ({}) AND gi.is_removed = 0)",
        placeholders(f.group_ids.size()));
    push_ids(values, f.group_ids);
  }
  if (f.favorites_only) {
    sql +=
        " AND ((a.media_type = 'image' AND EXISTS (SELECT 1 FROM favorite_images fi WHERE fi.image_id = "
        "a.legacy_image_id)) OR (a.media_type = 'video' AND EXISTS (SELECT 1 FROM favorite_videos fv WHERE "
        "fv.video_id = a.legacy_video_id)))";
  }
  if (f.duplicates_only) {
    // Only sets the duplicates view shows: two or more members whose asset is live and, outside a
    // OneDrive replica folder, that have an embedding. A set an image was taken out of keeps the
    // row of its last member.
    sql +=
        " AND a.media_type = 'image' AND EXISTS (SELECT 1 FROM duplicate_items di WHERE di.image_id = "
        "a.legacy_image_id AND (SELECT COUNT(*) FROM duplicate_items dm JOIN media_assets ma ON "
        "ma.legacy_image_id = dm.image_id AND ma.deleted_at IS NULL WHERE dm.folder_id = di.folder_id AND "
        "dm.cluster_id = di.cluster_id AND (" KESTROVA_SQL_IMAGE_HAS_VECTOR("dm.image_id") " OR EXISTS (SELECT 1 "
        "FROM media_sources ms WHERE ms.legacy_folder_id = di.folder_id AND ms.device_id = 'cloud:onedrive' AND "
        "ms.deleted_at IS NULL))) >= 2 AND (" KESTROVA_SQL_IMAGE_HAS_VECTOR("a.legacy_image_id") " OR EXISTS "
        "(SELECT 1 FROM media_sources ms WHERE ms.legacy_folder_id = di.folder_id AND ms.device_id = "
        "'cloud:onedrive' AND ms.deleted_at IS NULL)))";
  }
  if (f.has_reimagines_only) {
    sql +=
        " AND a.media_type = 'image' AND (EXISTS (SELECT 1 FROM reimagines r WHERE r.image_id = a.legacy_image_id) "
        "OR EXISTS (SELECT 1 FROM cloud_output_cache o WHERE o.origin_id=a.id AND o.purpose='reimagine'))";
  }
  if (f.indexing_state == "unindexed") {
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM cloud_asset_index_state c WHERE c.asset_id=a.id AND c.status='ready')"
        " AND ((a.media_type = 'image' AND NOT " KESTROVA_SQL_IMAGE_HAS_VECTOR("a.legacy_image_id")
        ") OR (a.media_type = 'video' AND NOT EXISTS (SELECT 1 FROM video_embeddings e WHERE "
        "e.video_id = a.legacy_video_id)))";
  } else if (f.indexing_state == "indexed") {
    sql +=
        " AND ((a.media_type = 'image' AND " KESTROVA_SQL_IMAGE_HAS_VECTOR("a.legacy_image_id")
        ") OR (a.media_type = 'video' AND EXISTS (SELECT 1 FROM video_embeddings e WHERE "
        "e.video_id = a.legacy_video_id)) OR EXISTS (SELECT 1 FROM cloud_asset_index_state c WHERE "
        "c.asset_id=a.id AND c.status='ready'))";
  }
  return out;
}

FilterSql search_filter_sql(const MediaSearchFilters& f, const std::string& column) {
  FilterSql conditions = search_filter_conditions(f);
  conditions.sql = fmt::format("SELECT {0} FROM media_assets a WHERE {0} IS NOT NULL AND {1}", column, conditions.sql);
  return conditions;
}

MediaSearchFilters gallery_media_query(db::Db& db, std::int64_t folder_id, const std::string& media_type,
                                       std::int64_t offset, std::int64_t limit, std::optional<std::int64_t> start,
                                       std::optional<std::int64_t> end, const std::vector<std::int64_t>& person_ids) {
  if (media_type != "image" && media_type != "video") throw SearchError("media type must be image or video");
  if (offset < 0) throw SearchError("gallery offset must be non-negative");
  if (limit < 0) throw SearchError("gallery limit must be non-negative");
  const std::string context = fmt::format("folder {} is not available", folder_id);
  std::optional<std::string> source;
  try {
    auto q = db.prepare("SELECT source_uuid FROM folders WHERE id = ?1");
    q.bind(1, folder_id);
    if (!q.step()) throw SearchError(context + ": Query returned no rows");
    source = q.column_optional_text(0);
  } catch (const db::Error& e) {
    throw SearchError::wrap(context, e);
  }
  if (!source) throw SearchError(context + ": Invalid column type Null at index: 0");
  MediaSearchFilters f;
  f.captured_from = start;
  f.captured_to = end;
  for (std::int64_t id : person_ids) f.people.push_back({id});
  f.indexing_state = "any";
  f.media_type = media_type;
  f.source_id = *source;
  f.limit = static_cast<std::uint64_t>(limit);
  f.offset = static_cast<std::uint64_t>(offset);
  return f;
}

std::string asset_id_for_legacy_media(db::Db& db, const std::string& media_type, std::int64_t legacy_id) {
  const char* column = media_type == "image" ? "legacy_image_id" : media_type == "video" ? "legacy_video_id" : nullptr;
  if (!column) throw SearchError("media type must be image or video");
  const std::string context = fmt::format("{} {} has no media identity", media_type, legacy_id);
  try {
    auto q = db.prepare(
        fmt::format("SELECT id FROM media_assets WHERE media_type = ?1 AND {} = ?2 AND deleted_at IS NULL", column));
    q.bind(1, media_type).bind(2, legacy_id);
    if (!q.step()) throw SearchError(context + ": Query returned no rows");
    if (q.column_is_null(0)) throw SearchError(context + ": Invalid column type Null at index: 0");
    return q.column_text(0);
  } catch (const db::Error& e) {
    throw SearchError::wrap(context, e);
  }
}

std::vector<MediaSearchResult> browse_media(db::Db& db, const MediaSearchFilters& filters) {
  if (auto page = browse_in_memory(db, filters)) return std::move(*page);
  // The filters sit on the outer query rather than in an "a.id IN (candidates)" sub-select: with
  // a source and a media type the planner then walks media_assets_browse_idx in page order and
  // stops after the page, where the sub-select made it collect and sort every candidate.
  const FilterSql candidates = search_filter_conditions(filters);
  const char* dir = filters.sort == MediaSearchSort::Oldest ? "ASC" : "DESC";
  const std::string sql = fmt::format(
      "SELECT a.id, a.media_type, a.filename, a.locator, CAST(a.captured_at AS TEXT), a.duration_ms, 0.0, d.id, "
      "d.name, d.platform, d.last_seen_at, s.id, s.display_name, s.kind, CAST(a.modified_at AS TEXT) "
      "FROM media_assets a JOIN devices d ON d.id = a.device_id "
      "JOIN media_sources s ON s.id = a.source_id AND s.deleted_at IS NULL "
      "WHERE {} ORDER BY {} {}, a.id {} LIMIT ? OFFSET ?",
      candidates.sql, kBrowseTime, dir, dir);
  auto q = db.prepare(sql);
  int next = bind_values(q, 1, candidates.values);
  // Beyond the signed range SQLite reads the bound value as "no limit", which is what a
  // saturated window means.
  auto clamp = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  q.bind(next, clamp(filters.limit)).bind(next + 1, clamp(filters.offset));
  std::vector<MediaSearchResult> out;
  while (q.step()) out.push_back(media_search_result_from_row(q, std::nullopt));
  return out;
}

bool has_searchable_candidates(db::Db& db, const MediaSearchFilters& filters) {
  const FilterSql candidates = search_filter_sql(filters, "a.id");
  const std::string sql = fmt::format(
      "SELECT EXISTS(SELECT 1 FROM media_assets candidate WHERE candidate.id IN ({}) AND ("
      "(candidate.media_type = 'image' AND " KESTROVA_SQL_IMAGE_HAS_VECTOR("candidate.legacy_image_id")
      ") OR (candidate.media_type = 'video' AND EXISTS (SELECT 1 FROM video_embeddings e "
      "WHERE e.video_id = candidate.legacy_video_id)) OR EXISTS (SELECT 1 FROM cloud_asset_index_state cloud_index "
      "WHERE cloud_index.asset_id = candidate.id AND cloud_index.status = 'ready')) LIMIT 1)",
      candidates.sql);
  auto q = db.prepare(sql);
  bind_values(q, 1, candidates.values);
  return q.step() && q.column_int64(0) != 0;
}

}  // namespace kestrova::search
