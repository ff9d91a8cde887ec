// A day as the interface language writes it, read back from what the user types. The page keeps
// days as year-month-day texts; the field shows and reads them in the language's own order,
// separators and era (Thai counts years in the Buddhist era), whatever locale the system has.
import { intlLocale } from "../i18n/languages";

export interface Day {
  year: number;
  month: number; // 1–12
  day: number;
}

type Part = "year" | "month" | "day";

const ISO = /^(\d{4})-(\d{1,2})-(\d{1,2})$/;
// Digits the user may type from an Arabic, Persian or Devanagari keyboard, read as 0–9.
const DIGIT_ZEROS = [0x0660, 0x06f0, 0x0966];

function westernDigits(text: string): string {
  return text.replace(/[\u0660-\u0669\u06f0-\u06f9\u0966-\u096f]/g, (digit) => {
    const code = digit.charCodeAt(0);
    const zero = DIGIT_ZEROS.find((z) => code >= z && code <= z + 9) ?? code;
    return String(code - zero);
  });
}

function numericFormat(locale: string): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(intlLocale(locale), { year: "numeric", month: "2-digit", day: "2-digit", timeZone: "UTC" });
}

/** Years the language counts from a later start than the common era: 543 in the Buddhist era. */
function eraOffset(locale: string): number {
  const calendar = numericFormat(locale).resolvedOptions().calendar;
  if (calendar === "gregory" || calendar === "iso8601") return 0;
  // Any other calendar (only the Buddhist one among the languages here) shifts the year by a
  // constant that one known day reveals.
  const year = numericFormat(locale).formatToParts(new Date(Date.UTC(2000, 6, 1))).find((part) => part.type === "year");
  return year ? Number(westernDigits(year.value)) - 2000 : 0;
}

/** The order in which the language writes a day's parts, e.g. day, month, year in German. */
export function partOrder(locale: string): Part[] {
  return numericFormat(locale)
    .formatToParts(new Date(Date.UTC(2000, 10, 22)))
    .map((part) => part.type)
    .filter((type): type is Part => type === "year" || type === "month" || type === "day");
}

export function parseIsoDay(text: string): Day | null {
  const match = ISO.exec(text);
  return match ? realDay(Number(match[1]), Number(match[2]), Number(match[3])) : null;
}

function realDay(year: number, month: number, day: number): Day | null {
  if (year < 1 || month < 1 || month > 12 || day < 1) return null;
  const date = new Date(Date.UTC(2000, month - 1, day));
  date.setUTCFullYear(year);
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return { year, month, day };
}

export function isoDay({ year, month, day }: Day): string {
  return `${String(year).padStart(4, "0")}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
}

function utc({ year, month, day }: Day): Date {
  const date = new Date(Date.UTC(2000, month - 1, day));
  date.setUTCFullYear(year);
  return date;
}

/**
 * A year-month-day text as the language writes it; "" for no day or one that does not exist.
 * Without the direction marks Arabic puts between the parts: the field shows its digits left to
 * right in every language, where the marks would scramble them (a placeholder most of all).
 */
export function formatDay(iso: string, locale: string): string {
  const day = parseIsoDay(iso);
  return day ? numericFormat(locale).format(utc(day)).replace(/[\u200e\u200f\u061c]/g, "") : "";
}

/**
 * What the user typed, as a year-month-day text: "" for an empty field, null for text that names
 * no real day. Any run of non-digits separates the parts, which come in the language's order;
 * the year has four digits (in the language's era), day and month one or two; eight digits in a
 * row are the parts without separators. A year-month-day text (pasted from elsewhere) is taken
 * as it is.
 */
export function parseTypedDay(text: string, locale: string): string | null {
  const typed = westernDigits(text.trim());
  if (typed === "") return "";
  const iso = parseIsoDay(typed);
  if (iso) return isoDay(iso);
  const order = partOrder(locale);
  // Eight digits without separators, as a field with parts takes them: two for the day and the
  // month, four for the year, in the language's order.
  const groups = /^\d{8}$/.test(typed) ? splitDigits(typed, order) : typed.match(/\d+/g) ?? [];
  if (groups.length !== 3 || order.length !== 3) return null;
  const value: Record<Part, number> = { year: 0, month: 0, day: 0 };
  for (let i = 0; i < 3; i += 1) {
    const digits = groups[i];
    if (order[i] === "year" ? digits.length !== 4 : digits.length > 2) return null;
    value[order[i]] = Number(digits);
  }
  const day = realDay(value.year - eraOffset(locale), value.month, value.day);
  return day ? isoDay(day) : null;
}

function splitDigits(digits: string, order: Part[]): string[] {
  const groups: string[] = [];
  let at = 0;
  for (const part of order) {
    const length = part === "year" ? 4 : 2;
    groups.push(digits.slice(at, at + length));
    at += length;
  }
  return groups;
}

// The first day of the week where the language is mostly spoken: Sunday (0), Monday (1) or
// Saturday (6). WebKit has no Intl.Locale week information to ask.
const WEEK_STARTS: Record<string, number> = { en: 0, ja: 0, zh: 0, ko: 0, pt: 0, th: 0, he: 0, hi: 0, ar: 6 };

export function firstWeekday(locale: string): number {
  return WEEK_STARTS[locale] ?? 1;
}

/** The weekday names of a calendar's head, starting from the language's first day of the week. */
export function weekdayNames(locale: string, width: "narrow" | "long"): string[] {
  const format = new Intl.DateTimeFormat(intlLocale(locale), { weekday: width, timeZone: "UTC" });
  const first = firstWeekday(locale);
  // 2023-01-01 was a Sunday.
  return Array.from({ length: 7 }, (_, i) => format.format(new Date(Date.UTC(2023, 0, 1 + ((first + i) % 7)))));
}

/** A month's title in the language, e.g. "Dezember 2026" or "ธันวาคม 2569". */
export function monthTitle(year: number, month: number, locale: string): string {
  return new Intl.DateTimeFormat(intlLocale(locale), { month: "long", year: "numeric", timeZone: "UTC" }).format(utc({ year, month, day: 1 }));
}

/** A day's full name for a calendar button, e.g. "Samstag, 19. Dezember 2026". */
export function dayLabel(day: Day, locale: string): string {
  return new Intl.DateTimeFormat(intlLocale(locale), { dateStyle: "full", timeZone: "UTC" }).format(utc(day));
}

/** The weeks of a month, each seven days long, null where a day belongs to the month beside it. */
export function monthWeeks(year: number, month: number, firstDay: number): (number | null)[][] {
  const starts = utc({ year, month, day: 1 }).getUTCDay();
  const length = month === 2 && isLeap(year) ? 29 : MONTH_LENGTHS[month - 1];
  const cells: (number | null)[] = Array.from({ length: (starts - firstDay + 7) % 7 }, () => null);
  for (let day = 1; day <= length; day += 1) cells.push(day);
  while (cells.length % 7 !== 0) cells.push(null);
  return Array.from({ length: cells.length / 7 }, (_, week) => cells.slice(week * 7, week * 7 + 7));
}

const MONTH_LENGTHS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function isLeap(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

/** The month before or after, as year and month. */
export function shiftMonth(year: number, month: number, by: number): { year: number; month: number } {
  const index = year * 12 + (month - 1) + by;
  return { year: Math.floor(index / 12), month: (index % 12) + 1 };
}
