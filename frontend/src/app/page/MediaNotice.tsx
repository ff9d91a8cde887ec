import { useTranslation } from "../../i18n/LocalizationProvider";

/** The banner at the top of the window that says where an opened media link's item is. */
export function MediaNotice({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  const { t } = useTranslation();
  if (text === "") return null;
  return (
    <div className="media-notice" role="status">
      <span dir="auto">{text}</span>
      <button type="button" className="icon-button" aria-label={t("Dismiss media notice")} onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}
