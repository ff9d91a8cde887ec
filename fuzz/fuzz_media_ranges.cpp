// Byte ranges and percent-decoding of the media schemes, served over a tree that holds links in
// and out of the allowed root, a FIFO, a link loop and a directory loop. The input is the Range
// header, a line feed, then the percent-encoded path (relative to the root unless it starts with
// "/"); the first byte's low bit chooses HEAD over GET. Checked: a served answer names a regular
// file inside the root, its slice lies within the file and matches Content-Range, and streaming
// the slice delivers exactly its length. A FIFO that blocked the server would hang the run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "media/media_routes.h"
#include "media/media_schemes.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

const fs::path& media_root() {
  static const fs::path root = [] {
    const fs::path base = fuzz::scratch_dir() / "media";
    const fs::path r = base / "root";
    fs::create_directories(r / "sub");
    fuzz::write_file(r / "a.jpg", std::string(1000, 'a'));
    fuzz::write_file(r / "sub" / "b.mp4", std::string(70000, 'b'));
    fuzz::write_file(r / "empty.txt", "");
    fuzz::write_file(base / "outside.jpg", "secret");
    fs::create_symlink(r / "a.jpg", r / "link-in.jpg");
    fs::create_symlink(base / "outside.jpg", r / "link-out.jpg");
    fs::create_symlink(r / "loop.jpg", r / "loop.jpg");
    fs::create_directory_symlink(r, r / "sub" / "up");
    if (::mkfifo((r / "pipe.mp4").c_str(), 0600) != 0) fuzz::fail("mkfifo");
    return fs::canonical(r);
  }();
  return root;
}

std::string header_value(const media_schemes::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  media_routes::asset_scope().allow(media_root());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto newline = input.find('\n');
  const std::string header(input.substr(0, newline));
  const std::string_view encoded = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  // The parser alone, against sizes at the edges.
  for (std::uint64_t resource : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
    const auto parsed = media_schemes::parse_range(header, resource);
    if (!parsed) continue;
    if (const auto* range = std::get_if<media_schemes::ByteRange>(&*parsed)) {
      if (range->first > range->last || range->last >= resource) fuzz::fail("a range outside the resource: " + header);
    }
  }

  const auto decoded = media_schemes::percent_decode(encoded);
  if (!decoded) return 0;
  media_schemes::Request request;
  request.method = head ? "HEAD" : "GET";
  request.scheme = "asset";
  request.argument = decoded->starts_with('/') ? *decoded : (media_root() / *decoded).string();
  if (!header.empty()) request.range = header;
  const auto response = media_routes::serve(request);
  if (response.status != 200 && response.status != 206) return 0;
  if (!response.file) return 0;

  std::error_code ec;
  const fs::path served = fs::canonical(response.file->path(), ec);
  if (ec) fuzz::fail("a served file that does not resolve: " + response.file->path().string());
  if (!media_schemes::path_is_inside(served, media_root())) fuzz::fail("a file served from outside the root: " + served.string());
  if (!fs::is_regular_file(served)) fuzz::fail("something other than a regular file served: " + served.string());
  const std::uint64_t file_size = fs::file_size(served);
  if (response.offset > file_size || response.length > file_size - response.offset) {
    fuzz::fail("a slice beyond the end of the file");
  }
  if (response.status == 206) {
    const std::string expected = "bytes " + std::to_string(response.offset) + "-" +
                                 std::to_string(response.offset + response.length - 1) + "/" + std::to_string(file_size);
    if (response.length == 0 || header_value(response, "Content-Range") != expected) {
      fuzz::fail("a 206 whose Content-Range is not its slice: " + header_value(response, "Content-Range"));
    }
  } else if (response.offset != 0 || response.length != file_size) {
    fuzz::fail("a 200 that is not the whole file");
  }
  const std::uint64_t streamed =
      media_schemes::stream_file_range(*response.file, response.offset, response.length, [](const char*, std::size_t) { return true; });
  if (streamed != response.length) fuzz::fail("streaming delivered another length than the slice");
  return 0;
}
