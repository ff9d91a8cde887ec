import { useEffect, useState } from "react";
import { invokeCommand } from "../bridge/invoke";
import { useTranslation } from "../i18n/LocalizationProvider";
import { Link } from "../app/layout/router";
import { awaitOneDriveCommand } from "../app/media/deleteMedia";
import { openDialog } from "../shell";
import { Icon } from "./Icon";
import { exportFailureMessage, isOneDriveSource, runExport, watermarkDetails, type WatermarkPreset } from "./exportModel";
import { Backdrop } from "./Backdrop";

export interface ExportDialogProps {
  /** Shown in the header: "Export Collection", "Export Group". */
  title: string;
  folderId: number;
  /** Runs the export itself; its result may hand over a OneDrive command to wait for. */
  onExport: (watermarkId: number | null, downloadDirectory: string | null) => Promise<unknown>;
  onClose: () => void;
}

/** Exports a collection or a group, optionally watermarked; the caller supplies the export. */
export function ExportDialog({ title, folderId, onExport, onClose }: ExportDialogProps) {
  const { t } = useTranslation();
  const [presets, setPresets] = useState<WatermarkPreset[]>([]);
  const [loading, setLoading] = useState(true);
  const [oneDrive, setOneDrive] = useState(false);
  const [choice, setChoice] = useState<number | null>(null);
  const [downloadHere, setDownloadHere] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    let alive = true;
    setLoading(true);
    setPresets([]);
    setChoice(null);
    setOneDrive(false);
    void Promise.all([
      invokeCommand<WatermarkPreset[]>("list_watermarks"),
      invokeCommand<{ path?: string }>("get_folder", { folderId }),
    ]).then(
      ([list, folder]) => {
        if (!alive) return;
        setPresets(Array.isArray(list) ? list : []);
        setOneDrive(isOneDriveSource(folder?.path));
      },
      () => {},
    ).finally(() => {
      if (alive) setLoading(false);
    });
    return () => {
      alive = false;
    };
  }, [folderId]);

  const close = () => {
    if (!exporting) onClose();
  };

  const start = async () => {
    setError("");
    setExporting(true);
    let finished = false;
    try {
      finished = await runExport({
        oneDrive,
        downloadHere,
        watermarkId: choice,
        pickFolder: () => openDialog({ directory: true, multiple: false, title: t("Choose download folder") }),
        onExport,
        awaitCommand: (result) => awaitOneDriveCommand(result, t),
      });
    } catch (failure) {
      setError(exportFailureMessage(failure, t));
    } finally {
      setExporting(false);
    }
    if (finished) onClose();
  };

  return (
    <Backdrop onClose={close}>
      <div className="folder-dialog export-dialog" role="dialog" aria-modal="true" aria-label={title} onClick={(event) => event.stopPropagation()}>
        <div className="settings-header">
          <h2 dir="auto">{title}</h2>
          <button type="button" className="icon-button" aria-label={t("Close")} disabled={exporting} onClick={close}>
            <Icon name="close" />
          </button>
        </div>
        <div className="form-stack">
          {oneDrive && (
            <>
              <p className="note">{t("Exports are saved to the Zelm folder in OneDrive. Originals are not changed.")}</p>
              <label className="check">
                <input type="checkbox" checked={downloadHere} disabled={exporting} onChange={(event) => setDownloadHere(event.target.checked)} />
                <span>{t("Download to this computer instead")}</span>
              </label>
            </>
          )}
          <fieldset className="watermark-choice">
            <legend>{t("Apply watermark (optional)")}</legend>
            {loading ? (
              <p className="muted">{t("Loading watermarks...")}</p>
            ) : (
              <>
                <label className="check">
                  <input type="radio" name="export-watermark" checked={choice === null} disabled={exporting} onChange={() => setChoice(null)} />
                  <span>{t("No watermark")}</span>
                </label>
                {presets.map((preset) => (
                  <label key={preset.id} className="check">
                    <input type="radio" name="export-watermark" checked={choice === preset.id} disabled={exporting} onChange={() => setChoice(preset.id)} />
                    <span className="ellipsis" dir="auto">{preset.name}</span>
                    <span className="muted">{watermarkDetails(preset, t)}</span>
                  </label>
                ))}
                {presets.length === 0 && (
                  <p className="muted">
                    {t("No watermarks created yet.")} <Link href="/watermarks">{t("Create one")}</Link>
                  </p>
                )}
              </>
            )}
          </fieldset>
          {error && (
            <p className="alert" role="alert">
              {error}
            </p>
          )}
          <div className="dialog-footer">
            <button type="button" className="secondary-button" disabled={exporting} onClick={close}>
              {t("Cancel")}
            </button>
            <button type="button" className="primary-button" disabled={exporting || loading} onClick={() => void start()}>
              {exporting ? t("Exporting...") : t("Export")}
            </button>
          </div>
        </div>
      </div>
    </Backdrop>
  );
}
