// A small translation function: English text as key, `{{name}}` placeholders, counted forms by
// Intl.PluralRules. Values are inserted as they are; React shows them as text, never as HTML.

export type Table = Record<string, string>;
export type Resources = Record<string, Table>;

export interface TOptions {
  count?: number;
  defaultValue?: string;
  [name: string]: unknown;
}

export const PLURAL_SUFFIXES = ["zero", "one", "two", "few", "many", "other"] as const;

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

export function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((match) => match[1]))].sort();
}

export function interpolate(text: string, values: Record<string, unknown>): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined ? String(values[name]) : whole,
  );
}

const pluralRules = new Map<string, Intl.PluralRules>();

/** The key of the counted form that `count` selects in `language`, e.g. "image_one". */
export function pluralKey(key: string, count: number, language: string): string {
  let rules = pluralRules.get(language);
  if (!rules) {
    rules = new Intl.PluralRules(language);
    pluralRules.set(language, rules);
  }
  return `${key}_${rules.select(count)}`;
}

export class Translator {
  language: string;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly resources: Resources,
    language = "en",
    private readonly fallback = "en",
  ) {
    this.language = language;
  }

  changeLanguage(language: string): void {
    if (language === this.language) return;
    this.language = language;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private lookup(key: string): string | undefined {
    return this.resources[this.language]?.[key] ?? this.resources[this.fallback]?.[key];
  }

  exists(key: string): boolean {
    return this.lookup(key) !== undefined;
  }

  private template(key: string, options: TOptions): string {
    let text: string | undefined;
    if (typeof options.count === "number") {
      text = this.lookup(pluralKey(key, options.count, this.language));
      if (text === undefined && this.language !== this.fallback) {
        text = this.resources[this.fallback]?.[pluralKey(key, options.count, this.fallback)];
      }
    }
    return text ?? this.lookup(key) ?? options.defaultValue ?? key;
  }

  t = (key: string, options: TOptions = {}): string => interpolate(this.template(key, options), options);

  /**
   * A counted key whose form is chosen by `count` and whose `{{count}}` shows `shown`, the count
   * as the page writes numbers (digit grouping of the language): "1,204 images", "12 изображений".
   */
  counted = (key: string, count: number, shown: string): string => interpolate(this.template(key, { count }), { count: shown });
}
