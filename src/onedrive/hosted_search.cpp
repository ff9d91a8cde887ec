/*
 * Turns local search filters into a JSON body for the service, sends it page by page and hands
 * back the hits with local availability filled in. Both searches end in onedrive_search_request:
 * the semantic one adds a query vector to the body, the similar one builds a body for each scope
 * and merges the answers. Local row ids of people, collections and groups pass through
 * stable_value and resolve_alias_identities on the way, so the body carries only identities or
 * names for them. Errors from the statements prepared here come back as ContextError instead of
 * leaving the public functions as exceptions.
 */
#include "onedrive/hosted_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "library/records.h"
#include "onedrive/transport.h"
#include "search/media_search.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;
using search::MediaSearchFilters;
using search::MediaSearchResult;

// A query vector of any other length is refused before a request is made.
constexpr std::size_t kEmbeddingDimensions = 1152;
// Compared for exact equality in onedrive_semantic_search, so a caller has to pass this very
// value; a merely very low threshold goes out as a keyword query.
constexpr double kImageQueryThreshold = -1.7976931348623157e308;

// Table and column names reach SQL only from this list.
struct AliasTable {
  const char* table;
  const char* identity_column;
};
// The order matters: build_onedrive_search_body picks entries by index, 0 for people, 1 for
// collections and 2 for groups.
constexpr AliasTable kAliasTables[] = {
    {"faces", "person_uuid"}, {"collections", "collection_uuid"}, {"groups", "group_uuid"}};

// Both names must match the same entry, so "faces" with "group_uuid" gives nothing. The result
// holds the list's own literals, and those, not the caller's strings, are formatted into the SQL.
std::optional<AliasTable> alias_table(const std::string& table, const std::string& column) {
  for (const auto& known : kAliasTables) {
    if (table == known.table && column == known.identity_column) return known;
  }
  return std::nullopt;
}

// ICU lowers by Unicode rules, so names beyond ASCII fold as well: "ÉVA" and "éva" give the same
// key.
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

// Keeps, in order, the ids whose row lies in the scope (a source id, or a device's live sources).
std::vector<std::int64_t> narrow(db::Db& db, const char* table, const std::vector<std::int64_t>& ids,
                                 const std::string& scope, bool to_device) {
  // Both forms reach the source through the row's folder. The device form also demands that the
  // source is not deleted; the source form does not look at that. Only the table name is formatted
  // in, while the id and the scope are bound.
  const std::string sql =
      to_device ? fmt::format("SELECT EXISTS(SELECT 1 FROM {} t JOIN folders f ON f.id=t.folder_id JOIN media_sources s "
                              "ON s.id=f.source_uuid WHERE t.id=?1 AND s.device_id=?2 AND s.deleted_at IS NULL)",
                              table)
                : fmt::format("SELECT EXISTS(SELECT 1 FROM {} t JOIN folders f ON f.id=t.folder_id WHERE t.id=?1 AND "
                              "f.source_uuid=?2)",
                              table);
  auto check = db.prepare(sql);
  std::vector<std::int64_t> kept;
  for (std::int64_t id : ids) {
    // One prepared statement serves all ids, so it has to be reset before it is bound and run
    // again.
    check.reset();
    check.bind(1, id).bind(2, scope);
    if (check.step() && check.column_int64(0) != 0) kept.push_back(id);
  }
  return kept;
}

// The copy narrowed to a scope; nothing when a list that named something no longer does.
std::optional<MediaSearchFilters> narrow_filters(db::Db& db, MediaSearchFilters copy, const std::string& scope,
                                                 bool to_device) {
  // Each entry of people is a set of aliases for one person, and a single emptied entry rejects
  // the whole scope: {{4, 9}, {7}} narrowed to {{4}, {}} gives nothing, although the first person
  // still has a row there.
  bool empty_person = false;
  for (auto& person : copy.people) {
    person = narrow(db, "faces", person, scope, to_device);
    empty_person = empty_person || person.empty();
  }
  // Recorded before narrowing, because afterwards an empty list could mean either "no filter" or
  // "nothing left". Taking the second for the first would widen the search instead of ending it.
  const bool had_collections = !copy.collection_ids.empty();
  const bool had_groups = !copy.group_ids.empty();
  copy.collection_ids = narrow(db, "collections", copy.collection_ids, scope, to_device);
  copy.group_ids = narrow(db, "groups", copy.group_ids, scope, to_device);
  if (empty_person || (had_collections && copy.collection_ids.empty()) || (had_groups && copy.group_ids.empty())) {
    return std::nullopt;
  }
  return copy;
}

const char* sort_text(search::MediaSearchSort sort) {
  switch (sort) {
    case search::MediaSearchSort::Newest:
      return "newest";
    case search::MediaSearchSort::Oldest:
      return "oldest";
    default:
      return "relevance";
  }
}

// One stable value for a set of aliases: the one identity, else the one name.
struct StableValue {
  std::optional<std::string> identity;
  std::optional<std::string> name;
};

// An identity wins over a name, and either must be the only one. Two identities with one shared
// name give the name; two identities with two names give an empty StableValue, which
// build_onedrive_search_body turns into an error. An empty id list also gives an empty
// StableValue.
Outcome<StableValue> stable_value(db::Db& db, const AliasTable& table, const std::vector<std::int64_t>& ids) {
  auto resolved = resolve_alias_identities(db, table.table, table.identity_column, ids);
  if (!resolved.ok()) return std::move(resolved).error();
  const auto& [identities, names] = resolved.value();
  if (identities.size() == 1) return StableValue{identities.front(), std::nullopt};
  if (names.size() == 1) return StableValue{std::nullopt, names.front()};
  return StableValue{};
}

// The shortest text of each 32-bit component survives the trip through the JSON body: the double
// read back from that text prints as the same text, and a whole number ("0", "3") is kept as an
// integer, which the JSON writer would otherwise print as "0.0".
json embedding_json(const std::vector<float>& vector) {
  json out = json::array();
  for (float component : vector) {
    const std::string text = float_json_text(component);
    std::int64_t whole = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // The whole text must parse: "3" does, while "0.5" stops at the point and takes the double
    // branch. "-0" would parse as 0 and lose its sign, so it stays a double.
    if (ec == std::errc() && end == text.data() + text.size() && text != "-0") {
      out.push_back(whole);
    } else {
      out.push_back(std::strtod(text.c_str(), nullptr));
    }
  }
  return out;
}

// The query key is added to a freshly built body. `wanted` sets the number of hits, since the
// body's own limit is rewritten for each page.
Outcome<std::vector<MediaSearchResult>> search_with_query(db::Db& db, const MediaSearchFilters& filters,
                                                          const char* key, json value, std::uint64_t wanted) {
  auto body = build_onedrive_search_body(db, filters);
  if (!body.ok()) return std::move(body).error();
  body.value()[key] = std::move(value);
  return onedrive_search_request(db, std::move(body).value(), wanted);
}

}  // namespace

Outcome<std::pair<std::vector<std::string>, std::vector<std::string>>> resolve_alias_identities(
    db::Db& db, const std::string& table, const std::string& identity_column, std::vector<std::int64_t> ids) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // No ids is a success with two empty lists, and no query is run.
  if (ids.empty()) return out;
  const auto known = alias_table(table, identity_column);
  if (!known) return ContextError("unknown alias table " + table);
  // Duplicates must go before the query: IN returns a row once, so {5, 5} would yield one row
  // against a size of 2 and fail the count check below.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ",?" : "?";
  try {
    auto rows = db.prepare(fmt::format("SELECT {},name FROM {} WHERE id IN ({}) ORDER BY id", known->identity_column,
                                       known->table, placeholders));
    // Bind positions start at 1, the vector's at 0.
    for (std::size_t i = 0; i < ids.size(); ++i) rows.bind(static_cast<int>(i + 1), ids[i]);
    std::size_t count = 0;
    while (rows.step()) {
      ++count;
      out.first.push_back(rows.column_text(0));
      out.second.push_back(rows.column_text(1));
    }
    // Every id must still have its row. A stale id fails the call instead of quietly shrinking the
    // set of aliases.
    if (count != ids.size()) return ContextError(fmt::format("one or more {} aliases are no longer available", table));
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  auto& identities = out.first;
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  auto& names = out.second;
  // Sorting first decides which spelling survives: byte order puts "Anna" before "anna", so "Anna"
  // is kept whatever the row order was. The folded text serves only as the key in `seen`.
  std::sort(names.begin(), names.end());
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (auto& name : names) {
    if (seen.insert(lower_case(name)).second) distinct.push_back(std::move(name));
  }
  names = std::move(distinct);
  return out;
}

Outcome<std::optional<MediaSearchFilters>> scope_search_filters_to_source(db::Db& db, const MediaSearchFilters& filters,
                                                                          const std::string& source_id) {
  MediaSearchFilters copy = filters;
  // Replaces any source already in the filters, so a body built from the result names this source.
  // narrow_filters itself changes only the people, collection and group lists.
  copy.source_id = source_id;
  try {
    return narrow_filters(db, std::move(copy), source_id, false);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

Outcome<json> build_onedrive_search_body(db::Db& db, const MediaSearchFilters& filters) {
  // These keys are sent even when false or zero, while the optional ones below are left out when
  // unset. The offset and limit are starting values: onedrive_search_request reads the offset,
  // then rewrites both for each page.
  json body = {{"offset", filters.offset},
               {"limit", std::min(filters.limit, kSearchPageLimit)},
               {"favorites_only", filters.favorites_only},
               {"duplicates_only", filters.duplicates_only},
               {"has_reimagines_only", filters.has_reimagines_only},
               {"indexing_state", filters.indexing_state},
               {"sort", sort_text(filters.sort)}};
  if (filters.device_id) body["device_id"] = *filters.device_id;
  if (filters.source_id) body["source_id"] = *filters.source_id;
  if (filters.media_type) body["media_type"] = *filters.media_type;
  if (filters.captured_from) body["captured_from"] = *filters.captured_from;
  if (filters.captured_to) body["captured_to"] = *filters.captured_to;

  // Each person adds one entry to one of the two lists, so a body can carry both when some people
  // resolve to an identity and others only to a name.
  json people_ids = json::array();
  json people_names = json::array();
  for (const auto& person : filters.people) {
    auto value = stable_value(db, kAliasTables[0], person);
    if (!value.ok()) return std::move(value).error();
    if (value.value().identity) {
      people_ids.push_back(*value.value().identity);
    } else if (value.value().name) {
      people_names.push_back(*value.value().name);
    } else {
      // A person with no aliases also ends here, since it resolves to neither; an empty collection
      // or group list is simply skipped below.
      return ContextError("recognized-person aliases do not share a stable ID or name");
    }
  }
  if (!people_ids.empty()) body["people_ids"] = std::move(people_ids);
  if (!people_names.empty()) body["people_names"] = std::move(people_names);

  // Unlike people, a whole id list here stands for one collection or one group known under several
  // local ids, so it must reduce to a single value.
  const std::tuple<const std::vector<std::int64_t>&, const AliasTable&, const char*, const char*> entities[] = {
      {filters.collection_ids, kAliasTables[1], "collection_id", "collection_name"},
      {filters.group_ids, kAliasTables[2], "group_id", "group_name"}};
  for (const auto& [ids, table, id_key, name_key] : entities) {
    if (ids.empty()) continue;
    auto value = stable_value(db, table, ids);
    if (!value.ok()) return std::move(value).error();
    if (value.value().identity) {
      body[id_key] = *value.value().identity;
    } else if (value.value().name) {
      body[name_key] = *value.value().name;
    } else {
      return ContextError(fmt::format("{} aliases do not share a stable ID or name", table.table));
    }
  }
  return body;
}

Outcome<std::vector<MediaSearchResult>> onedrive_search_request(db::Db& db, json body, std::uint64_t wanted) {
  std::uint64_t start = 0;
  // The JSON library keeps signed and unsigned integers apart, so both are accepted. A missing,
  // fractional or negative offset counts as 0.
  if (auto offset = body.find("offset"); offset != body.end() && offset->is_number_unsigned()) {
    start = offset->get<std::uint64_t>();
  } else if (offset != body.end() && offset->is_number_integer() && offset->get<std::int64_t>() >= 0) {
    start = static_cast<std::uint64_t>(offset->get<std::int64_t>());
  }
  std::vector<MediaSearchResult> hits;
  while (hits.size() < wanted) {
    // With 250 wanted, the requests ask for 100, 100 and 50 hits at start, start + 100 and start +
    // 200. With 0 wanted, no request is made.
    const std::uint64_t limit = std::min<std::uint64_t>(wanted - hits.size(), kSearchPageLimit);
    body["offset"] = start + hits.size();
    body["limit"] = limit;
    auto reply = cloud_source_request("POST", "/search", body);
    if (!reply.ok()) return std::move(reply).error();
    const json& answer = reply.value();
    auto results = answer.is_object() ? answer.find("results") : answer.end();
    // A reply without an array under "results" is a failure, not an empty page. Hits gathered from
    // earlier pages are dropped with it.
    if (!answer.is_object() || results == answer.end() || !results->is_array()) {
      return ContextError(std::string(kInvalidResponseText));
    }
    std::vector<MediaSearchResult> page;
    try {
      page = search::media_search_results_from_json(*results);
    } catch (const std::exception& e) {
      return ContextError(e.what()).context(std::string(kInvalidResponseText));
    }
    const std::size_t received = page.size();
    for (auto& hit : page) hits.push_back(std::move(hit));
    // A short page is the last one. Without this stop an empty page would leave hits.size()
    // unchanged, and the loop would ask for the same offset forever.
    if (received < limit) break;
  }
  try {
    for (auto& hit : hits) {
      // Runs once all pages are in. Only three fields are replaced, so the order and the other
      // fields stay as the service sent them, and a hit without a local row is kept as received.
      const auto local = search::load_media_search_result(db, hit.asset_id);
      if (!local) continue;
      hit.modified_at = local->modified_at;
      hit.availability = local->availability;
      hit.available = local->available;
    }
  } catch (const std::exception& e) {
    return ContextError(e.what());
  }
  return hits;
}

Outcome<std::vector<MediaSearchResult>> onedrive_semantic_search(db::Db& db, const std::vector<float>& vector,
                                                                 const MediaSearchFilters& filters, double threshold) {
  if (vector.size() != kEmbeddingDimensions ||
      !std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); })) {
    return ContextError("Invalid query embedding");
  }
  auto body = build_onedrive_search_body(db, filters);
  if (!body.ok()) return std::move(body).error();
  body.value()["query_embedding"] = embedding_json(vector);
  body.value()["query_kind"] = threshold == kImageQueryThreshold ? "image" : "keyword";
  // The uncapped limit decides how many hits come back; the cap of 100 bounds only a single page.
  return onedrive_search_request(db, std::move(body).value(), filters.limit);
}

Outcome<std::vector<MediaSearchResult>> onedrive_similar_search(db::Db& db, const std::string& asset_id,
                                                                const MediaSearchFilters& filters) {
  MediaSearchFilters wide = filters;
  // Each scope is asked from its first hit, because the caller's page can be cut only after the
  // merge: the 50th hit overall may be the first one of its device.
  wide.offset = 0;
  wide.limit = search::search_window(filters);
  std::vector<MediaSearchFilters> scoped;
  try {
    // With neither a source nor a device named, each device with a live source gets its own scope.
    // A device where a filtered person, collection or group has no row is left out, and if none
    // remain the result is empty without a request.
    if (!filters.source_id && !filters.device_id) {
      std::vector<std::string> devices;
      auto rows = db.prepare("SELECT DISTINCT device_id FROM media_sources WHERE deleted_at IS NULL ORDER BY device_id");
      while (rows.step()) devices.push_back(rows.column_text(0));
      for (const auto& device : devices) {
        MediaSearchFilters copy = wide;
        copy.device_id = device;
        if (auto narrowed = narrow_filters(db, std::move(copy), device, true)) scoped.push_back(std::move(*narrowed));
      }
    } else {
      // A named source or device makes one scope, and its id lists are used as they are, without
      // narrowing.
      scoped.push_back(wide);
    }
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  std::vector<MediaSearchResult> merged;
  std::unordered_set<std::string> seen;
  for (const auto& scope : scoped) {
    auto hits = search_with_query(db, scope, "similar_to_asset_id", asset_id, wide.limit);
    if (!hits.ok()) return std::move(hits).error();
    for (auto& hit : hits.value()) {
      // An asset reported for several devices is kept once. The first copy wins, and the ORDER BY
      // above makes that the device whose id sorts first.
      if (seen.insert(hit.asset_id).second) merged.push_back(std::move(hit));
    }
  }
  try {
    // Takes the caller's filters, not `wide`, because the original offset and limit apply to the
    // merged list.
    return search::sort_search_results(std::move(merged), filters);
  } catch (const std::exception& e) {
    return ContextError(e.what());
  }
}

}  // namespace kestrova::onedrive
