// The controls of the test cloud that browser tests drive it through: the log of requests lists
// every recorded body, whatever its bytes.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {
namespace http = boost::beast::http;

// One POST to the fake; the status and body of its reply.
std::pair<int, std::string> post_to(const FakeCloud& cloud, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), cloud.port()});
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TEST(FakeCloudControls, TheRequestLogListsEveryBodyWhateverItsBytes) {
  FakeCloud cloud;
  cloud.serve_test_controls();
  // A body that is not UTF-8 is listed with replacement characters, and whole in base64.
  const struct {
    const char* what;
    std::string body;
    bool raw_too;
  } cases[] = {
      {"a JSON body", R"({"name":"Trip"})", false},
      {"an empty body", "", false},
      {"a JPEG's first bytes", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), true},
      {"a cut multi-byte letter", "caf\xc3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.clear_requests();
    post_to(cloud, "/upload/one", c.body);
    for (const std::string filter : {"{}", R"({"path":"/upload/one"})"}) {
      const auto [status, reply] = post_to(cloud, "/__fake/requests", filter);
      ASSERT_EQ(status, 200) << filter << ": " << reply;
      const auto listed = nlohmann::json::parse(reply);
      ASSERT_EQ(listed.size(), 1u) << reply;
      EXPECT_EQ(listed[0]["path"], "/upload/one");
      if (c.raw_too) {
        EXPECT_TRUE(listed[0]["body"].get<std::string>().find("\xEF\xBF\xBD") != std::string::npos);
        EXPECT_EQ(listed[0].value("body_base64", ""), base64_of(c.body));
      } else {
        EXPECT_EQ(listed[0]["body"], c.body);
        EXPECT_FALSE(listed[0].contains("body_base64"));
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::fake_cloud
