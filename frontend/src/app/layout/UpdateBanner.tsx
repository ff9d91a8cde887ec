import { useEffect, useState } from "react";
import { Icon } from "../../components/Icon";
import { invokeCommand, invokeInBackground } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { updateBannerText, updatePercent, type AppUpdateProgress } from "./updateBanner";
import { useAppEvent } from "./useAppEvent";

const CHECK_INTERVAL_MS = 300_000;

export function UpdateBanner() {
  const { t } = useTranslation();
  const [visible, setVisible] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [progress, setProgress] = useState<AppUpdateProgress | null>(null);

  useEffect(() => {
    const check = () =>
      invokeInBackground<boolean>("check_for_app_updates").then(
        (available) => setVisible(available === true),
        (error) => console.error("Failed to check for updates:", error),
      );
    void check();
    const timer = window.setInterval(check, CHECK_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, []);

  useAppEvent<AppUpdateProgress>("app-update-progress", (payload) => {
    setVisible(true);
    setBusy(true);
    setFailed(false);
    setProgress(payload);
  });

  const install = async () => {
    setBusy(true);
    setFailed(false);
    setProgress({ phase: "downloading", downloaded_bytes: 0, total_bytes: null });
    try {
      const result = await invokeCommand<boolean>("install_app_update");
      if (result === false) {
        setVisible(false);
        setBusy(false);
        setProgress(null);
      }
    } catch (error) {
      console.error("Failed to start update:", error);
      setBusy(false);
      setProgress(null);
      setFailed(true);
    }
  };

  const hide = async () => {
    try {
      await invokeCommand("hide_app_update_notification");
    } catch (error) {
      console.error("Failed to hide update notification:", error);
    }
    setVisible(false);
  };

  if (!visible) return null;
  const text = updateBannerText({ failed, progress }, t);
  const percent = updatePercent(progress);

  return (
    <div className="update-banner">
      <div className="update-row">
        <span className={busy ? "update-icon spinning" : "update-icon"} aria-hidden="true"><Icon name="arrows" /></span>
        <span className="update-text ellipsis" aria-live="polite">{text}</span>
        {!busy && (
          <>
            <button type="button" className="primary-button" onClick={install}>
              {failed ? t("Try update again") : t("Update and restart")}
            </button>
            <button type="button" className="icon-button" aria-label={t("Close")} title={t("Close")} onClick={hide}>
              <Icon name="close" />
            </button>
          </>
        )}
      </div>
      {busy && (
        <div className="progress-track" role="progressbar" aria-label={text} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? undefined}>
          {percent === null ? <div className="progress-pulse" /> : <div className="progress-fill" style={{ width: `${percent}%` }} />}
        </div>
      )}
    </div>
  );
}
