import { describe, expect, it } from "vitest";
import { pluralKey, Translator } from "./translator";
import en from "./locales/en.json";

const ru = {
  image_one: "{{count}} изображение",
  image_few: "{{count}} изображения",
  image_many: "{{count}} изображений",
  image_other: "{{count}} изображения",
  "Hello {{name}}": "Привет, {{name}}",
};

describe("Translator", () => {
  const translator = new Translator({ en, ru, de: {} });

  it.each([
    [0, "0 images"],
    [1, "1 image"],
    [2, "2 images"],
    [21, "21 images"],
  ])("English counted form of image with count %i", (count, expected) => {
    translator.changeLanguage("en");
    expect(translator.t("image", { count })).toBe(expected);
  });

  it.each([
    [1, "1 изображение"],
    [3, "3 изображения"],
    [5, "5 изображений"],
    [21, "21 изображение"],
  ])("Russian plural rules pick the form for %i", (count, expected) => {
    translator.changeLanguage("ru");
    expect(translator.t("image", { count })).toBe(expected);
  });

  it("falls back to English, then to the default value, then to the key", () => {
    translator.changeLanguage("de");
    expect(translator.t("image", { count: 1 })).toBe("1 image");
    expect(translator.t("Not in any table", { defaultValue: "shown as sent" })).toBe("shown as sent");
    expect(translator.t("Not in any table")).toBe("Not in any table");
  });

  it("leaves a placeholder without a value as written and inserts values unescaped", () => {
    translator.changeLanguage("ru");
    expect(translator.t("Hello {{name}}")).toBe("Привет, {{name}}");
    expect(translator.t("Hello {{name}}", { name: "<b>&</b>" })).toBe("Привет, <b>&</b>");
  });

  it("treats dots and colons as plain characters of the key", () => {
    translator.changeLanguage("en");
    expect(translator.t("Error: a.b.c")).toBe("Error: a.b.c");
  });

  it("names the counted form by the language's plural category", () => {
    expect(pluralKey("video", 1, "en")).toBe("video_one");
    expect(pluralKey("video", 0, "en")).toBe("video_other");
    expect(pluralKey("video", 0, "ar")).toBe("video_zero");
    expect(pluralKey("video", 2, "ar")).toBe("video_two");
  });
});
