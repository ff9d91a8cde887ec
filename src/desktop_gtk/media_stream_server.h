// The window's video player (GStreamer inside the web view) can only open http(s), file and blob
// addresses: the custom media schemes never reach it. This loopback server carries the same
// media routes over HTTP for the player alone. Every address carries a random secret, so no
// other local program or web page can read files through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/media_schemes.h"

namespace kestrova::desktop_gtk {

// Answers one media request: method, scheme, the argument still percent-encoded as in the URL,
// and the Range header if any.
using MediaStreamHandler = std::function<media_schemes::Response(
    const std::string& method, const std::string& scheme, const std::string& encoded_argument,
    std::optional<std::string> range)>;

class MediaStreamServer {
 public:
  virtual ~MediaStreamServer() = default;
  // "http://127.0.0.1:<port>/<secret>"; a media URL is this, "/", the scheme, "/", the argument.
  virtual const std::string& base_url() const = 0;
  virtual std::uint16_t port() const = 0;
};

// Listens on 127.0.0.1 at a port of the system's choosing and serves each connection on its own
// thread until the peer closes it or leaves it idle a few seconds. A connection counts against
// the limit of connections only once its first request has shown the secret, which it must
// send within a few seconds. Nothing when the socket cannot be opened. The server must
// live as long as the process: its accept thread is never joined.
std::unique_ptr<MediaStreamServer> start_media_stream_server(MediaStreamHandler handler);

}  // namespace kestrova::desktop_gtk
