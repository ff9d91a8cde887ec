// Two directory entries exchanged over and over, as a local attacker races a check of a path
// against its use: a directory and a link to somewhere private, swapped so that the same name
// leads to either at any moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace kestrova::test {

class EntrySwapper {
 public:
  // Starts exchanging `a` and `b` (renameat2 RENAME_EXCHANGE) on a thread of its own.
  EntrySwapper(std::filesystem::path a, std::filesystem::path b);
  // Stops and joins; the entries are left as the last exchange made them.
  ~EntrySwapper();
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;

  std::uint64_t swaps() const { return swaps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace kestrova::test
