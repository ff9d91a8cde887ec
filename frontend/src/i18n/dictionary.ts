// The translation tables, one JSON file per language under ./locales; English maps each text to
// itself (except the counted forms), the other languages hold what has been translated so far.
// English, the fallback of every lookup, is part of the page; every other table is a chunk of its
// own, loaded when its language is chosen: the page held all twenty, parsed, for the one in use.
import type { Resources, Table } from "./translator";
import en from "./locales/en.json";

const others = import.meta.glob<{ default: Table }>(["./locales/*.json", "!./locales/en.json"]);

export const resources: Resources = { en };

/** Loads the table of `code` into `resources`; a language without one keeps to English. */
export async function loadLanguage(code: string): Promise<void> {
  if (resources[code]) return;
  const load = others[`./locales/${code}.json`];
  if (!load) return;
  resources[code] = (await load()).default;
}
