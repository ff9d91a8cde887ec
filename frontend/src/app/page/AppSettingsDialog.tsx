import { useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { LANGUAGES } from "../../i18n/languages";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { AssistantsSection, CloudSyncSection } from "./CloudSettings";
import { SettingsDialog } from "./SettingsDialog";
import { modelProblemText } from "./modelNeeds";
import { backendLabel, downloadPercent, GALLERY_SIZES, localAllowed, MODE_ROWS, modelMissing, modeModelProblem, modelStatusLine, type ModeRow } from "./settingsModel";
import type { AppSettings } from "./types";
import type { HomePageState } from "./useHomePage";

export function InferenceBackendSelect({ settings, onChange }: { settings: AppSettings | null; onChange: (backend: string) => Promise<boolean> }) {
  const { t } = useTranslation();
  const [saving, setSaving] = useState(false);
  const value = settings?.local_inference_backend ?? "auto";
  const available = settings?.available_inference_backends ?? ["auto", "cpu"];
  const unavailable = !available.includes(value);

  const change = async (next: string) => {
    if (!available.includes(next)) return;
    setSaving(true);
    try {
      await onChange(next);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="field">
      <label htmlFor="localInferenceBackend">{t("Local inference backend")}</label>
      <select id="localInferenceBackend" value={value} disabled={!settings || saving} onChange={(e) => void change(e.target.value)}>
        {unavailable && (
          <option value={value} disabled>
            {backendLabel(value, t)}
          </option>
        )}
        {available.map((id) => (
          <option key={id} value={id}>
            {backendLabel(id, t)}
          </option>
        ))}
      </select>
      {unavailable && <p className="warning" role="status">{t("The saved backend is unavailable on this system. CPU will be used.")}</p>}
      <small className="help">
        {t("Applies to local search, indexing, and face detection on the next operation. No restart required. CPU is used when acceleration is unavailable.")}
      </small>
      {value === "coreml" && !unavailable && (
        <small className="help">{t("CoreML may be slower or produce different results with some models. Automatic currently uses CPU for consistent results.")}</small>
      )}
    </div>
  );
}

function ModeSelect({ row, home }: { row: ModeRow; home: HomePageState }) {
  const { t } = useTranslation();
  const { settings, modelStatus, modelDownloading, downloadProgress } = home;
  const local = settings?.[row.setting] === true;
  const filesPresent = localAllowed(row.kind, modelStatus);
  const problem = local && filesPresent ? modeModelProblem(row.kind, modelStatus) : null;

  const change = (mode: string) => {
    if (mode === "local" && !filesPresent) return;
    home.setAccountMessage("");
    void home.saveSettings({ [row.setting]: mode === "local" });
  };

  const download = async () => {
    home.setModelDownloading(true);
    try {
      await invokeCommand(row.command);
      const status = await home.loadModelStatus();
      if (row.kind === "face") {
        if (status?.image_model_files_exist && status.face_model_files_exist) await home.saveSettings({ use_local_face_detection: true });
      } else {
        await home.saveSettings({ [row.setting]: true });
      }
    } catch {
      /* shown by the error display; nothing saved */
    } finally {
      home.setModelDownloading(false);
      home.setDownloadProgress(null);
    }
  };

  const percent = downloadProgress ? downloadPercent(downloadProgress.downloaded, downloadProgress.total) : null;
  const downloadingLabel = percent === null ? t("Downloading...") : `${t("Downloading...")} (${percent}%)`;

  return (
    <div className="field">
      <label htmlFor={row.id}>{t(row.label)}</label>
      <select id={row.id} value={local ? "local" : "cloud"} disabled={!settings} onChange={(e) => change(e.target.value)}>
        <option value="local" disabled={!filesPresent}>
          {t("Local (free)")}
        </option>
        <option value="cloud">{t("Cloud (paid)")}</option>
      </select>
      {row.kind === "face" && <small className="help">{t("Applies only to folders where face detection is enabled.")}</small>}
      {modelMissing(row.kind, modelStatus) && (
        <div className="model-missing">
          <span>{t(row.missingText)}</span>
          <button type="button" className="secondary-button" disabled={modelDownloading} onClick={() => void download()}>
            {modelDownloading ? downloadingLabel : t(row.downloadLabel)}
          </button>
        </div>
      )}
      {problem && (
        <div className="model-missing model-problem">
          <p className="warning" role="alert">{modelProblemText(problem.problem, problem.file, t)}</p>
          <button type="button" className="secondary-button" disabled={modelDownloading} onClick={() => void download()}>
            {modelDownloading ? downloadingLabel : t(row.downloadLabel)}
          </button>
        </div>
      )}
      {local && filesPresent && !problem && modelStatus && <p className="muted" role="status">{t(modelStatusLine(row.kind, modelStatus))}</p>}
    </div>
  );
}

export function AppSettingsDialog({ home }: { home: HomePageState }) {
  const { t } = useTranslation();
  const { preference, setPreference } = useAppLocale();
  const sizeIndex = Math.max(0, GALLERY_SIZES.indexOf((home.settings?.gallery_size ?? "md") as (typeof GALLERY_SIZES)[number]));

  const general = (
    <div className="form-stack">
      <div className="field">
        <label htmlFor="languageSelect">{t("Language")}</label>
        <select id="languageSelect" value={preference} onChange={(e) => setPreference(e.target.value)}>
          <option value="system">{t("System default")}</option>
          {LANGUAGES.map((language) => (
            <option key={language.code} value={language.code} lang={language.code}>
              {language.label}
            </option>
          ))}
        </select>
      </div>
      <div className="field">
        <label htmlFor="gallerySize">{t("Gallery thumbnail size")}</label>
        <div className="range-row">
          <span>{t("Small")}</span>
          <input
            id="gallerySize"
            type="range"
            min={0}
            max={3}
            step={1}
            value={sizeIndex}
            disabled={!home.settings}
            onChange={(e) => void home.saveSettings({ gallery_size: GALLERY_SIZES[Number(e.target.value)] })}
          />
          <span>{t("Large")}</span>
        </div>
        <small className="help">{t("Default thumbnail size for folder galleries.")}</small>
      </div>
    </div>
  );

  const inference = (
    <div className="form-stack">
      <h3>{t("Inference")}</h3>
      <p>{t("Choose where Zelm runs AI processing.")}</p>
      <p className="muted">
        {t("Cloud processing, the default, works only with a connected Zelm account. Without one, choose Local and supply the models: download them below or place them in the models folder of the library.")}
      </p>
      <InferenceBackendSelect settings={home.settings} onChange={(backend) => home.saveSettings({ local_inference_backend: backend })} />
      {MODE_ROWS.map((row) => (
        <ModeSelect key={row.id} row={row} home={home} />
      ))}
    </div>
  );

  return (
    <SettingsDialog
      title={t("App Settings")}
      closeLabel={t("Close")}
      onClose={() => home.setSettingsOpen(false)}
      sections={[
        { id: "general", label: t("General"), content: general },
        { id: "inference", label: t("Inference"), content: inference },
        { id: "cloud", label: t("Cloud index sync (paid)"), content: <CloudSyncSection home={home} /> },
        { id: "assistants", label: t("AI assistants (paid)"), content: <AssistantsSection home={home} /> },
      ]}
    />
  );
}
