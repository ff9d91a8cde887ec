/*
 * Checks UTF-8 validation, cutting text to a byte budget, and the lossy form used for display. The
 * tables pair raw bytes with the expected result, and the outputs of the last two are fed back
 * into is_valid or compared byte for byte, so neither may produce malformed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/utf8.h"

namespace kestrova {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryMalformedShape) {
  struct Case {
    std::string text;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"/photos/Été 2024/写真.jpg", true, "two- and three-byte sequences"},
      {"\xF0\x9F\x93\xB7", true, "four-byte sequence"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\x80", false, "stray continuation byte"},
      {"a\xC3", false, "truncated at the end"},
      {"\xE2\x82", false, "truncated three-byte sequence"},
      {"\xC3(", false, "lead byte without continuation"},
      {"\xC0\xAF", false, "overlong two-byte form"},
      {"\xE0\x80\xAF", false, "overlong three-byte form"},
      {"\xF0\x80\x80\xAF", false, "overlong four-byte form"},
      {"\xED\xA0\x80", false, "surrogate"},
      {"\xF4\x90\x80\x80", false, "past U+10FFFF"},
      {"\xF8\x88\x80\x80\x80", false, "five-byte lead"},
      {"\xFF", false, "invalid byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.what;
    // The shown form keeps well-formed text as it is and is always well-formed itself.
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.text))) << c.what;
    if (c.valid) {
      EXPECT_EQ(utf8::lossy(c.text), c.text) << c.what;
    }
  }
}

TEST(Utf8, APrefixWithinABudgetEndsBetweenCharacters) {
  const std::string text = "a\xC3\xA9\xE5\x86\x99\xF0\x9F\x93\xB7";  // a é 写 📷: 1, 2, 3, 4 bytes
  // Each pair is a byte budget and the bytes kept. Characters end at 1, 3, 6 and 10, so a budget
  // of 5 falls inside the third one and keeps 3, while 50 exceeds the text and keeps all 10.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {50, 10}};
  for (const auto& [budget, kept] : cases) {
    const std::string_view prefix = utf8::prefix_within(text, budget);
    EXPECT_EQ(prefix.size(), kept) << budget;
    EXPECT_TRUE(utf8::is_valid(prefix)) << budget;
  }
}

TEST(Utf8, TheShownFormReplacesEachByteThatStartsNoSequence) {
  // U+FFFD, the replacement character, in its three-byte form.
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte: a truncated E2 82 gives two marks, the surrogate ED A0 80 gives
  // three, and valid bytes after a bad one are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9.jpg", "caf" + r + ".jpg"},
      {"a\xC3", "a" + r},
      {"\xC3(", r + "("},
      {"\xE2\x82", r + r},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80x", r + r + r + "x"},
      {"\xFF\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(utf8::lossy(bytes), shown) << bytes;
}

}  // namespace
}  // namespace kestrova
