import { describe, expect, it } from "vitest";
import { accountLine, assetIdOfLink, assetNotice, credentialRefusal, disconnectBlocked } from "./accountModel";
import type { AppSettings } from "./types";

const t = (key: string, options?: Record<string, unknown>) => key.replace(/\{\{(\w+)\}\}/g, (_, name) => String(options?.[name]));

describe("asset links", () => {
  it.each([
    ["kestrova://asset/abc", "abc"],
    ["kestrova://asset//abc", "abc"],
    ["KESTROVA://asset/abc", "abc"],
    ["kestrova://asset/%20a%C3%A9b%20", "aéb"],
    ["kestrova://asset/a/b", null],
    ["kestrova://asset/a%2Fb", null],
    ["kestrova://other/abc", null],
    ["zelm://asset/abc", null],
    ["kestrova://asset/", null],
    ["kestrova://asset/%E0%A4%A", null],
    ["not a url", null],
    [`kestrova://asset/${"x".repeat(128)}`, "x".repeat(128)],
    [`kestrova://asset/${"x".repeat(129)}`, null],
  ])("%s → %s", (link, id) => {
    expect(assetIdOfLink(link)).toBe(id);
  });
});

describe("asset notices", () => {
  it.each([
    [{ availability: "local", media_type: "video" }, "Video opened from this device."],
    [{ availability: "local", media_type: "image" }, "Photo opened from this device."],
    [{ availability: "remote", device_id: "cloud:onedrive", device_name: "x" }, "Opened from OneDrive on this computer."],
    [{ availability: "remote", device_id: "d1", device_name: "Studio PC", locator: "/srv/a.jpg" }, "This media item is stored on Studio PC at /srv/a.jpg. Open this chat on that device, then open the result again."],
    [{ availability: "remote", device_id: "d1", device_name: null }, "This media item is stored on another device. Open this chat on that device, then open the result again."],
    [{ availability: "deleted" }, "This media item has been deleted from its owning device."],
    [{ availability: "missing" }, "This media item is not in the local synced index yet. Sync this device and try again."],
    [{ availability: "elsewhere" }, ""],
    [null, ""],
  ])("%j", (reply, notice) => {
    expect(assetNotice(reply, t)).toBe(notice);
  });
});

describe("account box", () => {
  const local: AppSettings = { cloud_sync_enabled: false, use_local_search: true, use_local_indexing: true, use_local_face_detection: true, gallery_size: "md" };
  it.each([
    [local, false],
    [{ ...local, cloud_sync_enabled: true }, true],
    [{ ...local, use_local_search: false }, true],
    [{ ...local, use_local_indexing: false }, true],
    [{ ...local, use_local_face_detection: false }, true],
    [null, true],
  ])("disconnect blocked for %j: %s", (settings, blocked) => {
    expect(disconnectBlocked(settings)).toBe(blocked);
  });

  it("prefers a browser sign-in over a developer key", () => {
    expect(accountLine({ connected: true }, true)).toMatch(/^Connected securely/);
    expect(accountLine({ connected: false }, true)).toMatch(/^Connected with a developer key/);
    expect(accountLine(null, false)).toMatch(/without an account/);
  });
});

describe("credential checks before cloud sync", () => {
  const INVALID = "The saved app key is no longer valid. Enter a new key.";
  it.each<[string, Parameters<typeof credentialRefusal>[0], string | null]>([
    ["a valid credential lets sync go on", { valid: true, offline: false, error: null }, null],
    ["the service's reason is shown", { valid: false, offline: false, error: "Invalid API key" }, "Invalid API key"],
    ["no reason: the caller's text", { valid: false, offline: false, error: null }, INVALID],
    ["no reply at all counts as invalid", null, INVALID],
    ["an unreachable service is not an invalid key", { valid: false, offline: true, error: null }, "Cloud sync could not be enabled. Check the account and connection."],
  ])("%s", (_name, reply, expected) => {
    expect(credentialRefusal(reply, INVALID)).toBe(expected);
  });
});
