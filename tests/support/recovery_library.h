// A library for recovery tests: one media folder with real files behind image and video rows,
// dependent rows of every kind a deletion takes along (vectors included), and a dump of the
// tables a deletion and a restore touch, for before/after comparisons.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/media_library.h"

namespace kestrova::test {

class RecoveryLibrary : public MediaLibrary {
 public:
  RecoveryLibrary();
  std::int64_t folder_id() const { return folder_id_; }
  std::filesystem::path folder() const { return media_dir(); }

  // Writes `content` to folder()/name and inserts its image row with organisation rows: an
  // image vector, a face detection with its label, a collection and a group membership.
  std::int64_t add_image_file(const std::string& name, const std::string& content, bool favorite = false);
  std::int64_t add_video_file(const std::string& name, const std::string& content);
  std::string asset_of_path(const std::string& name);
  std::filesystem::path path_of(const std::string& name) const { return media_dir() / name; }

  // Gives image `id` a reimagine whose prompt makes its restore text exactly `bytes` long.
  void pad_restore_sql(std::int64_t image_id, std::size_t bytes);

  // Every row of the tables a deletion removes and a restore recreates, plus the folder counts
  // and the asset rows without their bookkeeping columns (revision, updated_at).
  std::string dump();

 private:
  std::int64_t folder_id_ = 0;
  std::int64_t collection_id_ = 0;
  std::int64_t group_id_ = 0;
  std::int64_t face_id_ = 0;
};

// A 4608-byte vector blob whose floats depend on `seed`.
std::vector<std::uint8_t> test_vector(int seed);
std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, const std::string& text);

// "<ok>" for a success, else the error's message, so a failed expectation prints the error.
std::string failure_of(const auto& outcome) { return outcome ? std::string("<ok>") : outcome.error().message(); }
// "<ok>" when `f` returns, else the message of what it threw.
std::string thrown(const std::function<void()>& f);

}  // namespace kestrova::test
