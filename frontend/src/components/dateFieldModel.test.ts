import { describe, expect, it } from "vitest";
import { formatDay, monthTitle, monthWeeks, parseTypedDay, partOrder, shiftMonth, weekdayNames } from "./dateFieldModel";

describe("a day typed in the interface language", () => {
  it.each([
    ["en", "12/19/2026", "2026-12-19"],
    ["en", "1/2/2026", "2026-01-02"],
    ["de", "19.12.2026", "2026-12-19"],
    ["de", "19.12.26", null],
    ["ru", "1.2.2026", "2026-02-01"],
    ["ja", "2026/12/19", "2026-12-19"],
    ["ko", "2026. 12. 19.", "2026-12-19"],
    ["ar", "19\u200f/12\u200f/2026", "2026-12-19"],
    ["ar", "١٩/١٢/٢٠٢٦", "2026-12-19"],
    ["hi", "१९/१२/२०२६", "2026-12-19"],
    ["th", "19/12/2569", "2026-12-19"],
    ["nl", "19-12-2026", "2026-12-19"],
    ["sr", "19.12.2026.", "2026-12-19"],
    // A pasted year-month-day text, in any language.
    ["de", "2026-12-19", "2026-12-19"],
    ["th", "2026-12-19", "2026-12-19"],
    ["en", "", ""],
    ["en", "   ", ""],
    ["en", "2/30/2026", null],
    ["en", "2/29/2024", "2024-02-29"],
    ["en", "2/29/2023", null],
    ["de", "12/19/2026", null],
    ["en", "13/1/2026", null],
    ["en", "12/19", null],
    ["en", "12/19/2026/1", null],
    ["en", "tomorrow", null],
    ["de", "190.12.2026", null],
    // Eight digits without separators, in the language's order.
    ["en", "01012016", "2016-01-01"],
    ["en", "12312016", "2016-12-31"],
    ["de", "31122016", "2016-12-31"],
    ["ja", "20161231", "2016-12-31"],
    ["ar", "٣١١٢٢٠١٦", "2016-12-31"],
    ["th", "31122559", "2016-12-31"],
    ["en", "31122016", null],
    ["en", "1012016", null],
    ["en", "010120160", null],
  ])("%s reads %j as %j", (locale, typed, expected) => {
    expect(parseTypedDay(typed, locale)).toBe(expected);
  });

  it.each(["en", "de", "ru", "ja", "zh", "ko", "ar", "he", "th", "hi", "fr", "sr", "et", "tr", "vi", "pl", "nl", "pt", "es", "it"])(
    "%s reads back the day it writes",
    (locale) => {
      for (const iso of ["2026-12-19", "2024-02-29", "1999-01-05"]) expect(parseTypedDay(formatDay(iso, locale), locale)).toBe(iso);
    },
  );

  it.each([
    ["en", "12/19/2026", ["month", "day", "year"]],
    ["de", "19.12.2026", ["day", "month", "year"]],
    ["ja", "2026/12/19", ["year", "month", "day"]],
    ["th", "19/12/2569", ["day", "month", "year"]],
    // Without the direction marks between the parts.
    ["ar", "19/12/2026", ["day", "month", "year"]],
  ])("%s writes 19 December 2026 as %j", (locale, written, order) => {
    expect(formatDay("2026-12-19", locale)).toBe(written);
    expect(partOrder(locale)).toEqual(order);
  });

  it("writes nothing for a text that names no day", () => {
    expect(formatDay("2026-02-30", "en")).toBe("");
    expect(formatDay("", "de")).toBe("");
  });
});

describe("the calendar", () => {
  it("lays a month out in weeks from the language's first weekday", () => {
    // December 2026 starts on a Tuesday.
    const fromSunday = monthWeeks(2026, 12, 0);
    expect(fromSunday[0]).toEqual([null, null, 1, 2, 3, 4, 5]);
    expect(fromSunday.at(-1)).toEqual([27, 28, 29, 30, 31, null, null]);
    expect(monthWeeks(2026, 12, 1)[0]).toEqual([null, 1, 2, 3, 4, 5, 6]);
    expect(monthWeeks(2026, 12, 6)[0]).toEqual([null, null, null, 1, 2, 3, 4]);
    expect(monthWeeks(2024, 2, 1).flat().filter((d) => d !== null)).toHaveLength(29);
    expect(monthWeeks(2023, 2, 1).flat().filter((d) => d !== null)).toHaveLength(28);
    // February 2015 began on a Sunday: four full weeks from Sunday.
    expect(monthWeeks(2015, 2, 0)).toHaveLength(4);
  });

  it("names months and weekdays in the interface language, not the system's", () => {
    expect(monthTitle(2026, 12, "de")).toBe("Dezember 2026");
    expect(monthTitle(2026, 12, "th")).toContain("2569");
    expect(weekdayNames("de", "long")).toEqual(["Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"]);
    expect(weekdayNames("en", "narrow")).toEqual(["S", "M", "T", "W", "T", "F", "S"]);
    expect(weekdayNames("ar", "long")[0]).toBe("السبت");
  });

  it.each([
    [2026, 12, 1, { year: 2027, month: 1 }],
    [2026, 1, -1, { year: 2025, month: 12 }],
    [2026, 6, 0, { year: 2026, month: 6 }],
  ])("%i-%i moved by %i is %j", (year, month, by, expected) => {
    expect(shiftMonth(year, month, by)).toEqual(expected);
  });
});
