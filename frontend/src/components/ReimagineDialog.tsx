import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { invokeCommand } from "../bridge/invoke";
import { useTranslation } from "../i18n/LocalizationProvider";
import { CloudDownloadButton } from "../app/media/CloudDownloadButton";
import { mediaUrl } from "../app/media/mediaUrl";
import type { ImageRecord } from "../app/media/types";
import { useSideButtons } from "../app/media/useSideButtons";
import { ask, popupMenu } from "../shell";
import { Icon } from "./Icon";
import { ASPECT_RATIOS, clampEntry, entryPrompt, reimagineArgs, shownPath, wrapEntry, type Reimagine } from "./reimagineModel";
import { useBackdropClose } from "./Backdrop";

export interface ReimagineDialogProps {
  /** The source image. */
  image: ImageRecord;
  /** Images generated from it earlier, oldest first. */
  reimagines?: readonly Reimagine[] | null;
  /** 0 shows the source image, n the n-th generated image. */
  startIndex?: number;
  isOpen: boolean;
  onClose: () => void;
  /** Called when a new image has been generated and stored, for lists that show the results. */
  onGenerated?: () => void;
}

function pictureUrl(path: string): string | null {
  try {
    return mediaUrl(path);
  } catch {
    return null;
  }
}

/** Shows an image with the images generated from it and generates a new one from a prompt. */
export function ReimagineDialog({ image, reimagines, startIndex = 0, isOpen, onClose, onGenerated }: ReimagineDialogProps) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<Reimagine[]>(() => [...(reimagines ?? [])]);
  const [index, setIndex] = useState(() => clampEntry(startIndex, reimagines?.length ?? 0));
  const [zoom, setZoom] = useState<{ on: boolean; x: number; y: number }>({ on: false, x: 50, y: 50 });
  const [prompt, setPrompt] = useState("");
  const [ratio, setRatio] = useState("");
  const [improve, setImprove] = useState(true);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const runningRef = useRef(false);
  // A close during a generation leaves its answer to the back end, which stores the image; this
  // dialog must not show it in a later opening.
  const generation = useRef(0);
  const { pictureRef, boxRef, beside, check } = useSideButtons(isOpen);

  useEffect(() => {
    generation.current += 1;
    runningRef.current = false;
    setRunning(false);
    setEntries([...(reimagines ?? [])]);
    setIndex(clampEntry(startIndex, reimagines?.length ?? 0));
    setZoom({ on: false, x: 50, y: 50 });
    setPrompt("");
    setError("");
  }, [image, reimagines, startIndex]);

  useEffect(() => {
    if (isOpen) setIndex(clampEntry(startIndex, entries.length));
    // Only the opening moves to the start entry; entries growing must not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen]);

  useEffect(() => {
    setZoom({ on: false, x: 50, y: 50 });
  }, [index, isOpen]);

  const count = entries.length + 1;
  const current = clampEntry(index, entries.length);
  const path = shownPath(image, entries, current);
  const caption = entryPrompt(entries, current);

  const close = useCallback(async () => {
    if (runningRef.current) {
      let agreed = false;
      try {
        agreed = await ask(t("Are you sure you want to close the window? This will cancel the current reimagine."), { title: t("Close Reimagine"), kind: "warning" });
      } catch {
        agreed = false;
      }
      if (!agreed) return;
    }
    generation.current += 1;
    runningRef.current = false;
    setRunning(false);
    setPrompt("");
    setZoom({ on: false, x: 50, y: 50 });
    onClose();
  }, [onClose, t]);
  const backdrop = useBackdropClose(() => void close());

  const generate = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    const mine = ++generation.current;
    setRunning(true);
    setError("");
    const args = reimagineArgs(image, entries, current, prompt, improve, ratio);
    try {
      const result = await invokeCommand<string>("reimagine", args);
      onGenerated?.();
      if (mine !== generation.current) return;
      const added: Reimagine = { id: 0, image_id: image.id, prompt, image_path: result };
      setEntries([...entries, added]);
      setIndex(entries.length + 1);
      setPrompt("");
    } catch (failure) {
      console.error("Reimagine failed:", failure);
      if (mine === generation.current) setError(t("Failed to reimagine. Please change the prompt and try again. If the problem persists, please contact support."));
    } finally {
      if (mine === generation.current) {
        runningRef.current = false;
        setRunning(false);
      }
    }
  };

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        void close();
        return;
      }
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      if (document.activeElement?.id === "reimagine-prompt" || count <= 1) return;
      event.preventDefault();
      setIndex((i) => wrapEntry(clampEntry(i, entries.length), event.key === "ArrowRight" ? 1 : -1, count));
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [isOpen, close, count, entries.length]);

  if (!isOpen) return null;
  const src = pictureUrl(path);

  const toggleZoom = (event: MouseEvent<HTMLImageElement>) => {
    event.stopPropagation();
    const box = event.currentTarget.getBoundingClientRect();
    setZoom((z) => (z.on ? { on: false, x: 50, y: 50 } : { on: true, x: ((event.clientX - box.left) / box.width) * 100, y: ((event.clientY - box.top) / box.height) * 100 }));
  };

  const copyMenu = (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    void popupMenu([
      {
        id: "copy",
        text: t("Copy to clipboard"),
        action: () => void invokeCommand("copy_image_to_clipboard", { imagePath: path }).catch(() => {}),
      },
    ]).catch(() => {});
  };

  const step = (delta: number) => (event: MouseEvent) => {
    event.stopPropagation();
    setIndex(wrapEntry(current, delta, count));
  };

  return createPortal(
    <div className="viewer-overlay reimagine-overlay" role="dialog" aria-modal="true" aria-label={t("Reimagine")} {...backdrop}>
      <div className="reimagine-body" onClick={(event) => event.stopPropagation()}>
        <button type="button" className="viewer-button reimagine-close" aria-label={t("Close")} onClick={() => void close()}>
          <Icon name="close" />
        </button>
        <div className={`viewer-stage${beside ? " beside" : " overlaid"}`} ref={boxRef}>
          {!zoom.on && count > 1 && (
            <button type="button" className="viewer-button viewer-previous" aria-label={t("Previous image")} onClick={step(-1)}>
              <span className="back-arrow"><Icon name="back" /></span>
            </button>
          )}
          {src && (
            <img
              key={path}
              ref={(el) => { pictureRef.current = el; }}
              className={`viewer-picture reimagine-picture${zoom.on ? " zoomed" : ""}`}
              style={{ transformOrigin: `${zoom.x}% ${zoom.y}%` }}
              src={src}
              alt={path.split(/[\\/]/).pop() ?? ""}
              onLoad={check}
              onClick={toggleZoom}
              onContextMenu={copyMenu}
            />
          )}
          {!zoom.on && count > 1 && (
            <button type="button" className="viewer-button viewer-next" aria-label={t("Next image")} onClick={step(1)}>
              <span className="back-arrow flip"><Icon name="back" /></span>
            </button>
          )}
        </div>
        {error && <p className="reimagine-error" role="alert">{error}</p>}
        <CloudDownloadButton locator={path} />
        {image.path.startsWith("zelm-cloud:") && <p className="reimagine-note">{t("Generated images are saved in the Zelm folder in OneDrive.")}</p>}
        {!zoom.on && (
          <form
            className="reimagine-form"
            onSubmit={(event) => {
              event.preventDefault();
              void generate();
            }}
          >
            <p className="reimagine-caption ellipsis" dir="auto">{caption ?? t("<Original image>")}</p>
            <div className="reimagine-controls">
              <input
                id="reimagine-prompt"
                type="text"
                dir="auto"
                value={prompt}
                placeholder={t("Describe how to reimagine this image...")}
                aria-label={t("Describe how to reimagine this image...")}
                onChange={(event) => setPrompt(event.target.value)}
              />
              <select aria-label={t("Aspect ratio")} value={ratio} onChange={(event) => setRatio(event.target.value)}>
                <option value="">{t("Aspect ratio")}</option>
                {ASPECT_RATIOS.map((value) => (
                  <option key={value} value={value}>
                    {value}
                  </option>
                ))}
              </select>
              <label className="check" title={t("Change the prompt to better match the editing model format")}>
                <input type="checkbox" checked={improve} onChange={(event) => setImprove(event.target.checked)} />
                <span>{t("Improve")}</span>
              </label>
              <button type="submit" className="primary-button" disabled={running}>
                {running && <span className="spinner-ring small" aria-hidden="true" />}
                {t("Reimagine")}
              </button>
            </div>
          </form>
        )}
      </div>
    </div>,
    document.body,
  );
}
