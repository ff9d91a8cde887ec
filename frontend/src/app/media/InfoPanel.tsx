import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { Icon } from "../../components/Icon";
import type { MediaRecord } from "./types";
import { intlLocale } from "../../i18n/languages";

export function InfoPanel({ item, onClose }: { item: MediaRecord; onClose: () => void }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const format = (seconds: number | null | undefined) =>
    typeof seconds === "number" ? new Intl.DateTimeFormat(intlLocale(locale), { dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000)) : "";
  return (
    <div className="viewer-info" onClick={(event) => event.stopPropagation()}>
      <button type="button" className="icon-button viewer-info-close" aria-label={t("Close")} onClick={onClose}>
        <Icon name="close" />
      </button>
      <dl>
        <dt>{t("Path:")}</dt>
        <dd dir="auto">{item.path}</dd>
        <dt>{t("Created:")}</dt>
        <dd>{format(item.created_at)}</dd>
        <dt>{t("Modified:")}</dt>
        <dd>{format(item.modified_at)}</dd>
      </dl>
    </div>
  );
}
