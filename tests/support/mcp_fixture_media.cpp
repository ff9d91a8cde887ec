// Kept apart from mcp_fixture.cpp, which the fuzz targets build without the image fixtures.
#include <stdexcept>
#include <string>

#include "library/db.h"
#include "support/mcp_fixture.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"

namespace kestrova::test {

// Leaves one folder, one image and one video row in an existing or new data.db, with the files
// that those rows name on disk.
void add_mcp_fixture_media(const std::filesystem::path& library_dir) {
  const std::filesystem::path media = library_dir / "media";
  // This also creates library_dir when it is absent, so data.db has a directory to be opened in.
  std::filesystem::create_directories(media);
  write_jpeg(media / "photo.jpg", noise_image(64, 48, 3));
  // The clip is 4096 equal bytes with no video stream, so its duration and its still are supplied
  // below.
  write_file_bytes(media / "clip.mp4", std::vector<std::uint8_t>(4096, 0x42));
  auto opened = db::initialize_database(library_dir / "data.db");
  if (!opened) throw std::runtime_error("cannot open the fixture library: " + opened.error().display_message);
  db::Db& db = *opened;
  db.execute("INSERT INTO folders (path) VALUES (?1)", media.string());
  const std::int64_t folder = db.last_insert_rowid();
  db.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h1', 1, 1)",
             (media / "photo.jpg").string(), folder);
  db.execute(
      "INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration) "
      "VALUES (?1, ?2, 'h2', 1, 1, 7)",
      (media / "clip.mp4").string(), folder);
  std::filesystem::create_directories(library_dir / "thumbnails");
  // The last rowid is still the videos row's, so video 1 gets video_1.jpg; another insert in
  // between would misname the still.
  write_jpeg(library_dir / "thumbnails" / ("video_" + std::to_string(db.last_insert_rowid()) + ".jpg"),
             noise_image(32, 18, 3));
  if (!db::close_database(std::move(opened).value())) throw std::runtime_error("cannot close the fixture library");
}

}  // namespace kestrova::test
