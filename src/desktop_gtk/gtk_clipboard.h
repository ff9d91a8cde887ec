// The desktop window's clipboard service: copied images go to GTK's CLIPBOARD selection.
#pragma once

#include <optional>
#include <string>

#include "media/media_links.h"

namespace kestrova::gtk_clipboard {

// Puts the RGBA image on the clipboard: the failure text, or nothing. Called from any thread
// but the GTK main thread, which does the work (GTK is touched on it only) while the caller
// waits, at most 10 s. The main loop must be running.
std::optional<std::string> write_clipboard_image(const media_links::ClipboardImage& image);

}  // namespace kestrova::gtk_clipboard
