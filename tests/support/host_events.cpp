/*
 * Opens a plain socket to the host, asks for its event stream and turns what arrives into a list
 * of timestamped events. The constructor does the handshake on the caller's thread, then hands the
 * socket and buffer to a reader thread that runs until the stream ends. That thread appends to a
 * list which count and wait read under the same mutex.
 */
#include "support/host_events.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace kestrova::test {

namespace asio = boost::asio;
using asio::ip::tcp;

HostEvents::HostEvents(const HostProcess& host) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
  const std::string request = "GET /__events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                              "\r\nAuthorization: Bearer " + host.token() + "\r\nAccept: text/event-stream\r\n\r\n";
  asio::write(socket_, asio::buffer(request));
  asio::read_until(socket_, buffer_, ": connected\n\n");
  buffer_.consume(buffer_.size());
  // Started last, because from here on the reader thread uses the buffer without a lock.
  reader_ = std::thread([this] { read(); });
}

HostEvents::~HostEvents() {
  ::shutdown(socket_.native_handle(), SHUT_RDWR);  // ends the blocked read
  reader_.join();
}

std::size_t HostEvents::count(const std::string& name) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

// `done` runs with the mutex held, so it must not call count or wait on the same object. Running
// out of time is not reported: the caller has to check the returned copy.
std::vector<HostEvents::Event> HostEvents::wait(const std::function<bool(const std::vector<Event>&)>& done,
                                                std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done(events_) || std::chrono::steady_clock::now() > until) return events_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostEvents::read() {
  boost::system::error_code ec;
  for (;;) {
    asio::read_until(socket_, buffer_, "\n\n", ec);
    if (ec) return;
    const std::string all(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    const std::size_t end = all.find("\n\n") + 2;
    // One read can bring in several events, so only the first is consumed and the rest stay for
    // the next round.
    buffer_.consume(end);
    const std::string item = all.substr(0, end - 2);
    constexpr std::string_view kEvent = "event: ";
    if (item.rfind(kEvent, 0) != 0) continue;
    const std::size_t line_end = item.find('\n');
    // For "event: tick\ndata: 5", line_end is 11, so the name is the 4 characters from offset 7
    // and the data starts at 18.
    Event event{std::chrono::steady_clock::now(), item.substr(kEvent.size(), line_end - kEvent.size()), ""};
    constexpr std::string_view kData = "data: ";
    if (line_end != std::string::npos && item.compare(line_end + 1, kData.size(), kData) == 0) {
      event.data = item.substr(line_end + 1 + kData.size());
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
}

}  // namespace kestrova::test
