// A way for the window tests to ask the page where its elements are and what state it is in, so
// that they click what a user sees (found by role and accessible name, or a selector) wherever the
// fonts, theme or window size put it, and wait for the page instead of sleeping.
//
// It exists only when the process is started with KESTROVA_TEST_PAGE_PROBE naming the path of a
// Unix socket to create: a user's run never sets it, and nothing else starts it. It answers
// questions only; it never runs a script it is sent, changes the page or presses anything.
//
// One connection carries one question and its answer, each a line of JSON:
//   {"role": "link", "name": "Collections", "nameContains": "...", "css": "...", "text": "...",
//    "within": {...}, "lines": true}
//   → {"page": {"url", "lang", "dir", "title", "focused", "viewport"}, "elements": [{"role", "name", "text",
//      "x", "y", "width", "height", "centreX", "centreY", "reachable", "disabled", "selected",
//      "checked", "expanded", "value", "focused", "media", "lines"}, ...]}
// Every criterion is optional; the elements are the rendered ones matching all of them, in
// document order, with their rectangles in screen pixels. "reachable" says a click at the centre
// would land on the element (nothing covers it there and it lies inside the view); "media" is the
// playing state of a video or audio element ("paused", "ended", "currentTime", "readyState",
// "videoWidth", "videoHeight"), null for any other. "lines", asked for with "lines": true, is
// {"lines": the element's text as the lines it is drawn in, "wordEnds": the offsets in that text
// where the engine's word segmenter (in the page's language) ends a word, "overflows": a
// character drawn outside the element's box}; zero-width spaces are left out of the texts and
// the names.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace kestrova::desktop_gtk {

// The environment variable that turns the probe on.
inline constexpr const char* kPageProbeVariable = "KESTROVA_TEST_PAGE_PROBE";

// Starts answering on the socket named by KESTROVA_TEST_PAGE_PROBE when it is set; does nothing
// otherwise. Runs on the GTK main context, as long as the process lives.
void start_page_probe_if_asked(WebKitWebView* view);

// The page script that answers `query` with the view's top-left corner at (`origin_x`, `origin_y`)
// on the screen and its zoom level `zoom`; it evaluates to the answer's JSON text.
std::string page_probe_script(const nlohmann::json& query, int origin_x, int origin_y, double zoom);

}  // namespace kestrova::desktop_gtk
