// The built front end, compiled into the executable: every file of frontend/dist as a Brotli
// body under its URL path, found through a perfect hash computed at build time
// (scripts/embed_assets.mjs), so nothing is built at start-up and finding an entry allocates
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::embedded_assets {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-3f2a.js", …
  std::string_view compressed;  // a Brotli stream (RFC 7932) of the file's bytes
  std::size_t size = 0;         // the file's size once decompressed
};

struct AssetDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// Hash and displace: a path's bucket picks a displacement pair, which places it in exactly one
// slot of `entries`; a lookup is one hash and one key comparison.
struct EmbeddedAssetMap {
  std::uint64_t key = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const EmbeddedAsset> entries;
  // "'sha256-<base64>'" of every script, for a content-security policy that wants them.
  std::span<const std::string_view> script_hashes;
};

// Defined in the generated source; constant-initialised.
const EmbeddedAssetMap& embedded_asset_map();

// The build-time hash of a path under a key; scripts/embed_assets.mjs computes the same.
std::uint64_t asset_path_hash(std::string_view path, std::uint64_t key);

// The entry stored under exactly this path (leading "/" included), or null.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The entry a request of the web view resolves to, or null when even "/index.html" is missing.
// The query and fragment are ignored; one trailing "/" is dropped and the path percent-decoded;
// the empty path is "index.html"; a path not in the table is tried with ".html", then with
// "/index.html", and otherwise the home page is served. Accepts a bare path or a whole URL
// ("kestrova-app://localhost/folder?id=3"). Allocates nothing.
const EmbeddedAsset* lookup_asset(std::string_view url);

// ".html" text/html, ".txt" text/plain, ".js" text/javascript, ".css" text/css,
// ".svg" image/svg+xml; the few other kinds a front-end build emits by their usual types.
std::string_view content_type_for(std::string_view path);

struct ResolvedAsset {
  std::string_view path;
  std::string_view content_type;
  std::string body;
};

// lookup_asset, then the entry decompressed. Nothing when nothing resolves or the body is corrupt.
std::optional<ResolvedAsset> resolve_asset(std::string_view url);

// Decompresses one entry; false when its body is not a valid Brotli stream of its size.
bool decompress_asset(const EmbeddedAsset& asset, std::string& out);

}  // namespace kestrova::embedded_assets
