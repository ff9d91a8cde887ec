// The one way the application gets the bytes of a OneDrive asset onto this computer: a lease on
// a valid cache file, or a download of the variant from the index service into a transient file
// of the cache directory that is checked against the variant's limit and the asset's
// fingerprint, made a small JPEG when it is a preview, and kept when the cache policy keeps it.
//
// The road of one fetch: a hit of a preview or an original is looked up and leased under the
// source's policy lock alone (shared with other lookups), so hits never queue for a download slot.
// Otherwise: its locks ("playback-cache" for playback, polled so a cancelled viewer stops waiting;
// then "asset:{id}:{variant}") → the lookup again under the source's policy lock → the download
// into "tmp-v2-{uuid}.{ext}" (exclusive create, shared flock, one 256 KiB buffer, written back and
// dropped from the page cache as it goes) → (preview) re-encoding → the fingerprint check and the
// commit (rename and row) under the policy lock → a lease. Until the row is committed the transient lease owns the file, so every failure
// leaves nothing behind; a crash leaves a transient the sweep removes a minute later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context_error.h"
#include "onedrive/cloud_media_cache.h"

namespace kestrova::onedrive {

inline constexpr std::uint64_t kPreviewDownloadLimit = 5242880;
inline constexpr std::uint64_t kOriginalDownloadLimit = 2147483648;
inline constexpr std::uint64_t kPlaybackDownloadLimit = 5368709120;
inline constexpr std::size_t kCloudMediaBufferSize = 262144;

// (bytes so far, expected total or none) → success, or the error that aborts the fetch.
using CloudMediaProgress = std::function<Outcome<void>(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;
Outcome<void> ignore_progress(std::uint64_t, std::optional<std::uint64_t>);

// Up to `size` bytes of the body; 0 at its end.
using BodyReader = std::function<Outcome<std::size_t>(char* buffer, std::size_t size)>;

// The extension of a record's file name when it has 1 to 9 ASCII letters or digits, else "media".
std::string cloud_media_extension(std::string_view filename);
// SHA-256 (lowercase hex) of "{asset_id}\n{variant}\n{fingerprint}", a dot and the extension.
std::string cloud_media_cache_name(std::string_view asset_id, std::string_view variant, std::string_view fingerprint,
                                   std::string_view extension);
// "Content-Length" as an unsigned number (an optional "+" and decimal digits that fit); else none.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& header);

// Copies the body to `fd` through one 256 KiB buffer, calling `progress` before every read.
// "Cloud media exceeds the download limit" past `limit`; "Cloud media download is incomplete"
// for an empty body or a count other than `total`.
Outcome<std::uint64_t> copy_cloud_media_stream(const BodyReader& body, int fd, std::optional<std::uint64_t> total,
                                               std::uint64_t limit, const CloudMediaProgress& progress);

// `variant` is "preview", "original" or "playback" (else "Invalid media variant").
Outcome<MediaFileLease> fetch_cloud_media(const std::filesystem::path& library_dir, const std::string& asset_id,
                                          const std::string& variant, const CloudMediaProgress& progress);

// Fetches the newest retained original that is missing from the cache and still fits its
// source's limit; false when there is none.
Outcome<bool> prefetch_retained_originals(const std::filesystem::path& library_dir);

}  // namespace kestrova::onedrive
