#!/usr/bin/env node
// Dictionary check: every text the user can see must have a key in the translation tables.
//
// Keys come from two places:
//  - the front end (src/**/*.ts, *.tsx): the literal first argument of t(...), tx(...) and
//    translateMessage(...);
//  - the back end (../src/**/*.cpp, *.h): the display text and hint of every AppError built with
//    make_app_error / app_error_from_* / db::to_app_error(cause, method, metadata, log, display,
//    hint), AppError{code, method, display, hint}, remote_request_error(cause, method, display,
//    hint), text_search_request_error(cause, display, hint), and `display_message = "…"` /
//    `action = "…"` / `display = "…"` (members, designated initialisers and locals that are
//    handed to a constructor), and the job name and description given to
//    submit_operation(queue, operation, priority, name, description). A text counts where it is
//    a string literal, either branch of a `?:` between literals, or a named constant of the back
//    end (`kName`, also qualified as `ns::kName`) defined as a literal anywhere in ../src.
//
// What fails the check:
//  0. A display text or hint composed at run time, or an error's own sentence (`e.what()`,
//     `error.message()`, or a name set from one) passed on as one: no entry can match either.
//  1. English (locales/en.json) lacks a key, or a key's English text has other placeholders
//     than the key itself.
//  2. A counted key (one that has `_one` and `_other` forms in English) lacks one of the six
//     forms `_zero`, `_one`, `_two`, `_few`, `_many`, `_other` in English.
//  3. Any language's table holds a key that is not in the English table (a stale or mistyped
//     key), a value that is not a non-empty text, or a translation whose {{placeholders}} differ
//     from the English text's.
//  4. A language's table holds some form of a counted key but lacks a form that the language's
//     plural rules (Intl.PluralRules) can select.
//  5. A language listed in COMPLETE_LANGUAGES lacks a key of the English table (with --strict:
//     any language does). Missing keys of the other languages are only counted and reported.
// `--write-en` adds the missing keys to en.json (each text mapped to itself) before checking.
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..");
const repo = join(frontend, "..");
const localesDir = join(frontend, "src/i18n/locales");
const CODES = ["en", "es", "ru", "de", "fr", "ja", "zh", "pt", "it", "pl", "ko", "ar", "nl", "et", "sr", "th", "tr", "vi", "he", "hi"];
const PLURAL_SUFFIXES = ["zero", "one", "two", "few", "many", "other"];
const args = new Set(process.argv.slice(2));

function walk(dir, pattern, out = []) {
  let entries;
  try {
    entries = readdirSync(dir);
  } catch {
    return out;
  }
  for (const name of entries) {
    if (name === "node_modules" || name.startsWith(".")) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, pattern, out);
    else if (pattern.test(name)) out.push(path);
  }
  return out;
}

export function placeholders(text) {
  return [...new Set([...text.matchAll(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g)].map((m) => m[1]))].sort().join(",");
}

// ---- JS/TS string literals -----------------------------------------------------------------

function readJsString(src, i) {
  const quote = src[i];
  let out = "";
  for (let j = i + 1; j < src.length; j++) {
    const c = src[j];
    if (c === "\\") {
      const n = src[++j];
      out += n === "n" ? "\n" : n === "t" ? "\t" : n;
      continue;
    }
    if (quote === "`" && c === "$" && src[j + 1] === "{") return null;
    if (c === quote) return { text: out, end: j + 1 };
    out += c;
  }
  return null;
}

export function frontendKeys(src) {
  const keys = [];
  const call = /(?<![\w.$])(?:t|tx|translateMessage)\(\s*/g;
  for (let m = call.exec(src); m; m = call.exec(src)) {
    const start = m.index + m[0].length;
    if (!`"'\``.includes(src[start])) continue;
    const literal = readJsString(src, start);
    if (literal) keys.push(literal.text);
  }
  return keys;
}

// ---- C++ -----------------------------------------------------------------------------------

// Splits C++ source into tokens: string literals (already concatenated when adjacent),
// identifiers, and single punctuation characters. Comments and char literals are dropped.
function cppTokens(src) {
  const tokens = [];
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === "/" && src[i + 1] === "/") {
      while (i < src.length && src[i] !== "\n") i++;
    } else if (c === "/" && src[i + 1] === "*") {
      const end = src.indexOf("*/", i + 2);
      i = end < 0 ? src.length : end + 2;
    } else if (c === "R" && src[i + 1] === '"') {
      const open = src.indexOf("(", i);
      const delim = src.slice(i + 2, open);
      const end = src.indexOf(`)${delim}"`, open);
      tokens.push({ kind: "str", text: src.slice(open + 1, end) });
      i = end + delim.length + 2;
    } else if (c === '"') {
      let out = "";
      let j = i + 1;
      for (; j < src.length && src[j] !== '"'; j++) {
        if (src[j] === "\\") {
          const n = src[++j];
          out += n === "n" ? "\n" : n === "t" ? "\t" : n;
        } else out += src[j];
      }
      const last = tokens[tokens.length - 1];
      if (last?.kind === "str" && last.adjacent) last.text += out;
      else tokens.push({ kind: "str", text: out, adjacent: true });
      i = j + 1;
      continue;
    } else if (c === "'") {
      let j = i + 1;
      while (j < src.length && src[j] !== "'") j += src[j] === "\\" ? 2 : 1;
      tokens.push({ kind: "punct", text: "'" });
      i = j + 1;
    } else if (/[A-Za-z_]/.test(c)) {
      let j = i;
      while (j < src.length && /\w/.test(src[j])) j++;
      tokens.push({ kind: "id", text: src.slice(i, j) });
      i = j;
    } else if (/\s/.test(c)) {
      i++;
      continue;
    } else {
      tokens.push({ kind: "punct", text: c });
      i++;
    }
    const last = tokens[tokens.length - 1];
    if (last && last.kind !== "str") {
      const prev = tokens[tokens.length - 2];
      if (prev?.kind === "str") prev.adjacent = false;
    }
  }
  return tokens;
}

const OPEN = { "(": ")", "{": "}", "[": "]" };

/**
 * The named text constants of C++ source: `constexpr std::string_view kName = "…";`,
 * `constexpr char kName[] = "…";`, `const std::string kName = "…";` and the like, as
 * {kName: text}. Only names of the form kSomething, whose value is one string literal.
 */
export function cppConstants(src) {
  const tokens = cppTokens(src);
  const found = {};
  for (let k = 0; k + 2 < tokens.length; k++) {
    const tok = tokens[k];
    if (tok.kind !== "id" || !/^k[A-Z]\w*$/.test(tok.text)) continue;
    let at = k + 1;
    if (tokens[at]?.text === "[" && tokens[at + 1]?.text === "]") at += 2;
    const braced = tokens[at]?.text === "{";
    if (tokens[at]?.text !== "=" && !braced) continue;
    const value = tokens[at + 1];
    const end = tokens[at + 2];
    if (value?.kind === "str" && (braced ? end?.text === "}" : end?.text === ";")) found[tok.text] = value.text;
  }
  return found;
}

// The arguments of the call whose opening bracket is tokens[open], as lists of tokens.
function callArguments(tokens, open) {
  const close = OPEN[tokens[open].text];
  const args = [[]];
  let depth = 0;
  for (let k = open + 1; k < tokens.length; k++) {
    const tok = tokens[k];
    if (tok.kind === "punct" && OPEN[tok.text]) depth++;
    else if (tok.kind === "punct" && Object.values(OPEN).includes(tok.text)) {
      if (depth === 0 && tok.text === close) return args;
      depth--;
    } else if (depth === 0 && tok.kind === "punct" && tok.text === ",") {
      args.push([]);
      continue;
    }
    args[args.length - 1].push(tok);
  }
  return args;
}

// The texts an argument (or the right side of an assignment) can be: a literal, a named
// constant (qualified or not, possibly wrapped in std::string(…)), or either side of `c ? a : b`
// where each side is one of those. Anything else yields nothing.
function textsOf(arg, constants) {
  if (!arg) return [];
  const question = arg.findIndex((t) => t.kind === "punct" && t.text === "?");
  if (question >= 0) {
    let depth = 0;
    for (let k = question + 1; k < arg.length; k++) {
      const t = arg[k];
      if (t.kind === "punct" && t.text === "?") depth++;
      else if (t.kind === "punct" && t.text === ":" && arg[k + 1]?.text !== ":" && arg[k - 1]?.text !== ":") {
        if (depth > 0) {
          depth--;
          continue;
        }
        const a = textsOf(arg.slice(question + 1, k), constants);
        const b = textsOf(arg.slice(k + 1), constants);
        return a.length > 0 && b.length > 0 ? [...a, ...b] : [];
      }
    }
    return [];
  }
  const inner = arg.filter((t) => !(t.kind === "id" && (t.text === "std" || t.text === "string" || t.text === "string_view")) && !(t.kind === "punct" && ":()".includes(t.text)));
  // `ns::kName` leaves the namespace's identifiers before the constant's.
  const last = inner[inner.length - 1];
  if (inner.length === 1 && last.kind === "str") return last.text === "" ? [] : [last.text];
  if (last?.kind === "id" && inner.every((t) => t.kind === "id") && constants[last.text] !== undefined) return [constants[last.text]];
  return [];
}

const TEXT_NAMES = new Set(["display_message", "action", "display"]);

// An argument that holds a literal but is no text of its own: composed at run time (a format,
// a concatenation), so no dictionary entry can ever match what the user is shown.
function composedText(arg, constants) {
  if (!arg || textsOf(arg, constants).length > 0) return null;
  const literals = arg.filter((t) => t.kind === "str" && t.text !== "");
  // Only a format or a concatenation composes; a literal elsewhere (a lookup such as
  // `args.value("action", …)`, one side of a choice with a name) is no sent text of its own.
  const composes = arg.some((t) => (t.kind === "id" && t.text === "format") || (t.kind === "punct" && t.text === "+"));
  if (literals.length === 0 || !composes) return null;
  return literals.map((t) => t.text).join(" … ");
}

// The member calls that give an error's own sentence: what a failure was thrown or built with,
// in English and often with a path or an OS error in it.
const ERROR_TEXT_CALLS = new Set(["what", "message", "full_text", "cause"]);

function callsErrorText(tokens) {
  return tokens.some((t, k) => t.kind === "id" && ERROR_TEXT_CALLS.has(t.text) && (tokens[k - 1]?.text === "." || tokens[k - 1]?.text === ">") && tokens[k + 1]?.text === "(");
}

/**
 * An argument that hands an error's own sentence on as the text the user reads: a call of
 * .what(), .message(), .full_text() or .cause(), or a name this source sets from one. Null when
 * the argument is anything else.
 */
function errorTextOf(arg, fromErrors) {
  if (!arg || arg.length === 0) return null;
  const plain = arg.filter((t) => !(t.kind === "id" && (t.text === "std" || t.text === "string" || t.text === "string_view")) && !(t.kind === "punct" && t.text === ":"));
  // `std::string(x)` around the text changes nothing.
  const inner = plain.length >= 3 && plain[0].text === "(" && plain[plain.length - 1].text === ")" ? plain.slice(1, -1) : plain;
  if (inner.length === 1 && inner[0].kind === "id" && fromErrors.has(inner[0].text)) return inner[0].text;
  const n = inner.length;
  if (n >= 4 && inner[n - 1].text === ")" && inner[n - 2].text === "(" && ERROR_TEXT_CALLS.has(inner[n - 3].text) && ".>".includes(inner[n - 4].text))
    return inner.map((t) => t.text).join("");
  return null;
}

export function backendKeys(src, constants = cppConstants(src)) {
  return backendTexts(src, constants).keys;
}

/**
 * The display texts and hints the back end can send (`keys`), and the ones it composes at run
 * time (`composed`, as their literal parts), which can have no dictionary entry.
 */
export function backendTexts(src, constants = cppConstants(src)) {
  const tokens = cppTokens(src);
  const keys = [];
  const composed = [];
  const untranslated = [];
  // Names set from an error's own sentence (`const std::string& shown = error.message();`).
  const fromErrors = new Set();
  for (let k = 0; k + 2 < tokens.length; k++) {
    if (tokens[k].kind !== "id" || tokens[k + 1].text !== "=" || tokens[k + 2].text === "=") continue;
    const right = [];
    for (let j = k + 2; j < tokens.length && tokens[j].text !== ";" && tokens[j].text !== ","; j++) right.push(tokens[j]);
    if (callsErrorText(right)) fromErrors.add(tokens[k].text);
  }
  const take = (args, indexes, { mayCompose = false } = {}) => {
    for (const index of indexes) {
      keys.push(...textsOf(args[index], constants));
      const built = mayCompose ? null : composedText(args[index], constants);
      if (built !== null) composed.push(built);
      const passed = mayCompose ? null : errorTextOf(args[index], fromErrors);
      if (passed !== null) untranslated.push(passed);
    }
  };
  // The tokens of an assignment's right side, up to the `;` or `,` (or closing bracket) that ends it.
  const rightSide = (from) => {
    const out = [];
    let depth = 0;
    for (let k = from; k < tokens.length; k++) {
      const t = tokens[k];
      if (t.kind === "punct" && OPEN[t.text]) depth++;
      else if (t.kind === "punct" && Object.values(OPEN).includes(t.text)) {
        if (depth === 0) break;
        depth--;
      } else if (depth === 0 && t.kind === "punct" && (t.text === ";" || t.text === ",")) break;
      out.push(t);
    }
    return out;
  };
  for (let k = 0; k < tokens.length - 1; k++) {
    const tok = tokens[k];
    const next = tokens[k + 1];
    if (tok.kind !== "id") continue;
    if (tok.text === "AppError" && next.kind === "id" && tokens[k + 2]?.text === "{") {
      // A named record: `static const AppError texts{code, method, display, hint};`
      take(callArguments(tokens, k + 2), [2, 3]);
      continue;
    }
    if (next.kind !== "punct") continue;
    if (next.text === "(" && (tok.text === "make_app_error" || tok.text === "to_app_error" || (tok.text.startsWith("app_error_from_") && tok.text !== "app_error_from_database"))) {
      take(callArguments(tokens, k + 1), [4, 5]);
    } else if (next.text === "{" && tok.text === "AppError") {
      take(callArguments(tokens, k + 1), [2, 3]);

    } else if (next.text === "(" && tok.text === "remote_request_error") {
      take(callArguments(tokens, k + 1), [2, 3]);
    } else if (next.text === "(" && tok.text === "text_search_request_error") {
      take(callArguments(tokens, k + 1), [1, 2]);
    } else if (next.text === "(" && tok.text === "submit_operation") {
      // The front end names a job by its kind; the description composed here (the folder's
      // name inside) is shown only for a kind it does not know.
      take(callArguments(tokens, k + 1), [3, 4], { mayCompose: true });
    } else if (TEXT_NAMES.has(tok.text) && next.text === "=" && tokens[k + 2]?.text !== "=") {
      take([rightSide(k + 2)], [0]);
    }
  }
  return { keys, composed, untranslated };
}

// ---- the check -----------------------------------------------------------------------------

// Languages whose tables are finished: a key missing from one of these fails the check, so a
// finished language cannot silently fall back to English when new texts land. Languages not
// listed yet only have their missing keys counted.
export const COMPLETE_LANGUAGES = ["ar", "he", "de", "ru", "es", "fr", "ja", "zh", "pt", "it", "pl", "ko", "nl", "tr", "vi", "hi", "th", "et", "sr"];

// Places that pass an error's own sentence on as a display text and that have no catalogued
// texts yet ("{file}: {the expression}"). They are listed on every run; any other such place fails.
export const KNOWN_UNTRANSLATED = new Set([
  "src/exports/media_exports.cpp: error.message()",
  "src/exports/media_exports.cpp: display",
  "src/folders/folders.cpp: text",
  "src/folders/folders.cpp: e.what()",
  "src/folders/queue.cpp: e.what()",
  "src/onedrive/commands.cpp: failure.message()",
  "src/onedrive/commands.cpp: display",
  "src/photos/photos_bridge.cpp: text",
  "src/photos/photos_requests.cpp: e.full_text()",
  // The Photos and OneDrive hand-offs' sentences and database errors, which recovery passes on.
  "src/recovery/recovery_commands.cpp: error.message()",
]);

/** The bases of the counted keys: those with both `_one` and `_other` forms in English. */
export function countedBases(en) {
  return Object.keys(en).filter((k) => k.endsWith("_one") && `${k.slice(0, -4)}_other` in en).map((k) => k.slice(0, -4));
}

/**
 * Checks every language but English against the English table. Per language: the keys it lacks,
 * keys English does not have, texts that are empty or whose {{placeholders}} differ from the
 * English text's, and counted keys that lack a form the language's plural rules can select.
 * Everything but missing keys fails; missing keys fail only for the languages in `complete`.
 */
export function checkLanguages(en, tables, complete) {
  const failures = [];
  const languages = [];
  const counted = countedBases(en);
  for (const [code, table] of Object.entries(tables)) {
    if (code === "en") continue;
    const missing = Object.keys(en).filter((key) => !(key in table));
    const problems = [];
    for (const [key, value] of Object.entries(table)) {
      if (!(key in en)) problems.push(`key ${JSON.stringify(key)} is not in the English table`);
      else if (typeof value !== "string" || value === "") problems.push(`${JSON.stringify(key)} is not a non-empty text`);
      else if (placeholders(value) !== placeholders(en[key])) problems.push(`${JSON.stringify(key)} has placeholders {${placeholders(value)}}, English has {${placeholders(en[key])}}`);
    }
    // A language that has begun a counted key must have every form its rules select, or some
    // counts would show the English text.
    let categories;
    try {
      categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
    } catch {
      problems.push(`no plural rules are known for the language`);
      categories = [];
    }
    for (const base of counted) {
      const present = [base, ...PLURAL_SUFFIXES.map((s) => `${base}_${s}`)].some((key) => key in table);
      if (!present) continue;
      const lacking = PLURAL_SUFFIXES.filter((category) => categories.includes(category) && !(`${base}_${category}` in table));
      if (lacking.length > 0) problems.push(`counted key ${JSON.stringify(base)} lacks the plural form(s) ${lacking.map((c) => `_${c}`).join(", ")}`);
    }
    failures.push(...problems.map((problem) => `${code}: ${problem}`));
    if (missing.length > 0 && complete.includes(code)) {
      failures.push(`${code}: ${missing.length} key(s) not translated, e.g. ${missing.slice(0, 3).map((k) => JSON.stringify(k)).join(", ")}`);
    }
    languages.push({ code, total: Object.keys(en).length, missing, problems });
  }
  return { failures, languages };
}

function main() {
  const sources = new Map(); // key → first place it was found
  for (const file of walk(join(frontend, "src"), /\.(ts|tsx)$/)) {
    if (/\.test\.tsx?$/.test(file)) continue;
    for (const key of frontendKeys(readFileSync(file, "utf8"))) if (!sources.has(key)) sources.set(key, relative(repo, file));
  }
  const backend = walk(join(repo, "src"), /\.(cpp|h)$/).map((file) => ({ file, src: readFileSync(file, "utf8") }));
  // Constants are shared across files (a header's constant is used by several sources); the
  // file's own definition wins over another file's of the same name.
  const constants = Object.assign({}, ...backend.map(({ src }) => cppConstants(src)));
  const composed = [];
  const knownUntranslated = [];
  for (const { file, src } of backend) {
    const found = backendTexts(src, { ...constants, ...cppConstants(src) });
    for (const key of found.keys) if (!sources.has(key)) sources.set(key, relative(repo, file));
    for (const text of found.composed) composed.push(`${relative(repo, file)}: a display text or hint is composed at run time and cannot be translated: ${JSON.stringify(text)}`);
    for (const text of found.untranslated) {
      const where = `${relative(repo, file)}: ${text}`;
      if (KNOWN_UNTRANSLATED.has(where)) knownUntranslated.push(where);
      else composed.push(`${relative(repo, file)}: an error's own sentence is passed on as a display text or hint, which no dictionary can translate: ${text}`);
    }
  }

  const tables = {};
  for (const code of CODES) {
    const path = join(localesDir, `${code}.json`);
    try {
      tables[code] = JSON.parse(readFileSync(path, "utf8"));
    } catch (error) {
      console.error(`${relative(repo, path)}: cannot be read as JSON (${error.message})`);
      process.exit(1);
    }
  }

  const en = tables.en;
  if (args.has("--write-en")) {
    let added = 0;
    for (const key of sources.keys()) if (!(key in en)) (en[key] = key), added++;
    writeFileSync(join(localesDir, "en.json"), `${JSON.stringify(en, null, 2)}\n`);
    console.log(`en.json: ${added} key(s) added`);
  }

  const failures = [...composed];
  for (const [key, where] of sources) {
    if (!(key in en)) failures.push(`en: missing key ${JSON.stringify(key)} (used in ${where})`);
  }
  const counted = countedBases(en);
  for (const base of counted) {
    for (const suffix of PLURAL_SUFFIXES) {
      if (!(`${base}_${suffix}` in en)) failures.push(`en: counted key ${JSON.stringify(base)} lacks the form _${suffix}`);
    }
  }
  // A counted key and its forms carry the placeholders of its `_other` form; any other key
  // carries its own.
  const expected = (key) => {
    if (counted.includes(key)) return placeholders(en[`${key}_other`]);
    const form = PLURAL_SUFFIXES.find((s) => key.endsWith(`_${s}`) && counted.includes(key.slice(0, -s.length - 1)));
    return form ? placeholders(en[`${key.slice(0, -form.length - 1)}_other`]) : placeholders(key);
  };
  for (const [key, value] of Object.entries(en)) {
    if (typeof value !== "string" || value === "") failures.push(`en: ${JSON.stringify(key)} is not a non-empty text`);
    else if (placeholders(value) !== expected(key)) failures.push(`en: ${JSON.stringify(key)} has placeholders {${placeholders(value)}}, the key has {${expected(key)}}`);
  }

  const report = checkLanguages(en, tables, args.has("--strict") ? CODES.slice(1) : COMPLETE_LANGUAGES);
  failures.push(...report.failures);
  const coverage = report.languages.filter((l) => l.missing.length > 0).map((l) => `${l.code} ${l.total - l.missing.length}/${l.total}`);
  console.log(`dictionary check: ${sources.size} texts in use, ${Object.keys(en).length} English keys`);
  if (coverage.length > 0) console.log(`translated so far: ${coverage.join(", ")}`);
  console.log(`complete: ${["en", ...COMPLETE_LANGUAGES].join(", ")}`);
  if (knownUntranslated.length > 0) {
    console.log(`error sentences still shown untranslated (${knownUntranslated.length}, known, to be given catalogued texts):`);
    for (const where of knownUntranslated) console.log(`  ${where}`);
  }
  if (failures.length > 0) {
    for (const failure of failures) console.error(failure);
    console.error(`dictionary check failed: ${failures.length} problem(s)`);
    process.exit(1);
  }
  console.log("dictionary check passed");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
