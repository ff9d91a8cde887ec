/*
 * Turns a web view request into the bytes and content type of a file built into the executable. A
 * URL is cut down to its path and decoded, then looked up under up to three names with the home
 * page as last resort; the entry found is decompressed into a string the caller owns. Each lookup
 * hashes the path once with the table's key and compares one entry. The only shared state is the
 * constant table, so calls need no order among themselves.
 */
#include "shell/embedded_assets.h"

#include <array>
#include <cstring>

#include <brotli/decode.h>

namespace kestrova::embedded_assets {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kSecondHashSalt = 0x9e3779b97f4a7c15ull;

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

// Paths longer than this match no entry (the build emits none that long) and fall through to
// the home page, which keeps the resolution on the stack.
constexpr std::size_t kMaxPath = 1024;
constexpr std::string_view kHtmlSuffix = ".html";
constexpr std::string_view kIndexSuffix = "/index.html";

// The value of one hex digit, or -1 for any other character, so that a valid '0' stays distinct
// from a failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of a request: after "scheme://authority" when present, before "?" or "#".
std::string_view path_of(std::string_view url) {
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    auto path_start = url.find('/', scheme_end + 3);
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  return url;
}

}  // namespace

std::uint64_t asset_path_hash(std::string_view path, std::uint64_t key) {
  std::uint64_t h = key ^ kFnvOffset;
  // Bytes are taken as unsigned: a signed char above 0x7f would be sign-extended and change the
  // upper bits of the hash, which must equal the one computed at build time.
  for (unsigned char c : path) {
    h ^= c;
    h *= kFnvPrime;
  }
  return fmix64(h);
}

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  const EmbeddedAssetMap& map = embedded_asset_map();
  const auto n = static_cast<std::uint32_t>(map.entries.size());
  // An empty table has to return here, because the slot below is taken modulo n.
  if (n == 0) return nullptr;
  const std::uint64_t h = asset_path_hash(path, map.key);
  // The upper half of the hash picks the bucket and the lower half feeds the slot. The slot sum is
  // 32-bit arithmetic that wraps before the modulo, so the build script has to wrap in the same
  // place.
  const auto g = static_cast<std::uint32_t>(h >> 32);
  const auto f1 = static_cast<std::uint32_t>(h);
  const auto f2 = static_cast<std::uint32_t>(fmix64(h ^ kSecondHashSalt));
  const AssetDisplacement& d = map.displacements[g % map.displacements.size()];
  const EmbeddedAsset& entry = map.entries[(f1 * d.d1 + f2 + d.d2) % n];
  // A path that is not in the table also lands on some slot; this comparison is what rejects it.
  return entry.path == path ? &entry : nullptr;
}

const EmbeddedAsset* lookup_asset(std::string_view url) {
  std::string_view raw = path_of(url);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);

  // buf holds "/" + the decoded path without its leading "/", with room for the longest suffix.
  std::array<char, kMaxPath + kIndexSuffix.size()> buf;
  std::size_t len = 0;
  buf[len++] = '/';
  bool fits = true;
  bool first = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // An escape is decoded when two hex digits follow, so "%2f" gives 2 * 16 + 15 = 47, a "/".
    // Otherwise the "%" stays as it is. Decoding is a single pass: "%2541" becomes "%41" and is
    // not decoded again.
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    const bool leading_slash = first && c == '/';  // already in buf
    first = false;
    if (leading_slash) continue;
    // Stopping at kMaxPath leaves the tail of buf free for the longest suffix, so the copies below
    // stay in bounds.
    if (len >= kMaxPath) {
      fits = false;
      break;
    }
    buf[len++] = c;
  }
  if (len == 1) return find_embedded_asset("/index.html");
  if (fits) {
    const std::string_view path(buf.data(), len);
    if (const EmbeddedAsset* hit = find_embedded_asset(path)) return hit;
    // Each suffix is written at the same offset, replacing the previous one. "/folder" is thus
    // tried as "/folder.html" and then as "/folder/index.html".
    for (std::string_view suffix : {kHtmlSuffix, kIndexSuffix}) {
      std::memcpy(buf.data() + len, suffix.data(), suffix.size());
      if (const EmbeddedAsset* hit = find_embedded_asset(std::string_view(buf.data(), len + suffix.size()))) {
        return hit;
      }
    }
  }
  return find_embedded_asset("/index.html");
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},         {".txt", "text/plain"},      {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},        {".svg", "image/svg+xml"},
      {".json", "application/json"},  {".png", "image/png"},       {".ico", "image/x-icon"},
      {".webp", "image/webp"},        {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".wasm", "application/wasm"},  {".map", "application/json"},
  };
  // Matching is case-sensitive. Each extension holds a single dot, at its start, so none is the
  // ending of another and the order of the rows does not matter.
  for (const Kind& kind : kKinds) {
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

bool decompress_asset(const EmbeddedAsset& asset, std::string& out) {
  out.resize(asset.size);
  // Passed in as the room available and handed back as the bytes written, which is how a stream
  // shorter than the recorded size is noticed.
  std::size_t decoded = asset.size;
  // An empty file still has a one-byte stream; the decoder wants a non-null output pointer.
  char empty = 0;
  auto* dest = reinterpret_cast<std::uint8_t*>(asset.size ? out.data() : &empty);
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &decoded, dest);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    out.clear();
    return false;
  }
  return true;
}

std::optional<ResolvedAsset> resolve_asset(std::string_view url) {
  const EmbeddedAsset* asset = lookup_asset(url);
  if (asset == nullptr) return std::nullopt;
  // The type comes from the entry's path, not from the URL: "/folder" answered by "/folder.html"
  // is text/html.
  ResolvedAsset resolved{asset->path, content_type_for(asset->path), {}};
  if (!decompress_asset(*asset, resolved.body)) return std::nullopt;
  return resolved;
}

}  // namespace kestrova::embedded_assets
