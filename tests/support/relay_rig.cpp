/*
 * Runs media_relay_task inside the test process against a fake cloud. The constructor saves the
 * process-wide timings and prepares key, folder and settings; launch() spawns the task and the
 * threads that drive it; stop() cancels and joins them, after which the destructor puts the saved
 * timings back.
 */
#include "support/relay_rig.h"

#include <fstream>
#include <stdexcept>

#include <boost/asio.hpp>

#include "cloud/api.h"

namespace kestrova::test {
namespace asio = boost::asio;

RelayRig::RelayRig(media_relay::RelayTimings timings) : saved_timings_(media_relay::relay_timings()) {
  media_relay::set_relay_timings(timings);
  env.cloud.accept_app_key(kKey);
  if (auto stored = api::store_app_key(kKey); !stored.ok()) {
    throw std::runtime_error("cannot store the rig's developer key: " + stored.error().message());
  }
  folder = lib.add_folder(lib.media_dir());
  device = lib.device_id();
  lib.db().execute(
      "INSERT INTO app_settings (key, value) VALUES ('cloud_sync_enabled', 'true'), "
      "('remote_media_access_enabled', 'true') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
}

RelayRig::~RelayRig() {
  stop();
  media_relay::set_relay_access(false);
  media_relay::set_relay_timings(saved_timings_);
}

bool RelayRig::start(media_relay::RelayEnvironment environment) {
  launch(std::move(environment));
  return relay().wait_for_sessions(device, 1, std::chrono::seconds(20));
}

void RelayRig::launch(media_relay::RelayEnvironment environment) {
  environment.library_dir = lib.library_dir();
  environment.blocking = &blocking_;
  started_ = true;
  auto strand = asio::make_strand(io_.get_executor());
  // Spawned before the threads start, because run() returns at once on an io_context without work.
  // The strand keeps the task's steps from overlapping on the two threads.
  asio::co_spawn(strand, media_relay::media_relay_task(token_, std::move(environment)), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

void RelayRig::stop() {
  if (!started_) return;
  started_ = false;
  token_.cancel();
  // The task ends at its next wait once cancelled; the io_context runs out of work after it.
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Joined after the threads, as the task may hand it work until it ends.
  blocking_.join();
}

std::string RelayRig::add_file(const std::string& name, std::string_view bytes) {
  const auto path = lib.media_dir() / name;
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the row is added.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return lib.asset_of_image(lib.add_image(folder, path.string(), 1'700'000'000, 1'700'000'000));
}

}  // namespace kestrova::test
