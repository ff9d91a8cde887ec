// Where the relay connects and uploads, and with which credential header. Both endpoints are
// built from the index service's base URL by one builder that insists on a safe transport:
// https everywhere, plain http only to this machine (localhost, 127.0.0.1, [::1]).
//
// The URL reading is the WHATWG subset this needs (scheme and host lower-cased, IPv4 and IPv6
// hosts normalised, user info found, the path replaced and percent-encoded, query and fragment
// dropped); the libraries at hand parse by RFC 3986, which writes some hosts differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context_error.h"
#include "cloud/network.h"

namespace kestrova::media_relay {

// The parts of an absolute URL, as WHATWG serialises them.
struct RelayUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;    // percent-encoded, starting with "/"
  std::string text() const;
  std::uint16_t effective_port() const;
};

// The base URL with its whole path replaced by `path` (absolute) and no query or fragment; with
// `websocket` the scheme becomes wss (ws for loopback http). Fails with "relay requires HTTPS"
// for another scheme, or http to a non-loopback host, and with "credentials must not be in relay
// URL" when the base carries a user name or password; a base that does not parse fails with the
// parser's text.
Outcome<RelayUrl> relay_url(std::string_view base, std::string_view path, bool websocket);

// Exactly one header: "x-app-key: {key}" or "authorization: Bearer {token}". A value holding a
// byte below 0x20 other than tab, or 0x7F, is refused: it could end the header early and start
// another one. The error never quotes the value.
Outcome<std::vector<std::pair<std::string, std::string>>> relay_auth_headers(const network::RemoteCredential& credential);

// "{size}-{mtime in ns}" in lower-case hex; none for a time before 1970.
std::optional<std::string> media_version(std::uint64_t size, std::int64_t seconds, std::int64_t nanoseconds);

// Hyphenated, braced, "urn:uuid:" or 32-digit forms, hex digits of either case.
bool parses_as_uuid(std::string_view text);

}  // namespace kestrova::media_relay
