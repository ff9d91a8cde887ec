import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { openUrl } from "../../shell";
import type { UserInfo } from "./accountModel";
import { PRICING_SITE } from "./OnboardingDialog";
import { intlLocale } from "../../i18n/languages";

function Credits({ value }: { value: number | undefined }) {
  const n = value ?? 0;
  return n === 0 ? <strong className="amber">{n}</strong> : <>{n}</>;
}

/** What the account has indexed and the credits left, once the summary has been read. */
export function AccountSummary({ info }: { info: UserInfo }) {
  const { t, i18n } = useTranslation();
  const { locale } = useAppLocale();
  // Each language picks its own plural form of "image" and "video" for the figure.
  const counted = (key: string, n: number | undefined) => i18n.counted(key, n ?? 0, new Intl.NumberFormat(intlLocale(locale)).format(n ?? 0));
  const separator = t(", ");
  return (
    <p className="account-summary">
      {t("Indexed")} {counted("image", info.images_indexed)}
      {separator}
      {counted("video", info.videos_indexed)}
      {separator}
      {t("indexing credits")}: <Credits value={info.indexing_credits_remaining} />
      {separator}
      {t("search credits")}: <Credits value={info.search_credits_remaining} />
      {separator}
      {t("reimagine credits")}: <Credits value={info.reimagines_remaining} />.
      <br />
      {t("You can manage Cloud Access and credits in your")}{" "}
      <a
        href={`${PRICING_SITE}/account`}
        onClick={(event) => {
          event.preventDefault();
          void openUrl(`${PRICING_SITE}/account`).catch(() => {});
        }}
      >
        {t("account")}
      </a>
      .
    </p>
  );
}
