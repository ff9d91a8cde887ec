import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { useAppEvent } from "../layout/useAppEvent";
import { SettingsDialog } from "./SettingsDialog";
import {
  HISTORY_PAGE_SIZE,
  isPhotosEntry,
  issueText,
  localSourceNames,
  moreIssues,
  nextEnabled,
  previousOffset,
  purgeState,
  restoreOffered,
  statusLabel,
  type HistoryEntry,
  type SourceCoverage,
} from "./recoveryModel";
import { intlLocale } from "../../i18n/languages";

export function ActivityDialog({ onClose, photosSupported }: { onClose: () => void; photosSupported: boolean }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [offset, setOffset] = useState(0);
  const [cloud, setCloud] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [coverage, setCoverage] = useState<SourceCoverage[] | null>(null);

  const loadPage = useCallback(async () => {
    setBusy(true);
    try {
      const reply = await invokeCommand<{ items: HistoryEntry[] }>("recovery_history", { offset, limit: HISTORY_PAGE_SIZE, cloud });
      setEntries(reply.items ?? []);
      setLoaded(true);
    } catch {
      // the error display has shown it; the page keeps what it had
    } finally {
      setBusy(false);
    }
  }, [offset, cloud]);

  useEffect(() => {
    void loadPage();
  }, [loadPage]);

  useAppEvent("recovery-changed", () => void loadPage());

  const changeSource = (value: string) => {
    setCloud(value === "onedrive");
    setOffset(0);
    setEntries([]);
    setLoaded(false);
  };

  const restore = async (entry: HistoryEntry) => {
    setBusy(true);
    try {
      await invokeCommand("restore_recovery", { recoveryId: entry.id });
      await loadPage();
    } catch {
      // shown by the error display
    } finally {
      setBusy(false);
    }
  };

  const loadCoverage = async () => {
    setBusy(true);
    try {
      const reply = await invokeCommand<{ sources: SourceCoverage[] }>("library_coverage");
      setCoverage(reply.sources ?? []);
    } catch {
      // shown by the error display
    } finally {
      setBusy(false);
    }
  };

  const dateTime = (ms: number, lang?: string) => new Intl.DateTimeFormat(intlLocale(lang), { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
  // A date in the interface language inside a sentence of another direction keeps its own order.
  const isolate = (text: string) => `\u2068${text}\u2069`;
  const now = Date.now();
  const localLabel = localSourceNames(photosSupported).map((name) => t(name)).join(" · ");

  const recovery = (
    <div className="activity-section">
      <div className="field">
        <label htmlFor="recoverySource">{t("Source")}</label>
        <select id="recoverySource" value={cloud ? "onedrive" : "local"} disabled={busy} onChange={(e) => changeSource(e.target.value)}>
          <option value="local">{localLabel}</option>
          <option value="onedrive">OneDrive</option>
        </select>
      </div>
      <p className="note" dir="auto">
        {cloud
          ? t("OneDrive files use Microsoft's recycle bin. Undo library organization changes here; restore deleted files in OneDrive.")
          : `${t("Local folders")}: ${t("Deleted files are kept for 30 days, then permanently removed while Zelm is running and the drive is available. Disk space is freed only after permanent removal.")}`}
      </p>
      <p className="recovery-status muted" aria-live="polite">
        {busy ? t("Loading...") : loaded && entries.length === 0 ? t("No recovery activity") : ""}
      </p>
      <ul className="recovery-list">
        {entries.map((entry) => {
          const photos = isPhotosEntry(entry);
          const purge = purgeState(entry, now);
          return (
            <li key={`${entry.id}`} className="recovery-entry">
              <div className="recovery-text">
                <p className="recovery-path" dir="auto">{photos ? t("Apple Photos") : entry.original_path}</p>
                <p className="muted" dir="auto">
                  {dateTime(entry.created_at, locale)} · {t(statusLabel(entry))}
                </p>
                {photos && (
                  <>
                    <p className="help" dir="auto">
                      {t("Deleting originals removes them from all Photos albums and may sync across iCloud devices. Recover them in Photos → Recently Deleted; Apple manages retention.")}
                    </p>
                    <p className="help" dir="auto">
                      {t("After recovering in Photos, sync Apple Photos in Zelm to import the media again.")}{" "}
                      {t("Recovery in Photos restores media. Zelm-only group rules, people labels and prior index identity are not restored.")}
                    </p>
                    {entry.error && <p className="amber" dir="auto">{t(entry.error)}</p>}
                  </>
                )}
                {purge === "due" && <p className="amber" dir="auto">{t("Awaiting permanent removal")}</p>}
                {purge === "scheduled" && (
                  <p className="amber" dir="auto">{t("Scheduled removal: {{date}}", { date: isolate(dateTime(entry.purge_after as number, locale)) })}</p>
                )}
                {!photos && entry.cleanup_deferred === true && (
                  <p className="amber" dir="auto">{t("Automatic removal could not finish. Check that the drive is available and the recovery file is unchanged.")}</p>
                )}
              </div>
              {restoreOffered(entry) && (
                <button type="button" className="secondary-button" disabled={busy} onClick={() => void restore(entry)}>
                  {t("Restore")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <div className="recovery-paging">
        <button type="button" className="secondary-button" disabled={busy || offset === 0} onClick={() => setOffset(previousOffset(offset))}>
          {t("Previous")}
        </button>
        <button type="button" className="secondary-button" disabled={busy} onClick={() => void loadPage()}>
          {t("Refresh")}
        </button>
        <button type="button" className="secondary-button" disabled={!nextEnabled(entries, busy)} onClick={() => setOffset(offset + HISTORY_PAGE_SIZE)}>
          {t("Next")}
        </button>
      </div>
    </div>
  );

  const indexed = (
    <div className="activity-section">
      <button type="button" className="secondary-button" disabled={busy} onClick={() => void loadCoverage()}>
        {busy ? t("Loading...") : t("Refresh")}
      </button>
      {coverage?.map((source) => {
        const more = moreIssues(source.coverage);
        return (
          <section key={source.source_id} className="coverage-block">
            <h3 dir="auto">{source.name}</h3>
            <p>
              {t("Indexed")}: {source.coverage.visually_indexed_assets} / {source.coverage.known_assets}
            </p>
            <p className="muted">{source.coverage.scan_completed_at === null ? t("Unknown") : dateTime(source.coverage.scan_completed_at, locale)}</p>
            {!source.coverage.source_present && <p className="amber" dir="auto">{t("The specified folder could not be found")}</p>}
            {source.coverage.scan_issues_sample.map((issue, index) => {
              const { summary, detail } = issueText(issue);
              return (
                <p key={index} className="amber recovery-path" dir="auto">
                  {issue.path}
                  <br />
                  {summary && <span className="issue-summary">{t(summary)}</span>}
                  {summary && detail && " "}
                  {/* The decoder's own words, in English whatever the interface language. */}
                  {detail && <span className={summary ? "issue-detail muted" : "issue-detail"} dir="ltr">{summary ? `(${detail})` : detail}</span>}
                </p>
              );
            })}
            {more && <p className="amber" dir="auto">{more}</p>}
          </section>
        );
      })}
    </div>
  );

  return (
    <SettingsDialog
      title={t("Activity and recovery")}
      closeLabel={t("Close")}
      onClose={onClose}
      onSelect={(id) => {
        if (id === "indexed") void loadCoverage();
      }}
      sections={[
        { id: "recovery", label: t("Recovery"), content: recovery },
        { id: "indexed", label: t("Indexed"), content: indexed },
      ]}
    />
  );
}
