// Japanese is written without spaces, and a browser may break its lines between any two
// characters, cutting words ("メニュ/ー", "エクスポ/ート"). With `word-break: keep-all` it breaks
// inside no word, but then neither between them: a sentence would run on as one unbreakable line.
// So the shown text gets a zero-width space, a break opportunity that draws nothing, between its
// phrases: a word with the particles, endings and punctuation that follow it.
//
// Only text nodes of the page are given them, and the attributes whose text the stylesheet shows
// (a help button's tip), never a field's value, another attribute (a label read aloud, a title, a
// placeholder) or a list option's text, and a copy of selected text leaves them out, so nothing
// but the line breaks changes for the user.

export const PHRASE_BREAK = "\u200b";

const JAPANESE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u3000-\u303f\uff00-\uffef]/u;
const HIRAGANA = /^[\p{Script=Hiragana}\u30fc]+$/u;
const OPENING = /^[\p{Ps}\p{Pi}]+$/u;
const CLOSING = /^[\p{Pe}\p{Pf}]+$/u;
// A suffix written as one kanji (中, 先, 用) and the honorific prefixes お and ご.
const ONE_KANJI = /^\p{Script=Han}$/u;
const PREFIX = /^[おご]$/u;
// What may not start a line: small kana, the prolonged sound mark and the iteration marks.
const NON_STARTER = /^[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿー々ゝゞヽヾ]/u;
// The word segmenter cuts a katakana word it does not know into single letters ("フ|ォ|ル|ダ|ー");
// a run of katakana is one word, as the plain word-boundary rules have it.
const KATAKANA_END = /[\p{Script=Katakana}\u30fc]$/u;
const KATAKANA_START = /^[\p{Script=Katakana}\u30fc]/u;
// It cuts kanji compounds it does not know as well ("再|起動"): a run of kanji is one word here.
const KANJI_END = /\p{Script=Han}$/u;
const KANJI_START = /^\p{Script=Han}/u;
const NUMBER = /^\p{N}+$/u;
// Kana stay with the word before them only up to this many: a long run of kana would otherwise
// be one phrase wider than a narrow column.
const LONGEST_KANA_RUN = 10;

interface Segment {
  segment: string;
  isWordLike?: boolean;
}

function startsPhrase(previous: Segment, segment: Segment, kanaRun: number): boolean {
  const before = previous.segment;
  const text = segment.segment;
  // A space breaks the line already; an opening bracket or a prefix stays with what it opens.
  if (/\s$/u.test(before) || /^\s/u.test(text) || OPENING.test(before) || PREFIX.test(before)) return false;
  if (NON_STARTER.test(text) || (KATAKANA_END.test(before) && KATAKANA_START.test(text))) return false;
  if (KANJI_END.test(before) && KANJI_START.test(text)) return false;
  // Closing punctuation stays with the word it closes.
  if (!segment.isWordLike) return OPENING.test(text);
  // Particles and endings (hiragana after a word or a closing bracket), a one-kanji suffix and a
  // counter after its number belong to what they follow.
  const follows = previous.isWordLike || CLOSING.test(before);
  const attached = (HIRAGANA.test(text) && !PREFIX.test(text)) || (ONE_KANJI.test(text) && previous.isWordLike);
  if (follows && attached && kanaRun < LONGEST_KANA_RUN) return false;
  if (NUMBER.test(before)) return false;
  // Only Japanese is broken here: a Latin file name or path keeps its own rules.
  return JAPANESE.test(before.slice(-1)) || JAPANESE.test(text.charAt(0));
}

/** `text` with a phrase break between its Japanese phrases (unchanged when it has none). */
export function withPhraseBreaks(text: string, segmenter: Intl.Segmenter): string {
  if (!JAPANESE.test(text)) return text;
  let out = "";
  let previous: Segment | null = null;
  // The kana at the end of the phrase so far.
  let kanaRun = 0;
  for (const segment of segmenter.segment(text)) {
    if (previous && startsPhrase(previous, segment, kanaRun)) {
      out += PHRASE_BREAK;
      kanaRun = 0;
    }
    out += segment.segment;
    kanaRun = HIRAGANA.test(segment.segment) ? kanaRun + segment.segment.length : 0;
    previous = segment;
  }
  return out;
}

/** The text as written, without the phrase breaks. */
export function withoutPhraseBreaks(text: string): string {
  return text.replaceAll(PHRASE_BREAK, "");
}

// Text whose characters are data rather than display: a field's, a list option's (its value when
// it has no value attribute), a script's or style's, and an editable region's.
const NOT_DISPLAY = "input, textarea, select, option, script, style, svg, [contenteditable]:not([contenteditable='false'])";
// Attributes shown only by the stylesheet's generated content (`content: attr(...)`).
const SHOWN_ATTRIBUTES = ["data-tip"];

/**
 * Keeps phrase breaks in the page's text while the interface is Japanese (the root element's
 * lang), and takes them out again when it changes to another language. Does nothing where the
 * engine cannot segment Japanese into words. Returns a function that stops it.
 */
export function installPhraseBreaks(doc: Document = document): () => void {
  if (typeof Intl.Segmenter !== "function") return () => {};
  const segmenter = new Intl.Segmenter("ja", { granularity: "word" });
  const root = doc.documentElement;
  // The stylesheet keeps Japanese words whole only where these breaks are there to wrap at.
  root.setAttribute("data-line-breaks", "phrases");
  // What each text node (or shown attribute, by a key of its own) was given and what it showed
  // before, so that its own changes are told apart from ours and a change of language gives back
  // its text as written.
  const given = new WeakMap<object, { shown: string; written: string }>();
  const attributesGiven = new WeakMap<Element, Map<string, object>>();
  const japanese = () => /^ja\b/i.test(root.lang);
  // Until the first break is given, a page in another language is not walked at all.
  let anyGiven = false;

  /** The text to show now for `current`, or null to leave it; remembers what was written. */
  const next = (key: object, current: string, active: boolean, display: boolean): string | null => {
    const entry = given.get(key);
    if (entry && current === entry.shown) {
      if (active) return null;
      given.delete(key);
      return entry.written;
    }
    const shown = active && display ? withPhraseBreaks(current, segmenter) : current;
    if (shown === current) {
      given.delete(key);
      return null;
    }
    given.set(key, { shown, written: current });
    anyGiven = true;
    return shown;
  };

  const updateText = (node: Text, active: boolean) => {
    const text = next(node, node.data, active, !node.parentElement?.closest(NOT_DISPLAY));
    if (text !== null) node.data = text;
  };

  const updateAttribute = (element: Element, name: string, active: boolean) => {
    const value = element.getAttribute(name);
    if (value === null) return;
    let keys = attributesGiven.get(element);
    if (!keys) attributesGiven.set(element, (keys = new Map()));
    let key = keys.get(name);
    if (!key) keys.set(name, (key = {}));
    const text = next(key, value, active, true);
    if (text !== null) element.setAttribute(name, text);
  };

  const visit = (start: Node, active: boolean) => {
    if (!active && !anyGiven) return;
    if (start.nodeType === Node.TEXT_NODE) {
      updateText(start as Text, active);
      return;
    }
    const walker = doc.createTreeWalker(start, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) updateText(node as Text, active);
    if (!(start instanceof Element)) return;
    for (const name of SHOWN_ATTRIBUTES) {
      if (start.hasAttribute(name)) updateAttribute(start, name, active);
      for (const element of start.querySelectorAll(`[${name}]`)) updateAttribute(element, name, active);
    }
  };

  const observer = new MutationObserver((records) => {
    const active = japanese();
    for (const record of records) {
      if (record.type === "childList") {
        for (const added of record.addedNodes) visit(added, active);
      } else if (record.type === "characterData") {
        visit(record.target, active);
      } else if (record.target === root) {
        visit(doc.body, active);
      } else if (active || anyGiven) {
        updateAttribute(record.target as Element, record.attributeName!, active);
      }
    }
  });
  observer.observe(root, { attributes: true, attributeFilter: ["lang"] });
  observer.observe(doc.body, { childList: true, subtree: true, characterData: true, attributes: true,
    attributeFilter: SHOWN_ATTRIBUTES });
  visit(doc.body, japanese());

  const onCopy = (event: ClipboardEvent) => {
    const selection = doc.getSelection();
    if (!selection || selection.isCollapsed || !event.clipboardData) return;
    const text = selection.toString();
    if (!text.includes(PHRASE_BREAK)) return;
    event.clipboardData.setData("text/plain", withoutPhraseBreaks(text));
    event.preventDefault();
  };
  doc.addEventListener("copy", onCopy);

  return () => {
    observer.disconnect();
    doc.removeEventListener("copy", onCopy);
    visit(doc.body, false);
    root.removeAttribute("data-line-breaks");
  };
}
