import { describe, expect, it } from "vitest";
import { PHRASE_BREAK, withoutPhraseBreaks, withPhraseBreaks } from "./phraseBreaks";
import ja from "./locales/ja.json";

const segmenter = new Intl.Segmenter("ja", { granularity: "word" });
const phrases = (text: string) => withPhraseBreaks(text, segmenter).split(PHRASE_BREAK);

describe("phrase breaks in Japanese", () => {
  it.each([
    // A particle stays with its word: the export button wraps, if at all, between its two words.
    ["フォルダーにエクスポート", ["フォルダーに", "エクスポート"]],
    // Endings, punctuation and a one-kanji suffix stay with the word before them.
    ["クリックで選択、ダブルクリックで表示", ["クリックで", "選択、", "ダブルクリックで", "表示"]],
    ["エクスポート中...", ["エクスポート中..."]],
    // A bracket stays with what it encloses, the particle after it with the bracket.
    ["「写真」を選択", ["「写真」を", "選択"]],
    // The honorific prefix goes with the word it honours, not with the one before.
    ["もう一度お試しください", ["もう一度", "お試しください"]],
    // A katakana word the segmenter does not know stays whole, a compound too.
    ["フォルダーギャラリーの既定", ["フォルダーギャラリーの", "既定"]],
    // So does a kanji compound it cuts in two ("再|起動").
    ["再起動は不要です", ["再起動は", "不要です"]],
    // Beside a space nothing is added, and Latin text is left alone.
    ["Ctrl+A で表示中の項目", ["Ctrl+A で", "表示中の", "項目"]],
  ])("%s", (text, expected) => {
    expect(phrases(text)).toEqual(expected);
  });

  it("leaves text without Japanese as it is", () => {
    for (const text of ["IMG_0001.jpg", "/home/user/Pictures/2024-05-01", "Export to folder", "Проиндексировано", ""]) {
      expect(withPhraseBreaks(text, segmenter)).toBe(text);
    }
  });

  it("long kana runs are still cut into phrases a narrow column can hold", () => {
    const cut = phrases("ひらがなばかりでかかれたながいぶんしょうはどこでおれるのでしょうか");
    expect(cut.length).toBeGreaterThan(1);
    expect(Math.max(...cut.map((p) => p.length))).toBeLessThanOrEqual(16);
  });

  it("never puts a break before what may not start a line, in any text of the Japanese dictionary", () => {
    // Small kana, the prolonged sound mark, closing brackets and punctuation.
    const noStart = /^[ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶー、。，．・：；？！」』）】〕］｝〉》…‥]/u;
    for (const text of Object.values(ja as Record<string, string>)) {
      const shown = withPhraseBreaks(text, segmenter);
      expect(withoutPhraseBreaks(shown)).toBe(text);
      for (const phrase of shown.split(PHRASE_BREAK).slice(1)) expect(phrase, text).not.toMatch(noStart);
    }
  });
});
