// The one place a folder's path may change while its scans run. A scan (or a file-change batch)
// reads the folder's path once and writes rows under it for as long as it runs; a path changed
// underneath it would leave those rows at a place where no file is. So every such run holds the
// folder's gate from before it reads the path until it has written its last row, and a path
// change waits until no run holds it. A run learns of a waiting change at its next check and
// stops without writing anything further; the change then re-points the rows and queues the
// folder's next scan, which reads the new path.
//
// The change does not wait forever for a run stuck on a file (a hung network share): after its
// limit it goes on, and the run, told at its next check that the folder moved on, still stops.
// A row written between that check and the stop lies outside the folder's root, where the next
// scan finds it and removes or moves it.
//
// Thread use: any thread; every member function takes the gate's own lock for a moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace kestrova::folders {

class FolderPathGate {
 public:
  // A run of one folder that reads its path and writes rows under it. Released when destroyed.
  class Hold {
   public:
    Hold(FolderPathGate& gate, std::int64_t folder_id);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // True once a change of the folder's path waits or has happened since the hold began: the
    // run must write nothing more and end.
    bool path_changing() const;

   private:
    FolderPathGate& gate_;
    std::int64_t folder_id_;
    std::uint64_t generation_;
  };

  // Marks a change of the folder's path as waiting and waits until no run holds the folder, or
  // until `limit` has passed. True when a run held the folder meanwhile (its work was stopped and
  // is to be done again).
  bool begin_change(std::int64_t folder_id, std::chrono::milliseconds limit);
  // Ends a change begun with begin_change. `changed`: the stored path is another now, so runs
  // still going (past a limit) must stop for good.
  void end_change(std::int64_t folder_id, bool changed);
  // Whether a change of the folder's path has begun and not ended.
  bool change_begun(std::int64_t folder_id) const;

 private:
  struct Folder {
    int holds = 0;
    int changes = 0;              // changes begun and not ended
    std::uint64_t generation = 0;  // paths changed
    bool held_during_change = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::int64_t, Folder> folders_;
};

}  // namespace kestrova::folders
