import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../../shell", () => ({ log: async () => {}, invoke: async () => null, osLocale: async () => null }));
const { translator } = await import("../../i18n/LocalizationProvider");
const { loadLanguage } = await import("../../i18n/dictionary");
const { LANGUAGE_CODES } = await import("../../i18n/languages");
// The page loads a language's table when it is chosen; these tests switch between several.
await Promise.all(LANGUAGE_CODES.map(loadLanguage));
const { MediaStatusTile } = await import("./MediaStatusTile");
const { PICTURE_UNREADABLE, videoProblem } = await import("./mediaProblems");

const texts = (html: string) => [...html.matchAll(/<(h3|p)[^>]*>([^<]*)</g)].map((m) => m[2]);

afterEach(() => translator.changeLanguage("en"));

describe("MediaStatusTile", () => {
  // The heading says what failed once, in the user's language, and the reason follows it.
  it.each([
    ["en", "Unable to load image", "Unable to load image", []],
    ["de", "Unable to load image", "Bild kann nicht geladen werden", []],
    ["ar", "Unable to load image", "تعذّر تحميل الصورة", []],
    ["de", "Bild kann nicht geladen werden", "Bild kann nicht geladen werden", []],
    ["de", PICTURE_UNREADABLE, "Bild kann nicht geladen werden", ["Das Bild ist beschädigt oder in einem Format, das diese App nicht anzeigen kann"]],
    ["ar", PICTURE_UNREADABLE, "تعذّر تحميل الصورة", ["الصورة تالفة أو بتنسيق لا يستطيع هذا التطبيق عرضه"]],
    ["fr", "a text the back end sent", "Impossible de charger l’image", ["a text the back end sent"]],
  ])("%s: %s", (language, error, heading, details) => {
    translator.changeLanguage(language);
    const html = renderToStaticMarkup(createElement(MediaStatusTile, { thumbnail: null, error, onRetry: () => {} }));
    expect(texts(html)).toEqual([heading, ...details]);
  });

  it("names why a video cannot play", () => {
    translator.changeLanguage("ja");
    const html = renderToStaticMarkup(createElement(MediaStatusTile, { thumbnail: null, video: true, error: videoProblem(3), onRetry: () => {} }));
    expect(texts(html)).toEqual(["動画を読み込めません", "動画が破損しているか不完全です"]);
  });
});

describe("videoProblem", () => {
  it.each([
    [2, "The file could not be read"],
    [3, "The video is damaged or incomplete"],
    [4, "The video is damaged or in a format this app cannot play"],
    [undefined, "The video is damaged or in a format this app cannot play"],
  ])("code %s", (code, reason) => {
    expect(videoProblem(code)).toBe(reason);
  });
});
