import { useRef, type MouseEvent, type PointerEvent, type ReactNode } from "react";

interface Hit {
  target: unknown;
  currentTarget: unknown;
}

/**
 * The backdrop rule of every modal: it closes only when the press and the release both land on
 * the backdrop itself. A drag that begins inside (selecting the text of a field) and ends on the
 * backdrop makes the browser send the backdrop a click as well, at the common ancestor of the two
 * ends; closing on that one would throw away what was typed. `click` answers whether to close.
 */
export function backdropTracker() {
  let press = false;
  let release = false;
  const on = (hit: Hit) => hit.target !== null && hit.target === hit.currentTarget;
  return {
    pointerDown(hit: Hit) {
      press = on(hit);
      release = false;
    },
    pointerUp(hit: Hit) {
      release = on(hit);
    },
    click(hit: Hit): boolean {
      const close = press && release && on(hit);
      press = false;
      release = false;
      return close;
    },
  };
}

/** The rule above as handlers; spread the result on the element that is the backdrop. */
export function useBackdropClose(onClose: () => void) {
  const tracker = useRef(backdropTracker()).current;
  return {
    onPointerDown: (event: PointerEvent<HTMLElement>) => tracker.pointerDown(event),
    onPointerUp: (event: PointerEvent<HTMLElement>) => tracker.pointerUp(event),
    onClick: (event: MouseEvent<HTMLElement>) => {
      if (tracker.click(event)) onClose();
    },
  };
}

/** The dimmed layer behind a dialog box, closing it by the rule above. */
export function Backdrop({ onClose, className = "settings-overlay", children }: { onClose: () => void; className?: string; children: ReactNode }) {
  return (
    <div className={className} role="presentation" {...useBackdropClose(onClose)}>
      {children}
    </div>
  );
}
