// The viewers' arrow keys follow the buttons: in a right-to-left language "Next" sits on the
// left, so the Left key goes forward and the Right key back.

export type Step = "next" | "previous";

/** Where an arrow key steps in a viewer shown in `direction`; null for any other key. */
export function arrowStep(key: string, direction: "ltr" | "rtl"): Step | null {
  if (key !== "ArrowRight" && key !== "ArrowLeft") return null;
  const forward = direction === "rtl" ? "ArrowLeft" : "ArrowRight";
  return key === forward ? "next" : "previous";
}

/** The page's reading direction now. */
export function pageDirection(): "ltr" | "rtl" {
  return typeof document !== "undefined" && document.documentElement.dir === "rtl" ? "rtl" : "ltr";
}
