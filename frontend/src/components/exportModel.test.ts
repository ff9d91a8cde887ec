import { describe, expect, it } from "vitest";
import { exportFailureMessage, isOneDriveSource, runExport, watermarkDetails, type ExportSteps } from "./exportModel";

const t = (key: string) => key;

describe("export dialog rules", () => {
  it.each([
    ["zelm-cloud://folder", true],
    ["onedrive:abc", true],
    ["/home/me/onedrive:x", false],
    ["/srv/photos", false],
    [null, false],
  ])("treats %s as a OneDrive source: %s", (path, expected) => {
    expect(isOneDriveSource(path)).toBe(expected);
  });

  it.each([
    [{ id: 1, name: "a", watermark_type: "text", mode: "position" }, "(Text, Position)"],
    [{ id: 2, name: "b", watermark_type: "image", mode: "tiled" }, "(Image, Tiled)"],
    [{ id: 3, name: "c", watermark_type: "logo", mode: "grid" }, "(Image, Tiled)"],
  ])("describes preset %# as %s", (preset, expected) => {
    expect(watermarkDetails(preset, t)).toBe(expected);
  });

  it("shows the failure's own message, else the bridge's display text, else a fixed text", () => {
    expect(exportFailureMessage(new Error("The OneDrive operation is still running."), t)).toBe("The OneDrive operation is still running.");
    expect(exportFailureMessage({ method_name: "materialize_group", display_message: "Folder not found", action: "x" }, t)).toBe("Folder not found");
    expect(exportFailureMessage("boom", t)).toBe("Export failed");
    expect(exportFailureMessage(new Error(""), t)).toBe("Export failed");
  });
});

function steps(overrides: Partial<ExportSteps>) {
  const sent: unknown[][] = [];
  const awaited: unknown[] = [];
  const base: ExportSteps = {
    oneDrive: false,
    downloadHere: false,
    watermarkId: null,
    pickFolder: async () => "/picked",
    onExport: async (...args) => {
      sent.push(args);
      return { command_id: "c1" };
    },
    awaitCommand: async (result) => {
      awaited.push(result);
    },
    ...overrides,
  };
  return { base, sent, awaited };
}

describe("runExport", () => {
  it("sends nothing and stays open when the download folder picker is cancelled", async () => {
    const { base, sent, awaited } = steps({ oneDrive: true, downloadHere: true, pickFolder: async () => null });
    expect(await runExport(base)).toBe(false);
    expect(sent).toEqual([]);
    expect(awaited).toEqual([]);
  });

  it("asks for a folder only for a OneDrive source with the download box ticked", async () => {
    let asked = 0;
    const pickFolder = async () => {
      asked += 1;
      return ["/downloads"];
    };
    const cases: [boolean, boolean, string | null][] = [
      [false, true, null],
      [true, false, null],
      [true, true, "/downloads"],
    ];
    for (const [oneDrive, downloadHere, directory] of cases) {
      const { base, sent, awaited } = steps({ oneDrive, downloadHere, watermarkId: 7, pickFolder });
      expect(await runExport(base)).toBe(true);
      expect(sent).toEqual([[7, directory]]);
      expect(awaited).toEqual([{ command_id: "c1" }]);
    }
    expect(asked).toBe(1);
  });

  it("passes a failed wait on to the dialog instead of reporting success", async () => {
    const { base } = steps({
      awaitCommand: async () => {
        throw new Error("OneDrive operation failed");
      },
    });
    await expect(runExport(base)).rejects.toThrow("OneDrive operation failed");
  });
});
