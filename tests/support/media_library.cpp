/*
 * Builds a scratch library whose database and media folder live under one temporary directory, and
 * makes the pictures that tests put there. Tests add a folder first, pass its id to the image and
 * video inserts, and then look up the asset ids that belong to the returned row ids. The image
 * writers encode in memory and touch the disk only when encoding succeeds.
 */
#include "support/media_library.h"

#include <stdexcept>

#include "support/media_fixtures.h"

namespace kestrova::test {
namespace fs = std::filesystem;

namespace {
db::Db open_fresh(const fs::path& library_dir) {
  fs::create_directories(library_dir);
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) throw std::runtime_error("cannot open the test library: " + opened.error().display_message);
  return std::move(opened.value());
}
}  // namespace

// Members are initialised in declaration order, so both paths exist before open_fresh uses one,
// and the database closes before temp_ deletes the directory.
MediaLibrary::MediaLibrary()
    : temp_("kestrova-media"),
      library_dir_(temp_.path() / "library"),
      media_dir_(temp_.path() / "media"),
      db_(open_fresh(library_dir_)) {
  fs::create_directories(media_dir_);
  fs::create_directories(library_dir_ / "thumbnails");
}

std::int64_t MediaLibrary::add_folder(const fs::path& path) {
  db_.execute("INSERT INTO folders (path) VALUES (?1)", path.string());
  // SQLite restores this value when a trigger ends, so it is the folder's id even if triggers
  // insert rows elsewhere.
  return db_.last_insert_rowid();
}

std::int64_t MediaLibrary::add_image(std::int64_t folder_id, const std::string& path, std::int64_t created_at,
                                     std::int64_t modified_at) {
  // Every image gets the same hash 'h', so tests must tell rows apart by path or id.
  db_.execute(
      "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?4)",
      path, folder_id, created_at, modified_at);
  return db_.last_insert_rowid();
}

std::int64_t MediaLibrary::add_video(std::int64_t folder_id, const std::string& path, std::int64_t created_at,
                                     std::int64_t modified_at) {
  db_.execute(
      "INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration) "
      "VALUES (?1, ?2, 'h', ?3, ?4, 7)",
      path, folder_id, created_at, modified_at);
  return db_.last_insert_rowid();
}

std::string MediaLibrary::asset_of_image(std::int64_t image_id) {
  return db_.query_text("SELECT id FROM media_assets WHERE legacy_image_id = ?1", image_id).value();
}

std::string MediaLibrary::asset_of_video(std::int64_t video_id) {
  return db_.query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1", video_id).value();
}

std::string MediaLibrary::device_id() {
  return db_.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'").value();
}

imaging::Image noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint32_t seed) {
  imaging::Image image{width, height, channels, {}};
  // Widening width first keeps the product from wrapping at 32 bits; 64 by 48 with 3 channels
  // gives 9216 bytes.
  image.pixels.resize(std::size_t{width} * height * channels);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& p : image.pixels) {
    // A linear congruential step that relies on unsigned wraparound. The top byte is kept because
    // the low bits repeat after short periods. With seed 0 the state goes from 1 to 1015568748,
    // and the first byte is 60.
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  if (channels == 4) {
    // Bytes 3, 7, 11 and so on are the fourth channel, set to a constant half value in place of
    // noise.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 128;
  }
  return image;
}

void write_jpeg(const fs::path& path, const imaging::Image& image, int quality) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!imaging::encode_jpeg(image, quality, bytes, error)) throw std::runtime_error(error);
  write_file_bytes(path, bytes);
}

void write_png(const fs::path& path, const imaging::Image& image) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!imaging::encode_png(image, bytes, error)) throw std::runtime_error(error);
  write_file_bytes(path, bytes);
}

}  // namespace kestrova::test
