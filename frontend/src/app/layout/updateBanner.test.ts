import { describe, expect, it } from "vitest";
import { updateBannerText, updatePercent, type AppUpdateProgress } from "./updateBanner";

const t = (key: string, options?: Record<string, unknown>) => key.replace("{{percent}}", String(options?.percent));
const downloading = (downloaded: number, total: number | null): AppUpdateProgress => ({ phase: "downloading", downloaded_bytes: downloaded, total_bytes: total });

describe("update banner", () => {
  it.each<[string, AppUpdateProgress | null, number | null, string]>([
    ["no progress", null, null, "Update available - A new version of the application is ready to install"],
    ["unknown total", downloading(100, null), null, "Downloading update…"],
    ["zero total", downloading(100, 0), null, "Downloading update…"],
    ["half way", downloading(50, 100), 50, "Downloading update… 50%"],
    ["rounding", downloading(1, 3), 33, "Downloading update… 33%"],
    ["more than announced", downloading(300, 100), 100, "Downloading update… 100%"],
    ["installing", { phase: "installing", downloaded_bytes: 0, total_bytes: null }, 100, "Installing update…"],
    ["restarting", { phase: "restarting", downloaded_bytes: 0, total_bytes: null }, 100, "Restarting Zelm…"],
  ])("%s", (_name, progress, percent, text) => {
    expect(updatePercent(progress)).toBe(percent);
    expect(updateBannerText({ failed: false, progress }, t)).toBe(text);
  });

  it("puts the failure text first", () => {
    expect(updateBannerText({ failed: true, progress: downloading(1, 2) }, t)).toBe("Update failed. Try again.");
  });
});
