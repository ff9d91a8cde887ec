// What the generated-image commands and the exports hand to the OneDrive library: its generated
// outputs (listed, hidden and uploaded through the service) and the export of a selection that is
// a OneDrive replica row. The OneDrive subsystem installs the implementation at start-up; until
// then (and in a build without it) there is none, and the callers answer "not available".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "exports/reimagine.h"
#include "exports/watermarks.h"
#include "library/db.h"

namespace kestrova::exports {

class OneDriveRoute {
 public:
  virtual ~OneDriveRoute() = default;
  virtual Outcome<std::vector<reimagine::ImageReimagines>> list_onedrive_outputs(db::Db& db,
                                                                                 const std::string& source_id) = 0;
  virtual Outcome<void> hide_onedrive_output(db::Db& db, std::int32_t output_id) = 0;
  // The service's reply; its "asset_id" and "filename" name the stored output.
  virtual Outcome<nlohmann::json> save_onedrive_output(const std::filesystem::path& library_dir,
                                                       const std::string& origin_asset_id, const std::string& purpose,
                                                       const std::string& prompt, std::string_view image,
                                                       const std::string& request_id) = 0;
  // None: the selection is not a OneDrive one and the caller exports it locally.
  virtual Outcome<std::optional<nlohmann::json>> export_onedrive_selection(
      db::Db& db, const std::filesystem::path& library_dir, const std::string& kind, std::int64_t legacy_id,
      const std::optional<watermarks::Watermark>& watermark, const std::optional<std::string>& download_directory) = 0;
};

void set_onedrive_route(std::shared_ptr<OneDriveRoute> route);
// Null while no OneDrive subsystem is installed.
std::shared_ptr<OneDriveRoute> onedrive_route();

}  // namespace kestrova::exports
