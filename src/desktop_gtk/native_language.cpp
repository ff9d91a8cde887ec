/*
 * Adapts native texts to a language and writing direction by changing what the toolkit reads:
 * marks inside a message, byte ranges for wrapping, and the process's locale and LANGUAGE
 * variable. The locale functions build on each other: the fallback comes first, preparation once
 * the locale is set, and language changes after that.
 */
#include "desktop_gtk/native_language.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

// GNU gettext's catalogue generation: gettext caches its lookups and drops the cache when this
// counter changes, which a program that changes LANGUAGE at run time increments.
extern "C" int _nl_msg_cat_cntr;  // NOLINT(bugprone-reserved-identifier)

namespace kestrova::desktop_gtk {

namespace {

constexpr std::string_view kRightToLeftMark = "\u200f";
constexpr std::string_view kFirstStrongIsolate = "\u2068";
constexpr std::string_view kPopDirectionalIsolate = "\u2069";

}  // namespace

std::string lines_in_direction(std::string_view text, bool right_to_left) {
  if (!right_to_left) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty line gets no marks but keeps its newline; any other grows by 9 bytes, three marks
    // of 3 each.
    if (!line.empty()) {
      out += kRightToLeftMark;
      out += kFirstStrongIsolate;
      out += line;
      out += kPopDirectionalIsolate;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::vector<ByteRange> unbroken_phrases(std::string_view text) {
  constexpr std::string_view kPhraseBreak = "\u200b";
  std::vector<ByteRange> runs;
  if (text.find(kPhraseBreak) == std::string_view::npos) return runs;
  std::size_t start = 0;
  // Drops empty runs, such as between two separators in a row.
  const auto close = [&](std::size_t end) {
    if (end > start) runs.push_back({start, end});
  };
  // Offsets count bytes and a break takes 3: "ab", a break, then "cd ef" gives [0,2), [5,7) and
  // [8,10).
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kPhraseBreak.size()) == kPhraseBreak) {
      close(i);
      i += kPhraseBreak.size();
      start = i;
    } else if (text[i] == ' ' || text[i] == '\n') {
      close(i);
      start = ++i;
    } else {
      ++i;
    }
  }
  close(text.size());
  return runs;
}

std::optional<std::string> gettext_languages(std::string_view code) {
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  for (char c : code) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  // GTK has Chinese only by region, and Portuguese both plain and Brazilian.
  if (code == "zh") return "zh_CN";
  // gettext tries the list from left to right, so plain Portuguese comes before Brazilian.
  if (code == "pt") return "pt:pt_BR";
  return std::string(code);
}

void fall_back_from_a_missing_locale() {
  if (std::setlocale(LC_ALL, "") != nullptr) return;
  // LC_ALL outranks LANG and the other LC_ variables, so replacing it alone decides the second
  // call.
  setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "");
}

void prepare_interface_language() {
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (messages == nullptr || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  }
  if (std::getenv("LANGUAGE") == nullptr) setenv("LANGUAGE", "", 0);
}

void use_interface_language(std::string_view code) {
  const auto languages = gettext_languages(code);
  if (!languages) return;
  const char* current = std::getenv("LANGUAGE");
  if (current == nullptr || *languages != current) {
    setenv("LANGUAGE", languages->c_str(), 1);
    // Counted up after the variable is set, so lookups that refill the cache read the new list.
    ++_nl_msg_cat_cntr;
  }
}

}  // namespace kestrova::desktop_gtk
