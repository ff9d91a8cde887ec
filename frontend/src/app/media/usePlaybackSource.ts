import { useEffect, useMemo, useState } from "react";
import { normalizeAppError } from "../../bridge/errors";
import { Channel, invoke } from "../../shell";
import type { DownloadProgress } from "./MediaStatusTile";
import { cloudAssetId, videoUrl } from "./mediaUrl";

export interface PlaybackSource {
  path: string;
  src: string | null;
  progress: DownloadProgress | null;
  error: string | null;
}

function needsPlaybackCopy(locator: string): boolean {
  return locator.startsWith("apple-photos:") || locator.startsWith("zelm-cloud://");
}

function localSource(locator: string): PlaybackSource {
  try {
    return { path: locator, src: videoUrl(locator), progress: null, error: null };
  } catch (error) {
    return { path: locator, src: null, progress: null, error: normalizeAppError(error).display_message };
  }
}

/**
 * The playable URL of a video locator. Local files play at once: their URL is there on the first
 * render, so the player starts loading without a status tile being painted and replaced first.
 * OneDrive and Photos items are first copied into the playback cache through a session, which is
 * closed when the locator, the open state or the retry changes. A late answer of a closed session
 * is discarded.
 */
export function usePlaybackSource(locator: string | undefined, open: boolean, retry: number): PlaybackSource | null {
  const [source, setSource] = useState<PlaybackSource | null>(null);
  const local = useMemo<PlaybackSource | null>(
    () => (open && locator !== undefined && !needsPlaybackCopy(locator) ? localSource(locator) : null),
    [locator, open],
  );
  useEffect(() => {
    if (!open || locator === undefined || !needsPlaybackCopy(locator)) return;
    let cancelled = false;
    let session: { service: string; id: unknown } | null = null;
    const closeSession = () => {
      if (!session) return;
      void invoke(session.service, { action: "playback_close", args: { session_id: session.id } }).catch(() => {});
      session = null;
    };
    const set = (patch: Partial<PlaybackSource>) => {
      if (!cancelled) setSource((current) => ({ ...(current?.path === locator ? current : { path: locator, src: null, progress: null, error: null }), ...patch }));
    };
    setSource({ path: locator, src: null, progress: null, error: null });
    const run = async () => {
      try {
        if (locator.startsWith("apple-photos:")) {
          const result = await invoke<{ session_id: unknown; path: string }>("apple_photos_request", { action: "playback", args: { path: locator } });
          session = { service: "apple_photos_request", id: result.session_id };
          if (cancelled) return closeSession();
          set({ src: videoUrl(result.path) });
        } else if (locator.startsWith("zelm-cloud://")) {
          const channel = new Channel<DownloadProgress>();
          channel.onmessage = (progress) => set({ progress });
          try {
            const started = await invoke<{ session_id: unknown }>("onedrive_request", { action: "playback_start", args: {} });
            session = { service: "onedrive_request", id: started.session_id };
            if (cancelled) return closeSession();
            const result = await invoke<{ path: string }>("onedrive_request", {
              action: "playback",
              args: { asset_id: cloudAssetId(locator), session_id: started.session_id },
              progress: channel,
            });
            if (cancelled) return closeSession();
            set({ src: videoUrl(result.path) });
          } finally {
            channel.close();
          }
        }
      } catch (error) {
        closeSession();
        set({ error: normalizeAppError(error).display_message });
      }
    };
    void run();
    return () => {
      cancelled = true;
      closeSession();
    };
  }, [locator, open, retry]);
  if (local) return local;
  return source && source.path === locator ? source : null;
}
