#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "base/logging.h"

namespace kestrova::logging {
namespace {

// What a logger writes for one message: the line its sinks receive.
std::string written(const std::string& text) {
  std::ostringstream stream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  sink->set_pattern("%v");
  add_sink_for_tests(sink);
  module_logger("logging_test")->info("link: {}", text);
  remove_sink_for_tests(sink);
  return stream.str();
}

// Texts from outside as a second launch, a page or a file name hands them over: each comes out
// as one line, its control and reordering characters spelled out, its length bounded.
TEST(Logging, TextsFromOutsideAreWrittenAsOneBoundedLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "kestrova://open?folder=1", "link: kestrova://open?folder=1\n"},
      {"a forged line", "kestrova://x\n[2026-12-19 10:00:00.000] [desktop] [error] forged",
       "link: kestrova://x\\n[2026-12-19 10:00:00.000] [desktop] [error] forged\n"},
      {"carriage return and tab", "a\rb\tc", "link: a\\rb\\tc\n"},
      {"a terminal escape", "\x1b[31mred\x1b[0m", "link: \\x1B[31mred\\x1B[0m\n"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "link: a\\x00b\\x7F\n"},
      {"next line (C1)", "a\xc2\x85" "b", "link: a\\u{0085}b\n"},
      {"line separator", "a\xe2\x80\xa8" "b", "link: a\\u{2028}b\n"},
      {"right-to-left override", "txt\xe2\x80\xae" "exe.jpg", "link: txt\\u{202E}exe.jpg\n"},
      {"a byte of no sequence", "a\xff" "b", "link: a\\xFFb\n"},
      {"a cut sequence", "a\xe2\x82", "link: a\\xE2\\x82\n"},
      {"letters of other scripts", "é日本🙂", "link: é日本🙂\n"},
      {"a backslash stays", "a\\nb", "link: a\\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written(c.text), c.line);
  }

  // A 100 kB message is cut to the message limit, with what was left out counted.
  const std::string long_link = "kestrova://open?" + std::string(100'000, 'a');
  const std::string line = written(long_link);
  EXPECT_LE(line.size(), kMessageLimit + 32);
  EXPECT_NE(line.find("more bytes]"), std::string::npos);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(Logging, OutsideTextKeepsWholeCharactersWithinItsLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(600, 'a'), kOutsideTextLimit, std::string(512, 'a') + "…[88 more bytes]"},
      {"abc", 3, "abc"},
      // The euro sign would need three more bytes than the limit leaves: it is counted, not split.
      {"ab€", 4, "ab…[3 more bytes]"},
      // An escape is not split either.
      {"ab\n", 3, "ab…[1 more bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(outside_text(c.text, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace kestrova::logging
