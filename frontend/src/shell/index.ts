// The one module that knows how the page reaches the back end. Two transports carry the same
// protocol:
//  - the desktop window (WebKitGTK): `window.webkit.messageHandlers.kestrova.postMessage(message)`
//    returns a promise of the reply, and the shell delivers events by evaluating
//    `window.__kestrovaDispatchEvent(name, payload)` in the page;
//  - the loopback test host: `POST /__ipc` with the same message, events as Server-Sent Events on
//    `/__events`, media under `/__scheme/<scheme>/<percent-encoded argument>`; the per-run token
//    travels in the cookie the host sets when the page is first loaded with `?token=`.
// A message is {"cmd", "args"}; the reply is {"ok": true, "value"} or {"ok": false, "error"}.
// Shell services (dialogs, opener, OS locale, paths, deep links, menus, logging) are requests of
// the same form whose `cmd` is "plugin:<service>|<operation>". Channels travel as
// "__CHANNEL__:<id>" arguments; their messages arrive as the event "__channel"
// {"id", "index"?, "message"}.

type Json = unknown;

interface Reply {
  ok: boolean;
  value?: Json;
  error?: Json;
}

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
    __kestrovaDispatchEvent?: (name: string, payload: unknown) => void;
    /** The window's loopback media stream for its video player, set by the shell. */
    __KESTROVA_MEDIA_STREAM__?: string;
    /** Set once the page has listed a video; the shell's player warm-up looks for it. */
    __kestrovaVideosListed?: boolean;
    /** The shell's player warm-up, waiting for the page's first video. */
    __kestrovaOnVideosListed?: () => void;
  }
}

export type Transport = "webkit" | "http";

const HANDLER_NAME = "kestrova";

function webkitHandler(): WebKitHandler | undefined {
  return typeof window !== "undefined" ? window.webkit?.messageHandlers?.[HANDLER_NAME] : undefined;
}

export function transport(): Transport {
  return webkitHandler() ? "webkit" : "http";
}

function isReply(value: unknown): value is Reply {
  return typeof value === "object" && value !== null && typeof (value as Reply).ok === "boolean";
}

function unwrap(reply: unknown): Json {
  if (!isReply(reply)) return reply;
  if (reply.ok) return reply.value ?? null;
  throw reply.error ?? reply.value ?? null;
}

async function send(cmd: string, args: Record<string, unknown>): Promise<Json> {
  const message = { cmd, args: serializeArgs(args) };
  const handler = webkitHandler();
  if (handler) {
    return unwrap(await handler.postMessage(message));
  }
  const response = await fetch("/__ipc", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    credentials: "same-origin",
    body: JSON.stringify(message),
  });
  const text = await response.text();
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    throw text || `HTTP ${response.status}`;
  }
  return unwrap(body);
}

/** Calls a back-end command by its snake_case name. Fails with whatever the back end answered. */
export function invoke<T = Json>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send(cmd, args) as Promise<T>;
}

// ---- events -------------------------------------------------------------------------------

type Handler = (payload: unknown) => void;
const listeners = new Map<string, Set<Handler>>();
let eventSource: EventSource | undefined;
const sseNames = new Set<string>();

function dispatch(name: string, payload: unknown): void {
  if (name === CHANNEL_EVENT) {
    deliverChannelMessage(payload);
    return;
  }
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`Event handler for ${name} failed:`, error);
    }
  }
}

function ensureEventSource(name: string): void {
  if (transport() !== "http" || typeof EventSource === "undefined") return;
  if (!eventSource) eventSource = new EventSource("/__events", { withCredentials: true });
  if (sseNames.has(name)) return;
  sseNames.add(name);
  eventSource.addEventListener(name, (event) => {
    const data = (event as MessageEvent<string>).data;
    let payload: unknown = data;
    try {
      payload = JSON.parse(data);
    } catch {
      /* a payload that is not JSON is delivered as its text */
    }
    dispatch(name, payload);
  });
}

if (typeof window !== "undefined") {
  window.__kestrovaDispatchEvent = dispatch;
}

export type Unlisten = () => void;

/**
 * Subscribes to one back-end event. Resolves once the subscription is in place, like the
 * shell's own event service; the returned function ends it.
 */
export async function listen<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const wrapped: Handler = (payload) => handler(payload as T);
  set.add(wrapped);
  ensureEventSource(name);
  return () => {
    listeners.get(name)?.delete(wrapped);
  };
}

// ---- channels -----------------------------------------------------------------------------
// A command argument may be a Channel: the back end sends messages into it through the event
// "__channel" {"id", "index"?, "message"}. Numbered messages reach `onmessage` in index order,
// early ones held back; unnumbered ones in the order they arrive.

const CHANNEL_EVENT = "__channel";
const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

export class Channel<T> {
  readonly id = nextChannelId++;
  onmessage: (message: T) => void = () => {};
  private nextIndex = 0;
  private held = new Map<number, T>();

  constructor() {
    channels.set(this.id, this as Channel<unknown>);
    // Over the loopback transport channel messages come as their own server-sent event, which
    // is only delivered once the page listens for it.
    ensureEventSource(CHANNEL_EVENT);
  }

  receive(index: number | undefined, message: T): void {
    if (index === undefined) {
      this.onmessage(message);
      return;
    }
    this.held.set(index, message);
    while (this.held.has(this.nextIndex)) {
      const next = this.held.get(this.nextIndex) as T;
      this.held.delete(this.nextIndex);
      this.nextIndex += 1;
      this.onmessage(next);
    }
  }

  /** Stops delivering messages; call when the command that used the channel has answered. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function deliverChannelMessage(payload: unknown): void {
  const p = payload as { id?: number; index?: number; message?: unknown };
  if (typeof p?.id !== "number") return;
  channels.get(p.id)?.receive(typeof p.index === "number" ? p.index : undefined, p.message);
}

function serializeArgs(args: Record<string, unknown>): Record<string, unknown> {
  // Channels serialise themselves through toJSON; everything else is plain JSON already.
  return JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
}

// ---- media URLs ---------------------------------------------------------------------------

export type MediaScheme = "asset" | "zelm" | "zelm-photos";

/** The URL under which the shell serves `argument` (a local path, or a scheme's own path). */
export function schemeUrl(scheme: MediaScheme, argument: string): string {
  const encoded = encodeURIComponent(argument);
  if (transport() === "webkit") return `${scheme}://localhost/${encoded}`;
  return `/__scheme/${scheme}/${encoded}`;
}

/**
 * The URL from which a video element plays `argument`. The window's media player opens only
 * http(s) addresses, never the custom schemes, so the shell serves the same schemes to it over a
 * loopback address of its own; elsewhere the scheme URL plays as it is.
 */
export function playbackUrl(scheme: MediaScheme, argument: string): string {
  const base = transport() === "webkit" ? window.__KESTROVA_MEDIA_STREAM__ : undefined;
  if (typeof base !== "string" || base === "") return schemeUrl(scheme, argument);
  return `${base}/${scheme}/${encodeURIComponent(argument)}`;
}

/**
 * Tells the window that the page lists a video (a tile, a folder's count): its player starts
 * ahead of the first one opened, which would otherwise wait about a second for it. A library of
 * pictures alone never starts it.
 */
export function videosListed(): void {
  if (typeof window === "undefined" || window.__kestrovaVideosListed) return;
  window.__kestrovaVideosListed = true;
  window.__kestrovaOnVideosListed?.();
}

/** A local file shown through the asset scheme. */
export function convertFileSrc(path: string): string {
  return schemeUrl("asset", path);
}

// ---- shell services -----------------------------------------------------------------------

function plugin<T>(service: string, operation: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:${service}|${operation}`, args);
}

export type DialogKind = "info" | "warning" | "error";

/** The page's reading direction, which native dialogs and menus take on. */
function pageDirection(): "rtl" | "ltr" {
  return typeof document !== "undefined" && document.documentElement.dir === "rtl" ? "rtl" : "ltr";
}

export interface DialogLabels {
  okLabel: string;
  cancelLabel: string;
}

// The interface language's answers; set by the translations, which this module cannot import
// (they ask it for the system's locale).
let dialogLabels: () => DialogLabels | null = () => null;

/** Gives the yes/no question the words of the interface language. */
export function setDialogLabels(labels: () => DialogLabels | null): void {
  dialogLabels = labels;
}

// The question's text as the page would draw it: in Japanese with its phrase breaks, between
// which the native dialog keeps the words whole (it would wrap inside them, at any character).
let dialogText: (message: string) => string = (message) => message;

export function setDialogText(shown: (message: string) => string): void {
  dialogText = shown;
}

/**
 * The shell's yes/no question, in the interface's language and direction: the native dialog
 * knows neither by itself.
 */
export async function ask(message: string, options: { title?: string; kind?: DialogKind } = {}): Promise<boolean> {
  const direction = pageDirection();
  const labels = dialogLabels();
  return (
    (await plugin<boolean>("dialog", "ask", {
      message: dialogText(message),
      title: options.title ?? null,
      kind: options.kind ?? "info",
      direction,
      ...(labels ?? {}),
    })) === true
  );
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** The page's language, in which the native pickers' own words are shown. */
function pageLanguage(): string | null {
  return typeof document !== "undefined" && document.documentElement.lang ? document.documentElement.lang : null;
}

/** A file or folder picker, in the interface's language and direction; null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return plugin<string | string[] | null>("dialog", "open", { ...options, language: pageLanguage(), direction: pageDirection() });
}

/** A save-destination picker, in the interface's language and direction; null when cancelled. */
export function saveDialog(options: { defaultPath?: string; title?: string } = {}): Promise<string | null> {
  return plugin<string | null>("dialog", "save", { ...options, language: pageLanguage(), direction: pageDirection() });
}

/** Opens a web address in the user's browser. */
export function openUrl(url: string): Promise<void> {
  return plugin<void>("opener", "open_url", { url });
}

/** The operating system's locale tag, or null when it has none. */
export function osLocale(): Promise<string | null> {
  return plugin<string | null>("os", "locale");
}

/** The user's home directory. */
export function homeDir(): Promise<string> {
  return plugin<string>("path", "resolve_directory", { directory: "home" });
}

/** The deep links current for the process (the ones that started it), or null. */
export function currentDeepLinks(): Promise<string[] | null> {
  return plugin<string[] | null>("deep-link", "get_current");
}

/** Writes a line to the shell's log. */
export function log(level: "warn" | "info" | "error", message: string): Promise<void> {
  return plugin<void>("log", "log", { level, message });
}

export interface MenuItem {
  id: string;
  text: string;
  enabled?: boolean;
  action: () => void;
}

/** Shows a native context menu at the pointer; runs the chosen item's action. */
export async function popupMenu(items: MenuItem[]): Promise<void> {
  const channels = items.map((item) => {
    const channel = new Channel<{ id: string }>();
    channel.onmessage = () => item.action();
    return channel;
  });
  try {
    const rid = await plugin<number>("menu", "new", {
      items: items.map(({ id, text, enabled }, i) => ({ id, text, enabled: enabled !== false, channel: channels[i] })),
    });
    try {
      // The native menu knows the page's direction only from here.
      await plugin<void>("menu", "popup", { rid, direction: pageDirection() });
    } finally {
      void plugin<void>("resources", "close", { rid }).catch(() => {});
    }
  } finally {
    // The chosen item's message is sent before popup answers; later ones cannot come.
    window.setTimeout(() => channels.forEach((channel) => channel.close()), 1000);
  }
}

/** The bytes of a file the user has just picked in an open dialog; other paths are refused. */
export async function readPickedFile(path: string): Promise<Uint8Array> {
  const bytes = await plugin<number[]>("fs", "read_file", { path });
  return Uint8Array.from(Array.isArray(bytes) ? bytes : []);
}
