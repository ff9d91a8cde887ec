import { useCallback, useEffect, useRef, useState } from "react";

/**
 * Whether the previous and next buttons fit beside the picture (picture under 0.7 and its box
 * under 0.8 of the window width) or are laid over its edges; checked 100 ms after opening, on
 * every resize and whenever the caller reports a new picture loaded.
 */
export function useSideButtons(open: boolean) {
  const pictureRef = useRef<HTMLElement | null>(null);
  const boxRef = useRef<HTMLDivElement | null>(null);
  const [beside, setBeside] = useState(true);
  const check = useCallback(() => {
    const width = window.innerWidth;
    const picture = pictureRef.current?.getBoundingClientRect().width ?? 0;
    const box = boxRef.current?.getBoundingClientRect().width ?? 0;
    setBeside(picture < 0.7 * width && box < 0.8 * width);
  }, []);
  useEffect(() => {
    if (!open) return;
    const timer = window.setTimeout(check, 100);
    window.addEventListener("resize", check);
    return () => {
      window.clearTimeout(timer);
      window.removeEventListener("resize", check);
    };
  }, [open, check]);
  return { pictureRef, boxRef, beside, check };
}
