import { describe, expect, it, vi } from "vitest";

vi.mock("../../shell", () => ({ log: async () => {}, invoke: async () => null, Channel: class {}, schemeUrl: (s: string, a: string) => `/__scheme/${s}/${encodeURIComponent(a)}`, playbackUrl: (s: string, a: string) => `/__scheme/${s}/${encodeURIComponent(a)}`, listen: async () => () => {}, osLocale: async () => null }));
const { withMatchTime } = await import("./VideoViewer");

describe("withMatchTime", () => {
  it.each([
    ["/v.webm", 65400, "/v.webm#t=65.4"],
    ["/v.webm#t=3", 1500, "/v.webm#t=1.5"],
    ["/v.webm", 0, "/v.webm"],
    ["/v.webm", null, "/v.webm"],
    ["/v.webm", Number.NaN, "/v.webm"],
  ])("%s at %s ms plays from %s", (src, ms, expected) => {
    expect(withMatchTime(src, ms as number | null)).toBe(expected);
  });
});
