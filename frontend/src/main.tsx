import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/layout/App";
import { installTextFieldMenu } from "./app/layout/textFieldMenu";
import { translator } from "./i18n/LocalizationProvider";
import { installPhraseBreaks, withPhraseBreaks } from "./i18n/phraseBreaks";
import { setDialogLabels, setDialogText } from "./shell";
import "./styles.css";

setDialogLabels(() => ({ okLabel: translator.t("Yes"), cancelLabel: translator.t("No") }));
installTextFieldMenu((key) => translator.t(key));
installPhraseBreaks();
if (typeof Intl.Segmenter === "function") {
  const segmenter = new Intl.Segmenter("ja", { granularity: "word" });
  setDialogText((message) => (/^ja\b/i.test(document.documentElement.lang) ? withPhraseBreaks(message, segmenter) : message));
}

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
