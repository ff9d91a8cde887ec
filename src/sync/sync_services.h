// The queue's and the settings' view of cloud sync (library_services::SyncServices): scan
// coverage, the capture-metadata refresh, the worker's wake, and the steps of switching sync on.
#pragma once

#include <functional>
#include <memory>

#include "base/sync_worker.h"
#include "folders/library_services.h"

namespace kestrova::sync {

// `worker` is asked on every wake: the services are built before the worker starts.
std::shared_ptr<library_services::SyncServices> make_sync_services(
    std::shared_ptr<library_services::CaptureMetadataRefresh> capture,
    std::function<std::shared_ptr<SyncWorkerHandle>()> worker);

}  // namespace kestrova::sync
