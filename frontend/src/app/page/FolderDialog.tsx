import { useRef } from "react";
import { Icon } from "../../components/Icon";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { Backdrop } from "../../components/Backdrop";

export interface FolderForm {
  name: string;
  path: string;
  optimize: boolean;
  maxSide: number | "";
  detectFaces: boolean;
  nonRepeatingGroups: boolean;
}

export const EMPTY_FOLDER_FORM: FolderForm = {
  name: "",
  path: "",
  optimize: false,
  maxSide: 1920,
  detectFaces: false,
  nonRepeatingGroups: false,
};

/**
 * The folder dialog. For a new folder the path is the one picked in the directory dialog and
 * the new-folder request has no non-repeating-groups flag, so both controls are shown but
 * disabled rather than letting the user type something that would be dropped.
 */
export function FolderDialog({
  form,
  setForm,
  isNew,
  isPhotos,
  onSave,
  onClose,
}: {
  form: FolderForm;
  setForm: (update: (form: FolderForm) => FolderForm) => void;
  isNew: boolean;
  isPhotos: boolean;
  onSave: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const panelRef = useRef<HTMLDivElement>(null);
  const set = <K extends keyof FolderForm>(key: K, value: FolderForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  return (
    <Backdrop onClose={onClose}>
      <div ref={panelRef} className="folder-dialog" role="dialog" aria-modal="true" aria-labelledby="folder-dialog-title">
        <div className="settings-header">
          <h2 id="folder-dialog-title">{t("Folder settings")}</h2>
          <button type="button" className="icon-button" aria-label={t("Close")} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        <form
          className="form-stack"
          onSubmit={(event) => {
            event.preventDefault();
            onSave();
          }}
        >
          {isPhotos && <p className="note">{t("Photos originals cannot be optimized or overwritten. Approved deletions use Photos Recently Deleted.")}</p>}
          <label className="field">
            <span>{t("Name (optional)")}</span>
            <input type="text" maxLength={200} placeholder={t("For example, Family photos")} value={form.name} onChange={(e) => set("name", e.target.value)} />
            <small className="help">{t("MCP assistants can use this name to select the folder.")}</small>
          </label>
          <label className="field">
            <span>{t("Folder path")}</span>
            <input type="text" dir="ltr" value={form.path} disabled={isPhotos || isNew} onChange={(e) => set("path", e.target.value)} />
          </label>
          <label className="check">
            <input type="checkbox" checked={form.optimize} disabled={isPhotos} onChange={(e) => set("optimize", e.target.checked)} />
            <span>{t("Optimize images")}</span>
          </label>
          <label className="field">
            <span>{t("Max side size (pixels)")}</span>
            <input
              type="number"
              value={form.maxSide}
              disabled={!form.optimize || isPhotos}
              onChange={(e) => set("maxSide", e.target.value === "" ? "" : Number.parseInt(e.target.value, 10))}
            />
          </label>
          <label className="check">
            <input type="checkbox" checked={form.detectFaces} onChange={(e) => set("detectFaces", e.target.checked)} />
            <span>{t("Detect faces")}</span>
          </label>
          <label className="check">
            <input type="checkbox" checked={form.nonRepeatingGroups} disabled={isNew} onChange={(e) => set("nonRepeatingGroups", e.target.checked)} />
            <span>{t("Non-repeating groups")}</span>
          </label>
          <small className="help">{t("When enabled, each image can only belong to one group (the best match).")}</small>
          <div className="dialog-footer">
            <button type="submit" className="primary-button">
              {t("Save")}
            </button>
          </div>
        </form>
      </div>
    </Backdrop>
  );
}
