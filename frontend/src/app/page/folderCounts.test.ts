import { beforeAll, describe, expect, it } from "vitest";
import { loadLanguage, resources } from "../../i18n/dictionary";
import { LANGUAGE_CODES } from "../../i18n/languages";
import { Translator } from "../../i18n/translator";
import { normalizeAppError } from "../../bridge/errors";
import { folderCountsText, folderProblemText } from "./types";

// The page loads a language's table when it is chosen; these tests read several at once.
beforeAll(() => Promise.all(LANGUAGE_CODES.map(loadLanguage)));

// The shipped dictionaries: each language's plural rules pick the form, the figures are grouped.
describe("folderCountsText", () => {
  it.each<[string, number, number, number, string]>([
    ["en", 1, 1, 0, "1 image, 1 video, 0 indexed"],
    ["en", 1204, 3, 1190, "1,204 images, 3 videos, 1,190 indexed"],
    ["ru", 12, 2, 12, "12 изображений, 2 видео, 12 проиндексировано"],
    ["ru", 1204, 0, 0, "1\u00a0204 изображения, 0 видео, 0 проиндексировано"],
    ["ar", 7, 2, 7, "7 صور، 2 مقطعا فيديو، 7 مفهرسة"],
    ["ar", 11, 1, 0, "11 صورة، 1 مقطع فيديو، 0 مفهرسة"],
    ["pl", 22, 5, 0, "22 obrazy, 5 filmów, 0 zindeksowane"],
    ["sr", 21, 3, 0, "21 слика, 3 видео-снимка, 0 индексирано"],
    ["ja", 2, 1, 2, "2 枚の画像、1 本の動画、2 インデックス済み"],
  ])("%s: %i images, %i videos, %i indexed", (language, images, videos, indexed, expected) => {
    const i18n = new Translator(resources, language);
    expect(folderCountsText({ images_count: images, videos_count: videos, indexed_count: indexed }, i18n)).toBe(expected);
  });
});

// The cause on a folder card, as the back end sends it: translated first, its values filled in
// after, and a failed job's name in front.
describe("folderProblemText", () => {
  it.each<[string, string, Record<string, unknown>, string]>([
    [
      "en",
      "full library disk",
      { code: "disk_full", method_name: "persistent_queue", display_message: "The disk holding the library ({{path}}) is full", action: "Free some space on that disk; the work goes on by itself once there is room", values: { path: "/media/usb/library" } },
      "The disk holding the library (/media/usb/library) is full Free some space on that disk; the work goes on by itself once there is room",
    ],
    [
      "de",
      "full library disk",
      { method_name: "persistent_queue", display_message: "The disk holding the library ({{path}}) is full", action: "", values: { path: "/mnt/Bibliothek" } },
      "Der Datenträger mit der Bibliothek (/mnt/Bibliothek) ist voll",
    ],
    [
      "en",
      "failed indexing job",
      { method_name: "fill_image_embeddings", display_message: "Could not process one of the images", action: "Refresh the folder to try again", values: { job: "Indexing images" } },
      "Indexing images failed: Could not process one of the images Refresh the folder to try again",
    ],
    [
      "fr",
      "failed job with an unknown text",
      { method_name: "scan_folder", display_message: "Vector has 512 dimensions, expected 1152", action: "Refresh the folder to try again", values: { job: "Scanning folder" } },
      "Échec de « Analyse du dossier » : Vector has 512 dimensions, expected 1152 Actualisez le dossier pour réessayer",
    ],
  ])("%s: %s", (language, _name, raw, expected) => {
    const i18n = new Translator(resources, language);
    expect(folderProblemText(normalizeAppError(raw), i18n.t)).toBe(expected);
  });
});
