// The 20 interface languages, in menu order, and the rules that map a language tag onto them.

export interface Language {
  code: string;
  label: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: "en", label: "English" },
  { code: "es", label: "Español" },
  { code: "ru", label: "Русский" },
  { code: "de", label: "Deutsch" },
  { code: "fr", label: "Français" },
  { code: "ja", label: "日本語" },
  { code: "zh", label: "中文" },
  { code: "pt", label: "Português" },
  { code: "it", label: "Italiano" },
  { code: "pl", label: "Polski" },
  { code: "ko", label: "한국어" },
  { code: "ar", label: "العربية" },
  { code: "nl", label: "Nederlands" },
  { code: "et", label: "Eesti" },
  { code: "sr", label: "Српски" },
  { code: "th", label: "ไทย" },
  { code: "tr", label: "Türkçe" },
  { code: "vi", label: "Tiếng Việt" },
  { code: "he", label: "עברית" },
  { code: "hi", label: "हिंदी" },
];

export const LANGUAGE_CODES: readonly string[] = LANGUAGES.map((language) => language.code);

export const LOCALE_STORAGE_KEY = "zelm.locale";

/** Any language tag → one of the 20 codes ("en" when nothing fits). */
export function normalizeLocale(value: string | null | undefined): string {
  if (!value) return "en";
  const tag = value.toLowerCase().replace("_", "-");
  if (LANGUAGE_CODES.includes(tag)) return tag;
  const primary = tag.split("-")[0];
  if (LANGUAGE_CODES.includes(primary)) return primary;
  return "en";
}

/**
 * The tag numbers and dates are formatted with: the language's own, always in Western digits.
 * Arabic would otherwise get Arabic-Indic digits wherever Intl formats (the home page) and
 * Western ones wherever the page shows a number as it is (counters, sizes, times).
 */
export function intlLocale(code: string | undefined): string | undefined {
  return code ? `${code}-u-nu-latn` : code;
}

export function textDirection(code: string): "rtl" | "ltr" {
  return code === "ar" || code === "he" ? "rtl" : "ltr";
}

/**
 * The stored preference as the provider reads it: "system", or a code stored exactly as one of
 * the 20 (anything else, such as "EN" or "pt-BR", counts as "system").
 */
export function readPreference(stored: string | null): string {
  if (stored === "system") return "system";
  if (stored && normalizeLocale(stored) === stored) return stored;
  return "system";
}
