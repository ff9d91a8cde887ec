import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { invoke } from "../../shell";
import {
  accessGranted,
  alreadyAdded,
  initialPhotosState,
  NAME_MAX_LENGTH,
  PhotosPanel as Panel,
  SYSTEM_PHOTO_LIBRARY,
  type PhotosPanelState,
} from "./photosPanel";
import { SettingsDialog } from "./SettingsDialog";
import { intlLocale } from "../../i18n/languages";

/** The Apple Photos panel over its model; every request is `apple_photos_request`. */
export function PhotosPanel({ onClose, onSourcesChanged }: { onClose: () => void; onSourcesChanged: () => void }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const [state, setState] = useState<PhotosPanelState>(initialPhotosState);
  const [panel, setPanel] = useState<Panel | null>(null);
  const changedRef = useRef(onSourcesChanged);
  changedRef.current = onSourcesChanged;

  useEffect(() => {
    const created = new Panel({
      request: (action, args) => invoke("apple_photos_request", { action, args }),
      onSourcesChanged: () => changedRef.current(),
      onChange: setState,
    });
    setPanel(created);
    void created.open();
    return () => created.close();
  }, []);

  const { status, albums, busy, error, chosenAlbum, name, detectFaces } = state;
  const granted = accessGranted(status);
  const added = alreadyAdded(status, chosenAlbum);
  const number = new Intl.NumberFormat(intlLocale(locale), { useGrouping: true });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void panel?.add(t(SYSTEM_PHOTO_LIBRARY));
  };

  let body: ReactNode = null;
  if (!status) {
    if (!error) body = <p className="muted" role="status">{t("Loading...")}</p>;
  } else if (!status.supported) {
    body = <p className="muted" role="status">{t("Apple Photos is available on macOS only.")}</p>;
  } else if (!granted) {
    body = (
      <div className="note form-stack">
        <p>{t("Full Photos access is required. In System Settings → Privacy & Security → Photos, allow Zelm full access.")}</p>
        {status.authorization === "restricted" && (
          <p className="amber" role="status">
            {t("Photos access is restricted on this Mac.")}
          </p>
        )}
        <div className="account-actions">
          {status.authorization === "not_determined" ? (
            <button type="button" className="primary-button" disabled={busy} onClick={() => void panel?.authorize()}>
              {t("Allow Photos access")}
            </button>
          ) : (
            <button type="button" className="secondary-button" disabled={busy} onClick={() => void panel?.run()}>
              {t("Check access")}
            </button>
          )}
        </div>
      </div>
    );
  } else {
    body = (
      <form className="form-stack" onSubmit={submit}>
        <div className="field">
          <label htmlFor="photosAlbum">{t("Choose a library or album")}</label>
          <select id="photosAlbum" value={chosenAlbum} disabled={busy} onChange={(e) => panel?.setForm({ chosenAlbum: e.target.value })}>
            <option value="">{t("System Photo Library")}</option>
            {albums.map((album) => (
              <option key={album.id} value={album.id}>
                {album.title} ({number.format(album.count)})
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor="photosName">{t("Name (optional)")}</label>
          <input id="photosName" type="text" maxLength={NAME_MAX_LENGTH} value={name} disabled={busy} onChange={(e) => panel?.setForm({ name: e.target.value })} />
        </div>
        <label className="check">
          <input type="checkbox" checked={detectFaces} disabled={busy} onChange={(e) => panel?.setForm({ detectFaces: e.target.checked })} />
          {t("Detect faces")}
        </label>
        <div className="account-actions">
          <button type="submit" className="primary-button" disabled={busy || added}>
            {added ? t("Already added") : t("Add Photos source")}
          </button>
        </div>
      </form>
    );
  }

  const content = (
    <div className="form-stack photos-panel" aria-busy={busy}>
      <p className="help">{t("Zelm indexes Photos and iCloud items, downloading media when needed. Deleting originals requires your explicit approval.")}</p>
      {status?.supported && (
        <p className="help">
          {t("Collections sync editable Photos albums; groups publish albums, and favorites sync both ways. Deleting a linked collection or group requests album deletion, never original deletion. Members outside this source are protected.")}
        </p>
      )}
      {error && (
        <div className="alert notice-row" role="alert">
          <span>{t(error.display_message)}</span>
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void panel?.run()}>
            {t("Try again")}
          </button>
        </div>
      )}
      {body}
      {(status?.sources ?? []).map((source) => (
        <section key={source.folder_id} className="library-card photos-source" aria-label={source.name ?? undefined}>
          <h3 dir="auto">{source.name}</h3>
          {(source.organization_pending ?? 0) > 0 && (
            <p className="amber" role="status">
              {t("Photos organization changes pending: {{count}}", { count: source.organization_pending ?? 0 })}
            </p>
          )}
          {(source.organization_failed ?? 0) > 0 && <p className="alert">{t("Photos organization changes failed: {{count}}", { count: source.organization_failed ?? 0 })}</p>}
          {source.organization_error && (
            <p className="alert" role="alert">
              {t(source.organization_error)}
            </p>
          )}
          <div className="account-actions">
            <button type="button" className="secondary-button" disabled={busy || !granted} onClick={() => void panel?.sync(source.folder_id)}>
              {t("Sync now")}
            </button>
          </div>
        </section>
      ))}
    </div>
  );

  return (
    <SettingsDialog
      title={t("Apple Photos")}
      closeLabel={t("Close")}
      navigation={false}
      onClose={onClose}
      sections={[{ id: "photos", label: t("Apple Photos"), content }]}
    />
  );
}
