// The "Cloud index sync" and "AI assistants" sections of App Settings, and the home page's
// assistant connection prompt.
import { invokeCommand } from "../../bridge/invoke";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { AccountBox } from "./AccountBox";
import {
  canRenameDevice,
  etaText,
  formatCount,
  formatPercent,
  initialProgress,
  rateText,
  syncErrorLine,
  syncHeadline,
  type SyncStatusReply,
} from "./syncStatusFormat";
import { promptedIntegration, type HomePageState } from "./useHomePage";
import { intlLocale } from "../../i18n/languages";

function SyncStatusPanel({ status, home }: { status: SyncStatusReply; home: HomePageState }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const headline = syncHeadline(status);
  const progress = initialProgress(status);
  const errorLine = syncErrorLine(status);
  const rate = rateText(status.upload_rate_per_second, locale);
  const eta = etaText(status.estimated_seconds_remaining, locale, t("less than a minute"));
  const lastSuccess = status.last_success_at != null ? new Date(status.last_success_at) : null;

  const syncNow = async () => {
    try {
      await invokeCommand("sync_now");
    } catch {
      return;
    }
    await home.loadSyncStatus();
  };

  const rename = async () => {
    try {
      await invokeCommand("rename_sync_device", { name: home.deviceName.trim() });
    } catch {
      return;
    }
    await home.loadSyncStatus();
  };

  let progressLine: string;
  if (status.waiting_for_connection) progressLine = t("Waiting for connection");
  else if (rate !== null) progressLine = t("{{rate}} changes/s", { rate }) + (eta !== null ? t(" · About {{eta}} remaining", { eta }) : "");
  else progressLine = t("Measuring upload speed and estimating time remaining…");

  return (
    <div className="sync-panel" role="status" aria-live="polite">
      <p className="sync-headline">{"count" in headline ? t(headline.key, { count: headline.count }) : t(headline.key)}</p>
      {!progress && (
        <p className="muted">
          {lastSuccess && !Number.isNaN(lastSuccess.getTime())
            ? t("Last synced {{date}}", { date: new Intl.DateTimeFormat(intlLocale(locale), { dateStyle: "medium", timeStyle: "short" }).format(lastSuccess) })
            : t("Waiting for the first successful sync.")}
        </p>
      )}
      <div className="account-actions">
        <button type="button" className="secondary-button" disabled={status.running === true} onClick={() => void syncNow()}>
          {t("Sync now")}
        </button>
      </div>
      {progress && (
        <div className="sync-progress">
          <div
            className="progress-track"
            role="progressbar"
            aria-label={t("Initial media index sync")}
            aria-valuemin={0}
            aria-valuemax={progress.total}
            aria-valuenow={progress.completed}
          >
            <div className="progress-fill" style={{ width: `${progress.percent}%` }} />
          </div>
          <p>
            {t("{{completed}} of {{total}} changes uploaded", { completed: formatCount(progress.completed, locale), total: formatCount(progress.total, locale) })}{" "}
            <span dir="ltr">{formatPercent(progress.percent, locale)}%</span>
          </p>
          <p className="muted">{progressLine}</p>
        </div>
      )}
      {errorLine && (
        <p className="alert">{"text" in errorLine ? errorLine.text : t("{{count}} changes will be retried.", { count: errorLine.count })}</p>
      )}
      <div className="field">
        <label htmlFor="syncDeviceName">{t("This device is shown as")}</label>
        <div className="picker-create">
          <input id="syncDeviceName" type="text" maxLength={80} value={home.deviceName} onChange={(e) => home.setDeviceName(e.target.value)} />
          <button type="button" className="secondary-button" disabled={!canRenameDevice(home.deviceName, status.device_name)} onClick={() => void rename()}>
            {t("Save")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function CloudSyncSection({ home }: { home: HomePageState }) {
  const { t } = useTranslation();
  const { settings, syncStatus, accountBusy } = home;
  const enabled = settings?.cloud_sync_enabled === true;
  return (
    <div className="form-stack">
      <div className="field">
        <label className="check">
          <input
            type="checkbox"
            checked={enabled}
            disabled={accountBusy || !settings}
            onChange={(e) => void (e.target.checked ? home.enableCloudSync() : home.disableCloudSync())}
          />
          {t("Cloud index sync (paid)")}
        </label>
        <small className="help">{t("Sync the searchable index across your devices. Local models and the full local library continue to work independently.")}</small>
      </div>
      <p className="help">
        {t(
          "Index sync uploads metadata and embeddings only. Original photos, videos, thumbnails, previews, and proxy clips are never included or stored in the remote index. Hosted inference may process resized media transiently when selected, but it does not create a media backup. Turning this off pauses future index sync without deleting an existing server index.",
        )}
      </p>
      {enabled && syncStatus && <SyncStatusPanel status={syncStatus} home={home} />}
      <AccountBox home={home} />
    </div>
  );
}

export function AssistantsSection({ home }: { home: HomePageState }) {
  const { t } = useTranslation();
  const { settings, syncStatus, integrations, integrationInProgress } = home;
  const cloudSync = settings?.cloud_sync_enabled === true;
  const remoteAccess = settings?.remote_media_access_enabled === true;
  const remoteUrl = cloudSync && typeof syncStatus?.remote_mcp_url === "string" && syncStatus.remote_mcp_url !== "" ? syncStatus.remote_mcp_url : null;

  return (
    <div className="form-stack">
      <h3>{t("AI assistants (paid)")}</h3>
      <div className="field">
        <label className="check">
          <input
            type="checkbox"
            checked={remoteAccess}
            disabled={!settings || (!cloudSync && !remoteAccess)}
            onChange={(e) => void home.saveSettings({ remote_media_access_enabled: e.target.checked })}
          />
          {t("Remote media access")}
        </label>
        <small className="help">
          {t("Allow authorized apps to read photos and videos from this computer while Zelm is running. Requested files pass through Zelm's relay without cloud storage. Requires cloud index sync. Off by default.")}
        </small>
      </div>
      <p className="help">
        {t("Once an assistant is connected, keep Zelm running. Assistants share this application's process, so the models are loaded only once. When Zelm has been quit, assistant calls return an error instead of starting it in the background.")}
      </p>
      {remoteUrl && (
        <div className="remote-mcp-box">
          <strong>{t("Remote MCP for this computer")}</strong>
          <small className="help">{t("Use this device-specific URL in a remote MCP connector. It can open media only when the file belongs to this computer and Zelm is running.")}</small>
          <div className="picker-create">
            <input type="text" readOnly value={remoteUrl} aria-label={t("Remote MCP URL")} onFocus={(e) => e.target.select()} />
            <button type="button" className="secondary-button" onClick={() => void home.copyRemoteUrl(remoteUrl)}>
              {t("Copy URL")}
            </button>
          </div>
          {home.copyMessage && <p className="muted" role="status">{home.copyMessage}</p>}
        </div>
      )}
      {integrations.map((integration) => (
        <div key={integration.id} className="integration-row">
          <span className="integration-text">
            <strong>{integration.name}</strong>
            <span className="muted">
              {integration.unreadable_config
                ? t("Its settings file {{path}} could not be read", { path: `\u2068${integration.unreadable_config}\u2069` })
                : integration.connected ? t("Connected") : integration.installed ? t("Ready to connect") : t("Not installed")}
            </span>
          </span>
          <button
            type="button"
            className="secondary-button"
            disabled={!integration.installed || integrationInProgress !== null}
            onClick={() => void home.toggleIntegration(integration)}
          >
            {integrationInProgress === integration.id ? t("Saving…") : integration.connected ? t("Disconnect") : t("Connect")}
          </button>
        </div>
      ))}
      {home.integrationMessage && <p className="note" role="status">{home.integrationMessage}</p>}
      {integrations.length === 0 && <p className="muted">{t("AI assistant connections are available in the desktop app.")}</p>}
      <p className="help">
        {t("Search follows your Inference setting, even in local-only storage mode. Deleting originals always requires explicit confirmation from the agent. After updating Zelm, restart connected assistants so they refresh the MCP tool schema.")}
      </p>
    </div>
  );
}

export function AssistantPrompt({ home }: { home: HomePageState }) {
  const { t } = useTranslation();
  const offered = promptedIntegration(home.integrations);
  if (home.onboardingOpen || home.promptDismissed || !offered) return null;
  return (
    <section className="library-card note assistant-prompt" aria-label={t("Use your media library from {{name}}", { name: offered.name })}>
      <div>
        <p>
          <strong>{t("Use your media library from {{name}}", { name: offered.name })}</strong>
        </p>
        <p className="muted">
          {t("Connect once, then simply ask your assistant to find or organize photos and videos. Keep Kestrova running in the system tray while using the assistant.")}
        </p>
      </div>
      <div className="account-actions">
        <button type="button" className="secondary-button" onClick={home.dismissPrompt}>
          {t("Not now")}
        </button>
        <button type="button" className="primary-button" disabled={home.integrationInProgress !== null} onClick={() => void home.toggleIntegration(offered)}>
          {home.integrationInProgress === offered.id ? t("Connecting…") : t("Connect {{name}}", { name: offered.name })}
        </button>
      </div>
    </section>
  );
}
