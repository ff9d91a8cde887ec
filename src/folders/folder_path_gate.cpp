/*
 * Coordinates work that holds a folder with changes of that folder's path, through per-folder
 * counters under one mutex. A change does not keep new holds out: it announces itself, waits a
 * limited time, and leaves holders to ask path_changing. Each begin_change needs its end_change,
 * even after the wait ran out, or the folder stays marked as changing.
 */
#include "folders/folder_path_gate.h"

namespace kestrova::folders {

FolderPathGate::Hold::Hold(FolderPathGate& gate, std::int64_t folder_id) : gate_(gate), folder_id_(folder_id) {
  std::lock_guard lock(gate_.mutex_);
  Folder& folder = gate_.folders_[folder_id_];
  ++folder.holds;
  if (folder.changes > 0) folder.held_during_change = true;
  generation_ = folder.generation;
}

FolderPathGate::Hold::~Hold() {
  {
    std::lock_guard lock(gate_.mutex_);
    auto it = gate_.folders_.find(folder_id_);
    if (it != gate_.folders_.end()) --it->second.holds;
  }
  // Changes of different folders wait on this one condition variable, so waking a single waiter
  // could miss the right one.
  gate_.released_.notify_all();
}

bool FolderPathGate::Hold::path_changing() const {
  std::lock_guard lock(gate_.mutex_);
  auto it = gate_.folders_.find(folder_id_);
  // The generation reveals a change already over: a hold taken at 3 still answers true once
  // end_change has made it 4.
  return it != gate_.folders_.end() && (it->second.changes > 0 || it->second.generation != generation_);
}

bool FolderPathGate::begin_change(std::int64_t folder_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  Folder& folder = folders_[folder_id];
  ++folder.changes;
  if (folder.holds > 0) folder.held_during_change = true;
  // std::map keeps the entry's address while other folders come and go.
  released_.wait_for(lock, limit, [&] { return folder.holds == 0; });
  return folder.held_during_change;
}

void FolderPathGate::end_change(std::int64_t folder_id, bool changed) {
  std::lock_guard lock(mutex_);
  Folder& folder = folders_[folder_id];
  if (folder.changes > 0) --folder.changes;
  if (changed) ++folder.generation;
  if (folder.changes == 0) folder.held_during_change = false;
}

bool FolderPathGate::change_begun(std::int64_t folder_id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(folder_id);
  return it != folders_.end() && it->second.changes > 0;
}

}  // namespace kestrova::folders
