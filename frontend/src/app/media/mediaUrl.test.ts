import { afterEach, describe, expect, it, vi } from "vitest";
import { mediaUrl, thumbnailUrl, videoUrl } from "./mediaUrl";

describe("mediaUrl", () => {
  const id201 = "a".repeat(201);
  it.each([
    ["apple-photos://AbC_12-x", false, "/__scheme/zelm-photos/AbC_12-x"],
    ["zelm-cloud://Ab_9-Z", false, "/__scheme/zelm/Ab_9-Z%2Foriginal"],
    ["zelm-cloud://Ab_9-Z", true, "/__scheme/zelm/Ab_9-Z%2Fpreview"],
    ["/home/me/Fotos/été 2024/a b.jpg", false, "/__scheme/asset/%2Fhome%2Fme%2FFotos%2F%C3%A9t%C3%A9%202024%2Fa%20b.jpg"],
    ["/tmp/100%#?.jpg", false, "/__scheme/asset/%2Ftmp%2F100%25%23%3F.jpg"],
  ])("%s (preview %s) loads from %s", (locator, preview, url) => {
    expect(mediaUrl(locator, preview)).toBe(url);
  });

  it.each([
    ["apple-photos://abc/def", "Invalid Apple Photos media reference"],
    [`apple-photos://${id201}`, "Invalid Apple Photos media reference"],
    ["apple-photos:abc", "Invalid Apple Photos media reference"],
    ["zelm-cloud://bad.host", "Invalid cloud media reference"],
    ["zelm-cloud://", "Invalid cloud media reference"],
    [`zelm-cloud://${id201}`, "Invalid cloud media reference"],
  ])("%s is refused", (locator, message) => {
    expect(() => mediaUrl(locator)).toThrow(message);
  });

  it("a tile uses the cloud preview, else the thumbnail, else the file itself", () => {
    expect(thumbnailUrl({ path: "zelm-cloud://X1", thumbnail_path: "/t/1.webp" })).toBe("/__scheme/zelm/X1%2Fpreview");
    expect(thumbnailUrl({ path: "/p/1.jpg", thumbnail_path: "/t/1.webp" })).toBe("/__scheme/asset/%2Ft%2F1.webp");
    expect(thumbnailUrl({ path: "/p/1.jpg", thumbnail_path: null })).toBe("/__scheme/asset/%2Fp%2F1.jpg");
  });
});

describe("videoUrl", () => {
  const handler = { messageHandlers: { kestrova: { postMessage: async () => null } } };
  afterEach(() => vi.unstubAllGlobals());

  it("plays from the window's loopback stream, while pictures keep the scheme", () => {
    vi.stubGlobal("window", { webkit: handler, __KESTROVA_MEDIA_STREAM__: "http://127.0.0.1:4242/s3cret" });
    expect(videoUrl("/v/été/a b.mp4")).toBe("http://127.0.0.1:4242/s3cret/asset/%2Fv%2F%C3%A9t%C3%A9%2Fa%20b.mp4");
    expect(videoUrl("zelm-cloud://X1")).toBe("http://127.0.0.1:4242/s3cret/zelm/X1%2Foriginal");
    expect(mediaUrl("/v/a b.mp4")).toBe("asset://localhost/%2Fv%2Fa%20b.mp4");
  });

  it("plays the scheme URL where the shell names no stream", () => {
    vi.stubGlobal("window", { webkit: handler });
    expect(videoUrl("/v/a.mp4")).toBe("asset://localhost/%2Fv%2Fa.mp4");
    vi.unstubAllGlobals();
    expect(videoUrl("/v/a.mp4")).toBe("/__scheme/asset/%2Fv%2Fa.mp4");
  });
});
