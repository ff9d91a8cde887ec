/*
 * Lets a client of a Unix socket ask what the web page currently shows. Listening starts only when
 * an environment variable names the socket's path; a connection then carries one JSON question
 * line and gets one answer line before it is closed. Control passes through main-loop callbacks,
 * from on_incoming to on_line to on_evaluated, with a heap-allocated Question as their data, and
 * each path ends in answer, which frees it. The script picks rendered elements by selector, role,
 * name or text and reports their rectangles in screen coordinates.
 */
#include "desktop_gtk/page_probe.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/logging.h"

namespace kestrova::desktop_gtk {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> log() { return logging::module_logger("desktop"); }

// Reads only: roles and names as assistive technology derives them (the subset the page uses),
// rectangles, and the state a test waits for. Runs in a script world of its own, so the page's
// globals are neither seen nor touched.
constexpr const char* kProbeFunction = R"JS(function (query, origin) {
  // A zero-width space is a line-break opportunity (the page puts them between Japanese phrases),
  // not a part of what a reader hears.
  const collapse = (s) => (s || "").replace(/\u200b/g, "").replace(/\s+/g, " ").trim();
  const INPUT_ROLES = { button: "button", submit: "button", reset: "button", image: "button", checkbox: "checkbox",
    radio: "radio", range: "slider", number: "spinbutton", search: "searchbox" };
  const TAG_ROLES = { BUTTON: "button", SUMMARY: "button", TEXTAREA: "textbox", H1: "heading", H2: "heading",
    H3: "heading", H4: "heading", H5: "heading", H6: "heading", NAV: "navigation", ASIDE: "complementary",
    MAIN: "main", DIALOG: "dialog", UL: "list", OL: "list", LI: "listitem", OPTION: "option", TABLE: "table",
    TR: "row", TD: "cell", TH: "columnheader", HR: "separator", PROGRESS: "progressbar", FORM: "form" };
  const FROM_CONTENT = new Set(["button", "link", "tab", "gridcell", "cell", "heading", "menuitem", "option", "row",
    "columnheader", "checkbox", "radio", "switch", "treeitem", "listitem", "tooltip", "status", "alert"]);
  const CONTROLS = new Set(["INPUT", "SELECT", "TEXTAREA"]);

  function roleOf(el) {
    const explicit = el.getAttribute("role");
    if (explicit) return explicit.trim().split(/\s+/)[0];
    const tag = el.tagName;
    if (tag === "A" || tag === "AREA") return el.hasAttribute("href") ? "link" : null;
    if (tag === "INPUT") {
      const type = (el.getAttribute("type") || "text").toLowerCase();
      return type === "hidden" ? null : INPUT_ROLES[type] || "textbox";
    }
    if (tag === "SELECT") return el.multiple || el.size > 1 ? "listbox" : "combobox";
    if (tag === "IMG") return el.getAttribute("alt") === "" ? "presentation" : "img";
    if (tag === "SECTION") return el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby") ? "region" : null;
    return TAG_ROLES[tag] || null;
  }

  // The text a reader would hear: hidden parts left out, blocks kept apart by a space; a label
  // leaves out the controls it holds.
  function textOf(node, skipControls) {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent;
    if (node.nodeType !== Node.ELEMENT_NODE) return "";
    if (node.getAttribute("aria-hidden") === "true") return "";
    if (skipControls && CONTROLS.has(node.tagName)) return "";
    const style = getComputedStyle(node);
    if (style.display === "none" || style.visibility === "hidden") return "";
    if (node.tagName === "IMG") return node.getAttribute("alt") || "";
    let text = "";
    for (const child of node.childNodes) text += textOf(child, skipControls);
    return style.display === "inline" ? text : ` ${text} `;
  }

  function nameOf(el) {
    const labelledBy = el.getAttribute("aria-labelledby");
    if (labelledBy) {
      const parts = labelledBy.split(/\s+/).map((id) => document.getElementById(id)).filter(Boolean);
      if (parts.length) return collapse(parts.map((part) => textOf(part, true)).join(" "));
    }
    const label = collapse(el.getAttribute("aria-label"));
    if (label) return label;
    if (el.labels && el.labels.length) {
      const text = collapse([...el.labels].map((l) => textOf(l, true)).join(" "));
      if (text) return text;
    }
    if (el.tagName === "IMG") return collapse(el.getAttribute("alt"));
    if (el.tagName === "INPUT" && ["button", "submit", "reset"].includes(el.type)) return collapse(el.value);
    const role = roleOf(el);
    if (role && FROM_CONTENT.has(role)) {
      const text = collapse(textOf(el, false));
      if (text) return text;
    }
    return collapse(el.getAttribute("title") || el.getAttribute("placeholder"));
  }

  function rendered(el) {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== "hidden";
  }

  function matches(q, root) {
    const pool = q.css ? root.querySelectorAll(q.css) : root.querySelectorAll("*");
    const found = [];
    for (const el of pool) {
      if (!rendered(el)) continue;
      if (q.role && roleOf(el) !== q.role) continue;
      if (q.name !== undefined && nameOf(el) !== collapse(q.name)) continue;
      if (q.nameContains !== undefined && !nameOf(el).includes(collapse(q.nameContains))) continue;
      if (q.text !== undefined && !collapse(textOf(el, false)).includes(collapse(q.text))) continue;
      found.push(el);
    }
    return found;
  }

  // The element's text as the lines it is drawn in (zero-width spaces left out), the offsets in
  // that text where the engine's Japanese word segmenter ends a word, and whether any character
  // is drawn outside the element's box.
  function linesOf(el) {
    const box = el.getBoundingClientRect();
    const lines = [];
    let line = "", text = "", lastBottom = null, overflows = false;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const data = node.data;
      for (let i = 0; i < data.length; ) {
        const size = data.codePointAt(i) > 0xffff ? 2 : 1;
        const character = data.slice(i, i + size);
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + size);
        i += size;
        if (character === "\u200b") continue;
        // A character at a line's start can also have an empty box at the end of the line before.
        let drawn = null;
        for (const rect of range.getClientRects()) if (!drawn || rect.width > drawn.width) drawn = rect;
        if (drawn && drawn.width > 0) {
          if (lastBottom !== null && (drawn.top + drawn.bottom) / 2 > lastBottom) {
            lines.push(line);
            line = "";
          }
          lastBottom = drawn.bottom;
          if (drawn.left < box.left - 1 || drawn.right > box.right + 1) overflows = true;
        }
        line += character;
        text += character;
      }
    }
    lines.push(line);
    const wordEnds = [];
    if (typeof Intl.Segmenter === "function") {
      for (const part of new Intl.Segmenter(document.documentElement.lang || "en", { granularity: "word" }).segment(text)) {
        wordEnds.push(part.index + part.segment.length);
      }
    }
    return { lines, wordEnds, overflows };
  }

  function describe(el, withLines) {
    const box = el.getBoundingClientRect();
    const cx = box.left + box.width / 2, cy = box.top + box.height / 2;
    const inView = cx >= 0 && cy >= 0 && cx < window.innerWidth && cy < window.innerHeight;
    const hit = inView ? document.elementFromPoint(cx, cy) : null;
    const aria = (name) => el.getAttribute(name);
    return {
      tag: el.tagName.toLowerCase(), role: roleOf(el), name: nameOf(el), text: collapse(textOf(el, false)).slice(0, 200),
      x: Math.round(origin.x + box.left * origin.zoom), y: Math.round(origin.y + box.top * origin.zoom),
      width: Math.round(box.width * origin.zoom), height: Math.round(box.height * origin.zoom),
      centreX: Math.round(origin.x + cx * origin.zoom), centreY: Math.round(origin.y + cy * origin.zoom),
      reachable: !!hit && (hit === el || el.contains(hit)),
      disabled: el.disabled === true || aria("aria-disabled") === "true",
      selected: aria("aria-selected") === "true" || el.selected === true,
      checked: el.checked === true || aria("aria-checked") === "true",
      expanded: aria("aria-expanded") === null ? null : aria("aria-expanded") === "true",
      value: "value" in el && typeof el.value === "string" ? el.value : null,
      focused: el === document.activeElement,
      media: el instanceof HTMLMediaElement
        ? { paused: el.paused, ended: el.ended, currentTime: el.currentTime, readyState: el.readyState,
            videoWidth: el.videoWidth || 0, videoHeight: el.videoHeight || 0 }
        : null,
      lines: withLines ? linesOf(el) : null,
    };
  }

  const root = document.documentElement;
  const page = {
    url: location.pathname + location.search + location.hash, lang: root.lang,
    dir: root.dir || getComputedStyle(root).direction, title: document.title,
    viewport: { x: origin.x, y: origin.y, width: Math.round(window.innerWidth * origin.zoom),
      height: Math.round(window.innerHeight * origin.zoom) },
    focused: document.activeElement && document.activeElement !== document.body
      ? { tag: document.activeElement.tagName.toLowerCase(), role: roleOf(document.activeElement), name: nameOf(document.activeElement) }
      : null,
  };
  try {
    let scope = document;
    if (query.within) {
      scope = matches(query.within, document)[0];
      if (!scope) return JSON.stringify({ page, elements: [] });
    }
    return JSON.stringify({ page, elements: matches(query, scope).map((el) => describe(el, query.lines === true)) });
  } catch (error) {
    return JSON.stringify({ page, error: String(error) });
  }
})JS";

// The state of one connection while it waits between callbacks. The view is borrowed, with no
// reference taken, so it must stay alive while questions can arrive; connection and input are
// owned references that answer releases.
struct Question {
  WebKitWebView* view = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
};

// The last step of every path: sends the text, closes the connection and deletes the question.
// Callers must return without touching the question again, and must call this exactly once for
// each one.
void answer(Question* question, const std::string& text) {
  // The newline marks the end of the answer. JSON written without indentation escapes line breaks
  // inside strings, so the client can read a single line and have the whole reply.
  const std::string line = text + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(question->connection));
  // Blocks until all bytes are written. A client that has already gone is ignored, since no error
  // is asked for, and the cleanup below runs either way.
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(question->connection), nullptr, nullptr);
  // Balances the stream created in on_incoming; the next line balances the reference taken there
  // on the connection.
  g_object_unref(question->input);
  g_object_unref(question->connection);
  delete question;
}

// Sends on what the script returned. Failures arrive in two forms: a null value means the
// evaluation itself failed, and the text comes from the GError; an exception while matching, such
// as from an invalid CSS selector, is caught inside the script and arrives here as an ordinary
// value holding "page" and "error".
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* question = static_cast<Question*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // Copied into a string of its own, so the GError can be freed before the answer is sent.
    const std::string message = error != nullptr ? error->message : "the page did not answer";
    g_clear_error(&error);
    answer(question, json{{"error", message}}.dump());
    return;
  }
  // The script returns the string made by JSON.stringify, so this conversion gives the JSON text
  // itself, without a second layer of quotes. The buffer belongs to this function; answer copies
  // it into its line before it is freed.
  char* text = jsc_value_to_string(value);
  answer(question, text != nullptr ? text : "null");
  g_free(text);
  g_object_unref(value);
}

// Runs once the first line has arrived or reading has ended. It checks the question, works out
// where the view stands on the screen, and starts the script with both.
void on_line(GObject*, GAsyncResult* result, gpointer data) {
  auto* question = static_cast<Question*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(question->input, result, &length, nullptr);
  // Nothing throws here: malformed text gives a discarded value, and a read that failed or ended
  // without a line gives null. Both fail the object test below, as does valid JSON of another kind
  // such as [1].
  json query = line != nullptr ? json::parse(std::string(line, length), nullptr, false) : json();
  g_free(line);
  if (!query.is_object()) {
    answer(question, json{{"error", "a question is one JSON object on one line"}}.dump());
    return;
  }
  // The page's rectangles are in its own pixels from the view's corner; the test clicks the screen.
  GtkWidget* view = GTK_WIDGET(question->view);
  // The origin is found in two steps, the view's corner within its toplevel and then the
  // toplevel's place on the screen. With the window at (100, 50) and the view at (0, 40) inside
  // it, the origin is (100, 90).
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int in_window_x = 0, in_window_y = 0, window_x = 0, window_y = 0;
  gtk_widget_translate_coordinates(view, top, 0, 0, &in_window_x, &in_window_y);
  // A toplevel that is not realized has no GdkWindow; the window offset then stays 0 and the
  // rectangles are relative to the window.
  if (GdkWindow* window = gtk_widget_get_window(top)) gdk_window_get_origin(window, &window_x, &window_y);
  // The script multiplies page pixels by the zoom before adding the origin: with an origin x of
  // 100 and a zoom of 1.5, a left edge at 20 is reported as 100 + 20 * 1.5 = 130.
  const std::string script = page_probe_script(query, window_x + in_window_x, window_y + in_window_y,
                                               webkit_web_view_get_zoom_level(question->view));
  // Evaluation is asynchronous and on_evaluated takes over the question, so it must not be used
  // after this call.
  webkit_web_view_evaluate_javascript(question->view, script.c_str(), static_cast<gssize>(script.size()),
                                      "kestrova-page-probe", nullptr, nullptr, on_evaluated, question);
}

// Handles a new connection by starting an asynchronous read and returning at once, so a client
// that is slow to send its question does not hold up the window's main loop.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer view) {
  // The service drops its own reference after this signal, so one is taken here to keep the
  // connection open until answer has run. The input is filled in on the next line because it wraps
  // the connection's stream.
  auto* question = new Question{static_cast<WebKitWebView*>(view), G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
  question->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  // Otherwise disposing of the wrapper would also close the connection's input stream; closing is
  // left to answer, which closes both directions together.
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(question->input), FALSE);
  // Only one line is read for each connection, so a second question needs a new connection. A last
  // line without a newline still counts once the client ends its side.
  g_data_input_stream_read_line_async(question->input, G_PRIORITY_DEFAULT, nullptr, on_line, question);
  // Marks the connection as handled, which stops further handlers of the signal.
  return TRUE;
}

}  // namespace

// Builds one expression, the probe function in parentheses called with two literals: the query,
// then the origin with its zoom. JSON text is valid as a JavaScript literal, so the page has
// nothing to parse. Bytes in the query that are not valid UTF-8 become replacement characters
// instead of making dump throw.
std::string page_probe_script(const json& query, int origin_x, int origin_y, double zoom) {
  const json origin = {{"x", origin_x}, {"y", origin_y}, {"zoom", zoom}};
  // ASCII only: the page's script sees exactly the JSON text's characters.
  return fmt::format("({})({}, {});", kProbeFunction, query.dump(-1, ' ', true, json::error_handler_t::replace),
                     origin.dump());
}

// Does nothing when the variable is unset or empty. The view is passed on as plain signal data, so
// it must outlive the service's last question.
void start_page_probe_if_asked(WebKitWebView* view) {
  const char* path = std::getenv(kPageProbeVariable);
  if (path == nullptr || *path == '\0') return;
  std::error_code ec;
  // A socket file left by an earlier run would make binding fail with the address in use. The
  // error code is ignored because a missing file is the ordinary case.
  std::filesystem::remove(path, ec);
  GSocketAddress* address = g_unix_socket_address_new(path);
  // This reference is released only when listening fails; otherwise it is kept, so the service
  // lives until the process ends.
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  // Released before the outcome is looked at, so success and failure both free it.
  g_object_unref(address);
  if (!listening) {
    log()->error("Cannot answer the page probe on {}: {}", path, error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(service);
    return;
  }
  ::chmod(path, S_IRUSR | S_IWUSR);
  // Connections are accepted from the main loop, which cannot run again until this function
  // returns, so a handler attached after the address was added misses none.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), view);
  g_socket_service_start(service);
  log()->warn("Answering the window tests' page probe on {}", path);
}

}  // namespace kestrova::desktop_gtk
