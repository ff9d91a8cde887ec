import { useEffect, useRef, useState, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { useBackdropClose } from "../../components/Backdrop";
import { Icon } from "../../components/Icon";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { log } from "../../shell";
import { CloudDownloadButton } from "./CloudDownloadButton";
import { deleteImageWithConfirmation } from "./deleteMedia";
import { FaceBoxes, FacePanel, useFaceLabelling } from "./FacePanel";
import { InfoPanel } from "./InfoPanel";
import { MediaStatusTile } from "./MediaStatusTile";
import { PICTURE_UNREADABLE } from "./mediaProblems";
import { isCloudLocator, mediaUrl, thumbnailUrl } from "./mediaUrl";
import type { ImageRecord } from "./types";
import { useSideButtons } from "./useSideButtons";
import { arrowStep, pageDirection } from "./viewerKeys";

const HANDLED = new Set(["Escape", "ArrowRight", "ArrowLeft", "ArrowUp", "ArrowDown", " ", "Delete", "i", "I"]);

export interface ImageViewerProps {
  images: readonly ImageRecord[];
  currentIndex: number;
  setCurrentIndex: (index: number) => void;
  isOpen: boolean;
  onClose: () => void;
  showContextMenu?: (event: MouseEvent, image: ImageRecord) => void;
  markSelected?: (image: ImageRecord) => void;
  refreshImages?: (image: ImageRecord) => void;
  folderId?: number;
  onPreviousGroup?: () => void;
  onNextGroup?: () => void;
  hasPreviousGroup?: boolean;
  hasNextGroup?: boolean;
  /** Told when the user creates a person in the viewer's face panel. */
  onPersonCreated?: () => void;
}

function safeUrl(build: () => string): string | null {
  try {
    return build();
  } catch {
    return null;
  }
}

export function ImageViewer(props: ImageViewerProps) {
  const { images, isOpen, setCurrentIndex, onClose } = props;
  const { t } = useTranslation();
  const count = images.length;
  const index = count === 0 ? 0 : Math.min(Math.max(props.currentIndex, 0), count - 1);
  const image = count > 0 ? images[index] : undefined;
  const [zoom, setZoom] = useState<{ on: boolean; x: number; y: number }>({ on: false, x: 50, y: 50 });
  const [info, setInfo] = useState(false);
  const [retry, setRetry] = useState(0);
  const [load, setLoad] = useState<{ key: string; state: "loading" | "ready" | "error" } | null>(null);
  const { pictureRef, boxRef, beside, check } = useSideButtons(isOpen && count > 0);
  const key = image ? `${image.path}:${retry}` : "";
  const src = image ? safeUrl(() => mediaUrl(image.path)) : null;
  // The neighbours' pictures decoded ahead: a step to one of them paints it at once, where the
  // loading tile would come first and the picture only after its own load and decode.
  const decodedAhead = useRef(new Set<string>());
  const state = load?.key === key ? load.state : retry === 0 && src !== null && decodedAhead.current.has(src) ? "ready" : "loading";
  const faces = useFaceLabelling(image, props.folderId, isOpen, props.onPersonCreated);
  const backdrop = useBackdropClose(onClose);

  useEffect(() => {
    if (isOpen && count > 0 && index !== props.currentIndex) setCurrentIndex(index);
  }, [isOpen, count, index, props.currentIndex, setCurrentIndex]);

  useEffect(() => {
    setZoom({ on: false, x: 50, y: 50 });
    setInfo(false);
  }, [image?.id, image?.path, isOpen]);

  useEffect(() => {
    if (!isOpen) setLoad(null);
  }, [isOpen]);

  const next = () => count > 0 && setCurrentIndex((index + 1) % count);
  const previous = () => count > 0 && setCurrentIndex((index - 1 + count) % count);

  useEffect(() => {
    if (!isOpen || !image) return;
    const onKey = (event: KeyboardEvent) => {
      if (!HANDLED.has(event.key)) return;
      const target = document.activeElement as HTMLElement | null;
      const editing = !!target && (["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName) || target.isContentEditable);
      if (editing && event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      switch (event.key) {
        case "Escape":
          onClose();
          break;
        case "ArrowRight":
        case "ArrowLeft":
          if (arrowStep(event.key, pageDirection()) === "next") next();
          else previous();
          break;
        case "ArrowUp":
          if (props.onPreviousGroup && props.hasPreviousGroup) props.onPreviousGroup();
          break;
        case "ArrowDown":
          if (props.onNextGroup && props.hasNextGroup) props.onNextGroup();
          break;
        case " ":
          props.markSelected?.(image);
          break;
        case "Delete": {
          const wasLast = count === 1;
          void deleteImageWithConfirmation(image, () => {
            props.refreshImages?.(image);
            if (wasLast) onClose();
          });
          break;
        }
        default:
          setInfo((value) => !value);
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  });

  // Once the shown picture is up, the neighbours are fetched and decoded ahead, so the next
  // key press only has to paint. Held in a ref so the browser keeps them while the user looks.
  const ahead = useRef<HTMLImageElement[]>([]);
  const nextPath = count > 1 ? images[(index + 1) % count]?.path : undefined;
  const previousPath = count > 2 ? images[(index - 1 + count) % count]?.path : undefined;
  useEffect(() => {
    if (!isOpen || state !== "ready") return;
    const urls = [nextPath, previousPath].map((path) => (path ? safeUrl(() => mediaUrl(path)) : null));
    const kept = new Set([src, ...urls]);
    for (const url of decodedAhead.current) if (!kept.has(url)) decodedAhead.current.delete(url);
    ahead.current = urls.flatMap((url) => {
      if (!url) return [];
      const picture = new Image();
      picture.decoding = "async";
      picture.src = url;
      void picture.decode().then(
        () => decodedAhead.current.add(url),
        () => {},
      );
      return [picture];
    });
  }, [isOpen, state, src, nextPath, previousPath]);
  useEffect(() => {
    if (isOpen) return;
    ahead.current = [];
    decodedAhead.current.clear();
  }, [isOpen]);

  // The loading tile is wider than the picture: measure once the picture has replaced it.
  useEffect(() => {
    if (state === "ready") check();
  }, [state, key, check]);

  if (!isOpen || !image) return null;
  const thumb = safeUrl(() => thumbnailUrl(image));
  const ready = state === "ready" && src !== null;

  const toggleZoom = (event: MouseEvent<HTMLImageElement>) => {
    event.stopPropagation();
    const box = event.currentTarget.getBoundingClientRect();
    setZoom((current) =>
      current.on ? { on: false, x: 50, y: 50 } : { on: true, x: ((event.clientX - box.left) / box.width) * 100, y: ((event.clientY - box.top) / box.height) * 100 },
    );
  };

  return createPortal(
    <div className={`viewer-overlay${faces.panelOpen && !zoom.on ? " with-face-panel" : ""}`} role="dialog" aria-modal="true" aria-label={t("Image viewer")} {...backdrop}>
      <CloudDownloadButton locator={image.path} />
      {!zoom.on && (
        <div className="viewer-corner">
          <button type="button" className="viewer-button" aria-label={t("Close")} onClick={(event) => { event.stopPropagation(); onClose(); }}>
            <Icon name="close" />
          </button>
          <button type="button" className="viewer-button" aria-label={t("Information")} onClick={(event) => { event.stopPropagation(); setInfo((v) => !v); }}>
            <Icon name="info" />
          </button>
          <button
            type="button"
            className={`viewer-button${faces.panelOpen ? " ringed" : ""}`}
            title={t("Toggle person bounding boxes")}
            aria-label={t("Toggle person bounding boxes")}
            aria-pressed={faces.panelOpen}
            onClick={(event) => {
              event.stopPropagation();
              if (!faces.panelOpen) setInfo(false);
              faces.togglePanel();
            }}
          >
            <Icon name="person" />
          </button>
        </div>
      )}
      <div className={`viewer-stage${beside ? " beside" : " overlaid"}`} ref={boxRef}>
        {!zoom.on && count > 1 && (
          <button type="button" className="viewer-button viewer-previous" aria-label={t("Previous image")} onClick={(event) => { event.stopPropagation(); previous(); }}>
            <span className="back-arrow"><Icon name="back" /></span>
          </button>
        )}
        {!ready && <MediaStatusTile thumbnail={thumb} error={state === "error" || src === null ? PICTURE_UNREADABLE : null} onRetry={() => setRetry((r) => r + 1)} />}
        {src && (
          <span className="viewer-picture-box" style={{ display: ready ? undefined : "none" }}>
          <img
            key={key}
            ref={(el) => { pictureRef.current = el; }}
            className={`viewer-picture${zoom.on ? " zoomed" : ""}`}
            style={{ display: ready ? undefined : "none", transformOrigin: `${zoom.x}% ${zoom.y}%` }}
            src={src}
            alt={image.path.split(/[\\/]/).pop() ?? ""}
            onLoad={(event) => {
              // A large picture (a phone's HEIC rendition) takes a second or more to decode after
              // it has loaded: the loading tile stays until it can be painted, instead of an empty
              // viewer in between.
              const loaded = event.currentTarget;
              const ready = () => setLoad((current) => (current?.key === key && current.state === "error" ? current : { key, state: "ready" }));
              if (typeof loaded.decode === "function") loaded.decode().then(ready, ready);
              else ready();
            }}
            onError={() => {
              setLoad({ key, state: "error" });
              void log("warn", `[image_viewer] source=${isCloudLocator(image.path) ? "onedrive" : "local"} load_failed`).catch(() => {});
            }}
            onClick={toggleZoom}
            onContextMenu={(event) => {
              event.preventDefault();
              event.stopPropagation();
              props.showContextMenu?.(event, image);
            }}
          />
          {faces.panelOpen && ready && faces.detections.length > 0 && (
            <span className={`face-boxes${zoom.on ? " zoomed" : ""}`} style={{ transformOrigin: `${zoom.x}% ${zoom.y}%` }} aria-hidden="true">
              <FaceBoxes faces={faces} />
            </span>
          )}
          </span>
        )}
        {!zoom.on && count > 1 && (
          <button type="button" className="viewer-button viewer-next" aria-label={t("Next image")} onClick={(event) => { event.stopPropagation(); next(); }}>
            <span className="back-arrow flip"><Icon name="back" /></span>
          </button>
        )}
      </div>
      {!zoom.on && count > 1 && <div className="viewer-counter" dir="ltr">{`${index + 1} / ${count}`}</div>}
      {!zoom.on && info && <InfoPanel item={image} onClose={() => setInfo(false)} />}
      {!zoom.on && faces.panelOpen && <FacePanel faces={faces} />}
    </div>,
    document.body,
  );
}
