/*
 * Connects the library runtime to the persistent queue by filling three hooks: one starts the
 * queue, one lists the folders, and one submits a scan for a folder and then watches it. The last
 * relies on app.queue being set.
 */
#include "folders/queue_runtime_hooks.h"

#include "folders/folders.h"
#include "folders/queue.h"

namespace kestrova::queue {

void install_queue_runtime_hooks(RuntimeHooks& hooks, LibraryServicesFactory services_for) {
  hooks.start_persistent_queue = [services_for](AppServices& app, kestrova::CancellationToken token, TaskTracker tracker,
                                    bool) -> std::shared_ptr<PersistentQueueHandle> {
    PersistentQueueHandle::ExternalTracker external{[tracker]() mutable { return tracker.enter(); },
                                                    [tracker]() mutable { tracker.leave(); }};
    auto queue = PersistentQueueHandle::start(app.events, services_for(app.library_dir),
                                              QueueTimings{}, std::move(external));
    // The cancel callback holds a weak pointer, so the token does not keep the queue alive; if the
    // queue is already gone, cancelling does nothing.
    std::weak_ptr<PersistentQueueHandle> weak = queue;
    token.on_cancel([weak] {
      if (auto q = weak.lock()) q->request_stop();
    });
    return queue;
  };
  hooks.list_folders = [](AppServices& app) -> Result<std::vector<RuntimeHooks::FolderToScan>> {
    auto list = folders::list_folders(app.library_dir);
    if (!list) return list.error();
    std::vector<RuntimeHooks::FolderToScan> out;
    for (const auto& f : *list) out.push_back({f.id, folders::folder_display_name(f.path, f.name)});
    return out;
  };
  hooks.scan_and_watch_folder = [](AppServices& app, const RuntimeHooks::FolderToScan& folder) {
    // Without a queue the folder is neither scanned nor watched, and no error is reported.
    if (!app.queue) return;
    app.queue->submit_operation(OperationKind::of(OperationVariant::ScanFolder, folder.id), 1, "Scanning folder",
                                "Full scan of " + folder.display_name);
    folders::watch_folder(*app.queue, folder.id);
  };
}

}  // namespace kestrova::queue
