/*
 * Exports a selection that has a cloud id, by one of three routes tried in a fixed order: download
 * folder, watermark, then a plain service command. The watermark route renders into a temporary
 * directory, streams the resulting manifest line by line, and uploads each rendered image through
 * save_onedrive_output. Item failures are gathered while the stream goes on and turn into one
 * error at the end, before a collection's videos are submitted. Without a cloud id the answer is
 * an empty optional, which is not an error.
 */
#include "onedrive/onedrive_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exports/media_exports.h"
#include "onedrive/cloud_commands.h"
#include "onedrive/cloud_routing.h"
#include "onedrive/outputs.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Bounds the memory one manifest line can take, 1,048,576 bytes, since a line is collected whole
// before it is handed on.
constexpr std::size_t kMaxManifestLine = std::size_t{1} << 20;

// errno is copied before anything else here, because building the error makes library calls that
// may overwrite it.
ContextError export_os_failure(std::string context) {
  const int code = errno;
  return ContextError::io(IoKind::Other, code, std::strerror(code)).context(std::move(context));
}

// Removes the temporary root and everything below it however the export ends.
struct RemoveOnExit {
  fs::path root;
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice, and the second close could hit a file opened in between. A
// negative value from a failed open is held but not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Calls `line` for each line of the file, read through one 8 KiB buffer.
template <typename OnLine>
Outcome<void> for_each_manifest_line(const std::string& path, OnLine&& line) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return export_os_failure("failed to open the export manifest");
  char buffer[kManifestReadBuffer];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return export_os_failure("failed to read the export manifest");
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      // Without a newline find gives npos, so substr takes the rest of the chunk. With reads "ab"
      // and "c\nd", pending grows to "ab", then "abc" is handed on and "d" waits for the next
      // read.
      pending.append(chunk.substr(0, newline));
      if (pending.size() > kMaxManifestLine) return ContextError("Export manifest line is too long");
      if (newline == std::string_view::npos) break;
      // An error from the callback ends the reading at once, so a callback that wants to go on
      // after a bad item must return success.
      if (auto handled = line(pending); !handled.ok()) return handled;
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line that lacks its newline is still delivered; a file ending in a newline leaves
  // pending empty and adds no extra call.
  if (!pending.empty()) return line(pending);
  return {};
}

Outcome<std::string> read_rendered_image(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return export_os_failure("failed to open the watermarked image");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return export_os_failure("failed to read the watermarked image's metadata");
  // Checked before reading, so an oversized rendering never enters memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxOutputBytes) return ContextError("Watermarked image exceeds 20 MiB");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so it repeats until the size seen by fstat is
  // reached. If the file has shrunk meanwhile, read returns 0 and the resize below drops the
  // unread zero bytes.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return export_os_failure("failed to read the watermarked image");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Renders all images first, then uploads them one at a time. An item that fails to render or
// upload is recorded and skipped, while an unreadable manifest or an unparsable line ends the
// export immediately.
Outcome<json> export_with_watermark(db::Db& db, const fs::path& library_dir, const std::string& kind,
                                    std::int64_t legacy_id, const std::string& cloud_id,
                                    const watermarks::Watermark& watermark) {
  const fs::path root = onedrive_export_root(next_onedrive_uuid());
  // 0700: the rendered pictures are the user's own, and the temporary directory is shared.
  if (::mkdir(root.c_str(), 0700) != 0) return export_os_failure("failed to create the temporary export folder");
  // Declared only after mkdir succeeded, so a path that already existed is not deleted by this
  // export.
  RemoveOnExit cleanup{root};

  auto exported = media_exports::export_selection(
      db, library_dir, media_exports::ExportRequest{kind, legacy_id, watermark, std::nullopt, root, true});
  if (!exported.ok()) return std::move(exported).error();

  std::size_t uploaded = 0;
  std::vector<std::string> failures;
  auto read = for_each_manifest_line(exported->manifest_path, [&](const std::string& line) -> Outcome<void> {
    auto item = media_exports::parse_export_item(line);
    if (!item.ok()) return std::move(item).error();
    if (!item->output_path) {
      failures.push_back(item->error.value_or("Export failed"));
      return {};
    }
    auto bytes = read_rendered_image(*item->output_path);
    Outcome<json> saved = bytes.ok() ? save_onedrive_output(library_dir, item->asset_id, "watermark", "",
                                                            bytes.value(), next_onedrive_uuid())
                                     : Outcome<json>(std::move(bytes).error());
    if (saved.ok()) {
      ++uploaded;
    } else {
      failures.push_back(fmt::format("{}: {}", item->filename, saved.error().message()));
    }
    return {};
  });
  if (!read.ok()) return std::move(read).error();
  // Returning here keeps the video command from being submitted for a collection whose images were
  // exported only in part.
  if (!failures.empty()) return ContextError(export_failure_text(uploaded, failures));

  if (kind == "collection") {
    auto videos = collection_has_videos(db, legacy_id);
    if (!videos.ok()) return std::move(videos).error();
    if (videos.value()) {
      return submit_cloud_command(db, "media.export",
                                  json{{"media_type", "video"}, {"selection_id", cloud_id}, {"selection_type", kind}},
                                  next_onedrive_uuid());
    }
  }
  // The failed count can be a constant, because a non-empty failure list has already returned an
  // error above.
  return json{{"destination", kOneDriveExportDestination}, {"exported", uploaded}, {"failed", 0}};
}

}  // namespace

fs::path onedrive_export_root(const std::string& uuid) {
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return temporary / ("zelm-output-" + uuid);
}

// The count covers all failures though at most three are quoted: 2 uploads and failures a, b, c, d
// give "2 exported; 4 failed: a; b; c".
std::string export_failure_text(std::size_t exported, const std::vector<std::string>& failures) {
  std::string details;
  for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
    if (i > 0) details += "; ";
    details += failures[i];
  }
  return fmt::format("{} exported; {} failed: {}", exported, failures.size(), details);
}

Outcome<bool> collection_has_videos(db::Db& db, std::int64_t collection_id) {
  try {
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM collection_videos WHERE collection_id=?1)", collection_id)
               .value_or(0) == 1;
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

Outcome<std::optional<json>> export_onedrive_selection(db::Db& db, const fs::path& library_dir, const std::string& kind,
                                                       std::int64_t legacy_id,
                                                       const std::optional<watermarks::Watermark>& watermark,
                                                       const std::optional<std::string>& download_directory) {
  auto cloud_id = cloud_entity_id_for_legacy(db, kind, legacy_id);
  if (!cloud_id.ok()) return std::move(cloud_id).error();
  if (!cloud_id.value()) return std::optional<json>{};

  // A download folder wins over the watermark route when both are given; the watermark is then
  // passed along in the local export's request.
  if (download_directory) {
    auto exported = media_exports::export_selection(
        db, library_dir,
        media_exports::ExportRequest{kind, legacy_id, watermark, std::nullopt, fs::path(*download_directory), false});
    if (!exported.ok()) return std::move(exported).error();
    return std::optional<json>(json(media_exports::to_json(exported.value())));
  }
  if (watermark) {
    auto result = export_with_watermark(db, library_dir, kind, legacy_id, *cloud_id.value(), *watermark);
    if (!result.ok()) return std::move(result).error();
    return std::optional<json>(std::move(result).value());
  }
  auto submitted = submit_cloud_command(db, "media.export",
                                        json{{"selection_id", *cloud_id.value()}, {"selection_type", kind}},
                                        next_onedrive_uuid());
  if (!submitted.ok()) return std::move(submitted).error();
  return std::optional<json>(std::move(submitted).value());
}

}  // namespace kestrova::onedrive
