/*
 * Records the capture evidence of one image or video row when none is stored yet. Both kinds go
 * through the same refresh(), steered by a MediaKind that supplies the SQL, the noun and the
 * evidence reader. A call checks the stored version, makes sure the file opens, reads the file
 * times and the evidence, and then writes in one transaction. The result is empty on success and
 * also when nothing had to be done; otherwise it is the error text.
 */
#include "media/capture_metadata_refresh.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "media/media_files.h"
#include "media/media_metadata.h"

namespace kestrova::capture_metadata_refresh {
namespace {

using media_metadata::CaptureMetadata;

struct MediaKind {
  std::string_view noun;
  const char* version_sql;
  const char* capture_time_sql;
  // The evidence source whose time replaces the row's creation time; a file-system fallback never
  // overwrites a time the indexer stored.
  std::string_view capture_time_source;
  CaptureMetadata (*read)(const std::string& path, int64_t fallback_time);
};

constexpr MediaKind kImage{"image", "SELECT metadata_version FROM media_assets WHERE legacy_image_id = ?1",
                           "UPDATE images SET image_created_at = ?2 WHERE id = ?1", "exif_original",
                           media_metadata::read_capture_metadata};
constexpr MediaKind kVideo{"video", "SELECT metadata_version FROM media_assets WHERE legacy_video_id = ?1",
                           "UPDATE videos SET video_created_at = ?2 WHERE id = ?1", "container_creation",
                           media_metadata::read_video_creation_time};

std::optional<std::string> refresh(db::Db& db, const MediaKind& kind, int64_t id, const std::string& path) {
  try {
    // A version above 0 means evidence is on record, so the file is not touched; no value or 0
    // leads to a read.
    if (auto version = db.query_int64(kind.version_sql, id); version && *version > 0) return std::nullopt;
  } catch (const db::Error& e) {
    return fmt::format("failed to read the metadata version of {} {}: {}", kind.noun, id, e.what());
  }
  // The readers fall back to the file times for anything unreadable; a file that cannot be opened
  // at all is an error, not a file without metadata.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fmt::format("failed to open {}: {}", path, std::strerror(errno));
  ::close(fd);
  const auto times = media_files::read_file_times(path);
  if (!times.ok) return fmt::format("failed to read the file times of {}: {}", path, times.error);
  // The earlier of the two times is the fallback: a copy created on 5 May of a file last modified
  // on 2 May falls back to 2 May.
  const CaptureMetadata evidence = kind.read(path, std::min(times.created, times.modified));
  try {
    // The row's creation time and the evidence share one transaction, so commit() is reached only
    // when neither write has thrown.
    db::Transaction tx(db);
    if (evidence.capture_source == kind.capture_time_source) db.execute(kind.capture_time_sql, id, evidence.captured_at);
    media_metadata::record_capture_metadata(db, kind.noun, id, evidence);
    tx.commit();
  } catch (const db::Error& e) {
    return fmt::format("failed to record the capture metadata of {} {}: {}", kind.noun, id, e.what());
  }
  return std::nullopt;
}

class Refresh final : public library_services::CaptureMetadataRefresh {
 public:
  std::optional<std::string> refresh_image(db::Db& db, const library_services::ImageRecord& image) override {
    return refresh(db, kImage, image.id, image.path);
  }
  std::optional<std::string> refresh_video(db::Db& db, const library_services::VideoRecord& video) override {
    return refresh(db, kVideo, video.id, video.path);
  }
};

}  // namespace

std::shared_ptr<library_services::CaptureMetadataRefresh> make_capture_metadata_refresh() {
  return std::make_shared<Refresh>();
}

}  // namespace kestrova::capture_metadata_refresh
