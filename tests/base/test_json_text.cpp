#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace kestrova {
namespace {

std::string dumped(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written_string(std::string_view text) {
  std::string out;
  json_text::append_string(out, text);
  return out;
}

TEST(JsonText, WritesStringsAsTheDumpWritesThem) {
  const std::string cases[] = {
      "",
      "/photos/Été 2024/写真.jpg",
      "quote \" backslash \\ slash /",
      "\b\t\n\f\r\x01\x1f\x7f",
      std::string("nul \0 inside", 12),
      "\xF0\x9F\x93\xB7 \xF4\x8F\xBF\xBF",
      "stray \x80 continuation",
      "truncated at the end \xC3",
      "\xE2\x82.",               // a truncated sequence, then the byte it stopped at
      "\xE2\x82",                // and at the very end
      "\xC0\xAF \xC1\xBF",       // overlong two-byte forms: each byte on its own
      "\xE0\x80\xAF",            // overlong three-byte form
      "\xF0\x80\x80\xAF",        // overlong four-byte form
      "\xED\xA0\x80 \xED\x9F\xBF", // a surrogate, then the last code point before them
      "\xF4\x90\x80\x80 \xF5\x80", // past U+10FFFF
      "\xF0\x9F\x93",            // a four-byte sequence cut short
      "/p/bad\xff\xfe.jpg",
  };
  for (const std::string& text : cases) EXPECT_EQ(written_string(text), dumped(text)) << dumped(text);

  // Short strings over the bytes that start, continue or break sequences, against the dump.
  const unsigned char alphabet[] = {0x00, 0x1F, '"', '\\', 'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(79);
  for (int n = 0; n < 20000; ++n) {
    std::string text(random() % 9, '\0');
    for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    ASSERT_EQ(written_string(text), dumped(text)) << dumped(text);
  }
}

TEST(JsonText, FindsEachByteThatMattersWithinLongPlainRuns) {
  // Each kind of byte the writer must not copy as it is, at each place of a run of plain bytes
  // long enough to be taken eight at a time, and the eight-byte test against the byte one.
  const std::string kinds[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "\xC3\xA9", "\xC3", "\xFF",
                               "\xE2\x82\xAC", "\xF0\x9F\x93\xB7"};
  for (const std::string& kind : kinds) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + kind + std::string(20 - at, '/');
      ASSERT_EQ(written_string(text), dumped(text)) << dumped(text) << " at " << at;
    }
  }
  for (int byte = 0; byte < 256; ++byte) {
    const bool special = byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
    for (int at = 0; at < 8; ++at) {
      std::uint64_t word = 0x6161616161616161ULL;  // "aaaaaaaa"
      word = (word & ~(0xFFULL << (8 * at))) | (static_cast<std::uint64_t>(byte) << (8 * at));
      ASSERT_EQ(json_text::any_special(word), special) << byte << " at " << at;
    }
  }
}

TEST(JsonText, WritesNumbersAsTheDumpWritesThem) {
  const double doubles[] = {0.0,    -0.0,   1.0,     0.5,   0.1 + 0.2, 1e-5,  1e21,  123456789.125,
                            1e300,  -2.5e-310, std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                            0.8123456789012345, 1.0f / 3.0f};
  for (double value : doubles) {
    std::string out;
    json_text::append_double(out, value);
    EXPECT_EQ(out, dumped(value));
  }
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    json_text::append_double(out, value);
    EXPECT_EQ(out, "null");
  }
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    json_text::append_integer(out, value);
    EXPECT_EQ(out, dumped(value));
  }
}

}  // namespace
}  // namespace kestrova
