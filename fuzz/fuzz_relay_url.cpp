// The relay's endpoint URLs, built from the configured index base. The first byte picks the
// WebSocket flag, the rest is "base" and "path" split at the first line feed. Checked: the builder
// never throws; what it accepts is https/wss, or http/ws only to this machine; it never keeps a
// credential; its path starts with "/" and holds no byte that would end the request line or the
// path; and the URL it returns, given back as a base, names the same host and port.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "remote/media_relay_endpoints.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool websocket = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto split = rest.find('\n');
  const std::string_view base = rest.substr(0, split);
  const std::string_view path = split == std::string_view::npos ? std::string_view("/") : rest.substr(split + 1);
  auto built = media_relay::relay_url(base, path, websocket);
  if (!built.ok()) return 0;
  const auto& url = built.value();
  const bool loopback = url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]";
  const bool secure = url.scheme == (websocket ? "wss" : "https");
  const bool local = url.scheme == (websocket ? "ws" : "http") && loopback;
  if (!secure && !local) fuzz::fail("an insecure relay URL: " + url.text());
  if (url.host.empty() || url.host.find_first_of("@/\\?# ") != std::string::npos) fuzz::fail("a bad host: " + url.text());
  if (url.path.empty() || url.path.front() != '/') fuzz::fail("a path without its leading slash: " + url.text());
  for (unsigned char c : url.path) {
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#') fuzz::fail("an unencoded byte in the path: " + url.text());
  }
  // The URL as a base again (an https or http one: the WebSocket schemes are not bases).
  std::string again = url.text();
  if (websocket) again.replace(0, url.scheme.size(), secure ? "https" : "http");
  auto reread = media_relay::relay_url(again, "/", false);
  if (!reread.ok()) fuzz::fail("the built URL is refused as a base: " + again);
  if (reread.value().host != url.host || reread.value().port != url.port) {
    fuzz::fail("the built URL names another host or port: " + again + " -> " + reread.value().text());
  }
  return 0;
}
