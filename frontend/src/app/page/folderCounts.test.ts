import { describe, expect, it } from "vitest";
import { resources } from "../../i18n/dictionary";
import { Translator } from "../../i18n/translator";
import { folderCountsText } from "./types";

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
