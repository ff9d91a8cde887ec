import { useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { openUrl } from "../../shell";
import { SettingsDialog } from "./SettingsDialog";
import { downloadPercent } from "./settingsModel";
import type { LocalModelStatus } from "./types";
import type { HomePageState } from "./useHomePage";

export const PRICING_SITE = "https://kestrova.app";

type Choice = "local" | "cloud";

/** Downloads the local models that the one status read shows as not loaded, in a fixed order. */
export async function ensureLocalModels(call: (name: string) => Promise<unknown>): Promise<void> {
  const status = (await call("get_local_model_status")) as LocalModelStatus;
  if (!(status.text_encoder_loaded && status.tokenizer_loaded)) await call("download_local_model");
  if (!status.image_encoder_loaded) await call("download_local_image_model");
  if (!status.face_detector_loaded) await call("download_local_face_model");
}

export function OnboardingDialog({ home }: { home: HomePageState }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const [choice, setChoice] = useState<Choice>("local");
  const running = useRef(false);

  const status = home.modelStatus;
  const busy = home.onboardingBusy || home.modelDownloading || home.accountBusy;
  const loading = home.settings === null;
  const localLoading = !status || status.text_model_loading || status.image_model_loading || status.face_model_loading;
  const localReady = !!status && status.text_encoder_loaded && status.tokenizer_loaded && status.image_encoder_loaded && status.face_detector_loaded;
  const shownError = home.onboardingError || home.accountMessage;
  const progress = home.downloadProgress;
  // Cloud processing runs on an account; without one signed in, choosing it would only close the
  // dialog and leave every AI feature off.
  const cloudWithoutAccount = choice === "cloud" && !home.userInfo;

  // A failure belongs to the choice that failed: choosing again starts without it.
  const choose = (next: Choice) => {
    setChoice(next);
    if (next !== choice) home.setOnboardingError("");
  };

  const finish = async (chosen: Choice | null) => {
    if (running.current || home.modelDownloading || home.accountBusy) return;
    if (chosen && home.settings === null) return;
    running.current = true;
    home.setOnboardingBusy(true);
    home.setOnboardingError("");
    try {
      if (chosen === "local") {
        home.setModelDownloading(true);
        await ensureLocalModels((name) => invokeCommand(name));
        await home.loadModelStatus();
      }
      if (chosen) {
        const local = chosen === "local";
        const saved = await home.saveSettings({ use_local_search: local, use_local_indexing: local, use_local_face_detection: local });
        if (!saved) throw new Error("settings were not saved");
      }
      await invokeCommand("complete_onboarding");
      home.setOnboardingOpen(false);
    } catch {
      home.setOnboardingError(t("Setup did not finish. Try again; completed model downloads will be reused."));
    } finally {
      running.current = false;
      home.setOnboardingBusy(false);
      home.setModelDownloading(false);
      home.setDownloadProgress(null);
      void home.loadModelStatus();
    }
  };

  const mainLabel =
    loading || (choice === "local" && localLoading)
      ? t("Loading...")
      : choice === "cloud"
        ? t("Use cloud processing")
        : localReady
          ? t("Use local processing")
          : t("Download and use local processing");

  const percent = progress ? downloadPercent(progress.downloaded, progress.total) : null;

  const content = (
    <div className="form-stack">
      <p>{t("Choose where Zelm runs AI processing.")}</p>
      <div className="radio-cards" role="radiogroup">
        <label className={choice === "local" ? "radio-card selected" : "radio-card"}>
          <input type="radio" name="onboarding-mode" value="local" checked={choice === "local"} disabled={busy} onChange={() => choose("local")} />
          <span className="radio-card-body">
            <strong>{t("Local (free)")}</strong>
            <span>{t("No account or payment. Search, indexing and face detection run on your computer, offline after setup.")}</span>
            <small className="muted">{t("Downloads about 1.1 GB of models. Uses your computer's memory and processing power.")}</small>
            <small className="muted">
              {t("Models are downloaded from the addresses in KESTROVA_MODEL_HUB_URL and KESTROVA_FACE_MODEL_URL. Without them, place the model files in the models folder of the library before choosing Local.")}
            </small>
          </span>
        </label>
        <label className={choice === "cloud" ? "radio-card selected" : "radio-card"}>
          <input type="radio" name="onboarding-mode" value="cloud" checked={choice === "cloud"} disabled={busy} onChange={() => choose("cloud")} />
          <span className="radio-card-body">
            <strong>{t("Cloud (paid)")}</strong>
            <span>{t("Cloud processing needs an internet connection and a Zelm account.")}</span>
            <small className="muted">{t("No local model downloads. Resized media is sent for processing; this is not a photo backup.")}</small>
          </span>
        </label>
      </div>
      <p className="muted">
        {t("Cloud sync and AI assistant access are optional; local processing stays free.")}{" "}
        {t("You can change each processing mode in App Settings. Face detection runs only in folders where you enable it.")}
      </p>
      {cloudWithoutAccount && (
        <p className="amber" role="status" dir="auto">
          {t("Cloud processing needs a signed-in Zelm account, and this app cannot create one. Sign in with an existing account first, or choose Local.")}
        </p>
      )}
      {choice === "cloud" && (
        <div>
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void openUrl(`${PRICING_SITE}/${locale}/pricing`).catch(() => {})}>
            {t("View cloud pricing")}
          </button>
        </div>
      )}
      {busy && (
        <div className="status-block" role="status">
          <span>{t("Setting up processing…")}</span>
          {progress && (
            <div className="download-progress">
              <span dir="ltr" className="ellipsis">{progress.filename}</span>
              <progress
                aria-label={t("Setting up processing…")}
                max={progress.total > 0 ? progress.total : 1}
                value={progress.total > 0 ? Math.min(progress.downloaded, progress.total) : undefined}
              />
              {percent !== null && <span>{percent}%</span>}
            </div>
          )}
        </div>
      )}
      {shownError && <p className="alert" role="alert">{shownError}</p>}
      <div className="dialog-footer">
        <button type="button" className="secondary-button" disabled={busy} onClick={() => void finish(null)}>
          {t("Not now")}
        </button>
        <button type="button" className="primary-button" disabled={busy || loading || (choice === "local" && localLoading) || cloudWithoutAccount} onClick={() => void finish(choice)}>
          {mainLabel}
        </button>
      </div>
    </div>
  );

  return (
    <SettingsDialog
      title={t("Welcome to Zelm")}
      closeLabel={t("Not now")}
      navigation={false}
      onClose={() => {
        if (!busy) void finish(null);
      }}
      sections={[{ id: "setup", label: t("Inference"), content }]}
    />
  );
}
