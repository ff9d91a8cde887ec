// The editing menu of a text field, drawn by the shell's native menu like the page's other
// menus: in the interface language and mirrored with it. The web view's own would speak the
// system's language and open to the pointer's right whatever the interface's direction.
import { tx } from "../../i18n/keys";
import { popupMenu, type MenuItem } from "../../shell";

type Translate = (key: string) => string;

const TEXT_INPUTS = new Set(["text", "search", "url", "email", "tel", "number", "password"]);

/** The field a right-click edits: a text input or text area that can be edited; else null. */
export function editableField(target: EventTarget | null): HTMLInputElement | HTMLTextAreaElement | null {
  if (typeof Element === "undefined" || !(target instanceof Element)) return null;
  const field = target.closest("input, textarea");
  if (field instanceof HTMLTextAreaElement) return field.disabled ? null : field;
  if (field instanceof HTMLInputElement && TEXT_INPUTS.has(field.type) && !field.disabled) return field;
  return null;
}

/** The menu's items for `field`: what needs a selection or a writable field is offered only then. */
export function fieldMenuItems(field: HTMLInputElement | HTMLTextAreaElement, t: Translate, run: (command: string) => void): MenuItem[] {
  const selected = field.type !== "number" && (field.selectionStart ?? 0) !== (field.selectionEnd ?? 0);
  const writable = !field.readOnly;
  // Passwords are never copied out of their field.
  const secret = field instanceof HTMLInputElement && field.type === "password";
  return [
    { id: "undo", text: t(tx("Undo")), enabled: writable, action: () => run("undo") },
    { id: "cut", text: t(tx("Cut")), enabled: writable && selected && !secret, action: () => run("cut") },
    { id: "copy", text: t(tx("Copy")), enabled: selected && !secret, action: () => run("copy") },
    { id: "paste", text: t(tx("Paste")), enabled: writable, action: () => run("paste") },
    { id: "delete", text: t(tx("Delete")), enabled: writable && selected, action: () => run("delete") },
    { id: "select-all", text: t(tx("Select All")), enabled: field.value !== "", action: () => run("selectAll") },
  ];
}

/** Gives every text field of the page this menu instead of the web view's. */
export function installTextFieldMenu(t: Translate): () => void {
  const onMenu = (event: MouseEvent) => {
    const field = editableField(event.target);
    if (!field || event.defaultPrevented) return;
    event.preventDefault();
    const run = (command: string) => {
      field.focus();
      if (command === "selectAll") field.select();
      else document.execCommand(command);
    };
    void popupMenu(fieldMenuItems(field, t, run)).catch((error) => console.error("The editing menu failed:", error));
  };
  document.addEventListener("contextmenu", onMenu);
  return () => document.removeEventListener("contextmenu", onMenu);
}
