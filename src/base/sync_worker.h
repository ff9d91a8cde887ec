// The handle of the cloud sync worker that commands and the runtime hold. This build has no sync
// worker yet (cloud sync is not part of it): the handle exists so that the commands which take it
// run, and it keeps count of the wake-ups a worker would have received.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrova {

class SyncWorkerHandle {
 public:
  void wake() { wake_requests_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t wake_requests() const { return wake_requests_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> wake_requests_{0};
};

}  // namespace kestrova
