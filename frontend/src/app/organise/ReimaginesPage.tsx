import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { ask, popupMenu } from "../../shell";
import { useSearchParams } from "../layout/router";
import { mediaUrl } from "../media/mediaUrl";
import type { ImageRecord } from "../media/types";
import type { Reimagine as GeneratedImage } from "../../components/reimagineModel";
import { ReimagineDialogSlot } from "./dialogs";
import { FolderPageFrame, scrollToTop, SidebarGroup } from "./FolderPageFrame";
import { altOf, recordThumbnail, SquareTile } from "./SquareTile";

// The page lists generated images that exist on disk, so each has its path.
type Reimagine = GeneratedImage & { image_path: string };

interface ReimagineGroup {
  image: ImageRecord;
  reimagines: Reimagine[];
}

function previewUrl(path: string): string | null {
  try {
    return mediaUrl(path, true);
  } catch {
    return null;
  }
}

export default function ReimaginesPage() {
  const { t } = useTranslation();
  const folderId = Number(useSearchParams().get("id"));
  const [groups, setGroups] = useState<ReimagineGroup[]>([]);
  const [dialog, setDialog] = useState<{ group: ReimagineGroup | null; start: number; open: boolean }>({ group: null, start: 0, open: false });

  const load = useCallback(async () => {
    try {
      const list = await invokeCommand<ReimagineGroup[]>("get_reimagines", { folderId });
      setGroups(Array.isArray(list) ? list : []);
    } catch {
      // the previous list stays
    }
  }, [folderId]);

  useEffect(() => {
    void load();
    scrollToTop();
  }, [load]);

  const remove = async (reimagine: Reimagine) => {
    if (!(await ask(t("Are you sure you want to delete this reimagine?"), { title: t("Delete Reimagine"), kind: "warning" }))) return;
    try {
      await invokeCommand("delete_reimagine", { reimagineId: reimagine.id });
    } catch {
      return;
    }
    void load();
  };

  const closeDialog = useCallback(() => setDialog((d) => ({ ...d, open: false })), []);
  const reload = useCallback(() => void load(), [load]);

  return (
    <FolderPageFrame
      heading={t("Reimagines")}
      backHref={`/folder?id=${folderId}`}
      backLabel={t("Back to folder")}
      sidebar={
        <SidebarGroup label={t("Controls")}>
          <p className="help">{t("Double-click to view")}</p>
          <p className="help">{t("Right-click for context menu")}</p>
          <p className="help">{t("Ctrl+R to refresh")}</p>
        </SidebarGroup>
      }
    >
      <div className="organise-main">
        {groups.map((group) => (
          <div key={group.image.id} className="square-grid reimagine-grid">
            <SquareTile src={recordThumbnail(group.image)} alt={altOf(group.image)} onDoubleClick={() => setDialog({ group, start: 0, open: true })} />
            {group.reimagines.map((reimagine, n) => (
              <SquareTile
                key={reimagine.id}
                src={previewUrl(reimagine.image_path)}
                alt={reimagine.image_path}
                onDoubleClick={() => setDialog({ group, start: n + 1, open: true })}
                onContextMenu={() =>
                  void popupMenu([
                    { id: "copy", text: t("Copy to clipboard"), action: () => void invokeCommand("copy_image_to_clipboard", { imagePath: reimagine.image_path }).catch(() => {}) },
                    { id: "delete", text: t("Delete"), action: () => void remove(reimagine) },
                  ]).catch((error) => console.error("The context menu failed:", error))
                }
              />
            ))}
          </div>
        ))}
      </div>
      {/* A result generated in the dialog is stored by the back end: the page shows it at once. */}
      <ReimagineDialogSlot
        open={dialog.open}
        image={dialog.group?.image ?? null}
        reimagines={dialog.group?.reimagines ?? []}
        startIndex={dialog.start}
        onClose={closeDialog}
        onGenerated={reload}
      />
    </FolderPageFrame>
  );
}
