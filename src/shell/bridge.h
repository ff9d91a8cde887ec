// The shell protocol shared by every transport around the front end (the GTK window, the
// test host): calls of commands and of shell services, their answers, and the events and
// channel messages that flow back to the page.
//
// A transport hands each call to `Bridge::submit` with a reply callback and subscribes once
// to the outbound traffic. The Bridge holds every call until the setup step has finished
// (`Bridge::start`), then runs command rows through the dispatcher: inline rows one at a time
// on a serial executor of their own (never the transport's UI thread), task rows on the
// blocking pool. Shell-service calls ("plugin:<service>|<operation>") are checked against the
// front end's grant and carried out through the transport's AppHandle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/app_services.h"
#include "base/command_registry.h"
#include "base/events.h"

namespace kestrova {

class AsyncRuntime;  // runtime.h

namespace bridge {

// A call's payload is normally a JSON value (one object of camelCase arguments); a transport
// that received raw bytes says so and every argument then fails to decode.
struct Call {
  std::string cmd;                              // "list_folders", "plugin:dialog|ask", …
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;
  std::string window_label = "main";            // the calling window
  bool from_app_origin = true;                  // the page was served from the embedded front end
};

// Calls nested deeper than this are refused before any JSON value is built: the JSON library
// recurses once per level when it copies or destroys a value, so one page call of a hundred
// thousand brackets would overflow the stack and end the process.
inline constexpr std::size_t kMaxCallNesting = 256;

// Reads one call message as a transport received it, `{"cmd": <name>, "args": <value>}` (args
// absent or null: an empty object). The failure text when the message is not a call or is
// nested deeper than kMaxCallNesting.
struct ParsedCall {
  std::optional<Call> call;
  std::string failure;
};
ParsedCall parse_call_message(std::string_view text);

// Exactly one per call. `ok` false: `value` is the failure as the page receives it (an
// AppError object, or a string for failures before a body ran, "Command x not found", …).
struct Reply {
  bool ok = true;
  nlohmann::json value;
};
using ReplyFn = std::function<void(Reply)>;

// The reply as a transport hands it to the page: {"ok":true,"value":…} or {"error":…,"ok":false},
// the same text nlohmann's dump(-1, ' ', false, replace) writes for that object (a text that is
// not UTF-8 is written with U+FFFD). Written straight from the value, where the dump went through
// a copy of it in the envelope and wrote every character through its output adapter: 0.13 ms
// where the dump took 0.22–0.28 ms for a page of 96 pictures, on the way of every call.
std::string reply_text(const Reply& reply);

// Channel references the page passes as argument values ("__CHANNEL__:<id>", the id an
// unsigned decimal integer); messages sent on one reach the page through on_channel_message.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// What a transport receives. Called from any thread; implementations queue to their own
// thread and return quickly.
struct Listener {
  std::function<void(std::string_view event, const nlohmann::json& payload)> on_event;
  std::function<void(std::uint64_t channel, const nlohmann::json& message)> on_channel_message;
};

// Build it with make_bridge: it is shared, because it is also the EventSink of the services.
class Bridge final : public EventSink, public std::enable_shared_from_this<Bridge> {
 public:
  // `host` carries out dialogs, menus, the opener and the exit request; it is also the
  // injected `app` of commands.
  Bridge(AsyncRuntime& runtime, std::shared_ptr<AppHandle> host);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Accepts one call; `reply` runs exactly once, on any thread (never inside submit for a
  // command row). Calls that arrive before start() wait, in arrival order.
  void submit(Call call, ReplyFn reply);

  // The setup step has finished: commands see these services from now on and the held calls
  // run in the order they arrived. The Bridge sets `events`, `app` and `send_to_channel` of
  // the services to itself and its host.
  void start(std::shared_ptr<AppServices> services);
  bool started() const;

  // The services the commands see (null before start()).
  std::shared_ptr<AppServices> services() const;

  // The transport's host (the injected `app`).
  const std::shared_ptr<AppHandle>& host() const;

  // True when the user picked this path in an open dialog during this run: such paths may be
  // read by the page (fs read_file) and served by the asset scheme.
  bool path_was_picked(const std::filesystem::path& path) const;

  // Outbound traffic. Returns an id for unsubscribe().
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t id);

  // EventSink: broadcasts one event to every listener.
  void emit(std::string_view event, const nlohmann::json& payload) override;

  // Sends one message on a channel the page created (progress of onedrive_request, menu
  // item callbacks). `channel_ref` is the page's "__CHANNEL__:<id>" text.
  void send_to_channel(std::string_view channel_ref, const nlohmann::json& message);

  // The command bodies the dispatcher runs (filled from register_all_command_bodies); a test
  // or a transport may add bodies before start().
  CommandBodies& command_bodies();

  // Stops taking calls; calls still held are dropped without an answer (the process is
  // ending). Running bodies are not interrupted.
  void close();

 struct Impl;

 private:
  void handle_shell_call(const Call& call, ReplyFn reply);
  std::unique_ptr<Impl> impl_;
};

// Builds a Bridge owned by a shared_ptr (it is also the EventSink handed to subsystems).
std::shared_ptr<Bridge> make_bridge(AsyncRuntime& runtime, std::shared_ptr<AppHandle> host);

}  // namespace bridge
}  // namespace kestrova
