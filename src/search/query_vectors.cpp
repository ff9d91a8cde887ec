/*
 * Turns a search text or an already indexed asset into a query vector, and for an asset also runs
 * the search. Text goes either to the local model or, with a resolved credential, to the hosted
 * embedding service, and comes back as a vector or an error value. An asset's vector is read from
 * the in-memory copy or the embedding tables, checked, and passed to the shared vector search,
 * whose hits are then cut to the page without the asset itself. The asset path reports failure by
 * throwing, unlike the text path.
 */
#include "search/query_vectors.h"

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "cloud/network.h"
#include "cloud/oauth.h"
#include "inference/embeddings.h"
#include "inference/local_embeddings.h"
#include "search/media_search.h"
#include "search/vector_index.h"

namespace kestrova::search {
namespace {

constexpr const char* kMethod = "get_text_embedding";

// Sequence length judged from the lead byte alone. A stray continuation byte counts as 1, so a
// caller stepping through malformed text still moves forward.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Reads the first row only. A missing row throws, which lets callers wrap "not indexed" and
// database failures in one message.
std::vector<std::uint8_t> read_vector_blob(db::Db& db, std::string_view sql, std::int64_t id) {
  auto q = db.prepare(sql);
  q.bind(1, id);
  if (!q.step()) throw SearchError("Query returned no rows");
  return q.column_blob(0);
}

}  // namespace

std::string text_search_request_id(std::string_view text, std::int64_t unix_seconds) {
  // The id stays the same for one text within a 300-second bucket: seconds 900 to 1199 all give 3,
  // and 1200 gives 4. Times before the epoch share bucket 0.
  const std::int64_t bucket = unix_seconds < 0 ? 0 : unix_seconds / 300;
  const std::string input = fmt::format("{} {}", text, bucket);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return "search-" + network::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Keeps at most 50 code points and never cuts inside a well-formed one. A text of exactly 50 comes
// back whole; the dots appear from the 51st. A truncated last sequence can push the position past
// the end, hence the >= tests.
std::string text_preview(std::string_view text) {
  std::size_t at = 0;
  for (int chars = 0; chars < 50; ++chars) {
    if (at >= text.size()) return std::string(text);
    at += utf8_length(static_cast<unsigned char>(text[at]));
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "...";
}

Result<std::vector<float>> get_text_embedding(const std::string& text, bool use_local) {
  // The length is in bytes, not characters: "é" in UTF-8 counts as 2.
  ErrorMetadata metadata{{"text_length", std::to_string(text.size())},
                         {"use_local", use_local ? "true" : "false"},
                         {"text_preview", text_preview(text)}};
  if (use_local) {
    // A failed start of the local model is returned unchanged; only an inference failure below
    // gets the search-specific messages and metadata.
    if (auto loaded = local_embeddings::initialize_local_embeddings(false); !loaded.ok()) return loaded.error();
    auto vector = local_embeddings::get_local_text_embedding(text);
    if (!vector.ok()) {
      return app_error_from_string(vector.error().display_message, kMethod, metadata, "Local embedding inference failed",
                                   "Could not generate search embedding locally",
                                   "Check if model files are present and try again, or disable local search");
    }
    return vector;
  }
  const std::string url = network::server_url() + "/embeddings";
  metadata["api_endpoint"] = url;
  metadata["request_type"] = "text";
  auto credential = oauth::resolve_remote_credential();
  if (!credential) {
    return network::remote_request_error(credential.error(), kMethod,
                                         "Hosted text search requires a connected Zelm account",
                                         "Connect your account in App Settings and try again");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  network::GetEmbeddingRequest request{text_search_request_id(text, now), "text", {}, text, {}};
  auto reply = embeddings::call_embedding_service(url, credential.value(), request, kMethod, metadata,
                                                  "Received an invalid response from the text analysis service",
                                                  "Could not connect to the text analysis service");
  if (!reply.ok()) return reply.error();
  // A successful reply can still hold no vectors, and front() on an empty list would be undefined.
  if (reply.value().empty()) {
    return app_error_from_string("Empty response result", kMethod, metadata, "Embedding service returned empty result",
                                 "The text analysis service didn't produce any results",
                                 "Try with different text or try again later");
  }
  return std::move(reply.value().front());
}

namespace {
std::vector<MediaSearchResult> similar_to(db::Db& db, const std::string& asset_id, const MediaSearchFilters& filters);
}  // namespace

std::vector<MediaSearchResult> search_similar_media(
    db::Db& db, const std::string& asset_id, const MediaSearchFilters& filters,
    const std::function<void(const std::vector<MediaSearchResult>&)>& in_read) {
  {
    // An OneDrive asset is handed to the hosted search at once, so neither the local vector lookup
    // nor in_read takes part.
    auto q = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM media_assets WHERE id=?1 AND device_id='cloud:onedrive' AND deleted_at IS NULL)");
    q.bind(1, asset_id);
    if (q.step() && q.column_int64(0) != 0) return onedrive_search()->onedrive_similar_search(db, asset_id, filters);
  }
  // The asset's vector, the hits and their rows come from one read, and the copies answer only
  // for a read that holds what they hold. Not with hosted sources to ask as well: their requests
  // would hold the read open (and be repeated with it); the local search then keeps its own read.
  const bool hosted_sources =
      !(filters.device_id && *filters.device_id != "cloud:onedrive") &&
      db.query_int64("SELECT EXISTS(SELECT 1 FROM media_sources WHERE device_id='cloud:onedrive' AND deleted_at IS NULL)")
              .value_or(0) != 0;
  // A filter naming a device other than cloud:onedrive clears the flag without a query, so such a
  // search takes the single read even when OneDrive sources exist. On this branch in_read is not
  // called.
  if (hosted_sources) return similar_to(db, asset_id, filters);
  // The callback runs inside the read, so what it loads for the hits matches them. Because the
  // read can be repeated, it must tolerate being called again with a new list.
  return vector_index::in_one_read(db, [&] {
    auto hits = similar_to(db, asset_id, filters);
    if (in_read) in_read(hits);
    return hits;
  });
}

namespace {

std::vector<MediaSearchResult> similar_to(db::Db& db, const std::string& asset_id, const MediaSearchFilters& filters) {
  std::string media_type;
  std::optional<std::int64_t> image_id, video_id;
  const std::string missing = fmt::format("media asset {} was not found", asset_id);
  try {
    auto q = db.prepare("SELECT media_type, legacy_image_id, legacy_video_id FROM media_assets WHERE id = ?1 AND deleted_at IS NULL");
    q.bind(1, asset_id);
    // Thrown inside the try on purpose: an absent or deleted asset and a failed statement both
    // surface under the same "was not found" message.
    if (!q.step()) throw SearchError("Query returned no rows");
    media_type = q.column_text(0);
    image_id = q.column_optional_int64(1);
    video_id = q.column_optional_int64(2);
  } catch (const std::exception& e) {
    throw SearchError::wrap(missing, e);
  }
  std::vector<std::uint8_t> blob;
  std::optional<std::vector<float>> stored;
  if (media_type == "image") {
    if (!image_id) throw SearchError("image identity is unavailable");
    try {
      if (vector_index::vector_index_enabled()) stored = vector_index::stored_image_vector(db, *image_id);
      // The table is the fallback both when the copy is disabled and when it has no vector for
      // this image.
      if (!stored) blob = read_vector_blob(db, "SELECT vector FROM image_embeddings WHERE id = ?1", *image_id);
    } catch (const std::exception& e) {
      throw SearchError::wrap("this image has not been indexed for similarity search", e);
    }
  } else {
    if (!video_id) throw SearchError("video identity is unavailable");
    try {
      // The earliest segment stands for the whole video. A missing timestamp counts as 0, so it
      // ties with a real 0 and the lower embedding id wins.
      blob = read_vector_blob(db,
                              "SELECT e.vector FROM video_embeddings e LEFT JOIN video_embedding_timestamps t ON "
                              "t.embedding_id = e.id WHERE e.video_id = ?1 ORDER BY COALESCE(t.timestamp_ms, 0), "
                              "e.id LIMIT 1",
                              *video_id);
    } catch (const std::exception& e) {
      throw SearchError::wrap("this video has not been indexed for similarity search", e);
    }
  }
  constexpr const char* kIncompatible = "the selected asset has an incompatible search index";
  std::vector<float> vector(kQueryDimensions);
  if (stored) {
    vector = std::move(*stored);
  } else {
    // Exactly 1152 × 4 = 4608 bytes are required, which keeps the copy below within the vector.
    if (blob.size() != kQueryDimensions * sizeof(float)) throw SearchError(kIncompatible);
    std::memcpy(vector.data(), blob.data(), blob.size());
  }
  try {
    // Also covers the in-memory vector, whose length has not been tested before this point.
    check_query_vector(vector);
  } catch (const SearchError& e) {
    throw SearchError::wrap(kIncompatible, e);
  }
  // Comes after the checks, so an unindexed asset throws even when the type filter rules out every
  // hit.
  if (filters.media_type && *filters.media_type != media_type) return {};
  MediaSearchFilters wide = filters;
  wide.media_type = media_type;
  wide.offset = 0;
  const std::uint64_t window = search_window(filters);
  // One extra hit makes up for the asset finding itself: offset 20 and limit 10 fetch 31 from
  // offset 0. The offset is applied later, since it must count hits without the asset. A saturated
  // window stays as it is, because adding 1 would wrap to 0.
  wide.limit = window == std::numeric_limits<std::uint64_t>::max() ? window : window + 1;
  auto hits = search_media_by_vector(db, vector, wide, kNoCutoff);
  // The asset itself and the offset's hits leave the list in place: a hit is a large record, and
  // moving each into a list of its own cost more than the rest of what follows the search.
  std::size_t kept = 0;
  std::uint64_t skipped = 0;
  // With offset 1, limit 2 and hits self, A, B, C: self is dropped, A is skipped, B moves to slot
  // 0 and C to slot 1. The write slot never passes the read position, so no unread hit is
  // overwritten.
  for (auto& hit : hits) {
    if (hit.asset_id == asset_id) continue;
    if (skipped < filters.offset) {
      ++skipped;
      continue;
    }
    if (kept >= filters.limit) break;
    // Avoids moving a record onto itself while nothing has been dropped yet.
    if (&hit != &hits[kept]) hits[kept] = std::move(hit);
    ++kept;
  }
  // Removes the moved-from records and any hits beyond the page.
  hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end());
  return hits;
}

}  // namespace

}  // namespace kestrova::search
