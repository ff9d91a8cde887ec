import { useEffect, useRef } from "react";
import { listen } from "../../shell";

/**
 * Subscribes the component to one back-end event for its lifetime. A new handler on a later
 * drawing replaces the old one without a new subscription; a subscription confirmed after the
 * component went away is ended at once.
 */
export function useAppEvent<T = unknown>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | undefined;
    void listen<T>(name, (payload) => latest.current(payload)).then((stop) => {
      if (ended) stop();
      else unlisten = stop;
    });
    return () => {
      ended = true;
      unlisten?.();
    };
  }, [name]);
}
