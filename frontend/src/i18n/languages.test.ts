import { describe, expect, it } from "vitest";
import { LANGUAGES, normalizeLocale, readPreference, textDirection } from "./languages";

describe("normalizeLocale", () => {
  it.each([
    ["pt-BR", "pt"],
    ["zh_Hant_TW", "zh"],
    ["sr-Latn", "sr"],
    ["nb-NO", "en"],
    ["iw", "en"],
    ["", "en"],
    [null, "en"],
    [undefined, "en"],
    ["AR-eg", "ar"],
    ["de", "de"],
    ["en_US", "en"],
    ["he-IL", "he"],
    ["x", "en"],
  ])("%s → %s", (input, expected) => {
    expect(normalizeLocale(input)).toBe(expected);
  });
});

describe("languages", () => {
  it("lists the 20 codes in menu order", () => {
    expect(LANGUAGES.map((l) => l.code).join(" ")).toBe("en es ru de fr ja zh pt it pl ko ar nl et sr th tr vi he hi");
  });

  it("writes only Arabic and Hebrew right to left", () => {
    expect(LANGUAGES.filter((l) => textDirection(l.code) === "rtl").map((l) => l.code)).toEqual(["ar", "he"]);
  });

  it.each([
    [null, "system"],
    ["system", "system"],
    ["de", "de"],
    ["EN", "system"],
    ["pt-BR", "system"],
    ["", "system"],
    ["xx", "system"],
  ])("stored preference %s reads as %s", (stored, expected) => {
    expect(readPreference(stored)).toBe(expected);
  });
});
