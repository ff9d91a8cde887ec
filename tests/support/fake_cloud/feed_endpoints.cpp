// The metadata feed of the index service: GET /sync/pull?device_id&after&limit answers a page of the
// OneDrive account's event log after the cursor, shaped by the feed knobs (page size, a
// next_sequence behind the cursor, stale revisions, kinds out of order, an unknown kind, 410 for a
// compacted cursor) and the injected failures shared with the provider endpoints.
#include <algorithm>
#include <charconv>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

std::int64_t number_or(const std::map<std::string, std::string>& params, const char* key, std::int64_t fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  return ec == std::errc() && ptr == it->second.data() + it->second.size() ? value : fallback;
}

}  // namespace

nlohmann::json OneDriveAccount::page(std::int64_t after, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(feed.page_size.value_or(static_cast<int>(std::min<std::int64_t>(limit, 1251))), 1,
                                   1251);
  nlohmann::json events = nlohmann::json::array();
  std::int64_t next = after;
  // The log is in sequence order: a page costs its own size, not the log's.
  auto first = std::upper_bound(log.begin(), log.end(), after,
                                [](std::int64_t value, const OneDriveEvent& entry) { return value < entry.sequence; });
  for (auto it = first; it != log.end(); ++it) {
    const auto& entry = *it;
    if (static_cast<std::int64_t>(events.size()) >= limit) break;
    nlohmann::json event = entry.event;
    if (feed.stale_revisions) event["revision"] = 1;
    events.push_back(std::move(event));
    next = entry.sequence;
  }
  if (feed.reverse) std::reverse(events.begin(), events.end());
  if (feed.unknown_kind) {
    events.push_back({{"entity_kind", "mystery"},
                      {"entity_id", "m-1"},
                      {"revision", 1},
                      {"operation", "upsert"},
                      {"payload", nlohmann::json::object()}});
  }
  if (feed.next_behind) next = after - 1;
  return {{"events", events}, {"next_sequence", next}, {"namespace", feed_namespace}};
}

void register_feed_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("GET", "/sync/pull", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return Reply::json(401, {{"error", "unauthorized"}});
    if (auto fault = onedrive_fault(*state)) return *fault;
    const auto params = request.query_params();
    const std::int64_t after = number_or(params, "after", 0);
    auto& account = state->onedrive;
    if (account.feed.compacted_before > 0 && after > 0 && after < account.feed.compacted_before) {
      return Reply::json(410, {{"error", "cursor_expired"}});
    }
    return Reply::json(200, account.page(after, number_or(params, "limit", 50)));
  });
}

}  // namespace kestrova::fake_cloud
