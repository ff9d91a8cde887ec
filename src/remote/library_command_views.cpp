#include "remote/library_command_views.h"

#include <string>

#include "remote/library_command_readers.h"

namespace kestrova::remote {

nlohmann::json inspect_library(db::Db&, const nlohmann::json& payload) {
  std::string view = "structure";
  if (const auto* raw = member(payload, "view"); raw && raw->is_string()) view = raw->get<std::string>();
  if (view != "structure" && view != "duplicates" && view != "face_candidates")
    throw CommandFailure("unsupported library inspection view " + view);
  // The views are not built yet; say so rather than answer an empty library.
  throw CommandFailure("library inspection view " + view + " is not available yet");
}

}  // namespace kestrova::remote
