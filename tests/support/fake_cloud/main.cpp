// The fake cloud as a program for end-to-end tests: prints its port on the first line of
// standard output, then serves until standard input closes. "--app-key K" (repeatable) adds a
// developer key the API accepts.
//
// Besides the knobs of each endpoint family, a browser test drives it through
//   POST /__fake/script   {"method", "path", "status", "body", "count"?}: the next `count` (1)
//                         requests of that method and exact path get this reply
//   POST /__fake/requests {"path"?}: the requests seen so far (of that path), in order, as
//                         [{"method", "path", "query", "body"}]
#include <cstring>
#include <iostream>
#include <string>

#include "fake_cloud/fake_cloud.h"

int main(int argc, char** argv) {
  kestrova::fake_cloud::FakeCloud cloud;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--app-key") == 0) cloud.accept_app_key(argv[++i]);
  }
  using nlohmann::json;
  using kestrova::fake_cloud::RecordedRequest;
  using kestrova::fake_cloud::Reply;
  auto body_of = [](const RecordedRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    return body.is_object() ? body : json::object();
  };
  cloud.route("POST", "/__fake/script", [&cloud, body_of](const RecordedRequest& request) {
    const json body = body_of(request);
    const std::string method = body.value("method", std::string("GET"));
    const std::string path = body.value("path", std::string());
    if (path.empty()) return Reply::json(400, {{"error", "path required"}});
    const int count = body.value("count", 1);
    for (int i = 0; i < count; ++i) cloud.script(method, path, Reply::json(body.value("status", 200), body.value("body", json::object())));
    return Reply::json(200, {{"ok", true}});
  });
  cloud.route("POST", "/__fake/requests", [&cloud, body_of](const RecordedRequest& request) {
    const json body = body_of(request);
    const std::string path = body.value("path", std::string());
    json out = json::array();
    for (const auto& seen : path.empty() ? cloud.requests() : cloud.requests_to(path)) {
      if (seen.path.rfind("/__fake/", 0) == 0) continue;
      out.push_back({{"method", seen.method}, {"path", seen.path}, {"query", seen.query}, {"body", seen.body}});
    }
    return Reply::json(200, out);
  });
  std::cout << cloud.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
