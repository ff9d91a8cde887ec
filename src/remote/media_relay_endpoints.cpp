/*
 * Turns a base address into the URL to connect or upload to, and prepares the credential header
 * and asset texts that go with it. relay_url leads: parse_base cuts the base into scheme,
 * credentials flag, host and port, and parse_host rewrites the host to one normal spelling. The
 * transport and credential rules then run on those normal forms, and encode_path prepares the path
 * that replaces the base's own. The functions keep no state between calls, and a refused input
 * comes back as an error text or an empty optional.
 */
#include "remote/media_relay_endpoints.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/library_dir.h"

namespace kestrova::media_relay {
namespace {

// The cast comes first because tolower is undefined for a negative char, which a byte from 0x80 up
// can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Expects a lower-case scheme. It doubles as the test for the schemes parse_base reads in full: no
// value means the rest of the URL is left unread.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Decodes in one pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after it
// is kept as it stands, and parse_host then refuses it.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of a WHATWG IPv4 address: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    // A bare "0x" counts as zero.
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // The whole part must be digits of its base: "010" gives 8, while "08" fails because 8 is no
  // octal digit. A value beyond 64 bits fails here too.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) return true;
  return ipv4_number(last).has_value();
}

Outcome<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // One trailing dot is allowed; any other empty part fails in ipv4_number.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return ContextError("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return ContextError("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return ContextError("invalid IPv4 address");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return ContextError("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

Outcome<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return ContextError("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']') return ContextError("invalid IPv6 address");
    std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr address{};
    // Going to binary and back gives equal addresses one spelling: "[0:0:0:0:0:0:0:1]" becomes
    // "[::1]".
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return ContextError("invalid IPv6 address");
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return ContextError("invalid IPv6 address");
    return "[" + std::string(text) + "]";
  }
  // Decoding comes before the checks, so an escaped delimiter is caught: "a%2Fb" becomes "a/b" and
  // is refused below.
  std::string host = percent_decode(raw);
  for (auto& c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return ContextError("invalid international domain name");
    c = lower(c);
  }
  for (char c : host) {
    if (is_c0_or_space(c) || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return ContextError("invalid domain character");
    }
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// The WHATWG path percent-encode set, for a special URL.
bool needs_path_escape(unsigned char c) {
  // '%' is not in the set, so escapes already in the path stay as written: "%20" does not become
  // "%2520". A raw '?' or '#' is escaped and so cannot start a query or fragment.
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string t;
  for (char c : s) t += lower(c);
  return t == ".." || t == ".%2e" || t == "%2e." || t == "%2e%2e";
}

// Resolves dot segments while it splits, with a backslash counting as a slash. "/a/../b" gives
// "/b", and a ".." with nothing left to remove is dropped.
std::string encode_path(std::string_view path) {
  std::vector<std::string> out;
  std::string_view rest = path;
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  while (true) {
    auto slash = rest.find_first_of("/\\");
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!out.empty()) out.pop_back();
      // A closing dot segment leaves an empty one behind, which keeps the final slash: "/a/b/.."
      // gives "/a/".
      if (last) out.emplace_back();
    } else if (is_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      std::string encoded;
      for (unsigned char c : segment) {
        if (needs_path_escape(c)) {
          encoded += fmt::format("%{:02X}", c);
        } else {
          encoded += static_cast<char>(c);
        }
      }
      out.push_back(std::move(encoded));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string text;
  for (const auto& segment : out) text += "/" + segment;
  return text.empty() ? "/" : text;
}

// For a scheme without a default port, parse_base fills in nothing but the scheme.
struct Parsed {
  std::string scheme;
  bool has_credentials = false;
  std::string host;
  std::optional<std::uint16_t> port;
};

Outcome<Parsed> parse_base(std::string_view input) {
  std::string text;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;
  std::size_t colon = 0;
  if (rest.empty() || !std::isalpha(static_cast<unsigned char>(rest.front()))) {
    return ContextError("relative URL without a base");
  }
  while (colon < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[colon])) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return ContextError("relative URL without a base");
  Parsed parsed;
  for (char c : rest.substr(0, colon)) parsed.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  if (!default_port(parsed.scheme)) return parsed;  // not a special scheme: refused by the caller anyway

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last '@' ends the user info, so in "a@b@host" the host is "host". An '@' with nothing
  // before it carries no credentials.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto sep = userinfo.find(':');
    std::string_view user = userinfo.substr(0, sep);
    std::string_view password = sep == std::string_view::npos ? std::string_view{} : userinfo.substr(sep + 1);
    parsed.has_credentials = !user.empty() || !password.empty();
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return ContextError("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return ContextError("invalid IPv6 address");
      port = after.substr(1);
    }
  } else if (auto sep = authority.find(':'); sep != std::string_view::npos) {
    host = authority.substr(0, sep);
    port = authority.substr(sep + 1);
  }
  if (host.empty()) return ContextError("empty host");
  auto normalised = parse_host(host);
  if (!normalised) return std::move(normalised).error();
  parsed.host = std::move(normalised.value());
  if (!port.empty()) {
    std::uint32_t number = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return ContextError("invalid port number");
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the sum far from overflow, however long the port is.
      // Leading zeros are harmless.
      if (number > 65535) return ContextError("invalid port number");
    }
    if (number != *default_port(parsed.scheme)) parsed.port = static_cast<std::uint16_t>(number);
  }
  return parsed;
}

}  // namespace

std::string RelayUrl::text() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out + path;
}

std::uint16_t RelayUrl::effective_port() const { return port ? *port : default_port(scheme).value_or(0); }

Outcome<RelayUrl> relay_url(std::string_view base, std::string_view path, bool websocket) {
  auto parsed = parse_base(base);
  if (!parsed) return std::move(parsed).error();
  const bool to_this_computer = library_dir::is_loopback_host(parsed->host);
  const bool secure = parsed->scheme == "https";
  if (!secure && !(parsed->scheme == "http" && to_this_computer)) return ContextError("relay requires HTTPS");
  if (parsed->has_credentials) return ContextError("credentials must not be in relay URL");
  RelayUrl url;
  // The port needs no second look after this change, since ws shares its default with http, and
  // wss with https.
  url.scheme = websocket ? (secure ? "wss" : "ws") : parsed->scheme;
  url.host = parsed->host;
  url.port = parsed->port;
  url.path = encode_path(path);
  return url;
}

Outcome<std::vector<std::pair<std::string, std::string>>> relay_auth_headers(const network::RemoteCredential& credential) {
  const bool key = credential.kind == network::RemoteCredential::Kind::DeveloperKey;
  std::string value = key ? credential.secret : "Bearer " + credential.secret;
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they could compare below 0x20 and
  // be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return ContextError("failed to parse header value");
  }
  return std::vector<std::pair<std::string, std::string>>{{key ? "x-app-key" : "authorization", std::move(value)}};
}

std::optional<std::string> media_version(std::uint64_t size, std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return std::nullopt;
  // Seconds times 10^9 can outgrow 64 bits, hence the wider type and the hex digits made by hand.
  // Size 255 at 1 second gives "ff-3b9aca00".
  unsigned __int128 total = static_cast<unsigned __int128>(seconds) * 1'000'000'000u +
                            static_cast<unsigned __int128>(nanoseconds);
  std::string hex;
  // The body runs at least once, so a time of zero is written as "0" and not as an empty text.
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(total & 15)]);
    total >>= 4;
  } while (total != 0);
  return fmt::format("{:x}-{}", size, hex);
}

bool parses_as_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    // The prefix must be lower case, and braces are not looked for after it.
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  auto all_hex = [](std::string_view s) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  };
  if (text.size() == 32) return all_hex(text);
  if (text.size() != 36) return false;
  // The hyphens must stand at these places, which leaves groups of 8, 4, 4, 4 and 12 digits.
  // Version and variant digits are not checked.
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return false;
  }
  return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
         all_hex(text.substr(19, 4)) && all_hex(text.substr(24, 12));
}

}  // namespace kestrova::media_relay
