import { createContext, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Icon } from "./Icon";
import { clearAppErrorHandler, setAppErrorHandler, type NormalizedAppError } from "../bridge/errors";
import { translateMessage, useTranslation } from "../i18n/LocalizationProvider";

interface ErrorApi {
  show: (error: NormalizedAppError) => void;
  dismiss: () => void;
}

export const ErrorContext = createContext<ErrorApi | null>(null);

export function ErrorProvider({ children }: { children: ReactNode }) {
  const [current, setCurrent] = useState<NormalizedAppError | null>(null);
  const show = useCallback((error: NormalizedAppError) => setCurrent(error), []);
  const dismiss = useCallback(() => setCurrent(null), []);

  useEffect(() => {
    setAppErrorHandler(show);
    return () => clearAppErrorHandler(show);
  }, [show]);

  const api = useMemo(() => ({ show, dismiss }), [show, dismiss]);
  return (
    <ErrorContext.Provider value={api}>
      {children}
      {current && <ErrorDialog error={current} onClose={dismiss} />}
    </ErrorContext.Provider>
  );
}

export function ErrorDialog({ error, onClose }: { error: NormalizedAppError; onClose: () => void }) {
  const { t } = useTranslation();
  const closeRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    closeRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div className="error-overlay" role="presentation">
      <div className="error-card" role="alertdialog" aria-modal="true" aria-labelledby="error-title" aria-describedby="error-message">
        <div className="error-heading">
          <span className="error-icon" aria-hidden="true"><Icon name="warning" /></span>
          <h2 id="error-title">{t("Something went wrong")}</h2>
        </div>
        <p id="error-message" className="error-message">{translateMessage(error.display_message, error.values)}</p>
        {error.action !== "" && (
          <div className="error-action">
            <span aria-hidden="true"><Icon name="info" /></span>
            <span>{translateMessage(error.action, error.values)}</span>
          </div>
        )}
        <div className="error-footer">
          <button ref={closeRef} type="button" className="primary-button" onClick={onClose}>
            {t("Close")}
          </button>
        </div>
      </div>
    </div>
  );
}
