import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { openUrl } from "../../shell";
import type { UserInfo } from "./accountModel";
import { PRICING_SITE } from "./OnboardingDialog";

function Credits({ value }: { value: number | undefined }) {
  const n = value ?? 0;
  return n === 0 ? <strong className="amber">{n}</strong> : <>{n}</>;
}

/** What the account has indexed and the credits left, once the summary has been read. */
export function AccountSummary({ info }: { info: UserInfo }) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const count = (n: number | undefined) => new Intl.NumberFormat(locale).format(n ?? 0);
  return (
    <p className="account-summary">
      {t("Indexed")} {count(info.images_indexed)} {t("images")}, {count(info.videos_indexed)} {t("videos")}, {t("indexing credits")}:{" "}
      <Credits value={info.indexing_credits_remaining} />, {t("search credits")}: <Credits value={info.search_credits_remaining} />, {t("reimagine credits")}:{" "}
      <Credits value={info.reimagines_remaining} />.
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
