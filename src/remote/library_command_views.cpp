/*
 * Builds the JSON answers to library inspection: the structure of the sources, pages of duplicate
 * sets, and pages of face detections not yet assigned to anyone. inspect_library chooses the view
 * from the payload. The structure view lists the sources first, then attaches collections, groups
 * and people to them by position, so that list must keep its order until the attaching is done.
 * The two paged views open through open_paged_source and end with the same kind of page block,
 * whose next_offset is the offset to ask for next, or null at the end.
 */
#include "remote/library_command_views.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/saturating.h"
#include "organise/duplicates.h"
#include "organise/edit_routes.h"
#include "remote/library_command_readers.h"
#include "sync/library_coverage.h"
#include "sync/sync_domain.h"

namespace kestrova::remote {
namespace {

// The lenient counterpart of required_string_field: a missing, non-string or blank value gives
// nothing instead of an error. The caller decides what that means; for source_id in the structure
// view it means no filter.
std::optional<std::string> accepted_text(const nlohmann::json& payload, const std::string& key) {
  const auto* value = member(payload, key);
  if (!value || !value->is_string()) return std::nullopt;
  auto trimmed = organise::trim_white_space(value->get<std::string>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Binding NULL makes the "?1 IS NULL OR ..." condition true for each row, so one SQL text serves
// both the whole library and a single source.
void bind_filter(db::Statement& statement, const std::optional<std::int64_t>& folder) {
  if (folder) {
    statement.bind(1, *folder);
  } else {
    statement.bind_null(1);
  }
}

// A text column the view reads as a string: NULL is a database fault, not an empty string.
std::string text_column(const db::Statement& statement, int column, const char* what) {
  if (statement.column_is_null(column)) throw CommandFailure(std::string("unexpected null ") + what);
  return statement.column_text(column);
}

// Keeps an unset value apart from a stored 0 in the answer.
nlohmann::json optional_int(const db::Statement& statement, int column) {
  if (statement.column_is_null(column)) return nullptr;
  return statement.column_int64(column);
}

// The view's thousands of small objects are built member by member: the brace form builds a
// two-element array per member first, which doubled their allocations.
nlohmann::json empty_object() { return nlohmann::json(nlohmann::json::value_t::object); }

// The listed sources by id, for attaching their objects without a search per object.
using SourceIndex = std::unordered_map<std::string, std::size_t>;

// The index holds positions in the sources array, so the array must not be reordered or filtered
// between building the index and the last call here. An object whose source is not listed is an
// error, not silently dropped.
void attach(nlohmann::json& sources, const SourceIndex& index, const std::string& source_uuid, const char* field,
            nlohmann::json object) {
  const auto found = index.find(source_uuid);
  if (found == index.end()) throw CommandFailure("source " + source_uuid + " disappeared during inspection");
  auto& list = sources[found->second][field];
  // Indexing an object with an unknown field name creates a null member; this check turns such a
  // wrong name into an error.
  if (!list.is_array()) throw CommandFailure(std::string("source inspection field ") + field + " is not an array");
  list.push_back(std::move(object));
}

}  // namespace

// With a source_id the view covers that one source, and an unknown or deleted one throws before
// anything is listed. The later queries use the same folder filter as the first, so the rows they
// return fit the sources already listed.
nlohmann::json inspect_library_structure(db::Db& db, const nlohmann::json& payload) {
  std::optional<std::int64_t> folder;
  if (auto source_id = accepted_text(payload, "source_id")) folder = source_legacy_folder(db, *source_id);

  auto sources = nlohmann::json::array();
  {
    // The deleted_at test on assets sits in the join condition on purpose: in the WHERE clause it
    // would remove a source that has no live assets. COUNT(a.id) skips the NULL such a source gets
    // from the left join and gives 0. The source id as second sort key fixes the order of sources
    // with equal names.
    auto statement = db.prepare(
        "SELECT s.id, s.device_id, d.name, s.display_name, s.kind, s.locator, COUNT(a.id) "
        "FROM media_sources s JOIN devices d ON d.id = s.device_id "
        "LEFT JOIN media_assets a ON a.source_id = s.id AND a.deleted_at IS NULL "
        "WHERE s.deleted_at IS NULL AND (?1 IS NULL OR s.legacy_folder_id = ?1) "
        "GROUP BY s.id ORDER BY s.display_name COLLATE NOCASE, s.id");
    bind_filter(statement, folder);
    while (statement.step()) {
      sources.push_back({{"id", text_column(statement, 0, "source id")},
                         {"device_id", text_column(statement, 1, "device id")},
                         {"device_name", text_column(statement, 2, "device name")},
                         {"display_name", text_column(statement, 3, "display name")},
                         {"kind", text_column(statement, 4, "source kind")},
                         {"locator", text_column(statement, 5, "locator")},
                         {"active_assets", statement.column_int64(6)},
                         {"collections", nlohmann::json::array()},
                         {"groups", nlohmann::json::array()},
                         {"people", nlohmann::json::array()}});
    }
  }
  SourceIndex index;
  for (std::size_t i = 0; i < sources.size(); ++i) index.emplace(sources[i]["id"].get<std::string>(), i);
  {
    // Images and videos are counted in separate subqueries because joining both tables would
    // multiply the rows: 2 images and 3 videos would come out as 6. Only the image membership has
    // a removed mark to leave out.
    auto statement = db.prepare(
        "SELECT f.source_uuid, c.collection_uuid, c.name, "
        "(SELECT COUNT(*) FROM collection_images ci WHERE ci.collection_id = c.id AND ci.is_removed = 0), "
        "(SELECT COUNT(*) FROM collection_videos cv WHERE cv.collection_id = c.id) "
        "FROM collections c JOIN folders f ON f.id = c.folder_id "
        "WHERE ?1 IS NULL OR c.folder_id = ?1 ORDER BY c.name");
    bind_filter(statement, folder);
    while (statement.step()) {
      auto item = empty_object();
      item.emplace("id", text_column(statement, 1, "collection id"));
      item.emplace("name", text_column(statement, 2, "collection name"));
      item.emplace("image_count", statement.column_int64(3));
      item.emplace("video_count", statement.column_int64(4));
      attach(sources, index, text_column(statement, 0, "folder source"), "collections", std::move(item));
    }
  }
  {
    // Groups wait here with their row id and source until the keywords are read, because the
    // keyword rows refer to the local id, which the answer does not contain.
    struct GroupRow {
      std::int64_t id;
      std::string source;
      nlohmann::json object;
    };
    std::vector<GroupRow> groups;
    auto statement = db.prepare(
        "SELECT g.id, f.source_uuid, g.group_uuid, g.name, g.start_timestamp, g.end_timestamp, "
        "(SELECT COUNT(*) FROM group_images gi WHERE gi.group_id = g.id AND gi.is_removed = 0) "
        "FROM groups g JOIN folders f ON f.id = g.folder_id "
        "WHERE ?1 IS NULL OR g.folder_id = ?1 ORDER BY g.name");
    bind_filter(statement, folder);
    while (statement.step()) {
      auto item = empty_object();
      item.emplace("id", text_column(statement, 2, "group id"));
      item.emplace("name", text_column(statement, 3, "group name"));
      item.emplace("start_timestamp", optional_int(statement, 4));
      item.emplace("end_timestamp", optional_int(statement, 5));
      item.emplace("image_count", statement.column_int64(6));
      // A constant, so that groups have the same count members as collections and people.
      item.emplace("video_count", 0);
      groups.push_back({statement.column_int64(0), text_column(statement, 1, "folder source"), std::move(item)});
    }
    // One keyword statement for every listed group.
    std::unordered_map<std::int64_t, nlohmann::json> keywords_of;
    // Must use the same folder filter as the group query. Ordering by creation time and then id
    // gives each group's keywords a fixed order, even when two share a time.
    auto rows = db.prepare(
        "SELECT k.group_id, k.id, k.keyword FROM group_keywords k JOIN groups g ON g.id = k.group_id "
        "WHERE ?1 IS NULL OR g.folder_id = ?1 ORDER BY k.group_id, k.created_at, k.id");
    bind_filter(rows, folder);
    while (rows.step()) {
      auto& list = keywords_of[rows.column_int64(0)];
      // A group id seen for the first time gets a null value from the map and becomes an array
      // here.
      if (list.is_null()) list = nlohmann::json::array();
      auto keyword = empty_object();
      keyword.emplace("id", rows.column_int64(1));
      keyword.emplace("keyword", text_column(rows, 2, "keyword"));
      list.push_back(std::move(keyword));
    }
    for (auto& group : groups) {
      auto found = keywords_of.find(group.id);
      // The list is moved out of the map, which is not read again for this group. A group without
      // keywords gets an empty array, not null.
      auto keywords = found == keywords_of.end() ? nlohmann::json::array() : std::move(found->second);
      auto rules = empty_object();
      // The timestamps are copied from the finished object, so this has to happen before the
      // object is moved into its source.
      rules.emplace("start_timestamp", group.object["start_timestamp"]);
      rules.emplace("end_timestamp", group.object["end_timestamp"]);
      // The rules take a copy of the keywords; the original is moved on the next line, so the two
      // lines cannot change places.
      rules.emplace("keywords", keywords);
      group.object.emplace("keywords", std::move(keywords));
      group.object.emplace("rules", std::move(rules));
      attach(sources, index, group.source, "groups", std::move(group.object));
    }
  }
  {
    // A person can have several detections in one image or video. DISTINCT counts the file once:
    // two detections in image 4 and one in image 9 give 2.
    auto statement = db.prepare(
        "SELECT f.source_uuid, p.person_uuid, p.name, "
        "(SELECT COUNT(DISTINCT fi.image_id) FROM face_images fi WHERE fi.face_id = p.id AND fi.is_removed = 0), "
        "(SELECT COUNT(DISTINCT fv.video_id) FROM face_videos fv WHERE fv.face_id = p.id AND fv.is_removed = 0) "
        "FROM faces p JOIN folders f ON f.id = p.folder_id "
        "WHERE ?1 IS NULL OR p.folder_id = ?1 ORDER BY p.name");
    bind_filter(statement, folder);
    while (statement.step()) {
      auto item = empty_object();
      item.emplace("id", text_column(statement, 1, "person id"));
      item.emplace("name", text_column(statement, 2, "person name"));
      item.emplace("image_count", statement.column_int64(3));
      item.emplace("video_count", statement.column_int64(4));
      attach(sources, index, text_column(statement, 0, "folder source"), "people", std::move(item));
    }
  }
  // Only a JSON true switches coverage on; 1 or "true" leaves it out without an error.
  if (const auto* coverage = member(payload, "include_coverage"); coverage && coverage->is_boolean() && coverage->get<bool>()) {
    for (auto& source : sources) source["coverage"] = sync::source_coverage(db, source["id"].get<std::string>());
  }
  // Filtering by device comes last because it changes positions in the array, which the index used
  // by attach depends on. The key's mere presence counts here: null or a blank string throws
  // instead of meaning no filter. A device without listed sources gives an empty array.
  if (member(payload, "device_id")) {
    const auto wanted = accepted_text(payload, "device_id");
    if (!wanted) throw CommandFailure("device_id must be a non-empty string");
    auto kept = nlohmann::json::array();
    for (auto& source : sources) {
      const auto* id = member(source, "device_id");
      // Moving empties the entry in the old array, which is replaced as a whole after the loop.
      if (id && id->is_string() && id->get<std::string>() == *wanted) kept.push_back(std::move(source));
    }
    sources = std::move(kept);
  }
  return {{"sources", std::move(sources)}};
}

namespace {

// The opening both paged views share: the source (its folder and its object), then offset and
// limit, checked in that order.
struct PagedSource {
  std::int64_t folder = 0;
  nlohmann::json source;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

// The checks run in a fixed order, so a payload with several faults reports the first: a bad
// source_id comes before a bad offset, and that before a bad limit.
PagedSource open_paged_source(db::Db& db, const nlohmann::json& payload) {
  PagedSource paged;
  const auto source_id = required_string_field(payload, "source_id");
  paged.folder = source_legacy_folder(db, source_id);
  auto statement = db.prepare(
      "SELECT s.id, s.display_name, s.device_id, d.name FROM media_sources s "
      "JOIN devices d ON d.id = s.device_id WHERE s.id = ?1 AND s.deleted_at IS NULL");
  statement.bind(1, source_id);
  // The lookup above has already found the live source, so an empty result at this point means the
  // join found no device for it.
  if (!statement.step()) throw CommandFailure("source " + source_id + " has no device row");
  paged.source = {{"id", text_column(statement, 0, "source id")},
                  {"display_name", text_column(statement, 1, "display name")},
                  {"device_id", text_column(statement, 2, "device id")},
                  {"device_name", text_column(statement, 3, "device name")}};
  paged.offset = offset_field(payload);
  paged.limit = limit_field(payload);
  return paged;
}

// JSON has no notation for NaN or infinity, so such a number is given as null, like a missing one.
nlohmann::json finite_or_null(const db::Statement& statement, int column) {
  if (statement.column_is_null(column)) return nullptr;
  const double value = statement.column_double(column);
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

}  // namespace

// Paging is done by page_duplicate_sets; this function checks the request, shapes the sets as JSON
// and works out whether another page follows.
nlohmann::json inspect_library_duplicates(db::Db& db, const nlohmann::json& payload) {
  auto opened = open_paged_source(db, payload);
  const auto folder = opened.folder;
  auto& source = opened.source;
  const auto offset = opened.offset;
  const auto limit = opened.limit;
  // A missing, non-string or blank sort keeps this default. Other text must be a known name or the
  // request fails, and the page block repeats the name that was used.
  std::string sort_name = "most_similar";
  if (const auto* raw = member(payload, "sort"); raw && raw->is_string()) {
    auto trimmed = organise::trim_white_space(raw->get<std::string>());
    if (!trimmed.empty()) sort_name = trimmed;
  }
  const auto sort = duplicates::duplicate_sort_from_text(sort_name);
  if (!sort) throw CommandFailure("duplicate sort must be most_similar, least_similar, or random");

  auto page = duplicates::page_duplicate_sets(db, folder, *sort, limit, offset);
  if (!page) throw CommandFailure(page.error().full_text());
  auto sets = nlohmann::json::array();
  for (const auto& set : page.value().sets) {
    std::vector<std::string> ids;
    auto assets = nlohmann::json::array();
    for (const auto& m : set.members) {
      ids.push_back(m.asset_id);
      assets.push_back({{"asset_id", m.asset_id},
                        {"media_type", m.media_type},
                        {"filename", m.filename},
                        {"locator", m.locator},
                        {"captured_at", m.captured_at ? nlohmann::json(*m.captured_at) : nlohmann::json()}});
    }
    // The ids are sorted so that the set's own id depends on which assets it holds and not on
    // their listing order: members b, a and members a, b both give the parts "duplicate_set",
    // source, a, b. Only the ids are sorted; the assets in the answer keep the order of the page.
    // A set that gains or loses a member is derived from different parts.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> parts{"duplicate_set", set.source_uuid};
    parts.insert(parts.end(), ids.begin(), ids.end());
    sets.push_back({{"id", sync::derive_entity_id(parts)},
                    {"source_id", set.source_uuid},
                    {"device_id", source["device_id"]},
                    {"similarity_score", std::isfinite(set.similarity_score) ? nlohmann::json(set.similarity_score)
                                                                             : nlohmann::json()},
                    {"asset_count", set.members.size()},
                    {"assets", std::move(assets)}});
  }
  const auto returned = static_cast<std::int64_t>(sets.size());
  // With offset 20, 20 sets returned and 45 in total, 40 is below 45 and becomes next_offset. The
  // next page returns 5, reaches 45 and has no next offset. A page past the end returns nothing
  // and also ends the paging.
  const bool has_more = offset + returned < page.value().total_sets;
  // The source is moved only now, because the loop above still reads its device_id for the sets.
  return {{"source", std::move(source)},
          {"duplicate_sets", std::move(sets)},
          {"page",
           {{"offset", offset},
            {"limit", limit},
            {"sort", sort_name},
            {"returned", returned},
            {"total_sets", page.value().total_sets},
            {"total_assets", page.value().total_assets},
            {"has_more", has_more},
            {"next_offset", has_more ? nlohmann::json(offset + returned) : nlohmann::json()}}}};
}

// Image and video detections form one numbered sequence, images first and then videos, with each
// part in ascending id order. Offset and limit count positions in that sequence, so it has to be
// built the same way for each page.
nlohmann::json inspect_library_face_candidates(db::Db& db, const nlohmann::json& payload) {
  auto opened = open_paged_source(db, payload);
  // A detection is a candidate while no active assignment holds it and its asset is live.
  static constexpr const char* kImageRows =
      "FROM face_image_embeddings e JOIN images m ON m.id = e.image_id "
      "JOIN media_assets a ON a.legacy_image_id = e.image_id AND a.deleted_at IS NULL "
      "WHERE m.folder_id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM face_images f WHERE f.embedding_id = e.id AND f.is_removed = 0)";
  // Repeats the image conditions on the video tables. A change to what counts as a candidate has
  // to be made in both texts.
  static constexpr const char* kVideoRows =
      "FROM face_video_embeddings e JOIN videos m ON m.id = e.video_id "
      "JOIN media_assets a ON a.legacy_video_id = e.video_id AND a.deleted_at IS NULL "
      "WHERE m.folder_id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM face_videos f WHERE f.embedding_id = e.id AND f.is_removed = 0)";
  // One pass over the source's candidates reads their ids only (each column of the vector table
  // costs a lookup of its own); the page's few rows are then read by id. Run inside the
  // caller's read transaction, both reads see the same library.
  std::vector<std::int64_t> candidate_ids[2];
  // Index 0 stands for images and 1 for videos here, in candidate_ids and in kDetails; the three
  // must agree.
  const char* const kRows[2] = {kImageRows, kVideoRows};
  for (int kind = 0; kind < 2; ++kind) {
    auto ids = db.prepare(std::string("SELECT e.id ") + kRows[kind]);
    ids.bind(1, opened.folder);
    while (ids.step()) candidate_ids[kind].push_back(ids.column_int64(0));
    // The query names no order, so the ids are sorted here; without it, pages could overlap or
    // leave detections out.
    std::sort(candidate_ids[kind].begin(), candidate_ids[kind].end());
  }
  const auto total = static_cast<std::int64_t>(candidate_ids[0].size() + candidate_ids[1].size());
  // The folder and assignment tests are not repeated, since the ids come from the pass that
  // applied them. The live asset condition is still needed, so that a deleted asset row for the
  // same image or video is not the one described. Both texts list their columns in the same order,
  // which lets one loop read either kind.
  static constexpr const char* kDetails[2] = {
      "SELECT a.id, e.x_start, e.y_start, e.x_end, e.y_end, a.filename, a.locator, a.captured_at "
      "FROM face_image_embeddings e JOIN media_assets a ON a.legacy_image_id = e.image_id AND a.deleted_at IS NULL "
      "WHERE e.id = ?1",
      "SELECT a.id, e.x_start, e.y_start, e.x_end, e.y_end, a.filename, a.locator, a.captured_at "
      "FROM face_video_embeddings e JOIN media_assets a ON a.legacy_video_id = e.video_id AND a.deleted_at IS NULL "
      "WHERE e.id = ?1"};
  auto candidates = nlohmann::json::array();
  // The offset may be as large as a signed 64-bit number allows, where a plain addition of the
  // limit would overflow. The capped sum is then cut to the total. With an offset at or past the
  // total the loop does not run.
  const std::int64_t end = std::min(total, saturating_add(opened.offset, opened.limit));
  for (std::int64_t position = opened.offset; position < end; ++position) {
    const auto images = static_cast<std::int64_t>(candidate_ids[0].size());
    // With 3 images and 4 videos, position 2 is the last image, and position 4 is a video at index
    // 4 - 3 = 1.
    const int kind = position < images ? 0 : 1;
    const auto embedding = candidate_ids[kind][static_cast<std::size_t>(kind == 0 ? position : position - images)];
    const std::string media_type = kind == 0 ? "image" : "video";
    auto statement = db.prepare(kDetails[kind]);
    statement.bind(1, embedding);
    // The id was listed a moment ago, so a missing row means the library changed between the two
    // reads.
    if (!statement.step()) throw CommandFailure("face detection " + std::to_string(embedding) + " disappeared during inspection");
    const auto asset_id = text_column(statement, 0, "asset id");
    const auto captured = statement.column_optional_text(7);
    // The media type is part of the derived id because image and video detections are numbered in
    // separate tables, and the same number can occur in both.
    candidates.push_back(
        {{"id", sync::derive_entity_id({"face_candidate", media_type, asset_id, std::to_string(embedding)})},
         {"face_embedding_id", embedding},
         {"bbox",
          {finite_or_null(statement, 1), finite_or_null(statement, 2), finite_or_null(statement, 3),
           finite_or_null(statement, 4)}},
         {"asset",
          {{"asset_id", asset_id},
           {"media_type", media_type},
           {"filename", duplicates::member_filename(statement.column_text(5))},
           {"locator", statement.column_text(6)},
           {"captured_at", captured ? nlohmann::json(*captured) : nlohmann::json()}}}});
  }
  const auto returned = static_cast<std::int64_t>(candidates.size());
  // With offset 10, limit 5 and a total of 12, two candidates are returned, 12 is not below 12,
  // and next_offset is null. An offset past the end returns none and gives null as well.
  const bool has_more = opened.offset + returned < total;
  return {{"source", std::move(opened.source)},
          {"face_candidates", std::move(candidates)},
          {"page",
           {{"offset", opened.offset},
            {"limit", opened.limit},
            {"returned", returned},
            {"total", total},
            {"has_more", has_more},
            {"next_offset", has_more ? nlohmann::json(opened.offset + returned) : nlohmann::json()}}}};
}

// A missing or non-string view falls back to the structure view. A string is compared exactly,
// without trimming, so "duplicates" with a space in front is refused as unsupported.
nlohmann::json inspect_library(db::Db& db, const nlohmann::json& payload) {
  std::string view = "structure";
  if (const auto* raw = member(payload, "view"); raw && raw->is_string()) view = raw->get<std::string>();
  if (view == "structure") return inspect_library_structure(db, payload);
  if (view == "duplicates") return inspect_library_duplicates(db, payload);
  if (view == "face_candidates") return inspect_library_face_candidates(db, payload);
  throw CommandFailure("unsupported library inspection view " + view);
}

}  // namespace kestrova::remote
