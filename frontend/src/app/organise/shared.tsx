import { useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { isTileSize, TILE_SIZES, type TileSize } from "../gallery/galleryModel";
import { OverlayDialog } from "./FolderPageFrame";

/** The page's tile size: the saved gallery size on entry ("md" when it cannot be read). */
export function useTileSize(): [TileSize | null, (size: TileSize) => void] {
  const [size, setSize] = useState<TileSize | null>(null);
  useEffect(() => {
    let live = true;
    invokeCommand<{ gallery_size?: unknown }>("get_app_settings")
      .then((settings) => live && setSize(isTileSize(settings?.gallery_size) ? settings.gallery_size : "md"))
      .catch(() => live && setSize("md"));
    return () => {
      live = false;
    };
  }, []);
  return [size, setSize];
}

export function SizeToolbar({ size, onSize }: { size: TileSize; onSize: (size: TileSize) => void }) {
  const { t } = useTranslation();
  return (
    <div className="gallery-toolbar" style={{ justifyContent: "flex-end" }}>
      <label className="size-slider">
        <span className="grid-icon small" aria-hidden="true" />
        <input type="range" min={0} max={3} step={1} value={TILE_SIZES.indexOf(size)} aria-label={t("Tile size")} onChange={(event) => onSize(TILE_SIZES[Number(event.target.value)])} />
        <span className="grid-icon large" aria-hidden="true" />
      </label>
    </div>
  );
}

/** The "move to another group/collection" dialog: one button per target. */
export function MoveDialog({
  title,
  targets,
  emptyText,
  intro,
  moving,
  movingText,
  onPick,
  onClose,
}: {
  title: string;
  targets: readonly { id: number; name: string | null }[];
  emptyText: string;
  intro?: string;
  moving: boolean;
  movingText: string;
  onPick: (id: number) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  return (
    <OverlayDialog label={title} onClose={() => !moving && onClose()}>
      <div className="settings-header">
        <h2>{title}</h2>
        <button type="button" className="icon-button" aria-label={t("Close")} disabled={moving} onClick={onClose}>✕</button>
      </div>
      <div className="form-stack" style={{ position: "relative" }}>
        {targets.length === 0 ? (
          <p className="muted">{emptyText}</p>
        ) : (
          <>
            {intro && <p>{intro}</p>}
            <div className="picker-entries">
              {targets.map((target) => (
                <button key={target.id} type="button" className="secondary-button ellipsis" dir="auto" disabled={moving} onClick={() => onPick(target.id)}>
                  {target.name ?? ""}
                </button>
              ))}
            </div>
          </>
        )}
        <div className="dialog-footer">
          <button type="button" className="secondary-button" disabled={moving} onClick={onClose}>{t("Cancel")}</button>
        </div>
        {moving && <div className="busy-layer">{movingText}</div>}
      </div>
    </OverlayDialog>
  );
}
