import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { popupMenu, type MenuItem } from "../../shell";
import { MediaGrid } from "../gallery/MediaGrid";
import { isEditableTarget } from "../layout/isEditableTarget";
import { useSearchParams } from "../layout/router";
import { deleteMediaWithConfirmation } from "../media/deleteMedia";
import { ImageViewer } from "../media/ImageViewer";
import type { ImageRecord } from "../media/types";
import { ExportDialogSlot } from "./dialogs";
import { FolderPageFrame, SidebarGroup } from "./FolderPageFrame";
import type { GroupRecord } from "./GroupsPage";
import { countText, dropImages, mergePage, type PagedImages } from "./organiseModel";
import { MoveDialog, SizeToolbar, useTileSize } from "./shared";

const GROUP_PAGE = 96;
export const UNGROUPED_ID = -1;

export default function GroupPage() {
  const { t, i18n } = useTranslation();
  const params = useSearchParams();
  const folderId = Number(params.get("id"));
  const groupId = Number(params.get("groupId"));
  const ungrouped = groupId === UNGROUPED_ID;
  const [group, setGroup] = useState<GroupRecord | null>(null);
  const [paged, setPaged] = useState<PagedImages>({ images: [], selection: [] });
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(true);
  const [failed, setFailed] = useState(false);
  const [viewer, setViewer] = useState({ index: 0, open: false });
  const [visible, setVisible] = useState<ImageRecord[]>([]);
  const [size, setSize] = useTileSize();
  const [move, setMove] = useState<{ open: boolean; targets: GroupRecord[]; moving: boolean }>({ open: false, targets: [], moving: false });
  const [exportOpen, setExportOpen] = useState(false);
  const closeExportDialog = useCallback(() => setExportOpen(false), []);
  const scrollRef = useRef<HTMLDivElement>(null);
  const held = useRef(paged);
  held.current = paged;

  const update = (next: (state: PagedImages) => PagedImages) => {
    held.current = next(held.current);
    setPaged(held.current);
  };

  const loadImages = useCallback(
    async (reset: boolean) => {
      setLoading(true);
      try {
        const page = await invokeCommand<ImageRecord[]>("get_group_images", { groupId, folderId, offset: reset ? 0 : held.current.images.length, limit: GROUP_PAGE });
        const list = Array.isArray(page) ? page : [];
        held.current = mergePage(held.current, list, reset);
        setPaged(held.current);
        setHasMore(list.length === GROUP_PAGE);
        setFailed(false);
      } catch {
        // held images and has-more stay; the grid offers "Try again"
        setFailed(true);
      } finally {
        setLoading(false);
      }
    },
    [groupId, folderId],
  );

  useEffect(() => {
    let live = true;
    setGroup(null);
    if (ungrouped) {
      setGroup({ id: UNGROUPED_ID, name: "Ungrouped", image_count: 0, keywords: [] });
    } else {
      setLoading(true);
      invokeCommand<GroupRecord[]>("list_groups", { folderId })
        .then((list) => live && setGroup((Array.isArray(list) ? list : []).find((g) => g.id === groupId) ?? null))
        .catch(() => {})
        .finally(() => live && setLoading(false));
    }
    held.current = { images: [], selection: [] };
    setPaged(held.current);
    setHasMore(true);
    setFailed(false);
    void loadImages(true);
    return () => {
      live = false;
    };
  }, [folderId, groupId, ungrouped, loadImages]);

  const toggle = (id: number) => update((s) => ({ ...s, selection: s.selection.includes(id) ? s.selection.filter((x) => x !== id) : [...s.selection, id] }));

  const removeFromGroup = async (ids: readonly number[]): Promise<boolean> => {
    const done: number[] = [];
    try {
      for (const imageId of [...new Set(ids)]) {
        await invokeCommand("delete_image_from_group", { imageId, groupId });
        done.push(imageId);
      }
    } catch {
      return false; // stops at the failing image; the page keeps what it held
    }
    update((s) => dropImages(s, done));
    return true;
  };

  const deleteImages = async (ids: readonly number[]): Promise<boolean> => {
    if (ids.length === 0) return false;
    try {
      if (!(await deleteMediaWithConfirmation(ids, [], t))) return false;
    } catch {
      return false;
    }
    update((s) => dropImages(s, ids));
    return true;
  };

  const openMove = async () => {
    setMove({ open: true, targets: [], moving: false });
    try {
      const list = await invokeCommand<GroupRecord[]>("list_groups", { folderId });
      setMove((m) => ({ ...m, targets: (Array.isArray(list) ? list : []).filter((g) => g.id !== groupId) }));
    } catch {
      // the dialog lists nothing
    }
  };

  const moveTo = async (targetId: number) => {
    const ids = [...held.current.selection];
    setMove((m) => ({ ...m, moving: true }));
    try {
      for (const imageId of ids) await invokeCommand("add_image_to_group", { groupId: targetId, imageId });
      update((s) => ({ ...dropImages(s, ids), selection: [] }));
      setMove({ open: false, targets: [], moving: false });
    } catch {
      setMove((m) => ({ ...m, moving: false }));
    }
  };

  const menuFor = (image: ImageRecord, fromViewer: boolean): MenuItem[] => {
    const closeViewer = () => fromViewer && setViewer((v) => ({ ...v, open: false }));
    const items: MenuItem[] = [];
    if (!ungrouped) items.push({ id: "remove", text: t("Remove from group"), action: () => void removeFromGroup([image.id]).then((ok) => ok && closeViewer()) });
    items.push({ id: "delete", text: t("Delete"), action: () => void deleteImages([image.id]).then((ok) => ok && closeViewer()) });
    if (fromViewer) return items;
    const some = held.current.selection.length > 0;
    items.push({ id: "delete-selected", text: t("Delete selected images"), enabled: some, action: () => void deleteImages([...held.current.selection]) });
    if (!ungrouped) items.push({ id: "remove-selected", text: t("Remove selected from group"), enabled: some, action: () => void removeFromGroup([...held.current.selection]) });
    items.push(
      { id: "unselect", text: t("Unselect all"), enabled: some, action: () => update((s) => ({ ...s, selection: [] })) },
      { id: "move", text: t("Move selected to another group"), enabled: some, action: () => void openMove() },
    );
    return items;
  };
  const showMenu = (image: ImageRecord, fromViewer: boolean) => void popupMenu(menuFor(image, fromViewer)).catch((error) => console.error("The context menu failed:", error));

  useEffect(() => {
    if (viewer.open) return;
    const onKey = (event: KeyboardEvent) => {
      const selectAll = (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a";
      if (event.key !== "Delete" && !selectAll) return;
      if (isEditableTarget(event)) return;
      event.preventDefault();
      event.stopPropagation();
      if (selectAll) update((s) => ({ ...s, selection: visible.map((image) => image.id) }));
      else void deleteImages([...held.current.selection]);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  const onLoadMore = useCallback(() => void loadImages(false), [loadImages]);
  const keywords = group?.keywords ?? [];
  const heading = group ? (ungrouped ? t("Ungrouped") : group.name) : t("Loading...");

  return (
    <FolderPageFrame
      heading={heading}
      headingTitle={group?.name}
      backHref={`/folder/groups?id=${folderId}`}
      backLabel={t("Back to groups")}
      sidebar={
        <>
          {/* The images in no group are no selection the export knows: nothing to export there. */}
          {!ungrouped && (
            <button type="button" className="primary-button" disabled={!group} onClick={() => setExportOpen(true)}>
              {t("Export to folder")}
            </button>
          )}
          {keywords.length > 0 && (
            <SidebarGroup label={t("Keywords")}>
              <div className="chips">
                {keywords.map((k) => (
                  <span key={k.id} className="chip" dir="auto">{k.keyword}</span>
                ))}
              </div>
            </SidebarGroup>
          )}
        </>
      }
      footer={
        <SidebarGroup label={t("Controls")}>
          <p className="help">{t("Click to select, double-click to view")}</p>
          <p className="help">{t("Right-click for context menu")}</p>
          <p className="help">{t("Delete key removes selected")}</p>
          <p className="help">{t("Ctrl+A selects all visible")}</p>
          <p className="muted">{countText(i18n, "image", paged.images.length)}</p>
        </SidebarGroup>
      }
    >
      <SizeToolbar size={size ?? "md"} onSize={setSize} />
      <div className="gallery-scroll" ref={scrollRef}>
        {paged.images.length > 0 || loading || failed ? (
          <MediaGrid<ImageRecord>
            items={paged.images}
            selectedIds={paged.selection}
            hasMore={hasMore}
            isLoading={loading}
            loadFailed={failed}
            onItemClick={(item) => toggle(item.id)}
            onItemDoubleClick={(item) => setViewer({ open: true, index: Math.max(0, held.current.images.findIndex((i) => i.id === item.id)) })}
            onItemContextMenu={(_event, item) => showMenu(item, false)}
            onLoadMore={onLoadMore}
            onVisibleItemsChange={setVisible}
            scrollRef={scrollRef}
            size={size ?? "md"}
          />
        ) : (
          <div className="empty-state">{t("No images in this group. Add images from the folder view.")}</div>
        )}
      </div>
      <ImageViewer
        images={paged.images}
        currentIndex={viewer.index}
        setCurrentIndex={(index) => setViewer((v) => ({ ...v, index }))}
        isOpen={viewer.open}
        onClose={() => setViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(_event, image) => showMenu(image, true)}
        markSelected={(image) => toggle(image.id)}
        refreshImages={(image) => update((s) => dropImages(s, [image.id]))}
        folderId={Number.isFinite(folderId) ? folderId : undefined}
      />
      {move.open && (
        <MoveDialog
          title={t("Move {{count}} images to group", { count: paged.selection.length })}
          targets={move.targets}
          emptyText={t("No other groups available")}
          moving={move.moving}
          movingText={t("Moving images...")}
          onPick={(id) => void moveTo(id)}
          onClose={() => setMove({ open: false, targets: [], moving: false })}
        />
      )}
      <ExportDialogSlot
        open={exportOpen}
        folderId={folderId}
        title={t("Export Group")}
        onExport={(watermarkId, downloadDirectory) => invokeCommand("materialize_group", { groupId, watermarkId, downloadDirectory })}
        onClose={closeExportDialog}
      />
    </FolderPageFrame>
  );
}

