import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactElement, type RefObject } from "react";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { TILE_UNREADABLE } from "../media/mediaProblems";
import { thumbnailUrl } from "../media/mediaUrl";
import { isVideo, type MediaRecord } from "../media/types";
import { videosListed } from "../../shell";
import { formatDuration, GRID_GAP, gridLayout, keyScrollTop, rowsInView, shouldLoadMore, videoUnreadable, type TileSize } from "./galleryModel";

// Until the container is measured the grid assumes six columns of 230 px and draws no rows.
const UNMEASURED = { columns: 6, tile: 230 };
const ROW_PAD_Y = 6;

export interface MediaGridProps<T extends MediaRecord> {
  items: readonly T[];
  selectedIds: readonly number[];
  hasMore: boolean;
  isLoading: boolean;
  /**
   * The last page request failed: the grid asks for no more by itself (the error display has
   * said why once) and its loader row offers "Try again", which asks again through load-more.
   */
  loadFailed?: boolean;
  onItemClick: (item: T) => void;
  onItemDoubleClick: (item: T) => void;
  onItemContextMenu: (event: MouseEvent, item: T) => void;
  onLoadMore: () => void;
  onVisibleItemsChange: (items: T[]) => void;
  scrollRef: RefObject<HTMLDivElement | null>;
  size?: TileSize;
}

/** The placeholder of a video without a picture: drawn inline, so no data: URL is needed. */
function VideoPlaceholder() {
  return (
    <svg className="tile-picture" viewBox="0 0 400 400" aria-hidden="true">
      <rect width="400" height="400" fill="#e5e7eb" />
      <rect x="110" y="110" width="180" height="180" rx="12" fill="none" stroke="#9ca3af" strokeWidth="8" />
      <path d="M130 260l50-60 40 40 30-30 30 50" fill="none" stroke="#9ca3af" strokeWidth="8" strokeLinejoin="round" />
    </svg>
  );
}

/** A picture that cannot be drawn says so in its tile instead of staying blank. */
function UnreadableTile() {
  const { t } = useTranslation();
  return (
    <span className="tile-unreadable" role="img" aria-label={t(TILE_UNREADABLE)}>
      <span className="status-error-icon" aria-hidden="true">!</span>
      <span className="tile-unreadable-text">{t(TILE_UNREADABLE)}</span>
    </span>
  );
}

function tilePicture(item: MediaRecord): string | null {
  try {
    if (isVideo(item) && !item.thumbnail_path && !item.path.startsWith("zelm-cloud://")) return null;
    return thumbnailUrl(item);
  } catch {
    return null; // a locator the schemes refuse: videos fall back to the placeholder
  }
}

/**
 * Lets a tile's picture go as the tile leaves the document: a removed element keeps its decoded
 * picture until the script heap's next collection finds it, and a long scroll makes tiles far
 * faster than that collects them. Without its source the picture is only an entry of the engine's
 * memory cache, which keeps the last few screens' and drops older ones.
 */
function releasePictureOnRemoval(picture: HTMLImageElement | null) {
  if (!picture) return;
  return () => picture.removeAttribute("src");
}

const Tile = memo(function Tile<T extends MediaRecord>({
  item,
  selected,
  onClick,
  onDoubleClick,
  onContextMenu,
}: {
  item: T;
  selected: boolean;
  onClick: (item: T) => void;
  onDoubleClick: (item: T) => void;
  onContextMenu: (event: MouseEvent, item: T) => void;
}) {
  const [failed, setFailed] = useState(false);
  const src = tilePicture(item);
  const video = isVideo(item);
  const unreadable = video && videoUnreadable(item);
  const playable = video && !unreadable;
  useEffect(() => {
    if (playable) videosListed();
  }, [playable]);
  const name = item.path.split(/[\\/]/).pop() ?? item.path;
  return (
    <div
      className={`media-tile${selected ? " selected" : ""}`}
      role="gridcell"
      aria-selected={selected}
      aria-label={name}
      data-id={item.id}
      onClick={() => onClick(item)}
      onDoubleClick={() => onDoubleClick(item)}
      onContextMenu={(event) => {
        event.preventDefault();
        onContextMenu(event, item);
      }}
    >
      {src && !failed ? (
        // Only the rows in and next to the view exist, so every tile's picture is wanted now: it is
        // fetched as the tile is made (not after a layout finds it near the view) and drawn with
        // the tile (not in a later frame after its own decode).
        <img ref={releasePictureOnRemoval} className="tile-picture" src={src} alt="" draggable={false} onError={() => setFailed(true)} />
      ) : playable ? (
        <VideoPlaceholder />
      ) : (
        <UnreadableTile />
      )}
      {selected && (
        <span className="tile-check" aria-hidden="true">
          <svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" strokeWidth="3"><path d="M5 12l5 5 9-10" /></svg>
        </span>
      )}
      {playable && <span className="tile-duration">{formatDuration(item.duration)}</span>}
    </div>
  );
}) as <T extends MediaRecord>(props: {
  item: T;
  selected: boolean;
  onClick: (item: T) => void;
  onDoubleClick: (item: T) => void;
  onContextMenu: (event: MouseEvent, item: T) => void;
}) => ReactElement;

/** A virtualised grid of square tiles: only the rows in view, plus one on each side, are drawn. */
export function MediaGrid<T extends MediaRecord>(props: MediaGridProps<T>) {
  const { items, selectedIds, hasMore, isLoading, loadFailed = false, scrollRef, size = "md" } = props;
  const { t } = useTranslation();
  const [layout, setLayout] = useState<{ columns: number; tile: number; measured: boolean }>({ ...UNMEASURED, measured: false });
  const gridRef = useRef<HTMLDivElement>(null);

  const measure = useCallback(() => {
    const width = scrollRef.current?.clientWidth ?? 0;
    if (width <= 0) return;
    const next = gridLayout(width, size);
    setLayout((current) =>
      current.measured && current.columns === next.columns && Math.abs(current.tile - next.tile) <= 1 ? current : { ...next, measured: true },
    );
  }, [scrollRef, size]);

  // One layout computation per animation frame and 16 ms, however many resizes arrive.
  useLayoutEffect(() => {
    measure();
    const container = scrollRef.current;
    let frame = 0;
    let timer = 0;
    const schedule = () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
      frame = requestAnimationFrame(() => {
        timer = window.setTimeout(measure, 16);
      });
    };
    let observer: ResizeObserver | undefined;
    if (typeof ResizeObserver !== "undefined" && container) {
      observer = new ResizeObserver(schedule);
      observer.observe(container);
    } else {
      window.addEventListener("resize", schedule);
    }
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", schedule);
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [measure, scrollRef]);

  useEffect(() => {
    const frame = requestAnimationFrame(measure);
    return () => cancelAnimationFrame(frame);
  }, [items.length, layout.columns, layout.tile, measure]);

  const { columns, tile, measured } = layout;
  const rowHeight = tile + GRID_GAP;
  const itemRows = Math.ceil(items.length / columns);
  const rowCount = itemRows + (hasMore ? 1 : 0);

  const virtualizer = useVirtualizer({
    count: measured ? rowCount : 0,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: 1,
  });
  useEffect(() => {
    virtualizer.measure();
  }, [rowHeight, virtualizer]);

  // The scroller takes the focus and the scroll keys itself. A click on a tile (which cannot be
  // focused) lands on the scroller, which stays while the windowed rows come and go; were the
  // focus on a row, it would fall back to the page once that row scrolled out and was dropped,
  // and the keys would stop moving the grid.
  const rowHeightRef = useRef(rowHeight);
  rowHeightRef.current = rowHeight;
  // The loader row while the next page may come; once a request failed it offers "Try again"
  // and End shows it.
  const loaderRef = useRef(0);
  loaderRef.current = hasMore && !loadFailed ? rowHeight : 0;
  useEffect(() => {
    const container = scrollRef.current;
    if (!container) return;
    if (!container.hasAttribute("tabindex")) container.tabIndex = 0;
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
      const target = event.target;
      if (target !== container && target instanceof HTMLElement && target.closest("input, select, textarea, button, [contenteditable]")) return;
      const top = keyScrollTop(event.key, {
        top: container.scrollTop,
        view: container.clientHeight,
        total: container.scrollHeight,
        row: rowHeightRef.current,
        loader: loaderRef.current,
      });
      if (top === null) return;
      event.preventDefault();
      container.scrollTop = top;
    };
    container.addEventListener("keydown", onKey);
    return () => container.removeEventListener("keydown", onKey);
  }, [scrollRef]);

  const rows = virtualizer.getVirtualItems();
  const last = rows.length > 0 ? rows[rows.length - 1].index : -1;

  const { onLoadMore, onVisibleItemsChange } = props;
  useEffect(() => {
    if (shouldLoadMore({ measured, lastRow: last, itemRows, hasMore, isLoading, loadFailed })) onLoadMore();
  }, [measured, last, itemRows, hasMore, isLoading, loadFailed, onLoadMore]);

  // What the user sees, not the rows drawn beside the view: Ctrl+A selects exactly these.
  const [seenFirst, seenLast] = rowsInView(rows, virtualizer.scrollOffset ?? 0, virtualizer.scrollRect?.height ?? 0);
  const visibleFrom = seenFirst < 0 ? 0 : seenFirst * columns;
  const visibleTo = seenFirst < 0 ? 0 : Math.min(items.length, (seenLast + 1) * columns);
  const reported = useRef<{ from: number; to: number; items: readonly T[] } | null>(null);
  useEffect(() => {
    const previous = reported.current;
    if (previous && previous.from === visibleFrom && previous.to === visibleTo && previous.items === items) return;
    reported.current = { from: visibleFrom, to: visibleTo, items };
    onVisibleItemsChange(items.slice(visibleFrom, visibleTo));
  }, [visibleFrom, visibleTo, items, onVisibleItemsChange]);

  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const keyPrefix = `${columns}:${Math.round(tile)}`;

  return (
    <div ref={gridRef} className="media-grid" role="grid" aria-busy={isLoading} style={{ height: measured ? virtualizer.getTotalSize() : 0 }}>
      {rows.map((row) => {
        const start = row.index * columns;
        const rowItems = items.slice(start, start + columns);
        return (
          <div
            key={`${keyPrefix}:${row.index}`}
            className="media-row"
            role="row"
            style={{
              transform: `translateY(${row.start}px)`,
              height: rowHeight,
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
              padding: `${ROW_PAD_Y}px ${GRID_GAP}px`,
            }}
          >
            {rowItems.map((item) => (
              <Tile key={item.id} item={item} selected={selected.has(item.id)} onClick={props.onItemClick} onDoubleClick={props.onItemDoubleClick} onContextMenu={props.onItemContextMenu} />
            ))}
            {row.index >= itemRows && loadFailed && (
              <div className="media-grid-retry">
                <button type="button" className="secondary-button" disabled={isLoading} onClick={onLoadMore}>
                  {t("Try again")}
                </button>
              </div>
            )}
            {row.index < itemRows && Array.from({ length: columns - rowItems.length }, (_, i) => <div key={`pad-${i}`} className="media-tile-pad" aria-hidden="true" />)}
          </div>
        );
      })}
    </div>
  );
}
