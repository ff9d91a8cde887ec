import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { ask, invoke, openUrl } from "../../shell";
import {
  gibText,
  initialOneDriveState,
  isConnectionNotice,
  limitFieldShown,
  limitValid,
  OneDrivePanel as Panel,
  operationLabel,
  type FolderItem,
  type OneDrivePanelState,
  type OneDriveSource,
} from "./oneDrivePanel";
import { SettingsDialog } from "./SettingsDialog";
import { intlLocale } from "../../i18n/languages";

function SourceOptions({
  idPrefix,
  detectFaces,
  keepOriginals,
  limit,
  busy,
  onChange,
}: {
  idPrefix: string;
  detectFaces: boolean;
  keepOriginals: boolean;
  limit: string;
  busy: boolean;
  onChange: (patch: { detectFaces?: boolean; keepOriginals?: boolean; limit?: string }) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="form-stack onedrive-options">
      <small className="help">{t("OneDrive uses the media indexing and face detection choices in App Settings. Cloud processing uses credits.")}</small>
      <label className="check">
        <input type="checkbox" checked={detectFaces} disabled={busy} onChange={(e) => onChange({ detectFaces: e.target.checked })} />
        {t("Detect faces")}
      </label>
      <label className="check">
        <input type="checkbox" checked={keepOriginals} disabled={busy} onChange={(e) => onChange({ keepOriginals: e.target.checked })} />
        {t("Keep originals on this device")}
      </label>
      <small className="help">{t("Turning this off removes Zelm’s cached originals, not files in OneDrive. Thumbnails remain available offline.")}</small>
      {limitFieldShown(keepOriginals, limit) && (
        <div className="field">
          <label htmlFor={`${idPrefix}-limit`}>{t("Download limit (GiB)")}</label>
          <input
            id={`${idPrefix}-limit`}
            type="number"
            min={1}
            max={10240}
            step={1}
            value={limit}
            aria-invalid={!limitValid(limit)}
            onChange={(e) => onChange({ limit: e.target.value })}
          />
        </div>
      )}
    </div>
  );
}

function SourceCard({ source, state, panel }: { source: OneDriveSource; state: OneDrivePanelState; panel: Panel }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const card = state.cards[source.source_id];
  if (!card) return null;
  const lastSync = source.last_sync != null ? new Date(source.last_sync) : null;
  return (
    <section className="library-card onedrive-card" aria-label={source.name}>
      <h3 dir="auto">{source.name}</h3>
      <p>{t("Downloaded: {{size}} GiB", { size: gibText(source.cached_bytes) })}</p>
      <p className="muted">
        {lastSync && !Number.isNaN(lastSync.getTime())
          ? new Intl.DateTimeFormat(intlLocale(locale), { dateStyle: "medium", timeStyle: "short" }).format(lastSync)
          : t("Waiting for first sync")}
      </p>
      {source.last_error && (
        <p className="amber" role="status">
          {t(source.last_error)}
        </p>
      )}
      {(source.indexing ?? []).map((entry, i) => (
        <p key={`indexing-${i}`} className="muted">
          {t(entry.status)}: {entry.count}
          {entry.error ? ` · ${t(entry.error)}` : ""}
        </p>
      ))}
      {(source.operations ?? []).map((op) => (
        <div key={op.id} role="status" className="onedrive-operation">
          <span>
            {t(operationLabel(op.kind))}: {t(op.status)} · {op.completed}/{op.total}
          </span>
          <progress value={op.completed} max={Math.max(op.total, 1)} />
          {op.error && <span className="amber">{t(op.error)}</span>}
        </div>
      ))}
      <SourceOptions
        idPrefix={`card-${source.source_id}`}
        detectFaces={card.detectFaces}
        keepOriginals={card.keepOriginals}
        limit={card.limit}
        busy={state.busy}
        onChange={(patch) => panel.editCard(source.source_id, patch)}
      />
      <div className="account-actions">
        <button type="button" className="primary-button" disabled={state.busy || !limitValid(card.limit)} onClick={() => void panel.saveCard(source)}>
          {t("Save")}
        </button>
        <button type="button" className="secondary-button" disabled={state.busy} onClick={() => void panel.syncSource(source.source_id)}>
          {t("Sync now")}
        </button>
        <button type="button" className="secondary-button" disabled={state.busy} onClick={() => void panel.removeSource(source.source_id)}>
          {t("Remove source")}
        </button>
      </div>
    </section>
  );
}

// A listing can hold thousands of folders; it is drawn again only when it or busy changes, not
// on every status tick.
const FolderListing = memo(function FolderListing({
  folders,
  busy,
  onOpen,
}: {
  folders: FolderItem[];
  busy: boolean;
  onOpen: (folder: FolderItem) => void;
}) {
  return (
    <div className="onedrive-folders">
      {folders.map((folder) => (
        <button key={folder.id} type="button" className="onedrive-folder" disabled={busy} onClick={() => onOpen(folder)}>
          <span className="folder-icon" aria-hidden="true">
            <Icon name="folder" />
          </span>{" "}
          <span dir="auto">{folder.name}</span>
        </button>
      ))}
    </div>
  );
});

/** The OneDrive panel over its model; every request is `onedrive_request`, failures shown here. */
export function OneDrivePanel({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const { t } = useTranslation();
  const [state, setState] = useState<OneDrivePanelState>(initialOneDriveState);
  const [panel, setPanel] = useState<Panel | null>(null);
  const onAddedRef = useRef(onAdded);
  onAddedRef.current = onAdded;
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    const created = new Panel({
      request: (action, args) => invoke("onedrive_request", { action, args }),
      openUrl,
      confirmRemove: () => ask(tRef.current("Are you sure you want to delete this folder?"), { title: tRef.current("Folder deletion"), kind: "warning" }),
      onAdded: () => onAddedRef.current(),
      onChange: setState,
    });
    setPanel(created);
    created.open();
    return () => created.close();
  }, []);

  const openChild = useCallback((folder: FolderItem) => void panel?.openChild(folder), [panel]);

  const { status, busy, error, notice, session, path, listing } = state;
  const connected = status?.connected === true;
  const sources = status?.sources ?? [];

  let account: ReactNode = null;
  if (!status && !notice) {
    account = <p className="muted">{t("Loading...")}</p>;
  } else if (status && !connected) {
    account = (
      <div className="form-stack">
        <div className="account-actions">
          <button
            type="button"
            className="primary-button"
            disabled={busy || !!session || status.client_id_configured === false}
            onClick={() => void panel?.connect()}
          >
            {t("Connect OneDrive")}
          </button>
        </div>
        {session && (
          <div className="note onedrive-code" role="status">
            <p>{t("Go to Microsoft's device sign-in page and enter this code:")}</p>
            <p className="onedrive-user-code" dir="ltr">
              {session.user_code}
            </p>
            <button type="button" className="secondary-button" onClick={() => void panel?.openBrowser()}>
              {t("Open browser")}
            </button>
          </div>
        )}
      </div>
    );
  } else if (status && connected) {
    account = (
      <div className="account-actions">
        <button type="button" className="primary-button" disabled={busy} onClick={() => void panel?.chooseFolder()}>
          {t("Choose OneDrive folder")}
        </button>
        <button type="button" className="secondary-button" disabled={busy} onClick={() => void panel?.disconnect()}>
          {t("Disconnect")}
        </button>
      </div>
    );
  }

  const chooser = path.length > 0 && connected && (
    <div className="form-stack onedrive-chooser">
      <nav aria-label={t("Folder")} className="onedrive-breadcrumb">
        {path.map((folder, i) => (
          <span key={`${folder.id}-${i}`}>
            {i > 0 && <span aria-hidden="true"> / </span>}
            <button type="button" className="link-button" disabled={busy} dir="auto" onClick={() => void panel?.openCrumb(i)}>
              {folder.name}
            </button>
          </span>
        ))}
      </nav>
      <FolderListing folders={listing.folders} busy={busy} onOpen={openChild} />
      {listing.next && (
        <button type="button" className="secondary-button" disabled={busy} onClick={() => void panel?.loadMore()}>
          {t("Load more")}
        </button>
      )}
      <SourceOptions
        idPrefix="new-source"
        detectFaces={state.newDetectFaces}
        keepOriginals={state.newKeepOriginals}
        limit={state.newLimit}
        busy={busy}
        onChange={(patch) =>
          panel?.setNewSource({
            ...(patch.limit !== undefined ? { newLimit: patch.limit } : {}),
            ...(patch.detectFaces !== undefined ? { newDetectFaces: patch.detectFaces } : {}),
            ...(patch.keepOriginals !== undefined ? { newKeepOriginals: patch.keepOriginals } : {}),
          })
        }
      />
      <div className="account-actions">
        <button type="button" className="primary-button" disabled={busy || !limitValid(state.newLimit)} onClick={() => void panel?.addSelected()}>
          {t("Add selected folder")}
        </button>
      </div>
    </div>
  );

  const content = (
    <div className="form-stack onedrive-panel">
      <p className="help">
        {t("OneDrive originals stay in OneDrive. Zelm streams media when needed and caches small thumbnails. Library edits sync across the app and AI assistants. Deleted files use OneDrive’s recycle bin.")}
      </p>
      <p className="help">{t("Videos download to a playback cache of up to 5 GiB. Older cached videos are removed as space is needed.")}</p>
      <p className="help">
        {t("The server checks OneDrive for changes every 10 minutes. Removing a source never deletes its OneDrive files. Generated and exported files go to the Zelm folder in OneDrive.")}
      </p>
      {error && (
        <p className="alert" role="alert">
          {t(error.display_message)}
        </p>
      )}
      {notice && (
        <div className={isConnectionNotice(notice) ? "warning notice-row" : "alert notice-row"} role={isConnectionNotice(notice) ? "status" : "alert"}>
          <span>{t(notice.display_message)}</span>
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void panel?.run()}>
            {t("Try again")}
          </button>
        </div>
      )}
      {account}
      {chooser}
      {sources.map((source) => (
        <SourceCard key={source.source_id} source={source} state={state} panel={panel as Panel} />
      ))}
    </div>
  );

  return (
    <SettingsDialog
      title="OneDrive"
      closeLabel={t("Close")}
      navigation={false}
      onClose={onClose}
      sections={[{ id: "onedrive", label: "OneDrive", content }]}
    />
  );
}
