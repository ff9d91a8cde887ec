// Photos media for the front end: images through the `zelm-photos` scheme (read whole, at most
// 64 MiB, never cached by the page), videos through playback sessions that hold the cached file
// locked until the viewer closes them.
//
// Sessions are capped at 16 and dropped after 24 hours, as OneDrive's are: each one pins a file
// in the cache, so a viewer that never closes its sessions would otherwise fill the cache for
// good and make every later fetch fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "media/media_schemes.h"

namespace kestrova::photos {

inline constexpr std::uint64_t kPhotosViewerLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxPhotosPlaybackSessions = 16;
inline constexpr std::chrono::hours kPhotosPlaybackLifetime{24};

// Never fails: a failure is a 404 with the failure's own message as its text body.
media_schemes::Response serve_photos_media(const std::filesystem::path& library_dir,
                                           const media_schemes::Request& request);

// {"path", "session_id"}; throws PhotosError.
nlohmann::json prepare_photos_playback(const std::filesystem::path& library_dir, const std::string& locator);
// Always {"closed": true}.
nlohmann::json close_photos_playback(const std::string& session_id);
std::size_t photos_playback_session_count();

}  // namespace kestrova::photos
