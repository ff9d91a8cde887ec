import { useEffect } from "react";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { videosListed } from "../../shell";
import { Icon } from "../../components/Icon";
import { Link } from "../layout/router";
import { MODEL_FILES, MODEL_UNUSABLE, modelProblemText, MODELS_HINT, modelsPlace, WAITING_FOR_MODELS } from "./modelNeeds";
import { translateMessage } from "../../i18n/LocalizationProvider";
import { intlLocale } from "../../i18n/languages";
import { folderCountsText, folderProblemText, folderStatusLabel, issueReason, type FolderRecord, type ModelProblem } from "./types";

export function FolderCard({
  folder,
  isPhotos,
  waitingForModels = false,
  modelProblem = null,
  onSettings,
  onRefresh,
  onDelete,
}: {
  folder: FolderRecord;
  isPhotos: boolean;
  // Its pictures cannot be indexed until the models are added.
  waitingForModels?: boolean;
  // Its pictures cannot be indexed because the image model file cannot be used.
  modelProblem?: ModelProblem | null;
  onSettings: () => void;
  onRefresh: () => void;
  onDelete: () => void;
}) {
  const { t, i18n } = useTranslation();
  const title = folder.name || folder.path;
  const status = folderStatusLabel(folder.indexing_status);
  const deleteLabel = isPhotos ? t("Remove source") : t("Delete folder");
  // A model that cannot be used is told in its own words below; the failed job it caused would say it again.
  const problem = folder.problem && !modelProblem ? folderProblemText(folder.problem, t) : null;
  const issueCount = folder.scan_issue_count ?? 0;
  const issues = folder.scan_issues ?? [];
  const holdsVideos = (folder.videos_count ?? 0) > 0;
  useEffect(() => {
    if (holdsVideos) videosListed();
  }, [holdsVideos]);

  return (
    <div className="library-card folder-card">
      <Link className="folder-link" href={`/folder?id=${folder.id}`}>
        <span className="folder-icon" aria-hidden="true"><Icon name="folder" /></span>
        <span className="folder-text">
          {/* The name keeps its own direction inside an isolated run, and the line keeps the
              card's: a Latin name in Arabic lines up on the right with the path and counts. */}
          <span className="folder-title ellipsis" title={title}>
            <bdi>{title}</bdi>
          </span>
          {/* A path reads left to right in any interface: its own isolated run, placed on the
              card's side of the line. */}
          {folder.name && (
            <span className="folder-path muted ellipsis" title={isPhotos ? t("Apple Photos") : folder.path}>
              {isPhotos ? t("Apple Photos") : <bdi dir="ltr">{folder.path}</bdi>}
            </span>
          )}
          <span className="folder-counts muted" dir="auto">
            {folderCountsText(folder, i18n)}
          </span>
          {modelProblem && (
            <span className="folder-problem" dir="auto">
              {modelProblemText(modelProblem, MODEL_FILES.image, t)}
            </span>
          )}
          {problem && (
            <span className="folder-problem folder-work-problem" dir="auto">
              {problem}
            </span>
          )}
        </span>
      </Link>
      {issueCount > 0 && (
        <details className="folder-issues">
          <summary>{i18n.counted("unreadable_file", issueCount, new Intl.NumberFormat(intlLocale(i18n.language)).format(issueCount))}</summary>
          <ul>
            {issues.map((issue) => (
              <li key={issue.path}>
                <span className="folder-issue-path" dir="auto">{issue.path}</span>
                <span className="muted" dir="auto">{translateMessage(issueReason(issue.reason))}</span>
              </li>
            ))}
            {issueCount > issues.length && <li className="muted">{t("+{{count}} more", { count: issueCount - issues.length })}</li>}
          </ul>
        </details>
      )}
      {problem ? (
        <span className="status-badge status-attention" role="status" title={problem}>
          {t("Needs attention")}
        </span>
      ) : modelProblem && status === "Ready" ? (
        <span className="status-badge status-attention" role="status" title={modelProblemText(modelProblem, MODEL_FILES.image, t)}>
          {t(MODEL_UNUSABLE)}
        </span>
      ) : waitingForModels && status === "Ready" ? (
        <span className="status-badge status-attention" title={t(MODELS_HINT, { place: modelsPlace(t) })}>{t(WAITING_FOR_MODELS)}</span>
      ) : (
        <span className={`status-badge status-${status === "Ready" ? "ready" : status === "Processing" ? "processing" : "attention"}`}>{t(status)}</span>
      )}
      <div className="card-actions">
        <button type="button" className="icon-button" title={t("Settings")} aria-label={t("Folder settings")} onClick={onSettings}>
          <Icon name="gear" />
        </button>
        <button type="button" className="icon-button" title={t("Refresh folder")} aria-label={t("Refresh folder")} onClick={onRefresh}>
          <Icon name="refresh" />
        </button>
        <button type="button" className="icon-button" title={deleteLabel} aria-label={deleteLabel} onClick={onDelete}>
          <Icon name="trash" />
        </button>
      </div>
    </div>
  );
}
