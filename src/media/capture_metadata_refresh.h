// The capture-metadata refresh of known images and videos: the evidence readers of
// media_metadata behind the folder scan's CaptureMetadataRefresh. The scan calls it for every
// known file; only media whose evidence is missing (never recorded, or the file's hash changed
// since) are read.
#pragma once

#include <memory>

#include "folders/library_services.h"

namespace kestrova::capture_metadata_refresh {

std::shared_ptr<library_services::CaptureMetadataRefresh> make_capture_metadata_refresh();

}  // namespace kestrova::capture_metadata_refresh
