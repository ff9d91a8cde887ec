// The relay's control messages, its URLs and its credential header: the decoder's texts with
// their positions, the URL builder's refusals and normalisation, and the header byte rules.
#include <gtest/gtest.h>

#include <string>

#include "remote/media_relay_control.h"
#include "remote/media_relay_endpoints.h"

namespace kestrova::media_relay {
namespace {

// Feeds fixed inputs to the relay's parsing and formatting functions and compares the results,
// without network or shared state. Control messages are decoded into a read or a cancel, or
// refused with an exact text and position. A base URL and a path become one request URL, a
// credential becomes one header, and a file's size and time become a version string. Most tests
// walk a table and attach the input to a failed check. Results that can fail are tested for
// success before their value or error is read, and that order must be kept.
struct ControlFailureCase {
  const char* text;
  const char* error;
};

// The texts are compared whole, so any change of wording or position in the decoder shows here.
// Columns count from 1 and tell where the decoder stood when it gave up, which is often the end of
// the object and not the bad member. {"type":"Read"} is reported at column 15, its closing brace,
// while trailing text is reported at its own first character, column 36 in the first case.
TEST(RelayControl, RefusesEveryShapeWithItsTextAndPosition) {
  // When several members are missing, the first in the order request_id, secret, asset_id, variant
  // is named. In the array form the count leaves out the tag, so ["read","a","b","c","original"]
  // has 4 elements where 5 are needed: range must be written there, if only as null, although the
  // object form may omit it. Members are checked per kind, so a cancel refuses "secret".
  const ControlFailureCase cases[] = {
      {R"({"type":"cancel","request_id":"r"} {"type":"cancel","request_id":"r"})",
       "trailing characters at line 1 column 36"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Control at line 1 column 1"},
      {R"("read")", R"(invalid type: string "read", expected internally tagged enum Control at line 1 column 6)"},
      {"null", "invalid type: null, expected internally tagged enum Control at line 1 column 4"},
      {R"({"request_id":"r"})", "missing field `type` at line 1 column 18"},
      {R"({"type":"Read"})", "unknown variant `Read`, expected `read` or `cancel` at line 1 column 15"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":"original","priority":1})",
       "unknown field `priority`, expected one of `request_id`, `secret`, `asset_id`, `variant`, `range` at line 1 "
       "column 94"},
      {R"({"type":"cancel","request_id":"a","secret":"b"})",
       "unknown field `secret`, expected `request_id` at line 1 column 47"},
      {R"({"type":"cancel","request_id":"a","request_id":"b"})", "duplicate field `request_id` at line 1 column 51"},
      {R"({"type":"read","secret":"b","asset_id":"c","variant":"image"})",
       "missing field `request_id` at line 1 column 61"},
      {R"({"type":"read","variant":"image"})", "missing field `request_id` at line 1 column 33"},
      {R"({"type":"read","request_id":"a","variant":"image"})", "missing field `secret` at line 1 column 50"},
      {R"({"type":"read","request_id":"a","secret":"b","variant":"image"})",
       "missing field `asset_id` at line 1 column 63"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c"})", "missing field `variant` at line 1 column 60"},
      {R"({"type":"cancel","request_id":7})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":"original","range":5})",
       "invalid type: integer `5`, expected a string at line 1 column 91"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":"thumbnail"})",
       "unknown variant `thumbnail`, expected one of `preview`, `original`, `image` at line 1 column 82"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":true})",
       "invalid type: boolean `true`, expected string or map at line 1 column 75"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":{}})",
       "invalid value: map, expected map with a single key at line 1 column 73"},
      {R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":{"image":null,"preview":null}})",
       "invalid value: map, expected map with a single key at line 1 column 100"},
      {R"(["read","a","b","c","original"])",
       "invalid length 4, expected struct variant Control::Read with 5 elements at line 1 column 31"},
      {R"(["cancel"])", "invalid length 0, expected struct variant Control::Cancel with 1 element at line 1 column 10"},
      {R"(["cancel","a","b"])",
       "invalid length 2, expected struct variant Control::Cancel with 1 element at line 1 column 18"},
      {"{\"type\":\"cancel\",\n\"request_id\":1.5}", "invalid type: floating point `1.5`, expected a string at line 2 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"cancel")", "EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto decoded = parse_control(c.text);
    // Stops at the first text that decodes by mistake, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().text, c.error) << c.text;
  }
}

TEST(RelayControl, DecodesBothShapesWhateverTheMemberOrder) {
  auto cancel = parse_control(R"({"request_id":"x","type":"cancel"})");
  ASSERT_TRUE(cancel.ok()) << cancel.error().text;
  // std::get throws if the decoded message is of the other kind, so this also checks that a cancel
  // was chosen.
  EXPECT_EQ(std::get<CancelControl>(cancel.value()).request_id, "x");

  // The array form takes the tag first and then the members by position. Blanks around the whole
  // message are allowed.
  auto positional_cancel = parse_control(R"( ["cancel","r-1"] )");
  ASSERT_TRUE(positional_cancel.ok()) << positional_cancel.error().text;
  EXPECT_EQ(std::get<CancelControl>(positional_cancel.value()).request_id, "r-1");

  // Five spellings of the same read. Members may come in any order, even with the type last. The
  // range may be absent or null, and the variant may be a plain string or a map whose single key
  // is the name, holding {} or null.
  const char* reads[] = {
      R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":"original"})",
      R"({"variant":"original","asset_id":"c","secret":"b","request_id":"a","range":null,"type":"read"})",
      R"(["read","a","b","c","original",null])",
      R"({"type":"read","request_id":"a","secret":"b","asset_id":"c","variant":{"original":{}}})",
      "\t{\"type\":\"read\",\"request_id\":\"a\",\"secret\":\"b\",\"asset_id\":\"c\",\"variant\":{\"original\":null}}\r\n",
  };
  for (const char* text : reads) {
    auto decoded = parse_control(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().text;
    const auto& read = std::get<ReadControl>(decoded.value());
    EXPECT_EQ(read.request_id, "a");
    EXPECT_EQ(read.secret, "b");
    EXPECT_EQ(read.asset_id, "c");
    EXPECT_EQ(read.variant, MediaVariant::Original);
    // An absent range and a null one both decode to no range, not to an empty string.
    EXPECT_FALSE(read.range.has_value()) << text;
  }

  auto ranged = parse_control(R"(["read","a","b","\u00e9 \ud83d\ude00","preview","bytes=0-"])");
  ASSERT_TRUE(ranged.ok()) << ranged.error().text;
  const auto& read = std::get<ReadControl>(ranged.value());
  EXPECT_EQ(read.asset_id, "\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(read.variant, MediaVariant::Preview);
  // The range is kept as the text that was sent; the decoder does not split it into numbers.
  EXPECT_EQ(read.range, "bytes=0-");
}

TEST(RelayControl, DeepNestingFailsWithoutExhaustingTheStack) {
  // A decoder that called itself for each of the 100,000 brackets without a limit could run out of
  // stack and crash the test program. Only the start of the message is compared, so the exact
  // depth and position stay free to change.
  std::string text(100000, '[');
  auto decoded = parse_control(text);
  ASSERT_FALSE(decoded.ok());
  EXPECT_TRUE(decoded.error().text.starts_with("recursion limit exceeded")) << decoded.error().text;
}

// One row of the URL table. The ok flag decides whether expected is compared with the built URL or
// with the error message.
struct UrlCase {
  const char* base;
  const char* path;
  bool websocket;
  const char* expected;  // the URL, or the error text
  bool ok;
};

// Only scheme, host and port are taken from the base; its path, query and fragment are dropped, as
// the first row shows with /api/base?x=1#frag. With websocket set, https turns into wss and http
// into ws. A base that already says wss or ws is refused.
TEST(RelayUrl, BuildsSafeUrlsAndRefusesTheRest) {
  const UrlCase cases[] = {
      {"https://Index.Example.COM/api/base?x=1#frag", "/relay/connect/D", true, "wss://index.example.com/relay/connect/D",
       true},
      {"HTTPS://index.example.com:443/", "/relay/upload/D/R", false, "https://index.example.com/relay/upload/D/R", true},
      {"https://index.example.com:8443", "/relay/connect/D", true, "wss://index.example.com:8443/relay/connect/D", true},
      {"http://127.0.0.1:8080", "/relay/connect/D", true, "ws://127.0.0.1:8080/relay/connect/D", true},
      {"http://127.0.0.1:8080", "/relay/upload/D/R", false, "http://127.0.0.1:8080/relay/upload/D/R", true},
      {"http://localhost:9/", "/relay/connect/D", true, "ws://localhost:9/relay/connect/D", true},
      {"http://[0:0:0:0:0:0:0:1]:7000", "/relay/connect/D", true, "ws://[::1]:7000/relay/connect/D", true},
      {"http://0x7f.0.0.1:5/", "/p", false, "http://127.0.0.1:5/p", true},
      {"https://h.example/", "/relay/upload/a b/\"<é>?#", false, "https://h.example/relay/upload/a%20b/%22%3C%C3%A9%3E%3F%23",
       true},
      {"https://h.example/", "/relay/upload/D/../x", false, "https://h.example/relay/upload/x", true},
      {"  https://h.example/\t", "/p", false, "https://h.example/p", true},
      {"http://192.168.1.2:8080", "/relay/connect/D", true, "relay requires HTTPS", false},
      {"http://127.0.0.2", "/p", false, "relay requires HTTPS", false},
      {"http://localhost.example.com", "/p", false, "relay requires HTTPS", false},
      {"wss://index.example.com", "/relay/connect/D", true, "relay requires HTTPS", false},
      {"ws://127.0.0.1:1", "/relay/connect/D", true, "relay requires HTTPS", false},
      {"ftp://index.example.com", "/p", false, "relay requires HTTPS", false},
      {"https://user@index.example.com", "/p", false, "credentials must not be in relay URL", false},
      {"https://:secret@index.example.com", "/p", false, "credentials must not be in relay URL", false},
      {"http://user:pw@127.0.0.1:1", "/p", true, "credentials must not be in relay URL", false},
      {"index.example.com", "/p", false, "relative URL without a base", false},
      {"", "/p", false, "relative URL without a base", false},
      {"https://", "/p", false, "empty host", false},
      {"https://h.example:70000", "/p", false, "invalid port number", false},
      {"https://[::1", "/p", false, "invalid IPv6 address", false},
  };
  for (const auto& c : cases) {
    auto url = relay_url(c.base, c.path, c.websocket);
    // If success differs from the table, the test stops here, because the next line would compare
    // a URL with an error text or the reverse.
    ASSERT_EQ(url.ok(), c.ok) << c.base << " -> " << (url.ok() ? url->text() : url.error().message());
    EXPECT_EQ(url.ok() ? url->text() : url.error().message(), c.expected) << c.base;
  }
}

// A developer key goes into x-app-key as it is, and an access token into authorization after
// "Bearer ". Each kind yields exactly one header, so the two are not sent together.
TEST(RelayAuthHeader, OneHeaderPerKindAndNoControlBytes) {
  // A tab and a byte above 0x7f are allowed and must arrive unchanged. The tab is the exception
  // among the control bytes, which are refused below.
  auto key = relay_auth_headers(network::RemoteCredential::developer_key("k\tey\x80"));
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 1u);
  EXPECT_EQ(key->front().first, "x-app-key");
  EXPECT_EQ(key->front().second, "k\tey\x80");

  auto token = relay_auth_headers(network::RemoteCredential::access_token("tok"));
  ASSERT_TRUE(token.ok());
  ASSERT_EQ(token->size(), 1u);
  EXPECT_EQ(token->front().first, "authorization");
  EXPECT_EQ(token->front().second, "Bearer tok");

  // Covers line feed, carriage return, 0x7f and 0x1f. A line break inside a value would end the
  // header early and let the rest be read as another header line. The value is refused, not
  // trimmed, even when the break is its last byte.
  for (const char* bad : {"a\nb", "a\rb", "a\x7f", "\x1f", "secret-value\n"}) {
    for (auto credential : {network::RemoteCredential::developer_key(bad), network::RemoteCredential::access_token(bad)}) {
      auto refused = relay_auth_headers(credential);
      ASSERT_FALSE(refused.ok());
      // The error must not repeat the credential, since errors may end up in logs. Only the last
      // value contains the searched text, so it is the one that gives this check its force.
      EXPECT_EQ(refused.error().full_text().find("secret-value"), std::string::npos);
    }
  }
}

// The version is the size and the modification time in nanoseconds, both in hex without leading
// zeros and joined by a hyphen. For 255 bytes at 1,700,000,000 s and 500 ns, the size is ff and
// the time ends in 1f4, which is 500. The last case reaches 20,000,000,000,000,000,000 ns, above
// the 64-bit limit of about 18.4 quintillion; it needs 17 hex digits, and cutting it to 64 bits
// would lose the leading 1.
TEST(RelayMediaVersion, SizeAndNanosecondsInHex) {
  EXPECT_EQ(media_version(255, 1'700'000'000, 500), "ff-17979cfe362a01f4");
  EXPECT_EQ(media_version(0, 0, 0), "0-0");
  // One second before the epoch plus 999,999,999 ns is still -1 ns. A negative time gives no
  // version at all.
  EXPECT_EQ(media_version(1, -1, 999'999'999), std::nullopt);
  // Beyond 64 bits of nanoseconds (the year 2554 onwards) the figure keeps growing.
  EXPECT_EQ(media_version(16, 20'000'000'000, 0), "10-1158e460913d00000");
}

TEST(RelayUuid, AcceptsTheUsualFormsOnly) {
  // Hyphenated in either case, the same in braces, the same after "urn:uuid:", and 32 hex digits
  // without hyphens.
  for (const char* good : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_TRUE(parses_as_uuid(good)) << good;
  }
  // Near misses of the accepted forms: one digit short, underscores for hyphens, and a g as the
  // last digit. Braces are accepted only around the hyphenated form, so the bare 32 digits in
  // braces fail although each part is fine by itself.
  for (const char* bad : {"", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                          "{67e5504410b1426f9247bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0cg"}) {
    EXPECT_FALSE(parses_as_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrova::media_relay
