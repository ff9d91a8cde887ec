// Media for the MCP tools: one inline image within a byte budget, and short-lived links to local
// video files whose cached copies stay pinned while a client plays them.
//
// Failures travel as media_content::MediaError; database failures as db::Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"

namespace kestrova::media_tools {

inline constexpr std::uint64_t kInlineImageBudget = 5 * 1024 * 1024;
// The largest side of a picture handed to an assistant: larger pictures are refused by the
// assistants' image inputs, so such originals go adapted, scaled down to this side.
inline constexpr std::uint32_t kToolImageMaxSide = 8000;

struct ToolMedia {
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;  // "image/jpeg", "image/png", "image/gif", "image/webp"
  std::string_view mode;       // "original_image", "adapted_image", "video_still"
};

// Re-encodes the image at `path` to fit `budget` bytes, shrinking only as far as needed:
// opaque pictures as JPEG (q90, then q85), pictures with alpha as PNG; when the full size does
// not fit, a 1 × 1 floor test ("inline image budget is too small" when even that is too big) and
// eight bisection steps on the scale keep the largest size that fits. A picture larger than
// kToolImageMaxSide a side is first scaled down to it, keeping its proportions. With `ext`, the
// file is decoded as that format whatever its name (an open descriptor's /proc/self/fd/N).
ToolMedia read_adapted_image(const std::string& path, std::uint64_t budget,
                             const std::optional<std::string>& ext = std::nullopt);

// One media asset for the tools: a small JPEG/PNG/GIF/WebP original unchanged when its header
// is of its type, states a size within kToolImageMaxSide and the picture decodes; other photos
// adapted (an error when nothing can be decoded), a video's preview as a still. A filesystem original is read only when it lies inside
// one of the library's folders after its links are resolved.
ToolMedia read_media_for_tool(db::Db& db, const std::string& asset_id, const std::filesystem::path& library_dir);

inline constexpr std::size_t kVideoResourceCapacity = 16;
inline constexpr std::chrono::seconds kVideoResourceLifetime{900};
inline constexpr std::chrono::seconds kVideoResourceSweepPeriod{30};

struct VideoResource {
  std::string uri;         // file:///… with percent-encoding
  std::string expires_at;  // RFC 3339, offset written +00:00
  std::string_view mime_type;
  std::uint64_t size = 0;
};

// Finds (or fetches) the local file of a video asset, registers a hold on it for 900 seconds in
// the process-wide table of at most 16 entries, and describes it. The first use of the table
// starts its sweeper thread, which drops expired holds every 30 seconds.
VideoResource open_video_resource(db::Db& db, const std::string& asset_id);

// One pass of the sweeper: drops every hold whose deadline is not later than `now`. Returns the
// number of holds left.
std::size_t sweep_video_resources(std::chrono::steady_clock::time_point now);
std::size_t active_video_resource_count();

// Helpers with rules of their own.
std::string file_url_for_path(const std::filesystem::path& path);  // throws "Invalid video resource path"
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace kestrova::media_tools
