import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answers: Record<string, unknown[]> = {};
let confirm = true;
const asked: { message: string; title?: string; kind?: string }[] = [];

vi.mock("../../shell", () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const queue = answers[cmd] ?? [];
    const next = queue.length > 1 ? queue.shift() : queue[0];
    if (next instanceof Error) throw { display_message: next.message, method_name: cmd };
    return next;
  },
  ask: async (message: string, options: { title?: string; kind?: string }) => {
    asked.push({ message, ...options });
    return confirm;
  },
  osLocale: async () => null,
  listen: async () => () => {},
}));

const { awaitOneDriveCommand, deleteMediaWithConfirmation, readableSize } = await import("./deleteMedia");
const { translator } = await import("../../i18n/LocalizationProvider");
const { loadLanguage } = await import("../../i18n/dictionary");
const { LANGUAGE_CODES } = await import("../../i18n/languages");
// The page loads a language's table when it is chosen; these tests switch between several.
await Promise.all(LANGUAGE_CODES.map(loadLanguage));
// The page's own dictionaries, in the language a case sets.
const t = (key: string, options?: Record<string, unknown>) => translator.t(key, options);

beforeEach(() => {
  translator.changeLanguage("en");
  calls.length = 0;
  asked.length = 0;
  answers = {};
  confirm = true;
});

describe("readableSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [13_000, "13 KB"],
    [10_188, "9.9 KB"],
    [10_200, "10 KB"],
    [1_048_575, "1.0 MB"],
    [3_670_016, "3.5 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [Number.NaN, "0 B"],
  ])("%d bytes read as %s", (bytes, text) => {
    expect(readableSize(bytes, t)).toBe(text);
  });

  it.each([
    ["de", 1_572_864, "1,5 MB"],
    ["ru", 1_572_864, "1,5 МБ"],
    ["ru", 500, "500 Б"],
    ["fr", 3_670_016, "3,5 Mo"],
    ["ar", 1_572_864, "1.5 م.بايت"],
    ["ar", 13_000, "13 ك.بايت"],
    ["he", 2048, "2.0 ק״ב"],
    ["hi", 5 * 1024 ** 3, "5.0 जीबी"],
    ["ja", 1023, "1023 バイト"],
  ])("in %s, %d bytes read as %s", (language, bytes, text) => {
    translator.changeLanguage(language);
    expect(readableSize(bytes, t)).toBe(text);
  });
});

describe("deleteMediaWithConfirmation", () => {
  it("shows the favourite, sends each id once and applies with favourites included", async () => {
    answers.preview_media_deletion = [{ plan_id: "p1", items: [{ filename: "a.jpg", favorite: true }, { filename: "b.jpg" }], logical_bytes: 3_670_016, total_bytes: 1 }];
    answers.apply_media_deletion = [{ applied: true }];
    expect(await deleteMediaWithConfirmation([4, 7, 4], [], t)).toBe(true);
    expect(calls[0]).toEqual({ cmd: "preview_media_deletion", args: { imageIds: [4, 7], videoIds: [] } });
    expect(asked[0].title).toBe("Move to recovery");
    expect(asked[0].kind).toBe("warning");
    expect(asked[0].message.split("\n").slice(1)).toEqual(["2 files · 3.5 MB", "★ Favorites: 1", "★ a.jpg", "b.jpg"]);
    expect(calls[1]).toEqual({ cmd: "apply_media_deletion", args: { planId: "p1", includeFavorites: true } });
  });

  it.each([
    ["ru", 4, "4 файла · 1,5 МБ"],
    ["ru", 25, "25 файлов · 1,5 МБ"],
    ["ar", 2, "2 ملفان · 1.5 م.بايت"],
    ["de", 1, "1 Datei · 1,5 MB"],
  ])("in %s the count of %i files says what it counts, beside the size", async (language, count, line) => {
    translator.changeLanguage(language);
    answers.preview_media_deletion = [{ plan_id: "p", items: Array.from({ length: count }, (_, i) => ({ filename: `${i}.jpg` })), logical_bytes: 1_572_864 }];
    confirm = false;
    await deleteMediaWithConfirmation([1], [], t);
    expect(asked[0].message.split("\n")[1]).toBe(line);
  });

  it("moves nothing when the user declines, and asks nothing without ids", async () => {
    answers.preview_media_deletion = [{ plan_id: "p2", items: [{ filename: "a.jpg" }] }];
    confirm = false;
    expect(await deleteMediaWithConfirmation([1], [2], t)).toBe(false);
    expect(calls.map((c) => c.cmd)).toEqual(["preview_media_deletion"]);
    expect(asked[0].message.split("\n")[1]).toBe("1 file · 0 B");
    expect(await deleteMediaWithConfirmation([], [], t)).toBe(false);
    expect(calls).toHaveLength(1);
  });

  it("an Apple Photos plan shows the count alone and a pending apply is not a deletion", async () => {
    answers.preview_media_deletion = [{ plan_id: "p3", recovery_provider: "apple_photos", items: [{ filename: "IMG_1.HEIC" }], total_bytes: 99 }];
    answers.apply_media_deletion = [{ pending: true, applied: true }];
    expect(await deleteMediaWithConfirmation([1], [], t)).toBe(false);
    expect(asked[0].title).toBe("Move to Photos Recently Deleted");
    expect(asked[0].message.split("\n")[2]).toBe("1 file");
    expect(calls[1].args).toEqual({ planId: "p3", includeFavorites: false });
  });

  it("a failing preview propagates and applies nothing", async () => {
    answers.preview_media_deletion = [new Error("Image not found")];
    await expect(deleteMediaWithConfirmation([1], [], t)).rejects.toMatchObject({ display_message: "Image not found" });
    expect(asked).toHaveLength(0);
    expect(calls.map((c) => c.cmd)).toEqual(["preview_media_deletion"]);
  });
});

describe("awaitOneDriveCommand", () => {
  it.each([
    ["succeeded on the third request", ["running", "running", "succeeded"], { ok: 1 }, null, 2],
    ["failed with its error", ["running", "failed"], undefined, "quota exceeded", 1],
    ["cancelled without an error", ["cancelled"], undefined, "OneDrive operation failed", 0],
  ])("%s", async (_name, statuses, result, failure, pauses) => {
    answers.onedrive_request = statuses.map((status) => ({ command: { status, result: status === "succeeded" ? result : undefined, error: status === "failed" ? "quota exceeded" : undefined } }));
    const sleeps: number[] = [];
    const waiting = awaitOneDriveCommand({ command_id: "c9" }, t, async (ms) => void sleeps.push(ms));
    if (failure) await expect(waiting).rejects.toThrow(failure);
    else expect(await waiting).toEqual(result);
    expect(sleeps).toEqual(Array(pauses).fill(2000));
    expect(calls[0].args).toEqual({ action: "command_status", args: { command_id: "c9" } });
  });

  it("a result without a command id is returned as it is", async () => {
    expect(await awaitOneDriveCommand({ exported: 3 }, t)).toEqual({ exported: 3 });
    expect(calls).toHaveLength(0);
  });
});
