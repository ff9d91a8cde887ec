// The test host as other suites use it: a separate process on a loopback port with a token.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "shell/commands.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

using TestHost = test::HostProcess;

// Gives a JSON value that decodes as the given kind. Null means "leave the key out":
// call_with_valid_arguments drops null results, so a kind that falls to the default is not sent at
// all.
json valid_value(commands::Kind kind) {
  using K = commands::Kind;
  switch (kind) {
    case K::Text: return "x";
    case K::Integer:
    case K::SmallInteger: return 1;
    case K::Flag: return false;
    case K::IntegerList:
    case K::PairList: return json::array();
    case K::AnyJson: return json::object();
    // Because the elements are not all key/value pairs, nlohmann reads this list as an array and
    // not an object. The values are therefore matched by position, here and in the watermark case
    // below, and their order and number matter.
    case K::AppSettings: return {"auto", false, false, false, false, false, "md"};
    case K::CreateWatermarkInput:
      return {"mark", "text", "©", nullptr, nullptr, nullptr, "position", "bottom_right", 0, 0, 10, 50, 0, 2};
    default: return nullptr;  // optional kinds and injected values
  }
}

// The trailing false keeps the helper from adding the token by itself. The case with the foreign
// Host header leaves it off, so its 403 is about the host name and not about a missing token.
TEST(TestHost, RefusesRequestsWithoutTheTokenOrFromAnotherHost) {
  test::TempDir library;
  TestHost host(library.path());
  EXPECT_EQ(host.request(http::verb::post, "/__ipc", R"({"cmd":"list_folders"})", {}, false).result(),
            http::status::unauthorized);
  EXPECT_EQ(host.request(http::verb::get, "/", "", {{http::field::authorization, "Bearer wrong"}}, false).result(),
            http::status::unauthorized);
  // The token in the address opens the page at "/" below, but the event stream must refuse it
  // there even though it is the right one.
  EXPECT_EQ(host.request(http::verb::get, "/__events?token=" + host.token(), "", {}, false).result(),
            http::status::unauthorized);
  EXPECT_EQ(host.request(http::verb::get, "/", "", {{http::field::host, "evil.example:80"}}).result(),
            http::status::forbidden);

  // A browser gets the token once in the address and a cookie from then on.
  auto entry = host.request(http::verb::get, "/?token=" + host.token(), "", {}, false);
  // The first visit answers with a redirect that sets the cookie; the next request carries only
  // that cookie and must get the page.
  EXPECT_EQ(entry.result(), http::status::found);
  std::string cookie = std::string(entry[http::field::set_cookie]);
  ASSERT_NE(cookie.find("kestrova_token=" + host.token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  auto page = host.request(http::verb::get, "/", "", {{http::field::cookie, "kestrova_token=" + host.token()}}, false);
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_NE(std::string(page[http::field::content_type]).find("text/html"), std::string::npos);

  // Looked at while the host is still running, since the lock file belongs to a live owner of the
  // library.
  EXPECT_TRUE(std::filesystem::exists(library.path() / "library-owner.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(library.path() / "thumbnails"));
  EXPECT_EQ(host.terminate(10s), 0);
}

// Calls `row` with arguments of the right kinds.
json call_with_valid_arguments(TestHost& host, const commands::CommandRow& row) {
  json args = json::object();
  for (const auto& param : row.params) {
    json value = valid_value(param.kind);
    // An omitted key is how an optional parameter is left unset; sending null would test the
    // decoding of null instead.
    if (!value.is_null()) args[std::string(param.key)] = value;
  }
  return host.ipc(std::string(row.name), args);
}

constexpr std::string_view kNotAvailable = "This feature is not available yet";

// Every row of the command table has its body: none may answer "not available" again, and
// the README's list of what this build does not do names features, not commands.
TEST(TestHost, NoCommandAnswersNotAvailable) {
  test::TempDir library;
  TestHost host(library.path());
  // Names are collected first and checked once, so a single run reports every row that fails and
  // not just the first.
  std::vector<std::string> not_available;
  for (const auto& row : commands::all_commands()) {
    json reply = call_with_valid_arguments(host, row);
    // An error can be a plain string as well as an object, and indexing a JSON string by key
    // throws. That is why is_object() is tested before display_message is read.
    if (reply["ok"] != true && reply["error"].is_object() && reply["error"]["display_message"] == kNotAvailable) {
      not_available.emplace_back(row.name);
    }
  }
  EXPECT_TRUE(not_available.empty()) << "answering \"not available\": " << json(not_available).dump();
  EXPECT_EQ(host.terminate(10s), 0);
}

// One host serves the whole table, so each command runs against whatever the rows before it left
// in the library. For that reason a refusal is accepted, as long as it has one of the two known
// shapes: a string or an object with display_message and action.
TEST(TestHost, AnswersEveryCommandOfTheTable) {
  test::TempDir library;
  TestHost host(library.path());
  for (const auto& row : commands::all_commands()) {
    json reply = call_with_valid_arguments(host, row);
    ASSERT_TRUE(reply.contains("ok")) << row.name;
    if (reply["ok"] == true) continue;
    const json& error = reply["error"];
    // Whatever a landed body answers, the call must have been decoded and dispatched.
    if (error.is_string()) {
      // rfind(prefix, 0) can match only at position 0, so a result other than 0 means "does not
      // start with". The two prefixes are those of a failed argument decode and of an unknown
      // command, as the exact texts after the loop show.
      EXPECT_NE(error.get<std::string>().rfind("invalid args", 0), 0u) << row.name << ": " << error;
      EXPECT_NE(error.get<std::string>().rfind("Command ", 0), 0u) << row.name << ": " << error;
      continue;
    }
    ASSERT_TRUE(error.is_object()) << row.name;
    EXPECT_TRUE(error.contains("display_message") && error.contains("action")) << row.name;
  }
  // Command names are case-sensitive: the capital L alone makes this one unknown. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(host.ipc("List_folders", json::object()), (json{{"ok", false}, {"error", "Command List_folders not found"}}));
  EXPECT_EQ(host.ipc("delete_folder", json::object())["error"],
            "invalid args `folderId` for command `delete_folder`: command delete_folder missing required key folderId");
  // A body that is not JSON fails as an HTTP request, while an unknown command or a missing key is
  // answered with an error string.
  EXPECT_EQ(host.request(http::verb::post, "/__ipc", "not json").result(), http::status::bad_request);
}

TEST(TestHost, RefusesADeeplyNestedCallAndKeepsServing) {
  test::TempDir library;
  TestHost host(library.path());
  // The 100,000 opening brackets are matched by as many closing ones, so the text is well-formed
  // JSON and its depth is the only ground for refusing it.
  const std::string deep = R"({"cmd":"list_folders","args":{"a":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}";
  auto refused = host.request(http::verb::post, "/__ipc", deep);
  EXPECT_EQ(refused.result(), http::status::bad_request);
  EXPECT_NE(refused.body().find("nested deeper than 256 levels"), std::string::npos) << refused.body();
  // An ordinary call on the same process shows that the refusal neither ended it nor left it
  // stuck.
  EXPECT_EQ(host.ipc("list_folders", json::object())["ok"], true);
  EXPECT_EQ(host.terminate(10s), 0);
}

TEST(TestHost, DeliversInjectedEventsOverServerSentEvents) {
  test::TempDir library;
  TestHost host(library.path());
  // The event stream stays open after its first bytes, so the test talks to the socket directly
  // and reads up to a delimiter, not to the end of a response.
  asio::io_context io;
  tcp::socket stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
  std::string request = "GET /__events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                        "\r\nAuthorization: Bearer " + host.token() + "\r\nAccept: text/event-stream\r\n\r\n";
  asio::write(stream, asio::buffer(request));
  asio::streambuf buffer;
  // A line that starts with a colon is a comment in server-sent events. Waiting for it before
  // injecting matters, because an event posted before the stream is set up could be missed.
  asio::read_until(stream, buffer, ": connected\n\n");
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  // The greeting stays in the buffer after read_until. If it were not dropped, the next read_until
  // would match its blank line at once and return without the event.
  buffer.consume(buffer.size());

  auto injected = host.request(http::verb::post, "/__test/event",
                               json{{"event", "images-changed"}, {"payload", {{"folder_id", 4}}}}.dump());
  EXPECT_EQ(injected.result(), http::status::ok);
  asio::read_until(stream, buffer, "\n\n");
  std::string event(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  // read_until may fetch bytes beyond the delimiter, so the text is cut after the first blank
  // line; the + 2 keeps both newlines.
  EXPECT_EQ(event.substr(0, event.find("\n\n") + 2), "event: images-changed\ndata: {\"folder_id\":4}\n\n");
}

TEST(TestHost, ServesAssetRangesInsideTheLibraryOnly) {
  test::TempDir library;
  TestHost host(library.path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the host reads it. Each digit equals its own offset: bytes=3-5 includes both ends and
  // gives "345" out of 10.
  std::ofstream(library.path() / "thumbnails" / "7.jpg", std::ios::binary) << "0123456789";
  auto target = [](const std::filesystem::path& p) { return TestHost::scheme_target("asset", p.string()); };
  std::string thumb = target(library.path() / "thumbnails" / "7.jpg");
  auto part = host.request(http::verb::get, thumb, "", {{http::field::range, "bytes=3-5"}});
  EXPECT_EQ(part.result(), http::status::partial_content);
  EXPECT_EQ(part.body(), "345");
  EXPECT_EQ(std::string(part[http::field::content_range]), "bytes 3-5/10");
  EXPECT_EQ(std::string(part[http::field::content_type]), "image/jpeg");

  auto head = host.request(http::verb::head, thumb);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(std::string(head[http::field::content_length]), "10");
  EXPECT_EQ(host.request(http::verb::get, thumb).body(), "0123456789");
  // The rest of the library directory is never served to the page.
  for (const char* name : {"data.db", "mcp-service.json", "library-owner.lock"}) {
    // Proves that the file is there, so the 403 below is a refusal and not a failed lookup.
    ASSERT_TRUE(std::filesystem::exists(library.path() / name)) << name;
    EXPECT_EQ(host.request(http::verb::get, target(library.path() / name)).result(), http::status::forbidden) << name;
  }
  // The file has 10 bytes, so a range starting at offset 20 has nothing to return and must give
  // 416, not an empty body.
  EXPECT_EQ(host.request(http::verb::get, thumb, "", {{http::field::range, "bytes=20-"}}).result(),
            http::status::range_not_satisfiable);
  EXPECT_EQ(host.request(http::verb::get, target("/etc/hostname")).result(), http::status::forbidden);
  test::TempDir outside;
  std::ofstream(outside.path() / "x.jpg") << "x";
  // The path begins with the library directory but leaves it through "..", and must be refused
  // just like the plain outside path above.
  auto escape = library.path() / ".." / outside.path().filename() / "x.jpg";
  EXPECT_EQ(host.request(http::verb::get, target(escape)).result(), http::status::forbidden);
  EXPECT_EQ(host.request(http::verb::get, "/__scheme/zelm/42%2Foriginal").result(), http::status::service_unavailable);
}

TEST(TestHost, ScriptedDialogsAndTheOpenerLog) {
  test::TempDir library;
  TestHost host(library.path());
  // Scripts one answer for the next "ask" dialog. The first call uses it up, which is why the
  // second falls back to the cancelled result.
  host.request(http::verb::post, "/__test/dialog", json{{"kind", "ask"}, {"answer", true}}.dump());
  EXPECT_EQ(host.ipc("plugin:dialog|ask", {{"message", "Delete 3 items?"}, {"kind", "warning"}}),
            (json{{"ok", true}, {"value", true}}));
  // Unscripted: cancelled.
  EXPECT_EQ(host.ipc("plugin:dialog|ask", {{"message", "Again?"}}), (json{{"ok", true}, {"value", false}}));
  // Cancelling looks different by kind: "ask" gives false, while "open" gives null because no path
  // was chosen.
  EXPECT_EQ(host.ipc("plugin:dialog|open", {{"directory", true}}), (json{{"ok", true}, {"value", nullptr}}));
  auto dialogs = json::parse(host.request(http::verb::get, "/__test/dialogs").body());
  // Two asks and one open: the log also holds dialogs that had no scripted answer, in the order
  // they were called.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0]["options"]["message"], "Delete 3 items?");

  EXPECT_TRUE(host.ipc("plugin:opener|open_url", {{"url", "https://kestrova.app/pricing"}})["ok"]);
  // The nested braces spell an array holding one object, so exactly one opener entry is expected.
  EXPECT_EQ(json::parse(host.request(http::verb::get, "/__test/opener").body()),
            (json{{{"kind", "url"}, {"target", "https://kestrova.app/pricing"}}}));
}

TEST(TestHost, ExitHookEndsTheProcessWithItsCode) {
  test::TempDir library;
  TestHost host(library.path());
  // The reply is not checked; what counts is that the process ends by itself with this code within
  // the time limit.
  host.request(http::verb::post, "/__test/exit", json{{"code", 3}}.dump());
  EXPECT_EQ(host.wait_exit(10s), 3);
}

}  // namespace
}  // namespace kestrova
