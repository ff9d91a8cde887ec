// The outbox's drain: one push batch of the due rows in a fixed priority of entity kinds, each
// row's payload read from its entity at the moment the batch is prepared; the marks of a send,
// a failure and an acknowledgement; and the device's checkpoint of the initial upload.
//
// A row travels only when it still describes its entity: same id, same revision, and "delete"
// exactly when the entity is a tombstone. A row that no longer does is not allowed to hold up
// the batch: it is queued again from the entity's present state (a new id, due at once), or,
// when the entity or its vector is gone, marked failed on its own while the rest goes out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::sync {

inline constexpr std::int64_t kSentRetryMs = 30000;
inline constexpr std::int64_t kFailedRetryMs = 5000;

struct PushEvent {
  std::string id;
  std::string entity_kind;
  std::string entity_id;
  std::int64_t revision = 0;
  std::string operation;
  nlohmann::json payload;
  std::int64_t attempt = 0;
  std::int64_t created_at = 0;
};

struct PushRequest {
  std::string device_id;
  std::vector<PushEvent> events;
  // The outbox rows the batch read, those that could not be built included (never sent).
  std::int64_t rows_taken = 0;
};

// The wire text: records keep their field order, payload keys come out sorted.
std::string push_request_text(const PushRequest& request);

// Refreshes the domain rows first (their changes join the outbox), then builds at most `limit`
// events. Throws db::Error.
PushRequest prepare_push_batch(db::Db& db, std::int64_t limit);

// The payload of one entity, checked against the row: throws db::Error with "sync entity
// identity changed before upload", "… revision …", "… operation …", "unsupported sync entity
// kind {kind}" or the segment's missing-vector message.
nlohmann::json build_push_event(db::Db& db, const std::string& entity_kind, const std::string& entity_id,
                                std::int64_t revision, const std::string& operation);

// The stored vector bytes of a segment ("global": the image's; "keyframe": the frame at start_ms,
// a frame without a stored time placed at its rank × 5000 ms). Throws db::Error.
std::vector<std::uint8_t> load_segment_embedding(db::Db& db, const std::string& asset_id,
                                                 const std::string& segment_type, std::int64_t start_ms);

void mark_outbox_sent(db::Db& db, const std::vector<std::string>& ids);
void mark_outbox_failed(db::Db& db, const std::vector<std::string>& ids, const std::string& message,
                        std::int64_t delay_ms);
// Deletes the acknowledged rows and moves the checkpoint, in one transaction.
void acknowledge_pushed_events(db::Db& db, const std::vector<std::string>& ids);

}  // namespace kestrova::sync
