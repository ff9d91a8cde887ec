// The OneDrive panel's state and everything it does, apart from drawing it. The panel talks only
// to `onedrive_request`; two timers run while it is open: the status poll (every 10 s, never
// overlapping itself) and, during a device-code sign-in, the sign-in poll (at the service's
// interval, slower while the service cannot be reached, never past the code's deadline). `close`
// ends both, and any reply that arrives afterwards is dropped.
import { normalizeAppError, type NormalizedAppError } from "../../bridge/errors";
import { tx } from "../../i18n/keys";

export const GIB = 1_073_741_824;
export const STATUS_POLL_MS = 10_000;
export const OFFLINE_SIGN_IN_POLL_MS = 10_000;
export const DEFAULT_SIGN_IN_INTERVAL_S = 5;
// Microsoft's device codes live fifteen minutes; used only when a reply leaves the lifetime out.
const DEFAULT_EXPIRES_IN_S = 900;
export const SIGN_IN_EXPIRED: string = tx("Microsoft sign-in expired. Start sign-in again");

export interface FolderItem {
  id: string;
  name: string;
}

export interface OneDriveIndexing {
  status: string;
  count: number;
  error?: string | null;
}

export interface OneDriveOperation {
  id: string;
  kind: string;
  status: string;
  completed: number;
  total: number;
  error?: string | null;
}

export interface OneDriveSource {
  source_id: string;
  name: string;
  cached_bytes: number;
  max_bytes: number;
  retain_originals: boolean;
  detect_faces?: boolean | null;
  non_repeating_groups?: boolean | null;
  last_sync?: string | number | null;
  last_error?: string | null;
  indexing?: OneDriveIndexing[] | null;
  operations?: OneDriveOperation[] | null;
}

export interface OneDriveStatus {
  connected: boolean;
  client_id_configured?: boolean;
  sources?: OneDriveSource[] | null;
}

export interface SignInSession {
  session_id: string;
  user_code: string;
  verification_uri: string;
  /** Seconds between polls, already made sane (see signInIntervalSeconds). */
  interval: number;
  expiresAt: number;
}

/** A card's editable copy of its source; `basis` is what it was taken from. */
export interface SourceCard {
  limit: string;
  keepOriginals: boolean;
  detectFaces: boolean;
  basis: { max_bytes: number; retain_originals: boolean; detect_faces: boolean };
}

export interface OneDrivePanelState {
  status: OneDriveStatus | null;
  busy: boolean;
  error: NormalizedAppError | null;
  notice: NormalizedAppError | null;
  session: SignInSession | null;
  drive: string;
  path: FolderItem[];
  listing: { folders: FolderItem[]; next: string | null };
  newLimit: string;
  newDetectFaces: boolean;
  newKeepOriginals: boolean;
  cards: Record<string, SourceCard>;
}

export function initialOneDriveState(): OneDrivePanelState {
  return {
    status: null,
    busy: false,
    error: null,
    notice: null,
    session: null,
    drive: "",
    path: [],
    listing: { folders: [], next: null },
    newLimit: "20",
    newDetectFaces: false,
    newKeepOriginals: false,
    cards: {},
  };
}

/** A limit is a whole number of GiB from 1 to 10240; the field's text is what is checked. */
export function limitValid(limit: string | number): boolean {
  const text = typeof limit === "number" ? String(limit) : limit.trim();
  if (text === "") return false;
  const value = Number(text);
  return Number.isInteger(value) && value >= 1 && value <= 10240;
}

/**
 * Whether a limit field is drawn. It belongs to "Keep originals", but an invalid value keeps it
 * on screen: it disables "Save" or "Add selected folder", and hidden it would leave the button
 * disabled with no visible cause.
 */
export function limitFieldShown(keepOriginals: boolean, limit: string): boolean {
  return keepOriginals || !limitValid(limit);
}

export function isConnectionNotice(error: NormalizedAppError): boolean {
  return error.code === "remote_unavailable" || error.display_message === "Waiting for connection";
}

/**
 * The service's polling interval in seconds. One that is missing, not a number or below one
 * second counts as five: taken as it came, the poll would run without pause against the service.
 */
export function signInIntervalSeconds(raw: unknown): number {
  return typeof raw === "number" && Number.isFinite(raw) && raw >= 1 ? raw : DEFAULT_SIGN_IN_INTERVAL_S;
}

export function gibText(bytes: number): string {
  return ((Number.isFinite(bytes) ? bytes : 0) / GIB).toFixed(2);
}

function cardFrom(source: OneDriveSource): SourceCard {
  const basis = { max_bytes: source.max_bytes, retain_originals: source.retain_originals === true, detect_faces: source.detect_faces === true };
  return { limit: String(source.max_bytes / GIB), keepOriginals: basis.retain_originals, detectFaces: basis.detect_faces, basis };
}

/**
 * The cards for a new status reply: a card keeps its unsaved edits while its source's
 * `max_bytes`, `retain_originals` and `detect_faces` stay as they were; otherwise it is taken
 * again from the source. Cards of sources no longer listed go.
 */
export function reconcileCards(previous: Record<string, SourceCard>, sources: OneDriveSource[]): Record<string, SourceCard> {
  const next: Record<string, SourceCard> = {};
  for (const source of sources) {
    const card = previous[source.source_id];
    const fresh = cardFrom(source);
    const same =
      card &&
      card.basis.max_bytes === fresh.basis.max_bytes &&
      card.basis.retain_originals === fresh.basis.retain_originals &&
      card.basis.detect_faces === fresh.basis.detect_faces;
    next[source.source_id] = same ? card : fresh;
  }
  return next;
}

export function operationLabel(kind: string): string {
  return kind === "media.export" ? tx("Export") : tx("Move to OneDrive recycle bin");
}

/** The timers the panel uses; tests hand in fake ones. */
export interface Clock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface OneDriveDeps {
  /** `onedrive_request` with {action, args}, straight through the shell (never the error display). */
  request(action: string, args: Record<string, unknown>): Promise<unknown>;
  openUrl(url: string): Promise<void>;
  /** The warning question before a source is removed; false (or a failure) keeps the source. */
  confirmRemove(): Promise<boolean>;
  /** The home page reloads its folders after an add. */
  onAdded(): void;
  onChange(state: OneDrivePanelState): void;
  clock?: Clock;
}

export class OneDrivePanel {
  state: OneDrivePanelState = initialOneDriveState();
  private readonly clock: Clock;
  private closed = false;
  private statusTimer: unknown = null;
  private statusRunning = false;
  private signInTimer: unknown = null;
  // Each sign-in session gets a number; a poll of an older one is dropped when it answers.
  private sessionNumber = 0;

  constructor(private readonly deps: OneDriveDeps) {
    this.clock = deps.clock ?? systemClock;
  }

  private set(patch: Partial<OneDrivePanelState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    this.deps.onChange(this.state);
  }

  private storeStatus(reply: unknown): void {
    const status = (reply ?? { connected: false }) as OneDriveStatus;
    this.set({ status, notice: null, cards: reconcileCards(this.state.cards, status.sources ?? []) });
  }

  open(): void {
    void this.pollStatus();
    this.statusTimer = this.clock.setInterval(() => void this.pollStatus(), STATUS_POLL_MS);
  }

  close(): void {
    this.closed = true;
    if (this.statusTimer !== null) this.clock.clearInterval(this.statusTimer);
    this.statusTimer = null;
    this.endSession();
  }

  private async pollStatus(): Promise<void> {
    if (this.closed || this.statusRunning) return;
    this.statusRunning = true;
    try {
      this.storeStatus(await this.deps.request("status", {}));
    } catch (raw) {
      this.set({ notice: normalizeAppError(raw) });
    } finally {
      this.statusRunning = false;
    }
  }

  /** Runs a user action: its requests in order, then the status; a failure stops it there. */
  async run(steps: () => Promise<void> = async () => {}): Promise<void> {
    if (this.closed) return;
    this.set({ busy: true, error: null, notice: null });
    try {
      await steps();
      this.storeStatus(await this.deps.request("status", {}));
    } catch (raw) {
      this.classify(raw);
    } finally {
      this.set({ busy: false });
    }
  }

  private classify(raw: unknown): void {
    const error = normalizeAppError(raw);
    if (isConnectionNotice(error)) this.set({ notice: error });
    else this.set({ error });
  }

  // ---- sign-in ----

  connect(): Promise<void> {
    return this.run(async () => {
      const reply = ((await this.deps.request("connect", {})) ?? {}) as Record<string, unknown>;
      const expiresIn = typeof reply.expires_in === "number" && Number.isFinite(reply.expires_in) ? reply.expires_in : DEFAULT_EXPIRES_IN_S;
      const session: SignInSession = {
        session_id: String(reply.session_id ?? ""),
        user_code: String(reply.user_code ?? ""),
        verification_uri: String(reply.verification_uri ?? ""),
        interval: signInIntervalSeconds(reply.interval),
        expiresAt: this.clock.now() + expiresIn * 1000,
      };
      this.startSession(session);
      await this.deps.openUrl(session.verification_uri);
    });
  }

  /** "Open browser" in the code box: not a user action, so it runs while busy too. */
  async openBrowser(): Promise<void> {
    const session = this.state.session;
    if (!session) return;
    try {
      await this.deps.openUrl(session.verification_uri);
    } catch (raw) {
      this.classify(raw);
    }
  }

  private startSession(session: SignInSession): void {
    this.endSession();
    const number = ++this.sessionNumber;
    this.set({ session });
    this.schedulePoll(number, session.interval * 1000);
  }

  private endSession(): void {
    this.sessionNumber += 1;
    if (this.signInTimer !== null) this.clock.clearTimeout(this.signInTimer);
    this.signInTimer = null;
    if (this.state.session) this.set({ session: null });
  }

  private schedulePoll(number: number, ms: number): void {
    if (this.closed) return;
    this.signInTimer = this.clock.setTimeout(() => {
      this.signInTimer = null;
      void this.pollSignIn(number);
    }, Math.max(0, ms));
  }

  private untilDeadline(session: SignInSession): number {
    return Math.max(0, session.expiresAt - this.clock.now());
  }

  private async pollSignIn(number: number): Promise<void> {
    const session = this.state.session;
    if (this.closed || number !== this.sessionNumber || !session) return;
    if (this.clock.now() >= session.expiresAt) {
      this.endSession();
      this.set({ error: normalizeAppError(SIGN_IN_EXPIRED) });
      return;
    }
    let reply: unknown;
    try {
      reply = await this.deps.request("poll", { session_id: session.session_id });
    } catch (raw) {
      if (this.closed || number !== this.sessionNumber) return;
      const error = normalizeAppError(raw);
      if (isConnectionNotice(error)) {
        this.set({ notice: error });
        this.schedulePoll(number, Math.min(Math.max(session.interval * 1000, OFFLINE_SIGN_IN_POLL_MS), this.untilDeadline(session)));
      } else {
        this.endSession();
        this.set({ error });
      }
      return;
    }
    if (this.closed || number !== this.sessionNumber) return;
    if ((reply as { connected?: unknown } | null)?.connected === true) {
      this.endSession();
      try {
        this.storeStatus(await this.deps.request("status", {}));
      } catch (raw) {
        this.set({ notice: normalizeAppError(raw) });
      }
      return;
    }
    this.set({ notice: null });
    this.schedulePoll(number, Math.min(session.interval * 1000, this.untilDeadline(session)));
  }

  // ---- the folder chooser ----

  chooseFolder(): Promise<void> {
    return this.run(async () => {
      const drive = (await this.deps.request("browse", {})) as { id: string };
      const root = (await this.deps.request("browse", { drive: drive.id })) as FolderItem;
      this.set({ drive: drive.id });
      await this.browseInto([{ id: root.id, name: root.name }]);
    });
  }

  private async browseInto(path: FolderItem[]): Promise<void> {
    const last = path[path.length - 1];
    const reply = (await this.deps.request("browse", { drive: this.state.drive, item: last.id })) as { folders?: FolderItem[]; next?: string | null };
    this.set({ path, listing: { folders: reply?.folders ?? [], next: reply?.next ?? null } });
  }

  openChild(folder: FolderItem): Promise<void> {
    return this.run(() => this.browseInto([...this.state.path, { id: folder.id, name: folder.name }]));
  }

  openCrumb(index: number): Promise<void> {
    return this.run(() => this.browseInto(this.state.path.slice(0, index + 1)));
  }

  loadMore(): Promise<void> {
    return this.run(async () => {
      const next = this.state.listing.next;
      if (!next) return;
      const reply = (await this.deps.request("browse", { drive: this.state.drive, next })) as { folders?: FolderItem[]; next?: string | null };
      this.set({ listing: { folders: [...this.state.listing.folders, ...(reply?.folders ?? [])], next: reply?.next ?? null } });
    });
  }

  setNewSource(patch: Partial<Pick<OneDrivePanelState, "newLimit" | "newDetectFaces" | "newKeepOriginals">>): void {
    this.set(patch);
  }

  addSelected(): Promise<void> {
    const { path, drive, newLimit, newDetectFaces, newKeepOriginals } = this.state;
    if (path.length === 0 || !limitValid(newLimit)) return Promise.resolve();
    return this.run(async () => {
      await this.deps.request("add", {
        drive,
        item: path[path.length - 1].id,
        limit_gib: Number(newLimit),
        detect_faces: newDetectFaces,
        retain_originals: newKeepOriginals,
      });
      this.set({ path: [] });
      this.deps.onAdded();
    });
  }

  // ---- the source cards ----

  editCard(sourceId: string, patch: Partial<Pick<SourceCard, "limit" | "keepOriginals" | "detectFaces">>): void {
    const card = this.state.cards[sourceId];
    if (!card) return;
    this.set({ cards: { ...this.state.cards, [sourceId]: { ...card, ...patch } } });
  }

  saveCard(source: OneDriveSource): Promise<void> {
    const card = this.state.cards[source.source_id];
    if (!card || !limitValid(card.limit)) return Promise.resolve();
    return this.run(async () => {
      await this.deps.request("configure", {
        source_id: source.source_id,
        detect_faces: card.detectFaces,
        non_repeating_groups: source.non_repeating_groups === true,
      });
      await this.deps.request("cache", { source_id: source.source_id, retain_originals: card.keepOriginals, limit_gib: Number(card.limit) });
    });
  }

  syncSource(sourceId: string): Promise<void> {
    return this.run(async () => {
      await this.deps.request("sync", { source_id: sourceId });
    });
  }

  /**
   * Removing a source drops its folder with the whole library view of it at the next pull, so
   * the user is asked first, as for a local folder.
   */
  async removeSource(sourceId: string): Promise<void> {
    let confirmed = false;
    try {
      confirmed = await this.deps.confirmRemove();
    } catch {
      confirmed = false;
    }
    if (!confirmed) return;
    await this.run(async () => {
      await this.deps.request("remove", { source_id: sourceId });
    });
  }

  disconnect(): Promise<void> {
    return this.run(async () => {
      await this.deps.request("disconnect", {});
      this.set({ path: [] });
      this.endSession();
    });
  }
}
