// The media relay in this process: media_relay_task on an io_context of its own, against the
// fake index service of a CloudEnv, with a developer key in the account caches and a library
// of one folder whose settings allow remote access.
//
// For what the test host cannot give: timings other than its uniform scale (a credential watch
// that never ticks during a test), a seam around one read, and benchmarks that measure the real
// path without a second process. The relay switch and timings are process-wide: one rig at a
// time, and it restores them when it stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.h"
#include "fake_cloud/relay_endpoints.h"
#include "remote/media_relay.h"
#include "support/cloud_env.h"
#include "support/media_library.h"

namespace kestrova::test {

class RelayRig {
 public:
  static constexpr const char* kKey = "rig-key";

  explicit RelayRig(media_relay::RelayTimings timings = media_relay::RelayTimings{});
  ~RelayRig();
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;

  // Starts the task (the library's settings turn the switch on).
  void launch(media_relay::RelayEnvironment environment = {});
  // launch(), then true once the fake holds an open session.
  bool start(media_relay::RelayEnvironment environment = {});
  // Cancels the task and waits for it to end.
  void stop();

  fake_cloud::RelayHub& relay() { return env.cloud.relay(); }
  // A file of the media folder, indexed as an image of it; its asset id.
  std::string add_file(const std::string& name, std::string_view bytes);

  CloudEnv env;
  MediaLibrary lib;
  std::int64_t folder = 0;
  std::string device;

 private:
  media_relay::RelayTimings saved_timings_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{6};
  std::vector<std::thread> threads_;
  CancellationToken token_;
  bool started_ = false;
};

}  // namespace kestrova::test
