#include "desktop_gtk/native_language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::desktop_gtk {
namespace {

constexpr const char* kMark = "\u200f\u2068";
constexpr const char* kEnd = "\u2069";

std::string isolated(const std::string& line) { return kMark + line + kEnd; }

TEST(NativeLanguageTest, EachLineOfARightToLeftMessageIsItsOwnRightToLeftParagraph) {
  const std::string question = "\u0633\u062a\u0646\u0642\u0644 \u0627\u0644\u0645\u0644\u0641\u0627\u062a";
  struct Case {
    std::string text;
    bool right_to_left;
    std::string expected;
  };
  const Case cases[] = {
      {question + "\n2 \u00b7 1.5 MB\nphoto-001.jpg", true,
       isolated(question) + "\n" + isolated("2 \u00b7 1.5 MB") + "\n" + isolated("photo-001.jpg")},
      // An empty line stays empty: it carries nothing to align.
      {"a\n\nb\n", true, isolated("a") + "\n\n" + isolated("b") + "\n"},
      {"", true, ""},
      {"a\nb", false, "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_in_direction(c.text, c.right_to_left), c.expected) << c.text;
}

TEST(NativeLanguageTest, KeepsTheTextBetweenPhraseBreaksOnOneLine) {
  const std::string z = "\u200b";
  struct Case {
    std::string text;
    std::vector<ByteRange> expected;
  };
  const Case cases[] = {
      // The page's breaks: "利用可能" (12 bytes) and "解放されます" stay whole.
      {"\u5229\u7528\u53ef\u80fd" + z + "\u89e3\u653e\u3055\u308c\u307e\u3059", {{0, 12}, {15, 33}}},
      // A space or a line's end breaks as well: a file name between them is its own run.
      {"\u524a\u9664" + z + "photo-001.jpg \u3092\n2 MB", {{0, 6}, {9, 22}, {23, 26}, {27, 28}, {29, 31}}},
      // Breaks side by side or at either end leave no empty run.
      {z + "a" + z + z + "b" + z, {{3, 4}, {10, 11}}},
      // Without the page's breaks the toolkit wraps as it does.
      {"photo 001.jpg", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unbroken_phrases(c.text), c.expected) << c.text;
}

TEST(NativeLanguageTest, GivesGettextTheCatalogueNamesOfTheInterfaceLanguages) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"de", "de"},     {"ar", "ar"}, {"zh", "zh_CN"}, {"pt", "pt:pt_BR"}, {"sr", "sr"},
      {"", std::nullopt}, {"d", std::nullopt}, {"de:ru", std::nullopt}, {"DE", std::nullopt}, {"de_DE", std::nullopt},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(gettext_languages(code), expected) << code;
}

}  // namespace
}  // namespace kestrova::desktop_gtk
