import { useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { translateMessage, useTranslation } from "../../i18n/LocalizationProvider";
import { openUrl } from "../../shell";
import {
  accountLine,
  disconnectBlocked,
  DISCONNECT_BLOCKED_MESSAGE,
  VAULT_REPLACE_QUESTION,
  VAULT_UNREADABLE_MESSAGE,
  type OAuthSessionStatus,
} from "./accountModel";
import type { HomePageState } from "./useHomePage";

/** Browser sign-in, sign-out and the developer key, at the end of the cloud sync section. */
export function AccountBox({ home }: { home: HomePageState }) {
  const { t } = useTranslation();
  const { account, accountBusy: busy, setAccountBusy, accountMessage, setAccountMessage, settings } = home;
  const { developerKey: key, setDeveloperKey: setKey } = home;
  const status = account.status;
  const connected = status?.connected === true;
  const cloudSync = settings?.cloud_sync_enabled === true;
  const unreadable = status?.vault_unreadable === true;
  // Which action waits for the user's yes before the unreadable saved sign-in is moved aside.
  const [confirming, setConfirming] = useState<"connect" | "key" | null>(null);

  const connect = async (replace = false) => {
    if (unreadable && !replace) {
      setConfirming("connect");
      return;
    }
    setConfirming(null);
    setAccountBusy(true);
    setAccountMessage("");
    try {
      const url = await invokeCommand<string>("begin_oauth_login", replace ? { replaceUnreadableVault: true } : {});
      if (replace) void account.refreshAccount();
      await openUrl(url);
    } catch {
      setAccountMessage(t("Account sign-in could not be started. Check the OAuth setup."));
    } finally {
      setAccountBusy(false);
    }
  };

  const disconnect = async () => {
    if (disconnectBlocked(settings)) {
      setAccountMessage(t(DISCONNECT_BLOCKED_MESSAGE));
      return;
    }
    setAccountBusy(true);
    setAccountMessage("");
    try {
      account.setStatus(await invokeCommand<OAuthSessionStatus>("disconnect_oauth_session"));
    } catch {
      /* shown by the error display; the status stays */
    } finally {
      setAccountBusy(false);
    }
  };

  const saveKey = async (replace = false) => {
    const trimmed = key.trim();
    if (trimmed === "") {
      setAccountMessage(t("Enter an app key to use hosted inference."));
      return;
    }
    if (unreadable && !replace) {
      setConfirming("key");
      return;
    }
    setConfirming(null);
    setAccountBusy(true);
    setAccountMessage("");
    try {
      await invokeCommand("set_app_key", replace ? { appKey: trimmed, replaceUnreadableVault: true } : { appKey: trimmed });
      account.setHasKey(true);
      setKey("");
      if (replace) void account.refreshAccount();
      await invokeCommand("resume_pending_indexing");
    } catch {
      setAccountMessage(t("The app key could not be validated or saved."));
    } finally {
      setAccountBusy(false);
    }
  };

  return (
    <div className="account-box form-stack">
      <h3>{t("Zelm account")}</h3>
      <p>{t(accountLine(status, account.hasKey))}</p>
      {account.waiting && (
        <p className="warning" role="status">
          {t("Waiting for connection")}
        </p>
      )}
      {status?.credential_store === "key_file" && (
        <p className="muted account-key-file">
          {t("Without a system keyring, the saved sign-in and developer key are protected only by file permissions.")}
        </p>
      )}
      {unreadable && (
        <p className="warning account-vault-unreadable" role="status">
          {t(VAULT_UNREADABLE_MESSAGE)}
        </p>
      )}
      {confirming && (
        <div className="note account-vault-confirm" role="group" aria-label={t(VAULT_REPLACE_QUESTION)}>
          <p>{t(VAULT_REPLACE_QUESTION)}</p>
          <div className="account-actions">
            <button
              type="button"
              className="primary-button"
              disabled={busy}
              onClick={() => void (confirming === "connect" ? connect(true) : saveKey(true))}
            >
              {t("Start new saved sign-in")}
            </button>
            <button type="button" className="secondary-button" disabled={busy} onClick={() => setConfirming(null)}>
              {t("Cancel")}
            </button>
          </div>
        </div>
      )}
      {status?.setup_error && status.available === false && (
        <p className="muted account-setup-error">
          {status.setup_message
            ? [status.setup_message, status.setup_action].filter(Boolean).map((text) => translateMessage(text as string)).join(" ")
            : `${t("Browser sign-in is not configured in this build:")} ${status.setup_error}`}
        </p>
      )}
      {accountMessage && (
        <p className="alert" role="alert">
          {accountMessage}
        </p>
      )}
      <div className="account-actions">
        {connected ? (
          <button type="button" className="secondary-button" disabled={busy || disconnectBlocked(settings)} onClick={() => void disconnect()}>
            {t("Disconnect account")}
          </button>
        ) : (
          <button type="button" className="primary-button" disabled={busy || status?.available !== true} onClick={() => void connect()}>
            {busy ? t("Opening browser…") : t("Connect in browser")}
          </button>
        )}
        {!cloudSync && (
          <button type="button" className="secondary-button" disabled={busy || !(connected || account.hasKey)} onClick={() => void home.enableCloudSync()}>
            {t("Enable cloud sync")}
          </button>
        )}
      </div>
      <details className="account-advanced">
        <summary>{t("Advanced developer-key access")}</summary>
        <div className="form-stack">
          <small className="help">{t("Use this only for headless integrations that cannot complete browser sign-in.")}</small>
          <div className="picker-create">
            <input
              type="password"
              autoComplete="off"
              value={key}
              placeholder={account.hasKey ? t("Optional replacement key") : t("Enter developer key")}
              aria-label={account.hasKey ? t("Optional replacement key") : t("Enter developer key")}
              onChange={(event) => {
                setKey(event.target.value);
                setAccountMessage("");
              }}
            />
            <button type="button" className="secondary-button" disabled={busy || key.trim() === ""} onClick={() => void saveKey()}>
              {t("Save developer key")}
            </button>
          </div>
        </div>
      </details>
    </div>
  );
}
