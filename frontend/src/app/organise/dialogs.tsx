// Where the organisation pages open the shared export and reimagine dialogs. The dialogs
// themselves belong to the gallery's components; until they are part of the build, opening one
// says so through the error display and closes again, so no export or generation is pretended.
import { useEffect } from "react";
import { reportUnavailableFeature } from "../../bridge/errors";
import type { ImageRecord } from "../media/types";

export interface ExportDialogRequest {
  open: boolean;
  folderId: number;
  title: string;
  /** Runs the export with the dialog's choices and hands its result back to the dialog. */
  onExport: (watermarkId: number | null, downloadDirectory: string | null) => Promise<unknown>;
  onClose: () => void;
}

export function ExportDialogSlot({ open, onClose }: ExportDialogRequest) {
  useEffect(() => {
    if (!open) return;
    reportUnavailableFeature("export_dialog");
    onClose();
  }, [open, onClose]);
  return null;
}

export interface ReimagineDialogRequest {
  open: boolean;
  image: ImageRecord | null;
  reimagines: readonly { id: number; image_path: string }[];
  startIndex: number;
  onClose: () => void;
}

export function ReimagineDialogSlot({ open, onClose }: ReimagineDialogRequest) {
  useEffect(() => {
    if (!open) return;
    reportUnavailableFeature("reimagine_dialog");
    onClose();
  }, [open, onClose]);
  return null;
}
