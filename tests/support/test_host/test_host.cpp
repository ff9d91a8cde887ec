// kestrova_test_host: the Bridge over loopback HTTP, so browser tests drive the real front end
// against the real back end without a window.
//
//   stdout, once ready:  KESTROVA_TEST_HOST port=<p> token=<t>
//   every request:       Host 127.0.0.1:<p> or localhost:<p>, and the token as
//                        "Authorization: Bearer <t>" or the cookie set by GET /?token=<t>
//   POST /__ipc          {"cmd", "args"} → {"ok": true, "value"} | {"ok": false, "error"}
//   GET  /__events       Server-Sent Events: "event: <name>" + "data: <json>"; channel
//                        messages as "event: __channel" with {"id", "message"}
//   GET|HEAD /__scheme/<scheme>/<percent-encoded argument>   with Range
//   test hooks           POST /__test/dialog {"kind": "ask"|"open"|"save", "answer"}
//                        GET  /__test/dialogs   (requests seen, in order)
//                        POST /__test/menu {"choose": <index | item id | item text | null>}
//                        GET  /__test/menus     (menus shown, in order)
//                        GET  /__test/opener    ([{"kind": "url"|"path", "target"}])
//                        POST /__test/event {"event", "payload"}
//                        POST /__test/deep-link {"url"}
//                        POST /__test/exit {"code"}
//                        POST /__test/photos-bridge {knobs, "assets", "albums"}: the scripted
//                             Photos bridge replaces the unsupported one (FakePhotos::configure)
//                        GET  /__test/photos-bridge  {"requests", "exports"}
//                        POST /__test/onedrive-prefetch  one prefetch of a retained OneDrive
//                             original, as the OneDrive background loop runs it once a pass:
//                             {"fetched": bool} or 500 {"error"}
//   anything else        the embedded front end
//
// The library directory comes from KESTROVA_APP_DATA_DIR; the setup step is the desktop
// application's minus the window and the tray. SIGTERM and SIGINT are exit requests.
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop.h"
#include "fake_photos/fake_photos.h"
#include "base/allocator.h"
#include "base/app_handle.h"
#include "base/crash_point.h"
#include "base/logging.h"
#include "base/running_executable.h"
#include "base/runtime.h"
#include "media/media_links.h"
#include "media/media_routes.h"
#include "media/media_schemes.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "onedrive/cloud_media_fetch.h"
#include "remote/media_relay.h"
#include "support/refused_moves.h"


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr const char* kCookieName = "kestrova_token";

std::string make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("kestrova_test_host: no randomness for the token\n", stderr);
    std::exit(1);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// ---- the host's side of the shell: scripted dialogs and menus, logged opener -------------------

class TestHostHandle final : public kestrova::AppHandle {
 public:
  std::function<void(int)> on_exit;

  std::optional<std::string> open_path(const std::filesystem::path& path) override {
    record_opener("path", path.string());
    return std::nullopt;
  }
  std::optional<std::string> open_url(std::string_view url) override {
    record_opener("url", std::string(url));
    return std::nullopt;
  }

  void ask_dialog(const json& options, std::function<void(bool)> done) override {
    json answer = next_answer("ask", options);
    done(answer.is_boolean() && answer.get<bool>());
  }
  void open_dialog(const json& options, std::function<void(json)> done) override {
    json picked = next_answer("open", options);
    // What the user picked may be shown through the asset scheme, as in the window.
    if (picked.is_string()) kestrova::media_routes::asset_scope().allow(picked.get<std::string>());
    if (picked.is_array()) {
      for (const auto& p : picked) {
        if (p.is_string()) kestrova::media_routes::asset_scope().allow(p.get<std::string>());
      }
    }
    done(std::move(picked));
  }
  void save_dialog(const json& options, std::function<void(json)> done) override {
    done(next_answer("save", options));
  }

  void popup_menu(const std::vector<kestrova::MenuItemSpec>& items, const json&,
                  std::function<void(std::optional<std::size_t>)> chosen) override {
    json shown = json::array();
    for (const auto& item : items) shown.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
    json choice;
    {
      std::lock_guard lock(mutex_);
      menus_.push_back(shown);
      if (!menu_choices_.empty()) {
        choice = menu_choices_.front();
        menu_choices_.pop_front();
      }
    }
    std::optional<std::size_t> index;
    if (choice.is_number_unsigned() && choice.get<std::size_t>() < items.size()) index = choice.get<std::size_t>();
    if (choice.is_string()) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].id == choice.get<std::string>() || items[i].text == choice.get<std::string>()) index = i;
      }
    }
    chosen(index);
  }

  std::vector<std::string> current_deep_links() override {
    std::lock_guard lock(mutex_);
    return deep_links_;
  }
  std::optional<std::string> os_locale() override {
    if (const char* locale = std::getenv("KESTROVA_TEST_LOCALE"); locale != nullptr && *locale != '\0') return locale;
    return std::string("en-US");
  }
  bool show_main_window() override { return true; }
  void request_exit(int code) override {
    if (on_exit) on_exit(code);
  }

  // Test hooks.
  void script_dialog(const std::string& kind, json answer) {
    std::lock_guard lock(mutex_);
    dialog_answers_[kind].push_back(std::move(answer));
  }
  void script_menu(json choice) {
    std::lock_guard lock(mutex_);
    menu_choices_.push_back(std::move(choice));
  }
  void add_deep_link(std::string url) {
    std::lock_guard lock(mutex_);
    deep_links_.push_back(std::move(url));
  }
  json dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  json menus() {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  json opener() {
    std::lock_guard lock(mutex_);
    return opener_;
  }

 private:
  void record_opener(const char* kind, std::string target) {
    std::lock_guard lock(mutex_);
    opener_.push_back({{"kind", kind}, {"target", std::move(target)}});
  }
  // An unscripted dialog is cancelled: false for a question, null for a picker.
  json next_answer(const std::string& kind, const json& options) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({{"kind", kind}, {"options", options}});
    auto& queue = dialog_answers_[kind];
    if (queue.empty()) return kind == "ask" ? json(false) : json(nullptr);
    json answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<json>> dialog_answers_;
  std::deque<json> menu_choices_;
  std::vector<std::string> deep_links_;
  json dialogs_ = json::array();
  json menus_ = json::array();
  json opener_ = json::array();
};

// ---- HTTP ---------------------------------------------------------------------------------------

struct Server {
  std::string token;
  unsigned short port = 0;
  std::shared_ptr<kestrova::bridge::Bridge> bridge;
  std::shared_ptr<TestHostHandle> handle;
  kestrova::desktop::Application* app = nullptr;
};

using Request = http::request<http::string_body>;

std::string header(const Request& req, http::field field) { return std::string(req[field]); }

bool host_allowed(const Server& server, const Request& req) {
  std::string host = header(req, http::field::host);
  return host == fmt::format("127.0.0.1:{}", server.port) || host == fmt::format("localhost:{}", server.port);
}

bool token_presented(const Server& server, const Request& req) {
  if (header(req, http::field::authorization) == "Bearer " + server.token) return true;
  std::string cookies = header(req, http::field::cookie);
  std::string wanted = std::string(kCookieName) + "=" + server.token;
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    std::string_view part(cookies.data() + pos, (end == std::string::npos ? cookies.size() : end) - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part == wanted) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

void write_simple(tcp::socket& socket, const Request& req, http::status status, std::string content_type,
                  std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  for (auto& [k, v] : extra) res.set(k, v);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr{res};
    beast::error_code ec;
    http::write_header(socket, sr, ec);
    return;
  }
  beast::error_code ec;
  http::write(socket, res, ec);
}

// As the window's bridge writes them: a stored name that is not UTF-8 is shown with U+FFFD, it
// does not end the host.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void write_json(tcp::socket& socket, const Request& req, http::status status, const json& value) {
  write_simple(socket, req, status, "application/json", dump(value));
}

void write_media(tcp::socket& socket, const Request& req, const kestrova::media_schemes::Response& media) {
  http::response<http::empty_body> res{static_cast<http::status>(media.status), req.version()};
  for (const auto& [k, v] : media.headers) res.set(k, v);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  // A HEAD answer carries the length of the body it leaves out.
  res.content_length(media.file ? media.length : media.body.size());
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  http::write_header(socket, sr, ec);
  if (ec || req.method() == http::verb::head) return;
  if (!media.file) {
    asio::write(socket, asio::buffer(media.body), ec);
    return;
  }
  kestrova::media_schemes::stream_file_range(*media.file, media.offset, media.length,
                                             [&](const char* data, std::size_t size) {
                                               asio::write(socket, asio::buffer(data, size), ec);
                                               return !ec;
                                             });
}

// Blocks until the Bridge answers the call; its reply's text, written on the thread that answered,
// as the window's bridge does.
std::string call_bridge(Server& server, kestrova::bridge::Call call) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> text;
  };
  auto waiter = std::make_shared<Waiter>();
  server.bridge->submit(std::move(call), [waiter](kestrova::bridge::Reply reply) {
    std::string text = kestrova::bridge::reply_text(reply);
    {
      std::lock_guard lock(waiter->m);
      waiter->text = std::move(text);
    }
    // Woken after the lock is let go, the connection's thread does not wake only to wait for it.
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->m);
  waiter->cv.wait(lock, [&] { return waiter->text.has_value(); });
  return std::move(*waiter->text);
}

void serve_events(Server& server, tcp::socket& socket) {
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> items;
  };
  auto queue = std::make_shared<Queue>();
  auto push = [queue](std::string item) {
    std::lock_guard lock(queue->m);
    queue->items.push_back(std::move(item));
    queue->cv.notify_all();
  };
  kestrova::bridge::Listener listener;
  listener.on_event = [push](std::string_view event, const json& payload) {
    push(fmt::format("event: {}\ndata: {}\n\n", event, dump(payload)));
  };
  listener.on_channel_message = [push](std::uint64_t channel, const json& message) {
    push(fmt::format("event: __channel\ndata: {}\n\n", dump(json{{"id", channel}, {"message", message}})));
  };
  // Subscribed before the headers go out: once a client has the headers it misses nothing.
  std::uint64_t id = server.bridge->subscribe(std::move(listener));
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: connected\n\n";
  beast::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  while (!ec) {
    std::string item;
    {
      std::unique_lock lock(queue->m);
      if (!queue->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !queue->items.empty(); })) {
        item = ": keep-alive\n\n";
      } else {
        item = std::move(queue->items.front());
        queue->items.pop_front();
      }
    }
    asio::write(socket, asio::buffer(item), ec);
  }
  server.bridge->unsubscribe(id);
}

void serve_front_end(tcp::socket& socket, const Request& req, std::string_view target) {
  if (auto asset = kestrova::embedded_assets::resolve_asset(target)) {
    write_simple(socket, req, http::status::ok, std::string(asset->content_type), std::move(asset->body));
    return;
  }
  write_simple(socket, req, http::status::not_found, "text/plain", "Not found");
}

// Installed only once a test asks for it; until then the production bridge answers.
const std::shared_ptr<kestrova::test::FakePhotos>& scripted_photos() {
  static const auto photos = std::make_shared<kestrova::test::FakePhotos>();
  return photos;
}

void handle_test_hook(Server& server, tcp::socket& socket, const Request& req, std::string_view path) {
  json body = req.body().empty() ? json::object() : json::parse(req.body(), nullptr, false);
  if (body.is_discarded()) return write_json(socket, req, http::status::bad_request, {{"error", "bad JSON"}});
  bool post = req.method() == http::verb::post;
  if (post && path == "/__test/dialog") {
    server.handle->script_dialog(body.value("kind", "ask"), body.value("answer", json(nullptr)));
  } else if (!post && path == "/__test/dialogs") {
    return write_json(socket, req, http::status::ok, server.handle->dialogs());
  } else if (post && path == "/__test/menu") {
    server.handle->script_menu(body.value("choose", json(nullptr)));
  } else if (!post && path == "/__test/menus") {
    return write_json(socket, req, http::status::ok, server.handle->menus());
  } else if (!post && path == "/__test/opener") {
    return write_json(socket, req, http::status::ok, server.handle->opener());
  } else if (post && path == "/__test/event") {
    server.bridge->emit(body.value("event", ""), body.value("payload", json(nullptr)));
  } else if (post && path == "/__test/deep-link") {
    server.handle->add_deep_link(body.value("url", ""));
  } else if (post && path == "/__test/photos-bridge") {
    scripted_photos()->configure(body);
    kestrova::photos::install_photos_bridge(scripted_photos());
  } else if (!post && path == "/__test/photos-bridge") {
    return write_json(socket, req, http::status::ok,
                      {{"requests", scripted_photos()->requests()},
                       {"exports", scripted_photos()->export_count()},
                       {"library", scripted_photos()->library_json()}});
  } else if (post && path == "/__test/onedrive-prefetch") {
    auto fetched = kestrova::onedrive::prefetch_retained_originals(server.app->library_dir());
    if (!fetched.ok()) {
      return write_json(socket, req, http::status::internal_server_error, {{"error", fetched.error().full_text()}});
    }
    return write_json(socket, req, http::status::ok, {{"fetched", fetched.value()}});
  } else if (post && path == "/__test/exit") {
    server.handle->request_exit(body.value("code", 0));
  } else {
    return write_json(socket, req, http::status::not_found, {{"error", "unknown test hook"}});
  }
  write_json(socket, req, http::status::ok, {{"ok", true}});
}

void session(Server& server, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    Request req = parser.release();
    std::string target(req.target());
    std::string_view path = std::string_view(target).substr(0, target.find('?'));

    if (!host_allowed(server, req)) {
      write_simple(socket, req, http::status::forbidden, "text/plain", "Host not allowed");
      break;
    }
    if (!token_presented(server, req)) {
      // The one way in for a browser: /?token=<t> sets the cookie and sends it to the page.
      if (req.method() == http::verb::get && path == "/" && target == "/?token=" + server.token) {
        write_simple(socket, req, http::status::found, "text/plain", "",
                     {{"Location", "/"},
                      {"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName,
                                                 server.token)}});
        if (!req.keep_alive()) break;
        continue;
      }
      write_simple(socket, req, http::status::unauthorized, "text/plain", "Missing or wrong token");
      if (!req.keep_alive()) break;
      continue;
    }

    if (path == "/__ipc") {
      if (req.method() != http::verb::post) {
        write_simple(socket, req, http::status::method_not_allowed, "text/plain", "POST only");
      } else {
        auto parsed = kestrova::bridge::parse_call_message(req.body());
        if (!parsed.call) {
          write_json(socket, req, http::status::bad_request, {{"ok", false}, {"error", parsed.failure}});
        } else {
          write_simple(socket, req, http::status::ok, "application/json", call_bridge(server, std::move(*parsed.call)));
        }
      }
    } else if (path == "/__events") {
      serve_events(server, socket);
      break;
    } else if (path.substr(0, 10) == "/__scheme/") {
      // The argument stays percent-encoded: the scheme decodes it, as it does for the window.
      std::string_view rest = path.substr(10);
      auto slash = rest.find('/');
      std::string scheme(rest.substr(0, slash));
      kestrova::media_schemes::Request media;
      media.method = std::string(req.method_string());
      media.scheme = scheme;
      const std::string raw(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
      auto argument = scheme == "zelm" ? std::optional<std::string>(raw) : kestrova::media_schemes::percent_decode(raw);
      if (req.find(http::field::range) != req.end()) media.range = header(req, http::field::range);
      if (!argument) {
        write_simple(socket, req, http::status::bad_request, "text/plain", "Malformed escape");
      } else if (scheme == "asset" || scheme == "zelm" || scheme == "zelm-photos") {
        media.argument = *argument;
        write_media(socket, req, kestrova::media_routes::serve(media));
      } else {
        write_simple(socket, req, http::status::not_found, "text/plain", "Unknown scheme");
      }
    } else if (path.substr(0, 8) == "/__test/") {
      handle_test_hook(server, socket, req, path);
    } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
      serve_front_end(socket, req, target);
    } else {
      write_simple(socket, req, http::status::method_not_allowed, "text/plain", "Method not allowed");
    }
    if (!req.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

int main() {
  // As the application does, before any thread starts: a command's rows read from a heap of its
  // thread's own took twice as long.
  kestrova::base::share_heaps_between_threads();
  kestrova::crash_point::arm_from_environment();
  // As the application does: the launch command names this file even after it is replaced.
  (void)kestrova::running_executable();
  kestrova::AsyncRuntime runtime;
  asio::io_context server_io;
  Server server;
  server.token = make_token();
  server.handle = std::make_shared<TestHostHandle>();
  server.bridge = kestrova::bridge::make_bridge(runtime, server.handle);

  std::optional<int> exit_code;
  kestrova::desktop::Application app(runtime, server.bridge, [&](int code) { server.handle->request_exit(code); });
  server.app = &app;
  // The run-event hook: the first request starts the shutdown, the one it makes at its end
  // (or any second request) ends the loop.
  auto exit_requested = [&](int code) {
    asio::post(server_io, [&, code] {
      if (!app.on_exit_requested(code)) {
        exit_code = code;
        server_io.stop();
      }
    });
  };
  server.handle->on_exit = exit_requested;

  asio::signal_set signals(server_io, SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    exit_requested(0);
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server.port = acceptor.local_endpoint().port();

  // Relay tests run the relay's timings shortened by this factor (back-off, rotation, pings).
  if (const char* scale = std::getenv("KESTROVA_TEST_RELAY_TIME_SCALE"); scale != nullptr && *scale != '\0') {
    kestrova::media_relay::set_relay_timings(kestrova::media_relay::relay_timings().scaled(std::atof(scale)));
  }
  // Tests of external drives: the library's folders behave as on a file system that refuses
  // the no-replace rename ("flag") and hard links too ("flag-and-links").
  if (const char* refused = std::getenv("KESTROVA_TEST_REFUSED_MOVES"); refused != nullptr && *refused != '\0') {
    const auto what = kestrova::test::refused_moves_named(refused);
    if (!what) {
      std::cerr << "unknown KESTROVA_TEST_REFUSED_MOVES: " << refused << std::endl;
      return 2;
    }
    kestrova::test::refuse_moves(*what);
  }
  // The window's viewer notifier, over this host's events: "open-cloud-media" reaches the page
  // as it does in the window (which also raises itself; there is no window here).
  kestrova::desktop::SetupHooks hooks = kestrova::desktop::library_setup_hooks();
  hooks.install_viewer_notifier = [&server] {
    kestrova::media_links::install_shell_viewer_notifier(server.bridge, server.handle);
  };
  if (auto error = app.setup(std::move(hooks))) {
    std::cerr << "Failed to setup app: " << *error << std::endl;
    return 1;
  }
  kestrova::media_routes::asset_scope().set_library_dir(app.library_dir());
  if (auto logs = kestrova::library_dir::application_log_dir()) {
    kestrova::media_routes::asset_scope().deny(logs->parent_path());
  }

  std::function<void()> accept = [&] {
    acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket socket) {
      if (!ec) std::thread(session, std::ref(server), std::move(socket)).detach();
      if (acceptor.is_open()) accept();
    });
  };
  accept();

  std::cout << "KESTROVA_TEST_HOST port=" << server.port << " token=" << server.token << std::endl;
  server_io.run();

  // Connection threads may still be blocked on their sockets: end without joining them.
  std::cout.flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  ::_exit(exit_code.value_or(0));
}
