// The `zelm` content scheme: how the web front end shows OneDrive images ("preview" for grids and
// thumbnails, "original" for the viewer). A request path is "{asset_id}/{variant}", usually sent
// as one percent-encoded segment; it is decoded once here. Web-safe types are served byte for byte
// with ranges (at most 8 MiB a range, 64 MiB a response); other image types are decoded and sent
// as one JPEG. Every failure is a bare 503: the error is logged, never shown to the page.
//
// SVG is active content: it goes out sandboxed by its own Content-Security-Policy and with
// "nosniff", so opening it as a document cannot run its script.
#pragma once

#include <filesystem>

#include "media/media_schemes.h"

namespace kestrova::onedrive {

inline constexpr std::uint64_t kRangeResponseLimit = 8388608;
inline constexpr std::uint64_t kResponseLimit = 67108864;
inline constexpr std::uint32_t kConvertedSide = 8192;
inline constexpr int kConvertedQuality = 90;

// Blocking: runs on the transport's worker thread.
media_schemes::Response serve_cloud_media(const std::filesystem::path& library_dir,
                                          const media_schemes::Request& request);

// Installs the `zelm` handler and the readers' hooks (media content and image decoding) over the
// recorded library directory.
void install_cloud_media_hooks();

}  // namespace kestrova::onedrive
