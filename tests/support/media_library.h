// A small library for media-access tests: a library directory with its database, one media
// folder, and rows inserted through the database API (the insert triggers give every row its
// media source and asset, as in a real library).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "library/db.h"
#include "media/imaging.h"
#include "support/paths.h"

namespace kestrova::test {

class MediaLibrary {
 public:
  MediaLibrary();
  const std::filesystem::path& library_dir() const { return library_dir_; }
  const std::filesystem::path& media_dir() const { return media_dir_; }
  db::Db& db() { return db_; }

  std::int64_t add_folder(const std::filesystem::path& path);
  std::int64_t add_image(std::int64_t folder_id, const std::string& path, std::int64_t created_at,
                         std::int64_t modified_at);
  std::int64_t add_video(std::int64_t folder_id, const std::string& path, std::int64_t created_at,
                         std::int64_t modified_at);
  std::string asset_of_image(std::int64_t image_id);
  std::string asset_of_video(std::int64_t video_id);
  std::string device_id();

 private:
  TempDir temp_;
  std::filesystem::path library_dir_;
  std::filesystem::path media_dir_;
  db::Db db_;
};

// A picture of deterministic noise (incompressible enough for size tests).
imaging::Image noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint32_t seed = 1);
void write_jpeg(const std::filesystem::path& path, const imaging::Image& image, int quality = 90);
void write_png(const std::filesystem::path& path, const imaging::Image& image);

}  // namespace kestrova::test
