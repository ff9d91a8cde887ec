import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { alreadyAdded, PhotosPanel, sourceName, type PhotosAlbum, type PhotosStatus } from "./photosPanel";

const ALBUMS: PhotosAlbum[] = [
  { id: "a1", title: "Trips", count: 12 },
  { id: "a2", title: "Family", count: 1200 },
];

function makePanel(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { action: string; args: Record<string, unknown> }[] = [];
  let changed = 0;
  const panel = new PhotosPanel({
    request: async (action, args) => {
      calls.push({ action, args });
      const handler = handlers[action];
      if (!handler) throw { method_name: "apple_photos_request", display_message: "Unknown Apple Photos action", action: "x" };
      return handler(args);
    },
    onSourcesChanged: () => {
      changed += 1;
    },
    onChange: () => {},
  });
  return { panel, calls, actions: () => calls.map((c) => c.action), changed: () => changed };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("derived values", () => {
  const status = (albumIds: (string | null | undefined)[]): PhotosStatus => ({
    supported: true,
    authorization: "authorized",
    sources: albumIds.map((album_id, i) => ({ folder_id: i + 1, album_id })),
  });

  it.each<[string, PhotosStatus | null, string, boolean]>([
    ["whole library added, whole library chosen", status([""]), "", true],
    ["a source without album_id covers the whole library", status([undefined]), "", true],
    ["whole library added, another album chosen", status([""]), "a1", false],
    ["the album added", status(["a1"]), "a1", true],
    ["only an album added, whole library chosen", status(["a1"]), "", false],
    ["no status yet", null, "", false],
  ])("%s", (_name, st, chosen, expected) => {
    expect(alreadyAdded(st, chosen)).toBe(expected);
  });

  it.each<[string, string, string, string]>([
    ["typed name wins, trimmed", "  Summer ", "a1", "Summer"],
    ["only spaces counts as empty: the album's title", "   ", "a1", "Trips"],
    ["no album: the library's name in the interface language", "", "", "Systemfotomediathek"],
  ])("%s", (_name, typed, chosen, expected) => {
    expect(sourceName(typed, chosen, ALBUMS, "Systemfotomediathek")).toBe(expected);
  });
});

describe("loading", () => {
  it("opens busy, reads the status, then the albums when access is granted", async () => {
    const { panel, actions } = makePanel({ status: () => ({ supported: true, authorization: "authorized", sources: [] }), albums: () => ({ albums: ALBUMS }) });
    expect(panel.state.busy).toBe(true);
    await panel.open();
    expect(actions()).toEqual(["status", "albums"]);
    expect(panel.state.albums).toEqual(ALBUMS);
    expect(panel.state.busy).toBe(false);
  });

  it.each(["not_determined", "restricted", "denied"])("asks for no albums while access is %s", async (authorization) => {
    const { panel, actions } = makePanel({ status: () => ({ supported: true, authorization, sources: [] }) });
    await panel.open();
    expect(actions()).toEqual(["status"]);
    expect(panel.state.albums).toEqual([]);
  });

  it("an album gone between loads falls back to the whole library", async () => {
    let albums = ALBUMS;
    const { panel } = makePanel({ status: () => ({ supported: true, authorization: "authorized", sources: [] }), albums: () => ({ albums }) });
    await panel.open();
    panel.setForm({ chosenAlbum: "a2" });
    albums = [ALBUMS[0]];
    await panel.run();
    expect(panel.state.chosenAlbum).toBe("");
    expect(panel.state.albums).toEqual([ALBUMS[0]]);
  });

  it("a failed albums request keeps the status it read first", async () => {
    const { panel } = makePanel({ status: () => ({ supported: true, authorization: "authorized", sources: [{ folder_id: 4 }] }) });
    await panel.open();
    expect(panel.state.status?.sources).toHaveLength(1);
    expect(panel.state.error?.display_message).toBe("Unknown Apple Photos action");
    expect(panel.state.busy).toBe(false);
  });
});

describe("adding", () => {
  it("sends the album, the default name and the faces choice, clears the name and tells the page", async () => {
    const sources: { folder_id: number; album_id: string }[] = [];
    const { panel, calls, changed } = makePanel({
      status: () => ({ supported: true, authorization: "authorized", sources }),
      albums: () => ({ albums: ALBUMS }),
      add: (args) => {
        sources.push({ folder_id: sources.length + 1, album_id: (args.album_id as string | null) ?? "" });
        return null;
      },
    });
    await panel.open();
    panel.setForm({ name: "   ", detectFaces: true });
    await panel.add("System Photo Library");
    expect(calls.find((c) => c.action === "add")?.args).toEqual({ album_id: null, name: "System Photo Library", detect_faces: true });
    expect(changed()).toBe(1);
    expect(alreadyAdded(panel.state.status, "")).toBe(true);
    // Already added: a second press sends nothing.
    await panel.add("System Photo Library");
    expect(calls.filter((c) => c.action === "add")).toHaveLength(1);
    panel.setForm({ chosenAlbum: "a1", name: "x".repeat(300) });
    expect(panel.state.name).toHaveLength(200);
    await panel.add("System Photo Library");
    expect(calls.filter((c) => c.action === "add").at(-1)?.args).toMatchObject({ album_id: "a1", name: "x".repeat(200) });
    expect(panel.state.name).toBe("");
  });
});

describe("pending polling", () => {
  it("reads the status alone every 5 s while changes are pending and stops at 0", async () => {
    let pending = 2;
    const { panel, actions } = makePanel({
      status: () => ({ supported: true, authorization: "authorized", sources: [{ folder_id: 1, album_id: "", organization_pending: pending }] }),
      albums: () => ({ albums: [] }),
    });
    await panel.open();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(actions()).toEqual(["status", "albums", "status", "status"]);
    pending = 0;
    await vi.advanceTimersByTimeAsync(5000);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(actions()).toHaveLength(5);
  });

  it("skips ticks while a status request is still running, and close ends the timer", async () => {
    let running = 0;
    let most = 0;
    let first = true;
    const { panel, actions } = makePanel({
      status: () => {
        const reply = { supported: true, authorization: "denied", sources: [{ folder_id: 1, organization_pending: 1 }] };
        if (first) {
          first = false;
          return reply;
        }
        running += 1;
        most = Math.max(most, running);
        return new Promise((resolve) =>
          setTimeout(() => {
            running -= 1;
            resolve(reply);
          }, 12_000),
        );
      },
    });
    await panel.open();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(most).toBe(1);
    // Ticks at 5, 20, 35, 50 s: each request takes 12 s and hides the two ticks inside it.
    expect(actions()).toHaveLength(5);
    panel.close();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(vi.getTimerCount()).toBe(0);
  });
});
