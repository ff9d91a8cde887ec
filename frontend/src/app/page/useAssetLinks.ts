// `kestrova://asset/<id>` links, from the start of the process and from later launches, opened
// one after the other while the home page is shown.
import { useEffect, useRef } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { currentDeepLinks, listen } from "../../shell";
import { assetIdOfLink, assetNotice, type SyncedAssetReply } from "./accountModel";

const DEEP_LINK_EVENT = "deep-link://new-url";

export function useAssetLinks(setNotice: (text: string) => void) {
  const { t } = useTranslation();
  const latest = useRef({ t, setNotice });
  latest.current = { t, setNotice };

  useEffect(() => {
    let left = false;
    let chain: Promise<void> = Promise.resolve();
    const handle = (links: readonly string[]) => {
      // Batches are queued behind each other so every link is opened in the order it came.
      chain = chain.then(async () => {
        for (const link of links) {
          if (left) return;
          const assetId = typeof link === "string" ? assetIdOfLink(link) : null;
          if (assetId === null) continue;
          try {
            const reply = await invokeCommand<SyncedAssetReply>("open_synced_asset", { assetId });
            if (!left) latest.current.setNotice(assetNotice(reply, latest.current.t));
          } catch {
            if (!left) latest.current.setNotice(latest.current.t("The media result could not be opened."));
          }
        }
      });
    };
    let unlisten: (() => void) | undefined;
    void (async () => {
      try {
        const current = await currentDeepLinks();
        if (!left && Array.isArray(current)) handle(current);
      } catch {
        /* no links at start */
      }
      const stop = await listen<unknown>(DEEP_LINK_EVENT, (payload) => {
        if (Array.isArray(payload)) handle(payload as string[]);
      });
      if (left) stop();
      else unlisten = stop;
    })();
    return () => {
      left = true;
      unlisten?.();
    };
  }, []);
}
