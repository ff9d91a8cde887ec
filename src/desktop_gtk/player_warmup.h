// The web view starts its media stack (GStreamer, the demuxer, decoders and sinks) the first time
// a page loads a video, so the session's first video waited about a second longer than any later
// one. Once the window's page has listed a video, the player loads a tiny silent clip in a muted,
// transparent, two-pixel video element that is never played and is taken out of the page again:
// nothing is shown or heard, and the user's first video finds the player started.
#pragma once

#include <string>

#include "media/media_schemes.h"

namespace kestrova::desktop_gtk {

// The media stream's path segment that carries the clip instead of a media scheme.
inline constexpr std::string_view kPlayerWarmupScheme = "player-warmup";

// What the page sets (true) and calls (when set) once it lists a video; see frontend/src/shell.
inline constexpr std::string_view kVideosListedMark = "__kestrovaVideosListed";
inline constexpr std::string_view kVideosListedCall = "__kestrovaOnVideosListed";

// The clip as the media stream sends it: the whole clip, whatever range was asked.
media_schemes::Response player_warmup_response();

// The page script that loads the clip at `clip_url` once the page has listed a video and the page
// and the user leave it room, and lets it go once its first picture is decoded (or it failed, or
// ten seconds passed).
std::string player_warmup_script(const std::string& clip_url);

}  // namespace kestrova::desktop_gtk
