import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  GIB,
  limitFieldShown,
  limitValid,
  OneDrivePanel,
  reconcileCards,
  signInIntervalSeconds,
  type OneDriveSource,
} from "./oneDrivePanel";

const OFFLINE = { code: "remote_unavailable", method_name: "onedrive_request", display_message: "Waiting for connection", action: "x" };
const FAILED = { method_name: "onedrive_request", display_message: "Unknown OneDrive action", action: "Try again" };

type Handler = (args: Record<string, unknown>) => unknown;

/** A panel over a scripted `onedrive_request`; every call is recorded with its start time. */
function makePanel(handlers: Record<string, Handler>, extra: { confirm?: boolean } = {}) {
  const calls: { action: string; args: Record<string, unknown>; at: number }[] = [];
  const opened: string[] = [];
  let added = 0;
  const panel = new OneDrivePanel({
    request: async (action, args) => {
      calls.push({ action, args, at: Date.now() });
      const handler = handlers[action];
      if (!handler) throw FAILED;
      return handler(args);
    },
    openUrl: async (url) => {
      opened.push(url);
    },
    confirmRemove: async () => extra.confirm ?? true,
    onAdded: () => {
      added += 1;
    },
    onChange: () => {},
  });
  return { panel, calls, opened, added: () => added, actions: () => calls.map((c) => c.action) };
}

const status = (fields: Record<string, unknown> = {}) => () => ({ connected: false, client_id_configured: true, sources: [], ...fields });
const source = (id: string, fields: Partial<OneDriveSource> = {}): OneDriveSource => ({
  source_id: id,
  name: id,
  cached_bytes: 0,
  max_bytes: 20 * GIB,
  retain_originals: false,
  detect_faces: false,
  ...fields,
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("limits", () => {
  it.each<[string | number, boolean]>([
    ["0", false],
    ["10241", false],
    ["2.5", false],
    ["", false],
    ["  ", false],
    ["abc", false],
    ["1", true],
    ["10240", true],
    [20, true],
  ])("%j valid: %s", (limit, valid) => {
    expect(limitValid(limit)).toBe(valid);
  });

  it("shows the field whenever its value is invalid, even with keep originals off", () => {
    expect(limitFieldShown(false, "20")).toBe(false);
    expect(limitFieldShown(true, "20")).toBe(true);
    // A source kept at 2.5 GiB: hidden, its "Save" would stay disabled with no visible cause.
    expect(limitFieldShown(false, "2.5")).toBe(true);
  });
});

describe("sign-in interval", () => {
  it.each<[unknown, number]>([
    [undefined, 5],
    [null, 5],
    ["3", 5],
    [Number.NaN, 5],
    [0, 5],
    [0.5, 5],
    [-2, 5],
    [1, 1],
    [7, 7],
  ])("%j counts as %d s", (raw, seconds) => {
    expect(signInIntervalSeconds(raw)).toBe(seconds);
  });
});

describe("status polling", () => {
  it("asks at once and every 10 s: 61 requests in 10 minutes", async () => {
    const { panel, actions } = makePanel({ status: status() });
    panel.open();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(actions().filter((a) => a === "status")).toHaveLength(61);
    panel.close();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("never overlaps itself: a 25 s status skips the ticks that fall inside it", async () => {
    let running = 0;
    let most = 0;
    const { panel, actions } = makePanel({
      status: () =>
        new Promise((resolve) => {
          running += 1;
          most = Math.max(most, running);
          setTimeout(() => {
            running -= 1;
            resolve({ connected: true, sources: [] });
          }, 25_000);
        }),
    });
    panel.open();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(most).toBe(1);
    // A request every 30 s: at 0, 30, 60, … 570 s, and the one started at 600 s.
    expect(actions()).toHaveLength(21);
    panel.close();
  });

  it("keeps the last good status when a poll fails and clears the notice on the next good one", async () => {
    let fail = false;
    const { panel } = makePanel({
      status: () => {
        if (fail) throw OFFLINE;
        return { connected: true, sources: [] };
      },
    });
    panel.open();
    await vi.advanceTimersByTimeAsync(0);
    fail = true;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(panel.state.status?.connected).toBe(true);
    expect(panel.state.notice?.display_message).toBe("Waiting for connection");
    fail = false;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(panel.state.notice).toBeNull();
    panel.close();
  });

  it("drops a reply that arrives after the panel closed", async () => {
    const { panel } = makePanel({ status: () => new Promise((resolve) => setTimeout(() => resolve({ connected: true }), 1000)) });
    panel.open();
    panel.close();
    await vi.advanceTimersByTimeAsync(2000);
    expect(panel.state.status).toBeNull();
  });
});

describe("device-code sign-in", () => {
  const connectReply = (fields: Record<string, unknown> = {}) => () => ({
    session_id: "s1",
    user_code: "ABCD-1234",
    verification_uri: "https://microsoft.com/devicelogin",
    expires_in: 60,
    interval: 3,
    ...fields,
  });
  const pollTimes = (calls: { action: string; at: number }[]) => calls.filter((c) => c.action === "poll").map((c) => c.at - 1_000_000);

  it("opens the page, polls at the interval and stops at the deadline with the expiry message", async () => {
    const { panel, calls, opened } = makePanel({ status: status(), connect: connectReply(), poll: () => ({ connected: false }) });
    await panel.connect();
    expect(opened).toEqual(["https://microsoft.com/devicelogin"]);
    expect(panel.state.session?.user_code).toBe("ABCD-1234");
    await vi.advanceTimersByTimeAsync(120_000);
    const times = pollTimes(calls);
    expect(times[0]).toBe(3000);
    expect(times.at(-1)).toBeLessThan(60_000);
    expect(times).toHaveLength(19);
    expect(panel.state.session).toBeNull();
    expect(panel.state.error?.display_message).toBe("Microsoft sign-in expired. Start sign-in again");
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each<[string, unknown]>([
    ["missing", undefined],
    ["not a number", "1"],
    ["zero", 0],
  ])("an interval that is %s polls every 5 s", async (_name, interval) => {
    const { panel, calls } = makePanel({ status: status(), connect: connectReply({ interval }), poll: () => ({ connected: false }) });
    await panel.connect();
    await vi.advanceTimersByTimeAsync(16_000);
    expect(pollTimes(calls)).toEqual([5000, 10_000, 15_000]);
    panel.close();
  });

  it("a reply without a lifetime gets Microsoft's fifteen minutes, not a deadline that never comes", async () => {
    const { panel, calls } = makePanel({ status: status(), connect: connectReply({ expires_in: undefined, interval: 60 }), poll: () => ({ connected: false }) });
    await panel.connect();
    expect(panel.state.session?.expiresAt).toBe(1_000_000 + 900_000);
    await vi.advanceTimersByTimeAsync(1_000_000);
    expect(pollTimes(calls)).toHaveLength(14);
    expect(panel.state.error?.display_message).toBe("Microsoft sign-in expired. Start sign-in again");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("slows to at least 10 s while the service is unreachable and shows the notice", async () => {
    let offline = true;
    const { panel, calls } = makePanel({
      status: status(),
      connect: connectReply(),
      poll: () => {
        if (offline) throw OFFLINE;
        return { connected: false };
      },
    });
    await panel.connect();
    await vi.advanceTimersByTimeAsync(23_001);
    expect(pollTimes(calls)).toEqual([3000, 13_000, 23_000]);
    expect(panel.state.notice?.display_message).toBe("Waiting for connection");
    expect(panel.state.session).not.toBeNull();
    offline = false;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(pollTimes(calls).slice(3)).toEqual([33_000]);
    expect(panel.state.notice).toBeNull();
    panel.close();
  });

  it("never waits past the deadline: the last wait is cut to it", async () => {
    const { panel, calls } = makePanel({ status: status(), connect: connectReply({ expires_in: 7, interval: 5 }), poll: () => ({ connected: false }) });
    await panel.connect();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(pollTimes(calls)).toEqual([5000]);
    expect(panel.state.error?.display_message).toBe("Microsoft sign-in expired. Start sign-in again");
  });

  it("a connected reply ends the session and reads the status", async () => {
    let approved = false;
    const { panel, actions } = makePanel({ status: () => ({ connected: approved, sources: [] }), connect: connectReply(), poll: () => ({ connected: approved }) });
    await panel.connect();
    approved = true;
    await vi.advanceTimersByTimeAsync(3000);
    expect(panel.state.session).toBeNull();
    expect(panel.state.status?.connected).toBe(true);
    expect(actions()).toEqual(["connect", "status", "poll", "status"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("any other poll failure ends the session with the error", async () => {
    const { panel } = makePanel({ status: status(), connect: connectReply() });
    await panel.connect();
    await vi.advanceTimersByTimeAsync(3000);
    expect(panel.state.session).toBeNull();
    expect(panel.state.error?.display_message).toBe("Unknown OneDrive action");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops on close, on a new session and on disconnect", async () => {
    const first = makePanel({ status: status(), connect: connectReply(), poll: () => ({ connected: false }) });
    await first.panel.connect();
    first.panel.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(pollTimes(first.calls)).toEqual([]);

    let n = 0;
    const second = makePanel({ status: status(), connect: () => connectReply({ session_id: `s${++n}` })(), poll: () => ({ connected: false }) });
    await second.panel.connect();
    await vi.advanceTimersByTimeAsync(1000);
    await second.panel.connect();
    await vi.advanceTimersByTimeAsync(6000);
    const polled = second.calls.filter((c) => c.action === "poll").map((c) => c.args.session_id);
    expect(polled).toEqual(["s2", "s2"]);

    second.panel.close();
    const third = makePanel({ status: status(), connect: connectReply(), poll: () => ({ connected: false }), disconnect: () => ({}) });
    await third.panel.connect();
    await third.panel.disconnect();
    expect(third.panel.state.session).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(pollTimes(third.calls)).toEqual([]);
  });

  it("a failure to open the browser is the action's error and the session stays", async () => {
    const panel = new OneDrivePanel({
      request: async (action) => (action === "connect" ? connectReply()() : { connected: false }),
      openUrl: async () => {
        throw "no browser";
      },
      confirmRemove: async () => true,
      onAdded: () => {},
      onChange: () => {},
    });
    await panel.connect();
    expect(panel.state.error?.display_message).toBe("no browser");
    expect(panel.state.session?.session_id).toBe("s1");
    expect(panel.state.busy).toBe(false);
    panel.close();
  });
});

describe("user actions", () => {
  it("a connection failure becomes the notice, any other the error; busy always ends", async () => {
    const { panel } = makePanel({ status: status(), sync: () => Promise.reject(OFFLINE) });
    await panel.syncSource("a");
    expect(panel.state.notice?.code).toBe("remote_unavailable");
    expect(panel.state.error).toBeNull();
    await panel.run(async () => {
      throw FAILED;
    });
    expect(panel.state.notice).toBeNull();
    expect(panel.state.error?.display_message).toBe("Unknown OneDrive action");
    expect(panel.state.busy).toBe(false);
  });

  it("browses the drive, its root, a child, a breadcrumb and the next page", async () => {
    const { panel, calls } = makePanel({
      status: status({ connected: true }),
      browse: (args) => {
        if (!("drive" in args)) return { id: "d1" };
        if (args.next) return { folders: [{ id: "c3", name: "C" }], next: null };
        if (!("item" in args)) return { id: "root", name: "My files" };
        return { folders: [{ id: `${args.item}-1`, name: "One" }], next: "more" };
      },
    });
    await panel.chooseFolder();
    expect(panel.state.path).toEqual([{ id: "root", name: "My files" }]);
    await panel.openChild({ id: "root-1", name: "One" });
    expect(panel.state.path.map((p) => p.id)).toEqual(["root", "root-1"]);
    await panel.loadMore();
    expect(panel.state.listing).toEqual({ folders: [{ id: "root-1-1", name: "One" }, { id: "c3", name: "C" }], next: null });
    await panel.openCrumb(0);
    expect(panel.state.path.map((p) => p.id)).toEqual(["root"]);
    expect(calls.filter((c) => c.action === "browse").map((c) => c.args)).toEqual([
      {},
      { drive: "d1" },
      { drive: "d1", item: "root" },
      { drive: "d1", item: "root-1" },
      { drive: "d1", next: "more" },
      { drive: "d1", item: "root" },
    ]);
  });

  it("adds the last folder of the path with the new-source options, then closes the chooser", async () => {
    const { panel, calls, added } = makePanel({
      status: status({ connected: true }),
      browse: (args) => ("drive" in args ? ("item" in args ? { folders: [], next: null } : { id: "root", name: "Root" }) : { id: "d1" }),
      add: () => null,
    });
    await panel.chooseFolder();
    panel.setNewSource({ newLimit: "5", newDetectFaces: true });
    await panel.addSelected();
    expect(calls.find((c) => c.action === "add")?.args).toEqual({ drive: "d1", item: "root", limit_gib: 5, detect_faces: true, retain_originals: false });
    expect(panel.state.path).toEqual([]);
    expect(added()).toBe(1);
  });

  it("saves a card as configure then cache, and sends no cache when configure fails", async () => {
    const src = source("a", { non_repeating_groups: true, max_bytes: 5 * GIB, retain_originals: true });
    const ok = makePanel({ status: status({ connected: true, sources: [src] }), configure: () => null, cache: () => null });
    await ok.panel.run();
    ok.panel.editCard("a", { detectFaces: true, limit: "7" });
    await ok.panel.saveCard(src);
    expect(ok.calls.filter((c) => c.action !== "status").map((c) => [c.action, c.args])).toEqual([
      ["configure", { source_id: "a", detect_faces: true, non_repeating_groups: true }],
      ["cache", { source_id: "a", retain_originals: true, limit_gib: 7 }],
    ]);

    const failing = makePanel({ status: status({ connected: true, sources: [src] }), cache: () => null });
    await failing.panel.run();
    await failing.panel.saveCard(src);
    expect(failing.actions()).toEqual(["status", "configure"]);
    expect(failing.panel.state.error?.display_message).toBe("Unknown OneDrive action");
  });

  it("a source kept at a fractional limit cannot be saved until the limit is edited", async () => {
    const src = source("a", { max_bytes: 2.5 * GIB });
    const { panel, actions } = makePanel({ status: status({ sources: [src] }), configure: () => null, cache: () => null });
    await panel.run();
    expect(panel.state.cards.a.limit).toBe("2.5");
    await panel.saveCard(src);
    expect(actions()).toEqual(["status"]);
    panel.editCard("a", { limit: "3" });
    await panel.saveCard(src);
    expect(actions()).toContain("cache");
  });

  it("asks before removing a source; a refusal sends nothing", async () => {
    const declined = makePanel({ status: status(), remove: () => null }, { confirm: false });
    await declined.panel.removeSource("a");
    expect(declined.actions()).toEqual([]);
    const accepted = makePanel({ status: status(), remove: () => null }, { confirm: true });
    await accepted.panel.removeSource("a");
    expect(accepted.calls.map((c) => [c.action, c.args])).toEqual([
      ["remove", { source_id: "a" }],
      ["status", {}],
    ]);
  });
});

describe("cards across status ticks", () => {
  it("with 50 sources, keep unsaved edits unless the source's limit, keep or faces changed", () => {
    const sources = Array.from({ length: 50 }, (_, i) => source(`s${i}`, { cached_bytes: i }));
    let cards = reconcileCards({}, sources);
    for (const id of Object.keys(cards)) cards[id] = { ...cards[id], limit: "33", detectFaces: true };
    const next = sources.map((s, i) => {
      if (i === 1) return { ...s, max_bytes: 30 * GIB };
      if (i === 2) return { ...s, retain_originals: true };
      if (i === 3) return { ...s, detect_faces: true };
      // Fields the card does not copy may change freely.
      return { ...s, cached_bytes: s.cached_bytes + 1000, last_sync: "2026-01-01T00:00:00Z" };
    });
    cards = reconcileCards(cards, next);
    expect(cards.s0).toMatchObject({ limit: "33", detectFaces: true });
    expect(cards.s49).toMatchObject({ limit: "33", detectFaces: true });
    expect(cards.s1).toMatchObject({ limit: "30", detectFaces: false });
    expect(cards.s2).toMatchObject({ limit: "20", keepOriginals: true, detectFaces: false });
    expect(cards.s3).toMatchObject({ limit: "20", detectFaces: true });
    expect(Object.keys(reconcileCards(cards, next.slice(0, 10)))).toHaveLength(10);
  });
});
