// Generated ("reimagined") images: the request to the maker's image service, the lossless WebP
// kept in {folder}/_reimagines/{image id}/{uuid}.webp with its `reimagines` row, and the listing
// and deletion of those rows.
//
// The road of one request: load the source row and its folder → decode the picture → prepare
// it (RGB, shorter side 1024, JPEG quality 75, base64) → credential → POST {server}/reimagine →
// decode the generated picture → check the source is still in the library → write the WebP
// under a fresh name → insert the row. A result is never kept for a source that went away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/types.h"
#include "library/db.h"
#include "library/records.h"
#include "media/imaging.h"

namespace kestrova::reimagine {

// The prepared source may have a longer side of at most this many pixels (ten times the 1024 of
// the shorter side); a picture of more extreme shape is refused before anything is sent.
inline constexpr std::uint32_t kMaxPreparedSide = 10240;

struct ReimagineArgs {
  std::string prompt;
  std::string input_image_path;
  std::int32_t image_id = 0;
  bool rewrite = false;
  std::optional<std::string> aspect_ratio;
};

// The size the source is resampled to before it is sent: the shorter side 1024, the other by
// the aspect ratio in single precision (4000 × 3000 → 1365 × 1024).
imaging::Size prepared_size(std::uint32_t width, std::uint32_t height);

// The generated file's path, or the record of the failed step.
Result<std::string> reimagine(const std::filesystem::path& library_dir, const ReimagineArgs& args);

// Removes the generated pictures ({uuid}.webp in `base`/_reimagines/{image id}/) that no
// `reimagines` row names: a request killed between placing its picture and writing its row left
// them. Links are not followed; other files are left alone. Only while nothing of this
// application generates (at the start). Returns how many went.
std::size_t remove_unrecorded_outputs(db::Db& db, const std::vector<std::filesystem::path>& bases);

struct Reimagine {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string prompt;
  std::string image_path;
};

struct ImageReimagines {
  ImageRecord image;
  std::vector<Reimagine> reimagines;
};

nlohmann::ordered_json to_json(const Reimagine& reimagine);
nlohmann::ordered_json to_json(const ImageReimagines& group);

// The generated images of a folder grouped by source image, in the order their rows come.
Result<std::vector<ImageReimagines>> get_reimagines(const std::filesystem::path& library_dir, std::int32_t folder_id);
// Removes the row only; the file stays. An unknown id is no error.
Result<void> delete_reimagine(const std::filesystem::path& library_dir, std::int32_t reimagine_id);

void register_reimagine_commands(CommandBodies& bodies);

}  // namespace kestrova::reimagine
