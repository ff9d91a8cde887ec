import { useEffect } from "react";
import { Icon } from "../../components/Icon";
import { reportUnavailableFeature } from "../../bridge/errors";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { Link } from "../layout/router";

// A route of the table whose page is not part of this build yet. It says so through the error
// display, as a command of a missing feature would.
export default function UnbuiltPage() {
  const { t } = useTranslation();
  useEffect(() => {
    reportUnavailableFeature("navigation");
  }, []);
  return (
    <div className="library-home">
      <Link className="secondary-button" href="/">
        <span className="back-arrow" aria-hidden="true"><Icon name="back" /></span> {t("Back")}
      </Link>
    </div>
  );
}
