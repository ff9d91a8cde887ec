// The test host's /__events stream, read on a thread of its own so that each event is stamped when
// it arrives rather than when the test gets round to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include "support/host_process.h"

namespace kestrova::test {

class HostEvents {
 public:
  struct Event {
    std::chrono::steady_clock::time_point at;
    std::string name;
    std::string data;  // the "data:" line's text
  };

  // Returns once the stream is open: from then on the host misses nothing for this reader.
  explicit HostEvents(const HostProcess& host);
  ~HostEvents();
  HostEvents(const HostEvents&) = delete;
  HostEvents& operator=(const HostEvents&) = delete;

  std::size_t count(const std::string& name);
  // Waits until `done` holds for the events so far, or the limit passes; returns them.
  std::vector<Event> wait(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit);

 private:
  void read();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::thread reader_;
};

}  // namespace kestrova::test
