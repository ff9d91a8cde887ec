// The relay half of the fake index service: WebSocket sessions on /relay/connect/{device} and
// the uploads on /relay/upload/{device}/{request_id} that answer their reads.
//
// A test drives a device's session from its own thread: send_read hands out a fresh request id
// and secret, and the raw-frame, ping, close and stop-reading knobs play a misbehaving server.
// Uploads are read head first, then their body in chunks, so an upload cut short (an abort, a
// killed process) is still recorded, with what arrived and `complete` false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {

struct RelaySessionRecord {
  std::uint64_t id = 0;
  std::string device;
  Headers upgrade_headers;
  std::chrono::steady_clock::time_point opened;
  std::optional<std::chrono::steady_clock::time_point> ended;
  std::size_t pings = 0;               // pings from the device
  std::vector<std::string> pongs;      // payloads of the device's pongs
  bool close_received = false;         // a close frame from the device …
  bool close_had_code = false;         // … and whether it carried a status code
  std::optional<std::string> header(std::string_view name) const;
};

struct RelayUploadRecord {
  std::string device;
  std::string request_id;
  Headers headers;
  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;
  std::string sha256;      // of the bytes received, lower-case hex
  std::string body;        // the first MiB of them
  bool complete = false;   // the whole announced body arrived
  int answered = 0;        // the HTTP status the fake replied with (0: none, the body ended early)
  std::chrono::steady_clock::time_point head_at;  // the request's head had arrived
  std::chrono::steady_clock::time_point ended_at; // its body was read to the end, or broke off
  std::optional<std::string> header(std::string_view name) const;
};

struct RelayReadTicket {
  std::string request_id;
  std::string secret;
};

class RelayHub {
 public:
  RelayHub();
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // ---- scripting ----
  // Answer later upgrades with this HTTP status instead of accepting them (0: accept).
  void refuse_upgrades(int status);
  // Statuses for the next uploads, in order (then 200).
  void script_upload_status(int status);
  // Serve every upload's body slowly: wait this long after each 64 KiB read.
  void set_upload_read_pause(std::chrono::milliseconds pause);

  // A read the fake will accept an upload for, without sending it anywhere.
  RelayReadTicket register_read(const std::string& device);

  // ---- the device's current session (the latest open one); false when none is open ----
  std::optional<RelayReadTicket> send_read(const std::string& device, const std::string& asset_id,
                                           const std::string& variant, std::optional<std::string> range = std::nullopt);
  // A read with chosen ids (for repeated ids or malformed values).
  bool send_read_with(const std::string& device, const std::string& request_id, const std::string& secret,
                      const std::string& asset_id, const std::string& variant);
  bool send_cancel(const std::string& device, const std::string& request_id);
  bool send_text(const std::string& device, const std::string& text);
  bool send_binary(const std::string& device, const std::string& bytes);
  // Bytes written to the socket as they are (a frame the WebSocket layer did not make).
  bool send_raw(const std::string& device, const std::string& bytes);
  bool send_ping(const std::string& device, const std::string& payload);
  // A close frame (code 1000) after `after`.
  bool close_session(const std::string& device, std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // Stop reading the session and keep its socket open: the device's pings and close go
  // unanswered. The session counts as open until the hub stops.
  bool stop_reading(const std::string& device);

  // ---- what happened ----
  std::vector<RelaySessionRecord> sessions(const std::string& device) const;
  std::size_t open_sessions(const std::string& device) const;
  std::vector<RelayUploadRecord> uploads() const;
  std::optional<RelayUploadRecord> upload_for(const std::string& request_id) const;
  // Wait until `predicate` holds over the records (true) or the timeout passes (false).
  bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;
  bool wait_for_sessions(const std::string& device, std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_upload(const std::string& request_id, std::chrono::milliseconds timeout) const;
  // The upload's head has arrived: its body is on its way (or it was refused).
  bool wait_for_upload_begun(const std::string& request_id, std::chrono::milliseconds timeout) const;

  // ---- called by the server loop (fake_cloud.cpp) with a request whose head has been read ----
  bool is_relay_request(const boost::beast::http::request<boost::beast::http::empty_body>& head) const;
  void serve(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
             boost::beast::http::request_parser<boost::beast::http::empty_body>& parser, std::uint64_t connection);
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::fake_cloud
