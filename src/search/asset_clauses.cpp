/*
 * Copies the filters on an asset's own columns into one AssetClauses, which either appends SQL
 * with its values or is resolved against a catalogue, ids becoming name indexes, to test entries
 * in memory.
 */
#include "search/asset_clauses.h"

#include "search/vector_index.h"

namespace kestrova::search {

bool needs_membership_sql(const MediaSearchFilters& f) {
  return !f.people.empty() || !f.collection_ids.empty() || !f.group_ids.empty() || f.favorites_only ||
         f.duplicates_only || f.has_reimagines_only || f.indexing_state == "indexed" ||
         f.indexing_state == "unindexed";
}

AssetClauses AssetClauses::of(const MediaSearchFilters& f) {
  return {f.media_type, f.source_id, f.device_id, f.captured_from, f.captured_to};
}

// The placeholders are positional, so each clause must add its value in the same step: source "s"
// with captured_from 5 appends two tests and the values "s", 5.
void AssetClauses::append_sql(std::string& sql, std::vector<BoundValue>& values, bool type_off_index) const {
  if (media_type) {
    sql += type_off_index ? " AND +a.media_type = ?" : " AND a.media_type = ?";
    values.emplace_back(*media_type);
  }
  if (source_id) {
    sql += " AND a.source_id = ?";
    values.emplace_back(*source_id);
  }
  if (device_id) {
    sql += " AND a.device_id = ?";
    values.emplace_back(*device_id);
  }
  if (captured_from) {
    sql += " AND CAST(a.captured_at AS INTEGER) >= ?";
    values.emplace_back(*captured_from);
  }
  if (captured_to) {
    sql += " AND CAST(a.captured_at AS INTEGER) <= ?";
    values.emplace_back(*captured_to);
  }
}

CatalogueClauses::CatalogueClauses(const vector_index::Catalogue& catalogue, const AssetClauses& clauses)
    : c_(clauses) {
  // Another type leaves video_ unset, so admits_kind does not reject it; admits compares the text
  // and ordered_page returns early.
  if (c_.media_type && (*c_.media_type == "image" || *c_.media_type == "video")) video_ = *c_.media_type == "video";
  const auto index = [&](const std::optional<std::string>& id) -> std::optional<std::uint32_t> {
    if (!id) return std::nullopt;
    auto it = catalogue.name_at.find(*id);
    if (it == catalogue.name_at.end()) {
      impossible_ = true;
      // An empty result would mean no clause; kNoName keeps the clause set, so admits_kind, which
      // does not read impossible_, still compares against an index no entry has.
      return kNoName;
    }
    return it->second;
  };
  source_ = index(c_.source_id);
  device_ = index(c_.device_id);
}

bool CatalogueClauses::admits(const vector_index::CatalogueEntry& e) const {
  if (impossible_) return false;
  // The type as the statement compares it: the entry's own text.
  if (c_.media_type && e.media_type != *c_.media_type) return false;
  if (source_ && e.source != *source_) return false;
  if (device_ && e.device != *device_) return false;
  return c_.admits_captured(e.captured);
}

}  // namespace kestrova::search
