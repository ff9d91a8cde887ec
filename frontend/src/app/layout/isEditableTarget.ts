const EDITABLE_SELECTOR = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], [role="textbox"]';
const EDITABLE_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);

function isElement(value: unknown): value is Element {
  return typeof Element !== "undefined" && value instanceof Element;
}

function isEditable(value: unknown): boolean {
  if (!isElement(value)) return false;
  if (EDITABLE_TAGS.has(value.tagName.toUpperCase())) return true;
  if ((value as HTMLElement).isContentEditable) return true;
  return value.closest(EDITABLE_SELECTOR) !== null;
}

/** True when a key press belongs to a text field, so page shortcuts leave it alone. */
export function isEditableTarget(event: KeyboardEvent | { composedPath?: () => EventTarget[]; target: EventTarget | null }): boolean {
  const path = typeof event.composedPath === "function" ? event.composedPath() : [];
  if (path.some(isEditable)) return true;
  if (isEditable(event.target)) return true;
  return isEditable(typeof document !== "undefined" ? document.activeElement : null);
}
