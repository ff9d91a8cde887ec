import { useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { MODELS_HINT, modelsPlace } from "./modelNeeds";
import type { LocalModelStatus } from "./types";

/** The library's model status, read once when the page opens; null until known. */
export function useLocalModelStatus(): LocalModelStatus | null {
  const [status, setStatus] = useState<LocalModelStatus | null>(null);
  useEffect(() => {
    let live = true;
    invokeCommand<LocalModelStatus>("get_local_model_status")
      .then((read) => live && setStatus(read))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return status;
}

/** Said where a result would be when the models it needs are missing. */
export function ModelsNotice({ message }: { message: string }) {
  const { t } = useTranslation();
  return (
    <div className="models-notice" role="status">
      <strong dir="auto">{t(message)}</strong>
      <span dir="auto">{t(MODELS_HINT, { place: modelsPlace(t) })}</span>
    </div>
  );
}
