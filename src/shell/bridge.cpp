/*
 * Turns page calls into answers and passes events and channel messages back to the subscribed
 * transports. A call is parsed, then submitted; until start() supplies the services it is held,
 * and afterwards its name decides between a shell service, a command row and a "not found" answer.
 * Work is posted to an executor, and the reply callback carries the result back from there. Three
 * mutexes split the state: one for the life cycle and held calls, one for the listeners, one for
 * menus and picked paths.
 */
#include "shell/bridge.h"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "base/strict_json.h"
#include "shell/commands.h"
#include "shell/permissions.h"

namespace kestrova::bridge {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Accepts only the prefix followed by decimal digits to the very end: "__CHANNEL__:7" gives 7,
// while an empty number, "7x", "-1" or a value beyond 64 bits gives nothing. The check on ptr is
// what rejects trailing characters, because from_chars stops at them without an error.
std::optional<std::uint64_t> parse_channel(std::string_view ref) {
  if (ref.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
  std::string_view digits = ref.substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// A missing key and a value of another type both come back as an empty string, so callers cannot
// tell these cases from an empty argument.
std::string string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty HOME counts as unset.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  return std::nullopt;
}

}  // namespace

ParsedCall parse_call_message(std::string_view text) {
  ParsedCall parsed;
  // This must stay ahead of the parse, since it works on the raw text and no JSON value exists
  // yet.
  if (!strict_json::nesting_within(text, kMaxCallNesting)) {
    parsed.failure = fmt::format("the call is nested deeper than {} levels", kMaxCallNesting);
    return parsed;
  }
  // With exceptions switched off, malformed text yields a discarded value, which is not an object
  // and so fails the next test.
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    parsed.failure = "the message must be {\"cmd\": <name>, \"args\": {...}}";
    return parsed;
  }
  Call call;
  call.cmd = message["cmd"].get<std::string>();
  // Absent or null args leave the empty object that Call starts with; any other value is taken
  // over as it is, even if it is not an object.
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) call.args = std::move(*args);
  parsed.call = std::move(call);
  return parsed;
}

std::string reply_text(const Reply& reply) {
  // The envelope's keys in the order the library's objects keep them, by name.
  std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"error":)";
  json_text::append_value(out, reply.value);
  // The success text has already written its flag and needs only the brace; the failure text still
  // owes "ok", which sorts after "error".
  out += reply.ok ? "}" : R"(,"ok":false})";
  return out;
}

struct Bridge::Impl {
  AsyncRuntime& runtime;
  std::shared_ptr<AppHandle> host;
  commands::Dispatcher dispatcher;
  // Inline rows run here, one at a time, in arrival order.
  asio::thread_pool inline_executor{1};

  // Guards started, closed, services and held, which submit, start and close must see change
  // together.
  mutable std::mutex mutex;
  bool started = false;
  bool closed = false;
  std::shared_ptr<AppServices> services;
  std::deque<std::pair<Call, ReplyFn>> held;

  // Guards the listener table and its counter, and is held while listeners are being called.
  std::mutex listeners_mutex;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, Listener> listeners;

  // Guards the three members below. The counter serves both event subscriptions and menus, so
  // their ids never coincide, and it starts at 1, which leaves 0 free to mean "no such menu".
  std::mutex shell_mutex;
  std::uint64_t next_resource = 1;
  std::map<std::uint64_t, std::vector<MenuItemSpec>> menus;
  std::set<std::filesystem::path> picked_paths;

  Impl(AsyncRuntime& rt, std::shared_ptr<AppHandle> h) : runtime(rt), host(std::move(h)) {
    register_all_command_bodies(dispatcher);
  }
};

Bridge::Bridge(AsyncRuntime& runtime, std::shared_ptr<AppHandle> host)
    : impl_(std::make_unique<Impl>(runtime, std::move(host))) {}

// An inline job gives up its reference to the Bridge before it replies, so a reply may still be
// running on the serial executor at this point; join waits for it to end.
Bridge::~Bridge() {
  close();
  impl_->inline_executor.join();
}

std::shared_ptr<Bridge> make_bridge(AsyncRuntime& runtime, std::shared_ptr<AppHandle> host) {
  return std::make_shared<Bridge>(runtime, std::move(host));
}

const std::shared_ptr<AppHandle>& Bridge::host() const { return impl_->host; }

// The dispatcher itself is handed out, without a lock. Bodies run on executor threads after
// start(), so additions have to be finished before then.
CommandBodies& Bridge::command_bodies() { return impl_->dispatcher; }

bool Bridge::started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started;
}

std::shared_ptr<AppServices> Bridge::services() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->services;
}

void Bridge::close() {
  // Declared outside the locked block so that the dropped calls and their callbacks are destroyed
  // after the mutex is released.
  std::deque<std::pair<Call, ReplyFn>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    dropped.swap(impl_->held);
  }
}

// ---- commands -------------------------------------------------------------------------------

void Bridge::submit(Call call, ReplyFn reply) {
  std::shared_ptr<AppServices> services;
  {
    // The closed test, the started test and the queueing share one lock, so a call cannot slip
    // into the queue after start() or close() has emptied it.
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    if (!impl_->started) {
      impl_->held.emplace_back(std::move(call), std::move(reply));
      return;
    }
    services = impl_->services;
  }
  // A view into call.cmd: it must not be used once the call has been moved into a job, which is
  // why the not-found branch below copies the name.
  std::string_view cmd = call.cmd;
  if (cmd.substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    // Shell services may wait on the user (dialogs, menus): never on the caller's thread.
    auto self = shared_from_this();
    asio::post(impl_->runtime.blocking(), [self, call = std::move(call), reply = std::move(reply)]() mutable {
      self->handle_shell_call(call, std::move(reply));
    });
    return;
  }
  const commands::CommandRow* row = commands::find_command(cmd);
  if (row == nullptr) {
    // Answered off the caller's thread like every other call, so transports see one shape.
    asio::post(impl_->runtime.blocking(), [name = std::string(cmd), reply = std::move(reply)] {
      reply(Reply{false, json(commands::command_not_found_text(name))});
    });
    return;
  }
  // The job keeps the Bridge alive: a task row may outlive the transport's reference.
  const bool inline_row = row->mode == commands::Mode::Inline;
  auto job = [self = shared_from_this(), row, inline_row, call = std::move(call), reply = std::move(reply),
              services = std::move(services)]() mutable {
    commands::Answer answer = self->impl_->dispatcher.execute(*row, call.args, call.bytes_payload, *services);
    // The last reference must not drop on the serial executor's own thread, whose pool the
    // destructor joins. Handed over before the reply: a caller may end the runtime as soon as it
    // has its answer, and this thread must not touch the runtime after that. A task row already
    // runs on the blocking pool, where the reference may drop: handing it on there too woke a
    // second thread of the pool on the way to every answer.
    if (inline_row) {
      auto& blocking = self->impl_->runtime.blocking();
      asio::post(blocking, [last = std::move(self)] {});
    }
    reply(Reply{answer.ok, std::move(answer.value)});
  };
  // Inline rows share one thread and so finish in the order they were posted. Task rows may
  // overlap, and a later one can answer first.
  if (inline_row) {
    asio::post(impl_->inline_executor, std::move(job));
  } else {
    asio::post(impl_->runtime.blocking(), std::move(job));
  }
}

// Needs a Bridge owned by a shared_ptr, because shared_from_this() throws otherwise. The channel
// function holds only a weak reference and does nothing once the Bridge is gone.
void Bridge::start(std::shared_ptr<AppServices> services) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  services->events = shared_from_this();
  services->app = impl_->host;
  services->send_to_channel = [weak](std::string_view channel_ref, const json& message) {
    if (auto self = weak.lock()) self->send_to_channel(channel_ref, message);
  };
  std::deque<std::pair<Call, ReplyFn>> held;
  {
    // Setting started and taking the queue form one step: a concurrent submit either lands in the
    // queue before the swap or sees the services.
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return;
    impl_->services = std::move(services);
    impl_->started = true;
    held.swap(impl_->held);
  }
  // Runs after the lock is released, because submit locks the same mutex again.
  for (auto& [call, reply] : held) submit(std::move(call), std::move(reply));
}

// ---- events and channels --------------------------------------------------------------------

std::uint64_t Bridge::subscribe(Listener listener) {
  std::lock_guard lock(impl_->listeners_mutex);
  std::uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::move(listener));
  return id;
}

void Bridge::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.erase(id);
}

// The lock stays held during the callbacks, so once unsubscribe has returned that listener is not
// called again. For the same reason a callback must not subscribe, unsubscribe or emit: the mutex
// is not recursive.
void Bridge::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(impl_->listeners_mutex);
  for (auto& [id, listener] : impl_->listeners) {
    if (listener.on_event) listener.on_event(event, payload);
  }
}

// A malformed reference is dropped silently. The Bridge does not record which transport owns a
// channel, so every listener with a channel handler receives the id.
void Bridge::send_to_channel(std::string_view channel_ref, const json& message) {
  auto id = parse_channel(channel_ref);
  if (!id) return;
  std::lock_guard lock(impl_->listeners_mutex);
  for (auto& [listener_id, listener] : impl_->listeners) {
    if (listener.on_channel_message) listener.on_channel_message(*id, message);
  }
}

// Both sides are compared in normalised form: "/a/x/../b" matches a picked "/a/b". This works on
// the text alone and does not look at the disk.
bool Bridge::path_was_picked(const std::filesystem::path& path) const {
  std::lock_guard lock(impl_->shell_mutex);
  return impl_->picked_paths.count(path.lexically_normal()) > 0;
}

// ---- shell services -------------------------------------------------------------------------

void Bridge::handle_shell_call(const Call& call, ReplyFn reply) {
  // "plugin:dialog|ask" leaves "dialog|ask", which splits into "dialog" and "ask". Without a bar
  // the whole rest is the service and the operation is empty.
  std::string_view route = std::string_view(call.cmd).substr(kPluginPrefix.size());
  auto bar = route.find('|');
  std::string service(route.substr(0, bar));
  std::string operation(bar == std::string_view::npos ? std::string_view() : route.substr(bar + 1));
  // Captures reply by reference, so it may only be used before this function returns. Callbacks
  // given to the host capture their own copy of reply instead.
  auto fail = [&](std::string text) { reply(Reply{false, json(std::move(text))}); };

  // Both permission checks come before any branch, so an operation added below is covered by them:
  // first whether it is granted at all, then whether this window and origin may use it.
  if (!permissions::operation_granted(service, operation)) {
    return fail(fmt::format("{}.{} not allowed", service, operation));
  }
  if (!permissions::call_allowed(service, operation, call.window_label, call.from_app_origin)) {
    return fail(fmt::format("{}.{} not allowed on window {}", service, operation, call.window_label));
  }
  const json& args = call.args;
  AppHandle& host = *impl_->host;
  using namespace permissions;

  if (service == kEvent && (operation == "listen" || operation == "unlisten")) {
    // Events reach every page of the window anyway; the page's shell module keeps its own
    // handlers, so a subscription is only an id to hand back.
    if (operation == "unlisten") return reply(Reply{true, nullptr});
    std::lock_guard lock(impl_->shell_mutex);
    return reply(Reply{true, json(impl_->next_resource++)});
  }
  if (service == kDialog && operation == "ask") {
    host.ask_dialog(args, [reply](bool yes) { reply(Reply{true, json(yes)}); });
    return;
  }
  if (service == kDialog && operation == "open") {
    std::weak_ptr<Bridge> weak = weak_from_this();
    // Picked paths are recorded before the reply goes out, so a page that reads the file as soon
    // as it has the answer finds the path accepted. If the Bridge is gone, the answer is still
    // delivered.
    host.open_dialog(args, [weak, reply](json picked) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->impl_->shell_mutex);
        auto remember = [&](const json& p) {
          if (p.is_string()) self->impl_->picked_paths.insert(std::filesystem::path(p.get<std::string>()).lexically_normal());
        };
        // The host may give one path or a list; anything that is not a string is passed on to the
        // page but not remembered.
        if (picked.is_array()) {
          for (const auto& p : picked) remember(p);
        } else {
          remember(picked);
        }
      }
      reply(Reply{true, std::move(picked)});
    });
    return;
  }
  if (service == kDialog && operation == "save") {
    // A path chosen for saving is not added to the picked paths, so it does not open that file to
    // fs.read_file.
    host.save_dialog(args, [reply](json path) { reply(Reply{true, std::move(path)}); });
    return;
  }
  if (service == kOpener && operation == "open_url") {
    std::string url = string_arg(args, "url");
    if (!opener_url_allowed(url)) return fail(fmt::format("opener.open_url: {} is not allowed by the opener scope", url));
    if (auto error = host.open_url(url)) return fail(*error);
    return reply(Reply{true, nullptr});
  }
  if (service == kOs && operation == "locale") {
    auto locale = host.os_locale();
    return reply(Reply{true, locale ? json(*locale) : json(nullptr)});
  }
  if (service == kPath && operation == "resolve_directory") {
    if (string_arg(args, "directory") != "home") return fail("path.resolve_directory: only the home directory is served");
    auto home = home_directory();
    if (!home) return fail("path.resolve_directory: the home directory is unknown");
    return reply(Reply{true, json(*home)});
  }
  if (service == kLog && operation == "log") {
    auto logger = logging::module_logger("webview");
    std::string level = string_arg(args, "level");
    std::string message = string_arg(args, "message");
    // Trace is logged as debug, and an unknown or missing level as a warning. The message is
    // passed as an argument, so braces in it are not read as format fields.
    if (level == "error") {
      logger->error("{}", message);
    } else if (level == "info") {
      logger->info("{}", message);
    } else if (level == "debug" || level == "trace") {
      logger->debug("{}", message);
    } else {
      logger->warn("{}", message);
    }
    return reply(Reply{true, nullptr});
  }
  if (service == kFs && operation == "read_file") {
    std::filesystem::path path(string_arg(args, "path"));
    // The grant allows no path of its own: only a file the user picked in an open dialog.
    if (!path_was_picked(path)) return fail(fmt::format("fs.read_file: {} is not allowed", path.string()));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("fs.read_file: failed to open {}", path.string()));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes become a JSON array of numbers: 0x89 0x50 is sent as [137,80], and an empty file
    // as [].
    return reply(Reply{true, json(bytes)});
  }
  if (service == kDeepLink && operation == "get_current") {
    auto links = host.current_deep_links();
    return reply(Reply{true, links.empty() ? json(nullptr) : json(links)});
  }
  if (service == kMenu && operation == "new") {
    std::vector<MenuItemSpec> items;
    if (auto it = args.find("items"); it != args.end() && it->is_array()) {
      for (const auto& item : *it) {
        // Skipped entries leave no gap: if the second of three is not an object, the third is
        // stored at index 1. The popup's chosen index refers to this stored list.
        if (!item.is_object()) continue;
        MenuItemSpec entry;
        entry.id = string_arg(item, "id");
        entry.text = string_arg(item, "text");
        entry.enabled = item.value("enabled", true);
        if (auto channel = item.find("channel"); channel != item.end() && channel->is_string()) {
          // An unreadable reference leaves the item without a channel, so choosing it sends no
          // message.
          entry.channel = parse_channel(channel->get<std::string>());
        }
        items.push_back(std::move(entry));
      }
    }
    std::lock_guard lock(impl_->shell_mutex);
    std::uint64_t rid = impl_->next_resource++;
    impl_->menus.emplace(rid, std::move(items));
    return reply(Reply{true, json(rid)});
  }
  if (service == kMenu && operation == "popup") {
    std::vector<MenuItemSpec> items;
    {
      // The items are copied out under the lock, so the menu can be closed while it is on screen
      // and the host is not called with the mutex held. A missing rid becomes 0, which no menu
      // has.
      std::lock_guard lock(impl_->shell_mutex);
      auto it = impl_->menus.find(args.value("rid", std::uint64_t{0}));
      if (it == impl_->menus.end()) return fail("menu.popup: unknown menu");
      items = it->second;
    }
    std::weak_ptr<Bridge> weak = weak_from_this();
    host.popup_menu(items, args, [weak, items, reply](std::optional<std::size_t> chosen) {
      auto self = weak.lock();
      // Only an enabled item within range and with a channel sends its id. With index 1 chosen and
      // channel 7, {"id": …} goes out on "__CHANNEL__:7". The popup call is answered with null in
      // every case, after that message.
      if (self && chosen && *chosen < items.size() && items[*chosen].enabled && items[*chosen].channel) {
        self->send_to_channel(fmt::format("{}{}", kChannelPrefix, *items[*chosen].channel),
                              json{{"id", items[*chosen].id}});
      }
      reply(Reply{true, nullptr});
    });
    return;
  }
  if (service == kResources && operation == "close") {
    std::lock_guard lock(impl_->shell_mutex);
    // Erasing an id that names no menu changes nothing and still succeeds, so closing twice is
    // harmless.
    impl_->menus.erase(args.value("rid", std::uint64_t{0}));
    return reply(Reply{true, nullptr});
  }
  // Reached by an operation that passed the permission checks but has no branch above, so the page
  // still gets an answer.
  fail(fmt::format("{}.{} is not supported by this shell", service, operation));
}

}  // namespace kestrova::bridge
