import { useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { saveDialog } from "../../shell";
import { cloudAssetId, isCloudLocator } from "./mediaUrl";

function defaultName(locator: string): string {
  try {
    const segment = new URL(locator).pathname.split("/").filter(Boolean).pop();
    return segment ? decodeURIComponent(segment) : "media";
  } catch {
    return "media";
  }
}

/** Saves a OneDrive item to a file the user picks; nothing for local items. */
export function CloudDownloadButton({ locator }: { locator: string }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  if (!isCloudLocator(locator)) return null;
  const download = async () => {
    setBusy(true);
    try {
      const destination = await saveDialog({ defaultPath: defaultName(locator), title: t("Download to this computer") });
      if (destination) await invokeCommand("onedrive_request", { action: "download", args: { asset_id: cloudAssetId(locator), destination } });
    } catch {
      // the error display has shown it
    } finally {
      setBusy(false);
    }
  };
  return (
    <button type="button" className="secondary-button viewer-download" disabled={busy} onClick={(event) => { event.stopPropagation(); void download(); }}>
      {busy ? t("Downloading...") : t("Download")}
    </button>
  );
}
