// The Photos library's entry points: the action dispatcher behind the command
// `apple_photos_request`, the periodic source check, the queue's Photos services and the
// installation of the scheme and media hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/runtime.h"
#include "folders/library_services.h"

namespace kestrova::photos {

// "status", "authorize", "albums", "add", "sync", "playback", "playback_close"; throws PhotosError.
nlohmann::json dispatch_apple_photos_action(const std::filesystem::path& library_dir, const std::string& action,
                                            const nlohmann::json& args, PersistentQueueHandle* queue);

// apple_photos_request.
void register_photos_commands(CommandBodies& bodies);

// Every `interval` (first after one interval) queues a scan of every Photos source until the
// token fires.
BackgroundLoop apple_photos_check_task(std::chrono::milliseconds interval = std::chrono::seconds(300));

// The queue's Photos services: the real scan with the queue's cancellation.
std::shared_ptr<library_services::PhotosServices> make_photos_services(const std::filesystem::path& library_dir);

// The `zelm-photos` scheme, the media readers' Photos hooks and the original resolver.
void install_photos_media_hooks();

}  // namespace kestrova::photos
