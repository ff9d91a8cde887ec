// The Apple Photos panel's state and actions, apart from drawing it. Every load and action goes
// through `apple_photos_request` one after the other (busy guards the buttons); while a source
// has organisation changes pending, the status alone is read again every 5 s, never overlapping
// itself. `close` ends that timer and drops any reply still on its way.
import { normalizeAppError, type NormalizedAppError } from "../../bridge/errors";
import { tx } from "../../i18n/keys";
import { systemClock, type Clock } from "./oneDrivePanel";

export const PENDING_POLL_MS = 5000;
export const SYSTEM_PHOTO_LIBRARY: string = tx("System Photo Library");
export const NAME_MAX_LENGTH = 200;

export interface PhotosSource {
  folder_id: number;
  name?: string | null;
  album_id?: string | null;
  organization_pending?: number | null;
  organization_failed?: number | null;
  organization_error?: string | null;
}

export interface PhotosStatus {
  supported: boolean;
  authorization?: string;
  sources?: PhotosSource[] | null;
}

export interface PhotosAlbum {
  id: string;
  title: string;
  count: number;
}

export interface PhotosPanelState {
  status: PhotosStatus | null;
  albums: PhotosAlbum[];
  busy: boolean;
  error: NormalizedAppError | null;
  chosenAlbum: string;
  name: string;
  detectFaces: boolean;
}

export function initialPhotosState(): PhotosPanelState {
  return { status: null, albums: [], busy: true, error: null, chosenAlbum: "", name: "", detectFaces: false };
}

export function accessGranted(status: PhotosStatus | null): boolean {
  return !!status && status.supported === true && status.authorization === "authorized";
}

/** Whether the chosen album (the whole library when none) is already a source. */
export function alreadyAdded(status: PhotosStatus | null, chosenAlbum: string): boolean {
  return (status?.sources ?? []).some((source) => (source.album_id ?? "") === chosenAlbum);
}

export function changesPending(status: PhotosStatus | null): boolean {
  return (status?.sources ?? []).some((source) => (source.organization_pending ?? 0) > 0);
}

/** The stored name of a new source: the typed one, else the album's title, else the library's. */
export function sourceName(typed: string, chosenAlbum: string, albums: PhotosAlbum[], systemLibrary: string): string {
  const trimmed = typed.trim();
  if (trimmed !== "") return trimmed;
  if (chosenAlbum !== "") return albums.find((album) => album.id === chosenAlbum)?.title ?? systemLibrary;
  return systemLibrary;
}

export interface PhotosDeps {
  /** `apple_photos_request` with {action, args}, straight through the shell. */
  request(action: string, args: Record<string, unknown>): Promise<unknown>;
  /** The home page reloads its folders and its Photos summary. */
  onSourcesChanged(): void;
  onChange(state: PhotosPanelState): void;
  clock?: Clock;
}

export class PhotosPanel {
  state: PhotosPanelState = initialPhotosState();
  private readonly clock: Clock;
  private closed = false;
  private pollTimer: unknown = null;
  private polling = false;

  constructor(private readonly deps: PhotosDeps) {
    this.clock = deps.clock ?? systemClock;
  }

  private set(patch: Partial<PhotosPanelState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    this.syncPendingPoll();
    this.deps.onChange(this.state);
  }

  open(): Promise<void> {
    return this.run();
  }

  close(): void {
    this.closed = true;
    this.stopPendingPoll();
  }

  private async load(): Promise<void> {
    const status = ((await this.deps.request("status", {})) ?? { supported: false }) as PhotosStatus;
    this.set({ status });
    if (accessGranted(status)) {
      const reply = (await this.deps.request("albums", {})) as { albums?: PhotosAlbum[] } | null;
      const albums = reply?.albums ?? [];
      const chosenAlbum = albums.some((album) => album.id === this.state.chosenAlbum) ? this.state.chosenAlbum : "";
      this.set({ albums, chosenAlbum });
    } else {
      this.set({ albums: [], chosenAlbum: "" });
    }
  }

  /** A load or a user action: busy on, the steps, then a load; the first failure is the error. */
  async run(steps: () => Promise<void> = async () => {}): Promise<void> {
    if (this.closed) return;
    this.set({ busy: true, error: null });
    try {
      await steps();
      await this.load();
    } catch (raw) {
      this.set({ error: normalizeAppError(raw) });
    } finally {
      this.set({ busy: false });
    }
  }

  private syncPendingPoll(): void {
    if (changesPending(this.state.status) && !this.closed) {
      if (this.pollTimer === null) this.pollTimer = this.clock.setInterval(() => void this.pollPending(), PENDING_POLL_MS);
    } else {
      this.stopPendingPoll();
    }
  }

  private stopPendingPoll(): void {
    if (this.pollTimer !== null) this.clock.clearInterval(this.pollTimer);
    this.pollTimer = null;
  }

  private async pollPending(): Promise<void> {
    if (this.closed || this.polling) return;
    this.polling = true;
    try {
      const status = (await this.deps.request("status", {})) as PhotosStatus;
      this.set({ status });
    } catch (raw) {
      this.set({ error: normalizeAppError(raw) });
    } finally {
      this.polling = false;
    }
  }

  setForm(patch: Partial<Pick<PhotosPanelState, "chosenAlbum" | "name" | "detectFaces">>): void {
    const next = { ...patch };
    if (typeof next.name === "string") next.name = next.name.slice(0, NAME_MAX_LENGTH);
    this.set(next);
  }

  authorize(): Promise<void> {
    return this.run(async () => {
      await this.deps.request("authorize", {});
    });
  }

  /** `systemLibrary` is "System Photo Library" in the interface language of the moment. */
  add(systemLibrary: string): Promise<void> {
    const { busy, status, chosenAlbum, name, albums, detectFaces } = this.state;
    if (busy || alreadyAdded(status, chosenAlbum)) return Promise.resolve();
    return this.run(async () => {
      await this.deps.request("add", {
        album_id: chosenAlbum === "" ? null : chosenAlbum,
        name: sourceName(name, chosenAlbum, albums, systemLibrary),
        detect_faces: detectFaces,
      });
      this.set({ name: "" });
      this.deps.onSourcesChanged();
    });
  }

  sync(folderId: number): Promise<void> {
    return this.run(async () => {
      await this.deps.request("sync", { folder_id: folderId });
      this.deps.onSourcesChanged();
    });
  }
}
