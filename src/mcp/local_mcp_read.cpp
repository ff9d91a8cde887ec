// The read_media tool: one asset's content for an assistant, inline for photos and video stills,
// a short-lived same-machine file link for videos, and error results with stable codes when the
// owning source cannot deliver.
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "library/db.h"
#include "mcp/local_mcp.h"
#include "media/media_content.h"
#include "media/media_tools.h"
#include "search/media_search.h"
#include "search/search_results.h"

namespace kestrova::local_mcp {
namespace {

// read_media_tool refuses an unsigned start_ms above this bound. A client that keeps JSON numbers
// as doubles, as JavaScript does, holds integers exactly up to here, so a position echoed back in
// the result keeps its value.
constexpr std::uint64_t kMaxSafeStartMs = 9007199254740991ULL;  // 2^53 - 1

// One row maps wording found in an error to a stable code. The phrases have to be lower case,
// since media_read_error looks for them in lowered text, and the views have to point at storage
// that outlives the table, as the string literals here do.
struct ReadErrorRow {
  std::vector<std::string_view> phrases;
  std::string_view code;
  std::string_view message;
  bool retryable;
};

// Row order decides ties: media_read_error takes the first row with a matching phrase. A text such
// as "permission denied, file not found" therefore yields media_access_denied, because that row
// stands above media_not_found.
const std::vector<ReadErrorRow>& read_error_rows() {
  static const std::vector<ReadErrorRow> rows = {
      {{"too many", "busy"}, "media_busy", "The owning media source is busy. Retry read_media shortly.", true},
      {{"permission", "denied", "not authorized", "photos access"},
       "media_access_denied",
       "The owning media source did not authorize this read.",
       false},
      {{"decode", "could not read"}, "media_decode_failed", "The owning media source could not decode this item.", false},
      {{"not found", "unavailable", "missing", "no local thumbnail"},
       "media_not_found",
       "The media item is no longer available from its owning source.",
       false},
      // An empty file is no picture, and saying so tells the assistant no thumbnail stood in.
      {{"original image is empty"},
       "media_read_failed",
       "The original image is empty; no thumbnail was substituted.",
       false},
  };
  return rows;
}

// Seconds as the shortest decimal that reads back as the same double, never in exponent form.
std::string seconds_text(std::uint64_t milliseconds) {
  char buffer[64];
  // The fixed format without a precision gives the shortest round-trip digits: 1500 ms becomes
  // "1.5", 2000 becomes "2" and 1 becomes "0.001". Even the largest accepted position needs fewer
  // than 20 characters, so the buffer is ample.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(milliseconds) / 1000.0,
                               std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

Failure media_failure(const media_content::MediaError& e) {
  if (e.cause().empty()) return Failure(e.what());
  return Failure(e.what(), e.cause());
}

// Two kinds of failure leave here: a plain Failure when start_ms or the URI is unusable, and a
// finished error result from media_read_error when opening the resource throws. The video's bytes
// are not put in the reply; it carries a link and facts about it.
Outcome<json> video_result(db::Db& reader, const search::MediaSearchResult& asset, std::uint64_t start_ms) {
  // An unknown or zero duration skips the check. The test for a positive value comes before the
  // cast, since a negative duration would turn into a huge unsigned number. With duration_ms 5000,
  // start_ms 4999 passes and 5000 is refused.
  if (asset.duration_ms && *asset.duration_ms > 0 && start_ms >= static_cast<std::uint64_t>(*asset.duration_ms)) {
    return Failure("start_ms must be before the end of the video");
  }
  media_tools::VideoResource resource;
  try {
    resource = media_tools::open_video_resource(reader, asset.asset_id);
  } catch (const media_content::MediaError& e) {
    return media_read_error(media_failure(e));
  } catch (const db::Error& e) {
    return media_read_error(Failure(e.what()));
  } catch (const std::runtime_error& e) {
    return media_read_error(Failure(e.what()));
  }
  if (resource.uri.rfind("file:///", 0) != 0) return Failure("relative URL without a base");
  std::string content_url = resource.uri;
  // The position goes into the URI as a media fragment in seconds, so 90500 ms ends in "#t=90.5".
  // At zero the URI stays bare.
  if (start_ms > 0) content_url += "#t=" + seconds_text(start_ms);
  const std::string mime(resource.mime_type);
  std::string duration = asset.duration_ms ? std::to_string(*asset.duration_ms) : "unknown";
  std::string text = fmt::format(
      "Video resource for {} (asset_id={}); content_url={}; duration_ms={}; start_ms={}; {} bytes, {}. This file URI "
      "is only for a client running on this computer and is pinned until {}. The client may read this exact "
      "returned media resource, not private Zelm data. No window was opened and playback/analysis is not confirmed. "
      "Use rendition=still for an inline thumbnail if the client cannot consume video.",
      asset.filename, asset.asset_id, content_url, duration, start_ms, resource.size, mime, resource.expires_at);
  json link = json::object();
  link["description"] = "Same-machine video resource, not an inline thumbnail or remote opening command";
  link["mimeType"] = mime;
  link["name"] = asset.filename;
  link["size"] = resource.size;
  link["type"] = "resource_link";
  link["uri"] = content_url;
  json structured = json::object();
  structured["byte_length"] = resource.size;
  structured["content_kind"] = "video_stream";
  structured["content_url"] = content_url;
  structured["delivery_status"] = "not_fetched";
  structured["duration_ms"] = asset.duration_ms ? json(*asset.duration_ms) : json(nullptr);
  structured["expires_at"] = resource.expires_at;
  structured["mime_type"] = mime;
  structured["requires_authentication"] = false;
  structured["result"] = search::media_search_result_json(asset);
  structured["start_ms"] = start_ms;
  json result = json::object();
  result["content"] = json::array({json{{"text", std::move(text)}, {"type", "text"}}, std::move(link)});
  result["structuredContent"] = std::move(structured);
  return result;
}

// Serves photos, and videos asked for as a still. The kind reported by load_asset_content selects
// the wording, so the assistant learns what sort of picture it sees; a kind other than the two
// image kinds falls to the video still text.
Outcome<json> inline_result(db::Db& reader, const search::MediaSearchResult& asset,
                            const std::filesystem::path& library_dir) {
  auto content = load_asset_content(reader, asset.asset_id, library_dir);
  if (!content) return media_read_error(content.error());
  std::string_view description = "Video still (not the full video)";
  if (content->content_kind == "original_image") {
    description = "Full-resolution original image (unchanged bytes)";
  } else if (content->content_kind == "adapted_image") {
    description = asset.locator.size() >= 13 && asset.locator.rfind("apple-photos:", 0) == 0
                      ? "Current Apple Photos rendering (not unchanged original bytes or a gallery thumbnail)"
                      : "Image adapted from the original to fit inline delivery (not a gallery thumbnail)";
  }
  std::string text = fmt::format("{} for {} (asset_id={}); {} bytes, {}.", description, asset.filename,
                                 asset.asset_id, content->byte_length, content->mime_type);
  json structured = json::object();
  structured["byte_length"] = content->byte_length;
  structured["content_kind"] = content->content_kind;
  structured["mime_type"] = content->mime_type;
  structured["result"] = search::media_search_result_json(asset);
  json image = json::object();
  // The picture data can be large, so it is moved rather than copied; content->data must not be
  // read after this.
  image["data"] = std::move(content->data);
  image["mimeType"] = content->mime_type;
  image["type"] = "image";
  json result = json::object();
  result["content"] =
      json::array({json{{"text", std::move(text)}, {"type", "text"}}, std::move(image), asset_resource_link(asset)});
  result["structuredContent"] = std::move(structured);
  return result;
}

}  // namespace

// The content holds the message twice: as plain text for display and inside a JSON error object
// with code and retryable flag, for a client that reads text items alone. isError marks a failed
// tool call while it still travels as an ordinary result.
json media_tool_error_result(std::string_view code, std::string_view message, bool retryable) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  error["retryable"] = retryable;
  json result = json::object();
  result["content"] = json::array({json{{"text", message}, {"type", "text"}},
                                   json{{"text", compact_json(json{{"error", std::move(error)}})}, {"type", "text"}}});
  result["isError"] = true;
  return result;
}

// Lowers the text once, then looks for each phrase as a substring, so "Server BUSY" gives
// media_busy with retryable set. The reply carries the row's fixed message, not the source's own
// wording.
json media_read_error(const Failure& failure) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(failure.full_text()).toLower().toUTF8String(lowered);
  for (const ReadErrorRow& row : read_error_rows()) {
    for (std::string_view phrase : row.phrases) {
      if (lowered.find(phrase) != std::string::npos) return media_tool_error_result(row.code, row.message, row.retryable);
    }
  }
  return media_tool_error_result("media_read_failed", "The media item could not be read.", false);
}

// The asset is loaded before rendition and start_ms are examined, so an unknown asset_id gives
// media_not_found even when those are malformed.
Outcome<json> read_media_tool(const std::filesystem::path& database_path, const json& arguments) {
  auto asset_id = required_string_argument(arguments, "asset_id");
  if (!asset_id) return asset_id.error();
  std::optional<db::Db> reader;
  try {
    reader.emplace(db::open_database_reader(database_path));
  } catch (const db::Error&) {
    return Failure(std::string(kLocalIndexUnavailable));
  }
  std::optional<search::MediaSearchResult> asset;
  try {
    asset = search::load_media_search_result(*reader, *asset_id);
  } catch (const db::Error& e) {
    return Failure(e.what());
  }
  if (!asset) {
    return media_tool_error_result("media_not_found", "The media item is no longer available from its owning source.",
                                   false);
  }

  std::string rendition = "auto";
  if (auto it = arguments.find("rendition"); it != arguments.end()) {
    if (!it->is_string() || (*it != "auto" && *it != "still")) return Failure("rendition must be auto or still");
    rendition = it->get<std::string>();
  }
  std::uint64_t start_ms = 0;
  if (auto it = arguments.find("start_ms"); it != arguments.end()) {
    // nlohmann's parser stores nonnegative integers as unsigned and negative ones as signed, while
    // a value built in code from an int is signed even when positive; hence the two branches.
    // Fractions such as 1.5 are neither and are refused.
    bool safe = it->is_number_unsigned() ? it->get<std::uint64_t>() <= kMaxSafeStartMs
                                         : it->is_number_integer() && it->get<std::int64_t>() >= 0;
    if (!safe) return Failure("start_ms must be a nonnegative safe integer");
    start_ms = it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  // Zero is the default, so an explicit start_ms of 0 is accepted for a photo or a still.
  if (start_ms > 0 && (asset->media_type != "video" || rendition == "still")) {
    return Failure("start_ms is a video playback hint; it cannot select an inline still frame");
  }
  if (asset->media_type == "video" && rendition == "auto") return video_result(*reader, *asset, start_ms);
  return inline_result(*reader, *asset, database_path.parent_path());
}

}  // namespace kestrova::local_mcp
