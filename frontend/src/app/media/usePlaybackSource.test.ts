import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import type { PlaybackSource } from "./usePlaybackSource";

vi.mock("../../shell", () => ({
  invoke: async () => null,
  Channel: class {
    close() {}
  },
  log: async () => {},
  schemeUrl: (s: string, a: string) => `/__scheme/${s}/${encodeURIComponent(a)}`,
  playbackUrl: (s: string, a: string) => `http://127.0.0.1:4242/k/${s}/${encodeURIComponent(a)}`,
}));
const { usePlaybackSource } = await import("./usePlaybackSource");

// What the viewer gets on its very first render (a server render runs no effects).
function firstRender(locator: string | undefined, open: boolean): PlaybackSource | null {
  let seen: PlaybackSource | null = null;
  function Probe() {
    seen = usePlaybackSource(locator, open, 0);
    return null;
  }
  renderToString(createElement(Probe));
  return seen;
}

describe("usePlaybackSource on the first render", () => {
  it.each([
    ["a local file plays from its first render", "/home/u/Videos/clip one.mp4", true, "http://127.0.0.1:4242/k/asset/%2Fhome%2Fu%2FVideos%2Fclip%20one.mp4"],
    ["a closed viewer loads nothing", "/home/u/Videos/clip.mp4", false, undefined],
    ["a OneDrive video waits for its playback copy", "zelm-cloud://abc123", true, undefined],
    ["a Photos video waits for its playback copy", "apple-photos://abc123", true, undefined],
  ])("%s", (_name, locator, open, src) => {
    const source = firstRender(locator, open);
    if (src === undefined) expect(source?.src ?? null).toBeNull();
    else expect(source).toEqual({ path: locator, src, progress: null, error: null });
  });

  it("names a local path that cannot be put in a URL instead of throwing", () => {
    const source = firstRender("/home/u/\uD800.mp4", true);
    expect(source?.src).toBeNull();
    expect(source?.error).toEqual(expect.any(String));
    expect(source?.error).not.toBe("");
  });
});
