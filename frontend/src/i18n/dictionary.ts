// The translation tables, one JSON file per language under ./locales; English maps each text to
// itself (except the counted forms), the other languages hold what has been translated so far.
import type { Resources, Table } from "./translator";
import { LANGUAGE_CODES } from "./languages";

const files = import.meta.glob<{ default: Table }>("./locales/*.json", { eager: true });

export const resources: Resources = Object.fromEntries(
  LANGUAGE_CODES.map((code) => [code, files[`./locales/${code}.json`]?.default ?? {}]),
);
