// Hosted search POST /search over the OneDrive account's live assets. Every asset's vector is drawn
// from its id, so a query's distances are stable across runs; the filters the model can answer
// (device, source, media type, favourites, a collection, group or person) are honoured, and the
// search knobs answer a status instead, cap the page size, or append hits for assets the desktop
// has never seen.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

using nlohmann::json;

// The length of the vectors drawn for assets. The distance loop also stops here, so query
// components past this index never count.
constexpr std::size_t kDimensions = 1152;

// Seeds the generator from a hash of the id, so asking twice for one id gives the same vector. A
// `similar_to_asset_id` query uses this too, which puts the asset itself at distance 0 if the
// filters let it through.
std::vector<double> vector_of(const std::string& asset_id) {
  std::mt19937_64 random(std::hash<std::string>{}(asset_id));
  std::normal_distribution<double> normal;
  std::vector<double> v(kDimensions);
  double norm = 0;
  for (auto& x : v) {
    x = normal(random);
    norm += x * x;
  }
  // Scaling to length 1 keeps the distance between two drawn vectors within 0 to 2. Independent
  // draws in this many dimensions are nearly perpendicular, so unrelated assets land close to
  // 1.41.
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// Euclidean distance over the components both vectors have. A shorter query is measured on its
// prefix, and an empty one is at distance 0 from everything, which leaves the results in id order.
double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < kDimensions && i < a.size() && i < b.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

json hit(const OneDriveAccount& account, const OneDriveAsset& asset, double d) {
  const auto& source = account.sources.at(asset.source_id);
  return {{"asset_id", asset.id},
          {"media_type", asset.media_type},
          {"filename", asset.filename},
          {"locator", "zelm-cloud://" + asset.id + "/" + asset.filename},
          {"captured_at", nullptr},
          {"modified_at", nullptr},
          {"duration_ms", asset.media_type == "video" ? json(4000) : json(nullptr)},
          {"segment_start_ms", nullptr},
          {"distance", d},
          {"available", false},
          {"availability", "device_unspecified"},
          {"device", {{"id", "cloud:onedrive"}, {"name", "OneDrive"}, {"platform", "cloud"}, {"last_seen_at", nullptr}}},
          {"source", {{"id", source.id}, {"display_name", source.name}, {"kind", "media_store"}}},
          {"open_uri", "zelm-cloud://" + asset.id}};
}

// The filters combine with "and", and an absent key filters nothing. A deleted source hides its
// assets even when they are not marked deleted themselves.
bool matches(const OneDriveAccount& account, const OneDriveAsset& asset, const json& body) {
  if (asset.deleted || account.sources.at(asset.source_id).deleted) return false;
  if (body.contains("device_id") && body["device_id"] != "cloud:onedrive") return false;
  if (body.contains("source_id") && body["source_id"] != asset.source_id) return false;
  if (body.contains("media_type") && body["media_type"] != asset.media_type) return false;
  if (body.value("favorites_only", false) && !asset.favorite) return false;
  // An id that is unknown, or that names an entity of another type, excludes the asset instead of
  // failing the search.
  auto member_of = [&](const char* key, const char* type) {
    if (!body.contains(key)) return true;
    auto it = account.library.entities.find(body[key].get<std::string>());
    return it != account.library.entities.end() && it->second.entity_type == type && it->second.members.count(asset.id);
  };
  if (!member_of("collection_id", "collection") || !member_of("group_id", "group")) return false;
  // The asset must belong to all the listed people, so two ids give the intersection. An empty
  // list excludes nothing.
  if (body.contains("people_ids")) {
    for (const auto& person : body["people_ids"]) {
      auto it = account.library.entities.find(person.get<std::string>());
      if (it == account.library.entities.end() || !it->second.members.count(asset.id)) return false;
    }
  }
  return true;
}

}  // namespace

// The lock is held for the whole handler, because `found` keeps pointers into the account's asset
// map. Authorization is checked first, then the scripted status, then the body, so a scripted
// refusal is returned even for a malformed query.
void register_search_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("POST", "/search", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return Reply::json(401, {{"error", "unauthorized"}});
    auto& account = state->onedrive;
    if (account.search.status != 0) return Reply::json(account.search.status, {{"error", "search refused"}});
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, {{"error", "invalid body"}});

    std::vector<double> query;
    // An explicit embedding wins when both kinds of query are present. It is used as sent, without
    // scaling to length 1.
    if (body.contains("query_embedding")) {
      for (const auto& x : body["query_embedding"]) query.push_back(x.get<double>());
    } else if (body.contains("similar_to_asset_id")) {
      query = vector_of(body["similar_to_asset_id"].get<std::string>());
    } else {
      return Reply::json(400, {{"error", "no query"}});
    }
    std::vector<std::pair<double, const OneDriveAsset*>> found;
    for (const auto& [id, asset] : account.assets) {
      if (matches(account, asset, body)) found.emplace_back(distance(query, vector_of(id)), &asset);
    }
    // Breaking ties by id gives a total order. Each page is computed by a fresh search, so without
    // it equal distances could move between pages.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
    });
    std::vector<json> hits;
    for (const auto& [d, asset] : found) hits.push_back(hit(account, *asset, d));
    // Appended after the sort and without filtering, so these come last whatever distance they
    // carry, but they still count for paging.
    for (const auto& extra : account.search.extra_hits) hits.push_back(extra);

    const std::size_t offset = body.value("offset", std::size_t{0});
    std::size_t limit = body.value("limit", std::size_t{100});
    if (account.search.page_size) limit = std::min<std::size_t>(limit, static_cast<std::size_t>(*account.search.page_size));
    json results = json::array();
    // With limit 100, a page size of 20 and offset 20, this returns hits 20 to 39. An offset past
    // the end gives an empty page with status 200.
    for (std::size_t i = offset; i < hits.size() && results.size() < limit; ++i) results.push_back(hits[i]);
    return Reply::json(200, {{"results", results}});
  });
}

}  // namespace kestrova::fake_cloud
