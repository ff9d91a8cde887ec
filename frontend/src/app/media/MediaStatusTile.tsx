import { useState } from "react";
import { translateMessage, useTranslation } from "../../i18n/LocalizationProvider";

export interface DownloadProgress {
  downloaded: number;
  total?: number | null;
}

/**
 * The loading, progress and error tile shown in place of a picture or video not ready yet.
 * `error` is why it cannot be shown, as an English key or a back-end text: it is translated here
 * and left out when it only repeats the heading.
 */
export function MediaStatusTile({ thumbnail, video = false, error, progress, onRetry }: { thumbnail: string | null; video?: boolean; error?: string | null; progress?: DownloadProgress | null; onRetry: () => void }) {
  const { t } = useTranslation();
  const [thumbFailed, setThumbFailed] = useState(false);
  const heading = error ? (video ? t("Unable to load video") : t("Unable to load image")) : video ? t("Downloading video...") : t("Loading...");
  const detail = error ? translateMessage(error) : null;
  const percent = progress && progress.total ? Math.min(100, Math.floor((progress.downloaded / progress.total) * 100)) : null;
  return (
    <div className="media-status-tile" onClick={(event) => event.stopPropagation()}>
      {thumbnail && !thumbFailed && <img className="status-backdrop" src={thumbnail} alt="" onError={() => setThumbFailed(true)} />}
      <div className="status-body">
        {error ? (
          <span className="status-error-icon" role="alert">!</span>
        ) : (
          <span className="spinner-ring" role="status" />
        )}
        <h3>{heading}</h3>
        {video && !error && (
          <div className="status-progress">
            <progress max={100} value={percent ?? undefined} aria-label={t("Downloading video...")} />
            {progress && <span>{percent !== null ? `${percent}%` : `${Math.floor(progress.downloaded / 1048576)} MiB`}</span>}
          </div>
        )}
        {video && !error && <p className="help">{t("Videos download to a playback cache of up to 5 GiB. Older cached videos are removed as space is needed.")}</p>}
        {detail && detail !== heading && <p className="status-detail" dir="auto">{detail}</p>}
        {error && (
          <button type="button" className="secondary-button" onClick={onRetry}>
            {t("Try again")}
          </button>
        )}
      </div>
    </div>
  );
}
