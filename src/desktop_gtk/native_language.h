// The window's native parts in the interface language and direction the page chose, whatever
// locale the process started with and whether or not that locale is installed: GTK's own texts
// (the file chooser's) come from gettext, which reads the LANGUAGE list, and the lines of a
// dialog's message are aligned by GTK one paragraph at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop_gtk {

// Each line of a message as a paragraph of the given direction: GTK aligns a label's paragraphs
// by their first strong character each, so a line of digits or a Latin file name in a
// right-to-left dialog would stand at the left. In that direction every line starts with a
// right-to-left mark and keeps its own text isolated, so a file name still reads left to right.
std::string lines_in_direction(std::string_view text, bool right_to_left);

// The byte ranges of a message that the dialog keeps on one line each: the text between two
// phrase breaks (zero-width spaces, which the page puts between Japanese phrases), a space or a
// line's end. GTK would otherwise wrap Japanese at any character, inside words. Empty for a
// text without phrase breaks, which keeps the toolkit's own wrapping.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
std::vector<ByteRange> unbroken_phrases(std::string_view text);

// The LANGUAGE list gettext is given for an interface language code ("de", "zh", "pt"), or
// nullopt for a text that is no such code.
std::optional<std::string> gettext_languages(std::string_view code);

// Called once before GTK starts, and before any other thread can read the environment: when the
// system's locale is not installed, the process (and the web view's, which inherits its
// environment) runs under C.UTF-8 instead of failing to set it, which GTK would warn about at
// every start. The system's language stays what the caller read before.
void fall_back_from_a_missing_locale();

// Called once on the main thread after GTK set the process locale, before the page can ask for
// anything: gettext ignores LANGUAGE under the plain C locale (what a process gets when the
// system's locale is not installed), so messages are read under C.UTF-8 then; and LANGUAGE is
// put in the environment, so that changing it later replaces a value instead of growing the
// environment under other threads.
void prepare_interface_language();

// GTK's texts follow `code` from now on; ignored for a text that is no interface language code.
// Main thread only.
void use_interface_language(std::string_view code);

}  // namespace kestrova::desktop_gtk
