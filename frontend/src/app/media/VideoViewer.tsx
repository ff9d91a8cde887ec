import { useEffect, useRef, useState, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { useBackdropClose } from "../../components/Backdrop";
import { Icon } from "../../components/Icon";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { log } from "../../shell";
import { CloudDownloadButton } from "./CloudDownloadButton";
import { deleteVideoWithConfirmation } from "./deleteMedia";
import { InfoPanel } from "./InfoPanel";
import { MediaStatusTile } from "./MediaStatusTile";
import { videoProblem } from "./mediaProblems";
import { thumbnailUrl } from "./mediaUrl";
import type { VideoRecord } from "./types";
import { usePlaybackSource } from "./usePlaybackSource";
import { useSideButtons } from "./useSideButtons";
import { arrowStep, pageDirection } from "./viewerKeys";

export interface VideoViewerProps {
  videos: readonly VideoRecord[];
  currentIndex: number;
  setCurrentIndex: (index: number) => void;
  isOpen: boolean;
  onClose: () => void;
  showContextMenu?: (event: MouseEvent, video: VideoRecord) => void;
  markSelected?: (video: VideoRecord) => void;
  refreshVideos?: (video: VideoRecord) => void;
}

/** A search hit's source starts at its matching moment: "#t=" in seconds replaces any fragment. */
export function withMatchTime(src: string, matchMs: number | null | undefined): string {
  if (typeof matchMs !== "number" || !(matchMs > 0)) return src;
  return `${src.split("#")[0]}#t=${matchMs / 1000}`;
}

export function VideoViewer(props: VideoViewerProps) {
  const { videos, isOpen, setCurrentIndex, onClose } = props;
  const { t } = useTranslation();
  const count = videos.length;
  const index = count === 0 ? 0 : Math.min(Math.max(props.currentIndex, 0), count - 1);
  const video = count > 0 ? videos[index] : undefined;
  const [info, setInfo] = useState(false);
  const [retry, setRetry] = useState(0);
  const source = usePlaybackSource(video?.path, isOpen && !!video, retry);
  const element = useRef<HTMLVideoElement>(null);
  // The player's own failure (an unplayable or broken file) for the source it was given.
  const [failure, setFailure] = useState<{ src: string; reason: string } | null>(null);
  const { pictureRef, boxRef, beside } = useSideButtons(isOpen && count > 0);
  const backdrop = useBackdropClose(onClose);

  useEffect(() => {
    if (isOpen && count > 0 && index !== props.currentIndex) setCurrentIndex(index);
  }, [isOpen, count, index, props.currentIndex, setCurrentIndex]);
  useEffect(() => setInfo(false), [index, isOpen]);

  const next = () => count > 0 && setCurrentIndex((index + 1) % count);
  const previous = () => count > 0 && setCurrentIndex((index - 1 + count) % count);

  useEffect(() => {
    if (!isOpen || !video) return;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") onClose();
      else if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
        if (arrowStep(event.key, pageDirection()) === "next") next();
        else previous();
      }
      else if (event.key === " ") props.markSelected?.(video);
      else if (event.key === "Delete") {
        const wasLast = count === 1;
        void deleteVideoWithConfirmation(video, () => {
          props.refreshVideos?.(video);
          if (wasLast) onClose();
        });
      } else if (event.key === "i" || event.key === "I") setInfo((value) => !value);
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  });

  if (!isOpen || !video) return null;
  let thumb: string | null = null;
  try {
    thumb = thumbnailUrl(video);
  } catch {
    thumb = null;
  }
  const matchMs = video.match_timestamp_ms ?? 0;
  const playing = source?.src ?? null;
  const seekToMatch = () => {
    const el = element.current;
    if (!el || !(matchMs > 0) || el.dataset.sought === "1") return;
    const seconds = matchMs / 1000;
    el.currentTime = Number.isFinite(el.duration) && el.duration > 0 ? Math.min(seconds, el.duration) : seconds;
    el.dataset.sought = "1";
  };

  return createPortal(
    <div className="viewer-overlay" role="dialog" aria-modal="true" aria-label={t("Video viewer")} {...backdrop}>
      <CloudDownloadButton locator={video.path} />
      <div className="viewer-corner">
        <button type="button" className="viewer-button" aria-label={t("Close")} onClick={(event) => { event.stopPropagation(); onClose(); }}>
          <Icon name="close" />
        </button>
        <button type="button" className="viewer-button" aria-label={t("Information")} onClick={(event) => { event.stopPropagation(); setInfo((v) => !v); }}>
          <Icon name="info" />
        </button>
      </div>
      <div className={`viewer-stage${beside ? " beside" : " overlaid"}`} ref={boxRef}>
        {count > 1 && (
          <button type="button" className="viewer-button viewer-previous" aria-label={t("Previous video")} onClick={(event) => { event.stopPropagation(); previous(); }}>
            <span className="back-arrow"><Icon name="back" /></span>
          </button>
        )}
        {source?.src && failure?.src !== source.src ? (
          <video
            key={`${video.id}:${matchMs}`}
            ref={(el) => { element.current = el; pictureRef.current = el; }}
            className="viewer-picture"
            src={withMatchTime(source.src, matchMs)}
            controls
            preload="metadata"
            onClick={(event) => event.stopPropagation()}
            onLoadedMetadata={seekToMatch}
            onLoadedData={seekToMatch}
            onCanPlay={seekToMatch}
            onError={(event) => {
              const el = event.currentTarget;
              const source = video.path.startsWith("zelm-cloud://") ? "onedrive" : "local";
              void log("warn", `[video_playback] source=${source} code=${el.error?.code ?? 0} network_state=${el.networkState} ready_state=${el.readyState}`).catch(() => {});
              if (playing) setFailure({ src: playing, reason: videoProblem(el.error?.code) });
            }}
            onContextMenu={(event) => {
              event.preventDefault();
              event.stopPropagation();
              props.showContextMenu?.(event, video);
            }}
          />
        ) : (
          <MediaStatusTile
            thumbnail={thumb}
            video
            error={failure && failure.src === source?.src ? failure.reason : source?.error}
            progress={source?.progress}
            onRetry={() => {
              setFailure(null);
              setRetry((r) => r + 1);
            }}
          />
        )}
        {count > 1 && (
          <button type="button" className="viewer-button viewer-next" aria-label={t("Next video")} onClick={(event) => { event.stopPropagation(); next(); }}>
            <span className="back-arrow flip"><Icon name="back" /></span>
          </button>
        )}
      </div>
      {count > 1 && <div className="viewer-counter" dir="ltr">{`${index + 1} / ${count}`}</div>}
      {info && <InfoPanel item={video} onClose={() => setInfo(false)} />}
    </div>,
    document.body,
  );
}
