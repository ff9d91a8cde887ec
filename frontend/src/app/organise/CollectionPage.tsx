import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { popupMenu, type MenuItem } from "../../shell";
import { MediaGrid } from "../gallery/MediaGrid";
import { isEditableTarget } from "../layout/isEditableTarget";
import { useSearchParams } from "../layout/router";
import { useAppEvent } from "../layout/useAppEvent";
import { deleteMediaWithConfirmation } from "../media/deleteMedia";
import { ImageViewer } from "../media/ImageViewer";
import { isVideo, type ImageRecord, type MediaRecord, type VideoRecord } from "../media/types";
import { VideoViewer } from "../media/VideoViewer";
import type { CollectionRecord } from "./CollectionsPage";
import { ExportDialogSlot } from "./dialogs";
import { FolderPageFrame, SidebarGroup } from "./FolderPageFrame";
import { collectionItems, countText, splitByKind } from "./organiseModel";
import { MoveDialog, SizeToolbar, useTileSize } from "./shared";

type Kind = "image" | "video";

export default function CollectionPage() {
  const { t, i18n } = useTranslation();
  const params = useSearchParams();
  const folderId = Number(params.get("id"));
  const collectionId = Number(params.get("collectionId"));
  const [collection, setCollection] = useState<CollectionRecord | null>(null);
  const [images, setImages] = useState<ImageRecord[]>([]);
  const [videos, setVideos] = useState<VideoRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [selImages, setSelImages] = useState<number[]>([]);
  const [selVideos, setSelVideos] = useState<number[]>([]);
  const [imageViewer, setImageViewer] = useState({ index: 0, open: false });
  const [videoViewer, setVideoViewer] = useState({ index: 0, open: false });
  const [visible, setVisible] = useState<MediaRecord[]>([]);
  const [size, setSize] = useTileSize();
  const [move, setMove] = useState<{ open: boolean; targets: CollectionRecord[]; moving: boolean }>({ open: false, targets: [], moving: false });
  const [exportOpen, setExportOpen] = useState(false);
  const closeExportDialog = useCallback(() => setExportOpen(false), []);
  const scrollRef = useRef<HTMLDivElement>(null);
  const state = useRef({ selImages, selVideos, images, videos });
  state.current = { selImages, selVideos, images, videos };

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invokeCommand<CollectionRecord[]>("list_collections", { folderId, loadImages: true, limit: 1000, offset: 0 });
      const found = (Array.isArray(list) ? list : []).find((c) => c.id === collectionId);
      if (found) {
        setCollection(found);
        setImages(found.images ?? []);
        setVideos(found.videos ?? []);
      }
    } catch {
      // the page keeps what it held
    } finally {
      setLoading(false);
    }
  }, [folderId, collectionId]);

  useEffect(() => {
    void load();
  }, [load]);
  useAppEvent("library-changed", () => void load());

  const items = useMemo(() => collectionItems(images, videos), [images, videos]);
  const selectedIds = useMemo(() => ({ images: new Set(selImages), videos: new Set(selVideos) }), [selImages, selVideos]);

  const toggle = (kind: Kind, id: number) => {
    const set = kind === "image" ? setSelImages : setSelVideos;
    set((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  };
  const unselect = (kind: Kind, id: number) => (kind === "image" ? setSelImages : setSelVideos)((s) => s.filter((x) => x !== id));
  const clearSelection = () => {
    setSelImages([]);
    setSelVideos([]);
  };

  const removeFromCollection = async (kind: Kind, id: number, closeViewer: () => void) => {
    try {
      await invokeCommand(kind === "image" ? "delete_image_from_collection" : "delete_video_from_collection", kind === "image" ? { imageId: id, collectionId } : { videoId: id, collectionId });
    } catch {
      return;
    }
    unselect(kind, id);
    closeViewer();
    void load();
  };

  const moveToRecovery = async (kind: Kind, id: number, closeViewer: () => void) => {
    try {
      if (!(await deleteMediaWithConfirmation(kind === "image" ? [id] : [], kind === "video" ? [id] : [], t))) return;
    } catch {
      return;
    }
    unselect(kind, id);
    closeViewer();
    void load();
  };

  const deleteSelected = async () => {
    const { selImages: imageIds, selVideos: videoIds } = state.current;
    if (imageIds.length === 0 && videoIds.length === 0) return;
    try {
      if (!(await deleteMediaWithConfirmation(imageIds, videoIds, t))) return;
    } catch {
      return;
    }
    clearSelection();
    void load();
  };

  const openMove = async () => {
    setMove({ open: true, targets: [], moving: false });
    try {
      const list = await invokeCommand<CollectionRecord[]>("list_collections", { folderId, loadImages: false, limit: 100, offset: 0 });
      setMove((m) => ({ ...m, targets: (Array.isArray(list) ? list : []).filter((c) => c.id !== collectionId) }));
    } catch {
      // lists nothing
    }
  };

  const moveTo = async (targetId: number) => {
    const { selImages: imageIds, selVideos: videoIds } = state.current;
    setMove((m) => ({ ...m, moving: true }));
    try {
      for (const imageId of imageIds) {
        await invokeCommand("add_image_to_collection", { collectionId: targetId, imageId });
        await invokeCommand("delete_image_from_collection", { collectionId, imageId });
      }
      for (const videoId of videoIds) {
        await invokeCommand("add_video_to_collection", { collectionId: targetId, videoId });
        await invokeCommand("delete_video_from_collection", { collectionId, videoId });
      }
    } catch {
      setMove((m) => ({ ...m, moving: false }));
      return;
    }
    const gi = new Set(imageIds);
    const gv = new Set(videoIds);
    setImages((list) => list.filter((i) => !gi.has(i.id)));
    setVideos((list) => list.filter((v) => !gv.has(v.id)));
    clearSelection();
    setMove({ open: false, targets: [], moving: false });
  };

  const menuFor = (item: MediaRecord, fromViewer: boolean): MenuItem[] => {
    const kind: Kind = isVideo(item) ? "video" : "image";
    const closeViewer = () => {
      if (!fromViewer) return;
      if (kind === "image") setImageViewer((v) => ({ ...v, open: false }));
      else setVideoViewer((v) => ({ ...v, open: false }));
    };
    const entries: MenuItem[] = [];
    if (kind === "video") entries.push({ id: "open", text: t("Open in default app"), action: () => void invokeCommand("open_video", { path: item.path }).catch(() => {}) });
    entries.push(
      { id: "remove", text: t("Delete from collection"), action: () => void removeFromCollection(kind, item.id, closeViewer) },
      { id: "recovery", text: t("Move to recovery"), action: () => void moveToRecovery(kind, item.id, closeViewer) },
    );
    if (fromViewer) return entries;
    const some = state.current.selImages.length + state.current.selVideos.length > 0;
    entries.push(
      { id: "delete-selected", text: t("Delete selected items"), enabled: some, action: () => void deleteSelected() },
      { id: "unselect", text: t("Unselect all"), enabled: some, action: clearSelection },
      { id: "move", text: t("Move selected to another collection"), enabled: some, action: () => void openMove() },
    );
    return entries;
  };
  const showMenu = (item: MediaRecord, fromViewer: boolean) => void popupMenu(menuFor(item, fromViewer)).catch((error) => console.error("The context menu failed:", error));

  const viewerOpen = imageViewer.open || videoViewer.open;
  useEffect(() => {
    if (viewerOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        clearSelection();
        return;
      }
      const selectAll = (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a";
      if (event.key !== "Delete" && !selectAll) return;
      if (isEditableTarget(event)) return;
      event.preventDefault();
      event.stopPropagation();
      if (selectAll) {
        const split = splitByKind(visible);
        setSelImages(split.images);
        setSelVideos(split.videos);
      } else void deleteSelected();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  const ignoreMore = useCallback(() => {}, []);

  return (
    <FolderPageFrame
      heading={collection ? collection.name : t("Loading...")}
      headingTitle={collection?.name}
      backHref={`/folder/collections?id=${folderId}`}
      backLabel={t("Back to collections")}
      sidebar={
        <button type="button" className="primary-button" disabled={!collection} onClick={() => setExportOpen(true)}>
          {t("Export to folder")}
        </button>
      }
      footer={
        <SidebarGroup label={t("Controls")}>
          <p className="help">{t("Click to select, double-click to view")}</p>
          <p className="help">{t("Right-click for context menu")}</p>
          <p className="help">{t("Delete key removes selected")}</p>
          <p className="help">{t("Ctrl+A selects all visible")}</p>
          <p className="muted">{`${countText(i18n, "image", images.length)} · ${countText(i18n, "video", videos.length)}`}</p>
        </SidebarGroup>
      }
    >
      <SizeToolbar size={size ?? "md"} onSize={setSize} />
      <div className="gallery-scroll" ref={scrollRef}>
        {loading ? (
          <div className="empty-state">{t("Loading...")}</div>
        ) : items.length === 0 ? (
          <div className="empty-state">{t("No items in this collection. Add images or videos from the folder view.")}</div>
        ) : (
          <CollectionGrid
            items={items}
            selected={selectedIds}
            onClick={(item) => toggle(isVideo(item) ? "video" : "image", item.id)}
            onDoubleClick={(item) => {
              if (isVideo(item)) setVideoViewer({ open: true, index: Math.max(0, videos.findIndex((v) => v.id === item.id)) });
              else setImageViewer({ open: true, index: Math.max(0, images.findIndex((i) => i.id === item.id)) });
            }}
            onContextMenu={(item) => showMenu(item, false)}
            onLoadMore={ignoreMore}
            onVisible={setVisible}
            scrollRef={scrollRef}
            size={size ?? "md"}
          />
        )}
      </div>
      <ImageViewer
        images={images}
        currentIndex={imageViewer.index}
        setCurrentIndex={(index) => setImageViewer((v) => ({ ...v, index }))}
        isOpen={imageViewer.open}
        onClose={() => setImageViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(_event, image) => showMenu(image, true)}
        markSelected={(image) => toggle("image", image.id)}
        refreshImages={(image) => {
          setImages((list) => list.filter((i) => i.id !== image.id));
          unselect("image", image.id);
        }}
        folderId={Number.isFinite(folderId) ? folderId : undefined}
      />
      <VideoViewer
        videos={videos}
        currentIndex={videoViewer.index}
        setCurrentIndex={(index) => setVideoViewer((v) => ({ ...v, index }))}
        isOpen={videoViewer.open}
        onClose={() => setVideoViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(_event, video) => showMenu(video, true)}
        markSelected={(video) => toggle("video", video.id)}
        refreshVideos={(video) => {
          setVideos((list) => list.filter((v) => v.id !== video.id));
          unselect("video", video.id);
        }}
      />
      {move.open && (
        <MoveDialog
          title={t("Move {{count}} items to collection", { count: selImages.length + selVideos.length })}
          targets={move.targets}
          emptyText={t("No other collections available")}
          intro={t("Select a collection:")}
          moving={move.moving}
          movingText={t("Moving items...")}
          onPick={(id) => void moveTo(id)}
          onClose={() => setMove({ open: false, targets: [], moving: false })}
        />
      )}
      <ExportDialogSlot
        open={exportOpen}
        folderId={folderId}
        title={t("Export Collection")}
        onExport={(watermarkId, downloadDirectory) => invokeCommand("materialize_collection", { collectionId, watermarkId, downloadDirectory })}
        onClose={closeExportDialog}
      />
    </FolderPageFrame>
  );
}

/**
 * The grid marks a tile by id alone, while an image and a video may share an id: the tiles of
 * the other kind with a selected id are told apart here by giving the grid kind-qualified ids.
 */
function CollectionGrid(props: {
  items: MediaRecord[];
  selected: { images: Set<number>; videos: Set<number> };
  onClick: (item: MediaRecord) => void;
  onDoubleClick: (item: MediaRecord) => void;
  onContextMenu: (item: MediaRecord) => void;
  onLoadMore: () => void;
  onVisible: (items: MediaRecord[]) => void;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  size: "xs" | "sm" | "md" | "lg";
}) {
  // Keys: images keep their id, videos take negative ids below every image id; the grid uses
  // the key only to mark selection and to key its tiles.
  const keyed = useMemo(() => props.items.map((item) => ({ ...item, id: isVideo(item) ? -1 - item.id : item.id, original: item })), [props.items]);
  const selectedKeys = useMemo(
    () => keyed.filter((k) => (isVideo(k.original) ? props.selected.videos : props.selected.images).has(k.original.id)).map((k) => k.id),
    [keyed, props.selected],
  );
  const { onVisible } = props;
  const reportVisible = useCallback((list: typeof keyed) => onVisible(list.map((k) => k.original)), [onVisible]);
  return (
    <MediaGrid
      items={keyed}
      selectedIds={selectedKeys}
      hasMore={false}
      isLoading={false}
      onItemClick={(k) => props.onClick(k.original)}
      onItemDoubleClick={(k) => props.onDoubleClick(k.original)}
      onItemContextMenu={(_event, k) => props.onContextMenu(k.original)}
      onLoadMore={props.onLoadMore}
      onVisibleItemsChange={reportVisible}
      scrollRef={props.scrollRef}
      size={props.size}
    />
  );
}
