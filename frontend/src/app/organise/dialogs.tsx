// Where the organisation pages open the shared export and reimagine dialogs, which belong to the
// gallery's components. The pages keep the open state; a dialog is mounted only while it shows,
// so each opening starts from fresh choices.
import { ExportDialog } from "../../components/ExportDialog";
import { ReimagineDialog } from "../../components/ReimagineDialog";
import type { Reimagine } from "../../components/reimagineModel";
import type { ImageRecord } from "../media/types";

export interface ExportDialogRequest {
  open: boolean;
  folderId: number;
  title: string;
  /** Runs the export with the dialog's choices and hands its result back to the dialog. */
  onExport: (watermarkId: number | null, downloadDirectory: string | null) => Promise<unknown>;
  onClose: () => void;
}

export function ExportDialogSlot({ open, folderId, title, onExport, onClose }: ExportDialogRequest) {
  if (!open) return null;
  return <ExportDialog title={title} folderId={folderId} onExport={onExport} onClose={onClose} />;
}

export interface ReimagineDialogRequest {
  open: boolean;
  image: ImageRecord | null;
  reimagines: readonly Reimagine[];
  startIndex: number;
  onClose: () => void;
  onGenerated?: () => void;
}

export function ReimagineDialogSlot({ open, image, reimagines, startIndex, onClose, onGenerated }: ReimagineDialogRequest) {
  if (!open || image === null) return null;
  return <ReimagineDialog image={image} reimagines={reimagines} startIndex={startIndex} isOpen onClose={onClose} onGenerated={onGenerated} />;
}
