#include "search/search_preparation.h"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/named_thread.h"
#include "library/db.h"
#include "search/browse_pages.h"
#include "search/vector_index.h"

namespace kestrova::search {

namespace {

class Preparer {
 public:
  ~Preparer() { stop(); }

  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // An interrupt stops the statements running when it comes; the build may start another after
    // it, so it is repeated until the thread has let go of its connection.
    while (reading_ != nullptr) {
      sqlite3_interrupt(reading_);
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    // Stopped and joined: a later start (a library opened again in the same process) prepares anew.
    lock.lock();
    thread_ = std::thread();
    stopping_ = false;
  }

  void start(const std::filesystem::path& database) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this, database] { run(database); });
  }

 private:
  // Not at a lowered priority: a first search that comes while this runs waits for its builds.
  void run(const std::filesystem::path& database) {
    set_current_thread_name("zelm-search-prepare");
    try {
      db::Db db = db::open_database_reader(database);
      // Registered for the interrupt only while the connection is this thread's: once parked it
      // may be another caller's.
      struct Reading {
        Preparer& self;
        ~Reading() {
          std::lock_guard lock(self.mutex_);
          self.reading_ = nullptr;
        }
      };
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        reading_ = db.raw();
      }
      const Reading reading{*this};
      make_browse_order(vector_index::catalogue_for(db));
      (void)vector_index::snapshot_for(db);
    } catch (const std::exception& e) {
      // The first search makes what is missing and reports its own failure.
      logging::module_logger("media_search")->info("Search preparation stopped: {}", e.what());
    }
  }

  std::mutex mutex_;
  bool stopping_ = false;
  sqlite3* reading_ = nullptr;
  std::thread thread_;
};

Preparer g_preparer;

}  // namespace

void prepare_in_background(const std::filesystem::path& database) {
  if (vector_index::vector_index_enabled()) g_preparer.start(database);
}

void stop_background_preparation() { g_preparer.stop(); }

}  // namespace kestrova::search
