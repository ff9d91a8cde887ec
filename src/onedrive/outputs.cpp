/*
 * Keeps a local cache of the images generated from a OneDrive source's originals, and uploads new
 * ones. Listing mirrors the service's pages into cloud_output_cache, prunes rows the service no
 * longer lists, and then answers from the cache, which also serves when the service can't be
 * reached. Saving goes the other way: upload, cache row, then a sync and replica pulls. The
 * request id ties a cache row to the service's output, while callers see the row id negated.
 */
#include "onedrive/outputs.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/logging.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "media/images.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& outputs_log() {
  static const auto logger = logging::module_logger("onedrive::outputs");
  return logger;
}

// An upload reply names one output; anything near this size is not an answer of ours.
constexpr std::size_t kReplyLimit = std::size_t{1} << 20;

std::mutex uuid_mutex;
// Built on first use, so it does not depend on the order in which static objects are set up.
// Access it with uuid_mutex held.
UuidSource& uuid_source() {
  static UuidSource source;
  return source;
}

ContextError db_failure(const db::Error& e) { return ContextError(e.what()); }

std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing member becomes null rather than an error here. For the cached fields,
// cache_onedrive_output then rejects the null as not being text and names the field.
json copied_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// One page's outputs written and the cursor moved. A failing output ends the listing, and the
// outputs of the page before it are committed: what was written stays, as it would one statement
// at a time.
Outcome<void> mirror_page(db::Db& db, const json& outputs, const std::string& source_id,
                          std::unordered_set<std::string>& seen, std::string& cursor) {
  db::Transaction tx(db);
  for (const json& output : outputs) {
    auto id = text_member(output, "id");
    std::optional<ContextError> failure;
    if (!id) {
      failure = ContextError("Missing output ID");
    } else {
      seen.insert(*id);
      auto origin = text_member(output, "source_asset_id");
      if (!origin) {
        failure = ContextError("Missing original ID");
      } else {
        const std::string prompt = text_member(output, "prompt").value_or("");
        // The listing's names are mapped to those cache_onedrive_output reads: output_asset_id
        // becomes asset_id and content_hash becomes fingerprint.
        const json metadata = {{"asset_id", copied_member(output, "output_asset_id")},
                               {"filename", copied_member(output, "filename")},
                               {"mime_type", copied_member(output, "mime_type")},
                               {"fingerprint", copied_member(output, "content_hash")}};
        auto cached = cache_onedrive_output(db, *id, *origin, source_id, "reimagine", prompt, metadata);
        if (!cached.ok()) failure = std::move(cached).error();
      }
    }
    if (failure) {
      tx.commit();
      return std::move(*failure);
    }
    // Moves only after the row was written, so at the end of a page it holds the last id, which
    // the next request sends as "after".
    cursor = *id;
  }
  tx.commit();
  return {};
}

// Steps 1 to 6 of the listing: every page mirrored, then the source's stale "reimagine" rows
// pruned. Any failure leaves the prune undone.
Outcome<void> mirror_outputs(db::Db& db, const std::string& source_id) {
  // Both query values are form-encoded: an id holding "&source_id=…" must not turn the request
  // into a listing of another source, whose rows would then be recorded under this one and this
  // source's own rows pruned.
  const std::string query = "source_id=" + http::form_encode(source_id);
  std::string cursor;
  std::unordered_set<std::string> seen;
  try {
    for (;;) {
      auto reply = cloud_source_request(
          "GET", "/providers/onedrive/outputs?" + query + "&after=" + http::form_encode(cursor), std::nullopt);
      if (!reply.ok()) return std::move(reply).error();
      const json& page = reply.value();
      auto outputs = page.is_object() ? page.find("outputs") : page.end();
      if (!page.is_object() || outputs == page.end() || !outputs->is_array()) {
        return ContextError(kInvalidOutputListText);
      }
      // A page below the full size is the last one. When the outputs exactly fill their pages, one
      // more request is made and its empty array ends the loop.
      const bool full = outputs->size() >= kOutputPageSize;
      // A full page must carry the listing past everything already seen; one whose last id was
      // already received (the service ignored the cursor) would be asked for forever.
      if (full) {
        auto last = text_member(outputs->back(), "id");
        if (last && seen.contains(*last)) return ContextError(kInvalidOutputListText);
      }
      if (auto mirrored = mirror_page(db, *outputs, source_id, seen, cursor); !mirrored.ok()) return mirrored;
      if (!full) break;
    }
    // The stale ids are collected first and deleted afterwards, so the SELECT is finished before
    // its table changes. With a, b and c cached and a and c listed, only b is removed.
    std::vector<std::string> stale;
    {
      // The purpose filter spares rows saved for other purposes, such as "watermark", which would
      // otherwise be deleted whenever the listing did not name them.
      auto select = db.prepare("SELECT request_id FROM cloud_output_cache WHERE source_id=?1 AND purpose='reimagine'");
      select.bind(1, source_id);
      while (select.step()) {
        std::string request_id = select.column_text(0);
        if (!seen.contains(request_id)) stale.push_back(std::move(request_id));
      }
    }
    if (!stale.empty()) {
      db::Transaction tx(db);
      auto remove = db.prepare("DELETE FROM cloud_output_cache WHERE request_id=?1");
      for (const auto& request_id : stale) remove.bind(1, request_id).run();
      tx.commit();
    }
  } catch (const db::Error& e) {
    return db_failure(e);
  }
  return {};
}

// Groups the cached outputs by their original image. Rows arrive in cache id order, so groups
// stand in the order of their first output, and outputs keep that order within a group.
Outcome<std::vector<reimagine::ImageReimagines>> read_cached_outputs(db::Db& db, const std::string& source_id) {
  std::vector<reimagine::ImageReimagines> groups;
  try {
    // The join leaves out outputs whose original is deleted or has no legacy image id, since there
    // would be no image row to group them under. Their cache rows stay.
    auto select = db.prepare(
        "SELECT o.id,a.legacy_image_id,o.asset_id,o.filename,o.prompt FROM cloud_output_cache o "
        "JOIN media_assets a ON a.id=o.origin_id AND a.deleted_at IS NULL "
        "WHERE o.source_id=?1 AND o.purpose='reimagine' AND a.legacy_image_id IS NOT NULL ORDER BY o.id");
    select.bind(1, source_id);
    while (select.step()) {
      const auto id = static_cast<std::int32_t>(select.column_int64(0));
      const auto image_id = static_cast<std::int32_t>(select.column_int64(1));
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& g) { return g.image.id == std::int64_t{image_id}; });
      if (group == groups.end()) {
        // The image row is read once, when its first output appears. If it is missing, the whole
        // listing fails instead of dropping that group.
        auto image = db.prepare(
            "SELECT id, path, hash, folder_id, is_optimized, image_created_at, image_modified_at, face_processed "
            "FROM images WHERE id = ?1");
        image.bind(1, std::int64_t{image_id});
        if (!image.step()) return ContextError("Could not locate the image in the database");
        reimagine::ImageReimagines fresh;
        fresh.image = images::read_image_row(image, false);
        groups.push_back(std::move(fresh));
        group = std::prev(groups.end());
      }
      // The id is negated to mark a cached OneDrive output: cache row 7 is shown as -7, and
      // hide_onedrive_output turns -7 back into 7.
      group->reimagines.push_back(reimagine::Reimagine{-std::int64_t{id}, image_id, select.column_text(4),
                                                       cloud_asset_locator(select.column_text(2),
                                                                           select.column_text(3))});
    }
  } catch (const db::Error& e) {
    return db_failure(e);
  }
  return groups;
}

Outcome<db::Db> open_outputs_library(const fs::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  return std::move(opened).value();
}

}  // namespace

// Passing an empty source brings back the random ids.
void set_onedrive_uuid_source(UuidSource source) {
  std::lock_guard lock(uuid_mutex);
  uuid_source() = std::move(source);
}

std::string next_onedrive_uuid() {
  {
    std::lock_guard lock(uuid_mutex);
    // The source runs with the mutex held, so it must not call next_onedrive_uuid or
    // set_onedrive_uuid_source itself; the mutex is not recursive and the thread would deadlock.
    if (uuid_source()) return uuid_source()();
  }
  return network::random_uuid();
}

// Only an unreachable service falls back to the cache; a malformed listing or a database failure
// is returned. Pages committed before the connection was lost are part of what the fallback reads.
Outcome<std::vector<reimagine::ImageReimagines>> list_onedrive_outputs(db::Db& db, const std::string& source_id) {
  if (auto mirrored = mirror_outputs(db, source_id); !mirrored.ok()) {
    if (!network::is_remote_unavailable_error(mirrored.error())) return std::move(mirrored).error();
    outputs_log()->debug("Using cached OneDrive generated-image list while offline");
  }
  return read_cached_outputs(db, source_id);
}

Outcome<void> hide_onedrive_output(db::Db& db, std::int32_t output_id) {
  std::optional<std::string> request_id;
  try {
    // The id is widened before it is negated, because the smallest 32-bit value has no positive
    // counterpart in 32 bits.
    request_id = db.query_text("SELECT request_id FROM cloud_output_cache WHERE id=?1", -std::int64_t{output_id});
  } catch (const db::Error& e) {
    return db_failure(e);
  }
  if (!request_id) return ContextError("Generated image is not in this library");
  // The service is asked first, so a refused or failed request leaves the cached row in place and
  // the output still visible.
  auto hidden = cloud_source_request("POST", "/providers/onedrive/outputs/hide", json{{"id", *request_id}});
  if (!hidden.ok()) return std::move(hidden).error();
  try {
    db.execute("DELETE FROM cloud_output_cache WHERE request_id=?1", *request_id);
  } catch (const db::Error& e) {
    return db_failure(e);
  }
  return {};
}

std::string output_upload_boundary(std::string_view uuid) { return "zelm-" + std::string(uuid); }

std::string output_upload_metadata(const std::string& origin_asset_id, const std::string& prompt,
                                   const std::string& purpose, const std::string& request_id) {
  // nlohmann's object keeps its keys sorted, which is the order the service expects.
  const json metadata = {
      {"asset_id", origin_asset_id}, {"prompt", prompt}, {"purpose", purpose}, {"request_id", request_id}};
  // The replace handler substitutes invalid UTF-8 in a prompt or an id; the default handler would
  // throw from dump.
  return metadata.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds the two-part form body: the metadata text, then the raw image bytes. The size is reserved
// up front so that appending a large image does not reallocate. The boundary must not occur in
// either part, and the closing delimiter needs its two trailing hyphens.
std::string output_upload_body(std::string_view boundary, std::string_view metadata, std::string_view image) {
  const std::string head = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"output\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, metadata);
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  std::string body;
  body.reserve(head.size() + image.size() + tail.size());
  body.append(head).append(image).append(tail);
  return body;
}

// All four metadata texts are required, and they are checked before the insert, so an incomplete
// output writes nothing. Repeating a request id changes only the prompt; the asset, file name,
// fingerprint, source and purpose stay as first stored.
Outcome<void> cache_onedrive_output(db::Db& db, const std::string& request_id, const std::string& origin_id,
                                    const std::string& source_id, const std::string& purpose,
                                    const std::string& prompt, const json& metadata) {
  std::string values[4];
  const char* keys[4] = {"asset_id", "filename", "mime_type", "fingerprint"};
  for (int i = 0; i < 4; ++i) {
    auto value = text_member(metadata, keys[i]);
    if (!value) return ContextError(fmt::format("Output is missing {}", keys[i]));
    values[i] = std::move(*value);
  }
  try {
    db.execute(
        "INSERT INTO cloud_output_cache(request_id,asset_id,origin_id,source_id,filename,mime_type,fingerprint,prompt,"
        "purpose) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(request_id) DO UPDATE SET prompt=excluded.prompt",
        request_id, values[0], origin_id, source_id, values[1], values[2], values[3], prompt, purpose);
  } catch (const db::Error& e) {
    return db_failure(e);
  }
  return {};
}

// Asks for the sync before opening a database, then pulls with a fresh connection each time. It
// stops as soon as a pull reports 0, and kMaxPullsAfterOutput bounds the loop when changes keep
// coming. A reply without a source_id sends null.
Outcome<void> request_onedrive_sync(const fs::path& library_dir, const json& upload_reply) {
  const json body = {{"source_id", upload_reply.is_object() ? copied_member(upload_reply, "source_id") : json(nullptr)}};
  auto synced = cloud_source_request("POST", "/providers/onedrive/sync", body);
  if (!synced.ok()) return std::move(synced).error();
  for (int pull = 0; pull < kMaxPullsAfterOutput; ++pull) {
    auto opened = open_outputs_library(library_dir);
    if (!opened.ok()) return std::move(opened).error();
    db::Db conn = std::move(opened).value();
    auto applied = pull_cloud_replica(conn);
    if (!applied.ok()) return std::move(applied).error();
    if (applied.value() == 0) break;
  }
  return {};
}

// The size, the URL and the credential are all checked before anything is sent. After the upload
// the output is cached under request_id, the same id the service received in the metadata, so a
// later listing that returns this id meets the existing row.
Outcome<json> save_onedrive_output(const fs::path& library_dir, const std::string& origin_asset_id,
                                   const std::string& purpose, const std::string& prompt, std::string_view image,
                                   const std::string& request_id) {
  if (image.empty() || image.size() > kMaxOutputBytes) return ContextError(kOutputTooLargeText);
  auto url = network::cloud_source_url("/providers/onedrive/outputs");
  if (!url.ok()) return std::move(url).error();
  // The boundary gets its own id, separate from request_id, which already appears inside the
  // metadata part.
  const std::string boundary = output_upload_boundary(next_onedrive_uuid());
  std::string body =
      output_upload_body(boundary, output_upload_metadata(origin_asset_id, prompt, purpose, request_id), image);
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) return std::move(credential).error();

  // The body is moved because it contains the whole image, and a copy would double the memory in
  // use.
  auto sent = network::request_output_upload(url.value(), credential.value(), std::move(body), boundary);
  if (!sent.ok()) return std::move(sent).error();
  auto reply = std::move(sent).value();
  if (reply->status() < 200 || reply->status() > 299) {
    return ContextError(fmt::format("The generated-image upload was answered with HTTP {}", reply->status()));
  }
  auto text = reply->read_all(kReplyLimit);
  if (!text.ok()) return std::move(text).error();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  json parsed = json::parse(text.value(), nullptr, false);
  if (parsed.is_discarded()) return ContextError(std::string(kInvalidResponseText));

  {
    // This connection lives only in the inner block, so it is gone before request_onedrive_sync
    // makes its request and opens its own.
    auto opened = open_outputs_library(library_dir);
    if (!opened.ok()) return std::move(opened).error();
    db::Db conn = std::move(opened).value();
    std::optional<std::string> source_id;
    try {
      // The source comes from the original's row in this library, not from the reply, so the
      // output is filed with the source its original belongs to.
      source_id = conn.query_text("SELECT source_id FROM media_assets WHERE id=?1", origin_asset_id);
    } catch (const db::Error& e) {
      return db_failure(e);
    }
    if (!source_id) return ContextError("The generated image's original is not in this library");
    auto cached = cache_onedrive_output(conn, request_id, origin_asset_id, *source_id, purpose, prompt, parsed);
    if (!cached.ok()) return std::move(cached).error();
  }
  // A failed refresh is only logged: the output is already at the service and in the cache, and
  // returning an error would make export_with_watermark count a saved image as failed.
  if (auto synced = request_onedrive_sync(library_dir, parsed); !synced.ok()) {
    outputs_log()->warn("OneDrive output saved; metadata refresh will resume in the background");
  }
  return parsed;
}

}  // namespace kestrova::onedrive
