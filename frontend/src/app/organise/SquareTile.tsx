import type { MouseEvent } from "react";
import { thumbnailUrl } from "../media/mediaUrl";

/** A square tile of the favourites, duplicates and reimagines grids. */
export function SquareTile({
  src,
  alt,
  selected,
  label,
  onClick,
  onDoubleClick,
  onContextMenu,
}: {
  src: string | null;
  alt: string;
  selected?: boolean;
  label?: string;
  onClick?: () => void;
  onDoubleClick?: () => void;
  onContextMenu?: (event: MouseEvent) => void;
}) {
  return (
    <div
      className={`square-tile${selected ? " selected" : ""}`}
      role="gridcell"
      aria-selected={selected ?? false}
      aria-label={label ?? alt}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      onContextMenu={(event) => {
        event.preventDefault();
        onContextMenu?.(event);
      }}
    >
      {src && <img src={src} alt={alt} loading="lazy" draggable={false} />}
      {selected && (
        <span className="tile-check" aria-hidden="true">
          <svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" strokeWidth="3"><path d="M5 12l5 5 9-10" /></svg>
        </span>
      )}
    </div>
  );
}

export function recordThumbnail(record: { path: string; thumbnail_path?: string | null }): string | null {
  try {
    return thumbnailUrl(record);
  } catch {
    return null;
  }
}

export function altOf(record: { path: string; thumbnail_path?: string | null }): string {
  return record.thumbnail_path || record.path;
}
