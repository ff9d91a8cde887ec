#include "desktop_gtk/desktop_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop.h"
#include "base/allocator.h"
#include "base/library_dir.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "desktop_gtk/file_range_stream.h"
#include "desktop_gtk/gtk_clipboard.h"
#include "desktop_gtk/media_stream_server.h"
#include "desktop_gtk/native_language.h"
#include "desktop_gtk/page_probe.h"
#include "desktop_gtk/player_warmup.h"
#include "media/media_links.h"
#include "media/media_routes.h"
#include "media/media_schemes.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "shell/updater.h"

namespace kestrova::desktop_gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The name under which the page's `window.webkit.messageHandlers.kestrova.postMessage` arrives.
constexpr const char* kMessageHandler = "kestrova";
// The event announcing deep links handed over by a later launch (a list of strings).
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

std::shared_ptr<spdlog::logger> log() { return logging::module_logger("desktop"); }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs `fn` on the GTK main context: at once when the caller is already there.
void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The application's own directory of logs, web-view profile and tray icon; never the library.
fs::path application_dir() {
  if (auto logs = library_dir::application_log_dir()) return logs->parent_path();
  return fs::temp_directory_path() / std::string(config::kIdentifier);
}

// The path of a media-scheme URL after its authority, without query or fragment.
std::string scheme_argument(std::string_view uri) {
  if (auto sep = uri.find("://"); sep != std::string_view::npos) {
    auto slash = uri.find('/', sep + 3);
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash + 1);
  }
  if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  return std::string(uri);
}

std::optional<std::string> locale_tag() {
  for (const gchar* const* names = g_get_language_names(); *names != nullptr; ++names) {
    std::string name = *names;
    if (name == "C" || name == "POSIX" || name.starts_with("C.")) continue;
    if (auto cut = name.find_first_of(".@"); cut != std::string::npos) name.resize(cut);
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// The locale the process started with, read before LANGUAGE (which g_get_language_names reads
// first) can become the interface language's.
const std::optional<std::string>& system_locale_tag() {
  static const std::optional<std::string> tag = locale_tag();
  return tag;
}

// GTK takes a widget's direction from the process default unless it is set on the widget itself,
// child by child; a dialog of a right-to-left page is mirrored whole.
// The question's label wraps only between the phrases the page marked (Japanese), as the page
// itself does.
void keep_phrases_whole(GtkWidget* dialog, const std::string& message) {
  const std::vector<ByteRange> runs = unbroken_phrases(message);
  if (runs.empty()) return;
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (!GTK_IS_LABEL(child->data) || message != gtk_label_get_text(GTK_LABEL(child->data))) continue;
    PangoAttrList* attributes = pango_attr_list_new();
    for (const ByteRange& run : runs) {
      PangoAttribute* whole = pango_attr_allow_breaks_new(FALSE);
      whole->start_index = static_cast<guint>(run.start);
      whole->end_index = static_cast<guint>(run.end);
      pango_attr_list_insert(attributes, whole);
    }
    gtk_label_set_attributes(GTK_LABEL(child->data), attributes);
    pango_attr_list_unref(attributes);
    break;
  }
  g_list_free(children);
}

void set_direction(GtkWidget* widget, GtkTextDirection direction) {
  gtk_widget_set_direction(widget, direction);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          set_direction(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(data)));
        },
        GINT_TO_POINTER(direction));
  }
}

class GtkAppHandle;

struct Shell {
  std::vector<std::string> args;
  desktop::SetupHooks hooks;
  std::unique_ptr<AsyncRuntime> runtime;
  std::unique_ptr<desktop::Application> application;
  std::shared_ptr<GtkAppHandle> app;
  std::shared_ptr<bridge::Bridge> bridge;
  std::unique_ptr<single_instance::Primary> instance;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;

  int exit_code = 0;

  std::mutex links_mutex;
  std::vector<std::string> deep_links;

  std::mutex channel_mutex;
  std::map<std::uint64_t, std::uint64_t> channel_next_index;

  // Videos reach the web view's player over loopback HTTP; see media_stream_server.h.
  std::unique_ptr<MediaStreamServer> media_stream;
  // Whether the player has been started ahead of the first video; see player_warmup.h.
  bool player_warmup_scheduled = false;
  // The user's latest press of a button or key in the web view. The page asks for its context
  // menus after a round trip through the bridge, when GTK no longer has a current event; a menu
  // needs one to know its window, its pointer and the time of its grab.
  GdkEvent* last_input = nullptr;
  // The app document's policy, naming the media stream's origin; settled before the first load.
  std::string document_policy{config::kContentSecurityPolicy};

  void request_exit(int code) {
    on_main([this, code] { on_exit_requested(code); });
  }

  // The run-event hook: the application defers the first request while the library shuts
  // down; its own request afterwards (or any second one) ends the event loop.
  void on_exit_requested(int code) {
    if (application && application->on_exit_requested(code)) return;
    exit_code = code;
    gtk_main_quit();
  }

  void show_window() {
    if (window == nullptr) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  void evaluate(std::string script) {
    on_main([this, script = std::move(script)] {
      if (view != nullptr) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  void dispatch_to_page(std::string_view event, const json& payload) {
    evaluate(fmt::format("window.__kestrovaDispatchEvent && window.__kestrovaDispatchEvent({}, {});",
                         dump(json(std::string(event))), dump(payload)));
  }

  void on_second_instance(const single_instance::LaunchMessage& launch) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < launch.args.size(); ++i) {
      if (config::is_deep_link(launch.args[i])) links.push_back(launch.args[i]);
    }
    if (!links.empty()) {
      {
        std::lock_guard lock(links_mutex);
        deep_links.insert(deep_links.end(), links.begin(), links.end());
      }
      std::vector<std::string> shown;
      for (const std::string& link : links) shown.push_back(logging::outside_text(link));
      log()->info("Received deep links: {}", fmt::join(shown, " "));
      if (bridge) bridge->emit(kDeepLinkEvent, json(links));
      else dispatch_to_page(kDeepLinkEvent, json(links));
    }
    show_window();
  }

  void on_tray_menu_event(std::string_view id) {
    if (id == "quit") {
      request_exit(0);
    } else if (id == "show") {
      if (window == nullptr) {
        log()->warn("Cannot show Zelm because the main window is unavailable");
        return;
      }
      show_window();
    }
  }
};

class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(Shell& shell) : shell_(shell) {}

  std::optional<std::string> open_path(const fs::path& path) override {
    return opener::open_with_default_handler(path.string());
  }
  std::optional<std::string> open_url(std::string_view url) override {
    return opener::open_with_default_handler(url);
  }

  void ask_dialog(const json& options, std::function<void(bool)> done) override {
    on_main([this, options, done = std::move(done)] {
      const std::string kind = options.value("kind", "info");
      const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                  : kind == "error" ? GTK_MESSAGE_ERROR
                                                    : GTK_MESSAGE_QUESTION;
      const std::string message =
          lines_in_direction(string_option(options, "message"), string_option(options, "direction") == "rtl");
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell_.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                 "%s", message.c_str());
      keep_phrases_whole(dialog, message);
      gtk_window_set_title(GTK_WINDOW(dialog), string_option(options, "title", "Kestrova").c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), string_option(options, "cancelLabel", "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), string_option(options, "okLabel", "Yes").c_str(), GTK_RESPONSE_YES);
      if (string_option(options, "direction") == "rtl") set_direction(dialog, GTK_TEXT_DIR_RTL);
      const int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      done(response == GTK_RESPONSE_YES);
    });
  }

  void open_dialog(const json& options, std::function<void(json)> done) override {
    on_main([this, options, done = std::move(done)] {
      const bool directory = options.value("directory", false);
      const bool multiple = options.value("multiple", false);
      run_file_chooser(options, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                       multiple, done);
    });
  }

  void save_dialog(const json& options, std::function<void(json)> done) override {
    on_main([this, options, done = std::move(done)] {
      run_file_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, false, done);
    });
  }

  void popup_menu(const std::vector<MenuItemSpec>& items, const json& options,
                  std::function<void(std::optional<std::size_t>)> chosen) override {
    const bool right_to_left = string_option(options, "direction") == "rtl";
    on_main([this, items, right_to_left, chosen = std::move(chosen)] {
      struct Popup {
        std::function<void(std::optional<std::size_t>)> chosen;
        GtkWidget* menu = nullptr;
        bool answered = false;
        bool closing = false;
      };
      auto* popup = new Popup{chosen};
      GtkWidget* menu = gtk_menu_new();
      popup->menu = menu;
      for (std::size_t i = 0; i < items.size(); ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(items[i].text.c_str());
        gtk_widget_set_sensitive(item, items[i].enabled);
        g_object_set_data(G_OBJECT(item), "kestrova-index", GSIZE_TO_POINTER(i));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                           auto* p = static_cast<Popup*>(data);
                           if (p->answered) return;
                           p->answered = true;
                           p->chosen(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(it), "kestrova-index")));
                         }),
                         popup);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      gtk_widget_show_all(menu);
      if (right_to_left) set_direction(menu, GTK_TEXT_DIR_RTL);
      // GTK deactivates the menu before it activates the chosen item: the dismissal is decided,
      // and the menu destroyed, only on idle, when the item has had its turn.
      g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                         auto* p = static_cast<Popup*>(data);
                         if (p->closing) return;
                         p->closing = true;
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer d) -> gboolean {
                               auto* p = static_cast<Popup*>(d);
                               if (!p->answered) p->chosen(std::nullopt);
                               g_signal_handlers_disconnect_matched(p->menu, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
                               gtk_widget_destroy(p->menu);
                               delete p;
                               return G_SOURCE_REMOVE;
                             },
                             data, nullptr);
                       }),
                       popup);
      if (shell_.window != nullptr) gtk_menu_attach_to_widget(GTK_MENU(menu), shell_.window, nullptr);
      GdkEvent* trigger = menu_trigger();
      // A right-to-left menu (its direction is set above, before it pops up) opens to the
      // pointer's left: GTK mirrors the anchors of a menu by its own direction.
      if (trigger != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
      // Without a trigger or a pointer grab GTK shows nothing and never deactivates the menu: the
      // page is answered here instead of waiting for ever.
      if (trigger == nullptr || !gtk_widget_get_visible(gtk_widget_get_toplevel(menu))) {
        log()->warn("The context menu could not be shown");
        g_signal_handlers_disconnect_matched(menu, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, popup);
        gtk_widget_destroy(menu);
        if (!popup->answered) popup->chosen(std::nullopt);
        delete popup;
      }
      if (trigger != nullptr) gdk_event_free(trigger);
    });
  }

  std::vector<std::string> current_deep_links() override {
    std::lock_guard lock(shell_.links_mutex);
    return shell_.deep_links;
  }

  std::optional<std::string> os_locale() override { return system_locale_tag(); }

  bool show_main_window() override {
    on_main([this] { shell_.show_window(); });
    return true;
  }

  void request_exit(int code) override { shell_.request_exit(code); }

 private:
  static std::string string_option(const json& options, const char* key, std::string fallback = "") {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : fallback;
  }

  // The event a menu pops up for: the user's latest press in the web view, or, when there was
  // none (a menu asked for before any input), a press made up at the pointer on the view's window.
  GdkEvent* menu_trigger() const {
    if (shell_.last_input != nullptr) return gdk_event_copy(shell_.last_input);
    if (shell_.view == nullptr) return nullptr;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell_.view));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(shell_.view)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (window == nullptr || pointer == nullptr) return nullptr;
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, pointer);
    return event;
  }

  void run_file_chooser(const json& options, GtkFileChooserAction action, bool multiple,
                        const std::function<void(json)>& done) {
    // GTK's own words and layout in the chooser follow the page's language and direction; the
    // direction only while it is open, the rest of the window keeps its own.
    use_interface_language(string_option(options, "language"));
    const GtkTextDirection direction = gtk_widget_get_default_direction();
    gtk_widget_set_default_direction(string_option(options, "direction") == "rtl" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        string_option(options, "title").empty() ? nullptr : string_option(options, "title").c_str(),
        GTK_WINDOW(shell_.window), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (const std::string start = string_option(options, "defaultPath"); !start.empty()) {
      std::error_code ec;
      if (fs::is_directory(start, ec)) {
        gtk_file_chooser_set_current_folder(fc, start.c_str());
      } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        const fs::path p(start);
        if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
          gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(fc, start.c_str());
      }
    }
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
      for (const json& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_option(f, "name").c_str());
        if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
          for (const json& e : *exts) {
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    json answer = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> picked;
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* it = files; it != nullptr; it = it->next) {
        picked.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      // What the user picked may be shown through the asset scheme for the rest of the run.
      if (action != GTK_FILE_CHOOSER_ACTION_SAVE) {
        for (const std::string& p : picked) media_routes::asset_scope().allow(p);
      }
      if (multiple) answer = picked;
      else if (!picked.empty()) answer = picked.front();
    }
    g_object_unref(chooser);
    gtk_widget_set_default_direction(direction);
    done(std::move(answer));
  }

  Shell& shell_;
};

// ---- URI schemes ------------------------------------------------------------------------------

// A response ready for WebKit: prepared on a worker (the file is opened there), finished on
// the main thread.
struct PreparedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/octet-stream";
  std::string body;
  int fd = -1;  // streamed instead of `body` when open
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

PreparedResponse prepare(media_schemes::Response response, bool head, const std::string* document_policy) {
  PreparedResponse out;
  out.status = response.status;
  for (auto& [name, value] : response.headers) {
    if (name == "Content-Type") out.content_type = value;
    else out.headers.emplace_back(std::move(name), std::move(value));
  }
  if (response.file) {
    out.length = response.length;
    out.offset = response.offset;
    if (!head) {
      // The stream gets its own descriptor of the file that was checked, never a fresh open.
      out.fd = ::fcntl(response.file->fd(), F_DUPFD_CLOEXEC, 0);
      if (out.fd < 0) {
        out = PreparedResponse{};
        out.status = 404;
        out.content_type = "text/plain";
        out.body = "Not found";
        out.length = out.body.size();
      }
    }
  } else {
    out.length = response.body.size();
    if (!head) out.body = std::move(response.body);
  }
  out.headers.emplace_back("Content-Length", std::to_string(out.length));
  if (document_policy != nullptr) {
    out.headers.emplace_back("Content-Security-Policy", *document_policy);
  } else {
    out.headers.emplace_back("Access-Control-Allow-Origin", std::string(config::kAppOrigin));
  }
  return out;
}

void finish_scheme_request(WebKitURISchemeRequest* request, PreparedResponse response) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (response.fd >= 0) {
    length = static_cast<gint64>(response.length);
    stream = file_range_stream_new(response.fd, response.offset, response.length);
  } else {
    length = static_cast<gint64>(response.body.size());
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  // WebKit takes the bare MIME type here; parameters would make it unknown ("text/css; …" is
  // then refused as a style sheet).
  const std::string mime = response.content_type.substr(0, response.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(out, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them, not from the call above.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_object_unref(request);
}

media_schemes::Response serve_app_origin(const std::string& uri) {
  media_schemes::Response r;
  auto resolved = embedded_assets::resolve_asset(uri);
  if (!resolved) {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "Not found";
    return r;
  }
  r.headers = {{"Content-Type", std::string(resolved->content_type)}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(resolved->body);
  return r;
}

// `raw` is the argument as it stands in the URL, still percent-encoded.
media_schemes::Response serve_media(const std::string& scheme, const std::string& method, const std::string& raw,
                                    std::optional<std::string> range) {
  auto argument = scheme == "zelm" ? std::optional<std::string>(raw) : media_schemes::percent_decode(raw);
  if (!argument) {
    media_schemes::Response bad;
    bad.status = 400;
    bad.headers = {{"Content-Type", "text/plain"}};
    bad.body = "Bad request";
    return bad;
  }
  return media_routes::serve(media_schemes::Request{method, scheme, std::move(*argument), std::move(range)});
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_text != nullptr ? method_text : "GET";
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  g_object_ref(request);
  // No request is answered on the UI thread: a slow download or a large file never blocks it.
  boost::asio::post(shell->runtime->blocking(), [shell, request, scheme = std::move(scheme), uri = std::move(uri),
                                                  method = std::move(method), range = std::move(range)]() mutable {
    const bool app = scheme == config::kAppScheme;
    auto response = app ? serve_app_origin(uri) : serve_media(scheme, method, scheme_argument(uri), std::move(range));
    bool document = false;
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Type" && value.starts_with("text/html")) document = app;
    }
    auto prepared = std::make_shared<PreparedResponse>(
        prepare(std::move(response), method == "HEAD", document ? &shell->document_policy : nullptr));
    on_main([request, prepared] { finish_scheme_request(request, std::move(*prepared)); });
  });
}

// ---- command bridge -------------------------------------------------------------------------

bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with(std::string(config::kAppOrigin) + "/");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The page's value as JSON text; the Bridge refuses deep nesting before building a value.
  char* text = jsc_value_to_json(value, 0);
  bridge::ParsedCall parsed = bridge::parse_call_message(text != nullptr ? text : "null");
  g_free(text);

  auto answer = [context](WebKitScriptMessageReply* r, const json& body) {
    JSCValue* v = jsc_value_new_from_json(context, dump(body).c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  if (!parsed.call) {
    answer(reply, json{{"ok", false}, {"error", parsed.failure}});
    return TRUE;
  }
  if (!shell->bridge) {
    answer(reply, json{{"ok", false}, {"error", "The application is still starting"}});
    return TRUE;
  }
  bridge::Call call = std::move(*parsed.call);
  call.window_label = std::string(config::kMainWindow.label);
  call.from_app_origin = shell->view != nullptr && is_app_page(shell->view);

  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  shell->bridge->submit(std::move(call), [reply, context](bridge::Reply r) {
    auto text = std::make_shared<std::string>(bridge::reply_text(r));
    on_main([reply, context, text] {
      JSCValue* v = jsc_value_new_from_json(context, text->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  return TRUE;
}

// Only the embedded front end is shown in the window; other addresses go to the browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  const bool app = uri.starts_with(std::string(config::kAppOrigin) + "/") || uri == config::kAppOrigin;
  if (app && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!app && webkit_navigation_action_is_user_gesture(action) && opener::is_openable_url(uri)) {
    if (auto error = opener::open_with_default_handler(uri)) {
      log()->warn("Failed to open {}: {}", logging::outside_text(uri), *error);
    }
  }
  return TRUE;
}

// The page draws its own menus where it has any; the web view's own (Back, Reload, …) would
// reload the whole application from under the user. Text fields keep their editing menu, and a
// developer who turned the inspector on keeps the menu that leads to it.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) return FALSE;
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  log()->info("Main window loaded {}", webkit_web_view_get_uri(view));
  auto& shell = *static_cast<Shell*>(data);
  if (shell.player_warmup_scheduled || !shell.media_stream) return;
  shell.player_warmup_scheduled = true;
  const std::string clip = fmt::format("{}/{}/clip.mp4", shell.media_stream->base_url(), kPlayerWarmupScheme);
  webkit_web_view_evaluate_javascript(view, player_warmup_script(clip).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log()->error("The web view's process ended (reason {}); reloading", static_cast<int>(reason));
  webkit_web_view_reload(view);
  return TRUE;
}

// ---- window and tray --------------------------------------------------------------------------

GdkPixbuf* icon_pixbuf() {
  const auto& px = config::default_window_icon();
  return gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize, config::kIconSize,
                                  config::kIconSize * 4, nullptr, nullptr);
}

// Starts the loopback stream for the video player, lets the app document play from it and tells
// the page its address. Without it videos fall back to the asset scheme (and do not play).
void start_media_stream(Shell& shell, WebKitUserContentManager* content) {
  shell.media_stream = start_media_stream_server(
      [](const std::string& method, const std::string& scheme, const std::string& argument,
         std::optional<std::string> range) {
        if (scheme == kPlayerWarmupScheme) {
          log()->info("Starting the video player ahead of the first video");
          return player_warmup_response();
        }
        const bool known = std::find(config::kMediaSchemes.begin(), config::kMediaSchemes.end(), scheme) !=
                           config::kMediaSchemes.end();
        if (!known) {
          media_schemes::Response missing;
          missing.status = 404;
          missing.headers = {{"Content-Type", "text/plain"}};
          missing.body = "Not found";
          return missing;
        }
        return serve_media(scheme, method, argument, std::move(range));
      });
  if (!shell.media_stream) return;
  std::string sources = "'self'";
  for (std::string_view s : config::kMediaSchemes) sources += fmt::format(" {}://localhost", s);
  shell.document_policy = fmt::format("{}; media-src {} http://127.0.0.1:{}", config::kContentSecurityPolicy, sources,
                                      shell.media_stream->port());
  const std::string script = fmt::format("window.__KESTROVA_MEDIA_STREAM__ = {};", dump(json(shell.media_stream->base_url())));
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

// Whether the machine has a GPU the web view's compositing could draw with: a render node of the
// kernel's direct rendering. Without one the compositor's GL is the CPU's own (llvmpipe), which
// paints the same page slower than the plain painter and holds a hundred megabytes of layer
// buffers in the web process.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// How often the application looks at what its heaps hold freed (seconds); it hands that back to
// the system every fifth look, and at once when a look finds this much more freed than the last
// trim left (bytes).
constexpr guint kHeapLookSeconds = 2;
constexpr int kLooksPerTrim = 5;
constexpr std::size_t kFreedForEarlyTrim = std::size_t{16} << 20;

// Hands the heaps' freed pages back to the system. The heaps keep up to 64 MiB of free top each
// (see base/allocator.h) and whatever lies freed between used blocks: the start's check of a large
// folder frees some 75 MB at its end, which a trim at a fixed ten seconds left in the process
// for up to that long. A look counts the heaps' free blocks, taking each heap's lock in turn as
// the trim does, without handing anything back.
gboolean trim_heaps(gpointer) {
  static int looks = 0;
  static std::size_t freed_after_trim = 0;
  const std::size_t freed = mallinfo2().fordblks;
  // Freed blocks reused since the last trim lower the mark: what is freed again later counts.
  freed_after_trim = std::min(freed_after_trim, freed);
  if (++looks >= kLooksPerTrim || freed >= freed_after_trim + kFreedForEarlyTrim) {
    malloc_trim(0);
    looks = 0;
    freed_after_trim = freed;  // a trim releases the pages, not the free blocks counted here
  }
  return G_SOURCE_CONTINUE;
}

// The web process's memory budget (MB) and how often it is compared with it (seconds).
constexpr guint kWebMemoryLimitMb = 512;
constexpr gdouble kMemoryPollSeconds = 2.0;

void create_main_window(Shell& shell) {
  const config::WindowConfig& wc = config::kMainWindow;
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, std::string(wc.title).c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorations);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  // Closing only hides the window; the library keeps working until "Quit".
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);

  const fs::path profile = application_dir() / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (profile / "data").c_str(), "base-cache-directory", (profile / "cache").c_str(), nullptr);
  // The web process polls its own size against this limit and, past a third of it, lets go of what
  // it can load again (decoded pictures of tiles gone from view, cached pictures no tile holds,
  // the script heap's garbage); past four fifths it also drops the rest. The thumbnails of the
  // last few screens stay in the memory cache below; never a kill threshold: the page is the
  // application.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // The strict threshold first: a conservative one is refused (with a critical warning) unless it
  // lies below the strict one in force.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 1.0 / 3.0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                              "memory-pressure-settings", pressure, nullptr));
  // The network process is started by the first request and reads its own settings then.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One page of one application, not a browser's sites: no pages kept for Back, and a memory
  // cache of a few screens of thumbnails no tile shows any more, so a scroll back a few screens
  // paints from it while a long scroll does not keep every picture it passed (the browser model
  // keeps up to a quarter of a gigabyte of those).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::vector<std::string> schemes{std::string(config::kAppScheme)};
  for (std::string_view s : config::kMediaSchemes) schemes.emplace_back(s);
  for (const std::string& s : schemes) {
    webkit_web_context_register_uri_scheme(context, s.c_str(), on_scheme_request, &shell, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  start_media_stream(shell, content);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page's own editing menu of a text field cuts, copies and pastes through the editing
  // commands, which the web view otherwise allows only inside the click's own event.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  const bool devtools = std::getenv("KESTROVA_DEVTOOLS") != nullptr;
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  if (!has_render_node()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A wheel notch moves the grid at once: the engine's smooth-scroll animation took about 0.3 s
  // to arrive, and the rows it passed on the way were drawn and fetched for nothing.
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  // Connected ahead of the view's own handlers, which may stop the event.
  for (const char* signal : {"button-press-event", "key-press-event"}) {
    g_signal_connect(shell.view, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
                       auto& s = *static_cast<Shell*>(data);
                       if (s.last_input != nullptr) gdk_event_free(s.last_input);
                       s.last_input = gdk_event_copy(event);
                       return FALSE;
                     }),
                     &shell);
  }
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);

  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  start_page_probe_if_asked(shell.view);
  webkit_web_view_load_uri(shell.view, std::string(config::kAppStartUrl).c_str());
  if (wc.visible) {
    gtk_widget_show_all(shell.window);
    if (wc.focus) gtk_window_present(window);
  }
}

// A session bus to reach a tray host; without one the indicator cannot work.
std::optional<std::string> missing_tray_host() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return std::nullopt;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && fs::exists(fs::path(run) / "bus")) {
    return std::nullopt;
  }
  return "no session bus to reach a status-notifier host";
}

std::optional<std::string> create_tray(Shell& shell) {
  if (auto missing = missing_tray_host()) return missing;
  const fs::path icon_dir = application_dir() / "icons";
  std::error_code ec;
  fs::create_directories(icon_dir, ec);
  GdkPixbuf* icon = icon_pixbuf();
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(icon, (icon_dir / "kestrova-tray.png").c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return "cannot write the tray icon: " + text;
  }
  shell.tray = app_indicator_new("kestrova", "kestrova-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (shell.tray == nullptr) return "the indicator could not be created";
  app_indicator_set_icon_theme_path(shell.tray, icon_dir.c_str());
  app_indicator_set_icon_full(shell.tray, "kestrova-tray", std::string(config::kTrayTooltip).c_str());
  app_indicator_set_title(shell.tray, std::string(config::kTrayTooltip).c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const config::TrayItem& item : config::kTrayItems) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    g_object_set_data_full(G_OBJECT(entry), "kestrova-id", g_strdup(std::string(item.id).c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                       static_cast<Shell*>(data)->on_tray_menu_event(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(it), "kestrova-id")));
                     }),
                     &shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(shell.tray, GTK_MENU(menu));
  app_indicator_set_status(shell.tray, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

[[noreturn]] void end_process(Shell& shell);

gboolean run_setup(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  desktop::WindowServices window;
  window.events = shell->bridge;
  window.app = shell->app;
  window.clipboard = gtk_clipboard::write_clipboard_image;
  window.build_tray = [shell] { return create_tray(*shell); };
  desktop::SetupHooks hooks = desktop::desktop_setup_hooks(shell->hooks, std::move(window));
  if (auto error = shell->application->setup(hooks)) {
    log()->error("Failed to setup app: {}", *error);
    std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
    shell->exit_code = 1;
    end_process(*shell);
  }
  media_routes::asset_scope().set_library_dir(shell->application->library_dir());
  media_routes::asset_scope().deny(application_dir());
  return G_SOURCE_REMOVE;
}

gboolean on_terminate_signal(gpointer data) {
  static_cast<Shell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void end_process(Shell& shell) {
  const int code = shell.exit_code;
  log()->info("Exiting with code {}", code);
  spdlog::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  if (code == kRestartExitCode) {
    shell.instance.reset();  // the new process takes the instance lock and socket
    updater::restart_installed(shell.args);
  }
  // Worker threads may still hold blocking work past the shutdown deadline; the process ends
  // without joining them (durable work resumes at the next start).
  std::_Exit(code);
}

}  // namespace

int run_desktop(const std::vector<std::string>& args, desktop::SetupHooks hooks) {
  // Before any thread starts: a few heaps for all of them (see base/allocator.h).
  base::share_heaps_between_threads();
  // Recorded before anything can replace the file: a restart after an update runs the new build.
  (void)updater::installed_executable();
  // Leaked on purpose: the process ends in end_process without unwinding.
  auto* shell = new Shell();
  shell->args = args;
  shell->hooks = std::move(hooks);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (config::is_deep_link(args[i])) shell->deep_links.push_back(args[i]);
  }

  std::error_code ec;
  single_instance::LaunchMessage launch{args, fs::current_path(ec).string()};
  auto outcome = single_instance::acquire(single_instance::runtime_dir(), launch,
                                          [shell](single_instance::LaunchMessage m) {
                                            auto boxed = std::make_shared<single_instance::LaunchMessage>(std::move(m));
                                            on_main([shell, boxed] { shell->on_second_instance(*boxed); });
                                          });
  if (std::holds_alternative<single_instance::HandedOver>(outcome)) return 0;
  if (auto* failed = std::get_if<single_instance::Failed>(&outcome)) {
    std::fprintf(stderr, "Kestrova: %s\n", failed->message.c_str());
    return 1;
  }
  shell->instance = std::move(std::get<std::unique_ptr<single_instance::Primary>>(outcome));

  if (auto logs = library_dir::application_log_dir()) {
    logging::init_application_logging(*logs, std::string(config::kProductName));
  }
  (void)system_locale_tag();
  fall_back_from_a_missing_locale();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Kestrova: cannot open the display\n", stderr);
    return 1;
  }
  prepare_interface_language();
  g_set_prgname("kestrova");
  g_set_application_name(std::string(config::kProductName).c_str());

  shell->runtime = std::make_unique<AsyncRuntime>();
  shell->app = std::make_shared<GtkAppHandle>(*shell);
  shell->bridge = bridge::make_bridge(*shell->runtime, shell->app);
  shell->application = std::make_unique<desktop::Application>(*shell->runtime, shell->bridge,
                                                               [shell](int code) { shell->request_exit(code); });
  shell->bridge->subscribe(bridge::Listener{
      [shell](std::string_view event, const json& payload) { shell->dispatch_to_page(event, payload); },
      [shell](std::uint64_t channel, const json& message) {
        std::uint64_t index = 0;
        {
          std::lock_guard lock(shell->channel_mutex);
          index = shell->channel_next_index[channel]++;
        }
        shell->dispatch_to_page("__channel", json{{"id", channel}, {"index", index}, {"message", message}});
      }});

  g_unix_signal_add(SIGTERM, on_terminate_signal, shell);
  g_unix_signal_add(SIGINT, on_terminate_signal, shell);

  create_main_window(*shell);
  g_idle_add(run_setup, shell);
  // What the workers freed goes back to the system: glibc keeps a thread's freed blocks in that
  // thread's own heap, and after 40,000 pictures paged through the command and media workers held
  // about 65 MB that nothing used. A trim walks the heaps' free lists, a matter of milliseconds.
  g_timeout_add_seconds(kHeapLookSeconds, trim_heaps, nullptr);
  gtk_main();
  end_process(*shell);
}

}  // namespace kestrova::desktop_gtk
