import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { popupMenu, type MenuItem } from "../../shell";
import { useSearchParams } from "../layout/router";
import { useAppEvent } from "../layout/useAppEvent";
import { MODEL_NOTICES, modelsMissing } from "../page/modelNeeds";
import { ModelsNotice, useLocalModelStatus } from "../page/ModelsNotice";
import { deleteMediaWithConfirmation } from "../media/deleteMedia";
import { ImageViewer } from "../media/ImageViewer";
import type { ImageRecord } from "../media/types";
import { FolderPageFrame, scrollToTop, SidebarGroup } from "./FolderPageFrame";
import { keepPresent, newestLoadGate, toggleSet, type StartLoad } from "./organiseModel";
import { altOf, recordThumbnail, SquareTile } from "./SquareTile";

type Sort = "most_similar" | "least_similar" | "random";

export default function DuplicatesPage() {
  const { t } = useTranslation();
  const folderId = Number(useSearchParams().get("id"));
  const [sets, setSets] = useState<ImageRecord[][]>([]);
  const models = useLocalModelStatus();
  const [sort, setSort] = useState<Sort>("most_similar");
  const [selection, setSelection] = useState<number[]>([]);
  const [viewer, setViewer] = useState<{ images: ImageRecord[]; index: number; setIndex: number; open: boolean }>({ images: [], index: 0, setIndex: 0, open: false });
  const latest = useRef({ sets, selection });
  latest.current = { sets, selection };
  const [startLoad] = useState<StartLoad>(newestLoadGate);

  const load = useCallback(async () => {
    const stillNewest = startLoad();
    try {
      const reply = await invokeCommand<ImageRecord[][]>("get_potential_duplicates", { folderId, sort });
      if (!stillNewest()) return;
      const next = Array.isArray(reply) ? reply.filter(Array.isArray) : [];
      setSets(next);
      setSelection((s) => keepPresent(s, next));
    } catch {
      // the previous sets stay
    }
  }, [folderId, sort, startLoad]);

  useEffect(() => {
    void load();
    scrollToTop();
  }, [load]);
  useAppEvent<{ folder_id?: number }>("duplicates-changed", (payload) => {
    if (payload?.folder_id === folderId) void load();
  });
  useAppEvent("library-changed", () => void load());

  const toggle = (id: number) => setSelection((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));

  const remove = async (ids: number[], clearSelection: boolean) => {
    try {
      if (!(await deleteMediaWithConfirmation(ids, [], t))) return;
    } catch {
      return;
    }
    if (clearSelection) setSelection([]);
    void load();
  };

  // Images the user judged distinct leave their set; the next clustering may pair them again
  // only when it finds them alike anew.
  const markNotDuplicates = async (set: ImageRecord[]) => {
    try {
      await invokeCommand("set_non_duplicates", { imageIds: set.map((image) => image.id) });
    } catch {
      return;
    }
    void load();
  };

  const tileMenu = (image: ImageRecord, set: ImageRecord[]): MenuItem[] => [
    { id: "open", text: t("Open in default app"), action: () => void invokeCommand("open_image", { path: image.path }).catch(() => {}) },
    { id: "delete", text: t("Delete image"), action: () => void remove([image.id], false) },
    { id: "keep", text: t("Leave only this image"), action: () => void remove(set.filter((other) => other.id !== image.id).map((other) => other.id), false) },
  ];
  const show = (items: MenuItem[]) => void popupMenu(items).catch((error) => console.error("The context menu failed:", error));

  const moveSet = (delta: number) =>
    setViewer((v) => {
      const at = v.setIndex + delta;
      const target = latest.current.sets[at];
      return target ? { images: target, index: 0, setIndex: at, open: true } : v;
    });

  return (
    <FolderPageFrame
      heading={t("Duplicates")}
      backHref={`/folder?id=${folderId}`}
      backLabel={t("Back to folder")}
      sidebar={
        <>
          <SidebarGroup label={t("Actions")}>
            <button type="button" className="primary-button" disabled={selection.length === 0} onClick={() => void remove([...selection], true)}>{t("Delete selected")}</button>
            <button type="button" className="secondary-button" disabled={selection.length === 0} onClick={() => setSelection([])}>{t("Unselect all")}</button>
          </SidebarGroup>
          <SidebarGroup label={t("Controls")}>
            <label className="field">
              <span>{t("Sort by")}</span>
              <select value={sort} onChange={(event) => setSort(event.target.value as Sort)}>
                <option value="most_similar">{t("Most similar")}</option>
                <option value="least_similar">{t("Least similar")}</option>
                <option value="random">{t("Random")}</option>
              </select>
            </label>
            <p className="help">{t("Click to select, double-click to view")}</p>
            <p className="help">{t("Right-click for context menu")}</p>
            <p className="help">{t("Arrow keys: left/right within group, up/down between groups")}</p>
            <p className="help">{t("Ctrl+R to refresh")}</p>
            <button type="button" className="secondary-button" onClick={() => void load()}>{t("Refresh")}</button>
          </SidebarGroup>
        </>
      }
    >
      <div className="organise-main">
        {modelsMissing(models, "image_index") && <ModelsNotice message={MODEL_NOTICES.duplicates} />}
        {sets.map((set, setIndex) => {
          const all = set.length > 0 && set.every((image) => selection.includes(image.id));
          return (
            <div key={set.map((image) => image.id).join("-")} className="duplicate-set">
              <div className="set-side">
                <button
                  type="button"
                  className="round-toggle"
                  title={all ? t("Unselect all images in this group") : t("Select all images in this group")}
                  aria-label={all ? t("Unselect all images in this group") : t("Select all images in this group")}
                  onClick={() => setSelection((s) => toggleSet(s, set.map((image) => image.id)))}
                >
                  {all ? "−" : "+"}
                </button>
                <button type="button" className="secondary-button not-duplicates" onClick={() => void markNotDuplicates(set)}>{t("Not duplicates")}</button>
              </div>
              <div className="set-grid" role="grid">
                {set.map((image, index) => (
                  <SquareTile
                    key={image.id}
                    src={recordThumbnail(image)}
                    alt={altOf(image)}
                    label={image.path.split(/[\\/]/).pop() ?? image.path}
                    selected={selection.includes(image.id)}
                    onClick={() => toggle(image.id)}
                    onDoubleClick={() => setViewer({ images: set, index, setIndex, open: true })}
                    onContextMenu={() => show(tileMenu(image, set))}
                  />
                ))}
              </div>
            </div>
          );
        })}
      </div>
      <ImageViewer
        images={viewer.images}
        currentIndex={viewer.index}
        setCurrentIndex={(index) => setViewer((v) => ({ ...v, index }))}
        isOpen={viewer.open}
        onClose={() => setViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(_event, image) =>
          show([
            latest.current.selection.includes(image.id)
              ? { id: "unselect", text: t("Unselect for deletion"), action: () => setSelection((s) => s.filter((x) => x !== image.id)) }
              : { id: "select", text: t("Select for deletion"), action: () => setSelection((s) => (s.includes(image.id) ? s : [...s, image.id])) },
          ])
        }
        markSelected={(image) => toggle(image.id)}
        refreshImages={() => void load()}
        folderId={Number.isFinite(folderId) ? folderId : undefined}
        onPreviousGroup={() => moveSet(-1)}
        onNextGroup={() => moveSet(1)}
        hasPreviousGroup={viewer.setIndex > 0}
        hasNextGroup={viewer.setIndex + 1 < sets.length}
      />
    </FolderPageFrame>
  );
}
