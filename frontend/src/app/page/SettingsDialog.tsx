import { useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { Backdrop } from "../../components/Backdrop";

export interface SettingsSection {
  id: string;
  label: string;
  content: ReactNode;
}

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex="0"]';

function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

/** The modal frame of the home page's dialogs: title, close button, optional section tabs. */
export function SettingsDialog({
  title,
  closeLabel,
  sections,
  onClose,
  onSelect,
  navigation = true,
}: {
  title: string;
  closeLabel: string;
  sections: SettingsSection[];
  onClose: () => void;
  /** Told when the user opens a section, for a section that loads what it shows only then. */
  onSelect?: (id: string) => void;
  navigation?: boolean;
}) {
  const [selected, setSelected] = useState(sections[0]?.id);
  const dialogRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const tabRefs = useRef<Record<string, HTMLButtonElement | null>>({});
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const titleId = useId();

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        onCloseRef.current();
        return;
      }
      if (event.key === "Tab" && dialogRef.current) {
        const items = focusableIn(dialogRef.current);
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (event.shiftKey && document.activeElement === first) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && document.activeElement === last) {
          event.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      previous?.focus?.();
    };
  }, []);

  const select = (id: string) => {
    setSelected(id);
    if (id !== selected) onSelect?.(id);
    tabRefs.current[id]?.focus();
    if (contentRef.current) contentRef.current.scrollTop = 0;
  };

  const onTabKey = (event: ReactKeyboardEvent, index: number) => {
    const count = sections.length;
    let next: number | null = null;
    if (event.key === "ArrowDown") next = (index + 1) % count;
    else if (event.key === "ArrowUp") next = (index - 1 + count) % count;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = count - 1;
    if (next === null) return;
    event.preventDefault();
    select(sections[next].id);
  };

  return (
    <Backdrop onClose={onClose}>
      <div ref={dialogRef} className={navigation ? "settings-dialog with-navigation" : "settings-dialog"} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="settings-header">
          <h2 id={titleId}>{title}</h2>
          <button ref={closeRef} type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        <div className="settings-layout">
          {navigation && (
            <div className="settings-navigation" role="tablist" aria-orientation="vertical" aria-label={title}>
              {sections.map((section, index) => (
                <button
                  key={section.id}
                  ref={(el) => {
                    tabRefs.current[section.id] = el;
                  }}
                  type="button"
                  role="tab"
                  id={`${titleId}-tab-${section.id}`}
                  aria-selected={selected === section.id}
                  aria-controls={`${titleId}-panel-${section.id}`}
                  tabIndex={selected === section.id ? 0 : -1}
                  onClick={() => select(section.id)}
                  onKeyDown={(event) => onTabKey(event, index)}
                >
                  {section.label}
                </button>
              ))}
            </div>
          )}
          <div ref={contentRef} className="settings-content">
            {sections.map((section) => (
              <div
                key={section.id}
                id={`${titleId}-panel-${section.id}`}
                role={navigation ? "tabpanel" : undefined}
                aria-labelledby={navigation ? `${titleId}-tab-${section.id}` : undefined}
                hidden={section.id !== selected}
              >
                {section.content}
              </div>
            ))}
          </div>
        </div>
      </div>
    </Backdrop>
  );
}
