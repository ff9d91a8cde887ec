import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/layout/App";
import { installTextFieldMenu } from "./app/layout/textFieldMenu";
import { translator } from "./i18n/LocalizationProvider";
import { installPhraseBreaks } from "./i18n/phraseBreaks";
import { setDialogLabels } from "./shell";
import "./styles.css";

setDialogLabels(() => ({ okLabel: translator.t("Yes"), cancelLabel: translator.t("No") }));
installTextFieldMenu((key) => translator.t(key));
installPhraseBreaks();

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
